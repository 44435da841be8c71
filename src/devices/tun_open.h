// Opening and configuring TUN/TAP interfaces through the ordinary driver
// (/dev/net/tun), and the interface requests the start-up and the uplink
// registration use.  Addresses are IPv4 in network byte order.  Interface
// configuration errors never fail the caller: they are ignored.
#pragma once

#include <stdint.h>

#define TUN_CLONE_DEVICE "/dev/net/tun"
#define TUN_FLAGS_TUN 0x3001  // TUN, no packet information header, single queue
#define TUN_FLAGS_TAP 0x3002  // TAP, the same
#define IF_UP_RUNNING 0x41    // IFF_UP | IFF_RUNNING

// Descriptor attached to interface tap_name (at most 15 characters used), or
// -1.  An empty or null name gives -1 without opening anything.  The
// interface is brought up and running, with no checksum or segmentation
// offload (which a persistent interface may still have from an earlier
// owner).
int OpenTUN(const char *tap_name);
int OpenTAP(const char *tap_name);

// A TUN device like OpenTUN's whose reads and writes carry a virtio-net
// header of *vnet_len bytes in front of each packet, with as much checksum and
// segmentation offload as the kernel takes (TUN_F_CSUM with TSO4/6, and
// USO4/6 where it knows them; *offloads, possibly 0), within the TUN_F_ flags
// of `allowed`.  When the kernel refuses the header, the plain device of
// OpenTUN with *vnet_len = 0.
#define TUN_VNET_HDR_LEN 10  // struct virtio_net_hdr
#define TUN_OFFLOADS_ALL (~0u)
int OpenTUN_Offload(const char *tap_name, int *vnet_len, unsigned *offloads, unsigned allowed = TUN_OFFLOADS_ALL);

// A TUN device like OpenTUN's (or, with vnet_len and offloads not null,
// OpenTUN_Offload's) with up to n queues (IFF_MULTI_QUEUE): their descriptors
// in fds[0 ..], the number opened as the result (0 when none).  n <= 1, or a
// device that cannot have queues (a persistent device made with one), gives
// the single-queue device of those functions; a queue that cannot be
// attached ends the list early.
int OpenTUN_Queues(const char *tap_name, int n, int *fds, int *vnet_len = nullptr, unsigned *offloads = nullptr,
                   unsigned allowed = TUN_OFFLOADS_ALL);

// Hardware address as a MAC value (first six bytes in memory in wire order,
// the last two 0); 0 unless the interface is Ethernet-type.
uint64_t Fill_HW_address(const char *dev);
// The interface's IPv4 address; 0 when it cannot be read.
uint32_t Get_IP_Addr(const char *dev);
// Sets address and netmask when addr != 0, then brings the interface up and
// running in every case.  Always 0.
int Set_IP_Addr(const char *dev, uint32_t addr, uint32_t mask);
// Always 0.
int Set_MTU(const char *dev, int mtu);
// The packets the kernel holds for a TUN/TAP device's reader are its transmit
// queue, 500 by default: a burst that comes while the reader waits for a CPU
// overflows it and is lost, and every loss costs the tunnel a parity rebuild
// or a reordering hold.  Raises the queue of dev to at least len packets
// (a longer one stays); the length in force, or -1 when it cannot be read or set.
int Raise_Tx_Queue_Len(const char *dev, int len);
#define DEVICE_TX_QUEUE_MIN 2048  // packets: about 25 ms at 1 Gbit/s of 1400-byte packets

// Adds IF_UP_RUNNING to the flags of interface `name`, with the interface
// requests issued on descriptor fd (a device descriptor or a socket).
void if_up_running(int fd, const char *name);
// The same through a temporary IPv4 datagram socket.
void if_up_running_by_socket(const char *name);
