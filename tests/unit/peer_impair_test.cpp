// braidpeer's impairment queue and option parsing.
#include "../../tools/peer/peer_impair.cpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "../../tools/peer/peer_options.cpp"

namespace {

// With every setting at zero and nothing waiting, a packet is handed straight back to the caller.
// The queue keeps no copy, so the next due time stays 0, the value that stands for an empty queue.
TEST(PeerImpair, NoImpairmentPassesAtOnce) {
    static PEER_IMPAIR_QUEUE q;
    Impair_Init(&q, 1);
    PEER_IMPAIR_CFG none = {0, 0, 0};
    uint8_t b[4] = {1, 2, 3, 4};
    for (int i = 0; i < 100; i++) EXPECT_EQ(Impair_Submit(&q, &none, 1000, b, 4), IMPAIR_PASS);
    EXPECT_EQ(Impair_Next_Due(&q), 0u);
}

TEST(PeerImpair, DelayHoldsPacketsInOrderUntilDue) {
    static PEER_IMPAIR_QUEUE q;
    Impair_Init(&q, 7);
    PEER_IMPAIR_CFG c = {0, 10000, 8000};  // 10 ms + up to 8 ms jitter
    uint64_t t0 = 5000000;
    for (int i = 0; i < 50; i++) {
        uint8_t b[2] = {(uint8_t)i, 0xAA};
        // Packets enter 100 us apart while jitter can add up to 8000 us. If packet 0 drew 8000 and
        // packet 1 drew 0, separate due times would be t0+18000 and t0+10100 and would swap them,
        // so the queue has to hold later packets behind earlier ones.
        ASSERT_EQ(Impair_Submit(&q, &c, t0 + (uint64_t)i * 100, b, 2), IMPAIR_QUEUED);
    }
    int len = 0;
    EXPECT_EQ(Impair_Pop_Due(&q, t0 + 9999, &len), nullptr);  // nothing before the fixed delay
    // Jitter varies the delay but never reorders the link.
    int next = 0;
    uint64_t last_due = 0;
    // The last packet enters at t0+4900 and can be due no later than t0+22900, so a sweep up to
    // t0+30000 has room to drain all 50 in steps of 500 us.
    for (uint64_t t = t0; t < t0 + 30000 && next < 50; t += 500) {
        uint8_t *p;
        // One step can release several packets, so this drains until nothing more is due at t. A
        // popped buffer belongs to the caller, who must free it.
        while ((p = Impair_Pop_Due(&q, t, &len))) {
            EXPECT_EQ(len, 2);
            // The first byte is the index stamped at submission, so comparing it with next catches
            // a lost, repeated or reordered packet.
            EXPECT_EQ(p[0], next);
            // Jitter only adds to the fixed delay, so packet 3, for example, may not appear before
            // t0+10300.
            EXPECT_GE(t, t0 + (uint64_t)next * 100 + 10000);
            free(p);
            next++;
        }
        // An empty queue reports 0, which would look like time running backwards after the last
        // pop, so it is mapped to the largest value. Everything was submitted before the sweep, so
        // the head's due time can only move forward.
        EXPECT_GE(Impair_Next_Due(&q) == 0 ? ~0ULL : Impair_Next_Due(&q), last_due);
        last_due = Impair_Next_Due(&q);
    }
    EXPECT_EQ(next, 50);
    EXPECT_EQ(q.count, 0);
}

TEST(PeerImpair, PacketsQueueBehindADelayedOneEvenWithoutDelay) {
    static PEER_IMPAIR_QUEUE q;
    Impair_Init(&q, 3);
    PEER_IMPAIR_CFG slow = {0, 5000, 0}, none = {0, 0, 0};
    uint8_t a = 1, b = 2;
    ASSERT_EQ(Impair_Submit(&q, &slow, 100, &a, 1), IMPAIR_QUEUED);
    // The delay was switched off meanwhile: the next packet must not overtake.
    ASSERT_EQ(Impair_Submit(&q, &none, 200, &b, 1), IMPAIR_QUEUED);
    int len;
    uint8_t *p = Impair_Pop_Due(&q, 5100, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 1);
    free(p);
    p = Impair_Pop_Due(&q, 5100, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 2);
    free(p);
}

TEST(PeerImpair, PacketsLeavingWellAfterTheirDueTimeAreCountedLate) {
    // One packet per row, due at 10 ms; popped when the releasing thread
    // gets to it.  Only a lateness of PEER_IMPAIR_LATE_US or more counts.
    struct Row {
        uint64_t pop_at;
        uint64_t late;
    } rows[] = {{10000, 0}, {10000 + PEER_IMPAIR_LATE_US - 1, 0}, {10000 + PEER_IMPAIR_LATE_US, 1}, {90000, 1}};
    for (const Row &r : rows) {
        static PEER_IMPAIR_QUEUE q;
        // The queue is static and survives from row to row. This resets the late counter;
        // otherwise the last row would read 2 instead of 1.
        Impair_Init(&q, 5);
        PEER_IMPAIR_CFG c = {0, 10000, 0};
        uint8_t b = 7;
        ASSERT_EQ(Impair_Submit(&q, &c, 0, &b, 1), IMPAIR_QUEUED);
        int len = 0;
        uint8_t *p = Impair_Pop_Due(&q, r.pop_at, &len);
        // A late packet is still delivered; lateness is only counted.
        ASSERT_NE(p, nullptr) << r.pop_at;
        free(p);
        // The counter goes up by one per late packet, whatever the size of the delay: 80 ms late
        // still gives 1.
        EXPECT_EQ(q.late, r.late) << r.pop_at;
    }
}

TEST(PeerImpair, LossRateIsNearTheSetting) {
    struct Row {
        float pct;
        // The bounds are wide enough for chance. At 2 percent the mean is 2000 and, for
        // independent drops, the standard deviation about 44, so 300 either way is more than six
        // deviations. Rates of 0 and 100 must be exact.
        int lo, hi;  // accepted drops out of 100000
    } rows[] = {{0, 0, 0}, {2, 1700, 2300}, {0.5f, 380, 620}, {50, 49000, 51000}, {100, 100000, 100000}};
    for (const Row &r : rows) {
        static PEER_IMPAIR_QUEUE q;
        Impair_Init(&q, 12345);
        PEER_IMPAIR_CFG c = {r.pct, 0, 0};
        uint8_t b = 0;
        int drops = 0;
        // There is no delay, so surviving packets pass through and the queue never fills, leaving
        // random loss as the only reason for a drop.
        for (int i = 0; i < 100000; i++) drops += Impair_Submit(&q, &c, 1, &b, 1) == IMPAIR_DROP;
        EXPECT_GE(drops, r.lo) << r.pct;
        EXPECT_LE(drops, r.hi) << r.pct;
    }
}

TEST(PeerImpair, FullQueueDropsAndClearFrees) {
    static PEER_IMPAIR_QUEUE q;
    Impair_Init(&q, 5);
    // A delay of one second, with every packet submitted at time 10, means nothing falls due while
    // the queue fills.
    PEER_IMPAIR_CFG c = {0, 1000000, 0};
    uint8_t b[100] = {0};
    for (int i = 0; i < PEER_IMPAIR_MAX; i++) ASSERT_EQ(Impair_Submit(&q, &c, 10, b, 100), IMPAIR_QUEUED);
    // Overflow has its own result, separate from IMPAIR_DROP, so a caller can tell a full queue
    // from simulated loss.
    EXPECT_EQ(Impair_Submit(&q, &c, 10, b, 100), IMPAIR_FULL);
    Impair_Clear(&q);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(Impair_Next_Due(&q), 0u);
    // A cleared queue takes packets again without another Impair_Init.
    EXPECT_EQ(Impair_Submit(&q, &c, 10, b, 100), IMPAIR_QUEUED);
    Impair_Clear(&q);
}

// The result is in network byte order, so the parsed addresses compared with it must be too.
uint32_t addr(const char *s) { return inet_addr(s); }

TEST(PeerOptions, LinkSpecs) {
    struct Row {
        const char *spec;
        // These columns count only when ok is 1. A prio of 0 is the default, 1 is preferred and 2
        // is backup; port is the destination port, 5000 unless given.
        int ok, udp, tcp, prio, weight, port;
    } rows[] = {
        {"dev=cwan0,src=10.1.0.2,dst=10.2.0.1", 1, 1, 1, 0, 1, 5000},
        {"dev=cwan1,src=10.1.1.2,dst=10.2.1.1,port=6000,proto=udp,prio=backup,weight=5", 1, 1, 0, 2, 5, 6000},
        {"dev=x,src=1.2.3.4,dst=5.6.7.8,proto=TCP,prio=Preferred", 1, 0, 1, 1, 1, 5000},
        {"src=10.1.0.2,dst=10.2.0.1", 0, 0, 0, 0, 0, 0},                          // no device
        {"dev=cwan0,src=10.1.0.2", 0, 0, 0, 0, 0, 0},                             // no server address
        {"dev=cwan0,src=10.1.0.300,dst=10.2.0.1", 0, 0, 0, 0, 0, 0},              // bad address
        {"dev=cwan0,src=10.1.0.2,dst=10.2.0.1,port=0", 0, 0, 0, 0, 0, 0},         // port out of range
        {"dev=cwan0,src=10.1.0.2,dst=10.2.0.1,proto=sctp", 0, 0, 0, 0, 0, 0},     // unknown transport
        {"dev=cwan0,src=10.1.0.2,dst=10.2.0.1,weight=0", 0, 0, 0, 0, 0, 0},       // weight below 1
        {"dev=cwan0,src=10.1.0.2,dst=10.2.0.1,colour=red", 0, 0, 0, 0, 0, 0},     // unknown key
        {"dev=averyveryverylongname,src=1.1.1.1,dst=2.2.2.2", 0, 0, 0, 0, 0, 0},  // name too long for an interface
    };
    for (const Row &r : rows) {
        // Left uninitialised, so defaults such as weight 1 must be written by the parser itself.
        PEER_LINK_CFG l;
        EXPECT_EQ(Peer_Parse_Link(r.spec, &l), r.ok) << r.spec;
        if (!r.ok) continue;
        EXPECT_EQ(l.use_udp, r.udp) << r.spec;
        EXPECT_EQ(l.use_tcp, r.tcp) << r.spec;
        EXPECT_EQ(l.priority, r.prio) << r.spec;
        EXPECT_EQ(l.weight, r.weight) << r.spec;
        EXPECT_EQ(l.dst_port, r.port) << r.spec;
    }
}

TEST(PeerOptions, CommandLineWithImpairmentsAndDefaults) {
    // The first --impair names link 1 before any --link has appeared, so a link index can't be
    // checked against the number of links until the whole command line has been read.
    const char *argv[] = {"braidpeer",
                          "--impair",
                          "link=1,dir=up,loss=2.5,delay=30,jitter=5",
                          "--id",
                          "00de0000c0ffee01",
                          "--addr",
                          "10.200.0.2",
                          "--link",
                          "dev=cwan0,src=10.21.0.2,dst=10.2.0.1",
                          "--link",
                          "dev=cwan1,src=10.21.1.2,dst=10.2.1.1",
                          "--impair",
                          "link=0,loss=1",
                          "--version",
                          "10026"};
    static PEER_OPTIONS o;
    ASSERT_EQ(Peer_Parse_Options((int)(sizeof(argv) / sizeof(argv[0])), (char **)argv, &o), 1);
    // The identifier is read as hexadecimal without a prefix. The version is too: "10026" becomes
    // 0x10026, not decimal 10026, which would be 0x272a.
    EXPECT_EQ(o.client_id, 0x00de0000c0ffee01ULL);
    EXPECT_EQ(o.tunnel_addr, addr("10.200.0.2"));
    EXPECT_EQ(o.n_links, 2);
    EXPECT_EQ(o.version, 0x10026u);
    EXPECT_STREQ(o.inner_dev, "cin0");
    EXPECT_EQ(o.links[0].dst_addr, addr("10.2.0.1"));
    EXPECT_EQ(o.links[0].src_port, 40000);  // default source ports differ per link
    EXPECT_EQ(o.links[1].src_port, 40001);
    // link=1 up only; link=0 both directions.
    EXPECT_FLOAT_EQ(o.links[1].impair[PEER_DIR_UP].loss_pct, 2.5f);
    // Delay and jitter are given in milliseconds and stored in microseconds, so 30 becomes 30000.
    EXPECT_EQ(o.links[1].impair[PEER_DIR_UP].delay_us, 30000u);
    EXPECT_EQ(o.links[1].impair[PEER_DIR_UP].jitter_us, 5000u);
    EXPECT_FLOAT_EQ(o.links[1].impair[PEER_DIR_DOWN].loss_pct, 0.0f);
    EXPECT_FLOAT_EQ(o.links[0].impair[PEER_DIR_UP].loss_pct, 1.0f);
    EXPECT_FLOAT_EQ(o.links[0].impair[PEER_DIR_DOWN].loss_pct, 1.0f);
    EXPECT_EQ(o.parity, 1);
    EXPECT_EQ(o.parity_mode, PARITY_EVERY_GROUP);
}

TEST(PeerOptions, ParityAndSpreadChoices) {
    struct Row {
        std::vector<const char *> extra;
        // Parity on/off and parity mode are separate fields: --no-parity clears the first and
        // leaves an adaptive mode in place. no_protect is inverted, so --protect stores 0. Of two
        // opposing switches, the later one wins.
        int parity, mode, no_protect, equalize;
    } rows[] = {
        {{}, 1, PARITY_EVERY_GROUP, 1, 1},
        {{"--parity", "every"}, 1, PARITY_EVERY_GROUP, 1, 1},
        {{"--parity", "adaptive"}, 1, PARITY_ADAPTIVE, 1, 1},
        {{"--no-parity"}, 0, PARITY_EVERY_GROUP, 1, 1},
        {{"--parity", "adaptive", "--no-parity"}, 0, PARITY_ADAPTIVE, 1, 1},
        {{"--protect"}, 1, PARITY_EVERY_GROUP, 0, 1},
        {{"--protect", "--no-protect"}, 1, PARITY_EVERY_GROUP, 1, 1},
        {{"--no-protect", "--protect", "--parity", "adaptive"}, 1, PARITY_ADAPTIVE, 0, 1},
        {{"--no-equalize"}, 1, PARITY_EVERY_GROUP, 1, 0},
        {{"--no-equalize", "--equalize"}, 1, PARITY_EVERY_GROUP, 1, 1},
    };
    for (const Row &r : rows) {
        std::vector<const char *> a = {"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2"};
        a.insert(a.end(), r.extra.begin(), r.extra.end());
        // Static, so it still holds the previous row's result. Each parse must restore the
        // defaults, or the adaptive mode and disabled parity of one row would leak into the
        // --protect row.
        static PEER_OPTIONS o;
        // The vector has no null pointer after its last element, so the parser must stop at the
        // count it is given.
        ASSERT_EQ(Peer_Parse_Options((int)a.size(), (char **)a.data(), &o), 1) << a.back();
        EXPECT_EQ(o.parity, r.parity) << a.back();
        EXPECT_EQ(o.parity_mode, r.mode) << a.back();
        EXPECT_EQ(o.no_protect, r.no_protect) << a.back();
        EXPECT_EQ(o.equalize, r.equalize) << a.back();
    }
}

TEST(PeerOptions, OffloadSwitches) {
    struct Row {
        std::vector<const char *> extra;
        // The two switches are independent: neither one implies the other.
        int no_offload, no_link_offload;
    } rows[] = {
        {{}, 0, 0},
        {{"--no-offload"}, 1, 0},
        {{"--no-link-offload"}, 0, 1},
        {{"--no-link-offload", "--no-offload"}, 1, 1},
    };
    for (const Row &r : rows) {
        std::vector<const char *> a = {"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2"};
        a.insert(a.end(), r.extra.begin(), r.extra.end());
        static PEER_OPTIONS o;
        ASSERT_EQ(Peer_Parse_Options((int)a.size(), (char **)a.data(), &o), 1) << a.back();
        EXPECT_EQ(o.no_offload, r.no_offload) << a.back();
        EXPECT_EQ(o.no_link_offload, r.no_link_offload) << a.back();
    }
}

TEST(PeerOptions, RefusedCommandLines) {
    struct Row {
        // Each row is a complete command line with one fault. With a single --link the only valid
        // index is 0, so link=1 is refused, and a loss of 101 is above the 100 percent limit.
        std::vector<const char *> argv;
    } rows[] = {
        {{"braidpeer", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2"}},               // no identifier
        {{"braidpeer", "--id", "12"}},                                            // no link
        {{"braidpeer", "--id", "0", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2"}},  // identifier 0
        {{"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2", "--impair", "link=1,loss=5"}},
        {{"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2", "--impair", "link=0,loss=101"}},
        {{"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2", "--bogus", "1"}},
        {{"braidpeer", "--id", "12", "--link"}},  // missing value
        {{"braidpeer", "--id", "12", "--link", "dev=a,src=1.1.1.1,dst=2.2.2.2", "--parity", "sometimes"}},
    };
    for (const Row &r : rows) {
        static PEER_OPTIONS o;
        std::vector<const char *> a = r.argv;
        // Refusal is reported by returning 0 rather than by ending the process, which lets the
        // loop go on to the next row.
        EXPECT_EQ(Peer_Parse_Options((int)a.size(), (char **)a.data(), &o), 0) << a.back();
    }
}

}  // namespace
