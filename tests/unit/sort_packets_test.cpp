// Reordering buffer: release order, hold times, trimming by the links'
// progress, wrap and resynchronisation, drop settings, counters.  Time comes
// from the test clock; delivered packets are read back from the stand-in
// devices.  A naive reference (a sorted map per thread) checks the release
// order of long random arrival patterns.
#include "bonding/sort_packets.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/drop_watch.h"
#include "support/fake_clock.h"
#include "tunnel/server.h"

namespace {

const uint64_t T0 = 1000ULL * 1000000ULL;  // 1000 s: far from the clock's start

// Test packet: thread, copy tag and the intended sequence, so a delivered
// packet says which arrival it was.
struct Tagged {
    int thread;
    uint64_t seq;
    int tag;
    bool operator==(const Tagged &o) const { return thread == o.thread && seq == o.seq && tag == o.tag; }
};

std::vector<uint8_t> make_pkt(int thread, uint64_t seq, int tag) {
    std::vector<uint8_t> b(20 + (seq % 7), 0xAB);  // lengths vary a little
    b[0] = (uint8_t)thread;
    b[1] = (uint8_t)tag;
    memcpy(&b[4], &seq, 8);
    return b;
}

Tagged decode(const std::vector<uint8_t> &b) {
    Tagged t{-1, 0, -1};
    if (b.size() < 12) return t;
    t.thread = b[0];
    t.tag = b[1];
    memcpy(&t.seq, &b[4], 8);
    return t;
}

class SortTest : public ::testing::Test {
  protected:
    LocalCapture cap;
    SORT_PACKETS *sp = nullptr;

    void SetUp() override {
        // Settings some cases change; cases may also run in one process.
        PACKETS_MANDATORY_DELAY = 0;
        MAX_SORT_PACKETS = 156250;
        DROP_OUT_OF_ORDER_TCP = DROP_OUT_OF_ORDER_UDP = 0;
        fake_clock_set(T0);
        ASSERT_TRUE(cap.open());
        sp = new SORT_PACKETS();
    }
    void TearDown() override { delete sp; }

    // One arrival; ts_ago: how long ago (us) the sender sent it.
    int arrive(uint64_t seq, int proto = 17, int link = 0, int thread = 3, int tag = 0, uint64_t ts_ago = 0,
               int is_tap = 0) {
        std::vector<uint8_t> b = make_pkt(thread, seq, tag);
        return sp->write_sort(b.data(), (int)b.size(), thread, (uint16_t)seq, microtime() - ts_ago, is_tap, proto, link,
                              seq);
    }
    void expire(std::vector<float> hold = {0.0f}) { sp->flush_expired((int)hold.size(), hold.data()); }
    std::vector<uint64_t> out() {
        std::vector<uint64_t> s;
        for (auto &p : cap.take_tun()) s.push_back(decode(p).seq);
        return s;
    }
    SORT_PACKETS::THREAD *th(int n = 3) { return sp->threads[n]; }
};

typedef std::vector<uint64_t> Seqs;

TEST_F(SortTest, EmptyPacketAndUnsequencedTouchNoThread) {
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(sp->write_sort(b, 0, 3, 10, microtime(), 0, 17, 0, 1), 0);
    EXPECT_EQ(sp->write_sort(b, -5, 3, 10, microtime(), 0, 17, 0, 1), 0);
    EXPECT_TRUE(cap.take_tun().empty());
    EXPECT_EQ(th(3), nullptr);

    EXPECT_EQ(sp->write_sort(b, 4, INVALID_THREAD_ID, 10, microtime(), 0, 17, 0, 1), 4);
    auto got = cap.take_tun();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>(b, b + 4));
    for (int i = 0; i < MAX_SORT_THREADS; i++) EXPECT_EQ(sp->threads[i], nullptr) << i;
    EXPECT_EQ(COUNT_SORT_THREADS, 0);
}

TEST_F(SortTest, FramesGoToTapAndIpPacketsToTun) {
    arrive(500, 17, 0, 3, 0, 0, 1);  // first: written at once, to the TAP side
    arrive(502, 17, 0, 3, 0, 0, 0);  // stored
    arrive(503, 17, 0, 3, 0, 0, 1);  // stored
    arrive(501, 17, 0, 3, 0, 0, 1);  // fills the gap
    auto tap = cap.take_tap(), tun = cap.take_tun();
    ASSERT_EQ(tap.size(), 3u);
    ASSERT_EQ(tun.size(), 1u);
    EXPECT_EQ(decode(tap[0]).seq, 500u);
    EXPECT_EQ(decode(tap[1]).seq, 501u);
    EXPECT_EQ(decode(tap[2]).seq, 503u);
    EXPECT_EQ(decode(tun[0]).seq, 502u);
    EXPECT_EQ(tun[0], make_pkt(3, 502, 0));  // the stored copy is byte for byte what came in
}

// The first packet is written at once whatever its sequence and becomes the
// base as it stands; the thread then keeps order from there, also for a base
// in the upper half of the 16-bit range.
TEST_F(SortTest, FirstPacketBecomesBaseWhateverItsSequence) {
    for (uint64_t first : {1ULL, 32767ULL, 32768ULL, 40000ULL, 65535ULL}) {
        SCOPED_TRACE(first);
        delete sp;
        sp = new SORT_PACKETS();
        EXPECT_GT(arrive(first), 0);
        EXPECT_EQ(out(), Seqs({first}));
        EXPECT_EQ(th()->sent_sort_seq, first);
        EXPECT_EQ(arrive(first + 2), 0);
        EXPECT_GT(arrive(first + 1), 0);
        EXPECT_EQ(out(), Seqs({first + 1, first + 2}));
        EXPECT_EQ(th()->sent_sort_seq, first + 2);
    }
}

TEST_F(SortTest, GapFilledReleasesInOrder) {
    arrive(1000);
    EXPECT_EQ(arrive(1002), 0);
    EXPECT_EQ(arrive(1003), 0);
    EXPECT_EQ(out(), Seqs({1000}));
    EXPECT_EQ(th()->cnt_sort, 2u);
    EXPECT_EQ(max_sort_packets, 2);
    EXPECT_GT(arrive(1001), 0);
    EXPECT_EQ(out(), Seqs({1001, 1002, 1003}));
    EXPECT_EQ(th()->sent_sort_seq, 1003u);
    EXPECT_EQ(th()->cnt_sort, 0u);
    EXPECT_EQ(max_sort_packets, 0);
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 0);
}

TEST_F(SortTest, DuplicatesOfDeliveredAndStoredPackets) {
    DropWatch drops;
    arrive(1000);
    EXPECT_GT(arrive(1000, 17, 0, 3, 1), 0);  // second copy of the last delivered: consumed
    EXPECT_EQ(out(), Seqs({1000}));
    EXPECT_EQ(drops.take(), "sort_repeat+1");
    arrive(1002, 17, 0, 3, 1);
    arrive(1002, 17, 0, 3, 2);  // replaces the stored copy
    EXPECT_EQ(drops.take(), "sort_overwritten+1");
    EXPECT_EQ(th()->cnt_sort, 1u);
    EXPECT_EQ(max_sort_packets, 1);
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 1);
    arrive(1001);
    auto got = cap.take_tun();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(decode(got[1]).seq, 1002u);
    EXPECT_EQ(decode(got[1]).tag, 2);
}

TEST_F(SortTest, PacketOneRingAwayDisplacesTheOccupant) {
    arrive(1000);
    arrive(1002, 17, 0, 3, 1);
    arrive(1002 + MAX_SORT_DATA, 17, 0, 3, 2);  // same slot: the older one goes
    EXPECT_EQ(th()->cnt_sort, 1u);
    EXPECT_EQ(max_sort_packets, 1);
    EXPECT_EQ(th()->data[1002 & (MAX_SORT_DATA - 1)].seq, 1002u + MAX_SORT_DATA);
}

// With an empty ring a sequence more than a ring away (either way) is a restart.
TEST_F(SortTest, ResynchronisesOnlyWithAnEmptyRing) {
    struct Row {
        uint64_t next;
        bool written;
        uint64_t sent_after;
    } rows[] = {
        {20000 + MAX_SORT_DATA + 1, true, 20000 + MAX_SORT_DATA + 1},  // far ahead
        {20000 - MAX_SORT_DATA - 1, true, 20000 - MAX_SORT_DATA - 1},  // far behind
        {20000 + MAX_SORT_DATA, false, 20000},                         // exactly a ring ahead: stored
        {20000 - MAX_SORT_DATA, true, 20000},                          // a ring behind: late, written
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.next);
        delete sp;
        sp = new SORT_PACKETS();
        arrive(20000);
        out();
        arrive(r.next);
        EXPECT_EQ(out().size(), r.written ? 1u : 0u);
        EXPECT_EQ(th()->sent_sort_seq, r.sent_after);
    }
    // Not with packets waiting: a far sequence is then stored like any other.
    delete sp;
    sp = new SORT_PACKETS();
    arrive(20000);
    arrive(20002);
    out();
    EXPECT_EQ(arrive(20000 + MAX_SORT_DATA + 5), 0);
    EXPECT_EQ(th()->sent_sort_seq, 20000u);
    EXPECT_EQ(th()->cnt_sort, 2u);
}

TEST_F(SortTest, SixteenBitWrapContinuesTheOrder) {
    arrive(65533);
    arrive(65534);
    uint64_t base = th()->sent_sort_seq;
    EXPECT_EQ(base, 65534u);
    EXPECT_EQ(arrive(1), 0);  // gap at 65535 and 0
    EXPECT_EQ(arrive(0), 0);
    EXPECT_EQ(th()->cnt_sort, 2u);
    arrive(65535);
    EXPECT_EQ(out(), Seqs({65533, 65534, 65535, 0, 1}));
    EXPECT_EQ(th()->sent_sort_seq, base + 3);
    EXPECT_EQ(th()->latest_sort_seq, base + 1);  // the last arrival was 65535
}

// 1010 never comes: 1011 and 1012 leave by hold time, the first cycle after
// their expiry base + MAX_DELAY has passed.  Expiry base = arrival + add time
// of the protocol (TCP 100 ms, anything else 50 ms); MAX_DELAY here is the
// minimum, 10 ms (no link delay known).
TEST_F(SortTest, HoldTimeByProtocol) {
    struct Row {
        int proto;
        uint64_t add;
    } rows[] = {{6, 100000}, {17, 50000}, {0, 50000}, {1, 50000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.proto);
        delete sp;
        sp = new SORT_PACKETS();
        fake_clock_set(T0);
        arrive(1000, r.proto);
        arrive(1011, r.proto);
        arrive(1012, r.proto);
        out();
        fake_clock_set(T0 + r.add + FLUSH_SORT_DELAY_MIN);
        expire();
        EXPECT_EQ(out(), Seqs());
        EXPECT_EQ(sp->released_late, 0u);
        fake_clock_set(T0 + r.add + FLUSH_SORT_DELAY_MIN + 1);
        expire();
        EXPECT_EQ(out(), Seqs({1011, 1012}));
        EXPECT_EQ(th()->sent_sort_seq, 1012u);
        // Both left by expiry; 1001..1010 were given up.
        EXPECT_EQ(sp->released_late, 2u);
        EXPECT_EQ(sp->skipped, 10u);
        EXPECT_EQ(max_sort_packets, 0);
        EXPECT_GT(arrive(1010, r.proto), 0);  // late: written at once, the base stays
        EXPECT_EQ(out(), Seqs({1010}));
        EXPECT_EQ(th()->sent_sort_seq, 1012u);
    }
}

// MAX_DELAY follows the hold of recently active links (FLUSH_SORT_ADD_K x
// delay, computed by the client) and is held between the minimum and maximum.
TEST_F(SortTest, HoldTimeFollowsRecentLinks) {
    struct Row {
        float hold;          // link 0's hold, us
        uint64_t ts_ago;     // how old the link's last packet is
        uint64_t max_delay;  // expected hold time
    } rows[] = {
        {200000.0f, 0, 200000},                        // link delay wins over the minimum
        {5000.0f, 0, 10000},                           // below the minimum
        {5000000.0f, 0, 1000000},                      // capped at FLUSH_SORT_DELAY_MAX
        {200000.0f, FLUSH_SORT_DELAY_MAX + 1, 10000},  // link not recently active: ignored
        {200000.0f, FLUSH_SORT_DELAY_MAX, 200000},     // just recent enough
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.hold);
        SCOPED_TRACE(r.ts_ago);
        delete sp;
        sp = new SORT_PACKETS();
        fake_clock_set(T0);
        arrive(1000, 17, 0, 3, 0, r.ts_ago);
        arrive(1011, 17, 0, 3, 0, r.ts_ago);
        out();
        // Before each pass a copy of the delivered 1000 comes in on link 0
        // (consumed, but it records the link's progress and sender time).
        const uint64_t base = T0 + FLUSH_SORT_ADD_TIME_UDP;
        fake_clock_set(base + r.max_delay);
        arrive(1000, 17, 0, 3, 0, r.ts_ago);
        expire({r.hold});
        EXPECT_EQ(out(), Seqs());
        fake_clock_set(base + r.max_delay + 1);
        arrive(1000, 17, 0, 3, 0, r.ts_ago);
        expire({r.hold});
        EXPECT_EQ(out(), Seqs({1011}));
    }
}

// Released early once every recently active link index has gone more than 16
// sequences past a stored packet (seq_trim = smallest last sequence - 16).
TEST_F(SortTest, TrimByLinkProgress) {
    const uint64_t OLD = FLUSH_SORT_DELAY_MAX + 1;  // sender time too old for the link to count
    struct Row {
        uint64_t last0, last1;
        uint64_t ago0, ago1;  // age of each link's packets
        Seqs released;
    } rows[] = {
        {1050, 1060, 0, 0, {1011, 1012}},          // both links far past: trim 1034
        {1050, 1020, 0, 0, {}},                    // link 1 lags: trim 1004
        {1050, 1029, 0, 0, {1011, 1012}},          // trim 1013
        {1050, 1028, 0, 0, {1011, 1012}},          // trim 1012: 1011 trimmed, 1012 follows in order
        {1050, 1027, 0, 0, {}},                    // trim 1011
        {1050, 1020, 0, OLD, {1011, 1012, 1020}},  // lagging link no longer recent: trim 1034
        {1050, 1060, OLD, OLD, {}},                // no recent link: no trim at all
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.last1);
        delete sp;
        sp = new SORT_PACKETS();
        fake_clock_set(T0);
        arrive(1000, 17, 0, 3, 0, r.ago0);
        arrive(1011, 17, 0, 3, 0, r.ago0);
        arrive(1012, 17, 1, 3, 0, r.ago1);
        arrive(r.last0, 17, 0, 3, 0, r.ago0);
        arrive(r.last1, 17, 1, 3, 0, r.ago1);
        out();
        expire({0.0f, 0.0f});  // no time has passed: only the trim can release
        EXPECT_EQ(out(), r.released);
    }
}

// A client that numbers a thread from 1 and spreads its first flight over a
// fast link (odd sequences) and a slow one (even): the fast link's packets
// wait for the slow link's earlier ones until every link has gone 16 past
// them, as they do further into the thread.  Below that margin nothing is
// trimmed: the flight reaches the receiver in order.
TEST_F(SortTest, FirstFlightOfAThreadNumberedFromOneKeepsItsOrder) {
    struct Row {
        const char *what;
        uint64_t last0, last1;  // latest sequence each link records (0: link 1 not heard yet)
        Seqs trimmed;           // released by the trim ahead of the missing 2
    } rows[] = {
        {"slow link not heard yet", 11, 0, {}},
        {"both links within the first 16", 11, 10, {}},
        {"links one past the margin", 17, 18, {}},  // trim 1
        {"every link 16 past 3", 21, 20, {3}},      // trim 4
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        delete sp;
        sp = new SORT_PACKETS();
        fake_clock_set(T0);
        arrive(1, 6, 0);  // the connection's first packet, on the fast link
        for (uint64_t s = 3; s <= 11; s += 2) arrive(s, 6, 0);
        if (r.last0 > 11) arrive(r.last0, 6, 0);
        if (r.last1) arrive(r.last1, 6, 1);
        EXPECT_EQ(out(), Seqs({1}));
        expire({40000.0f, 40000.0f});  // no time has passed: only the trim can release
        EXPECT_EQ(out(), r.trimmed);
        for (uint64_t s = 2; s <= 10; s += 2)
            if (s != r.last1) arrive(s, 6, 1);
        Seqs rest = out();
        if (r.trimmed.empty()) {
            Seqs want;
            for (uint64_t s = 2; s <= 11; s++) want.push_back(s);
            EXPECT_EQ(rest, want);
        }
    }
}

// Each stored packet's wait runs from its own arrival.  Packets that came
// early over a fast link (1030..1031) are due before earlier ones that came
// later over a slow link (1020..1021, behind the lost 1019), yet the buffer
// hands the thread out in order: nothing leaves ahead of an earlier packet
// that may still wait, and once that one is due too all leave in order.
TEST_F(SortTest, ExpiryReleasesInOrderOnly) {
    const uint64_t add = FLUSH_SORT_ADD_TIME_UDP + FLUSH_SORT_DELAY_MIN;
    struct Row {
        const char *what;
        uint64_t at;  // us after the first arrival
        Seqs released;
    } rows[] = {
        {"the early ones are due, the earlier ones not yet", add + 1, {}},
        {"all due", add + 5001, {1020, 1021, 1030, 1031}},
    };
    fake_clock_set(T0);
    arrive(1018, 17, 0);
    out();
    arrive(1030, 17, 0);  // fast link, early: 1019..1029 still missing
    arrive(1031, 17, 0);
    fake_clock_set(T0 + 5000);
    arrive(1020, 17, 1);  // slow link, 5 ms later
    arrive(1021, 17, 1);
    EXPECT_EQ(out(), Seqs());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_clock_set(T0 + r.at);
        expire({0.0f, 0.0f});
        EXPECT_EQ(out(), r.released);
    }
    EXPECT_EQ(th()->sent_sort_seq, 1031u);
    EXPECT_EQ(sp->released_late, 4u);
    EXPECT_EQ(sp->skipped, 1u + 8u);  // 1019, and 1022..1029
    EXPECT_EQ(max_sort_packets, 0);
}

// Expired or late packets of a protocol whose drop setting is on are dropped,
// everything else is written.
TEST_F(SortTest, DropOutOfOrderSettings) {
    struct Row {
        int drop_tcp, drop_udp, proto;
        bool dropped;
    } rows[] = {
        {0, 0, 6, false}, {1, 0, 6, true},  {1, 0, 17, false}, {0, 1, 17, true},
        {0, 1, 6, false}, {1, 1, 0, false}, {1, 1, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.drop_tcp << r.drop_udp << " proto " << r.proto);
        DROP_OUT_OF_ORDER_TCP = r.drop_tcp;
        DROP_OUT_OF_ORDER_UDP = r.drop_udp;
        delete sp;
        sp = new SORT_PACKETS();
        fake_clock_set(T0);
        arrive(1000, r.proto);
        arrive(1011, r.proto);
        out();
        DropWatch drops;
        fake_clock_advance(2 * FLUSH_SORT_DELAY_MAX);
        expire();
        EXPECT_EQ(out(), r.dropped ? Seqs() : Seqs({1011}));
        EXPECT_EQ(drops.take(), r.dropped ? "out_of_order+1" : "");
        EXPECT_EQ(th()->sent_sort_seq, 1011u);  // the place moves on either way
        EXPECT_EQ(max_sort_packets, 0);
        EXPECT_GT(arrive(1005, r.proto), 0);  // late
        EXPECT_EQ(out(), r.dropped ? Seqs() : Seqs({1005}));
        EXPECT_EQ(drops.take(), r.dropped ? "late+1" : "");
        arrive(1012, r.proto);  // in order: never dropped
        EXPECT_EQ(out(), Seqs({1012}));
    }
}

// With a mandatory delay even the next packet in order waits for its sender
// time + delay, and leaves with the closing in-order flush of the expiry pass.
TEST_F(SortTest, MandatoryDelayHoldsInOrderPackets) {
    PACKETS_MANDATORY_DELAY = 30000;
    arrive(1000);
    EXPECT_EQ(out(), Seqs({1000}));  // the base is written at once
    EXPECT_EQ(arrive(1001), 0);
    EXPECT_EQ(arrive(1002, 17, 0, 3, 0, 10000), 0);  // sent 10 ms ago: due 10 ms earlier
    EXPECT_EQ(th()->data[1001].send_time, T0 + 30000);
    EXPECT_EQ(th()->data[1001].ts, T0 + FLUSH_SORT_ADD_TIME_UDP + 30000);
    fake_clock_set(T0 + 29999);
    expire();
    EXPECT_EQ(out(), Seqs());
    fake_clock_set(T0 + 30000);
    expire();
    EXPECT_EQ(out(), Seqs({1001, 1002}));
    // Due on arrival (sent long enough ago): in order at once.
    EXPECT_GT(arrive(1003, 17, 0, 3, 0, 30000), 0);
    EXPECT_EQ(out(), Seqs({1003}));
}

TEST_F(SortTest, BufferLimitBypassesReordering) {
    MAX_SORT_PACKETS = 2;
    arrive(1000);
    EXPECT_EQ(arrive(1011), 0);
    EXPECT_EQ(arrive(1012), 0);
    EXPECT_EQ(arrive(1013), 0);  // 2 stored is not above the limit yet
    EXPECT_EQ(max_sort_packets, 3);
    out();
    EXPECT_GT(arrive(1020), 0);  // above the limit: written on arrival
    EXPECT_EQ(out(), Seqs({1020}));
    EXPECT_EQ(max_sort_packets, 3);
}

TEST_F(SortTest, IdleThreadRetiredAndRestarted) {
    arrive(1000);
    EXPECT_EQ(COUNT_SORT_THREADS, 1);
    fake_clock_set(T0 + PING_TIMEOUT);
    expire();
    EXPECT_NE(th(), nullptr);  // not yet: idle for exactly PING_TIMEOUT
    fake_clock_set(T0 + PING_TIMEOUT + 1);
    expire();
    EXPECT_EQ(th(), nullptr);
    EXPECT_EQ(COUNT_SORT_THREADS, 0);
    arrive(30000);  // a fresh start
    EXPECT_EQ(out(), Seqs({1000, 30000}));
    EXPECT_EQ(th()->sent_sort_seq, 30000u);

    // A thread holding packets is never retired for idleness.
    arrive(30002);
    fake_clock_advance(10 * PING_TIMEOUT);
    // The expiry pass releases 30002 first; only the next pass may retire.
    expire();
    EXPECT_NE(th(), nullptr);
    EXPECT_EQ(out(), Seqs({30002}));
}

TEST_F(SortTest, DestroyingReleasesEverythingAndRestoresCounters) {
    int sort_before = COUNT_SORT;
    SORT_PACKETS *other = new SORT_PACKETS();
    EXPECT_EQ(COUNT_SORT, sort_before + 1);
    std::vector<uint8_t> b = make_pkt(5, 7, 0);
    other->write_sort(b.data(), (int)b.size(), 5, 7, microtime(), 0, 17, 0, 7);
    other->write_sort(b.data(), (int)b.size(), 5, 9, microtime(), 0, 17, 0, 9);
    other->write_sort(b.data(), (int)b.size(), 5, 10, microtime(), 0, 17, 0, 10);
    arrive(1000);
    arrive(1011);
    EXPECT_EQ(max_sort_packets, 3);
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 3);
    EXPECT_EQ(COUNT_SORT_THREADS, 2);
    EXPECT_EQ(COUNT_SORT_DATA, 2 * MAX_SORT_DATA);
    delete other;
    EXPECT_EQ(COUNT_SORT, sort_before);
    EXPECT_EQ(max_sort_packets, 1);  // only the other buffer's two went
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 1);
    EXPECT_EQ(COUNT_SORT_THREADS, 1);
    EXPECT_EQ(COUNT_SORT_DATA, MAX_SORT_DATA);
    delete sp;
    sp = nullptr;
    EXPECT_EQ(max_sort_packets, 0);
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 0);
    EXPECT_EQ(COUNT_SORT_THREADS, 0);
    EXPECT_EQ(COUNT_SORT_DATA, 0);
    EXPECT_EQ(COUNT_SORT, sort_before - 1);
    // Nothing held was delivered on the way out (7 and 1000 were firsts).
    EXPECT_EQ(out(), Seqs({7, 1000}));
}

TEST_F(SortTest, DelIgnoresBadIndicesAndEmptySlots) {
    arrive(1000);
    arrive(1011);
    SORT_PACKETS::THREAD *t = th();
    t->del(MAX_SORT_DATA);
    t->del(-1);
    t->del(5);  // empty slot: nothing to count
    EXPECT_EQ(t->cnt_sort, 1u);
    EXPECT_EQ(max_sort_packets, 1);
    t->del(1011 & (MAX_SORT_DATA - 1));
    EXPECT_EQ(t->cnt_sort, 0u);
    EXPECT_EQ(max_sort_packets, 0);
    EXPECT_EQ(COUNT_SORT_DATA_BUF, 0);
}

TEST_F(SortTest, FlushSortHonoursItsLimit) {
    arrive(1000);
    for (uint64_t s = 1002; s <= 1006; s++) arrive(s);
    // Fill 1001 straight into the sent mark, as a caller of flush would.
    th()->sent_sort_seq = 1001;
    EXPECT_EQ(sp->flush_sort(3, 2), 2);
    EXPECT_EQ(sp->flush_sort(3, 0), 3);
    EXPECT_EQ(sp->flush_sort(3, 0), 0);
    EXPECT_EQ(sp->flush_sort(4, 0), 0);  // absent thread
    EXPECT_EQ(out(), Seqs({1000, 1002, 1003, 1004, 1005, 1006}));
}

TEST_F(SortTest, ThreadNumberUsesLowFiveBits) {
    std::vector<uint8_t> b = make_pkt(3, 1, 0);
    sp->write_sort(b.data(), (int)b.size(), 3 + 32, 1, microtime(), 0, 17, 0, 1);
    EXPECT_NE(sp->threads[3], nullptr);
    EXPECT_EQ(COUNT_SORT_THREADS, 1);
}

TEST_F(SortTest, LinkIndexRecordsProgressPerLink) {
    arrive(1000, 17, 2, 3, 0, 500);
    arrive(1003, 17, 5, 3, 0, 700);
    arrive(1004, 17, MAX_LINKS);  // out of range: recorded nowhere
    EXPECT_EQ(th()->last_seq[2], 1000u);
    EXPECT_EQ(th()->last_seq_ts[2], T0 - 500);
    EXPECT_EQ(th()->last_seq[5], 1003u);
    EXPECT_EQ(th()->last_seq_ts[5], T0 - 700);
    EXPECT_EQ(th()->latest_sort_seq, 1004u);
}

// The trace lines, in the words and order the debug file shows them.
TEST_F(SortTest, TraceLines) {
    char path[] = "/tmp/sort_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    DEBUG_F = fopen(path, "w");
    ASSERT_NE(DEBUG_F, nullptr);
    arrive(1000, 17, 0, 3, 0, 5);  // got, set sort seq 1
    arrive(1001);                  // got, inorder
    arrive(1003);                  // got, store
    arrive(1003);                  // got, drop old, store
    arrive(1002);                  // got, inorder, flush
    arrive(1001);                  // got, old
    arrive(1010);                  // got, store
    fake_clock_advance(FLUSH_SORT_ADD_TIME_UDP + FLUSH_SORT_DELAY_MIN + 1);
    expire();
    fclose(DEBUG_F);
    DEBUG_F = nullptr;
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char line[256];
    while (fgets(line, sizeof(line), f)) text += line;
    fclose(f);
    unlink(path);
    EXPECT_EQ(text,
              "got (3) 1000 / 0 / 5\n"
              "set sort seq 1 (1000)\n"
              "got (3) 1001 / 1000 / 0\n"
              "write (3) 1001 inorder\n"
              "got (3) 1003 / 1001 / 0\n"
              "store (3) 1003\n"
              "got (3) 1003 / 1001 / 0\n"
              "drop old (3) 1003\n"
              "store (3) 1003\n"
              "got (3) 1002 / 1001 / 0\n"
              "write (3) 1002 inorder\n"
              "write (3) 1003 flush\n"
              "got (3) 1001 / 1003 / 0\n"
              "write (3) 1001 old\n"
              "got (3) 1010 / 1003 / 0\n"
              "store (3) 1010\n"
              "write (3) 1010 expired (10001 of 10000) (1010/994)\n");
}

// ---------------------------------------------------------------------------
// Naive reference: per thread a sorted map of held packets and the rules as
// plain statements.  Random arrival patterns (loss, reordering over several
// links, copies, jumps, protocol mix) must give the same deliveries in the
// same order per thread.

struct RefPkt {
    uint64_t tag_seq;  // what the packet says it is
    int tag;
    uint64_t ts, send_time;
    int proto;
};

struct RefThread {
    bool exists = false;
    std::map<uint64_t, RefPkt> held;  // by widened sequence
    uint64_t sent = 0, latest = 0, last_ts = 0;
    uint64_t last_seq[MAX_LINKS] = {}, last_seq_ts[MAX_LINKS] = {};
};

struct RefSorter {
    RefThread t[MAX_SORT_THREADS];
    std::vector<Tagged> out;
    size_t held_total() const {
        size_t n = 0;
        for (auto &x : t) n += x.held.size();
        return n;
    }
    static bool drops(int proto) {
        return (proto == 6 && DROP_OUT_OF_ORDER_TCP) || (proto == 17 && DROP_OUT_OF_ORDER_UDP);
    }
    void flush(int n, uint64_t now) {
        RefThread &x = t[n];
        for (;;) {
            auto it = x.held.find(x.sent + 1);
            if (it == x.held.end() || it->second.send_time > now) return;
            out.push_back({n, it->second.tag_seq, it->second.tag});
            x.sent = it->first;
            x.held.erase(it);
        }
    }
    // Returns whether the packet was held.
    bool arrive(int n, uint64_t tag_seq, int tag, uint64_t ts, int proto, int link, uint64_t now) {
        RefThread &x = t[n];
        if (!x.exists) {
            x = RefThread();
            x.exists = true;
        }
        uint64_t s = (x.latest == 0 && x.sent == 0 && x.held.empty()) ? (tag_seq & 0xFFFF)
                                                                      : apply_bits_16(tag_seq & 0xFFFF, x.latest);
        x.latest = s;
        x.last_ts = now;
        if (link >= 0) {
            x.last_seq[link] = s;
            x.last_seq_ts[link] = ts;
        }
        if (x.held.empty() && (x.sent == 0 || s + MAX_SORT_DATA < x.sent || x.sent + MAX_SORT_DATA < s)) {
            out.push_back({n, tag_seq, tag});
            x.sent = s;
            return false;
        }
        if (s == x.sent) return false;
        uint64_t send_time = ts + PACKETS_MANDATORY_DELAY;
        if (s == x.sent + 1 && now >= send_time) {
            out.push_back({n, tag_seq, tag});
            x.sent = s;
            flush(n, now);
            return false;
        }
        if (s < x.sent) {
            if (!drops(proto)) out.push_back({n, tag_seq, tag});
            return false;
        }
        for (auto it = x.held.begin(); it != x.held.end();)  // one packet per ring position
            it = ((it->first - s) % MAX_SORT_DATA == 0) ? x.held.erase(it) : std::next(it);
        uint64_t add = proto == 6 ? FLUSH_SORT_ADD_TIME_TCP : FLUSH_SORT_ADD_TIME_UDP;
        x.held[s] = {tag_seq, tag, now + add + PACKETS_MANDATORY_DELAY, send_time, proto};
        return true;
    }
    void expire(uint64_t now, const std::vector<float> &hold) {
        for (int n = 0; n < MAX_SORT_THREADS; n++) {
            RefThread &x = t[n];
            if (!x.exists) continue;
            if (x.held.empty()) {
                if (x.last_ts + PING_TIMEOUT < now) x.exists = false;
                continue;
            }
            double max_delay = (double)FLUSH_SORT_DELAY_MIN;
            bool any = false;
            uint64_t trim = 0;
            for (size_t i = 0; i < hold.size(); i++) {
                if (x.last_seq_ts[i] + FLUSH_SORT_DELAY_MAX < now) continue;
                if (hold[i] > max_delay) max_delay = (uint64_t)hold[i];
                trim = any ? std::min(trim, x.last_seq[i]) : x.last_seq[i];
                any = true;
            }
            trim = trim > 16 ? trim - 16 : 0;
            uint64_t md = (uint64_t)max_delay;
            if (md > FLUSH_SORT_DELAY_MAX) md = FLUSH_SORT_DELAY_MAX;
            uint64_t min_seq = x.held.begin()->first;
            if (x.held.begin()->second.send_time > now) continue;
            // Walk by ring distance from the smallest sequence.
            std::vector<uint64_t> order;
            for (auto &kv : x.held) order.push_back(kv.first);
            std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
                return ((a - min_seq) % MAX_SORT_DATA) < ((b - min_seq) % MAX_SORT_DATA);
            });
            for (uint64_t s : order) {  // in order: stops at the first that may still wait
                RefPkt p = x.held[s];
                if (p.send_time > now || !(s < trim || p.ts + md < now)) break;
                if (s > x.sent) x.sent = s;
                if (!drops(p.proto)) out.push_back({n, p.tag_seq, p.tag});
                x.held.erase(s);
            }
            if (!x.held.empty()) flush(n, now);
        }
    }
};

std::vector<Tagged> per_thread(const std::vector<Tagged> &all, int n) {
    std::vector<Tagged> r;
    for (auto &x : all)
        if (x.thread == n) r.push_back(x);
    return r;
}

struct Scenario {
    unsigned seed;
    int threads;
    uint64_t mandatory;
    int drop_tcp, drop_udp;
};

class SortModelTest : public SortTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SortModelTest, MatchesNaiveReference) {
    const Scenario sc = GetParam();
    PACKETS_MANDATORY_DELAY = sc.mandatory;
    DROP_OUT_OF_ORDER_TCP = sc.drop_tcp;
    DROP_OUT_OF_ORDER_UDP = sc.drop_udp;
    std::mt19937 rng(sc.seed);
    auto rnd = [&](unsigned n) { return (unsigned)(rng() % n); };
    RefSorter ref;
    std::vector<Tagged> got;
    uint64_t next[MAX_SORT_THREADS];
    // Starts just below a multiple of the ring size (and of 2^16) so that held
    // packets straddle the ring's seam and the 16-bit wrap early on.
    for (auto &v : next) v = 65536 * (1 + rnd(2)) - 8192 * rnd(2) - 60 + rnd(40);
    const int links = 3;
    std::vector<float> hold = {0.0f, 40000.0f, 250000.0f};
    // Packets in flight: (arrival time, thread, seq, tag, link, send time, proto).
    struct Fly {
        uint64_t at;
        int thread;
        uint64_t seq;
        int tag, link;
        uint64_t ts;
        int proto;
    };
    std::vector<Fly> fly;
    const int protos[] = {0, 6, 17, 1};
    for (int step = 0; step < 6000; step++) {
        uint64_t now = microtime();
        int r = rnd(100);
        if (r < 55) {  // send one packet on a random link, maybe twice, maybe lost
            int n = rnd(sc.threads);
            if (rnd(400) == 0 && ref.t[n].held.empty()) next[n] += 20000;  // sender restart far away
            uint64_t seq = next[n]++;
            int proto = protos[rnd(4)];
            int copies = rnd(20) == 0 ? 2 : 1;
            for (int c = 0; c < copies; c++) {
                if (rnd(12) == 0) continue;  // lost
                int link = rnd(links);
                uint64_t delay = 1000 + link * 15000 + rnd(20000);
                fly.push_back({now + delay, n, seq, c, link, now, proto});
            }
        } else if (r < 85) {
            fake_clock_advance(1 + rnd(4000));
        } else if (r < 95) {
            ref.expire(now, hold);
            sp->flush_expired(links, hold.data());
        } else {
            fake_clock_advance(rnd(10) == 0 ? 400000 : 20000);
        }
        // Deliver everything whose arrival time has come, in arrival order.
        now = microtime();
        std::stable_sort(fly.begin(), fly.end(), [](const Fly &a, const Fly &b) { return a.at < b.at; });
        size_t k = 0;
        for (; k < fly.size() && fly[k].at <= now; k++) {
            const Fly &f = fly[k];
            std::vector<uint8_t> b = make_pkt(f.thread, f.seq, f.tag);
            bool held_ref = ref.arrive(f.thread, f.seq, f.tag, f.ts, f.proto, f.link, now);
            int res =
                sp->write_sort(b.data(), (int)b.size(), f.thread, (uint16_t)f.seq, f.ts, 0, f.proto, f.link, f.seq);
            ASSERT_EQ(res == 0, held_ref) << "step " << step << " seq " << f.seq;
        }
        fly.erase(fly.begin(), fly.begin() + k);
        for (auto &p : cap.take_tun()) got.push_back(decode(p));
        ASSERT_EQ((size_t)max_sort_packets, ref.held_total()) << "step " << step;
        ASSERT_EQ((size_t)COUNT_SORT_DATA_BUF, ref.held_total()) << "step " << step;
    }
    // Drain: far in the future every held packet leaves.
    for (int i = 0; i < 3; i++) {
        fake_clock_advance(2 * FLUSH_SORT_DELAY_MAX + PACKETS_MANDATORY_DELAY);
        ref.expire(microtime(), hold);
        sp->flush_expired(links, hold.data());
    }
    for (auto &p : cap.take_tun()) got.push_back(decode(p));
    EXPECT_EQ(max_sort_packets, 0);
    EXPECT_GT(ref.out.size(), 1000u);
    for (int n = 0; n < sc.threads; n++) {
        std::vector<Tagged> a = per_thread(got, n), b = per_thread(ref.out, n);
        ASSERT_EQ(a.size(), b.size()) << "thread " << n;
        for (size_t i = 0; i < a.size(); i++)
            ASSERT_TRUE(a[i] == b[i]) << "thread " << n << " #" << i << ": got " << a[i].seq << "/" << a[i].tag
                                      << " want " << b[i].seq << "/" << b[i].tag;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SortModelTest,
                         ::testing::Values(Scenario{1, 1, 0, 0, 0}, Scenario{2, 4, 0, 0, 0}, Scenario{3, 2, 0, 1, 0},
                                           Scenario{4, 3, 0, 1, 1}, Scenario{5, 2, 15000, 0, 0},
                                           Scenario{6, 32, 0, 0, 1}, Scenario{7, 1, 40000, 1, 1}));

}  // namespace

// ---------------------------------------------------------------------------
// Through the client: the hold time comes from the client's links, the larger
// delay of each link's established connections times FLUSH_SORT_ADD_K.

namespace {

TEST(ClientSortTest, HoldTimeFromTheClientsLinks) {
    struct Row {
        const char *what;
        int tcp_state, udp_state;
        uint64_t tcp_ping, udp_ping;  // round trips; the delay is half
        uint64_t max_delay;
    } rows[] = {
        {"UDP established", 0, LINK_ESTABLISHED, 0, 400000, 300000},
        {"TCP established", LINK_ESTABLISHED | LINK_CONNECTED, 0, 200000, 0, 150000},
        {"both: the larger", LINK_ESTABLISHED, LINK_ESTABLISHED, 200000, 300000, 225000},
        {"not established: minimum", LINK_CONNECTED, LINK_CONNECTED, 400000, 400000, 10000},
        {"capped", 0, LINK_ESTABLISHED, 0, 4000000, 1000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_clock_set(T0);
        LocalCapture cap;
        ASSERT_TRUE(cap.open());
        QLN_CLIENT *c = new QLN_CLIENT();
        c->max_links = 1;
        c->links[0].tcp_state = r.tcp_state;
        c->links[0].udp_state = r.udp_state;
        c->links[0].conn_tcp.ping_time = r.tcp_ping;
        c->links[0].conn_udp.ping_time = r.udp_ping;
        std::vector<uint8_t> a = make_pkt(3, 1000, 0), b = make_pkt(3, 1011, 0);
        c->write_tap_sort(a.data(), (int)a.size(), 3, 1000, T0, 0, 17, 0, 1);
        c->write_tap_sort(b.data(), (int)b.size(), 3, 1011, T0, 0, 17, 0, 2);
        EXPECT_EQ(cap.take_tun().size(), 1u);
        // Link 0 stays recent: keep its sender time fresh before each pass.
        fake_clock_set(T0 + FLUSH_SORT_ADD_TIME_UDP + r.max_delay);
        c->sort_packets.threads[3]->last_seq_ts[0] = microtime();
        c->flush_tap_expired();
        EXPECT_EQ(cap.take_tun().size(), 0u);
        fake_clock_advance(1);
        c->sort_packets.threads[3]->last_seq_ts[0] = microtime();
        c->flush_tap_expired();
        EXPECT_EQ(cap.take_tun().size(), 1u);
        EXPECT_EQ(c->flush_tap_sort(3, 0), 0);
        delete c;
        EXPECT_EQ(max_sort_packets, 0);
    }
}

}  // namespace
