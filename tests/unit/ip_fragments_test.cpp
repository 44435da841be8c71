// IPv4 fragment reassembly: completion in any order, duplicates, slot
// eviction, expiry, the fragment cap and input that must not be stored.
#include "packet/ip_fragments.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "config/settings.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

const pb::Mac MAC_A = {0x02, 0, 0, 0, 0, 0x0a};
const pb::Mac MAC_B = {0x02, 0, 0, 0, 0, 0x0b};
const size_t BUF_SIZE = 22 + 20 + IP_FRAGMENTS_MAX_PAYLOAD;  // what Assembly may use

Bytes datagram(size_t payload, uint32_t src = pb::ip4(172, 16, 0, 1), uint16_t id = 0x4d2) {
    pb::Ip ip;
    ip.src = src;
    ip.dst = pb::ip4(172, 16, 0, 2);
    ip.id = id;
    return pb::udp(ip, 1111, 2222, pb::payload_bytes(payload - 8, (uint8_t)id));
}

// Wraps an IP packet in a link header of eo bytes (0, 14 or 18).
Bytes link_frame(const Bytes &ip, int eo) {
    if (eo == 14) return pb::eth(MAC_B, MAC_A, 0x0800, ip);
    if (eo == 18) return pb::eth_vlan(MAC_B, MAC_A, 42, 0x0800, ip);
    return ip;
}

// A receive buffer of exactly BUF_SIZE bytes followed by an inaccessible
// page, so that a write beyond what Assembly may use faults.
struct RecvBuffer {
    uint8_t *p;
    size_t map_len;
    RecvBuffer() {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t pages = (BUF_SIZE + page - 1) / page;
        map_len = (pages + 1) * page;
        uint8_t *base = (uint8_t *)mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) abort();
        if (mprotect(base + pages * page, page, PROT_NONE) != 0) abort();
        p = base + pages * page - BUF_SIZE;
        mem = base;
    }
    ~RecvBuffer() { munmap(mem, map_len); }
    uint8_t *mem;
};

// Receives one fragment: copies it into buf, dissects it as the local device
// threads do, and hands it to the pool.  Returns Assembly's result.
int feed(RecvBuffer &rb, const Bytes &frame, int eo, IP_ETH_INFO &pi) {
    memcpy(rb.p, frame.data(), frame.size());
    int r = eo ? process_eth_pkt(rb.p, (int)frame.size(), &pi, 0) : process_ip_pkt(rb.p, (int)frame.size(), &pi, 0);
    EXPECT_EQ(r, 256) << "not dissected as a fragment";
    return ip_fragments.Assembly(rb.p, pi);
}

}  // namespace

TEST(Reassembly, AnyArrivalOrderRebuildsTheOriginalDatagram) {
    struct Case {
        const char *name;
        int eo;
        size_t payload, chunk;
        int order;  // 0 in order, 1 reversed, 2.. shuffled with that seed
    } cases[] = {
        {"two, last first", 0, 1000, 520, 1},
        {"two, last first, ethernet", 14, 1000, 520, 1},
        {"two, in order, tagged", 18, 1000, 520, 0},
        {"eight in order", 0, 3000, 376, 0},
        {"eight shuffled", 14, 3000, 376, 2},
        {"eight shuffled again", 0, 3000, 376, 3},
        {"largest datagram", 0, IP_FRAGMENTS_MAX_PAYLOAD, 1480, 1},
    };
    RecvBuffer rb;
    for (auto &c : cases) {
        Bytes orig = datagram(c.payload);
        std::vector<Bytes> frags = pb::fragment(orig, c.chunk);
        ASSERT_GE(frags.size(), 2u) << c.name;
        if (c.order == 1) std::reverse(frags.begin(), frags.end());
        if (c.order >= 2) std::shuffle(frags.begin(), frags.end(), std::mt19937(c.order));
        int got = 0;
        for (size_t i = 0; i < frags.size(); i++) {
            IP_ETH_INFO pi;
            got = feed(rb, link_frame(frags[i], c.eo), c.eo, pi);
            if (i + 1 < frags.size()) {
                ASSERT_EQ(got, 0) << c.name << " completed early at " << i;
                continue;
            }
            Bytes want = link_frame(orig, c.eo);
            ASSERT_EQ(got, (int)want.size()) << c.name;
            // Header of the arriving fragment with total length, flags and
            // checksum of the whole datagram: byte for byte the original.
            EXPECT_EQ(0, memcmp(rb.p, want.data(), want.size())) << c.name;
            EXPECT_TRUE(pb::ref_ipv4_header_ok(rb.p + c.eo)) << c.name;
            EXPECT_TRUE(pb::ref_l4_checksum_ok(rb.p + c.eo)) << c.name;
            // The record now describes the whole datagram.
            EXPECT_EQ(pi.fragm, 0) << c.name;
            EXPECT_EQ(pi.ip_proto, 17) << c.name;
            EXPECT_EQ(pi.src_port, 1111) << c.name;
            EXPECT_EQ(pi.dst_port, 2222) << c.name;
        }
        EXPECT_EQ(COUNT_IP_FRAGMENTS, 0) << c.name;
        EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 0) << c.name;
    }
}

TEST(Reassembly, RepeatedFragmentKeepsOneCopyAndDoesNotComplete) {
    RecvBuffer rb;
    Bytes orig = datagram(600);
    auto f = pb::fragment(orig, 304);
    ASSERT_EQ(f.size(), 2u);
    IP_ETH_INFO pi;
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 1);
    // A repeat with other contents replaces the stored copy.
    Bytes changed = f[0];
    changed[40] ^= 0xff;
    EXPECT_EQ(feed(rb, changed, 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 1);
    ASSERT_EQ(feed(rb, f[1], 0, pi), (int)orig.size());
    EXPECT_EQ(rb.p[40], (uint8_t)(orig[40] ^ 0xff));
    EXPECT_EQ(0, memcmp(rb.p + 41, orig.data() + 41, orig.size() - 41));
}

TEST(Reassembly, RepeatWithAnotherLengthReplacesTheStoredLength) {
    RecvBuffer rb;
    Bytes orig = datagram(600);
    auto f = pb::fragment(orig, 304);
    Bytes shorter = f[0];
    shorter.resize(shorter.size() - 8);
    pb::put16(&shorter[2], (uint16_t)shorter.size());
    pb::ref_fix_ipv4_checksum(shorter.data());
    IP_ETH_INFO pi;
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    EXPECT_EQ(feed(rb, shorter, 0, pi), 0);
    EXPECT_EQ(feed(rb, f[1], 0, pi), 0);  // 8 bytes are missing now
    // Only a fragment at a new offset can complete a datagram; a replacement
    // does not, so this one waits for its expiry.
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 2);
}

TEST(Reassembly, NewerDatagramInTheSameSlotEvictsTheOlder) {
    RecvBuffer rb;
    // Equal slot: the source address and the identification differ by the
    // same bits, so their exclusive-or is the same.
    uint32_t src_a = pb::ip4(172, 16, 0, 1);
    uint32_t d = 0x5a5a;
    Bytes a = datagram(600, src_a, 0x1000);
    Bytes b = datagram(600, src_a ^ d, (uint16_t)(0x1000 ^ d));
    auto fa = pb::fragment(a, 304), fb = pb::fragment(b, 304);
    IP_ETH_INFO pi;
    EXPECT_EQ(feed(rb, fa[0], 0, pi), 0);
    EXPECT_EQ(feed(rb, fb[0], 0, pi), 0);  // evicts a
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 1);
    EXPECT_EQ(feed(rb, fa[1], 0, pi), 0);  // a starts again from its second half (evicting b)
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    EXPECT_EQ(feed(rb, fb[1], 0, pi), 0);  // b lost its first half
    EXPECT_EQ(feed(rb, fb[0], 0, pi), (int)b.size());
    EXPECT_EQ(0, memcmp(rb.p, b.data(), b.size()));

    // Different datagrams in different slots do not disturb each other.
    Bytes c = datagram(600, pb::ip4(172, 16, 0, 9), 7), e = datagram(600, pb::ip4(172, 16, 0, 10), 8);
    auto fc = pb::fragment(c, 304), fe = pb::fragment(e, 304);
    EXPECT_EQ(feed(rb, fc[0], 0, pi), 0);
    EXPECT_EQ(feed(rb, fe[0], 0, pi), 0);
    EXPECT_EQ(feed(rb, fc[1], 0, pi), (int)c.size());
    EXPECT_EQ(feed(rb, fe[1], 0, pi), (int)e.size());
    EXPECT_EQ(0, memcmp(rb.p, e.data(), e.size()));
}

TEST(Reassembly, IncompleteDatagramExpiresAfterSixtySeconds) {
    const uint64_t t0 = 1000000000ull;
    fake_clock_set(t0);
    RecvBuffer rb;
    Bytes orig = datagram(600);
    auto f = pb::fragment(orig, 304);
    IP_ETH_INFO pi;
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    // One call examines 1024 of the 131072 slots: 128 calls sweep them all.
    const int full_sweep = IP_FRAGMENTS_POOL_SIZE / IP_FRAGMENTS_SWEEP;
    fake_clock_advance(IP_FRAGMENTS_EXPIRE - 1);
    for (int i = 0; i < full_sweep; i++) ip_fragments.Dump_Expired();
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    fake_clock_advance(1);
    for (int i = 0; i < full_sweep; i++) ip_fragments.Dump_Expired();
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 0);
    // The second half afterwards starts a new record and does not complete.
    EXPECT_EQ(feed(rb, f[1], 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    fake_clock_release();
}

TEST(Reassembly, SweepIsBoundedPerCall) {
    fake_clock_set(5000000000ull);
    RecvBuffer rb;
    IP_ETH_INFO pi;
    Bytes orig = datagram(600);
    auto f = pb::fragment(orig, 304);
    feed(rb, f[0], 0, pi);
    // The slot of this datagram, from the hash of its identifying fields.
    uint64_t h = (uint64_t)pi.src_addr ^ pi.dst_addr ^ pi.id;
    int slot = (int)((h ^ (h >> 32)) & (IP_FRAGMENTS_POOL_SIZE - 1));
    fake_clock_advance(IP_FRAGMENTS_EXPIRE);
    int calls_before = slot / IP_FRAGMENTS_SWEEP;  // sweeps that stop short of the slot
    for (int i = 0; i < calls_before; i++) ip_fragments.Dump_Expired();
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1) << "slot " << slot;
    ip_fragments.Dump_Expired();
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0) << "slot " << slot;
    fake_clock_release();
}

TEST(Reassembly, SixtyFiveFragmentsNeverComplete) {
    RecvBuffer rb;
    Bytes orig = datagram(65 * 8);
    auto f = pb::fragment(orig, 8);
    ASSERT_EQ(f.size(), 65u);
    IP_ETH_INFO pi;
    for (auto &x : f) EXPECT_EQ(feed(rb, x, 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, MAX_IP_FRAGMENTS);
    // 64 stored: even a repeat of a stored piece is dropped now.
    EXPECT_EQ(feed(rb, f[0], 0, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, MAX_IP_FRAGMENTS);
}

// Fragments that are never stored, and sets of fragments that must not
// complete; nothing is written outside the receive buffer.
TEST(Reassembly, InputThatIsNotStoredOrCannotComplete) {
    auto frag = [](uint16_t offset, size_t len, bool mf) {
        pb::Ip ip;
        ip.src = pb::ip4(172, 16, 0, 1);
        ip.dst = pb::ip4(172, 16, 0, 2);
        ip.id = 99;
        ip.frag_offset = offset;
        ip.mf = mf;
        return pb::ipv4(ip, pb::payload_bytes(len, (uint8_t)offset));
    };
    auto with_options = [] {
        pb::Ip ip;
        ip.src = pb::ip4(172, 16, 0, 1);
        ip.dst = pb::ip4(172, 16, 0, 2);
        ip.id = 99;
        ip.mf = true;
        ip.options = {1, 1, 1, 0};
        return pb::ipv4(ip, pb::payload_bytes(64));
    };
    struct Case {
        const char *name;
        std::vector<Bytes> frags;
        int stored_at_end;  // COUNT_IP_FRAGMENTS_DATA after the last one
    } cases[] = {
        {"offset beyond the largest datagram", {frag(65528, 8, false)}, 0},
        {"ends past 65500 bytes", {frag(65496, 8, true)}, 0},
        {"ends exactly at 65500 bytes", {frag(65496, 4, false)}, 1},
        {"header with options", {with_options()}, 0},
        {"overlap that adds up to the total", {frag(0, 64, true), frag(32, 32, true), frag(96, 32, false)}, 3},
        {"a hole, lengths add up after a repeat at a new offset",
         {frag(0, 48, true), frag(48, 16, true), frag(8, 16, true), frag(80, 16, false)},
         4},
        {"last fragment first, middle missing", {frag(64, 16, false), frag(0, 32, true)}, 2},
    };
    fake_clock_set(1000);
    for (auto &c : cases) {
        RecvBuffer rb;
        for (auto &f : c.frags) {
            IP_ETH_INFO pi;
            EXPECT_EQ(feed(rb, f, 0, pi), 0) << c.name;
        }
        EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, c.stored_at_end) << c.name;
        // Start each case from an empty pool.
        fake_clock_advance(IP_FRAGMENTS_EXPIRE);
        for (int i = 0; i < IP_FRAGMENTS_POOL_SIZE / IP_FRAGMENTS_SWEEP; i++) ip_fragments.Dump_Expired();
        EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 0);
        EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    }
    fake_clock_release();
}

TEST(Reassembly, EthernetFragmentWithShortTotalLengthIsNotStored) {
    // process_eth_pkt does not check the total length against 20, so a
    // fragment may come with a negative payload length.
    Bytes p = datagram(600);
    auto f = pb::fragment(p, 304);
    pb::put16(&f[0][2], 12);
    Bytes fr = pb::eth(MAC_B, MAC_A, 0x0800, f[0]);
    RecvBuffer rb;
    IP_ETH_INFO pi;
    EXPECT_EQ(feed(rb, fr, 14, pi), 0);
    EXPECT_LT(pi.len, 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS_DATA, 0);
}

TEST(Reassembly, RecordNotFromAFragmentIsRefused) {
    RecvBuffer rb;
    Bytes p = datagram(100);
    memcpy(rb.p, p.data(), p.size());
    IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(rb.p, (int)p.size(), &pi, 0), 17);
    EXPECT_EQ(ip_fragments.Assembly(rb.p, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    // A fragment record whose offsets do not fit a 20-byte header behind the link header.
    pi.fragm = 1;
    EXPECT_EQ(ip_fragments.Assembly(rb.p, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
}

TEST(Reassembly, AssemblyRunsUnderTheMainLock) {
    RecvBuffer rb;
    Bytes orig = datagram(600);
    auto f = pb::fragment(orig, 304);
    memcpy(rb.p, f[0].data(), f[0].size());
    static IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(rb.p, (int)f[0].size(), &pi, 0), 256);
    static std::atomic<int> done;
    static uint8_t *buf;
    done = 0;
    buf = rb.p;
    main_lock();
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void *) -> void * {
                         ip_fragments.Assembly(buf, pi);
                         done = 1;
                         return nullptr;
                     },
                     nullptr));
    usleep(100000);
    EXPECT_EQ(done.load(), 0) << "Assembly ran while another thread held the main lock";
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    main_unlock();
    pthread_join(t, nullptr);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
}

// The process-wide pool is destroyed at exit while the control thread may be
// sweeping it: the destructor waits for the main lock like every other
// operation, and leaves a pool that later calls find empty.
TEST(Reassembly, DestructionWaitsForTheMainLockAndLeavesNothingToSweep) {
    static IP_FRAGMENTS_POOL *pool;
    static std::atomic<int> done;
    alignas(IP_FRAGMENTS_POOL) static unsigned char room[sizeof(IP_FRAGMENTS_POOL)];
    pool = new (room) IP_FRAGMENTS_POOL();
    RecvBuffer rb;
    auto f = pb::fragment(datagram(600), 304);
    memcpy(rb.p, f[0].data(), f[0].size());
    IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(rb.p, (int)f[0].size(), &pi, 0), 256);
    EXPECT_EQ(pool->Assembly(rb.p, pi), 0);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);

    done = 0;
    main_lock();  // a sweep in progress
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void *) -> void * {
                         pool->~IP_FRAGMENTS_POOL();
                         done = 1;
                         return nullptr;
                     },
                     nullptr));
    usleep(100000);
    EXPECT_EQ(done.load(), 0) << "the pool was destroyed while another thread held the main lock";
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 1);
    main_unlock();
    pthread_join(t, nullptr);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(COUNT_IP_FRAGMENTS, 0);
    pool->Dump_Expired();  // the storage outlives the pool, as the global's does
    EXPECT_EQ(pool->Assembly(rb.p, pi), 0);
}
