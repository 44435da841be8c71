// Link rate control: one cycle of Update_Link from a given link state, as a
// table of numbered cases, and the behaviour over consecutive cycles.
#include "bonding/rate_control.h"

#include <gtest/gtest.h>
#include <math.h>

#include <memory>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "tunnel/server.h"

namespace {

// The rate fields of a link plus the byte counts of its two connections.
struct Rates {
    // Every field starts at 0, so a row names just what matters to its case. For upload_max_speed
    // 0 is a plain starting number; the value that stands for no ceiling is -1, which rows 2, 7
    // and 8 expect.
    float download_drops = 0, upload_drops = 0, upload_drops_last = 0, upload_real_speed = 0, upload_speed_limit = 0,
          download_speed_limit = 0, download_speed = 0, upload_speed = 0, upload_requested_speed = 0,
          upload_max_speed = 0, current_queue = 0;
    // Sent minus received, taken per connection, is what the cycle counts as in flight: 5000 -
    // 1000 on tcp and 300 - 0 on udp give 4300 in row 1.
    uint64_t tcp_sent = 0, tcp_recv = 0, udp_sent = 0, udp_recv = 0;
};

// Overwrites each listed field, zeros included, so the state a cycle starts from comes from the
// row and not from what the link held before.
void load(QLN_LINK *l, const Rates &r) {
    l->download_drops = r.download_drops;
    l->upload_drops = r.upload_drops;
    l->upload_drops_last = r.upload_drops_last;
    l->upload_real_speed = r.upload_real_speed;
    l->upload_speed_limit = r.upload_speed_limit;
    l->download_speed_limit = r.download_speed_limit;
    l->download_speed = r.download_speed;
    l->upload_speed = r.upload_speed;
    l->upload_requested_speed = r.upload_requested_speed;
    l->upload_max_speed = r.upload_max_speed;
    l->current_queue = r.current_queue;
    l->conn_tcp.local_bytes_sent = r.tcp_sent;
    l->conn_tcp.local_bytes_recv = r.tcp_recv;
    l->conn_udp.local_bytes_sent = r.udp_sent;
    l->conn_udp.local_bytes_recv = r.udp_recv;
}

// Expected values after the cycle; NAN = not looked at in that case.
struct Expect {
    // The names match Rates so that check can pair them. upload_drops and the byte counts have no
    // entry here: they are inputs of a cycle, and no row states a result for them.
    float download_drops = NAN, upload_drops_last = NAN, upload_real_speed = NAN, upload_speed_limit = NAN,
          download_speed_limit = NAN, download_speed = NAN, upload_speed = NAN, upload_requested_speed = NAN,
          upload_max_speed = NAN, current_queue = NAN;
};

// Compares with a tolerance relative to the expected value, but never tighter than 1e-4, so an
// expected 0 still has some slack. For want = 4300 the tolerance is 0.43, for 0.15 it is 0.0001.
// EXPECT_NEAR doesn't end the test, so one bad field doesn't hide the others.
void near(const char *what, float got, float want) {
    // Must come before the comparison: a difference with NAN is NAN, which EXPECT_NEAR counts as a
    // failure.
    if (isnan(want)) return;
    float tol = 1e-4f * (fabsf(want) > 1 ? fabsf(want) : 1);
    EXPECT_NEAR(got, want, tol) << what;
}

// A field added to Expect needs a line here as well, or its expected value is silently ignored.
void check(const QLN_LINK *l, const Expect &e) {
    near("download_drops", l->download_drops, e.download_drops);
    near("upload_drops_last", l->upload_drops_last, e.upload_drops_last);
    near("upload_real_speed", l->upload_real_speed, e.upload_real_speed);
    near("upload_speed_limit", l->upload_speed_limit, e.upload_speed_limit);
    near("download_speed_limit", l->download_speed_limit, e.download_speed_limit);
    near("download_speed", l->download_speed, e.download_speed);
    near("upload_speed", l->upload_speed, e.upload_speed);
    near("upload_requested_speed", l->upload_requested_speed, e.upload_requested_speed);
    near("upload_max_speed", l->upload_max_speed, e.upload_max_speed);
    near("current_queue", l->current_queue, e.current_queue);
}

class RateControlTest : public ::testing::Test {
  protected:
    // Built anew for each TEST_F, as gtest makes a fresh fixture object per test, so link state
    // from one test can't reach the next.
    std::unique_ptr<QLN_CLIENT> client{new QLN_CLIENT};
    QLN_LINK *link() { return &client->links[0]; }
};

TEST_F(RateControlTest, DropsDecreaseFollowsTheCycleLength) {
    // 0.1 per 10 ms cycle is a fall of 10 per second, the rate the last test builds its expected
    // value on.
    EXPECT_DOUBLE_EQ(Drops_Decrease(), 0.1);
    CONTROL_SLEEP_INTERVAL = 50000;
    // The fall grows in proportion to the interval: 0.5 at 50000 is the same rate per unit of
    // time.
    EXPECT_DOUBLE_EQ(Drops_Decrease(), 0.5);
}

TEST_F(RateControlTest, OneCycleFromAGivenState) {
    struct Row {
        int n;
        const char *what;
        // The factor that short-memory speeds are multiplied by: 0.99 for a 10 ms cycle, 0 once a
        // cycle exceeds a second. 1.0 means no decay, which lets a row show one rule on its own.
        float diff_time;
        Rates in;
        Expect out;
    };
    // Starts from a default Rates and lets the row's lambda fill in the fields it cares about, so
    // rows needn't spell out the whole struct in order.
    auto rates = [](auto f) {
        Rates r;
        f(r);
        return r;
    };
    // Same pattern for the results: fields the lambda leaves alone stay NAN and are skipped by
    // near.
    auto expect = [](auto f) {
        Expect e;
        f(e);
        return e;
    };
    const Row rows[] = {
        {1, "a cycle of more than a second zeroes the short-memory speeds, keeps the limit, takes the queue whole",
         0.0f, rates([](Rates &r) {
             r.download_speed = 5000, r.upload_speed = 4000, r.upload_real_speed = 3000, r.upload_speed_limit = 2000;
             r.download_speed_limit = 700, r.upload_requested_speed = 900, r.download_drops = 30;
             r.current_queue = 100, r.tcp_sent = 5000, r.tcp_recv = 1000, r.udp_sent = 300, r.udp_recv = 0;
         }),
         expect([](Expect &e) {
             e.download_speed = 0, e.upload_speed = 0, e.upload_real_speed = 0, e.upload_speed_limit = 2000;
             // Long-memory values lose a third of what the short ones lose: with factor 0 they
             // keep 2/3, so 900 becomes 600, and drops go from 30 to 20 and then down the fixed
             // 0.1 to 19.9.
             e.download_speed_limit = 700, e.upload_requested_speed = 600, e.download_drops = 30 * 2.0f / 3 - 0.1f;
             // The queue is a blend, old * factor + in flight * (1 - factor). With factor 0 the
             // old 100 vanishes and the 4300 in flight remains.
             e.current_queue = 4300;
         })},
        {2, "a 10 ms cycle: both capacities rise by 0.99 of the way to the measured speed", 0.99f, rates([](Rates &r) {
             r.upload_real_speed = 10000, r.download_speed = 20000, r.download_speed_limit = 1000;
             r.upload_max_speed = 5000;
         }),
         expect([](Expect &e) {
             // The speed decays first and the capacity then moves towards the decayed value: from
             // 0 to 9900 * 0.99 = 9801, not 10000 * 0.99.
             e.upload_real_speed = 9900, e.upload_speed_limit = 9900 * 0.99f, e.download_speed = 19800;
             e.download_speed_limit = 1000 + 18800 * 0.99f, e.download_drops = 0, e.upload_max_speed = -1;
         })},
        {3, "receive losses above 1 % pull the receive capacity down by 1/30 of the way", 0.99f,
         rates([](Rates &r) { r.download_speed = 1000, r.download_speed_limit = 3000, r.download_drops = 300; }),
         expect([](Expect &e) {
             // Drops end at 299 - 0.1 = 298.9, far above 1 % of the speed of 990, so the capacity
             // sinks by 2010 * 0.99 / 30, about 66, to roughly 2934.
             e.download_drops = 300 * (1 - 0.01f / 3) - 0.1f, e.download_speed = 990;
             e.download_speed_limit = 3000 + (990 - 3000) * 0.99f / 30;
         })},
        {4, "receive losses of 1 % or less leave a capacity above the speed alone", 0.99f,
         rates([](Rates &r) { r.download_speed = 100000, r.download_speed_limit = 300000, r.download_drops = 500; }),
         expect([](Expect &e) { e.download_speed_limit = 300000; })},
        {5, "without decay drops still fall by 0.1", 1.0f, rates([](Rates &r) { r.download_drops = 0.25f; }),
         expect([](Expect &e) { e.download_drops = 0.15f; })},
        {6, "drops never go below 0", 1.0f, rates([](Rates &r) { r.download_drops = 0.05f; }),
         expect([](Expect &e) { e.download_drops = 0; })},
        {7, "no reported losses: no ceiling", 1.0f,
         rates([](Rates &r) { r.upload_requested_speed = 999, r.upload_max_speed = 700; }),
         expect([](Expect &e) { e.upload_max_speed = -1; })},
        {8, "negative reported losses count as none", 1.0f,
         rates([](Rates &r) { r.upload_drops = -50, r.upload_drops_last = -50, r.upload_requested_speed = 999; }),
         expect([](Expect &e) { e.upload_max_speed = -1; })},
        {9, "losses of 0.05 %: 20 % head-room above requested + 1", 1.0f, rates([](Rates &r) {
             // Equal current and last losses mean nothing new was reported, which keeps the
             // capacity cut of row 13 out of this case. The share is 0.5 / (999 + 1) = 0.05 %.
             r.upload_drops = 0.5f, r.upload_drops_last = 0.5f, r.upload_requested_speed = 999;
             r.upload_max_speed = -1;
         }),
         expect([](Expect &e) { e.upload_max_speed = 1200; })},
        {10, "losses of 0.05 % keep a higher ceiling already in force", 1.0f, rates([](Rates &r) {
             // The head-room rule alone would give 1200. At this loss level the ceiling may only
             // rise, so 5000 stays.
             r.upload_drops = 0.5f, r.upload_drops_last = 0.5f, r.upload_requested_speed = 999;
             r.upload_max_speed = 5000;
         }),
         expect([](Expect &e) { e.upload_max_speed = 5000; })},
        {11, "losses of 1 %: 70 % of requested + 1 less the losses", 1.0f, rates([](Rates &r) {
             // At 1 % the ceiling is set outright, even downwards: 5000 gives way to 990 * 0.7 =
             // 693.
             r.upload_drops = 10, r.upload_drops_last = 10, r.upload_requested_speed = 999, r.upload_max_speed = 5000;
         }),
         expect([](Expect &e) { e.upload_max_speed = (1000 - 10) * 0.7f; })},
        {12, "losses beyond the requested speed: a ceiling of 1", 1.0f,
         rates([](Rates &r) { r.upload_drops = 5000, r.upload_drops_last = 5000, r.upload_requested_speed = 999; }),
         expect([](Expect &e) { e.upload_max_speed = 1; })},
        {13, "newly reported losses cut the send capacity by 5 %", 1.0f,
         rates([](Rates &r) { r.upload_drops = 10, r.upload_drops_last = 5, r.upload_speed_limit = 1000; }),
         expect([](Expect &e) { e.upload_speed_limit = 950, e.upload_drops_last = 10; })},
        {14, "fewer losses than last time: no cut", 1.0f,
         rates([](Rates &r) { r.upload_drops = 5, r.upload_drops_last = 10, r.upload_speed_limit = 1000; }),
         expect([](Expect &e) { e.upload_speed_limit = 1000, e.upload_drops_last = 5; })},
        {15, "a confirmation beyond what was sent adds nothing in flight", 0.5f,
         rates([](Rates &r) { r.current_queue = 1000, r.tcp_sent = 100, r.tcp_recv = 500; }),
         expect([](Expect &e) { e.current_queue = 500; })},
        {16, "in flight is summed over both connections, the over-confirmed one as 0", 0.5f,
         rates([](Rates &r) { r.tcp_sent = 100, r.tcp_recv = 500, r.udp_sent = 2000, r.udp_recv = 1000; }),
         expect([](Expect &e) { e.current_queue = 500; })},
        {17, "the requested speed decays over DROPS_FADE", 0.7f,
         rates([](Rates &r) { r.upload_requested_speed = 3000, r.upload_speed = 3000; }),
         expect([](Expect &e) { e.upload_requested_speed = 3000 * (1 - 0.3f / 3), e.upload_speed = 2100; })},
    };
    for (const Row &r : rows) {
        // The checks run inside near, whose line number is the same for every row; the trace adds
        // the case number and text to a failure.
        SCOPED_TRACE(testing::Message() << "case " << r.n << ": " << r.what);
        // A new client per row keeps one case's results out of the next, so rows can be reordered
        // or removed freely.
        std::unique_ptr<QLN_CLIENT> c(new QLN_CLIENT);
        load(&c->links[0], r.in);
        c->Update_Link(&c->links[0], r.diff_time);
        check(&c->links[0], r.out);
    }
}

TEST_F(RateControlTest, SameReportedLossesCutTheCapacityOnce) {
    link()->upload_speed_limit = 1000;
    link()->upload_drops = 20;
    // 20 exceeds the last seen losses, so 1000 falls to 950 and 20 is remembered. The second cycle
    // finds the same number and cuts nothing.
    client->Update_Link(link(), 1.0f);
    client->Update_Link(link(), 1.0f);
    EXPECT_FLOAT_EQ(link()->upload_speed_limit, 950);
    link()->upload_drops = 30;  // a new report with more losses
    client->Update_Link(link(), 1.0f);
    // 30 is above the remembered 20, so a second cut applies to the reduced capacity: 950 * 0.95 =
    // 902.5.
    EXPECT_NEAR(link()->upload_speed_limit, 902.5f, 1e-3);
}

TEST_F(RateControlTest, CeilingMovesThroughTheDeadBand) {
    // Losses at 1 %, then 0.05 % (dead band: only rises), then none.
    link()->upload_requested_speed = 100000;
    link()->upload_drops = 1000;
    client->Update_Link(link(), 1.0f);
    float low = link()->upload_max_speed;
    EXPECT_NEAR(low, (100001 - 1000) * 0.7f, 1);
    link()->upload_drops = 50;
    client->Update_Link(link(), 1.0f);
    // The 0.05 % rule can only raise the ceiling, and 120001 is above the roughly 69301 left by
    // the first cycle, so it takes effect.
    EXPECT_NEAR(link()->upload_max_speed, 1.2f * 100001, 1);
    link()->upload_drops = 0;
    client->Update_Link(link(), 1.0f);
    EXPECT_EQ(link()->upload_max_speed, -1);
}

TEST_F(RateControlTest, SpeedsReadAsBytesPerSecondAtTheCycleRate) {
    // 100 cycles of 10 ms, each adding 1000 bytes sent: 100,000 bytes/s.  With
    // the per-cycle decay of 0.99 the short-memory speed settles near 1000 /
    // 0.01 and the long-memory one, fed length / DROPS_FADE, near the same.
    for (int i = 0; i < 3000; i++) {
        link()->upload_speed += 1000;
        link()->upload_requested_speed += 1000 / DROPS_FADE;
        client->Update_Link(link(), 0.99f);
    }
    // The bytes are added before the decay, so the steady value solves x = (x + 1000) * 0.99,
    // which gives 99000 and not the full 100000.
    EXPECT_NEAR(link()->upload_speed, 99000, 1000);
    // Here a third of the bytes is added and the factor is 1 - 0.01 / 3, which settles near 99667.
    // This slower memory is why the loop runs 3000 cycles: by then only about e^-10 of the
    // starting gap remains.
    EXPECT_NEAR(link()->upload_requested_speed, 99666, 1500);
}

TEST_F(RateControlTest, LossMeasureReadsAsBytesLostPerSecond) {
    // Every 10 ms cycle one 1000-byte packet arrives after 100 bytes went
    // missing: 100,000 bytes/s received and 10,000 bytes/s lost.  The byte-gap
    // accounting adds a third of each gap and the decay takes a third as
    // much, so the loss measure (the metrics' drop bytes per second) settles
    // at the lost rate, less the fixed fall of 10 per second times DROPS_FADE.
    uint64_t pos = 5000;
    for (int i = 0; i < 3000; i++) {
        // The packet is expected at pos but starts 100 bytes later. The call also has to count the
        // 1000 bytes received, since nothing else in the loop feeds download_speed.
        Count_Byte_Gap(link(), pos, pos + 100, 1000);
        // Moves past the 100 missing and the 1000 received bytes, so each cycle sees one new gap
        // of the same size.
        pos += 1100;
        client->Update_Link(link(), 0.99f);
    }
    EXPECT_NEAR(link()->download_speed, 99000, 1000);
    // The fixed fall of 0.1 per cycle is balanced against a decay of 1/300 per cycle, so it lowers
    // the steady value by 30, to about 9970.
    EXPECT_NEAR(link()->download_drops, 10000 - 10 * DROPS_FADE, 150);
}

}  // namespace
