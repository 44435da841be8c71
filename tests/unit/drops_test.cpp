// The drop counters themselves: names, counting, reset.
#include "runtime/drops.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Casts each value below DROP_REASON_COUNT to a reason to check its name, then drives the counters
// from one thread and from four. The counters are shared by the whole process, so the counting
// test resets them before it starts and again at the end.
TEST(Drops, EveryReasonHasItsOwnLowerSnakeName) {
    std::set<std::string> seen;
    for (int i = 0; i < DROP_REASON_COUNT; i++) {
        std::string n = drop_name((DROP_REASON)i);
        SCOPED_TRACE(n);
        EXPECT_FALSE(n.empty());
        EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
        EXPECT_NE(n.front(), '_');
        EXPECT_TRUE(seen.insert(n).second) << "named twice";
    }
    // Exported names stay as they are.
    EXPECT_STREQ(drop_name(DROP_SHORT_FRAME), "short_frame");
    EXPECT_STREQ(drop_name(DROP_IPV6_OUTER), "ipv6_outer");
    EXPECT_STREQ(drop_name(DROP_NO_BASE_LINK), "no_base_link");
    EXPECT_STREQ(drop_name(DROP_DUPLICATE), "duplicate");
    EXPECT_STREQ(drop_name(DROP_RING_FULL), "ring_full");
    // DROP_REASON_COUNT is one past the last reason, so this and -1 probe both ends of the range.
    EXPECT_STREQ(drop_name(DROP_REASON_COUNT), "unknown");
    EXPECT_STREQ(drop_name((DROP_REASON)-1), "unknown");
    EXPECT_EQ(drop_count(DROP_REASON_COUNT), 0u);
}

TEST(Drops, CountsFromManyThreadsAndResets) {
    drops_reset_for_test();
    // The second argument comes back unchanged and is not the amount added: after this call
    // DROP_LATE stands at 1, not 7.
    EXPECT_EQ(drop(DROP_LATE, 7), 7);
    EXPECT_EQ(drop(DROP_NO_CLIENT, 0), 0);
    const int threads = 4, each = 10000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            for (int i = 0; i < each; i++) drop(DROP_DUPLICATE);
        });
    // Joining first makes the total final: 4 * 10000 = 40000, and a lost increment would leave it
    // short.
    for (auto &t : ts) t.join();
    EXPECT_EQ(drop_count(DROP_DUPLICATE), (uint64_t)threads * each);
    EXPECT_EQ(drop_count(DROP_LATE), 1u);
    EXPECT_EQ(drop_count(DROP_NO_CLIENT), 1u);
    EXPECT_EQ(drop_count(DROP_SHORT_FRAME), 0u);
    drops_reset_for_test();
    for (int i = 0; i < DROP_REASON_COUNT; i++) EXPECT_EQ(drop_count((DROP_REASON)i), 0u) << drop_name((DROP_REASON)i);
}

}  // namespace
