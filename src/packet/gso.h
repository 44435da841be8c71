// Segmentation offload done in user space, for TUN devices opened with a
// virtio-net header in front of every packet (IFF_VNET_HDR):
//  - the header itself (struct virtio_net_hdr, 10 bytes, in the host's byte
//    order as the TUN driver writes it);
//  - the split of a large TCP or UDP segment the kernel hands over into
//    packets of gso_size payload bytes, each with its own correct IP and
//    transport headers and checksums (Gso_Plan, Gso_Segment);
//  - the completion of a transport checksum the kernel left partial;
//  - the merge of consecutive in-order TCP segments of one flow into one large
//    segment that the kernel takes in a single write (Gro_Burst).
//
// Nothing here allocates, locks or knows a device: every function works on
// buffers owned by the caller and reads no byte beyond the length given.  The
// virtio header and the packet behind it are input from outside and are
// checked before anything in them is believed.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#define VNET_HDR_LEN 10  // struct virtio_net_hdr

#define VNET_F_NEEDS_CSUM 1  // checksum from csum_start to the end goes into csum_start + csum_offset
#define VNET_F_DATA_VALID 2  // checksum already checked

#define VNET_GSO_NONE 0
#define VNET_GSO_TCPV4 1
#define VNET_GSO_UDP 3  // IP fragmentation offload of UDP: never asked for, refused
#define VNET_GSO_TCPV6 4
#define VNET_GSO_UDP_L4 5  // UDP segmentation: one UDP datagram per segment
#define VNET_GSO_ECN 0x80  // the first segment carries CWR

// The header's fields, in host order.
struct VNET_HDR {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;  // bytes of headers in front of the payload (a hint; never trusted)
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};

void Vnet_Read(const uint8_t *p, VNET_HDR *h);  // VNET_HDR_LEN bytes at p
void Vnet_Write(uint8_t *p, const VNET_HDR &h);

// Why a packet with a virtio header cannot be used (0: it can).
enum GSO_FAULT {
    GSO_OK = 0,
    GSO_BAD_TYPE,      // unknown gso_type, or one that does not match the packet
    GSO_BAD_SIZE,      // gso_size 0, or a segment that does not fit 65535 bytes
    GSO_BAD_HDR_LEN,   // hdr_len past the packet
    GSO_BAD_PACKET,    // IP or transport header cut short, fragmented, extension headers
    GSO_BAD_CSUM_POS,  // csum_start / csum_offset outside the packet
};

// How a large segment splits.
struct GSO_PLAN {
    int l3;       // IP header bytes (IPv4 IHL*4, IPv6 40)
    int hdr;      // l3 + transport header
    int payload;  // payload bytes in all
    int seg;      // payload bytes per segment (gso_size); the last may carry fewer
    int count;    // segments
    int ipv6;     // 1 for IPv6
    int udp;      // 1 for UDP segmentation, 0 for TCP
};

// Checks a large segment of len bytes at pkt (the bytes behind the virtio
// header h, whose gso_type is not VNET_GSO_NONE) and plans its split.  The IP
// length field gives the packet's length; bytes behind it are ignored.
GSO_FAULT Gso_Plan(const VNET_HDR &h, const uint8_t *pkt, int len, GSO_PLAN *plan);
// Builds segment k (0 .. count - 1) of the planned packet into out, which has
// room for plan.hdr + plan.seg bytes; returns its length.  Each segment gets
// the headers of the large one with: IPv4 total length, identification + k
// and header checksum, or IPv6 payload length; TCP sequence + k * seg, FIN
// and PSH only on the last segment, CWR only on the first; or UDP length; and
// a full transport checksum.
int Gso_Segment(const uint8_t *pkt, const GSO_PLAN &plan, int k, uint8_t *out);

// Completes the checksum of a packet that came with VNET_F_NEEDS_CSUM and no
// segmentation: the one's complement sum from csum_start to the end of the
// packet (which includes the partial sum the kernel left in the field) goes
// into csum_start + csum_offset.  GSO_BAD_CSUM_POS when the field or its
// start lie outside the len bytes.
GSO_FAULT Vnet_Complete_Csum(const VNET_HDR &h, uint8_t *pkt, int len);

// Transport checksum check of an IPv4 or IPv6 TCP/UDP packet of len bytes
// (the length fields must already have been checked against len): 1 when the
// IPv4 header checksum (if any) and the TCP or UDP checksum are right.
int Packet_Checksums_Ok(const uint8_t *pkt, int len);

// Merge on write.  A burst of packets, in the order they are to reach the
// device, becomes as few writes as these rules allow; every write is handed
// to emit as iovecs whose first entry is a VNET_HDR_LEN-byte virtio header.
// Packets join the open group of their flow (same addresses, TCP ports) when
// they continue its byte stream exactly: IPv4 without options and not
// fragmented with identification one up, or IPv6 without extension headers;
// same TOS/traffic class, TTL/hop limit and DF; TCP with the same header
// length, the same option bytes (none, or NOP NOP + timestamps), the same
// acknowledgement and window, flags ACK (PSH allowed on the last), a payload
// no longer than the first one's (a shorter one or a PSH ends the group),
// 64 KB and GRO_MAX_SEGS at most; and when their checksums are right (a
// merged segment reaches the kernel with its checksum marked as to be
// completed, so it would no longer be checked).  Any other packet is written
// on its own with a zero header, after the open group of its flow, so the
// packets of one flow keep their order; packets of different flows may be
// written in another order than given.  At most GRO_MAX_FLOWS groups are
// open at once.  The head packet's headers are rewritten in place for a
// merged write.
#define GRO_MAX_SEGS 64
#define GRO_MAX_FLOWS 8
typedef void (*GRO_EMIT)(void *ctx, const struct iovec *iov, int iovcnt, int packets);
void Gro_Burst(uint8_t *const *pkt, const int *len, int n, GRO_EMIT emit, void *ctx);
