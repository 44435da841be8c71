// The earliest-arrival link choice and the per-link estimates behind it, fed
// with synthetic acknowledgement timings; times are passed in, so every case
// is exact.
#include "bonding/link_sched.h"

#include <gtest/gtest.h>
#include <string.h>

#include "config/settings.h"

namespace {

const uint64_t T0 = 1000000000ULL;

struct Links {
    LINK_SCHED s[3];
    SCHED_LINK_VIEW v[3];
    Links() {
        memset(s, 0, sizeof(s));
        for (auto &x : v) x = {1, 0, 0};
    }
};

// Acknowledgements every 10 ms for `ms`: `rate` bytes/s delivered, each with
// round trip `rtt`, `in_flight` bytes outstanding.  Returns the time reached.
uint64_t feed(LINK_SCHED *s, uint64_t t, int ms, double rate, uint64_t rtt, uint64_t in_flight) {
    for (int k = 0; k < ms / 10; k++) {
        t += 10000;
        Sched_Sent(s, 1400, t);
        Sched_Acked(s, (uint64_t)(rate / 100), 0, rtt, in_flight, t);
    }
    return t;
}

// Links of 10, 30 and 60 ms round trip at 20, 30 and 50 Mbit/s: the arrival
// floor is the 60 ms link's one-way 30 ms.  Queues are given as bytes in
// flight beyond each path's own; a short packet meets a queue only where the
// link shows it (a standing queue in its last interval, or a measured one).
TEST(LinkSched, BulkArrivesAtTheFloorAndFillsFasterLinksWhenTheSlowestQueues) {
    const uint64_t path[3] = {10000, 30000, 60000};
    const float rate[3] = {2500000, 3750000, 6250000};
    // in flight for q ms of queue on link i
    auto queued = [&](int i, double q_ms) { return (uint64_t)(rate[i] * (path[i] / 1e6 + q_ms / 1e3)); };
    struct Row {
        const char *what;
        double q_ms[3];  // queue on each link, < 0: nothing in flight
        int bytes, short_pkt;
        int expect;
        enum { IN_FLIGHT, BACKLOGGED, MEASURED } shown = IN_FLIGHT;  // how a queue shows
    } rows[] = {
        {"nothing queued: the slowest link, which lands at the floor", {-1, -1, -1}, 1400, 0, 2},
        {"the slowest queued: the next that still lands by the floor", {-1, -1, 10}, 1400, 0, 1},
        {"both slower ones queued: the fast link, up to the floor", {-1, 20, 10}, 1400, 0, 0},
        // 5 + 20 ms on the fast link is still by the floor; 30 + 10 and 15 + 30 are not.
        {"all queued, the fast link still by the floor", {20, 30, 10}, 1400, 0, 0},
        {"all queued, the fast one most: the earliest arrival", {45, 30, 5}, 1400, 0, 2},
        {"beyond the queue limit: passed over for a later arrival", {55, 45, 40}, 1400, 0, 1},
        {"short packet, empty links: the least delay", {-1, -1, -1}, 100, 1, 0},
        {"short packet behind a long standing queue", {40, -1, -1}, 100, 1, 1, Row::BACKLOGGED},
        {"short packet behind a long measured queue", {40, -1, -1}, 100, 1, 1, Row::MEASURED},
        {"short packet, bytes in flight no round trip shows as a queue", {40, -1, -1}, 100, 1, 0},
        {"bulk packet, the same bytes in flight: the model's queue", {40, 30, -1}, 1400, 0, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Links L;
        for (int i = 0; i < 3; i++) {
            L.s[i].min_rtt = path[i];
            L.s[i].rate = rate[i];
            L.s[i].measured = 1;
            L.v[i].in_flight = r.q_ms[i] < 0 || r.shown == Row::MEASURED ? 0 : queued(i, r.q_ms[i]);
            L.s[i].backlogged = r.q_ms[i] >= 0 && r.shown == Row::BACKLOGGED;
            if (r.q_ms[i] >= 0 && r.shown == Row::MEASURED) {
                L.s[i].qdelay = (uint64_t)(r.q_ms[i] * 1000);
                L.s[i].ts_qdelay = T0;
            }
        }
        EXPECT_EQ(Sched_Floor(L.s, L.v, 3, nullptr, T0), 30000u);
        EXPECT_EQ(Sched_Pick(L.s, L.v, 3, r.bytes, r.short_pkt, nullptr, T0), r.expect);
    }
}

TEST(LinkSched, FloorCountsOnlyLinksThatCanBeChosenAndIsBounded) {
    Links L;
    const uint64_t path[3] = {10000, 60000, 1000000};
    for (int i = 0; i < 3; i++) {
        L.s[i].min_rtt = path[i];
        L.s[i].rate = 1000000;
    }
    // A 1 s path: the floor stops SCHED_FLOOR_MAX beyond the fastest one-way.
    EXPECT_EQ(Sched_Floor(L.s, L.v, 3, nullptr, T0), 5000u + SCHED_FLOOR_MAX);
    int excl[4] = {2, -1, -1, -1};
    EXPECT_EQ(Sched_Floor(L.s, L.v, 3, excl, T0), 30000u);
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, excl, T0), 1);
    L.v[1].usable = 0;
    EXPECT_EQ(Sched_Floor(L.s, L.v, 3, excl, T0), 5000u);
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, excl, T0), 0);
    // A silent link sets no floor either.
    L.v[1].usable = 1;
    Sched_Sent(&L.s[1], 1400, T0);
    EXPECT_EQ(Sched_Floor(L.s, L.v, 3, excl, T0 + SCHED_SILENCE_MIN + 1), 5000u);
    // Without a round trip measured, the ping's stands in.
    LINK_SCHED fresh[2];
    memset(fresh, 0, sizeof(fresh));
    SCHED_LINK_VIEW v[2] = {{1, 0, 8000}, {1, 0, 40000}};
    EXPECT_EQ(Sched_Floor(fresh, v, 2, nullptr, T0), 20000u);
    v[0].usable = v[1].usable = 0;
    EXPECT_EQ(Sched_Floor(fresh, v, 2, nullptr, T0), 0u);
}

// Two links of 20 ms and 1 MB/s; link 1 has 10 ms of queue, link 0 20 ms.
// A loss share on link 1 makes its bulk queue count as if the link were
// slower; short packets go by the least delay whatever the loss.
TEST(LinkSched, LossyLinkTakesLessBulk) {
    struct Row {
        float loss1;
        int short_pkt, expect;
    } rows[] = {
        {0.0f, 0, 1},
        {0.02f, 0, 0},  // half its rate: 40 ms of queue
        {0.02f, 1, 1},
        {0.5f, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.loss1);
        Links L;
        for (int i = 0; i < 2; i++) {
            L.s[i].min_rtt = 20000;
            L.s[i].rate = 1000000;
            L.s[i].backlogged = 1;  // standing queues, which short packets meet too
        }
        L.v[0].in_flight = 40000;
        L.v[1].in_flight = 30000;
        L.s[1].loss = r.loss1;
        EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1000, r.short_pkt, nullptr, T0), r.expect);
    }
    Links L;
    for (int i = 0; i < 2; i++) {
        L.s[i].min_rtt = 20000;
        L.s[i].rate = 1000000;
    }
    L.s[1].loss = 0.5f;         // a tenth: 100 kB/s
    L.v[0].in_flight = 100000;  // 80 ms of queue: over the limit
    L.v[1].in_flight = 6000;    // 60 ms at a tenth, 40 ms of queue
    EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1000, 0, nullptr, T0), 1);
}

// The 10/30/60 ms links of the first table, one of them lossy (random loss
// of the given share of its bytes).  Among the links that land by the floor a
// lossy one comes after the clean ones; it still beats an arrival after the
// floor, and loss under PARITY_LOSS_RATIO leaves a link clean.
TEST(LinkSched, LossyLinkLandingByTheFloorComesAfterACleanOne) {
    const uint64_t path[3] = {10000, 30000, 60000};
    const float rate[3] = {2500000, 3750000, 6250000};
    struct Row {
        const char *what;
        int lossy;
        float loss;
        double q_ms[3];  // queue on each link, < 0: nothing in flight
        int expect;
    } rows[] = {
        {"slowest queued, the middle link lossy: the fast clean one", 1, 0.02f, {-1, -1, 10}, 0},
        {"the fast one queued past the floor too: the lossy one", 1, 0.02f, {30, -1, 10}, 1},
        {"the slowest lossy, nothing queued: the next clean one", 2, 0.02f, {-1, -1, -1}, 1},
        {"loss under the parity's share: taken as clean", 1, 0.002f, {-1, -1, 10}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Links L;
        for (int i = 0; i < 3; i++) {
            L.s[i].min_rtt = path[i];
            L.s[i].rate = rate[i];
            L.s[i].measured = 1;
            L.v[i].in_flight = r.q_ms[i] < 0 ? 0 : (uint64_t)(rate[i] * (path[i] / 1e6 + r.q_ms[i] / 1e3));
        }
        L.s[r.lossy].loss = r.loss;
        EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1400, 0, nullptr, T0), r.expect);
    }
}

TEST(LinkSched, SkipsUnusableExcludedAndOverrunLinks) {
    Links L;
    for (int i = 0; i < 3; i++) {
        L.s[i].min_rtt = 10000 * (i + 1);
        L.s[i].rate = 1000000;
        L.s[i].measured = 1;
    }
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, nullptr, T0), 2);
    int excl[4] = {2, -1, -1, -1};
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, excl, T0), 1);
    L.v[1].usable = 0;
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, excl, T0), 0);
    L.v[1].usable = 1;
    // Links 2 and 0 hold 100 and 70 ms of queue, beyond SCHED_MAX_QUEUE;
    // link 1 has 40 ms: it is taken, although it lands past the floor.
    L.v[2].in_flight = 130000;  // 130 ms at 1 MB/s less its 30 ms path
    L.v[1].in_flight = 60000;   // 60 ms less its 20 ms path
    L.v[0].in_flight = 80000;   // 80 ms less its 10 ms path: over as well
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, nullptr, T0), 1);
    // Every usable link overrun: the earliest anyway.
    L.v[1].in_flight = 300000;
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, nullptr, T0), 0);
    L.v[0].usable = L.v[1].usable = L.v[2].usable = 0;
    EXPECT_EQ(Sched_Pick(L.s, L.v, 3, 1000, 0, nullptr, T0), -1);
}

// A transfer starting over a 10 ms link whose capacity is known (1.25 MB/s)
// and a 150 ms one still at its first estimate: what the models call too
// much goes to the slow link, whose modelled queue is only its estimate's
// lag, not onto the fast one, whose overrun would lose packets while the
// sender's window is still small.
TEST(LinkSched, StartingSlowLinkTakesWhatTheModelsCallTooMuch) {
    struct Row {
        const char *what;
        double fast_q_ms;      // queue on the fast link
        int slow_measured;     // a backlog has shown the slow link's capacity
        uint64_t slow_qdelay;  // us of queue measured on the slow link
        int expect;
    } rows[] = {
        {"fast link past its queue limit: the starting slow link", 60, 0, 0, 1},
        {"fast link within its queue limit: the fast link, by the floor", 40, 0, 0, 0},
        {"slow link's capacity known: its queue counts, the fast link", 60, 1, 0, 0},
        {"a queue measured on the slow link: the fast link", 60, 0, 60000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Links L;
        L.s[0].min_rtt = 10000;
        L.s[0].rate = 1250000;
        L.s[0].measured = 1;
        L.v[0].in_flight = (uint64_t)(1250000 * (0.010 + r.fast_q_ms / 1e3));
        L.s[1].min_rtt = 150000;
        L.s[1].measured = r.slow_measured;  // rate 0: the starting estimate
        L.s[1].qdelay = r.slow_qdelay;
        L.s[1].ts_qdelay = T0;
        L.v[1].in_flight = 100000;  // 800 ms at the starting estimate: 650 ms of modelled queue
        EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1400, 0, nullptr, T0), r.expect);
        // Short packets keep the least delay.
        if (r.fast_q_ms < 50) {
            EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 100, 1, nullptr, T0), 0);
        }
    }
}

TEST(LinkSched, SilentLinkIsLeftAndTakenBackWhenAcknowledgementsReturn) {
    Links L;
    for (int i = 0; i < 2; i++) {
        L.s[i].rate = 1000000;
        L.s[i].min_rtt = L.s[i].srtt = 20000 * (2 - i);  // 40 and 20 ms: bulk prefers link 0 (the floor)
    }
    uint64_t t = T0;
    Sched_Sent(&L.s[0], 1400, t);
    // 3 round trips are 60 ms: the 300 ms floor rules.
    EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1000, 0, nullptr, t + 299000), 0);
    EXPECT_FALSE(Sched_Silent(&L.s[0], t + 300000));
    EXPECT_TRUE(Sched_Silent(&L.s[0], t + 300001));
    EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1000, 0, nullptr, t + 300001), 1);
    EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 100, 1, nullptr, t + 300001), 1);
    // Silent, not retired: an acknowledgement that moves brings it back.
    t += 800000;
    Sched_Acked(&L.s[0], 1500, 1, 0, 0, t);
    EXPECT_FALSE(Sched_Silent(&L.s[0], t + 1000000));
    EXPECT_EQ(Sched_Pick(L.s, L.v, 2, 1000, 0, nullptr, t), 0);
    // Acknowledgements that keep coming, with data still out, keep it in use.
    for (int k = 0; k < 10; k++) {
        t += 200000;
        Sched_Sent(&L.s[0], 1400, t);
        Sched_Acked(&L.s[0], 1500, 0, 0, 0, t);
        EXPECT_FALSE(Sched_Silent(&L.s[0], t + 250000));
    }
    // A long round trip lengthens the wait: 3 x 200 ms.
    L.s[0].srtt = 200000;
    EXPECT_FALSE(Sched_Silent(&L.s[0], t + 599000));
    EXPECT_TRUE(Sched_Silent(&L.s[0], t + 600001));
    // Nothing outstanding: never silent.
    Sched_Acked(&L.s[0], 0, 1, 0, 0, t);
    EXPECT_FALSE(Sched_Silent(&L.s[0], t + 10000000));
}

TEST(LinkSched, RateRisesWithDeliveryAndFollowsABacklogDown) {
    LINK_SCHED s;
    memset(&s, 0, sizeof(s));
    EXPECT_FLOAT_EQ(Sched_Rate(&s), SCHED_RATE_INIT);
    uint64_t t = T0;
    // 2 MB/s delivered at the path's own round trip: no queue, the estimate
    // rises to it and a step beyond, to be offered more; no further while the
    // delivery stays below the raised estimate.
    t = feed(&s, t, 500, 2000000, 20000, 30000);
    EXPECT_EQ(Sched_Path_Rtt(&s, 0), 20000u);
    EXPECT_NEAR(Sched_Rate(&s), 2000000 * SCHED_RATE_PROBE, 50000);
    // Less delivered, still no queue: the link was given less, the estimate stays.
    t = feed(&s, t, 500, 500000, 20000, 5000);
    EXPECT_NEAR(Sched_Rate(&s), 2000000 * SCHED_RATE_PROBE, 50000);
    // A delivery that keeps up with each raised estimate raises it again.
    LINK_SCHED g;
    memset(&g, 0, sizeof(g));
    uint64_t tg = T0;
    for (int k = 0; k < 10; k++) tg = feed(&g, tg, 50, Sched_Rate(&g), 20000, 30000);
    EXPECT_GT(Sched_Rate(&g), SCHED_RATE_INIT * 1.5f);
    // A standing queue (round trips 40 ms above the path) with a full window
    // in flight: the delivery is the capacity, reached step by step once a
    // backlog has shown the capacity before (the first one is taken at once,
    // see EstimateGrowsByAtMostDoubleUntilABacklogShowsTheCapacity).
    s.measured = 1;
    t = feed(&s, t, 100, 1000000, 60000, 200000);
    EXPECT_LT(Sched_Rate(&s), 2000000);
    EXPECT_GT(Sched_Rate(&s), 1500000);  // at most SCHED_RATE_FALL per interval
    t = feed(&s, t, 3000, 1000000, 60000, 200000);
    EXPECT_NEAR(Sched_Rate(&s), 1000000, 60000);
    // Long round trips with little in flight are no queue: nothing falls.
    const float before = Sched_Rate(&s);
    t = feed(&s, t, 1000, 100000, 60000, 1000);
    EXPECT_FLOAT_EQ(Sched_Rate(&s), before);
    // A backlogged link delivering more than thought: up at once.
    t = feed(&s, t, 200, 3000000, 60000, 400000);
    EXPECT_NEAR(Sched_Rate(&s), 3000000, 150000);
}

// Before a backlog has shown a link's capacity its estimate at most doubles
// per interval, whatever one interval delivered (a rate limiter's bucket,
// full after a pause, passes a burst at once); once a backlog has shown it,
// a delivery without a queue raises the estimate at once.
TEST(LinkSched, EstimateGrowsByAtMostDoubleUntilABacklogShowsTheCapacity) {
    LINK_SCHED s;
    memset(&s, 0, sizeof(s));
    uint64_t t = feed(&s, T0, 10, 1000000, 20000, 1000);  // opens the first interval
    float prev = Sched_Rate(&s);
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        t = feed(&s, t, 50, 2000000, 20000, 30000);  // 16 times the starting estimate, no queue
        EXPECT_NEAR(Sched_Rate(&s), prev * SCHED_START_GAIN, 1.0f);
        prev = Sched_Rate(&s);
    }
    EXPECT_FALSE(s.measured);
    // A standing queue with a full window in flight: the capacity shows, and
    // the estimate, doubled past it, falls to it at once.
    t = feed(&s, t, 100, 1000000, 60000, 200000);
    EXPECT_TRUE(s.measured);
    EXPECT_NEAR(Sched_Rate(&s), 1000000, 60000);
    // Then a delivery well above the estimate, without a queue, lifts it at once.
    const float known = Sched_Rate(&s);
    t = feed(&s, t, 60, 4 * known, 20000, 30000);
    EXPECT_NEAR(Sched_Rate(&s), 4 * known * SCHED_RATE_PROBE, 0.1f * known);
}

// An overrun link's queue drops what it cannot carry, and the peer's
// acknowledged position passes over those bytes: only its loss report tells
// them from delivered ones.  10 ms acknowledgements of 5 MB/s sent into a
// 1.25 MB/s link with a standing queue; the report rises by each missing
// byte / DROPS_FADE and decays over DROPS_FADE, as the peer keeps it.
TEST(LinkSched, BytesThePeerReportsMissingAreNotDelivered) {
    const struct {
        bool reported;
        double rate;
    } cases[] = {{true, 1250000}, {false, 5000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        LINK_SCHED s;
        memset(&s, 0, sizeof(s));
        uint64_t t = T0;
        double drops = 0;
        for (int k = 0; k < 300; k++) {
            t += 10000;
            drops = drops * (1.0 - 0.01 / DROPS_FADE) + 37500 / DROPS_FADE;
            s.drops = c.reported ? (float)drops : 0.0f;
            Sched_Sent(&s, 1400, t);
            Sched_Acked(&s, 50000, 0, k ? 60000 : 10000, 400000, t);
        }
        EXPECT_NEAR(Sched_Rate(&s), c.rate, c.rate * 0.12);
    }
}

// A link whose estimate lies above what it carries (8 MB/s against 5.9
// delivered) never has the estimate's round trip in flight: it drops first.
// With loss in the interval and its queue standing near full, the delivery
// is its capacity and the estimate follows it down -- once a backlog has
// shown the capacity before; loss alone (it may be random), or a queue short
// of full, or a link still starting up, leave it.
TEST(LinkSched, OverestimatedLinkThatQueuesAndLosesFallsToItsDelivery) {
    struct Row {
        const char *what;
        uint64_t path;       // us
        uint64_t queue;      // us the interval's least round trip stands above the path
        uint64_t in_flight;  // bytes: above the delivery's round trip, below the estimate's
        bool lossy;
        bool measured;
        bool falls;
    } rows[] = {
        {"150 ms link, near-full queue and loss", 148000, 52000, 1050000, true, true, true},
        {"the same without loss", 148000, 52000, 1050000, false, true, false},
        {"the same before any backlog showed the capacity", 148000, 52000, 1050000, true, false, false},
        {"24 ms link, near-full queue and loss", 24000, 30000, 160000, true, true, true},
        {"24 ms link, a queue short of full and loss", 24000, 20000, 160000, true, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LINK_SCHED s;
        memset(&s, 0, sizeof(s));
        s.rate = 8000000;
        s.measured = r.measured;
        uint64_t t = feed(&s, T0, 300, 1000000, r.path, 20000);  // the path, nothing queued
        ASSERT_FLOAT_EQ(Sched_Rate(&s), 8000000);
        double drops = 0;
        for (int k = 0; k < 300; k++) {
            t += 10000;
            // 5.9 MB/s delivered; the acknowledged position also passes over
            // 0.3 MB/s lost, which the report counts.
            if (r.lossy) drops = drops * (1.0 - 0.01 / DROPS_FADE) + 3000 / DROPS_FADE;
            s.drops = (float)drops;
            Sched_Sent(&s, 1400, t);
            Sched_Acked(&s, r.lossy ? 62000 : 59000, 0, r.path + r.queue, r.in_flight, t);
        }
        if (r.falls)
            EXPECT_NEAR(Sched_Rate(&s), 5900000, 400000);
        else
            EXPECT_FLOAT_EQ(Sched_Rate(&s), 8000000);
    }
}

// A queue measured on a link counts until a new measurement could have come
// (one interval), then drains in real time: a link given nothing meanwhile
// is not shut out for ever by an old queue.
TEST(LinkSched, MeasuredQueueDrainsOnceNoLongerMeasured) {
    LINK_SCHED s;
    memset(&s, 0, sizeof(s));
    s.min_rtt = 20000;
    s.rate = 1000000;
    s.qdelay = 40000;
    s.ts_qdelay = T0;
    const SCHED_LINK_VIEW v = {1, 0, 0};
    struct Row {
        uint64_t after, arrival;
    } rows[] = {
        {10000, 50000},                        // within the interval: all of it
        {SCHED_RATE_INTERVAL + 10000, 40000},  // 10 ms drained
        {SCHED_RATE_INTERVAL + 40000, 10000},  // gone: the path's one-way only
        {SCHED_RATE_INTERVAL + 900000, 10000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.after);
        EXPECT_EQ(Sched_Arrival(&s, &v, 0, T0 + r.after), r.arrival);
    }
    // Bytes in flight beyond the path still count after the measurement is gone.
    const SCHED_LINK_VIEW busy = {1, 50000, 0};  // 50 ms at 1 MB/s: 30 ms of queue
    EXPECT_EQ(Sched_Arrival(&s, &busy, 0, T0 + 900000), 40000u);
}

TEST(LinkSched, LeastRoundTripIsKeptOverTwoWindows) {
    LINK_SCHED s;
    memset(&s, 0, sizeof(s));
    uint64_t t = T0;
    Sched_Acked(&s, 0, 1, 30000, 0, t);
    Sched_Acked(&s, 0, 1, 25000, 0, t + 1000);
    EXPECT_EQ(Sched_Path_Rtt(&s, 99), 25000u);
    // Into the next window: the previous least still counts.
    Sched_Acked(&s, 0, 1, 40000, 0, t + SCHED_RTT_WINDOW + 2000);
    EXPECT_EQ(Sched_Path_Rtt(&s, 99), 25000u);
    // Two windows on, a path that got longer shows.
    Sched_Acked(&s, 0, 1, 45000, 0, t + 2 * SCHED_RTT_WINDOW + 4000);
    EXPECT_EQ(Sched_Path_Rtt(&s, 99), 40000u);
    LINK_SCHED none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(Sched_Path_Rtt(&none, 99), 99u);
}

// A round trip under half the least so far is a wrong match when read from
// an acknowledged position, and is ignored; an echoed time stamp is taken,
// so that a first round trip read twice too long (the answer to the first
// ping held back at the far end) does not turn every true one away.
TEST(LinkSched, ShortRoundTripsAreTakenFromEchoesOnly) {
    LINK_SCHED s;
    memset(&s, 0, sizeof(s));
    uint64_t t = T0;
    Sched_Acked(&s, 0, 1, 302000, 0, t, 1);  // 150 ms path, first answer late
    for (int i = 1; i <= 5; i++) Sched_Acked(&s, 0, 1, 150000, 0, t + i * 10000);
    EXPECT_EQ(Sched_Path_Rtt(&s, 0), 302000u);
    Sched_Acked(&s, 0, 1, 150500, 0, t + 60000, 1);
    EXPECT_EQ(Sched_Path_Rtt(&s, 0), 150500u);
    Sched_Acked(&s, 0, 1, 150000, 0, t + 70000);  // now within range
    EXPECT_EQ(Sched_Path_Rtt(&s, 0), 150000u);
    Sched_Acked(&s, 0, 1, 400, 0, t + 80000);  // a wrong match
    EXPECT_EQ(Sched_Path_Rtt(&s, 0), 150000u);
}

}  // namespace

namespace {

TEST(LinkSched, SpreadGivesEachLinkItsShareOfTheBytes) {
    Links L;
    const float rate[3] = {2500000, 3750000, 6250000};  // 20, 30, 50 Mbit/s
    for (int i = 0; i < 3; i++) {
        L.s[i].rate = rate[i];
        L.s[i].backlogged = 1;  // measured: the shares are the estimates themselves
        L.s[i].min_rtt = 10000 * (1 + 2 * i);
    }
    int count[3] = {0, 0, 0};
    for (int k = 0; k < 10000; k++) {
        int li = Sched_Pick_Spread(L.s, L.v, 3, nullptr, T0);
        ASSERT_GE(li, 0);
        count[li]++;
        Sched_Sent(&L.s[li], 1400, T0);
    }
    EXPECT_NEAR(count[0], 2000, 20);
    EXPECT_NEAR(count[1], 3000, 20);
    EXPECT_NEAR(count[2], 5000, 20);
    // A link without a standing queue is offered more than its estimate, so
    // that an estimate too low can grow.
    L.s[0].backlogged = 0;
    int n0 = 0;
    for (int k = 0; k < 10000; k++) {
        int li = Sched_Pick_Spread(L.s, L.v, 3, nullptr, T0);
        n0 += li == 0;
        Sched_Sent(&L.s[li], 1400, T0);
    }
    EXPECT_NEAR(n0, 10000 * 1.25 * 20 / (1.25 * 20 + 80), 40);
    // A link that loses 2 % of what it carries gets half its share; one that
    // loses a fifth, a tenth of it.
    struct Row {
        float loss, factor;
    } rows[] = {{0.02f, 0.5f}, {0.2f, 0.1f}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.loss);
        L.s[0].backlogged = 1;
        L.s[2].loss = r.loss;
        int n2 = 0;
        for (int k = 0; k < 10000; k++) {
            int li = Sched_Pick_Spread(L.s, L.v, 3, nullptr, T0);
            n2 += li == 2;
            Sched_Sent(&L.s[li], 1400, T0);
        }
        EXPECT_NEAR(n2, 10000 * 50 * r.factor / (50 + 50 * r.factor), 40);
    }
}

TEST(LinkSched, SpreadSkipsSilentAndOverrunLinksAndNeverBurstsOnReturn) {
    Links L;
    for (int i = 0; i < 2; i++) {
        L.s[i].rate = 1000000;
        L.s[i].backlogged = 1;
        L.s[i].min_rtt = L.s[i].srtt = 20000;
    }
    uint64_t t = T0;
    Sched_Sent(&L.s[1], 1400, t);  // link 1 waits for an acknowledgement that never comes
    t += 400000;
    ASSERT_TRUE(Sched_Silent(&L.s[1], t));
    for (int k = 0; k < 1000; k++) {
        int li = Sched_Pick_Spread(L.s, L.v, 2, nullptr, t);
        ASSERT_EQ(li, 0);
        Sched_Sent(&L.s[li], 1400, t);
    }
    // Back: it shares again, without first taking the 1000 packets it missed.
    Sched_Acked(&L.s[1], 1400, 1, 0, 0, t);
    int run = 0, longest = 0;
    for (int k = 0; k < 1000; k++) {
        int li = Sched_Pick_Spread(L.s, L.v, 2, nullptr, t);
        run = li == 1 ? run + 1 : 0;
        if (run > longest) longest = run;
        Sched_Sent(&L.s[li], 1400, t);
    }
    EXPECT_LE(longest, 1 + (int)(SCHED_SPREAD_SLACK * 1000000 / 1400));
    // 100 ms of queue on link 0 (beyond SCHED_MAX_QUEUE): link 1 alone while it is below.
    L.v[0].in_flight = 120000;
    for (int k = 0; k < 50; k++) {
        int li = Sched_Pick_Spread(L.s, L.v, 2, nullptr, t);
        ASSERT_EQ(li, 1);
        Sched_Sent(&L.s[li], 1400, t);
    }
    int excl[3] = {1, -1, -1};
    EXPECT_EQ(Sched_Pick_Spread(L.s, L.v, 2, excl, t), 0);  // overrun, but the only one left
    L.v[0].usable = 0;
    EXPECT_EQ(Sched_Pick_Spread(L.s, L.v, 2, excl, t), -1);
}

}  // namespace
