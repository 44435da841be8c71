// Test fixtures: IPv4 / UDP / TCP / ICMP packets and Ethernet / VLAN / ARP
// frames as byte vectors.  Checksums are computed by a plain RFC 1071 sum of
// this file's own (ref_sum), never by the code under test, so tests can check
// the product's checksums against it.
//
// Addresses are taken and returned as the system holds them: a 32-bit value in
// network order (the packet's bytes in memory).  Ports, ids and numbers are
// host-order values written big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>
#include <vector>

namespace pb {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// 10.0.0.1 -> network-order value as stored in IP_ETH_INFO::src_addr.
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// MAC bytes -> the system's 64-bit MAC value (first six bytes = the address).
uint64_t mac_value(const Mac &m);

// One's complement sum of len bytes as big-endian words (odd last byte padded
// with a zero low byte), folded to 16 bits, starting from initial.  Not
// complemented.
uint32_t ref_sum(const uint8_t *p, size_t len, uint32_t initial = 0);
// A header or segment whose checksum field is right sums to 0xffff.
bool ref_ipv4_header_ok(const uint8_t *ip);  // IHL*4 bytes at ip
// Transport checksum (TCP or UDP, by the protocol byte) of the IPv4 packet at
// ip, over total length - IHL*4 bytes, with the pseudo header.
bool ref_l4_checksum_ok(const uint8_t *ip);
// Recomputes and stores the header checksum / the TCP or UDP checksum.
void ref_fix_ipv4_checksum(uint8_t *ip);
void ref_fix_l4_checksum(uint8_t *ip);

struct Ip {
    uint32_t src = 0;  // network order
    uint32_t dst = 0;
    uint8_t proto = 17;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    bool df = false;
    bool mf = false;
    uint16_t frag_offset = 0;  // bytes; a multiple of 8
    Bytes options;             // IP options, padded by the caller to a multiple of 4
};

struct Tcp {
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;  // FIN 1, SYN 2, RST 4, PSH 8, ACK 0x10
    uint16_t window = 65535;
    Bytes options;  // padded by the caller to a multiple of 4
};

// IPv4 header (+ options) + body, header checksum filled.
Bytes ipv4(const Ip &ip, const Bytes &body);
// UDP datagram; with_checksum = false leaves the UDP checksum 0.
Bytes udp(Ip ip, uint16_t sport, uint16_t dport, const Bytes &payload, bool with_checksum = true);
Bytes tcp(Ip ip, const Tcp &t, const Bytes &payload);
// ICMP echo request (type 8) or reply (type 0) with identifier and sequence.
Bytes icmp_echo(Ip ip, uint8_t type, uint16_t ident, uint16_t seq, const Bytes &payload);

// IPv6 packets: a fixed header (no extension headers) with TCP or UDP
// behind it, checksums filled by the reference sum.
struct Ip6 {
    std::array<uint8_t, 16> src{}, dst{};
    uint8_t hop = 64;
    uint8_t tclass = 0;
    uint32_t flow = 0;  // 20 bits
};
Bytes tcp6(const Ip6 &ip, const Tcp &t, const Bytes &payload);
Bytes udp6(const Ip6 &ip, uint16_t sport, uint16_t dport, const Bytes &payload);
// Every checksum of an IPv4 or IPv6 TCP/UDP packet right (IPv4 header
// included), by the reference sum and the packet's own length fields.
bool ref_packet_ok(const Bytes &p);

// TCP option bytes.
Bytes opt_mss(uint16_t mss);  // 02 04 mm mm
// Options of a typical SYN: MSS, SACK permitted, timestamps, NOP, window scale.
Bytes syn_options(uint16_t mss);

Bytes payload_bytes(size_t n, uint8_t seed = 1);  // n bytes of a simple pattern

// Ethernet frame with zero, one (TPID 0x8100) or two (outer TPID 0x88A8, inner
// 0x8100) VLAN tags; tci values are the 16-bit tag control words.
Bytes eth(const Mac &dst, const Mac &src, uint16_t ethertype, const Bytes &body);
Bytes eth_vlan(const Mac &dst, const Mac &src, uint16_t tci, uint16_t ethertype, const Bytes &body);
Bytes eth_qinq(const Mac &dst, const Mac &src, uint16_t outer_tci, uint16_t inner_tci, uint16_t ethertype,
               const Bytes &body);
// Raw tag stack: each pair is (TPID, TCI), then the EtherType.
Bytes eth_tags(const Mac &dst, const Mac &src, const std::vector<std::pair<uint16_t, uint16_t>> &tags,
               uint16_t ethertype, const Bytes &body);
// ARP body for Ethernet/IPv4 (28 bytes); op 1 request, 2 reply.
Bytes arp(uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha, uint32_t tpa);

// Splits an IPv4 packet without options into fragments carrying chunk bytes
// of payload each (chunk a multiple of 8), in order.
std::vector<Bytes> fragment(const Bytes &packet, size_t chunk);

// Big-endian accessors for checking built or rewritten packets.
uint16_t be16(const uint8_t *p);
uint32_t be32(const uint8_t *p);
void put16(uint8_t *p, uint16_t v);
void put32(uint8_t *p, uint32_t v);

}  // namespace pb
