// Outer headers of tunnel packets: IPv4 + UDP or IPv4 + emulated TCP, written
// in place in front of a payload, and the option-carrying SYN / SYN+ACK.
//
// Buffer convention: a packet for a link is built behind 14 bytes reserved for
// an Ethernet header; the builders get a pointer to the IPv4 header.  The
// payload starts 28 (UDP) or 40 (TCP) bytes after it.
#pragma once

#include <stdint.h>

struct QLN_LINK;

#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_PSH 0x08
#define TCP_FLAG_ACK 0x10

#define UDP_HEADERS_LEN 28  // IPv4 + UDP
#define TCP_HEADERS_LEN 40  // IPv4 + TCP without options

// len 0: returns 28 and writes nothing.  Otherwise writes the headers in front
// of the len payload bytes at b + 28 (link's local_address, conn_udp) and
// returns len + 28.
int Fill_UDP_Header(QLN_LINK *link, uint8_t *b, int len);
// len 0: returns 40 and writes nothing.  Otherwise writes the headers in front
// of the payload at b + 40 (conn_tcp, tcp_sid, tcp_did), returns len + 40 and
// advances tcp_sid by len (unless DISABLE_TCP_SEQ_INCREMENT and no SYN).
// Caller holds the main lock.
int Fill_TCP_Header(QLN_LINK *link, uint8_t *b, int len, int flags);
// As Fill_UDP_Header with explicit addresses (network order) and ports (host order).
int Fill_UDP_Header_IP(uint32_t ip_src, uint32_t ip_dst, uint16_t src_port, uint16_t dst_port, uint8_t *b, int len);
// Builds a TCP segment without payload (with MSS, window scale and SACK
// options for SYN and SYN+ACK) and sends it with link->write.  Nothing is sent
// when dst_addr is 0.  Addresses network order, ports host order.
void Send_TCP_Pkt(QLN_LINK *link, int flags, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                  uint32_t sid, uint32_t did);
