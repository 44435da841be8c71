// The local TUN device with the kernel's offloads: every read and write of
// tun_fd then carries a virtio-net header (packet/gso.h) in front of the
// packet.  Reads may bring a large TCP or UDP segment, which the reader splits
// into packets of their own; writes go out as merged TCP segments where a
// burst of packets allows it, or with a zero header.
//
// tun_vnet_len is set once, at start-up, before any thread reads or writes the
// device, and only read afterwards.
#pragma once

#include <stdint.h>

// Bytes of virtio-net header in front of every packet read from or written to
// tun_fd; 0 when the device has none.
extern int tun_vnet_len;
// The TUN_F_ offloads the kernel took for tun_fd.
extern unsigned tun_offloads;

// What the offloads did, for benchmarks and braidpeer's counters (relaxed
// atomic additions).
struct VNET_STATS {
    uint64_t gso_reads;       // large segments read
    uint64_t gso_segments;    // packets they were split into
    uint64_t csum_completed;  // single packets whose checksum was completed
    uint64_t merged_writes;   // writes of two or more packets as one segment
    uint64_t merged_packets;  // packets in those writes
    uint64_t writes;          // writes of any kind to the device
    uint64_t bad_headers;     // reads dropped for a header that does not fit (braidpeer; braidhub
                              // counts them as DROP_BAD_VNET_HDR)
};
extern VNET_STATS vnet_stats;
// The same for the devices written through Vnet_Link_Write_Burst.
extern VNET_STATS vnet_link_stats;

// Makes fd, a TUN device opened by OpenTUN_Offload with header length vnet_len
// and offloads, the local TUN device's: sets tun_vnet_len and tun_offloads and
// makes its write queue merge bursts (Vnet_Write_Burst), the write queue of
// each of its queues when it has several (registered before, tun_queues.h).
// vnet_len 0 leaves everything as for a plain device.
void Vnet_Use_Device(int fd, int vnet_len, unsigned offloads);
// Writes one packet to fd behind a zero header; the write's result.
int Vnet_Write_One(int fd, const uint8_t *buf, int len);
// Writes a burst of packets to fd, merging what may be merged (Gro_Burst).
void Vnet_Write_Burst(int fd, uint8_t *const *pkt, const int *len, int n);
// The same for a link device (a TUN device with a virtio-net header that
// carries tunnel packets), counted in vnet_link_stats.
void Vnet_Link_Write_Burst(int fd, uint8_t *const *pkt, const int *len, int n);
