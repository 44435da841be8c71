// Parity receive side: storing packets and blocks, rebuilding the one lost
// data packet of a 16-packet group byte for byte, resolving and expiring
// groups.  The parity blocks are built here the way a client builds them:
// word 0 the XOR of the packets' 8-byte headers, then the XOR of the payloads
// padded to whole words, the block 8 bytes longer than the longest packet.
#include "bonding/raid.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bonding/duplicates.h"
#include "bonding/raid_adapt.h"
#include "capture_fixture.h"
#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/data_recv.h"
#include "tunnel/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint64_t T0 = 500ULL * 1000000ULL;

struct SentPkt {
    Bytes payload;
    uint16_t sq_thread;
    uint8_t thread_id;
    uint8_t is_tap;
    uint16_t ts_local;
};

Bytes parity_of(const std::vector<SentPkt> &group) {
    size_t longest = 0;
    for (auto &p : group) longest = std::max(longest, p.payload.size());
    Bytes block(8 + (longest + 7) / 8 * 8, 0);
    for (auto &p : group) {
        uint8_t hdr[8];
        hdr[0] = (uint8_t)p.sq_thread;
        hdr[1] = (uint8_t)(p.sq_thread >> 8);
        hdr[2] = (uint8_t)p.payload.size();
        hdr[3] = (uint8_t)(p.payload.size() >> 8);
        hdr[4] = p.thread_id;
        hdr[5] = p.is_tap;
        hdr[6] = (uint8_t)p.ts_local;
        hdr[7] = (uint8_t)(p.ts_local >> 8);
        for (int i = 0; i < 8; i++) block[i] ^= hdr[i];
        for (size_t i = 0; i < p.payload.size(); i++) block[8 + i] ^= p.payload[i];
    }
    block.resize(8 + longest);
    return block;
}

// 15 data packets of varied lengths and contents for group base gs_base.
std::vector<SentPkt> make_group(uint64_t gs_base, int min_len = 40, int spread = 1400) {
    std::vector<SentPkt> g;
    for (int i = 0; i < RAID_NUMBER - 1; i++) {
        SentPkt p;
        size_t n = (size_t)min_len + (size_t)((i * 397 + gs_base * 13) % (unsigned)spread);
        p.payload = pb::payload_bytes(n, (uint8_t)(i * 31 + gs_base));
        p.sq_thread = (uint16_t)(1000 + gs_base + i);
        p.thread_id = (uint8_t)((gs_base / 16 + i) % 32);
        p.is_tap = 0;
        p.ts_local = (uint16_t)(7000 + i);
        g.push_back(p);
    }
    return g;
}

struct Rebuilt {
    RAID_REBUILT r;
    Bytes bytes;
};

void collect(void *ctx, const RAID_REBUILT &r) {
    auto *v = (std::vector<Rebuilt> *)ctx;
    v->push_back({r, Bytes(r.payload, r.payload + r.len)});
}

class RaidTest : public ::testing::Test {
  protected:
    std::unique_ptr<RAID> raid{new RAID()};
    std::vector<Rebuilt> got;

    void SetUp() override {
        fake_clock_set(T0);
        RAID_FLUSH_TIMEOUT = 1000000;
    }
    void add_data(uint64_t gs, const SentPkt &p, uint64_t ct) {
        raid->Add(p.payload.data(), (int)p.payload.size(), gs, QLN_CMD_DATA | (p.is_tap ? QLN_CMD_TAP_FLAG : 0),
                  p.ts_local, p.thread_id, p.sq_thread, ct);
    }
    void add_parity(uint64_t gs, const Bytes &b, uint64_t ct) {
        raid->Add(b.data(), (int)b.size(), gs, QLN_CMD_DATA_RAID, 0, 0, 0, ct);
    }
    // Stores a whole group (parity at position 15), skipping the positions in skip.
    void add_group(uint64_t gs_base, const std::vector<SentPkt> &g, std::vector<int> skip, uint64_t ct) {
        for (int i = 0; i < RAID_NUMBER; i++) {
            bool skipped = false;
            for (int s : skip) skipped |= s == i;
            if (skipped) continue;
            if (i < RAID_NUMBER - 1)
                add_data(gs_base + i, g[i], ct + i);
            else
                add_parity(gs_base + i, parity_of(g), ct + i);
        }
    }
    int flush(uint64_t ct) { return raid->Flush(ct, collect, &got); }
    int occupied() {
        int n = 0;
        for (int i = 0; i < RAID_BUF_QUEUE_SIZE; i++) n += raid->slot(i).type != RAID_BUF_TYPE_EMPTY;
        return n;
    }
};

// Memory follows the groups waiting to be resolved, not the size of the ring:
// a long stream of resolved groups (complete, one loss rebuilt, parity lost)
// holds at most the spares, a group with two losses holds its block until it
// expires, and later groups reuse the spares.
TEST_F(RaidTest, MemoryFollowsTheUnresolvedGroups) {
    EXPECT_EQ(raid->blocks_held(), 0);
    EXPECT_EQ(raid->slot(5).type, RAID_BUF_TYPE_EMPTY);  // nothing stored yet: readable, empty
    const std::vector<std::vector<int>> losses = {{}, {3}, {15}};
    for (uint64_t n = 1; n <= 600; n++) {  // wraps the 256 groups of the ring twice (gs 0 never comes)
        uint64_t gs_base = 16 * n;
        add_group(gs_base, make_group(gs_base), losses[n % losses.size()], T0 + n);
        flush(T0 + n);
        ASSERT_LE(raid->blocks_held(), RAID_SPARE_BLOCKS) << "after group " << n;
    }
    EXPECT_EQ(got.size(), 200u);  // every single loss rebuilt
    EXPECT_EQ(occupied(), 0);

    uint64_t lossy = 16 * 700;
    add_group(lossy, make_group(lossy), {2, 9}, T0 + 1000);
    flush(T0 + 1000);
    EXPECT_EQ(occupied(), 14);
    EXPECT_EQ(raid->blocks_held(), 1);  // the one spare the stream left, now the lossy group's
    flush(T0 + 1000 + RAID_FLUSH_TIMEOUT + 100);
    EXPECT_EQ(occupied(), 0);
    EXPECT_EQ(raid->blocks_held(), 1);  // back among the spares
}

// One lost data packet at any place in the group is rebuilt exactly, with the
// header values it was sent with and the arrival time of a neighbour.
TEST_F(RaidTest, RebuildsTheLostPacketByteForByte) {
    for (int lost : {0, 1, 7, 13, 14}) {
        SCOPED_TRACE(lost);
        raid.reset(new RAID());
        got.clear();
        const uint64_t base = 4096 * 3 + 160;
        auto g = make_group(base);
        add_group(base, g, {lost}, T0);
        EXPECT_EQ(flush(T0 + 20), 1);
        ASSERT_EQ(got.size(), 1u);
        const Rebuilt &r = got[0];
        EXPECT_EQ(r.bytes, g[lost].payload);
        EXPECT_EQ(r.r.gs, base + lost);
        EXPECT_EQ(r.r.sq_thread, g[lost].sq_thread);
        EXPECT_EQ(r.r.thread_id, g[lost].thread_id);
        EXPECT_EQ(r.r.is_tap, 0);
        EXPECT_EQ(r.r.ts_local, g[lost].ts_local);
        EXPECT_EQ(r.r.ts, T0 + (lost == 0 ? 1 : lost - 1));  // the slot before it, or after the first
        EXPECT_EQ(occupied(), 0);                            // the group is resolved
        EXPECT_EQ(flush(T0 + 30), 0);                        // and never rebuilt twice
    }
}

TEST_F(RaidTest, ShortPacketKeepsItsOwnLength) {
    auto g = make_group(32);
    g[4].payload = pb::payload_bytes(3, 9);      // shorter than a word
    g[9].payload = pb::payload_bytes(1592, 10);  // the longest a slot holds
    Bytes block = parity_of(g);
    EXPECT_EQ(block.size(), 1600u);
    add_group(32, g, {4}, T0);
    flush(T0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, g[4].payload);

    got.clear();
    add_group(48, g, {9}, T0);
    flush(T0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, g[9].payload);
}

// Slots that held long packets of a group one ring earlier are reused by short
// ones whose lengths end inside a word: none of the earlier bytes may reach
// the rebuilt packet.
TEST_F(RaidTest, ReusedSlotsLeaveNoEarlierBytesInTheRebuild) {
    for (int lost : {0, 5, 14}) {
        SCOPED_TRACE(lost);
        raid.reset(new RAID());
        got.clear();
        const uint64_t base = 4096 * 2 + 64;
        auto old = make_group(base - 4096);
        for (auto &p : old) p.payload.assign(1592, 0xFF);
        add_group(base - 4096, old, {}, T0);
        ASSERT_EQ(flush(T0), 0);  // complete: resolved, slots emptied

        auto g = make_group(base, 1, 1);
        for (int i = 0; i < RAID_NUMBER - 1; i++) g[i].payload = pb::payload_bytes((size_t)(1 + i * 2), (uint8_t)i);
        add_group(base, g, {lost}, T0);
        EXPECT_EQ(flush(T0 + 20), 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, g[lost].payload);
    }
}

TEST_F(RaidTest, NothingToRebuild) {
    struct Row {
        const char *what;
        std::vector<int> skip;
        int left_after;  // slots still held after the pass
    } rows[] = {
        {"complete group", {}, 0},
        {"parity lost", {15}, 0},
        {"two data packets lost", {2, 3}, 14},
        {"a data packet and the parity lost", {2, 15}, 14},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        raid.reset(new RAID());
        got.clear();
        // Equal lengths: the XOR of any 15 headers names a plausible length, so
        // a wrong rebuild would not be thrown out by the length check.
        add_group(64, make_group(64, 100, 1), r.skip, T0);
        EXPECT_EQ(flush(T0), 0);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(occupied(), r.left_after);
    }
}

// A group that fills all sixteen slots with its own packets is released as
// its last one comes, without waiting for a pass, and a second copy of one
// of them is still ignored; a group with a slot that expired, or one a packet
// short, stays for the pass to judge.
TEST_F(RaidTest, CompleteGroupIsReleasedAtItsLastPacket) {
    auto g = make_group(64);
    add_group(64, g, {}, T0);
    EXPECT_EQ(occupied(), 0);
    EXPECT_EQ(raid->blocks_held(), 1);  // among the spares, for the next group
    add_data(64 + 3, g[3], T0 + 20);
    EXPECT_EQ(occupied(), 0);

    auto h = make_group(128);
    add_group(128, h, {15}, T0);
    EXPECT_EQ(occupied(), 15);  // parity still to come
    add_parity(128 + 15, parity_of(h), T0 + RAID_FLUSH_TIMEOUT + 1);
    EXPECT_EQ(occupied(), 16);  // the slot of T0 has expired by now
    flush(T0 + RAID_FLUSH_TIMEOUT + 1);
    EXPECT_EQ(occupied(), 0);
}

TEST_F(RaidTest, SlotsExpireAfterTheFlushTimeout) {
    add_group(64, make_group(64), {2, 3}, T0);
    flush(T0 + RAID_FLUSH_TIMEOUT);  // the first slot arrived at T0: not yet
    EXPECT_EQ(occupied(), 14);
    flush(T0 + 100 + RAID_FLUSH_TIMEOUT);
    EXPECT_EQ(occupied(), 0);
}

TEST_F(RaidTest, SecondCopyIsStoredOnce) {
    auto g = make_group(80);
    add_data(81, g[1], T0);
    SentPkt other = g[1];
    other.payload = pb::payload_bytes(200, 77);
    add_data(81, other, T0 + 5);  // same global sequence: ignored
    const RAID::BUF &b = raid->slot(81);
    EXPECT_EQ(b.type, RAID_BUF_TYPE_REGULAR);
    EXPECT_EQ(b.ts, T0);
    EXPECT_EQ(memcmp((const uint8_t *)&b.data[1], g[1].payload.data(), g[1].payload.size()), 0);
    // The group still rebuilds from the first copies.
    add_group(80, g, {1, 7}, T0);
    flush(T0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, g[7].payload);
}

TEST_F(RaidTest, OversizedPacketsAreNotStored) {
    auto g = make_group(96);
    add_data(97, g[1], T0);
    Bytes big(MAX_RAID_MTU - 8 + 1, 0x55);
    raid->Add(big.data(), (int)big.size(), 97 + 4096, QLN_CMD_DATA, 0, 0, 0, T0);  // same slot
    EXPECT_EQ(raid->slot(97).gs, 97u);                                             // the occupant stays
    Bytes fits(MAX_RAID_MTU - 8, 0x55);
    raid->Add(fits.data(), (int)fits.size(), 98, QLN_CMD_DATA, 0, 0, 0, T0);
    EXPECT_EQ(raid->slot(98).type, RAID_BUF_TYPE_REGULAR);
    EXPECT_EQ(raid->slot(98).len, 200);

    Bytes block(MAX_RAID_MTU + 1, 0x66);
    raid->Add(block.data(), (int)block.size(), 111, QLN_CMD_DATA_RAID, 0, 0, 0, T0);
    EXPECT_EQ(raid->slot(111).type, RAID_BUF_TYPE_EMPTY);
    block.resize(MAX_RAID_MTU);
    raid->Add(block.data(), (int)block.size(), 111, QLN_CMD_DATA_RAID | QLN_CMD_TAP_FLAG, 0, 0, 0, T0);
    EXPECT_EQ(raid->slot(111).type, RAID_BUF_TYPE_XOR);
    EXPECT_EQ(raid->slot(111).len, 200);
    raid->Add(block.data(), -1, 112, QLN_CMD_DATA, 0, 0, 0, T0);
    EXPECT_EQ(raid->slot(112).type, RAID_BUF_TYPE_EMPTY);
}

// A rebuilt header that names a length beyond a slot is a failed rebuild.
TEST_F(RaidTest, RebuiltLengthBeyondTheSlotIsDiscarded) {
    auto g = make_group(128);
    Bytes block = parity_of(g);
    block[3] ^= 0x08;  // the length field of the header word gains 2048
    for (int i = 0; i < RAID_NUMBER - 1; i++)
        if (i != 5) add_data(128 + i, g[i], T0);
    add_parity(143, block, T0);
    EXPECT_EQ(flush(T0), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(occupied(), 0);
}

// Frames and IP packets in one group: the rebuilt packet keeps its own kind.
TEST_F(RaidTest, MixedFramesAndPacketsRebuildTheRightKind) {
    for (int lost : {2, 3}) {
        SCOPED_TRACE(lost);
        raid.reset(new RAID());
        got.clear();
        auto g = make_group(160);
        g[1].is_tap = 1;
        g[2].is_tap = 1;
        g[8].is_tap = 1;  // 3 frames, 12 IP packets
        add_group(160, g, {lost}, T0);
        flush(T0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].r.is_tap, g[lost].is_tap);
        EXPECT_EQ(got[0].bytes, g[lost].payload);
    }
}

// Several groups in one pass, the last group of the ring, and stale packets of
// a group one ring earlier in the same slots.
TEST_F(RaidTest, ManyGroupsAndRingPositions) {
    const uint64_t last = 4096 * 5 + 4080;  // occupies slots 4080..4095
    std::vector<uint64_t> bases = {4096 * 5 + 0, 4096 * 5 + 16, 4096 * 5 + 2048, last};
    std::vector<std::vector<SentPkt>> groups;
    for (size_t i = 0; i < bases.size(); i++) {
        groups.push_back(make_group(bases[i]));
        add_group(bases[i], groups.back(), {(int)(i * 4 % 15)}, T0);
    }
    // A stale packet from one ring earlier sits in the lost slot of a further
    // group; it must count neither as that group's packet nor get rebuilt.
    auto stale = make_group(4096 * 4 + 32);
    add_data(4096 * 4 + 32 + 6, stale[6], T0);
    auto g2 = make_group(4096 * 5 + 32);
    add_group(4096 * 5 + 32, g2, {6}, T0);
    EXPECT_EQ(raid->slot(32 + 6).gs, 4096u * 4 + 32 + 6);

    EXPECT_EQ(flush(T0), 5);
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::pair<uint64_t, Bytes>> want;
    for (size_t i = 0; i < bases.size(); i++) want.push_back({bases[i] + i * 4 % 15, groups[i][i * 4 % 15].payload});
    want.push_back({4096 * 5 + 32 + 6, g2[6].payload});
    for (auto &w : want) {
        bool found = false;
        for (auto &r : got)
            if (r.r.gs == w.first) {
                found = true;
                EXPECT_EQ(r.bytes, w.second) << w.first;
            }
        EXPECT_TRUE(found) << w.first;
    }
    EXPECT_EQ(occupied(), 0);
}

// ---------------------------------------------------------------------------
// Through the client: a rebuilt packet goes into the reordering buffer, is
// delivered once, and is counted.

class ClientRaidTest : public ::testing::Test {
  protected:
    LocalCapture cap;
    QLN_CLIENT *c = nullptr;
    void SetUp() override {
        fake_clock_set(T0);
        ASSERT_TRUE(cap.open());
        c = new QLN_CLIENT();
        recovery_raid_packets = 0;
    }
    void TearDown() override { delete c; }

    // 15 UDP packets of one thread (sequences 0..14 of thread 4).
    std::vector<SentPkt> udp_group(uint64_t gs_base) {
        std::vector<SentPkt> g;
        for (int i = 0; i < RAID_NUMBER - 1; i++) {
            pb::Ip ip;
            ip.src = pb::ip4(10, 1, 0, 2);
            ip.dst = pb::ip4(10, 9, 0, 1);
            SentPkt p;
            p.payload = pb::udp(ip, 4000, 5000 + i, pb::payload_bytes(100 + 50 * i, (uint8_t)(gs_base + i)));
            p.sq_thread = (uint16_t)i;
            p.thread_id = 4;
            p.is_tap = 0;
            p.ts_local = 0;
            g.push_back(p);
        }
        return g;
    }
    void add_group(uint64_t gs_base, const std::vector<SentPkt> &g, int lost) {
        for (int i = 0; i < RAID_NUMBER - 1; i++) {
            if (i == lost) continue;
            c->raid.Add(g[i].payload.data(), (int)g[i].payload.size(), gs_base + i, QLN_CMD_DATA, 0, 4, g[i].sq_thread,
                        T0);
        }
        Bytes block = parity_of(g);
        c->raid.Add(block.data(), (int)block.size(), gs_base + 15, QLN_CMD_DATA_RAID, 0, 4, 14, T0);
    }
};

TEST_F(ClientRaidTest, RebuiltPacketDeliveredInOrderAndCounted) {
    const uint64_t base = 32;
    auto g = udp_group(base);
    // The receive path delivers what came (7 lost), the reordering buffer
    // holds 8..14 behind the gap.
    for (int i = 0; i < RAID_NUMBER - 1; i++) {
        if (i == 7) continue;
        ASSERT_EQ(Check_DUP(&c->dup_check, g[i].payload.data(), (int)g[i].payload.size(), base + i, T0), 1);
        c->write_tap_sort(g[i].payload.data(), (int)g[i].payload.size(), 4, g[i].sq_thread, T0, 0, 17, 0, base + i);
    }
    add_group(base, g, 7);
    EXPECT_EQ(cap.take_tun().size(), 7u);  // 0..6
    c->Flush_Raid(T0 + 1000);
    auto out = cap.take_tun();
    ASSERT_EQ(out.size(), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(out[i], g[7 + i].payload) << i;
    EXPECT_EQ(recovery_raid_packets, 1);
    // The rebuilt packet is now known to the duplicate table: the original
    // arriving late is recognised.
    EXPECT_EQ(Check_DUP(&c->dup_check, g[7].payload.data(), (int)g[7].payload.size(), base + 7, T0 + 2000), 0);
}

TEST_F(ClientRaidTest, RebuiltPacketThatArrivedAfterAllIsNotDeliveredTwice) {
    const uint64_t base = 48;
    auto g = udp_group(base);
    add_group(base, g, 3);
    // The lost packet turns up (say on another link) before the control cycle.
    ASSERT_EQ(Check_DUP(&c->dup_check, g[3].payload.data(), (int)g[3].payload.size(), base + 3, T0), 1);
    c->Flush_Raid(T0 + 1000);
    EXPECT_TRUE(cap.take_tun().empty());
    EXPECT_EQ(recovery_raid_packets, 0);
}

// A group whose block was never sent (or lost) is delivered as it comes, and
// its slots are freed at the next pass; a lost packet in such a group holds
// the packets behind it no longer than the reordering hold, exactly as when
// the block was sent and lost too.
TEST_F(ClientRaidTest, GroupWithoutBlockIsDeliveredWithoutDelay) {
    const uint64_t base = 64;
    auto g = udp_group(base);
    for (int i = 0; i < RAID_NUMBER - 1; i++) {
        c->raid.Add(g[i].payload.data(), (int)g[i].payload.size(), base + i, QLN_CMD_DATA, 0, 4, g[i].sq_thread, T0);
        c->write_tap_sort(g[i].payload.data(), (int)g[i].payload.size(), 4, g[i].sq_thread, T0, 0, 17, 0, base + i);
    }
    auto out = cap.take_tun();
    ASSERT_EQ(out.size(), 15u);  // all at once, in order, nothing waits for the block
    for (int i = 0; i < 15; i++) EXPECT_EQ(out[i], g[i].payload) << i;
    c->Flush_Raid(T0 + 1000);
    for (int i = 0; i < RAID_NUMBER; i++) EXPECT_EQ(c->raid.slot((int)base + i).type, RAID_BUF_TYPE_EMPTY) << i;
    EXPECT_EQ(c->raid.used, 0);
    EXPECT_EQ(recovery_raid_packets, 0);

    // The next thread's group loses packet 5 and has no block: 6..14 wait for
    // the hold of a link without a measured delay (FLUSH_SORT_DELAY_MIN past
    // their expiry base), then go out together; nothing is rebuilt.
    const uint64_t base2 = 80;
    auto h = udp_group(base2);
    std::vector<uint64_t> released_at;
    struct SortSave {
        uint64_t add_udp = FLUSH_SORT_ADD_TIME_UDP;
        ~SortSave() { FLUSH_SORT_ADD_TIME_UDP = add_udp; }
    } save;
    FLUSH_SORT_ADD_TIME_UDP = 20000;
    for (int i = 0; i < RAID_NUMBER - 1; i++) {
        if (i == 5) continue;
        c->raid.Add(h[i].payload.data(), (int)h[i].payload.size(), base2 + i, QLN_CMD_DATA, 0, 5, h[i].sq_thread, T0);
        c->write_tap_sort(h[i].payload.data(), (int)h[i].payload.size(), 5, h[i].sq_thread, T0, 0, 17, -1, base2 + i);
    }
    EXPECT_EQ(cap.take_tun().size(), 5u);  // 0..4
    const uint64_t due = T0 + 20000 + FLUSH_SORT_DELAY_MIN;
    for (uint64_t t = T0 + 10000; t <= due + 10000; t += 10000) {  // control cycles of 10 ms
        fake_clock_set(t);
        c->Flush_Raid(t);
        c->flush_tap_expired();
        if (!cap.take_tun().empty()) released_at.push_back(t);
    }
    ASSERT_EQ(released_at.size(), 1u);
    EXPECT_EQ(released_at[0], due + 10000);  // the first cycle after ts + hold
    EXPECT_EQ(recovery_raid_packets, 0);
}

// ---------------------------------------------------------------------------
// Whether a completed group's block goes out.

TEST(ParityAdapt, LinkLossAgainstItsTraffic) {
    struct Row {
        float drops, speed;
        int lossy;
    } rows[] = {
        {0, 6e6f, 0},       // no loss
        {-50, 6e6f, 0},     // a measure faded below zero
        {NAN, 6e6f, 0},     // no measure
        {15000, 6e6f, 0},   // 0.25 %: queue overflow under congestion
        {29999, 6e6f, 0},   // just below 0.5 %
        {30000, 6e6f, 1},   // 0.5 %
        {120000, 6e6f, 1},  // 2 % random loss
        {500, 0, 1},        // loss on a link that carries nothing else
        {500, -1, 1},       // (a speed faded below zero)
        {0, 0, 0},          // idle link
    };
    for (const Row &r : rows) EXPECT_EQ(Parity_Link_Lossy(r.drops, r.speed), r.lossy) << r.drops << " of " << r.speed;
}

// A lossy link's share of a group: its share of the rate, rounded up, at
// least one packet; no bound while the rates are unknown or make no sense.
TEST(ParityAdapt, GroupCapFollowsTheRateShare) {
    struct Row {
        float rate, total;
        int cap;
    } rows[] = {
        {3e6f, 10e6f, 5}, {2e6f, 10e6f, 4}, {5e6f, 10e6f, 8}, {10e6f, 10e6f, 16}, {1e3f, 10e6f, 1}, {0, 10e6f, 16},
        {-1, 10e6f, 16},  {3e6f, 1e6f, 16}, {3e6f, 0, 16},    {NAN, 10e6f, 16},   {3e6f, NAN, 16},
    };
    for (const Row &r : rows) EXPECT_EQ(Parity_Group_Cap(r.rate, r.total), r.cap) << r.rate << " of " << r.total;
}

// A pause in the traffic does not wear the hold down: only PARITY_IDLE of a
// pause between two groups counts.  Loss at 0, then a group every 100 ms,
// except during one pause (from the group at `from` to the next at `to`).
TEST(ParityAdapt, PausesDoNotWearTheHoldDown) {
    const uint64_t S = 1000000, D = 100000;
    struct Row {
        uint64_t from, to;    // us
        uint64_t last_block;  // us: the last group with its block
    } rows[] = {
        {2 * S, 32 * S, PARITY_LOSS_HOLD - D + 29 * S},      // 30 s pause: 29 s of it do not count
        {2 * S, 2 * S + PARITY_IDLE, PARITY_LOSS_HOLD - D},  // a pause up to PARITY_IDLE counts whole
        {2 * S, 2 * S + PARITY_IDLE + D, PARITY_LOSS_HOLD},  // 100 ms beyond it
        {11 * S, 41 * S, PARITY_LOSS_HOLD - D},              // the hold was over before the pause
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << " to " << r.to);
        uint64_t ts_loss = 0, ts_group = 0, last = 0;
        ASSERT_EQ(Parity_Block_Due(PARITY_ADAPTIVE, 1, &ts_loss, &ts_group, T0), 1);
        for (uint64_t t = D; t < 60 * S; t += D) {
            if (t > r.from && t < r.to) continue;  // no traffic: no group completes
            if (Parity_Block_Due(PARITY_ADAPTIVE, 0, &ts_loss, &ts_group, T0 + t)) last = t;
        }
        EXPECT_EQ(last, r.last_block);
    }
}

// A transfer's first groups carry their blocks for PARITY_START of traffic
// though no loss was seen: the sender's first, and one after a pause of
// more than PARITY_IDLE between groups; a hold that has longer to run keeps
// it.  Groups every 100 ms from `from` on (a pause before it), loss seen at
// `loss` (0: none): the time of the last block.
TEST(ParityAdapt, TransfersStartWithBlocks) {
    const uint64_t S = 1000000, D = 100000;
    struct Row {
        const char *what;
        uint64_t before;      // us: groups from 0 up to this one, then a pause until `from` (0: no groups before)
        uint64_t from;        // us: the transfer's first group
        uint64_t loss;        // us: a lossy group (0: none)
        uint64_t last_block;  // us: the last group with its block
    } rows[] = {
        {"the sender's first transfer", 0, 5 * S, 0, 5 * S + PARITY_START - D},
        {"after a pause", 20 * S, 40 * S, 0, 40 * S + PARITY_START - D},
        {"after a pause of PARITY_IDLE only", 20 * S, 20 * S + PARITY_IDLE, 0, PARITY_START - D},
        {"the hold of recent loss runs longer", 20 * S, 40 * S, 19 * S,
         40 * S + PARITY_LOSS_HOLD - D - S - PARITY_IDLE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint64_t ts_loss = 0, ts_group = 0, last = 0;
        for (uint64_t t = r.before ? 0 : r.from; t < 60 * S; t += D) {
            if (r.before && t > r.before && t < r.from) continue;  // no traffic: no group completes
            Parity_Start(&ts_loss, ts_group, T0 + t);
            if (Parity_Block_Due(PARITY_ADAPTIVE, r.loss && t == r.loss, &ts_loss, &ts_group, T0 + t)) last = t;
        }
        EXPECT_EQ(last, r.last_block);
    }
}

TEST(ParityAdapt, BlocksFollowRecentLossOnTheTestClock) {
    struct Step {
        uint64_t at;  // us after T0
        int lossy;
        int every, adaptive;  // block due with PARITY_MODE 0, 1
    } steps[] = {
        {0, 0, 1, 0},                              // no loss ever seen: left out
        {100000, 0, 1, 0},                         //
        {200000, 1, 1, 1},                         // loss appears: the same group gets its block
        {200001, 0, 1, 1},                         // and the next ones while it is recent
        {200000 + PARITY_LOSS_HOLD - 1, 0, 1, 1},  //
        {200000 + PARITY_LOSS_HOLD, 0, 1, 0},      // hold over
        {PARITY_LOSS_HOLD + 1000000, 0, 1, 0},     //
        {PARITY_LOSS_HOLD + 1000001, 1, 1, 1},     // at once again
        {PARITY_LOSS_HOLD + 1500000, 1, 1, 1},     // loss goes on: the hold counts from the latest
        {2 * PARITY_LOSS_HOLD + 1500000 - 1, 0, 1, 1},
        {2 * PARITY_LOSS_HOLD + 1500000, 0, 1, 0},
    };
    uint64_t ts_every = 0, ts_adaptive = 0;
    for (const Step &s : steps) {
        fake_clock_set(T0 + s.at);
        // Traffic all along: the previous group completed just now.
        uint64_t ts_group = microtime() - 1000;
        EXPECT_EQ(Parity_Block_Due(PARITY_EVERY_GROUP, s.lossy, &ts_every, &ts_group, microtime()), s.every) << s.at;
        ts_group = microtime() - 1000;
        EXPECT_EQ(Parity_Block_Due(PARITY_ADAPTIVE, s.lossy, &ts_adaptive, &ts_group, microtime()), s.adaptive) << s.at;
        EXPECT_EQ(ts_group, microtime());
    }
    // A clock that went back keeps blocks on rather than dropping them.
    uint64_t ts_group = 0;
    EXPECT_EQ(Parity_Block_Due(PARITY_ADAPTIVE, 1, &ts_adaptive, &ts_group, T0 + 3 * PARITY_LOSS_HOLD), 1);
    EXPECT_EQ(Parity_Block_Due(PARITY_ADAPTIVE, 0, &ts_adaptive, &ts_group, T0 + 1000), 1);
    fake_clock_release();
}

// The split of a link's reported loss by its queue, run on a model of one
// 30 Mbit/s link over 30 s in steps of 100 ms: the peer's loss measure fades
// as the peer's does (DROPS_FADE 3 s), the link's queue is measured every
// step, and a group completes every step.  Random loss comes whatever the
// queue holds; overflow loss only while the queue is full, and its report
// comes 300 ms later, when the sender has backed off and the queue drained.
// A sender looks at the link for every packet, many times between two
// reports: the rows with looks > 1 do so.
// An overrun link (sent far above its estimated rate) loses its overflow
// whatever its queue reads: a short buffer never reads as full.
TEST(ParityAdapt, OnlyLossWithTheQueueNotFullCallsForBlocks) {
    const uint64_t S = 1000000, D = 100000;
    const float speed = 3.75e6f, fade = 3.0f;
    enum Queue { EMPTY, SAWTOOTH, FULL, UNMEASURED, OVERRUN };
    struct Row {
        const char *what;
        Queue queue;
        float random, overflow;  // share of the bytes lost at random, lost while the queue is full (or overrun)
        bool blocks;             // blocks in the run: from the same group as the whole measure
                                 // would call for them (queue near empty), or within 3 s (sawtooth)
        int looks = 1;           // looks per report, spread over the step
    } rows[] = {
        {"2 % random loss, queue near empty", EMPTY, 0.02f, 0, true},
        {"1 % random loss, queue near empty", EMPTY, 0.01f, 0, true},
        // Full one second in four (a window's sawtooth): the loss of the
        // other seconds counts once a second has passed since it was full.
        {"2 % random loss, queue full now and then", SAWTOOTH, 0.02f, 0, true},
        {"overflow and 2 % random loss", SAWTOOTH, 0.02f, 0.04f, true},
        {"0.2 % random loss", EMPTY, 0.002f, 0, false},
        {"overflow loss, queue full now and then", SAWTOOTH, 0, 0.04f, false},
        {"overflow loss, queue always full", FULL, 0, 0.04f, false},
        {"without a queue measure all loss counts", UNMEASURED, 0, 0.04f, true},
        {"overflow loss, queue full now and then, looked at between reports", SAWTOOTH, 0, 0.04f, false, 50},
        {"2 % random loss, queue full now and then, looked at between reports", SAWTOOTH, 0.02f, 0, true, 50},
        {"2 % random loss, queue near empty, looked at between reports", EMPTY, 0.02f, 0, true, 50},
        // 85 Mbit/s offered to a link estimated at 50 (the queue reads short).
        {"overflow of an overrun link", OVERRUN, 0, 0.4f, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PARITY_LOSS pl{};
        float measure = 0;
        float late[4] = {0, 0, 0, 0};  // overflow loss on its way to the report
        uint64_t ts_loss = 0, ts_group = 0, first = 0, whole_first = 0, last_queue = 0;
        int blocks_after_on = 0, groups_after_on = 0;
        for (uint64_t t = D; t <= 30 * S; t += D) {
            const bool full = r.queue == FULL || (r.queue == SAWTOOTH && t % (4 * S) < S);
            const uint64_t qdelay = full ? 45000 : 2000;
            if (r.queue != UNMEASURED) last_queue = T0 + t;
            const float overflow = r.queue == UNMEASURED || r.queue == OVERRUN || full ? r.overflow : 0;
            // The estimate: what the link delivers (an overrun one: far less than it is sent).
            const float rate = r.queue == OVERRUN ? speed / 1.7f : speed * (1 - r.random);
            memmove(late, late + 1, sizeof(late) - sizeof(late[0]));
            late[3] = overflow * speed * 0.1f;
            measure = measure * (1 - 0.1f / fade) + (r.random * speed * 0.1f + late[0]) / fade;
            int lossy = 0;
            for (int j = 0; j < r.looks; j++)
                lossy = Parity_Loss_Look(&pl, measure, speed, rate, qdelay, last_queue, fade, T0 + t + j * D / r.looks);
            const int due = Parity_Block_Due(PARITY_ADAPTIVE, lossy, &ts_loss, &ts_group, T0 + t);
            if (due && !first) first = t;
            if (!whole_first && Parity_Link_Lossy(measure, speed)) whole_first = t;
            if (first) {
                groups_after_on++;
                blocks_after_on += due;
            }
            EXPECT_LE(pl.random, measure * 1.0001f);
        }
        if (!r.blocks) {
            EXPECT_EQ(first, 0u);
            continue;
        }
        ASSERT_NE(first, 0u);
        if (r.queue == SAWTOOTH)
            EXPECT_LE(first, 3 * S);
        else
            EXPECT_EQ(first, whole_first);
        EXPECT_EQ(blocks_after_on, groups_after_on);  // once on, on to the end
    }
}

}  // namespace
