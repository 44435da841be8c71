// Test fixtures: packet and frame builders with a reference checksum.
#include "support/packet_builders.h"

#include <string.h>

namespace pb {

uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Keeps the four bytes in memory order, so the result is in network byte order and can be copied
// into a header as it is.
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

// Puts the six bytes at the lowest addresses of a zeroed 64-bit value; the number therefore
// depends on the host's byte order.
uint64_t mac_value(const Mac &m) {
    uint64_t v = 0;
    memcpy(&v, m.data(), 6);
    return v;
}

// Ones' complement sum over big-endian 16-bit words, not yet inverted. Carries gather in 64 bits
// and are folded in at the end: 0x1fffe becomes 0xffff. Data summed together with its own correct
// checksum gives 0xffff, which is what the checks below look for.
uint32_t ref_sum(const uint8_t *p, size_t len, uint32_t initial) {
    uint64_t sum = initial;
    for (size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (len & 1) sum += (uint32_t)p[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint32_t)sum;
}

// The low four bits count 32-bit words, so a first byte of 0x45 means 20 bytes.
static size_t ihl(const uint8_t *ip) { return (size_t)(ip[0] & 0x0f) * 4; }

bool ref_ipv4_header_ok(const uint8_t *ip) { return ref_sum(ip, ihl(ip)) == 0xffff; }

// Sums the IPv4 pudding of fields that TCP and UDP checksums also cover: both addresses, the
// protocol and the length of the segment.
static uint32_t pseudo_sum(const uint8_t *ip, size_t l4len) {
    uint8_t ph[12];
    memcpy(ph, ip + 12, 8);
    ph[8] = 0;
    ph[9] = ip[9];
    put16(ph + 10, (uint16_t)l4len);
    return ref_sum(ph, sizeof ph);
}

// The segment length comes from the header's total length, so that field must be right and the
// buffer must hold that many bytes.
bool ref_l4_checksum_ok(const uint8_t *ip) {
    size_t h = ihl(ip), l4 = be16(ip + 2) - h;
    return ref_sum(ip + h, l4, pseudo_sum(ip, l4)) == 0xffff;
}

// The field is zeroed first because it lies inside the range being summed.
void ref_fix_ipv4_checksum(uint8_t *ip) {
    put16(ip + 10, 0);
    put16(ip + 10, (uint16_t)~ref_sum(ip, ihl(ip)));
}

void ref_fix_l4_checksum(uint8_t *ip) {
    size_t h = ihl(ip), l4 = be16(ip + 2) - h;
    // The checksum sits at offset 16 in a TCP header and at 6 in a UDP header. Every protocol
    // other than 6 gets the UDP offset, so call this for those two only.
    size_t at = ip[9] == 6 ? 16 : 6;
    put16(ip + h + at, 0);
    uint16_t c = (uint16_t)~ref_sum(ip + h, l4, pseudo_sum(ip, l4));
    if (ip[9] == 17 && c == 0) c = 0xffff;  // 0 means "no checksum" for UDP
    put16(ip + h + at, c);
}

// Options must come padded to a multiple of four bytes, at most 40, because the header length is
// stored in words in four bits: 4 option bytes make h 24 and the first byte 0x46.
Bytes ipv4(const Ip &ip, const Bytes &body) {
    size_t h = 20 + ip.options.size();
    Bytes p(h + body.size());
    p[0] = (uint8_t)(0x40 | (h / 4));
    p[1] = ip.tos;
    put16(&p[2], (uint16_t)p.size());
    put16(&p[4], ip.id);
    // frag_offset is given in bytes and stored in units of eight, so 1480 is written as 185.
    put16(&p[6], (uint16_t)((ip.df ? 0x4000 : 0) | (ip.mf ? 0x2000 : 0) | ((ip.frag_offset / 8) & 0x1fff)));
    p[8] = ip.ttl;
    p[9] = ip.proto;
    memcpy(&p[12], &ip.src, 4);
    memcpy(&p[16], &ip.dst, 4);
    if (!ip.options.empty()) memcpy(&p[20], ip.options.data(), ip.options.size());
    if (!body.empty()) memcpy(&p[h], body.data(), body.size());
    ref_fix_ipv4_checksum(p.data());
    return p;
}

// Without with_checksum the field keeps the zero it was created with.
Bytes udp(Ip ip, uint16_t sport, uint16_t dport, const Bytes &payload, bool with_checksum) {
    ip.proto = 17;
    Bytes b(8 + payload.size());
    put16(&b[0], sport);
    put16(&b[2], dport);
    put16(&b[4], (uint16_t)b.size());
    if (!payload.empty()) memcpy(&b[8], payload.data(), payload.size());
    Bytes p = ipv4(ip, b);
    if (with_checksum) ref_fix_l4_checksum(p.data());
    return p;
}

Bytes tcp(Ip ip, const Tcp &t, const Bytes &payload) {
    ip.proto = 6;
    size_t th = 20 + t.options.size();
    Bytes b(th + payload.size());
    put16(&b[0], t.sport);
    put16(&b[2], t.dport);
    put32(&b[4], t.seq);
    put32(&b[8], t.ack);
    // The data offset is counted in words in the upper four bits: 20 bytes of options make 40
    // bytes, ten words, 0xA0.
    b[12] = (uint8_t)((th / 4) << 4);
    b[13] = t.flags;
    put16(&b[14], t.window);
    if (!t.options.empty()) memcpy(&b[20], t.options.data(), t.options.size());
    if (!payload.empty()) memcpy(&b[th], payload.data(), payload.size());
    // The IP header has to exist before the TCP checksum is computed, since the sum takes
    // addresses, protocol and length from it.
    Bytes p = ipv4(ip, b);
    ref_fix_l4_checksum(p.data());
    return p;
}

// Leaves the checksum at zero; ipv6() fills it in once the addresses are in place.
static Bytes l4_header_tcp(const Tcp &t, const Bytes &payload) {
    size_t th = 20 + t.options.size();
    Bytes b(th + payload.size());
    put16(&b[0], t.sport);
    put16(&b[2], t.dport);
    put32(&b[4], t.seq);
    put32(&b[8], t.ack);
    b[12] = (uint8_t)((th / 4) << 4);
    b[13] = t.flags;
    put16(&b[14], t.window);
    if (!t.options.empty()) memcpy(&b[20], t.options.data(), t.options.size());
    if (!payload.empty()) memcpy(&b[th], payload.data(), payload.size());
    return b;
}

static uint32_t pseudo_sum6(const uint8_t *ip, size_t l4len, uint8_t next) {
    uint8_t ph[40];
    memcpy(ph, ip + 8, 32);
    put32(ph + 32, (uint32_t)l4len);
    ph[36] = ph[37] = ph[38] = 0;
    ph[39] = next;
    return ref_sum(ph, sizeof ph);
}

// Finishes the checksum itself, so next must be 6 or 17 and body must already hold the full TCP or
// UDP header.
static Bytes ipv6(const Ip6 &ip, uint8_t next, const Bytes &body) {
    Bytes p(40 + body.size());
    put32(&p[0], 0x60000000u | ((uint32_t)ip.tclass << 20) | (ip.flow & 0xfffff));
    put16(&p[4], (uint16_t)body.size());
    p[6] = next;
    p[7] = ip.hop;
    memcpy(&p[8], ip.src.data(), 16);
    memcpy(&p[24], ip.dst.data(), 16);
    if (!body.empty()) memcpy(&p[40], body.data(), body.size());
    size_t at = next == 6 ? 16 : 6;
    put16(&p[40 + at], 0);
    uint16_t c = (uint16_t)~ref_sum(&p[40], body.size(), pseudo_sum6(p.data(), body.size(), next));
    if (next == 17 && c == 0) c = 0xffff;
    put16(&p[40 + at], c);
    return p;
}

Bytes tcp6(const Ip6 &ip, const Tcp &t, const Bytes &payload) { return ipv6(ip, 6, l4_header_tcp(t, payload)); }

Bytes udp6(const Ip6 &ip, uint16_t sport, uint16_t dport, const Bytes &payload) {
    Bytes b(8 + payload.size());
    put16(&b[0], sport);
    put16(&b[2], dport);
    put16(&b[4], (uint16_t)b.size());
    if (!payload.empty()) memcpy(&b[8], payload.data(), payload.size());
    return ipv6(ip, 17, b);
}

// Requires the length field to match the buffer exactly, then checks the checksums. The transport
// sum includes the pseudo header, so this suits TCP and UDP packets that carry a checksum, not
// ICMP.
bool ref_packet_ok(const Bytes &p) {
    if (p.size() < 20) return false;
    if ((p[0] >> 4) == 6) {
        if (p.size() < 40 || 40u + be16(&p[4]) != p.size()) return false;
        size_t l4 = p.size() - 40;
        return ref_sum(&p[40], l4, pseudo_sum6(p.data(), l4, p[6])) == 0xffff;
    }
    if (be16(&p[2]) != p.size() || !ref_ipv4_header_ok(p.data())) return false;
    return ref_l4_checksum_ok(p.data());
}

Bytes icmp_echo(Ip ip, uint8_t type, uint16_t ident, uint16_t seq, const Bytes &payload) {
    ip.proto = 1;
    Bytes b(8 + payload.size());
    b[0] = type;
    put16(&b[4], ident);
    put16(&b[6], seq);
    if (!payload.empty()) memcpy(&b[8], payload.data(), payload.size());
    // ICMP over IPv4 sums only its own message, without a pseudo header; the field is still zero
    // at this point.
    put16(&b[2], (uint16_t)~ref_sum(b.data(), b.size()));
    return ipv4(ip, b);
}

Bytes opt_mss(uint16_t mss) { return Bytes{2, 4, (uint8_t)(mss >> 8), (uint8_t)mss}; }

Bytes syn_options(uint16_t mss) {
    // MSS, SACK permitted, timestamps (10 bytes), NOP, window scale 7: 20 bytes.
    Bytes o = opt_mss(mss);
    const uint8_t rest[] = {4, 2, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 1, 3, 3, 7};
    o.insert(o.end(), rest, rest + sizeof rest);
    return o;
}

// The i >> 8 term shifts the pattern by one every 256 bytes, where i * 7 alone would repeat. Byte
// 256 is seed + 1, so data misplaced by 256 bytes is noticed.
Bytes payload_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return b;
}

// Tags are written in the order given, outermost first, each as a type and a tag value, with the
// inner ethertype after the last one.
Bytes eth_tags(const Mac &dst, const Mac &src, const std::vector<std::pair<uint16_t, uint16_t>> &tags,
               uint16_t ethertype, const Bytes &body) {
    Bytes f(12 + 4 * tags.size() + 2 + body.size());
    memcpy(&f[0], dst.data(), 6);
    memcpy(&f[6], src.data(), 6);
    size_t at = 12;
    for (auto &t : tags) {
        put16(&f[at], t.first);
        put16(&f[at + 2], t.second);
        at += 4;
    }
    put16(&f[at], ethertype);
    if (!body.empty()) memcpy(&f[at + 2], body.data(), body.size());
    return f;
}

Bytes eth(const Mac &dst, const Mac &src, uint16_t ethertype, const Bytes &body) {
    return eth_tags(dst, src, {}, ethertype, body);
}

Bytes eth_vlan(const Mac &dst, const Mac &src, uint16_t tci, uint16_t ethertype, const Bytes &body) {
    return eth_tags(dst, src, {{0x8100, tci}}, ethertype, body);
}

Bytes eth_qinq(const Mac &dst, const Mac &src, uint16_t outer_tci, uint16_t inner_tci, uint16_t ethertype,
               const Bytes &body) {
    return eth_tags(dst, src, {{0x88A8, outer_tci}, {0x8100, inner_tci}}, ethertype, body);
}

// The two IP addresses are copied as they lie in memory, so they must be in network byte order, as
// ip4() returns them.
Bytes arp(uint16_t op, const Mac &sha, uint32_t spa, const Mac &tha, uint32_t tpa) {
    Bytes a(28);
    put16(&a[0], 1);       // Ethernet
    put16(&a[2], 0x0800);  // IPv4
    a[4] = 6;
    a[5] = 4;
    put16(&a[6], op);
    memcpy(&a[8], sha.data(), 6);
    memcpy(&a[14], &spa, 4);
    memcpy(&a[18], tha.data(), 6);
    memcpy(&a[24], &tpa, 4);
    return a;
}

// Expects an unfragmented packet with a plain 20-byte header. The chunk must be a non-zero
// multiple of 8, as offsets are stored in units of eight. A 1000-byte body with chunk 400 gives
// pieces of 400, 400 and 200 bytes at offsets 0, 50 and 100, the last without the more-fragments
// bit.
std::vector<Bytes> fragment(const Bytes &packet, size_t chunk) {
    std::vector<Bytes> out;
    const size_t h = 20;
    size_t total = be16(&packet[2]);
    for (size_t off = 0; h + off < total; off += chunk) {
        size_t n = total - h - off < chunk ? total - h - off : chunk;
        Bytes f(h + n);
        memcpy(&f[0], &packet[0], h);
        memcpy(&f[h], &packet[h + off], n);
        put16(&f[2], (uint16_t)f.size());
        bool more = h + off + n < total;
        uint16_t flags = (uint16_t)(be16(&packet[6]) & 0x4000);
        put16(&f[6], (uint16_t)(flags | (more ? 0x2000 : 0) | ((off / 8) & 0x1fff)));
        // Length and flags differ in each piece, so the copied header checksum no longer fits and
        // is computed again.
        ref_fix_ipv4_checksum(f.data());
        out.push_back(f);
    }
    return out;
}

}  // namespace pb
