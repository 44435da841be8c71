// Flow-session rates: per-packet accounting by slot, ageing by elapsed time,
// the active count.
#include "bonding/sessions.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/functions.h"
#include "support/fake_clock.h"

namespace {

// 100 s in microseconds. Being nonzero, it lets a test tell a recorded time from the 0 that ct
// holds in a new table.
const uint64_t T0 = 100ULL * 1000000ULL;

class SessionsTest : public ::testing::Test {
  protected:
    ACTIVE_SESSIONS s;
    void SetUp() override {
        fake_clock_set(T0);
        // These settings are globals, so they are set again before each test. The expected numbers
        // below depend on them.
        DROPS_FADE = 3.0f;
        ACTIVE_UPLOAD_START = 62500.0f;
    }
};

TEST_F(SessionsTest, NewTableIsEmptyAndUnbound) {
    EXPECT_EQ(s.ct, 0u);
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) {
        EXPECT_EQ(s.bind_link[i], -1);
        EXPECT_EQ(s.upload[i], 0.0f);
        EXPECT_EQ(s.download[i], 0.0f);
        EXPECT_EQ(s.last_switch_time[i], 0u);
    }
    EXPECT_EQ(s.Count_Active_Sessions(), 0);
}

TEST_F(SessionsTest, UpdateAddsAThirdToTheHashSlot) {
    s.Update_Session(5, 300, 0);
    s.Update_Session(5 + MAX_HASH_SESSIONS, 0, 600);  // same slot
    s.Update_Session(65535, 30, 60);                  // 65535 % 197 = 131
    EXPECT_FLOAT_EQ(s.upload[5], 100.0f);
    EXPECT_FLOAT_EQ(s.download[5], 200.0f);
    EXPECT_FLOAT_EQ(s.upload[131], 10.0f);
    EXPECT_FLOAT_EQ(s.download[131], 20.0f);
    // Summing every slot shows that nothing leaked elsewhere: 100 + 200 + 10 + 20 = 330.
    float total = 0;
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) total += s.upload[i] + s.download[i];
    EXPECT_FLOAT_EQ(total, 330.0f);
}

TEST_F(SessionsTest, FadeAgesByElapsedTimeCappedAtOneSecond) {
    s.Update_Session(7, 3000, 6000);
    // ct is still 0 here, so ageing from it would count 100 s, hit the cap and take a third off
    // the values.
    s.Fade_Sessions();  // first call: only the time
    EXPECT_EQ(s.ct, T0);
    EXPECT_FLOAT_EQ(s.upload[7], 1000.0f);
    // The factor is 1 - dt / 3 with dt in seconds, at most 1. Without the cap, the 10 s row would
    // give a negative factor.
    struct Row {
        uint64_t dt_us;
        float factor;
    } rows[] = {{500000, 1.0f - 0.5f / 3.0f}, {0, 1.0f}, {1000000, 2.0f / 3.0f}, {10000000, 2.0f / 3.0f}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.dt_us);
        // The rows share one slot and compound, so each starts from what the previous one left.
        float up = s.upload[7], down = s.download[7];
        fake_clock_advance(r.dt_us);
        s.Fade_Sessions();
        EXPECT_EQ(s.ct, microtime());
        EXPECT_NEAR(s.upload[7], up * r.factor, 1e-3);
        EXPECT_NEAR(s.download[7], down * r.factor, 1e-3);
    }
}

// Fed every control cycle, the value settles at the flow's rate in bytes per second.
TEST_F(SessionsTest, SettlesAtTheRateInBytesPerSecond) {
    const int rate = 200000;  // bytes/s
    s.Fade_Sessions();
    for (int cycle = 0; cycle < 3000; cycle++) {  // 30 s of 10 ms cycles
        // Upload gains 2000 / 3, about 667, per cycle. At 200000 the fade takes the same amount,
        // 200000 * 0.01 / 3, so the value stops growing there.
        s.Update_Session(42, rate / 100, rate / 1000);
        fake_clock_advance(10000);
        s.Fade_Sessions();
    }
    EXPECT_NEAR(s.upload[42], rate, rate * 0.02);
    EXPECT_NEAR(s.download[42], rate / 10, rate / 10 * 0.02);
    EXPECT_EQ(s.Count_Active_Sessions(), 1);
}

TEST_F(SessionsTest, ActiveMeansUploadAboveTheStartValue) {
    // The fields are set directly to place values exactly on and just over the limit. The
    // comparison is strict, so only slots 2 and 3 count.
    s.upload[1] = 62500.0f;  // not above
    s.upload[2] = 62500.5f;
    s.upload[3] = 1e6f;
    s.download[4] = 1e7f;  // download does not count
    EXPECT_EQ(s.Count_Active_Sessions(), 2);
}

}  // namespace
