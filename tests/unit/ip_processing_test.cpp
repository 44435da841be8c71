// Dissectors, checksums, the TCP option walker, MSS clamping and the raw
// socket receive helpers.
#include "packet/ip_processing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/uplinks.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

// The first byte 0x02 marks a locally administered unicast address. The six bytes differ from one
// another and from those of MAC_B after the first, so a swapped, shifted or reversed address shows
// up in the comparisons. In the frames built below MAC_A is the source.
const pb::Mac MAC_A = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const pb::Mac MAC_B = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// The dissector tests compare against these literal values, so a change here must be repeated
// there. The two bytes of 0xbeef differ, which lets a test tell network order from host order in
// the recorded identification.
pb::Ip basic_ip(uint8_t proto = 17) {
    pb::Ip ip;
    ip.src = pb::ip4(10, 1, 2, 3);
    ip.dst = pb::ip4(192, 168, 7, 9);
    ip.proto = proto;
    ip.id = 0xbeef;
    return ip;
}

// An empty option list is a valid override, so a separate flag selects it; with use_override set,
// mss is ignored. With the default options the segment is 60 bytes long: 20 of IP header, 20 of
// fixed TCP header and 20 of options.
Bytes tcp_syn(uint16_t mss, const Bytes &options_override = {}, bool use_override = false) {
    pb::Tcp t;
    t.sport = 40000;
    t.dport = 443;
    t.seq = 0x01020304;
    t.ack = 0;
    t.flags = 0x02;
    t.window = 29200;
    t.options = use_override ? options_override : pb::syn_options(mss);
    return pb::tcp(basic_ip(6), t, {});
}

// Arguments are the packet, its length, the record to fill and the MSS bound, where 0 or less
// means no clamping. The tests below expect the IP protocol number as the result for a dissected
// packet, 256 for fragments and other protocols such as GRE, and 0 for a refusal.
typedef int32_t (*Dissector)(uint8_t *, int, IP_ETH_INFO *, int);
struct DissectorKind {
    const char *name;
    Dissector fn;
    bool eth;  // expects an Ethernet frame
};
// The order matters: the three-element arrays of expected values are indexed by position here,
// loops over the frame dissectors start at 1, and some checks take index 1 to be process_eth_pkt.
const DissectorKind DISSECTORS[] = {
    {"process_ip_pkt", process_ip_pkt, false},
    {"process_eth_pkt", process_eth_pkt, true},
    {"process_eth_pkt_ext", process_eth_pkt_ext, true},
};

// The same IP bytes thus reach all three dissectors, with every IP offset moved by 14 for the two
// that take a frame.
Bytes frame_for(const DissectorKind &d, const Bytes &ip) { return d.eth ? pb::eth(MAC_B, MAC_A, 0x0800, ip) : ip; }

// Places test input so that its last byte is the last readable byte before a
// PROT_NONE page: any read or write past the given length faults at once,
// with or without a sanitizer.
class GuardedBuffer {
  public:
    // 70000 bytes, more than any IP datagram with its link header, are rounded up to whole pages,
    // because protection works per page. With 4096-byte pages that is 18 pages, or 73728 bytes,
    // plus one more for the guard.
    GuardedBuffer() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        data_pages_ = (70000 + page_ - 1) / page_;
        size_t total = (data_pages_ + 1) * page_;
        base_ = (uint8_t *)mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) abort();
        if (mprotect(base_ + data_pages_ * page_, page_, PROT_NONE) != 0) abort();
    }
    // The length must match the one mapped in the constructor, guard page included.
    ~GuardedBuffer() { munmap(base_, (data_pages_ + 1) * page_); }
    // Data is aligned to the end, so the start address changes with n and may be odd. With n == 0
    // the result points at the guard page itself, so reading even one byte faults. Each call
    // overwrites the end of the same area, so a pointer from an earlier call no longer sees its
    // own data. n must not exceed the data pages.
    uint8_t *place(const uint8_t *data, size_t n) {
        uint8_t *p = base_ + data_pages_ * page_ - n;
        if (n) memcpy(p, data, n);
        return p;
    }
    uint8_t *place(const Bytes &b) { return place(b.data(), b.size()); }

  private:
    uint8_t *base_;
    size_t page_, data_pages_;
};

}  // namespace

// ---------------------------------------------------------------- readers

TEST(NetReaders, ReadBigEndianAtAnyAlignment) {
    // Offsets 1 and 4 differ in parity, as do 1 and 2, so each reader meets an odd address
    // wherever the compiler places the array.
    const uint8_t b[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(get_u16_net(b + 1), 0x1234);
    EXPECT_EQ(get_u16_net(b + 4), 0x789a);
    EXPECT_EQ(get_u32_net(b + 1), 0x12345678u);
    EXPECT_EQ(get_u32_net(b + 2), 0x3456789au);
}

// ---------------------------------------------------------------- checksums

TEST(IpChecksum, KnownHeaderVector) {
    // A widely quoted header whose checksum is 0xb861.
    uint8_t h[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The result is copied without a byte swap, so calc_ip_crc must return it in network order as
    // laid out in memory. By hand: the 16-bit words add up to 0x2479c, the carry folds in to give
    // 0x479e, and the complement is 0xb861.
    uint16_t c = calc_ip_crc(h);
    memcpy(h + 10, &c, 2);
    EXPECT_EQ(h[10], 0xb8);
    EXPECT_EQ(h[11], 0x61);
}

// A fixed seed repeats the same headers on each run, so a failure can be reproduced. Header
// lengths run from 20 to 60 bytes in steps of four.
TEST(IpChecksum, MatchesReferenceForEveryHeaderLengthAndIgnoresStoredValue) {
    srand(7);
    for (int ihl = 5; ihl <= 15; ihl++) {
        for (int round = 0; round < 20; round++) {
            uint8_t h[60];
            for (auto &x : h) x = (uint8_t)rand();
            // The random first byte is replaced because its low nibble sets how much is summed:
            // 0x45 means 20 bytes, 0x4f the whole array of 60. Bytes beyond that length stay
            // random, so summing too many of them gives a wrong result.
            h[0] = (uint8_t)(0x40 | ihl);
            uint16_t c1 = calc_ip_crc(h);
            h[10] ^= 0x5a;  // the stored checksum must not take part
            h[11] ^= 0xa5;
            uint16_t c2 = calc_ip_crc(h);
            ASSERT_EQ(c1, c2) << "ihl " << ihl;
            memcpy(h + 10, &c1, 2);
            ASSERT_TRUE(pb::ref_ipv4_header_ok(h)) << "ihl " << ihl << " round " << round;
        }
    }
}

// The rows mix odd and even lengths with both headers from 20 up to 60 bytes. The two largest
// reach the limit of the 16-bit total length: 65495 + 20 + 20 = 65535, and 65454 + 40 + 40 =
// 65534. Option sizes must be multiples of four, since both header lengths are counted in 32-bit
// words.
TEST(TcpChecksum, MatchesReferenceForOddEvenLengthsAndIpOptions) {
    struct Case {
        size_t payload;
        size_t ip_options;
        size_t tcp_options;
    } cases[] = {{0, 0, 0},     {1, 0, 0},   {2, 0, 0},     {3, 0, 4},      {1399, 0, 0}, {1400, 4, 0},
                 {1401, 8, 12}, {7, 40, 40}, {65495, 0, 0}, {65454, 20, 20}};  // the largest segments: the wide loop's
                                                                               // longest runs
    for (auto &c : cases) {
        pb::Ip ip = basic_ip(6);
        ip.options.assign(c.ip_options, 1);  // NOPs
        pb::Tcp t;
        t.sport = 1;
        t.dport = 2;
        t.seq = 0xfffffff0;
        t.ack = 77;
        t.flags = 0x18;
        t.options.assign(c.tcp_options, 1);
        Bytes p = pb::tcp(ip, t, pb::payload_bytes(c.payload, (uint8_t)c.payload));
        // The TCP header starts behind the IP options, and its checksum lies 16 bytes into it.
        // With 8 bytes of options h is 28 and the checksum is at 44.
        size_t h = 20 + c.ip_options;
        p[h + 16] ^= 0xff;  // spoil the stored value: it must not count
        // The other tests pass 0 as the second argument. The checksum must be right here too, so
        // that argument may not influence the result.
        uint16_t got = calc_tcp_crc(p.data(), 12345);
        memcpy(&p[h + 16], &got, 2);
        EXPECT_TRUE(pb::ref_l4_checksum_ok(p.data()))
            << "payload " << c.payload << " ip options " << c.ip_options << " tcp options " << c.tcp_options;
    }
}

TEST(TcpChecksum, MatchesReferenceOnVariedPayloadBytesOfEveryShortLength) {
    // Bytes differ from their neighbours, so a sum taken in the wrong byte
    // order or over misaligned words cannot pass by symmetry.
    uint32_t seed = 2463534242u;
    // Payloads of 0 to 80 and of 1300 to 1380 bytes are covered, so every remainder after a block
    // of up to 64 bytes occurs both for short and for long input. The seed carries over from one
    // payload to the next, and each gets other bytes.
    for (size_t n = 0; n <= 80; n++) {
        for (size_t extra : {(size_t)0, (size_t)1300}) {
            Bytes payload(n + extra);
            for (auto &b : payload) {
                // A xorshift step: it maps no nonzero value to zero, so a nonzero start never gets
                // stuck. No outside state is involved, which makes the bytes the same on every
                // run.
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                b = (uint8_t)seed;
            }
            pb::Tcp t;
            t.sport = 40000;
            t.dport = 443;
            t.seq = seed;
            Bytes p = pb::tcp(basic_ip(6), t, payload);
            uint16_t got = calc_tcp_crc(p.data(), 0);
            memcpy(&p[20 + 16], &got, 2);
            ASSERT_TRUE(pb::ref_l4_checksum_ok(p.data())) << "payload " << payload.size();
        }
    }
}

// Both results are converted to host order before the subtraction. The difference is exactly
// 0x0100 as long as the larger sum does not pass 0xffff; the end-around carry would make it
// 0x0101. Keep that in mind when changing the headers used here.
TEST(TcpChecksum, OddLastByteIsTheHighByteOfAZeroPaddedWord) {
    Bytes p = pb::tcp(basic_ip(6), pb::Tcp{}, Bytes{0x00});
    uint16_t with_zero = calc_tcp_crc(p.data(), 0);
    p.back() = 0x01;  // adds 0x0100 to the sum, so the complement drops by 0x0100
    uint16_t with_one = calc_tcp_crc(p.data(), 0);
    EXPECT_EQ((uint16_t)(ntohs(with_zero) - ntohs(with_one)), 0x0100);
}

// One's complement sums at every start alignment and length, with the wide
// loop allowed and without it: the network-order fold must be the word-by-word
// reference's.  Lengths run past the vector loops' widths and thresholds; the
// all-ones buffer is the largest sum a lane can hold, over runs longer than
// the loops' overflow guard.
TEST(OnesSum, MatchesWordByWordReferenceAtEveryAlignmentAndLength) {
    // Words are read as big-endian, and an odd last byte counts as the high half of a word. The
    // 64-bit sum is needed: 307200 words of 0xffff, as in the longest runs below, add up to about
    // 20 billion, which does not fit 32 bits.
    auto reference = [](const uint8_t *p, int n) {
        uint64_t s = 0;
        for (int i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
        if (n & 1) s += (uint32_t)p[n - 1] << 8;
        while (s >> 16) s = (s >> 16) + (s & 0xffff);
        return (uint16_t)s;
    };
    // A one's complement sum taken over byte-swapped words is the byte-swapped sum, so one swap at
    // the end is enough on a little-endian host. The bytes 12 34 are summed as 0x3412 and come out
    // as 0x1234. The fold must not complement, because the reference does not.
    auto net_fold = [](const uint8_t *p, int n) {
        uint16_t s = Ones_Fold(Ones_Sum_Native(p, n));
        return (uint16_t)(s >> 8 | s << 8);
    };
    // The size leaves room for up to 64 bytes of alignment, the start offset and the longest run
    // of 600 * 1024 + 3 bytes.
    std::vector<uint8_t> mixed(700 * 1024 + 64), ones(mixed.size(), 0xff);
    uint32_t seed = 88172645u;
    for (auto &b : mixed) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        b = (uint8_t)seed;
    }
    // The step is between 1 and 64 bytes: an address with remainder 16 moves by 48, an already
    // aligned one by a full 64. After it, the offset used in the loops is the exact misalignment
    // of the data.
    const uint8_t *base = mixed.data() + (64 - ((uintptr_t)mixed.data() & 63));  // 64-byte aligned
    const uint8_t *ones_base = ones.data() + (64 - ((uintptr_t)ones.data() & 63));
    for (int wide : {1, 0}) {
        Ones_Sum_Allow_Wide_For_Test(wide);
        for (int off = 0; off < 32; off++) {
            // Each length from 0 up is tried at each of 32 offsets, so every combination of
            // unaligned start and leftover tail for blocks of up to 32 bytes is met.
            for (int n = 0; n <= 300; n++)
                ASSERT_EQ(net_fold(base + off, n), reference(base + off, n))
                    << "wide " << wide << " off " << off << " n " << n;
            for (int n : {1431, 1432, 4095, 65535})
                ASSERT_EQ(net_fold(base + off, n), reference(base + off, n))
                    << "wide " << wide << " off " << off << " n " << n;
        }
        // Here a lost carry cannot hide. Any number of 0xffff words folds to 0xffff, so the even
        // length must give that; the odd length adds a last word of 0xff00, and 0xffff + 0xff00
        // folds to 0xff00.
        for (int n : {600 * 1024, 600 * 1024 + 3})
            for (int off : {0, 1, 2})
                ASSERT_EQ(net_fold(ones_base + off, n), reference(ones_base + off, n)) << "wide " << wide << " n " << n;
    }
    // The loop ends with the wide path switched off; without this call, tests that run later in
    // the same process would no longer cover it.
    Ones_Sum_Allow_Wide_For_Test(1);
}

// ---------------------------------------------------------------- option walker

TEST(TcpOptions, GetWalksToTheKindOrGivesMinusOne) {
    // A found option gives its data bytes as a big-endian number, so one without data gives 0,
    // which differs from -1 for not found. Lengths below 2 have to end the walk: 0 would never
    // advance, and 1 would step onto the option's own length byte. In the row with {5, 1, 2, 4,
    // ...} that byte would pass for a NOP and the MSS behind it would wrongly be found.
    struct Case {
        const char *name;
        Bytes opts;
        int kind;
        int32_t want;
    } cases[] = {
        {"mss first", {2, 4, 0x05, 0xb4}, 2, 1460},
        {"after nops and wscale", {1, 1, 3, 3, 7, 2, 4, 0x05, 0x78}, 2, 1400},
        {"window scale value", {1, 3, 3, 7, 0}, 3, 7},
        {"sack permitted has no data", {4, 2, 2, 4, 1, 0}, 4, 0},
        {"not present", {1, 1, 4, 2, 3, 3, 7, 1}, 2, -1},
        {"end of list before it", {1, 0, 2, 4, 0x05, 0xb4}, 2, -1},
        {"zero length option stops the walk", {5, 0, 2, 4, 0x05, 0xb4}, 2, -1},
        {"length one stops the walk", {5, 1, 2, 4, 0x05, 0xb4}, 2, -1},
        {"option runs past the list", {1, 2, 4, 0x05}, 2, -1},
        {"length byte missing", {1, 1, 1, 2}, 2, -1},
        {"earlier option runs past the list", {8, 10, 0, 0, 2, 4, 0x05, 0xb4}, 2, -1},
        {"empty list", {}, 2, -1},
        {"three data bytes", {2, 5, 0x01, 0x02, 0x03}, 2, 0x010203},
    };
    for (auto &c : cases) {
        // For the empty list data() may be a null pointer, so with length 0 nothing may be read
        // through it.
        EXPECT_EQ(get_tcp_option(c.opts.data(), (int)c.opts.size(), c.kind), c.want) << c.name;
    }
}

TEST(TcpOptions, GetNeverReadsPastTheLength) {
    GuardedBuffer g;
    // Every prefix of a list whose last option claims more bytes than remain.
    const Bytes opts = {1, 1, 3, 3, 7, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 5};
    // The full list of 18 bytes fails as well: the MSS option starts at index 15 and claims 4
    // bytes, of which 3 are there. The update call has a bound of 100, below any MSS it could take
    // from these bytes, so a walker that accepted the cut option would also try to write.
    for (size_t n = 0; n <= opts.size(); n++) {
        uint8_t *p = g.place(opts.data(), n);
        EXPECT_EQ(get_tcp_option(p, (int)n, 2), -1) << n;
        EXPECT_EQ(upd_tcp_option(p, (int)n, 2, 100, 0), -1) << n;
    }
}

// The result is the old value if the option was rewritten and -1 if nothing changed. The new value
// must fit in the data bytes the option already has: raising 10 to 300 needs two bytes, so a
// one-byte option stays as it is. The old value is masked to 31 bits because 0xffffffff returned
// as a signed number would read as -1.
TEST(TcpOptions, UpdateClampsInPlaceOnlyWhenTheValueFits) {
    struct Case {
        const char *name;
        Bytes opts;
        uint32_t max, min;
        int32_t want;
        Bytes after;
    } cases[] = {
        {"lowered to the bound", {1, 2, 4, 0x05, 0xb4}, 1408, 0, 1460, {1, 2, 4, 0x05, 0x80}},
        {"already in range", {2, 4, 0x05, 0x78}, 1408, 0, -1, {2, 4, 0x05, 0x78}},
        {"equal to the bound", {2, 4, 0x05, 0x80}, 1408, 0, -1, {2, 4, 0x05, 0x80}},
        {"raised to the minimum", {2, 4, 0x00, 0x10}, 1408, 536, 16, {2, 4, 0x02, 0x18}},
        {"one data byte, fits", {2, 3, 250}, 100, 0, 250, {2, 3, 100}},
        {"one data byte, does not fit", {2, 3, 10}, 1000, 300, -1, {2, 3, 10}},
        {"no data bytes, cannot be raised", {2, 2, 1, 1}, 1000, 5, -1, {2, 2, 1, 1}},
        {"long option keeps leading zeros",
         {2, 6, 0x00, 0x01, 0x00, 0x00},
         0x1234,
         0,
         0x10000,
         {2, 6, 0x00, 0x00, 0x12, 0x34}},
        {"old value masked to 31 bits", {2, 6, 0xff, 0xff, 0xff, 0xff}, 1, 0, 0x7fffffff, {2, 6, 0, 0, 0, 1}},
        {"other kinds untouched", {3, 3, 14, 2, 4, 0x23, 0x28}, 1200, 0, 9000, {3, 3, 14, 2, 4, 0x04, 0xb0}},
        {"kind not present", {3, 3, 14, 1, 0}, 1200, 0, -1, {3, 3, 14, 1, 0}},
        {"zero length option", {1, 9, 0, 2, 4, 0x05, 0xb4}, 100, 0, -1, {1, 9, 0, 2, 4, 0x05, 0xb4}},
    };
    for (auto &c : cases) {
        // The update works in place, so it gets a copy. Comparing the whole list afterwards also
        // catches changes to neighbouring options.
        Bytes b = c.opts;
        EXPECT_EQ(upd_tcp_option(b.data(), (int)b.size(), 2, c.max, c.min), c.want) << c.name;
        EXPECT_EQ(b, c.after) << c.name;
    }
}

// ---------------------------------------------------------------- record

TEST(IpEthInfo, ClearZeroesAndEqualityIdentifiesTheDatagram) {
    // The comparison covers every byte of the object, padding included, so both the constructor
    // and clear() have to zero the full size and not just the named fields.
    IP_ETH_INFO a;
    IP_ETH_INFO zero;
    memset(static_cast<void *>(&zero), 0, sizeof zero);
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    // The object starts out zeroed, so it is filled with a nonzero pattern first; otherwise a
    // clear() that skipped some bytes would go unnoticed.
    memset(static_cast<void *>(&a), 0x5c, sizeof a);
    a.clear();
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);

    // Each row changes one property of a copy of this record. Pieces of one datagram share
    // addresses, identification, protocol and tags, while offset, length and ports vary from piece
    // to piece; equality therefore has to ignore the latter group.
    IP_ETH_INFO base;
    base.src_addr = 1, base.dst_addr = 2, base.src = 3, base.dst = 4, base.id = 5;
    base.eth_proto = 0x800, base.ip_proto = 17, base.vlan_a = 6, base.vlan_b = 7;
    struct Case {
        const char *field;
        void (*change)(IP_ETH_INFO &);
        bool same;
    } cases[] = {
        {"src_addr", [](IP_ETH_INFO &r) { r.src_addr++; }, false},
        {"dst_addr", [](IP_ETH_INFO &r) { r.dst_addr++; }, false},
        {"src", [](IP_ETH_INFO &r) { r.src++; }, false},
        {"dst", [](IP_ETH_INFO &r) { r.dst++; }, false},
        {"id", [](IP_ETH_INFO &r) { r.id++; }, false},
        {"eth_proto", [](IP_ETH_INFO &r) { r.eth_proto++; }, false},
        {"ip_proto", [](IP_ETH_INFO &r) { r.ip_proto++; }, false},
        {"vlan_a", [](IP_ETH_INFO &r) { r.vlan_a++; }, false},
        {"vlan_b", [](IP_ETH_INFO &r) { r.vlan_b++; }, false},
        {"fragm_offset", [](IP_ETH_INFO &r) { r.fragm_offset += 8; }, true},
        {"fragm", [](IP_ETH_INFO &r) { r.fragm = 2; }, true},
        {"len", [](IP_ETH_INFO &r) { r.len = 99; }, true},
        {"offset", [](IP_ETH_INFO &r) { r.offset = 34; }, true},
        {"ports", [](IP_ETH_INFO &r) { r.src_port = r.dst_port = 9; }, true},
        {"eth_offset", [](IP_ETH_INFO &r) { r.eth_offset = 14; }, true},
    };
    for (auto &c : cases) {
        IP_ETH_INFO b = base;
        c.change(b);
        EXPECT_EQ(base == b, c.same) << c.field;
    }
}

// ---------------------------------------------------------------- dissectors

// One IPv4 packet through all three dissectors (wrapped in a 14-byte Ethernet
// header for the two frame dissectors).  The rows show where they differ on
// purpose: offsets, the length they report, the UDP length check.
TEST(Dissectors, CommonShapesAcrossTheThreeDissectors) {
    // Four option bytes make the IP header 24 bytes long, which tells a dissector that honours the
    // header length from one that assumes 20.
    auto with_ip_options = [] {
        pb::Ip ip = basic_ip(17);
        ip.options = {1, 1, 1, 0};
        return ip;
    };
    // The field at 20 + 4 really should be 108, that is 8 + 100. process_ip_pkt and
    // process_eth_pkt_ext refuse the value 200 but have already recorded 200 - 8 = 192 as length.
    // process_eth_pkt does not use the field and reports 108 from the IP total.
    auto udp_bad_len = [] {
        Bytes p = pb::udp(basic_ip(), 5000, 6000, pb::payload_bytes(100), false);
        pb::put16(&p[24], 200);  // UDP length larger than what the IP total leaves
        return p;
    };
    // The IP checksum is corrected after the change, so the total length is the one thing wrong
    // with the packet. process_eth_pkt accepts it and reports 16 - 20 = -4 as length.
    auto total_below_20 = [] {
        Bytes p = pb::udp(basic_ip(), 5000, 6000, pb::payload_bytes(10), false);
        pb::put16(&p[2], 16);
        pb::ref_fix_ipv4_checksum(p.data());
        return p;
    };
    // For fragments all three dissectors count from a fixed 20-byte header. The 4 option bytes are
    // thus part of the reported length: 24 + 48 - 20 = 52.
    auto first_fragment = [&] {
        pb::Ip ip = with_ip_options();
        ip.mf = true;
        return pb::ipv4(ip, pb::payload_bytes(48));
    };
    // The offset is given in bytes; on the wire it is stored in units of eight, here 185. With no
    // more fragments to follow, the record has fragm 2, where a fragment with the more-fragments
    // flag has 1.
    auto last_fragment = [] {
        pb::Ip ip = basic_ip(17);
        ip.frag_offset = 1480;
        return pb::ipv4(ip, pb::payload_bytes(40));
    };
    // 0x65 changes the version to 6 and keeps the header length nibble at 5, so a refusal can come
    // from the version alone.
    auto ipv6_nibble = [] {
        Bytes p = pb::udp(basic_ip(), 1, 2, pb::payload_bytes(10), false);
        p[0] = 0x65;
        return p;
    };
    auto truncated = [] {
        Bytes p = pb::udp(basic_ip(), 1, 2, pb::payload_bytes(10), false);
        p.pop_back();  // one byte short of the total length
        return p;
    };
    pb::Tcp ack;
    ack.sport = 8080, ack.dport = 51000, ack.seq = 5, ack.ack = 6, ack.flags = 0x10, ack.window = 1000;

    // For UDP and TCP, process_ip_pkt and process_eth_pkt_ext give offset and length of the data
    // behind the transport header, counted from the IP header. process_eth_pkt gives the point 20
    // bytes into the IP packet and the total length less 20. The TCP row shows it: a total of 90
    // gives 40 and 50 in the first case, 14 + 20 = 34 and 70 in the second. An ICMP echo puts its
    // sequence number in both port fields.
    struct Row {
        const char *name;
        Bytes ip;
        int want[3];         // ip, eth, ext
        int want_offset[3];  // payload offset (frame-relative for eth)
        int want_len[3];
        uint16_t sport, dport;
        uint8_t fragm;
        int fragm_offset;
    } rows[] = {
        {"icmp echo",
         pb::icmp_echo(basic_ip(1), 8, 0x4242, 0x0102, pb::payload_bytes(32)),
         {1, 1, 1},
         {20, 34, 20},
         {40, 40, 40},
         0x0102,
         0x0102,
         0,
         0},
        {"udp",
         pb::udp(basic_ip(), 5000, 6000, pb::payload_bytes(100)),
         {17, 17, 17},
         {28, 34, 28},
         {100, 108, 100},
         5000,
         6000,
         0,
         0},
        {"udp behind ip options",
         pb::udp(with_ip_options(), 5000, 6000, pb::payload_bytes(100)),
         {17, 17, 17},
         {32, 34, 32},
         {100, 112, 100},
         5000,
         6000,
         0,
         0},
        {"udp length beyond the datagram", udp_bad_len(), {0, 17, 0}, {28, 34, 28}, {192, 108, 192}, 5000, 6000, 0, 0},
        {"tcp",
         pb::tcp(basic_ip(6), ack, pb::payload_bytes(50)),
         {6, 6, 6},
         {40, 34, 40},
         {50, 70, 50},
         8080,
         51000,
         0,
         0},
        {"gre", pb::ipv4(basic_ip(47), pb::payload_bytes(24)), {256, 256, 256}, {20, 34, 20}, {24, 24, 24}, 0, 0, 0, 0},
        {"first fragment with ip options", first_fragment(), {256, 256, 256}, {20, 34, 20}, {52, 52, 52}, 0, 0, 1, 0},
        {"last fragment", last_fragment(), {256, 256, 256}, {20, 34, 20}, {40, 40, 40}, 0, 0, 2, 1480},
        {"total length below 20", total_below_20(), {0, 17, 0}, {0, 34, 0}, {0, -4, 0}, 0, 0, 0, 0},
        // process_eth_pkt trusts the EtherType and reads no version nibble.
        {"version 6", ipv6_nibble(), {0, 17, 0}, {0, 34, 0}, {0, 18, 0}, 1, 2, 0, 0},
        {"shorter than its total length", truncated(), {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0},
    };
    for (auto &r : rows) {
        for (int d = 0; d < 3; d++) {
            Bytes f = frame_for(DISSECTORS[d], r.ip);
            IP_ETH_INFO pi;
            int got = DISSECTORS[d].fn(f.data(), (int)f.size(), &pi, 0);
            std::string where = std::string(r.name) + " / " + DISSECTORS[d].name;
            EXPECT_EQ(got, r.want[d]) << where;
            EXPECT_EQ(pi.offset, r.want_offset[d]) << where;
            EXPECT_EQ(pi.len, r.want_len[d]) << where;
            // Offset and length are compared for refused packets too, since a dissector may have
            // set them before it gave up. The other fields have no expected value in that case.
            if (r.want[d] == 0) continue;
            EXPECT_EQ(pi.src_port, r.sport) << where;
            EXPECT_EQ(pi.dst_port, r.dport) << where;
            EXPECT_EQ(pi.fragm, r.fragm) << where;
            EXPECT_EQ(pi.fragm_offset, r.fragm_offset) << where;
            EXPECT_EQ(pi.src_addr, pb::ip4(10, 1, 2, 3)) << where;
            EXPECT_EQ(pi.dst_addr, pb::ip4(192, 168, 7, 9)) << where;
            EXPECT_EQ(ntohs(pi.id), 0xbeef) << where;  // kept in network order
            EXPECT_EQ(pi.eth_offset, DISSECTORS[d].eth ? 14 : 0) << where;
            EXPECT_EQ(pi.eth_proto, DISSECTORS[d].eth ? 0x0800 : 0) << where;
        }
    }
}

// The flags 0x1f set FIN, SYN, RST, PSH and ACK together. sid and did hold the sequence and
// acknowledgment numbers, and df keeps the raw header bit 0x40 instead of 1. In max_segm_len, -1
// says that no MSS option was found, while the 0 from process_eth_pkt shows that the field was
// left alone, as were sid, did and psh.
TEST(Dissectors, TcpFieldsEachDissectorRecords) {
    pb::Ip ip = basic_ip(6);
    ip.df = true;
    pb::Tcp t;
    t.sport = 1234, t.dport = 80, t.seq = 0xdeadbeef, t.ack = 0x01020304, t.flags = 0x1f, t.window = 0xfedc;
    Bytes p = pb::tcp(ip, t, pb::payload_bytes(9));
    struct Want {
        uint32_t sid, did;
        uint8_t psh, df;
        int32_t mss;  // max_segm_len for a 20-byte header
    } want[3] = {{0xdeadbeef, 0x01020304, 1, 0x40, -1}, {0, 0, 0, 0x40, 0}, {0xdeadbeef, 0x01020304, 1, 0, -1}};
    for (int d = 0; d < 3; d++) {
        Bytes f = frame_for(DISSECTORS[d], p);
        IP_ETH_INFO pi;
        ASSERT_EQ(DISSECTORS[d].fn(f.data(), (int)f.size(), &pi, 0), 6) << DISSECTORS[d].name;
        EXPECT_EQ(pi.sid, want[d].sid) << DISSECTORS[d].name;
        EXPECT_EQ(pi.did, want[d].did) << DISSECTORS[d].name;
        EXPECT_EQ(pi.psh, want[d].psh) << DISSECTORS[d].name;
        EXPECT_EQ(pi.df, want[d].df) << DISSECTORS[d].name;
        EXPECT_EQ(pi.max_segm_len, want[d].mss) << DISSECTORS[d].name;
        EXPECT_EQ(pi.ack, 1);
        EXPECT_EQ(pi.rst, 1);
        EXPECT_EQ(pi.syn, 1);
        EXPECT_EQ(pi.fin, 1);
        EXPECT_EQ(pi.win_size, 0xfedc);
        EXPECT_EQ(pi.src_port, 1234);
        EXPECT_EQ(pi.dst_port, 80);
        // The record keeps the IP checksum as it stood in memory, in network order, hence the
        // conversion before comparing.
        EXPECT_EQ(ntohs(pi.ip_crc), pb::be16(&p[10]));
        EXPECT_EQ(pi.scale_factor, 0);
    }
}

TEST(Dissectors, LinkHeadersTagsAndArp) {
    Bytes udp = pb::udp(basic_ip(), 7, 8, pb::payload_bytes(30));
    Bytes arp_req = pb::arp(1, MAC_A, pb::ip4(10, 0, 0, 1), pb::Mac{}, pb::ip4(10, 0, 0, 254));
    // Each tag moves the IP header by 4 bytes: 14, 18, 22. Tags are kept as whole 16-bit values,
    // so 0x6123 includes priority 3 beside VLAN 0x123. An 802.1ad tag must be followed by an
    // 802.1Q tag, or nothing but the MAC addresses is recorded; after an 802.1Q tag a second one
    // is not followed. ARP returns 0 yet fills in both protocol addresses, with the operation code
    // in ip_proto.
    struct Row {
        const char *name;
        Bytes frame;
        int want;  // both frame dissectors
        int eth_proto, eth_offset, vlan_a, vlan_b;
        uint32_t src_addr, dst_addr;
        int ip_proto;
    } rows[] = {
        {"untagged", pb::eth(MAC_B, MAC_A, 0x0800, udp), 17, 0x0800, 14, 0, 0, pb::ip4(10, 1, 2, 3),
         pb::ip4(192, 168, 7, 9), 17},
        {"802.1Q", pb::eth_vlan(MAC_B, MAC_A, 0x6123, 0x0800, udp), 17, 0x0800, 18, 0x6123, 0, pb::ip4(10, 1, 2, 3),
         pb::ip4(192, 168, 7, 9), 17},
        {"802.1ad + 802.1Q", pb::eth_qinq(MAC_B, MAC_A, 0xa00b, 0x300c, 0x0800, udp), 17, 0x0800, 22, 0xa00b, 0x300c,
         pb::ip4(10, 1, 2, 3), pb::ip4(192, 168, 7, 9), 17},
        {"802.1ad with a foreign inner tag", pb::eth_tags(MAC_B, MAC_A, {{0x88A8, 5}, {0x88A8, 6}}, 0x0800, udp), 0, 0,
         0, 0, 0, 0, 0, 0},
        {"802.1Q twice", pb::eth_tags(MAC_B, MAC_A, {{0x8100, 5}, {0x8100, 6}}, 0x0800, udp), 0, 0x8100, 18, 5, 0, 0, 0,
         0},
        {"arp request", pb::eth(pb::Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, MAC_A, 0x0806, arp_req), 0, 0x0806, 14, 0,
         0, pb::ip4(10, 0, 0, 1), pb::ip4(10, 0, 0, 254), 1},
        {"tagged arp reply", pb::eth_vlan(MAC_B, MAC_A, 9, 0x0806, pb::arp(2, MAC_A, 1, MAC_B, 2)), 0, 0x0806, 18, 9, 0,
         1, 2, 2},
        {"ipv6 ethertype", pb::eth(MAC_B, MAC_A, 0x86dd, udp), 0, 0x86dd, 14, 0, 0, 0, 0, 0},
    };
    for (auto &r : rows) {
        // Index 0 is left out because process_ip_pkt takes a packet without a link header.
        for (int d = 1; d < 3; d++) {
            Bytes f = r.frame;
            IP_ETH_INFO pi;
            memset(static_cast<void *>(&pi), 0xab, sizeof pi);  // the record is cleared first
            std::string where = std::string(r.name) + " / " + DISSECTORS[d].name;
            EXPECT_EQ(DISSECTORS[d].fn(f.data(), (int)f.size(), &pi, 0), r.want) << where;
            EXPECT_EQ(pi.eth_proto, r.eth_proto) << where;
            EXPECT_EQ(pi.eth_offset, r.eth_offset) << where;
            EXPECT_EQ(pi.vlan_a, r.vlan_a) << where;
            EXPECT_EQ(pi.vlan_b, r.vlan_b) << where;
            EXPECT_EQ(pi.src_addr, r.src_addr) << where;
            EXPECT_EQ(pi.dst_addr, r.dst_addr) << where;
            EXPECT_EQ(pi.ip_proto, r.ip_proto) << where;
            EXPECT_EQ(pi.src, pb::mac_value(MAC_A)) << where;
            EXPECT_EQ(pi.dst, pb::mac_value(pb::Mac{f[0], f[1], f[2], f[3], f[4], f[5]})) << where;
            EXPECT_EQ(pi.src_port, r.want ? 7 : 0) << where;
            EXPECT_EQ(pi.dst_port, r.want ? 8 : 0) << where;
            if (r.want) {
                // process_eth_pkt counts from the start of the frame, so its offset grows with the
                // tags, for example 22 + 20 = 42 with two. process_eth_pkt_ext counts from the IP
                // header and stays at 20 + 8.
                EXPECT_EQ(pi.offset, d == 1 ? r.eth_offset + 20 : 28) << where;
            } else {
                EXPECT_EQ(pi.offset, 0) << where;
            }
        }
    }
}

// A MAC address is six bytes in a 64-bit field. The upper two have to be zero, or addresses could
// not be compared as plain integers.
TEST(Dissectors, MacValueHoldsTheWireBytes) {
    Bytes f = pb::eth(MAC_B, MAC_A, 0x0800, pb::udp(basic_ip(), 1, 2, {}));
    IP_ETH_INFO pi;
    process_eth_pkt(f.data(), (int)f.size(), &pi, 0);
    uint8_t bytes[8];
    memcpy(bytes, &pi.src, 8);
    EXPECT_EQ(0, memcmp(bytes, MAC_A.data(), 6));
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
    EXPECT_EQ(pi.src, 0x554433221102ull);  // little-endian numeric form
}

TEST(Dissectors, ShortEthernetFrames) {
    Bytes udp = pb::udp(basic_ip(), 7, 8, pb::payload_bytes(30));
    Bytes f = pb::eth(MAC_B, MAC_A, 0x0800, udp);
    GuardedBuffer g;
    // 13 bytes: MACs already recorded, no EtherType yet.
    IP_ETH_INFO pi;
    EXPECT_EQ(process_eth_pkt(g.place(f.data(), 13), 13, &pi, 0), 0);
    EXPECT_EQ(pi.src, pb::mac_value(MAC_A));
    EXPECT_EQ(pi.dst, pb::mac_value(MAC_B));
    // Link header but less than an IP header: "not dissected" only for process_eth_pkt.
    for (int l = 14; l < 34; l++) {
        // These lengths stop short of 14 + 20 = 34. Code that calls process_eth_pkt must not take
        // 256 as proof that an IP header is present.
        EXPECT_EQ(process_eth_pkt(g.place(f.data(), l), l, &pi, 0), 256) << l;
        EXPECT_EQ(process_eth_pkt_ext(g.place(f.data(), l), l, &pi, 0), 0) << l;
    }
    // Whole IP header but a shorter total: a datagram too short for ports
    // still reports its protocol from process_eth_pkt.
    Bytes tiny = udp;
    // Four bytes remain behind the IP header. They contain both ports, but process_eth_pkt still
    // reports 0 for the source port. The total length has to be lowered along with the size,
    // because a frame shorter than its total length is refused outright.
    tiny.resize(24);
    pb::put16(&tiny[2], 24);
    pb::ref_fix_ipv4_checksum(tiny.data());
    Bytes tf = pb::eth(MAC_B, MAC_A, 0x0800, tiny);
    EXPECT_EQ(process_eth_pkt(tf.data(), (int)tf.size(), &pi, 0), 17);
    EXPECT_EQ(pi.src_port, 0);
    EXPECT_EQ(process_eth_pkt_ext(tf.data(), (int)tf.size(), &pi, 0), 0);
    EXPECT_EQ(process_ip_pkt(tiny.data(), (int)tiny.size(), &pi, 0), 0);
}

// ---------------------------------------------------------------- MSS clamping

TEST(MssClamping, RewritesOnlyWhenAboveTheRoundedBound) {
    // MSS last, behind NOP NOP and a timestamp option.
    Bytes ts_then_mss = {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x05, 0xb4};
    // The bound is first rounded down to a multiple of 8 and then reduced by the link header in
    // process_eth_pkt: 1415 becomes 1408, then 1394 behind 14 bytes or 1390 behind 18. Subtracting
    // first would give 1401 and then 1400. max_segm_len reports the MSS as it arrived, not the
    // rewritten one. An expected value of 0 after the call marks a segment without an MSS option.
    struct Case {
        const char *name;
        int dissector;
        int vlan;  // wrap in an 802.1Q header
        Bytes options;
        int mss_arg;
        uint16_t wire_mss;  // MSS in the segment
        int32_t want_max_segm_len;
        uint16_t want_after;
    } cases[] = {
        {"ip: 1415 rounds to 1408", 0, 0, pb::syn_options(1460), 1415, 1460, 1460, 1408},
        {"ext: same bound", 2, 0, pb::syn_options(1460), 1415, 1460, 1460, 1408},
        {"eth: bound less the link header", 1, 0, pb::syn_options(1460), 1415, 1460, 1460, 1394},
        {"eth, tagged: less 18", 1, 1, pb::syn_options(1460), 1415, 1460, 1460, 1390},
        {"ext, tagged: no link correction", 2, 1, pb::syn_options(1460), 1415, 1460, 1460, 1408},
        {"ip: MSS option last", 0, 0, ts_then_mss, 1300, 1460, 1460, 1296},
        {"ip: dissection only", 0, 0, pb::syn_options(1460), 0, 1460, 1460, 1460},
        {"ip: negative means dissection only", 0, 0, pb::syn_options(1460), -1400, 1460, 1460, 1460},
        {"ip: already below", 0, 0, pb::syn_options(1400), 1415, 1400, 1400, 1400},
        {"ip: exactly the bound", 0, 0, pb::syn_options(1408), 1415, 1408, 1408, 1408},
        {"eth: exactly the corrected bound", 1, 0, pb::syn_options(1394), 1415, 1394, 1394, 1394},
        {"ip: no MSS among the options", 0, 0, Bytes{1, 1, 4, 2, 1, 3, 3, 7}, 1415, 0, -1, 0},
    };
    for (auto &c : cases) {
        const Bytes &opts = c.options;
        Bytes ip = tcp_syn(0, opts, true);
        const DissectorKind &d = DISSECTORS[c.dissector];
        Bytes f = d.eth ? (c.vlan ? pb::eth_vlan(MAC_B, MAC_A, 3, 0x0800, ip) : pb::eth(MAC_B, MAC_A, 0x0800, ip)) : ip;
        Bytes before = f;
        int eo = d.eth ? (c.vlan ? 18 : 14) : 0;
        IP_ETH_INFO pi;
        ASSERT_EQ(d.fn(f.data(), (int)f.size(), &pi, c.mss_arg), 6) << c.name;
        EXPECT_EQ(pi.max_segm_len, c.want_max_segm_len) << c.name;
        // Both the IP and the fixed TCP header are 20 bytes long here, so the options begin 40
        // bytes into the packet.
        uint8_t *opt0 = f.data() + eo + 40;
        EXPECT_EQ(get_tcp_option(opt0, (int)opts.size(), 2), c.want_after ? c.want_after : -1) << c.name;
        EXPECT_TRUE(pb::ref_ipv4_header_ok(f.data() + eo)) << c.name;
        EXPECT_TRUE(pb::ref_l4_checksum_ok(f.data() + eo)) << c.name;
        // Only the option bytes and the two checksums may change.
        for (size_t i = 0; i < f.size(); i++) {
            // For bytes of the link header i is smaller than eo, and the unsigned difference wraps
            // to a huge number. It falls into none of the ranges below, so those bytes count as
            // unchangeable, which is what the test wants.
            size_t rel = i - eo;
            bool may_change =
                (rel >= 10 && rel < 12) || (rel >= 36 && rel < 38) || (rel >= 40 && rel < 40 + opts.size());
            if (!may_change) {
                EXPECT_EQ(f[i], before[i]) << c.name << " byte " << i;
            }
        }
        // Without a rewrite the checksums have to stay untouched as well, so the whole frame is
        // compared.
        if (c.want_after == c.wire_mss) {
            EXPECT_EQ(f, before) << c.name;
        }
    }
}

TEST(MssClamping, BothChecksumsAreRecomputedNotPatched) {
    // A SYN whose IP header carries options and whose segment length is odd.
    pb::Ip ip = basic_ip(6);
    // The IP header grows to 24 bytes and the TCP header has 40, so the data starts at 64. The TCP
    // segment is 41 bytes long and its checksum needs the padded last byte. The bound of 1500
    // rounds to 1496.
    ip.options = {1, 1, 1, 1};
    pb::Tcp t;
    t.flags = 0x02;
    t.options = pb::syn_options(9000);
    Bytes p = pb::tcp(ip, t, Bytes{0x42});
    IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(p.data(), (int)p.size(), &pi, 1500), 6);
    EXPECT_EQ(pi.max_segm_len, 9000);
    EXPECT_EQ(get_tcp_option(&p[24 + 20], 20, 2), 1496);
    EXPECT_TRUE(pb::ref_ipv4_header_ok(p.data()));
    EXPECT_TRUE(pb::ref_l4_checksum_ok(p.data()));
    EXPECT_EQ(pi.offset, 24 + 40);
    EXPECT_EQ(pi.len, 1);
}

// ---------------------------------------------------------------- bad input

// Every prefix of valid frames: no read or write beyond the given length (the
// guard page would fault), and a cut packet is never reported as dissected.
TEST(BadInput, EveryPrefixStaysInsideTheBuffer) {
    // One packet for each way through the dissectors: TCP with options, UDP, ICMP echo and a
    // protocol whose ports are not read.
    std::vector<Bytes> ips = {
        tcp_syn(1460),
        pb::udp(basic_ip(), 53, 5353, pb::payload_bytes(61)),
        pb::icmp_echo(basic_ip(1), 8, 1, 2, pb::payload_bytes(16)),
        pb::ipv4(basic_ip(47), pb::payload_bytes(12)),
    };
    GuardedBuffer g;
    // ARP bodies are read only when all 28 bytes are there.
    Bytes arp = pb::arp(1, MAC_A, pb::ip4(10, 0, 0, 1), pb::Mac{}, pb::ip4(10, 0, 0, 2));
    for (const Bytes &f : {pb::eth(MAC_B, MAC_A, 0x0806, arp), pb::eth_qinq(MAC_B, MAC_A, 1, 2, 0x0806, arp)}) {
        for (size_t n = 0; n <= f.size(); n++) {
            for (int d = 1; d < 3; d++) {
                IP_ETH_INFO pi;
                // A complete ARP frame returns 0 like a cut one, so the result cannot tell them
                // apart. The recorded source address does: it stays 0 until the last body byte is
                // present.
                ASSERT_EQ(DISSECTORS[d].fn(g.place(f.data(), n), (int)n, &pi, 1000), 0) << n;
                EXPECT_EQ(pi.src_addr, n == f.size() ? pb::ip4(10, 0, 0, 1) : 0u) << n;
            }
        }
    }
    for (size_t k = 0; k < ips.size(); k++) {
        const Bytes &ip = ips[k];
        std::vector<Bytes> frames = {ip, pb::eth(MAC_B, MAC_A, 0x0800, ip),
                                     pb::eth_qinq(MAC_B, MAC_A, 1, 2, 0x0800, ip)};
        for (size_t fi = 0; fi < frames.size(); fi++) {
            const Bytes &f = frames[fi];
            int eo = fi == 0 ? 0 : (fi == 1 ? 14 : 22);
            // The full length is left out, since a whole packet is dissected and would not give
            // the results expected here.
            for (size_t n = 0; n < f.size(); n++) {
                for (int d = 0; d < 3; d++) {
                    // Pairs that do not match are skipped: the bare packet goes to process_ip_pkt,
                    // the two frames go to the frame dissectors.
                    if (DISSECTORS[d].eth != (fi != 0)) continue;
                    IP_ETH_INFO pi;
                    int r = DISSECTORS[d].fn(g.place(f.data(), n), (int)n, &pi, 1000);
                    // 256 is expected from process_eth_pkt while the link header is complete but
                    // the IP header is not: lengths 14 to 33 untagged, 22 to 41 with two tags.
                    // From 20 IP bytes on, the total length can be read and exceeds what is there,
                    // so the result is 0 again.
                    int want = (d == 1 && n >= 14 && (int)n < eo + 20 && n >= (size_t)eo) ? 256 : 0;
                    ASSERT_EQ(r, want) << "packet " << k << " frame " << fi << " " << DISSECTORS[d].name << " length "
                                       << n;
                }
            }
        }
    }
}

TEST(BadInput, HeaderFieldsPointingPastThePacket) {
    Bytes syn = tcp_syn(1460);  // 20 + 40 bytes
    Bytes udp = pb::udp(basic_ip(), 53, 5353, pb::payload_bytes(20));
    // The mutations leave the checksums stale, and rows that still expect 6 or 17 show that a
    // dissector does not refuse a packet for that. Byte 32 is the TCP data offset (20 + 12), bytes
    // 24 and 25 are the UDP length, and options start at 40. With a header length of 15 the IP
    // header takes all 60 bytes and leaves none for TCP; process_eth_pkt returns 6 all the same.
    struct Case {
        const char *name;
        Bytes base;
        void (*mutate)(Bytes &);
        int want[3];  // ip, eth, ext
    } cases[] = {
        {"IHL 15 beyond a 60-byte datagram", syn, [](Bytes &p) { p[0] = 0x4f; }, {0, 6, 0}},
        {"IHL 4", syn, [](Bytes &p) { p[0] = 0x44; }, {0, 0, 0}},
        {"IHL 0", udp, [](Bytes &p) { p[0] = 0x40; }, {0, 0, 0}},
        {"TCP data offset 15", syn, [](Bytes &p) { p[32] = 0xf0; }, {0, 0, 0}},
        {"TCP data offset 4", syn, [](Bytes &p) { p[32] = 0x40; }, {0, 0, 0}},
        {"TCP header cut by the total length", syn, [](Bytes &p) { pb::put16(&p[2], 30); }, {0, 0, 0}},
        {"total length 65535", syn, [](Bytes &p) { pb::put16(&p[2], 65535); }, {0, 0, 0}},
        {"UDP length 65535", udp, [](Bytes &p) { pb::put16(&p[24], 65535); }, {0, 17, 0}},
        {"UDP length one past the datagram",
         udp,
         [](Bytes &p) { pb::put16(&p[24], (uint16_t)(p.size() - 20 + 1)); },
         {0, 17, 0}},
        {"UDP length 7", udp, [](Bytes &p) { pb::put16(&p[24], 7); }, {0, 17, 0}},
        {"UDP length 0", udp, [](Bytes &p) { pb::put16(&p[24], 0); }, {0, 17, 0}},
        // Broken option lists (the MSS option comes first in this SYN).
        {"zero-length option before the MSS", syn, [](Bytes &p) { p[40] = 30, p[41] = 0; }, {6, 6, 6}},
        {"MSS option longer than the header", syn, [](Bytes &p) { p[41] = 40; }, {6, 6, 6}},
        {"MSS kind in the last option byte",
         syn,
         [](Bytes &p) {
             // Nineteen NOPs fill bytes 40 to 58, so the MSS kind lands in the last byte, 59,
             // where its length byte would already lie beyond the header.
             memset(&p[40], 1, 19);
             p[59] = 2;
         },
         {6, 6, 6}},
        {"fragment offset 8191", udp, [](Bytes &p) { pb::put16(&p[6], 0x1fff); }, {256, 256, 256}},
    };
    GuardedBuffer g;
    for (auto &c : cases) {
        Bytes ip = c.base;
        c.mutate(ip);
        for (int d = 0; d < 3; d++) {
            // f stays as the reference while the dissector works on the copy in the guarded
            // buffer. The bound of 1000 is below the MSS of 1460, so clamping would take place if
            // the option list were accepted.
            Bytes f = frame_for(DISSECTORS[d], ip);
            uint8_t *p = g.place(f);
            IP_ETH_INFO pi;
            EXPECT_EQ(DISSECTORS[d].fn(p, (int)f.size(), &pi, 1000), c.want[d])
                << c.name << " / " << DISSECTORS[d].name;
            // A result of 6 does not mean that a TCP header was read, as the row with header
            // length 15 shows. A nonzero port limits the check to packets where it was.
            if (c.want[d] == 6 && pi.src_port != 0) {
                // A broken option list is not clamped: the buffer is unchanged.
                EXPECT_EQ(pi.max_segm_len, -1) << c.name << " / " << DISSECTORS[d].name;
                EXPECT_EQ(0, memcmp(p, f.data(), f.size())) << c.name << " / " << DISSECTORS[d].name;
            }
        }
    }
}

// ---------------------------------------------------------------- raw receive

namespace {

// Moves the test process into a network namespace of its own, with loopback up.
// IPv6 is switched off there so that no router or listener reports appear on
// the devices the test watches.
bool enter_private_netns() {
    // This has to come first: run before it, the commands below would change the network settings
    // of the host. Child processes started by system() inherit the new namespace. The process does
    // not return to the old one, and a false result makes the callers skip their test.
    if (unshare(CLONE_NEWNET) != 0) return false;
    if (system("ip link set lo up") != 0) return false;
    return system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") == 0;
}

// Discards whatever is queued (bounded).
void drain(int s) {
    uint8_t b[2048];
    // The count keeps steady traffic from holding the test here. Frames longer than the buffer are
    // cut but still leave the queue, and an empty queue ends the loop at once with -1.
    for (int i = 0; i < 1000 && recv(s, b, sizeof b, MSG_DONTWAIT) >= 0; i++) {
    }
}

// Returns a descriptor that the caller must close, or -1. The socket already collects frames from
// all interfaces between socket() and bind(), which is one reason to call drain() before a test
// counts frames. An unknown interface name gives index 0, and that binds to every interface
// instead of failing. Non-blocking mode is what lets a read from an empty queue return an error.
int packet_socket(const char *ifname) {
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(0x0003 /* ETH_P_ALL */));
    if (s < 0) return -1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x0003);
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    if (bind(s, (struct sockaddr *)&sll, sizeof sll) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A timeout and a poll error both give false.
bool wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(RawReceive, LoopbackFramesOwnCopiesAndForeignInterfaces) {
    if (!enter_private_netns()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN / CAP_NET_ADMIN for a private namespace";
    }
    int lo = (int)if_nametoindex("lo");
    int rx = packet_socket("lo");
    ASSERT_GE(rx, 0);
    // With protocol 0 this socket receives nothing; it is there to send.
    int tx = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(tx, 0);
    Bytes f = pb::eth(MAC_B, MAC_A, 0x88b5, pb::payload_bytes(46));
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = lo;
    to.sll_halen = 6;
    memcpy(to.sll_addr, MAC_B.data(), 6);

    static uint8_t buf[65536];
    drain(rx);
    // Sent once, seen twice on lo: our own outgoing copy (refused) and the
    // received frame (accepted).
    ASSERT_EQ(sendto(tx, f.data(), f.size(), 0, (struct sockaddr *)&to, sizeof to), (ssize_t)f.size());
    std::vector<int> got;
    // The order of the two copies is not assumed. A refused frame returns 0 but is still taken off
    // the queue, so two reads see both.
    for (int i = 0; i < 2 && wait_readable(rx, 1000); i++) got.push_back(read_raw(rx, buf, sizeof buf, lo));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE((got[0] == 0 && got[1] == (int)f.size()) || (got[1] == 0 && got[0] == (int)f.size()));
    // Both copies carry the same bytes, so the comparison holds whichever of them was read last.
    EXPECT_EQ(0, memcmp(buf, f.data(), f.size()));

    // The same frames bound for another interface index are refused.
    ASSERT_EQ(sendto(tx, f.data(), f.size(), 0, (struct sockaddr *)&to, sizeof to), (ssize_t)f.size());
    // Besides checking the refusal, this empties the queue, which the next expectation of -1
    // depends on.
    for (int i = 0; i < 2 && wait_readable(rx, 1000); i++) EXPECT_EQ(read_raw(rx, buf, sizeof buf, lo + 100), 0);

    // A receive error is -1 (nothing queued on a non-blocking socket).
    EXPECT_EQ(read_raw(rx, buf, sizeof buf, lo), -1);
    EXPECT_EQ(read_raw_ptp(rx, buf, sizeof buf, lo), -1);
    EXPECT_EQ(read_raw(-1, buf, sizeof buf, lo), -1);
    close(tx);
    close(rx);
}

TEST(RawReceive, PointToPointDeviceHasNoHardwareAddress) {
    if (!enter_private_netns()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN / CAP_NET_ADMIN for a private namespace";
    }
    // The device exists as long as this descriptor is open, so it is closed last.
    int tfd = open("/dev/net/tun", O_RDWR);
    ASSERT_GE(tfd, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // Without IFF_NO_PI each write would need a 4-byte prefix in front of the IP packet, and the
    // lengths compared below would be off.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strcpy(ifr.ifr_name, "ptp0");
    ASSERT_EQ(ioctl(tfd, TUNSETIFF, &ifr), 0);
    ASSERT_EQ(system("ip addr add 10.77.0.1/24 dev ptp0 && ip link set ptp0 up"), 0);
    int idx = (int)if_nametoindex("ptp0");
    int rx = packet_socket("ptp0");
    ASSERT_GE(rx, 0);
    static uint8_t buf[65536];
    pb::Ip ip;
    // The packet claims to come from the peer and is addressed to the device's own address, so the
    // kernel delivers it locally.
    ip.src = pb::ip4(10, 77, 0, 2);
    ip.dst = pb::ip4(10, 77, 0, 1);
    Bytes p = pb::udp(ip, 4000, 9, pb::payload_bytes(20));
    // A listener, so that the kernel answers with no port-unreachable.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    // A port-unreachable message would leave through ptp0 and be queued on rx as an outgoing
    // frame, so a later read could pick it up in place of the expected packet.
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(9);
    me.sin_addr.s_addr = pb::ip4(10, 77, 0, 1);
    ASSERT_EQ(bind(sink, (struct sockaddr *)&me, sizeof me), 0);
    drain(rx);

    // Incoming on the device: refused by read_raw (no 6-byte address), taken by read_raw_ptp.
    ASSERT_EQ(write(tfd, p.data(), p.size()), (ssize_t)p.size());
    ASSERT_TRUE(wait_readable(rx, 1000));
    EXPECT_EQ(read_raw(rx, buf, sizeof buf, idx), 0);
    // The refused read has consumed the first packet, so each further check needs one of its own.
    ASSERT_EQ(write(tfd, p.data(), p.size()), (ssize_t)p.size());
    ASSERT_TRUE(wait_readable(rx, 1000));
    EXPECT_EQ(read_raw_ptp(rx, buf, sizeof buf, idx), (int)p.size());
    EXPECT_EQ(0, memcmp(buf, p.data(), p.size()));
    // Wrong interface index.
    ASSERT_EQ(write(tfd, p.data(), p.size()), (ssize_t)p.size());
    ASSERT_TRUE(wait_readable(rx, 1000));
    EXPECT_EQ(read_raw_ptp(rx, buf, sizeof buf, idx + 1), 0);

    // Outgoing through the device (to the peer inside this namespace): refused.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    peer.sin_addr.s_addr = pb::ip4(10, 77, 0, 2);
    // The interface index is the right one this time, so the 0 expected below comes from the
    // direction of the packet. It shows that read_raw_ptp drops the host's own traffic even though
    // it accepts a missing hardware address.
    ASSERT_EQ(sendto(u, "x", 1, 0, (struct sockaddr *)&peer, sizeof peer), 1);
    ASSERT_TRUE(wait_readable(rx, 1000));
    EXPECT_EQ(read_raw_ptp(rx, buf, sizeof buf, idx), 0);
    close(u);
    close(sink);
    close(rx);
    close(tfd);
}
