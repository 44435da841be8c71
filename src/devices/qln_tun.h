// Uplink device records (QLN_TUN, the pool tun_pool) with their write rings,
// the write path to the local TUN/TAP/NAT devices (write_tap) with its relay
// pipes and shared write ring, the relay thread, the MTU correction of the
// local interfaces and the MAC generator.
#pragma once

#include <aio.h>
#include <pthread.h>
#include <stdint.h>

#include "packet/transport.h"
#include "runtime/definitions.h"

// Link types: shared by the device record and the link record.
#define LINK_TYPE_TUN 0      // TUN interface: bare IPv4 packets
#define LINK_TYPE_TAP 1      // TAP interface: Ethernet frames
#define LINK_TYPE_RAW_ETH 2  // packet socket on an Ethernet interface: Ethernet frames
#define LINK_TYPE_RAW_PTP 3  // packet socket on a non-Ethernet interface: bare IPv4 packets

#define TUN_AIO_QUEUE 512   // slots of an uplink device's write ring
#define TUN_AIO_BUF 2048    // bytes per slot; longer packets are written synchronously
#define MAX_AIO_QUEUE 2048  // slots of the local devices' shared write ring
#define MAX_AIO_BUF 2048
#define PIPE_REQUESTED_SIZE (1024 * 1024)  // capacity asked for each relay pipe

// Every frame handed to write_tun starts with LINK_HEADROOM bytes of
// Ethernet header (destination, source, type), stripped for devices that
// carry bare IP packets.

// One uplink device.  Entries of tun_pool are never removed; a raw device
// whose socket failed keeps its entry with fd -1 until it is reopened.
struct QLN_TUN {
    int fd;                    // device descriptor or packet socket; -1 when closed
    int if_index;              // interface index (packet sockets only)
    int link_type;             // LINK_TYPE_*
    char tun_name[100];        // interface name; the key entries are found by
    uint64_t mac;              // MAC value (first six bytes in wire order); 0 for TUN and point-to-point
    int quillon_id;            // identifier from the maker's driver; -1 with the ordinary driver
    pthread_mutex_t fd_mutex;  // serialises the write ring below
    uint8_t tun_aio_buf[TUN_AIO_QUEUE][TUN_AIO_BUF];
    struct aiocb tun_aio[TUN_AIO_QUEUE];
    const struct aiocb *tun_aio_list[1];
    int tun_aio_index;  // next slot, 0 .. TUN_AIO_QUEUE - 1

    QLN_TUN();
    // buf starts with a 14-byte Ethernet header built by the caller; by link
    // type the header is dropped (TUN, point-to-point) or sent with the frame.
    // Bytes written, or 0 when the device is closed or of an unknown type.
    // csum_partial: the IPv4 packet is a TCP segment whose checksum field
    // holds only its pseudo header's sum (Fill_TCP_Header); a TUN uplink with
    // checksum offload has the kernel complete it, any other device gets it
    // completed here first.  On a TUN uplink with a virtio-net header the
    // header is written over the last bytes of the Ethernet header's room.
    int write_tun(uint8_t *buf, int len, int csum_partial = 0);
    // Device write: once write queues are in use (write_batch.h), packets
    // shorter than TUN_AIO_BUF join the device's queue; otherwise they go
    // through the ring when AIO_MODE is set (returns len at once); others are
    // a blocking write.
    int write_fd(uint8_t *buf, int len);
    // Packet-socket write of a whole Ethernet frame on interface if_index.
    int write_raw(uint8_t *buf, int len);
};

extern QLN_TUN tun_pool[MAX_TUN];
extern int max_tun;  // entries of tun_pool in use

// TUN uplinks opened with the kernel's offloads (UPLINK_OFFLOAD): every read
// and write of such a device carries a virtio-net header (packet/gso.h) in
// front of the packet.  Reads may bring a large TCP segment that the kernel
// made of several tunnel packets (the receiving side's GRO, or a sender's
// TSO); the receive loop splits it back into those packets.  Writes of TCP
// segments may leave the checksum to the kernel.  Per tun_pool entry; set
// when the device is registered, before any thread reads or writes it, and
// only read afterwards.  len 0: a plain device.
struct UPLINK_VNET {
    int len;            // bytes of header in front of every packet (0 or VNET_HDR_LEN)
    unsigned offloads;  // TUN_F_ flags the kernel took
};
extern UPLINK_VNET uplink_vnet[MAX_TUN];
// The offloads asked for on TUN uplinks: checksum and TCP segmentation.  UDP
// segmentation is not: the kernel splits such packets as it always did.
#define UPLINK_OFFLOADS (0x01 | 0x02 | 0x04)  // TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6
// 1 when device tun_index is a TUN uplink whose writes may leave the TCP
// checksum to the kernel.
int Uplink_Csum_Offload(int tun_index);

// Shared write ring of the local devices; aio_index is -1 until it is set up.
extern uint8_t tap_aio_buf[MAX_AIO_QUEUE][MAX_AIO_BUF];
extern struct aiocb tap_aio[MAX_AIO_QUEUE];
extern const struct aiocb *tap_aio_list[1];
extern int aio_index;
extern pthread_mutex_t aio_tap_mutex;

// Writes one packet to a local device (tap_fd, tun_fd, nat_fd or any other
// descriptor): once write queues are in use, a packet shorter than
// MAX_AIO_BUF joins the descriptor's write queue (write_batch.h); otherwise
// through the device's relay pipe when its thread runs, else through the
// shared ring or a blocking write.  The local TUN device with a virtio-net
// header (tun_vnet.h) takes the packets its queue does not with a blocking
// write behind a zero header instead of the relay or the ring.  Never fails
// the caller.
void write_tap(int fd, uint8_t *buf, int len);
// Adds us to the time spent writing into local devices (TAP_USED_TIME_CURR).
void Count_Local_Write_Time(uint64_t us);
// The queues of the local TUN device (descriptors, at most max) that the
// calling thread has given packets to through write_tap since it last asked;
// forgets them.  Returns how many were put into fds.
int Local_TUN_Written_Take(int *fds, int max);

// Relay thread body; p is one of fd_pipe_tun/fd_pipe_tap/fd_pipe_nat, whose
// element 2 holds the device descriptor the pipe drains into.
void *Thread_Pipe(void *p);

// Lowers INTERFACE_MTU (and the local TUN/TAP interfaces' MTU) to the MSS a
// client announced, rounded down to a multiple of 8; never raises it.
void Set_Interface_MTU(int mtu);

// A random unicast, locally administered MAC value.
uint64_t Generate_MAC();
