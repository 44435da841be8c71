// Outer headers of tunnel packets: IPv4 + UDP or IPv4 + emulated TCP, written
// in place in front of a payload, and the option-carrying SYN / SYN+ACK.
// Addresses only: the builders that read a link record are in devices/qln_link.h.
//
// Buffer convention: a packet for a link is built behind 14 bytes reserved for
// an Ethernet header; the builders get a pointer to the IPv4 header.  The
// payload starts 28 (UDP) or 40 (TCP) bytes after it.
#pragma once

#include <stdint.h>

#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_PSH 0x08
#define TCP_FLAG_ACK 0x10

#define LINK_HEADROOM 14        // bytes kept free in front of the IPv4 header for an Ethernet header
#define UDP_HEADERS_LEN 28      // IPv4 + UDP
#define TCP_HEADERS_LEN 40      // IPv4 + TCP without options
#define TCP_CONTROL_MAX_LEN 52  // IPv4 + TCP with the 12 option bytes of a SYN

// Fixed values of the headers we build, reported in the status document.
#define DEFAULT_IP_TTL 128
#define DEFAULT_TCP_MSS_LEN 1460
#define DEFAULT_TCP_WINDOW_SCALE 8
#define DEFAULT_TCP_WINDOW_SIZE 64000

// len 0: returns 28 and writes nothing.  Otherwise writes IPv4 + UDP headers
// in front of the len payload bytes at b + 28 and returns len + 28.
// Addresses network order, ports host order.
int Fill_UDP_Header_IP(uint32_t ip_src, uint32_t ip_dst, uint16_t src_port, uint16_t dst_port, uint8_t *b, int len);
// len 0: returns 40 and writes nothing.  Otherwise writes IPv4 + TCP headers
// (sequence sid, acknowledgement did, flags) in front of the payload at
// b + 40 and returns len + 40.  csum_partial: the TCP checksum field holds
// the pseudo header's folded sum (not complemented), as a device with
// checksum offload wants it (the payload is then never read).
int Fill_TCP_Header_IP(uint32_t ip_src, uint32_t ip_dst, uint16_t src_port, uint16_t dst_port, uint32_t sid,
                       uint32_t did, int flags, uint8_t *b, int len, int csum_partial = 0);
// A TCP segment without payload at b (with MSS, window scale and SACK options
// for SYN and SYN+ACK): its IP length, at most TCP_CONTROL_MAX_LEN.
int Fill_TCP_Control(uint8_t *b, int flags, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                     uint32_t sid, uint32_t did);
