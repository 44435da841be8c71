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
// interface is brought up and running.
int OpenTUN(const char *tap_name);
int OpenTAP(const char *tap_name);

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

// Adds IF_UP_RUNNING to the flags of interface `name`, with the interface
// requests issued on descriptor fd (a device descriptor or a socket).
void if_up_running(int fd, const char *name);
// The same through a temporary IPv4 datagram socket.
void if_up_running_by_socket(const char *name);
