// The per-link store of held packets: order, times, a full ring, refusals.
#include "bonding/link_hold.h"

#include <gtest/gtest.h>

namespace {

struct Ring {
    LINK_HOLD h = {};
    ~Ring() { Hold_Free(&h); }
};

// Packets leave in the order they came, each once it is due; one due earlier
// than a packet held before it waits for that one.
TEST(LinkHold, LeavesInOrderOnceDue) {
    Ring r;
    struct Row {
        uint64_t due;
        int len;
    } rows[] = {{1000, 100}, {3000, 200}, {2000, 300}, {3000, 400}};
    int evicted_out = 1;
    HELD_PKT ev;
    for (const Row &x : rows) {
        HELD_PKT *e = Hold_Push(&r.h, x.due, x.len, &ev, &evicted_out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(evicted_out, 0);
        e->gs = (uint64_t)x.len;
    }
    EXPECT_EQ(r.h.bytes, 1000u);
    EXPECT_EQ(Hold_Wait(&r.h, 500), 2500u);
    EXPECT_EQ(Hold_Due(&r.h, 999), nullptr);
    struct Step {
        uint64_t at;
        uint64_t gs;   // expected oldest due by then, 0 = none
        uint64_t due;  // its time to leave
    } steps[] = {
        {1000, 100, 1000}, {1000, 0, 0},      {2999, 0, 0}, {3000, 200, 3000},
        {3000, 300, 3000}, {3000, 400, 3000}, {9999, 0, 0}};  // the one due at 2000 waits for the 3000 before it
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        HELD_PKT *e = Hold_Due(&r.h, s.at);
        if (!s.gs) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->gs, s.gs);
        EXPECT_EQ(e->due, s.due);
        Hold_Pop(&r.h);
    }
    EXPECT_EQ(r.h.count, 0);
    EXPECT_EQ(r.h.bytes, 0u);
    EXPECT_EQ(Hold_Wait(&r.h, 0), 0u);
}

// A full ring hands its oldest packet back to be sent at once; a packet
// too long to hold, or of no length, is refused.
TEST(LinkHold, FullRingGivesUpItsOldestAndLongPacketsAreRefused) {
    Ring r;
    HELD_PKT ev;
    int evicted_out = 0;
    for (int i = 0; i < HOLD_SLOTS; i++) {
        HELD_PKT *e = Hold_Push(&r.h, 100 + (uint64_t)i, 10, &ev, &evicted_out);
        ASSERT_NE(e, nullptr);
        e->gs = (uint64_t)i;
        ASSERT_EQ(evicted_out, 0);
    }
    HELD_PKT *e = Hold_Push(&r.h, 5000, 10, &ev, &evicted_out);
    ASSERT_NE(e, nullptr);
    e->gs = 999;
    EXPECT_EQ(evicted_out, 1);
    EXPECT_EQ(ev.gs, 0u);
    EXPECT_EQ(ev.due, 100u);
    EXPECT_EQ(r.h.count, HOLD_SLOTS);
    EXPECT_EQ(Hold_Due(&r.h, 101)->gs, 1u);

    EXPECT_EQ(Hold_Push(&r.h, 6000, HOLD_MAX_PKT + 1, &ev, &evicted_out), nullptr);
    EXPECT_EQ(Hold_Push(&r.h, 6000, 0, &ev, &evicted_out), nullptr);
    EXPECT_EQ(evicted_out, 0);
    EXPECT_EQ(r.h.count, HOLD_SLOTS);
}

}  // namespace
