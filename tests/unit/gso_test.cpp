// Segmentation offload in user space: the split of the kernel's large
// segments, checksum completion, and the merge of in-order TCP segments into
// one write.  Every packet built is checked with the fixtures' own reference
// checksum; a merged write is turned back into packets by the split and must
// give the packets that went in, byte for byte.
#include "packet/gso.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "support/packet_builders.h"

namespace {

using pb::Bytes;

const uint32_t A = pb::ip4(10, 1, 0, 1), B = pb::ip4(10, 2, 0, 1);
// Bits of the flags byte, which is byte 13 of the TCP header and so byte 33 of an IPv4 packet
// without options.
const uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10, TCP_URG = 0x20,
              TCP_CWR = 0x80;

// The identification is a parameter because consecutive IPv4 packets are merged only if it goes up
// by one; the rest of the header is the same for each packet.
pb::Ip ip_a(uint16_t id = 100) {
    pb::Ip ip;
    ip.src = A;
    ip.dst = B;
    ip.id = id;
    ip.df = true;
    return ip;
}

pb::Ip6 ip6_a() {
    pb::Ip6 ip;
    ip.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ip.dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    ip.flow = 0x12345;
    return ip;
}

// Two one-byte fillers, then kind 8 with length 10: a 4-byte value and a 4-byte echo. That makes
// 12 bytes, a multiple of four as the TCP header length needs, and a header of 32 bytes.
Bytes ts_options(uint32_t val) {
    Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    pb::put32(&o[4], val);
    pb::put32(&o[8], 0x01020304);
    return o;
}

// Acknowledgement and window are constant, so two headers from here differ only in what the caller
// passes, and in-order segments qualify for a merge.
pb::Tcp tcp_hdr(uint32_t seq, uint8_t flags = TCP_ACK, uint16_t sport = 40000) {
    pb::Tcp t;
    t.sport = sport;
    t.dport = 5201;
    t.seq = seq;
    t.ack = 777;
    t.flags = flags;
    t.window = 1000;
    return t;
}

// The initializer goes by position: flags, type, hdr_len, gso_size, then checksum start and
// offset. The last two stay 0 here, and the splits in these tests succeed without them.
VNET_HDR gso_hdr(uint8_t type, uint16_t gso_size, uint16_t hdr_len) {
    VNET_HDR h = {VNET_F_NEEDS_CSUM, type, hdr_len, gso_size, 0, 0};
    return h;
}

// Gso_Plan checks the packet and works out the header length, the segment size and the count;
// Gso_Segment then builds segment k from that plan. A refusal gives an empty vector, with the
// reason in fault if the caller asked for it.
std::vector<Bytes> split(const VNET_HDR &h, const Bytes &big, GSO_FAULT *fault = nullptr) {
    GSO_PLAN plan;
    GSO_FAULT f = Gso_Plan(h, big.data(), (int)big.size(), &plan);
    if (fault) *fault = f;
    std::vector<Bytes> out;
    if (f != GSO_OK) return out;
    for (int k = 0; k < plan.count; k++) {
        // Room for a full segment. The last one may be shorter, so the buffer is cut to the length
        // that Gso_Segment returns.
        Bytes seg((size_t)(plan.hdr + plan.seg));
        int n = Gso_Segment(big.data(), plan, k, seg.data());
        seg.resize((size_t)n);
        out.push_back(seg);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Split

struct SplitCase {
    const char *name;
    bool v6, udp;
    int payload, gso;
    Bytes options;
    std::vector<int> sizes;  // payload of each segment
};

TEST(GsoSplit, SegmentsCarryCorrectHeadersAndChecksums) {
    // The sizes are the payload cut into pieces of gso bytes with the remainder last: 4000 = 1448
    // + 1448 + 1104, and 1001 = 3 * 333 + 2. An exact multiple must not produce an empty segment
    // at the end.
    const SplitCase cases[] = {
        {"v4 tcp, last short", false, false, 4000, 1448, {}, {1448, 1448, 1104}},
        {"v4 tcp, exact multiple", false, false, 2896, 1448, {}, {1448, 1448}},
        {"v4 tcp, one segment", false, false, 1000, 1448, {}, {1000}},
        {"v4 tcp, timestamps", false, false, 3000, 1436, ts_options(5), {1436, 1436, 128}},
        {"v4 tcp, odd sizes", false, false, 1001, 333, {}, {333, 333, 333, 2}},
        {"v6 tcp", true, false, 5000, 1428, {}, {1428, 1428, 1428, 716}},
        {"v4 udp", false, true, 3000, 1200, {}, {1200, 1200, 600}},
        {"v6 udp", true, true, 2401, 1200, {}, {1200, 1200, 1}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = pb::payload_bytes((size_t)c.payload, 7);
        // The sequence number wraps after 4096 bytes. In the v6 tcp row the fourth segment starts
        // at offset 3 * 1428 = 4284 and so carries sequence number 188.
        pb::Tcp t = tcp_hdr(0xfffff000u, TCP_ACK | TCP_PSH | TCP_FIN | TCP_CWR);  // sequence wraps
        t.options = c.options;
        // Identification 0xfffe makes the third IPv4 segment wrap to 0, which the cast to 16 bits
        // in the check below follows.
        Bytes big = c.udp ? (c.v6 ? pb::udp6(ip6_a(), 4000, 4001, payload) : pb::udp(ip_a(0xfffe), 4000, 4001, payload))
                          : (c.v6 ? pb::tcp6(ip6_a(), t, payload) : pb::tcp(ip_a(0xfffe), t, payload));
        const int l3 = c.v6 ? 40 : 20, l4 = c.udp ? 8 : 20 + (int)c.options.size();
        const uint8_t type = c.udp ? VNET_GSO_UDP_L4 : c.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
        std::vector<Bytes> segs = split(gso_hdr(type, (uint16_t)c.gso, (uint16_t)(l3 + l4)), big);
        ASSERT_EQ(segs.size(), c.sizes.size());
        Bytes joined;
        for (size_t k = 0; k < segs.size(); k++) {
            const Bytes &s = segs[k];
            SCOPED_TRACE(k);
            ASSERT_EQ(s.size(), (size_t)(l3 + l4 + c.sizes[k]));
            EXPECT_TRUE(pb::ref_packet_ok(s));
            // Compares what lies between the fixed 20-byte TCP header and the payload. For UDP the
            // length works out as 0, so nothing is compared.
            EXPECT_EQ(memcmp(s.data() + l3 + (c.udp ? 0 : 20), big.data() + l3 + (c.udp ? 0 : 20),
                             (size_t)(l4 - (c.udp ? 8 : 20))),
                      0);  // the options as they were
            if (!c.v6) {
                EXPECT_EQ(pb::be16(&s[4]), (uint16_t)(0xfffe + k)) << "identification";
            }
            if (c.udp) {
                // Each datagram states its own length, header included: the last one of the v4 udp
                // row has 600 bytes of payload and says 608.
                EXPECT_EQ(pb::be16(&s[l3 + 4]), 8 + c.sizes[k]);
            } else {
                EXPECT_EQ(pb::be32(&s[l3 + 4]), 0xfffff000u + (uint32_t)(k * (size_t)c.gso));
                const bool first = k == 0, last = k + 1 == segs.size();
                // PSH and FIN belong to the end of the data and go to the last segment alone; CWR
                // is a one-time signal and stays on the first. A split into one segment keeps all
                // of them.
                uint8_t want = TCP_ACK | (last ? TCP_PSH | TCP_FIN : 0) | (first ? TCP_CWR : 0);
                EXPECT_EQ(s[l3 + 13], want);
            }
            joined.insert(joined.end(), s.begin() + l3 + l4, s.end());
        }
        EXPECT_EQ(joined, payload);
    }
}

TEST(GsoSplit, MalformedHeadersAreRefusedWithoutReadingPastThePacket) {
    Bytes tcp = pb::tcp(ip_a(), tcp_hdr(1), pb::payload_bytes(3000));
    Bytes udp = pb::udp(ip_a(), 1, 2, pb::payload_bytes(3000));
    Bytes tcp6 = pb::tcp6(ip6_a(), tcp_hdr(1), pb::payload_bytes(3000));
    // The variants below each break one property of a well-formed packet, so that the expected
    // fault can be tied to that property.
    Bytes frag = tcp;
    frag[6] |= 0x20;  // more fragments
    Bytes cut = tcp;
    cut.resize(1000);  // the IP length says 3040
    Bytes doff = pb::tcp(ip_a(), tcp_hdr(1), {});
    // The upper four bits hold the header length in 4-byte words: 15 * 4 = 60 bytes, while only 20
    // follow the IP header.
    doff[20 + 12] = 0xf0;  // a 60-byte TCP header in a 40-byte packet
    Bytes v5 = tcp;
    // Version 5 with the usual header length of 5 words, so only the version is wrong.
    v5[0] = 0x55;
    Bytes ext6 = tcp6;
    ext6[6] = 0;  // hop-by-hop options first
    Bytes nopayload = pb::tcp(ip_a(), tcp_hdr(1), {});
    // The offsets and lengths sit right at the limits: hdr_len 3041 is one more than the 3040-byte
    // packet, 19 bytes is one less than an IPv4 header, and 39 one less than an IPv6 header.
    struct Case {
        const char *name;
        VNET_HDR h;
        Bytes pkt;
        GSO_FAULT want;
    } cases[] = {
        {"ip fragmentation offload", gso_hdr(VNET_GSO_UDP, 1400, 28), udp, GSO_BAD_TYPE},
        {"unknown type", gso_hdr(9, 1400, 40), tcp, GSO_BAD_TYPE},
        {"tcpv4 on ipv6", gso_hdr(VNET_GSO_TCPV4, 1400, 60), tcp6, GSO_BAD_TYPE},
        {"tcpv6 on ipv4", gso_hdr(VNET_GSO_TCPV6, 1400, 40), tcp, GSO_BAD_TYPE},
        {"tcp type on udp", gso_hdr(VNET_GSO_TCPV4, 1400, 28), udp, GSO_BAD_TYPE},
        {"udp type on tcp", gso_hdr(VNET_GSO_UDP_L4, 1400, 40), tcp, GSO_BAD_TYPE},
        {"gso_size 0", gso_hdr(VNET_GSO_TCPV4, 0, 40), tcp, GSO_BAD_SIZE},
        {"no payload", gso_hdr(VNET_GSO_TCPV4, 1400, 40), nopayload, GSO_BAD_SIZE},
        {"hdr_len past the end", gso_hdr(VNET_GSO_TCPV4, 1400, 3041), tcp, GSO_BAD_HDR_LEN},
        {"fragment", gso_hdr(VNET_GSO_TCPV4, 1400, 40), frag, GSO_BAD_PACKET},
        {"ip length past the read", gso_hdr(VNET_GSO_TCPV4, 1400, 40), cut, GSO_BAD_PACKET},
        {"tcp header past the end", gso_hdr(VNET_GSO_TCPV4, 1400, 40), doff, GSO_BAD_PACKET},
        {"ip version 5", gso_hdr(VNET_GSO_TCPV4, 1400, 40), v5, GSO_BAD_PACKET},
        {"ipv6 extension header", gso_hdr(VNET_GSO_TCPV6, 1400, 60), ext6, GSO_BAD_PACKET},
        {"19 bytes", gso_hdr(VNET_GSO_TCPV4, 1400, 0), Bytes(tcp.begin(), tcp.begin() + 19), GSO_BAD_PACKET},
        {"ipv6 cut to 39", gso_hdr(VNET_GSO_TCPV6, 1400, 0), Bytes(tcp6.begin(), tcp6.begin() + 39), GSO_BAD_PACKET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GSO_FAULT f;
        // A copy of exactly its length: the sanitizer build catches any read beyond it.
        std::vector<uint8_t> exact(c.pkt);
        EXPECT_TRUE(split(c.h, exact, &f).empty());
        EXPECT_EQ(f, c.want);
    }
}

TEST(GsoChecksum, PartialChecksumIsCompleted) {
    // The odd payload lengths of 999 and 77 bytes leave a last byte without a partner, which the
    // 16-bit sum has to pad with zero.
    Bytes tcp = pb::tcp(ip_a(), tcp_hdr(5), pb::payload_bytes(999));
    Bytes udp = pb::udp(ip_a(), 53, 4000, pb::payload_bytes(77));
    Bytes udp6 = pb::udp6(ip6_a(), 53, 4000, pb::payload_bytes(300));
    struct Case {
        Bytes pkt;
        // l3 is the length of the IP header, where the checksum starts; at is the place of the
        // checksum field behind it, 16 in TCP and 6 in UDP.
        int l3, at;
    } cases[] = {{tcp, 20, 16}, {udp, 20, 6}, {udp6, 40, 6}};
    for (const Case &c : cases) {
        Bytes p = c.pkt;
        // What the kernel hands over: the pseudo header's sum in the field,
        // not complemented.
        const size_t l4 = p.size() - (size_t)c.l3;
        Bytes ph;
        if (c.l3 == 40) {
            // The IPv6 pseudo header is 40 bytes: both addresses, a 32-bit length, three zero
            // bytes and the next header. The upper half of the length is zero because these
            // packets are far below 64 KB.
            ph.assign(p.begin() + 8, p.begin() + 40);
            ph.insert(ph.end(), {0, 0, (uint8_t)(l4 >> 8), (uint8_t)l4, 0, 0, 0, p[6]});
        } else {
            // The IPv4 form has 12 bytes: both addresses, a zero byte, the protocol and a 16-bit
            // length.
            ph.assign(p.begin() + 12, p.begin() + 20);
            ph.insert(ph.end(), {0, p[9], (uint8_t)(l4 >> 8), (uint8_t)l4});
        }
        pb::put16(&p[(size_t)(c.l3 + c.at)], (uint16_t)pb::ref_sum(ph.data(), ph.size()));
        // Makes sure that the packet is really incomplete at this point; otherwise the check after
        // the completion would prove nothing.
        EXPECT_FALSE(pb::ref_packet_ok(p));
        VNET_HDR h = {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, (uint16_t)c.l3, (uint16_t)c.at};
        ASSERT_EQ(Vnet_Complete_Csum(h, p.data(), (int)p.size()), GSO_OK);
        EXPECT_TRUE(pb::ref_packet_ok(p));
        EXPECT_EQ(Packet_Checksums_Ok(p.data(), (int)p.size()), 1);
    }
    // The field, or its start, outside the packet.
    Bytes p = tcp;
    // The TCP packet has 1039 bytes. The first row starts right behind it; the second puts the
    // field at 20 + 1018 = 1038, where only one of its two bytes fits. In the third the sum is
    // 131070, which would wrap in 16 bits.
    const VNET_HDR bad[] = {
        {1, 0, 0, 0, (uint16_t)p.size(), 0}, {1, 0, 0, 0, 20, (uint16_t)(p.size() - 21)}, {1, 0, 0, 0, 65535, 65535}};
    for (const VNET_HDR &h : bad) EXPECT_EQ(Vnet_Complete_Csum(h, p.data(), (int)p.size()), GSO_BAD_CSUM_POS);
    // A refused request must leave the packet as it was.
    EXPECT_EQ(p, tcp);
}

TEST(GsoHeader, FieldsReadAndWrittenInHostOrder) {
    VNET_HDR h = {VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 52, 1448, 20, 16};
    uint8_t raw[VNET_HDR_LEN];
    Vnet_Write(raw, h);
    // gso_size sits at byte 4, behind two single bytes and the 16-bit hdr_len. It is read back
    // with memcpy in the machine's own byte order, without a swap.
    uint16_t v;
    memcpy(&v, raw + 4, 2);
    EXPECT_EQ(v, 1448);
    VNET_HDR back;
    Vnet_Read(raw, &back);
    EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0);
}

// ---------------------------------------------------------------------------
// Merge

struct Write {
    VNET_HDR h;
    Bytes bytes;  // the packet behind the header
    int packets;
};

// The callback given to Gro_Burst. The first piece must be the header alone; the remaining pieces
// are joined, so the tests see one packet however many pieces it was handed over in.
void collect(void *ctx, const struct iovec *iov, int iovcnt, int packets) {
    auto *out = (std::vector<Write> *)ctx;
    Write w;
    ASSERT_EQ(iov[0].iov_len, (size_t)VNET_HDR_LEN);
    Vnet_Read((const uint8_t *)iov[0].iov_base, &w.h);
    for (int i = 1; i < iovcnt; i++)
        w.bytes.insert(w.bytes.end(), (const uint8_t *)iov[i].iov_base,
                       (const uint8_t *)iov[i].iov_base + iov[i].iov_len);
    w.packets = packets;
    out->push_back(w);
}

// The packets are taken by value: Gro_Burst gets pointers into these copies, and the caller's
// vector stays untouched for the comparison afterwards. No flush call is needed, since the writes
// are complete when Gro_Burst returns.
std::vector<Write> merge(std::vector<Bytes> pkts) {
    std::vector<uint8_t *> p;
    std::vector<int> len;
    for (Bytes &b : pkts) {
        p.push_back(b.data());
        len.push_back((int)b.size());
    }
    std::vector<Write> out;
    Gro_Burst(p.data(), len.data(), (int)pkts.size(), collect, &out);
    return out;
}

// The packets the kernel would see: a merged write split again.
std::vector<Bytes> unmerge(const std::vector<Write> &ws) {
    std::vector<Bytes> out;
    for (const Write &w : ws) {
        // A packet that was not merged has to go out with a plain header: a count of one and no
        // request to complete a checksum.
        if (w.h.gso_type == VNET_GSO_NONE) {
            EXPECT_EQ(w.packets, 1);
            EXPECT_EQ(w.h.flags, 0);
            out.push_back(w.bytes);
            continue;
        }
        EXPECT_EQ(w.h.flags, VNET_F_NEEDS_CSUM);
        // The field holds the pseudo header's sum: completed, the merged
        // segment's checksum is right.
        Bytes done = w.bytes;
        // The completion runs on a copy, because the split below has to start from the bytes as
        // they were written, with the partial sum still in the field.
        EXPECT_EQ(Vnet_Complete_Csum(w.h, done.data(), (int)done.size()), GSO_OK);
        EXPECT_TRUE(pb::ref_packet_ok(done));
        std::vector<Bytes> segs = split(w.h, w.bytes);
        EXPECT_EQ((int)segs.size(), w.packets);
        out.insert(out.end(), segs.begin(), segs.end());
    }
    return out;
}

// Packet k starts where the one before it ended: with size 1448 the sequence numbers are 1000,
// 2448, 3896. The IPv4 identification counts from 500, and k seeds the payload, so a swapped or
// repeated packet would show.
std::vector<Bytes> stream(int n, int size, uint16_t sport = 40000, bool v6 = false, Bytes opts = {}) {
    std::vector<Bytes> out;
    for (int k = 0; k < n; k++) {
        pb::Tcp t = tcp_hdr((uint32_t)(1000 + k * size), TCP_ACK, sport);
        t.options = opts;
        Bytes pl = pb::payload_bytes((size_t)size, (uint8_t)k);
        out.push_back(v6 ? pb::tcp6(ip6_a(), t, pl) : pb::tcp(ip_a((uint16_t)(500 + k)), t, pl));
    }
    return out;
}

TEST(GroMerge, InOrderSegmentsBecomeOneWriteThatSplitsBackExactly) {
    struct Case {
        const char *name;
        std::vector<Bytes> in;
        // Header bytes in front of the payload: 20 + 20 = 40, 12 more with timestamps, and 40 + 20
        // = 60 for IPv6.
        int hdr, l3;
        uint8_t type;
    } cases[] = {
        {"v4", stream(5, 1448), 40, 20, VNET_GSO_TCPV4},
        {"v4 timestamps", stream(4, 1436, 40000, false, ts_options(9)), 52, 20, VNET_GSO_TCPV4},
        {"v6", stream(3, 1428, 40000, true), 60, 40, VNET_GSO_TCPV6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Write> ws = merge(c.in);
        ASSERT_EQ(ws.size(), 1u);
        EXPECT_EQ(ws[0].packets, (int)c.in.size());
        EXPECT_EQ(ws[0].h.gso_type, c.type);
        EXPECT_EQ(ws[0].h.hdr_len, c.hdr);
        // The segment size is the payload of the first packet, since only the last packet of a
        // group may be shorter.
        EXPECT_EQ(ws[0].h.gso_size, (uint16_t)(c.in[0].size() - (size_t)c.hdr));
        EXPECT_EQ(ws[0].h.csum_start, c.l3);
        EXPECT_EQ(ws[0].h.csum_offset, 16);
        EXPECT_EQ(unmerge(ws), c.in);
    }
}

TEST(GroMerge, PshOrShortSegmentEndsTheGroupAndPshMovesToTheLast) {
    std::vector<Bytes> in = stream(6, 1000);
    // The flag is part of the checksummed data, so the checksum is renewed on the next line; with
    // a wrong one the packet would not be merged at all.
    in[2][20 + 13] |= TCP_PSH;
    pb::ref_fix_l4_checksum(in[2].data());
    in.push_back(pb::tcp(ip_a(506), tcp_hdr(1000 + 6000), pb::payload_bytes(10)));  // short: last of its group
    // This one continues the stream at sequence number 7010, yet it gets a write of its own: the
    // short segment before it has closed the group, as a split can only put a short segment last.
    in.push_back(pb::tcp(ip_a(507), tcp_hdr(1000 + 6010), pb::payload_bytes(10)));
    std::vector<Write> ws = merge(in);
    ASSERT_EQ(ws.size(), 3u);
    EXPECT_EQ(ws[0].packets, 3);  // 0, 1, 2 with PSH
    // The merged header has to show the PSH of packet 2, although it is built on packet 0, which
    // had none. The split then gives the flag back to the last segment only.
    EXPECT_EQ(ws[0].bytes[20 + 13], TCP_ACK | TCP_PSH);
    EXPECT_EQ(ws[1].packets, 4);  // 3, 4, 5 and the short one
    EXPECT_EQ(ws[2].packets, 1);
    EXPECT_EQ(unmerge(ws), in);
}

TEST(GroMerge, SegmentsThatDoNotContinueTheStreamAreWrittenAsTheyCame) {
    // Each row changes the second of two packets; neither is merged and both
    // reach the device unchanged, in their order.
    struct Case {
        const char *name;
        // Offsets into an IPv4 packet without options: 1 type of service, 5 low byte of the
        // identification, 6 the DF bit, 8 time to live, 24 sequence number, 31 and 35 the low
        // bytes of acknowledgement and window, 33 the flags.
        void (*edit)(Bytes &);
    } cases[] = {
        {"sequence gap", [](Bytes &p) { pb::put32(&p[24], pb::be32(&p[24]) + 1); }},
        {"other acknowledgement", [](Bytes &p) { p[31] ^= 1; }},
        {"other window", [](Bytes &p) { p[35] ^= 1; }},
        {"identification not one up", [](Bytes &p) { p[5] += 1; }},
        {"other ttl", [](Bytes &p) { p[8] -= 1; }},
        {"other tos", [](Bytes &p) { p[1] = 4; }},
        {"df cleared", [](Bytes &p) { p[6] &= (uint8_t)~0x40; }},
        {"syn", [](Bytes &p) { p[33] |= TCP_SYN; }},
        {"fin", [](Bytes &p) { p[33] |= TCP_FIN; }},
        {"rst", [](Bytes &p) { p[33] |= TCP_RST; }},
        {"urg", [](Bytes &p) { p[33] |= TCP_URG; }},
        {"cwr", [](Bytes &p) { p[33] |= TCP_CWR; }},
        {"no ack", [](Bytes &p) { p[33] &= (uint8_t)~TCP_ACK; }},
        {"longer than the first", [](Bytes &p) { p.push_back(0); }},
        {"bytes past the ip length", [](Bytes &p) { p.push_back(0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> in = stream(2, 800);
        c.edit(in[1]);
        // The total length is raised to 841, which makes this a proper packet with 801 bytes of
        // payload. The row for bytes past the IP length makes the same edit but leaves the length
        // at 840.
        if (strcmp(c.name, "longer than the first") == 0) pb::put16(&in[1][2], (uint16_t)in[1].size());
        if (strcmp(c.name, "bytes past the ip length") != 0) {
            // With the checksums renewed, the edited field is the only reason left to refuse the
            // merge; a stale checksum would hide a missing check of that field.
            pb::ref_fix_ipv4_checksum(in[1].data());
            pb::ref_fix_l4_checksum(in[1].data());
        }
        std::vector<Write> ws = merge(in);
        ASSERT_EQ(ws.size(), 2u);
        EXPECT_EQ(ws[0].bytes, in[0]);
        EXPECT_EQ(ws[1].bytes, in[1]);
        // The plain type is 0, so the combined value equals it only if both writes have it.
        EXPECT_EQ(ws[0].h.gso_type | ws[1].h.gso_type, VNET_GSO_NONE);
    }
}

TEST(GroMerge, HeadsOnlyPlainAckSegmentsWithPlainOptions) {
    struct Case {
        const char *name;
        Bytes pkt;
    } cases[] = {
        {"psh on the first", pb::tcp(ip_a(), tcp_hdr(1, TCP_ACK | TCP_PSH), pb::payload_bytes(100))},
        {"no payload", pb::tcp(ip_a(), tcp_hdr(1), {})},
        {"sack option",
         [] {
             pb::Tcp t = tcp_hdr(1);
             // Two fillers and a selective acknowledgement of kind 5 and length 10 with one block.
             // It has the same 12 bytes as the timestamp option, so the kind must decide and not
             // the length.
             t.options = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
             return pb::tcp(ip_a(), t, pb::payload_bytes(100));
         }()},
        {"ip options",
         [] {
             pb::Ip ip = ip_a();
             // Four option bytes raise the IPv4 header to 24 bytes and move the TCP header away
             // from offset 20.
             ip.options = {1, 1, 1, 0};
             return pb::tcp(ip, tcp_hdr(1), pb::payload_bytes(100));
         }()},
        {"udp", pb::udp(ip_a(), 1, 2, pb::payload_bytes(100))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same packet twice with the stream continued: never merged.
        Bytes next = c.pkt;
        std::vector<Write> ws = merge({c.pkt, next});
        ASSERT_EQ(ws.size(), 2u);
        // Two writes with two packets in total, so neither write can be empty or hold both.
        EXPECT_EQ(ws[0].packets + ws[1].packets, 2);
        EXPECT_EQ(ws[0].bytes, c.pkt);
    }
}

TEST(GroMerge, BadChecksumsAreNeverMergedSoTheKernelStillDropsThem) {
    for (int bad = 0; bad < 3; bad++) {
        SCOPED_TRACE(bad);
        std::vector<Bytes> in = stream(3, 1000);
        // Byte 60 lies 20 bytes into the payload, behind 40 bytes of headers. The IP header
        // checksum does not cover it.
        in[(size_t)bad][60] ^= 0xff;  // a payload byte: only the TCP checksum tells
        std::vector<Write> ws = merge(in);
        std::vector<Bytes> out = unmerge(ws);
        EXPECT_EQ(out, in);
        for (const Write &w : ws)
            if (w.bytes == in[(size_t)bad]) {
                EXPECT_EQ(w.h.gso_type, VNET_GSO_NONE) << "the damaged packet goes alone, as it came";
            }
        int merged = 0;
        for (const Write &w : ws) merged += w.packets > 1;
        // With the first or last packet damaged, the other two are neighbours and form one merged
        // write. With the middle one damaged, packets 0 and 2 have a gap of 1000 bytes between
        // them and both go alone.
        EXPECT_EQ(merged, bad == 1 ? 0 : 1);  // the two good neighbours of a bad middle are not in order
    }
}

// Per flow, the order of the packets as they reach the device.
std::map<std::string, std::vector<Bytes>> by_flow(const std::vector<Bytes> &pkts) {
    std::map<std::string, std::vector<Bytes>> m;
    for (const Bytes &p : pkts) {
        int l3 = (p[0] >> 4) == 6 ? 40 : 20;
        // The key is made of the IPv4 addresses in bytes 12 to 19 and the first four bytes behind
        // the IP header, which are the two ports. Writes of different flows may pass each other,
        // so order is compared only within a key.
        m[std::string(p.begin() + 12, p.begin() + 20) + std::string(p.begin() + l3, p.begin() + l3 + 4)].push_back(p);
    }
    return m;
}

TEST(GroMerge, InterleavedFlowsMergeEachAndKeepTheirOwnOrder) {
    // Flows of 12 packets each, interleaved; flow 3's seventh packet is lost, a
    // UDP datagram between; more flows than groups can be open.
    for (int flows : {2, GRO_MAX_FLOWS, GRO_MAX_FLOWS + 3}) {
        SCOPED_TRACE(flows);
        std::vector<std::vector<Bytes>> s;
        for (int f = 0; f < flows; f++) s.push_back(stream(12, 900, (uint16_t)(41000 + f)));
        // The index is taken modulo the number of flows, so with two flows the gap falls into flow
        // 1. That flow then has 11 packets, and the size check in the loop below skips its missing
        // last turn.
        s[3 % flows].erase(s[3 % flows].begin() + 6);
        std::vector<Bytes> in;
        for (int k = 0; k < 12; k++) {
            for (int f = 0; f < flows; f++)
                if ((size_t)k < s[(size_t)f].size()) in.push_back(s[(size_t)f][(size_t)k]);
            if (k == 5) in.push_back(pb::udp(ip_a(), 9, 9, pb::payload_bytes(50)));
        }
        std::vector<Write> ws = merge(in);
        std::vector<Bytes> out = unmerge(ws);
        EXPECT_EQ(out.size(), in.size());
        EXPECT_EQ(by_flow(out), by_flow(in));
        // Each flow one write (the one with the gap two), the UDP one; with
        // more flows than groups in strict turn, each group is pushed out
        // before its next packet comes, and only the order is kept.
        if (flows <= GRO_MAX_FLOWS) {
            // One write for each flow, one more for the flow that the gap cuts in two, and one for
            // the datagram: at most 4 with two flows.
            EXPECT_LE(ws.size(), (size_t)flows + 2);
        }
    }
}

TEST(GroMerge, FragmentOfAFlowIsWrittenAfterItsGroup) {
    std::vector<Bytes> in = stream(3, 700);
    pb::Ip ip = ip_a(900);
    // A fragment of the same addresses and protocol whose payload is filler, so its ports can't
    // tell which flow it belongs to. It must still close the open group: packets 0 and 1 go first,
    // then the fragment, then packet 2 alone.
    ip.proto = 6;
    ip.mf = true;
    in.insert(in.begin() + 2, pb::ipv4(ip, pb::payload_bytes(64)));
    std::vector<Write> ws = merge(in);
    ASSERT_EQ(ws.size(), 3u);
    EXPECT_EQ(ws[0].packets, 2);
    EXPECT_EQ(ws[1].bytes, in[2]);
    EXPECT_EQ(ws[2].bytes, in[3]);
}

TEST(GroMerge, MergedSegmentStaysWithin64KBAndTheSegmentLimit) {
    // The two sizes meet different limits. With 1448 bytes, (65535 - 40) / 1448 allows 45
    // segments, so 100 packets need three writes. With 100 bytes the 64 KB would hold all of them,
    // and GRO_MAX_SEGS decides.
    for (int size : {1448, 100}) {
        SCOPED_TRACE(size);
        std::vector<Bytes> in = stream(100, size);
        std::vector<Write> ws = merge(in);
        for (const Write &w : ws) {
            EXPECT_LE(w.bytes.size(), 65535u);
            EXPECT_LE(w.packets, GRO_MAX_SEGS);
        }
        EXPECT_EQ(unmerge(ws), in);
        EXPECT_LE(ws.size(), size == 1448 ? 3u : 2u);
    }
}

}  // namespace
