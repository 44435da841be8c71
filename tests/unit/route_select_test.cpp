// Route selection (both algorithms, all selectors), flow binding with its
// rebalancing, and the per-cycle session maintenance.  The current algorithm
// is also compared with a deliberately plain reference over many random link
// sets.
#include "bonding/route_select.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/fake_clock.h"
#include "tunnel/server.h"

namespace {

// The size matters to unsigned arithmetic: NOW - PING_TIMEOUT cannot wrap, and a stored time of 0
// counts as long past, which the bind tests use to free a slot for switching.
const uint64_t NOW = 1000000000000ULL;  // us; far beyond every time-out

// One link as a test describes it; times in us, speeds in bytes/s.
struct LinkSetup {
    // A default LinkSetup is a link that is down yet bindable, so the tests use LinkSetup()
    // wherever they need a dead link.
    bool udp = false, tcp = false;  // connection usable
    uint64_t udp_delay = 0, tcp_delay = 0;
    uint64_t udp_gap = 0, tcp_gap = 0;
    // A max_speed of -1 means the link has no ceiling, so it must not be read as a very low one.
    float limit = 0, drops = 0, speed = 0, real = 0, requested = 0, max_speed = -1;
    int prio = LINK_PRIORITY_NORMAL;
    int use_for_bind = 1;
    bool udp_stale = false;  // established, but its last ping answer is PING_TIMEOUT old
};

// Copies a description into a real link. Only the fields written here are reset between cases; the
// session count and the client's session table keep what earlier calls left in them.
void apply(QLN_LINK &l, const LinkSetup &s) {
    // A stale link keeps the established state on purpose, so that the age of its last ping answer
    // is the one thing that makes it unusable.
    l.udp_state = (s.udp || s.udp_stale) ? LINK_ESTABLISHED : LINK_INACTIVE;
    l.tcp_state = s.tcp ? (LINK_CONNECTED | LINK_ESTABLISHED) : LINK_INACTIVE;
    // The stale time is exactly PING_TIMEOUT old, not more. The "stale ping" case expects such a
    // link to be unusable, so the boundary itself already counts as timed out.
    l.conn_udp.ts_last_ping_recv = s.udp_stale ? NOW - PING_TIMEOUT : (s.udp ? NOW : 0);
    l.conn_tcp.ts_last_ping_recv = s.tcp ? NOW : 0;
    // The selection takes half of the ping time as the one-way delay, hence the doubling: a
    // described delay of 10000 us is stored as a ping time of 20000 us.
    l.conn_udp.ping_time = 2 * s.udp_delay;
    l.conn_tcp.ping_time = 2 * s.tcp_delay;
    // The gap is bytes sent minus bytes received. With the received side held at 0, the sent count
    // is the gap itself.
    l.conn_udp.local_bytes_sent = s.udp_gap;
    l.conn_udp.local_bytes_recv = 0;
    l.conn_tcp.local_bytes_sent = s.tcp_gap;
    l.conn_tcp.local_bytes_recv = 0;
    l.upload_speed_limit = s.limit;
    l.upload_drops = s.drops;
    l.upload_speed = s.speed;
    l.upload_real_speed = s.real;
    l.upload_requested_speed = s.requested;
    l.upload_max_speed = s.max_speed;
    l.priority = s.prio;
    l.use_for_bind = s.use_for_bind;
}

// Gives each test a fresh client under a stopped clock. The scheduler choice is a global that
// SetUp sets and TearDown does not put back; the random source and the clock are restored.
class RouteTest : public ::testing::Test {
  protected:
    QLN_CLIENT *c = nullptr;
    void SetUp() override {
        // The clock is stopped before the client is built, so that a time read during construction
        // is already the fake one.
        fake_clock_set(NOW);
        DOWNSTREAM_SCHEDULER = 0;  // the spare-capacity selection
        c = new QLN_CLIENT();
    }
    void TearDown() override {
        delete c;
        // Undoes the replacement made by the weighted choice test; without it, later tests would
        // keep drawing the same fixed number.
        route_rand = rand;
        fake_clock_release();
    }
    // Describes the client's links from index 0 up and sets max_links to match. At most MAX_LINKS
    // entries fit. Links beyond the new count keep old values, but session bindings also survive,
    // so a test that reuses the client must clear those itself.
    void links(const std::vector<LinkSetup> &setups) {
        c->max_links = (int)setups.size();
        for (size_t i = 0; i < setups.size(); i++) apply(c->links[i], setups[i]);
    }
    // Result of one selection; tcp/udp stay at -7 when nothing was written.
    struct Pick {
        int link, tcp, udp, amount;
    };
    // Runs one selection and gathers the return value and the three outputs. excl may hold up to
    // MAX_LINKS entries and is copied as it stands, so a negative entry in the middle reaches the
    // selection too.
    Pick pick(int proto, int selector, unsigned hash, int alg, const std::vector<int> &excl = {}) {
        IP_ETH_INFO info;
        info.ip_proto = proto;
        int ex[MAX_LINKS + 1];
        // Filling with -1 first supplies the terminator of the exclusion list. The one extra
        // element keeps a terminator in place even when MAX_LINKS entries are given.
        for (int &e : ex) e = -1;
        for (size_t i = 0; i < excl.size(); i++) ex[i] = excl[i];
        // These start values are no valid results, so an output that was left unwritten shows up
        // in the comparison instead of passing as 0.
        Pick p = {-9, -7, -7, -7};
        p.link = c->Find_Best_Route(&info, &p.tcp, &p.udp, ex, selector, hash, alg, &p.amount);
        return p;
    }
};

// With drops and speed left at 0, the spare capacity of such a link is limit - 1; a limit of
// 300000 therefore ranks as 299999.
LinkSetup udp_link(uint64_t delay_ms, float limit) {
    LinkSetup s;
    s.udp = true;
    s.udp_delay = delay_ms * 1000;
    s.limit = limit;
    return s;
}

// --- current algorithm: tables of cases ----------------------------------

TEST_F(RouteTest, CurrentAlgorithmCases) {
    LinkSetup gap_udp = udp_link(10, 900000);
    // One byte above the largest gap allowed; gap_at_limit below sits exactly on it, so the two
    // together pin the comparison as inclusive.
    gap_udp.udp_gap = 1500001;
    LinkSetup gap_both = udp_link(10, 900000);
    gap_both.tcp = true;
    gap_both.tcp_delay = 30000;
    gap_both.udp_gap = 800000;
    gap_both.tcp_gap = 800000;  // 1.6 MB together: over the limit
    LinkSetup gap_at_limit = udp_link(10, 900000);
    gap_at_limit.udp_gap = 1500000;
    // As a preferred link its score is 0 * 1.5 + 500000 = 500000, while the plain rival with limit
    // 400001 scores 400000. The bonus is thus added even when nothing is spare.
    LinkSetup preferred_zero = udp_link(10, 1);  // spare 1 - 0 - (0 + 1) = 0
    preferred_zero.prio = LINK_PRIORITY_PREFERRED;
    LinkSetup tcp_only = udp_link(0, 500000);
    tcp_only.udp = false;
    tcp_only.tcp = true;
    tcp_only.tcp_delay = 20000;
    LinkSetup stale = udp_link(10, 900000);
    stale.udp = false;
    stale.udp_stale = true;
    LinkSetup both_slow_tcp = udp_link(10, 900000);  // delay max(10 ms, 300 ms) = 300 ms
    both_slow_tcp.tcp = true;
    both_slow_tcp.tcp_delay = 300000;
    LinkSetup drops = udp_link(10, 900000);
    drops.drops = 600000;  // spare 299999
    LinkSetup busy = udp_link(10, 900000);
    busy.speed = 700000;  // spare 199999

    // want_amount counts the usable links left after exclusion, not those that pass the delay and
    // gap limits. In the 150 ms case, the UDP limit is 10 + 100 = 110 ms, so the link at 160 ms is
    // dropped, yet the amount stays 2. With TCP the limit is 10 + 200 = 210 ms and the same link
    // wins on spare, 299999 against 99999.
    struct Row {
        const char *name;
        std::vector<LinkSetup> links;
        int proto;
        int selector;
        unsigned hash;
        std::vector<int> excl;
        int want, want_tcp, want_udp, want_amount;
    } rows[] = {
        {"udp within spread: more spare wins", {udp_link(10, 100000), udp_link(50, 300000)}, 17, 0, 0, {}, 1, 0, 1, 2},
        {"udp spread 100 ms: 150 ms slower link left out",
         {udp_link(10, 100000), udp_link(160, 300000)},
         17,
         0,
         0,
         {},
         0,
         0,
         1,
         2},
        {"tcp spread 200 ms: the slower link may win",
         {udp_link(10, 100000), udp_link(160, 300000)},
         6,
         0,
         0,
         {},
         1,
         0,
         1,
         2},
        {"tcp spread: 210 ms slower is out", {udp_link(10, 100000), udp_link(220, 300000)}, 6, 0, 0, {}, 0, 0, 1, 2},
        {"delay exactly at the limit is within",
         {udp_link(0, 100000), udp_link(100, 300000)},
         17,
         0,
         0,
         {},
         1,
         0,
         1,
         2},
        {"gap above the limit is passed over", {udp_link(10, 100000), gap_udp}, 17, 0, 0, {}, 0, 0, 1, 2},
        {"gap at the limit is allowed", {udp_link(10, 100000), gap_at_limit}, 17, 0, 0, {}, 1, 0, 1, 2},
        {"both connections' gaps add up", {udp_link(10, 100000), gap_both}, 17, 0, 0, {}, 0, 0, 1, 2},
        {"no link passes: most spare of the pool", {gap_udp, gap_udp}, 17, 0, 0, {}, 0, 0, 1, 2},
        {"preferred with spare 0 scores 500000 over 400000",
         {udp_link(10, 400001), preferred_zero},
         17,
         0,
         0,
         {},
         1,
         0,
         1,
         2},
        {"drops and speed lower the spare", {drops, busy, udp_link(10, 250000)}, 17, 0, 0, {}, 0, 0, 1, 3},
        {"equal spare: the earlier link", {udp_link(10, 300000), udp_link(20, 300000)}, 17, 0, 0, {}, 0, 0, 1, 2},
        {"both usable: the larger delay counts", {udp_link(10, 100000), both_slow_tcp}, 17, 0, 0, {}, 0, 0, 1, 2},
        {"tcp-only link reports its states", {tcp_only, udp_link(10, 100000)}, 6, 0, 0, {}, 0, 1, 0, 2},
        {"stale ping: not usable", {stale, udp_link(10, 100)}, 17, 0, 7, {}, 1, 0, 1, 1},
        {"excluded link skipped", {udp_link(10, 100000), udp_link(10, 300000)}, 17, 0, 0, {1}, 0, 0, 1, 1},
        {"exclusion ends at the first negative entry",
         {udp_link(10, 100000), udp_link(10, 300000)},
         17,
         0,
         0,
         {-1, 1},
         1,
         0,
         1,
         2},
        {"one usable link: hash into the pool",
         {LinkSetup(), LinkSetup(), udp_link(10, 5)},
         17,
         0,
         12345,
         {},
         2,
         0,
         1,
         1},
        {"no usable link", {LinkSetup(), stale}, 17, 0, 0, {}, -1, -7, -7, 0},
        {"min delay selector ranks like randomly",
         {udp_link(10, 100000), udp_link(50, 300000)},
         17,
         SELECT_MIN_DELAY,
         0,
         {},
         1,
         0,
         1,
         2},
    };
    for (const Row &r : rows) {
        links(r.links);
        Pick p = pick(r.proto, r.selector, r.hash, ROUTE_ALG_CURRENT, r.excl);
        EXPECT_EQ(p.link, r.want) << r.name;
        // When no link is chosen the two states must still be -7: the selection leaves them alone,
        // while the amount is written as 0.
        EXPECT_EQ(p.tcp, r.want_tcp) << r.name;
        EXPECT_EQ(p.udp, r.want_udp) << r.name;
        EXPECT_EQ(p.amount, r.want_amount) << r.name;
    }
}

TEST_F(RouteTest, SelectLoadTakesOnlyLightLinksAtAnyDelay) {
    LinkSetup heavy = udp_link(10, 900000);
    // One byte per second over the load bar of 32000; light_far sits exactly on the bar and is
    // still accepted.
    heavy.speed = 32001;
    LinkSetup light_far = udp_link(900, 100);  // 890 ms slower than the best: any delay counts
    light_far.speed = 32000;
    links({heavy, heavy});
    // Both links are usable, but SELECT_LOAD does not fall back to overloaded ones when no light
    // link exists.
    EXPECT_EQ(pick(17, SELECT_LOAD, 0, ROUTE_ALG_CURRENT).link, -1);
    links({heavy, light_far, heavy});
    Pick p = pick(17, SELECT_LOAD, 0, ROUTE_ALG_CURRENT);
    EXPECT_EQ(p.link, 1);
    // The heavy links are refused as candidates but still counted as usable, hence 3.
    EXPECT_EQ(p.amount, 3);
    // Gap still applies to SELECT_LOAD, and without a candidate it gives -1.
    light_far.udp_gap = 2000000;
    LinkSetup light_far2 = light_far;
    links({light_far, light_far2, udp_link(10, 5)});
    // This has to follow links(), which would overwrite the speed. The link is light and has no
    // gap, so it wins with a spare of only 5 - 0 - (1 + 1) = 3.
    c->links[2].upload_speed = 1;
    EXPECT_EQ(pick(17, SELECT_LOAD, 0, ROUTE_ALG_CURRENT).link, 2);
    // Other selectors would fall back to the whole pool when every link exceeds the gap limit;
    // SELECT_LOAD returns -1 instead.
    links({light_far, light_far2});
    EXPECT_EQ(pick(17, SELECT_LOAD, 0, ROUTE_ALG_CURRENT).link, -1);
}

TEST_F(RouteTest, BoundFlowKeepsItsLinkWhileDown) {
    links({udp_link(10, 900000), LinkSetup(), udp_link(10, 100)});  // link 1 down
    // The flow's slot is the hash modulo the table size. With 197 slots, 633 gives slot 42, so the
    // test covers the reduction as well as the lookup.
    const unsigned hash = 197 * 3 + 42;
    // Written straight into the table, so the binding holds without Bind_Session, its output or
    // its session count.
    c->sessions.bind_link[42] = 1;
    struct Row {
        // A bound answer reports an amount of 1 without counting the links. Free choices report 2,
        // since link 1 is down, and take link 0 for its spare of 899999 against 99.
        int proto, selector, want, want_amount;
    } rows[] = {
        {6, SELECT_RANDOMLY, 1, 1},  // TCP and UDP flows stay bound
        {17, SELECT_RANDOMLY, 1, 1},
        {1, SELECT_RANDOMLY, 0, 2},  // ICMP is not a flow session
        {6, SELECT_LOAD, 0, 2},      // copies are chosen freely
    };
    for (const Row &r : rows) {
        Pick p = pick(r.proto, r.selector, hash, ROUTE_ALG_CURRENT);
        EXPECT_EQ(p.link, r.want) << r.proto << "/" << r.selector;
        EXPECT_EQ(p.amount, r.want_amount) << r.proto << "/" << r.selector;
        if (r.want == 1) {
            // The binding returns the link together with its true states, so both are 0 here; a
            // caller cannot take a returned link to be usable.
            EXPECT_EQ(p.tcp, 0);
            EXPECT_EQ(p.udp, 0);
        }
    }
    // Its exclusion does not matter either: the binding answers at once.
    EXPECT_EQ(pick(17, SELECT_RANDOMLY, hash, ROUTE_ALG_CURRENT, {1}).link, 1);
}

TEST_F(RouteTest, HashPoolsFollowBindFlagAndLoad) {
    LinkSetup down_bindable;  // unusable, but bindable and not overloaded: in the hash pool
    LinkSetup overloaded = udp_link(10, 900000);
    overloaded.speed = 40000;  // 0 * 1.5 + 32000 <= 40000: not at once, but usable
    LinkSetup no_bind = udp_link(10, 900000);
    no_bind.use_for_bind = 0;
    LinkSetup no_bind_down;
    no_bind_down.use_for_bind = 0;
    links({down_bindable, overloaded, no_bind, no_bind_down});
    // Pool in link order: 0 (at once), 1 (usable), 2 (usable); 3 is out.
    struct Row {
        // Three links are in the pool, so hash 3 wraps to link 0 and hash 5 to 5 % 3 = 2. Link 0
        // is down but bindable, which is why it can be chosen with want_udp 0.
        unsigned hash;
        int want, want_udp;
    } rows[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 0, 0}, {5, 2, 1}};
    for (const Row &r : rows) {
        Pick p = pick(6, SELECT_HASH, r.hash, ROUTE_ALG_CURRENT);
        EXPECT_EQ(p.link, r.want) << r.hash;
        EXPECT_EQ(p.udp, r.want_udp) << r.hash;
        // The amount is 2 although the pool holds three, because the down link 0 is in the pool
        // without being usable.
        EXPECT_EQ(p.amount, 2) << r.hash;
    }
    // A client reported speed lifts the load bar: 30000 * 1.5 + 32000 > 40000.
    links({LinkSetup(), overloaded});
    // Both changes must come after links(), which rewrites these fields. Clearing the flag of the
    // down link 0 takes it out of the pool, leaving link 1 alone for hash 0.
    c->links[1].upload_real_speed = 30000;
    c->links[0].use_for_bind = 0;
    EXPECT_EQ(pick(6, SELECT_HASH, 0, ROUTE_ALG_CURRENT).link, 1);
    // Nothing in the pool: -1.
    links({no_bind_down});
    EXPECT_EQ(pick(6, SELECT_HASH, 0, ROUTE_ALG_CURRENT).link, -1);
}

// --- current algorithm against a plain reference ---------------------------

bool ref_usable_udp(const LinkSetup &s) { return s.udp; }
// The reference judges usability from the description, not from the link's state and ping time. It
// ignores udp_stale, so the sets compared with it must not use that flag.
bool ref_usable_tcp(const LinkSetup &s) { return s.tcp; }

// Written straight from the rules: which links may carry the packet, then
// which of those is best.  Returns the link, its states and the usable count.
void reference(const std::vector<LinkSetup> &ls, int proto, int sel, unsigned hash, const std::vector<int> &excl,
               int bound, int *link, int *st, int *su, int *amount) {
    *link = -1;
    // The binding comes before exclusion and usability, as BoundFlowKeepsItsLinkWhileDown
    // requires. Other protocols and selectors skip it even when the slot is bound.
    if (sel == SELECT_RANDOMLY && (proto == 6 || proto == 17) && bound >= 0) {
        *link = bound;
        *st = ref_usable_tcp(ls[bound]);
        *su = ref_usable_udp(ls[bound]);
        *amount = 1;
        return;
    }
    // The exclusion list ends at its first negative entry, so {-1, 1} excludes nothing. An index
    // given twice does no harm.
    std::vector<int> considered;
    for (int i = 0; i < (int)ls.size(); i++) {
        bool ex = false;
        for (int e : excl) {
            if (e < 0) break;
            if (e == i) ex = true;
        }
        if (!ex) considered.push_back(i);
    }
    // Counted before the load, delay and gap rules are applied, because the amount describes
    // usable links and not candidates.
    int available = 0;
    for (int i : considered)
        if (ls[i].udp || ls[i].tcp) available++;
    *amount = available;

    // rated is false for links that entered the hash pool at once; their delay, gap and spare are
    // placeholders and must not be ranked.
    struct Entry {
        int i;
        bool rated;
        uint64_t delay, gap;
        float spare;
    };
    std::vector<Entry> pool;
    for (int i : considered) {
        const LinkSetup &s = ls[i];
        // A bindable link below the load bar enters without being checked for usability. The bar
        // is strict: with real 0 and speed 32000, 32000 > 32000 fails and the link must be usable
        // to get in.
        if (sel == SELECT_HASH && s.use_for_bind && s.real * 1.5f + MAX_MULTI_SPEED > s.speed) {
            pool.push_back({i, false, 0, 0, 0});
            // Skips the entry below; adding the link twice would change the pool size and so shift
            // which link a hash selects.
            continue;
        }
        // Under SELECT_HASH this also takes in usable links that are overloaded or not bindable,
        // so they share the pool with those added at once.
        if (!(s.udp || s.tcp)) continue;
        if (sel == SELECT_LOAD && s.speed > MAX_MULTI_SPEED) continue;
        Entry e = {i, true, 0, 0, 0};
        // With both connections up, traffic may use either, so the slower delay counts and the two
        // gaps are added: 10 ms and 300 ms rate as 300 ms.
        if (s.udp && s.tcp) {
            e.delay = std::max(s.udp_delay, s.tcp_delay);
            e.gap = s.udp_gap + s.tcp_gap;
        } else if (s.udp) {
            e.delay = s.udp_delay;
            e.gap = s.udp_gap;
        } else {
            e.delay = s.tcp_delay;
            e.gap = s.tcp_gap;
        }
        // The spare may be negative: limit 0, drops 50000 and speed 100000 give -150001. Such a
        // link can still be chosen if nothing better remains.
        e.spare = s.limit - s.drops - (s.speed + 1);
        if (s.prio == LINK_PRIORITY_PREFERRED) e.spare = e.spare * PREFERRED_RATIO + PREFERRED_SPEED;
        pool.push_back(e);
    }
    int chosen = -1;
    // A single usable link is taken here without any gap check. The pool may be empty, as when
    // that one link is too busy for SELECT_LOAD; the test for it avoids a modulo by zero, and the
    // branch below then leaves the result at -1.
    if ((sel == SELECT_HASH || available == 1) && !pool.empty()) {
        chosen = pool[hash % pool.size()].i;
    } else {
        // Finds the lowest delay in the pool, starting from a value no test delay reaches. Links
        // are then measured against this fastest one, even if it fails the gap limit itself.
        uint64_t best = 10 * PING_TIMEOUT;
        for (const Entry &e : pool)
            if (e.rated) best = std::min(best, e.delay);
        // Protocols other than TCP, ICMP included, get the narrower UDP spread.
        uint64_t limit = best + (proto == 6 ? ALLOWED_DELAY_SPREAD_TCP : ALLOWED_DELAY_SPREAD_UDP);
        std::vector<Entry> cand;
        for (const Entry &e : pool)
            if ((sel == SELECT_LOAD || e.delay <= limit) && (int64_t)e.gap <= MAX_ALLOWED_GAP) cand.push_back(e);
        // The whole pool is used when the limits leave nobody, for instance when the fastest link
        // fails on its gap and the rest are too slow. Spare alone then decides.
        if (cand.empty() && sel != SELECT_LOAD) cand = pool;
        // Starting from minus infinity rather than 0 lets a link with negative spare win.
        float top = -INFINITY;
        for (const Entry &e : cand)
            if (e.spare > top) {  // strictly more: the first of equals stays
                top = e.spare;
                chosen = e.i;
            }
    }
    // Without a choice the states stay as the caller set them, just as the real selection leaves
    // them.
    if (chosen >= 0) {
        *link = chosen;
        *st = ls[chosen].tcp;
        *su = ls[chosen].udp;
    }
}

TEST_F(RouteTest, CurrentAlgorithmMatchesReferenceOnRandomLinkSets) {
    // A constant seed with a standard generator makes the sequence repeatable, so the round number
    // in a failure message is enough to find the case again.
    std::mt19937 gen(20261220);
    // Draws one of the listed values; repeating a value raises its odds, so {0, 0, 50000} gives 0
    // about two times in three.
    auto any = [&](std::initializer_list<uint64_t> v) { return *(v.begin() + gen() % v.size()); };
    const int selectors[] = {SELECT_RANDOMLY, SELECT_MIN_DELAY, SELECT_HASH, SELECT_LOAD};
    for (int round = 0; round < 4000; round++) {
        int n = 1 + (int)(gen() % MAX_LINKS);
        std::vector<LinkSetup> ls(n);
        for (LinkSetup &s : ls) {
            s.udp = gen() % 3 != 0;
            s.tcp = gen() % 2 == 0;
            // The values are chosen to hit the boundaries: delays can differ by exactly 100 or 200
            // ms, gaps of 700000 and 800000 add up to the limit of 1500000, and the speeds lie
            // just below, on and above the load bar.
            s.udp_delay = any({0, 50000, 100000, 150000, 200000, 250000});
            s.tcp_delay = any({0, 50000, 100000, 200000, 400000});
            s.udp_gap = any({0, 700000, 1500000, 1600000});
            s.tcp_gap = any({0, 800000});
            s.limit = (float)any({0, 1, 100000, 400001, 900000});
            s.drops = (float)any({0, 0, 50000});
            s.speed = (float)any({0, 31999, 32000, 32001, 100000});
            s.real = (float)any({0, 0, 30000});
            s.prio = (int)any({0, 0, 0, 1, 2});
            s.use_for_bind = (int)any({0, 1, 1});
        }
        links(ls);
        int proto = (int)any({6, 17, 1});
        int sel = selectors[gen() % 4];
        unsigned hash = gen() & 0xFFFF;
        // About one round in four has a bound flow. The link is drawn without regard to its state,
        // so bindings to dead or excluded links are compared too.
        int bound = gen() % 4 == 0 ? (int)(gen() % n) : -1;
        // The client is shared by all rounds, so a binding from an earlier one would otherwise
        // decide a later result.
        for (int &b : c->sessions.bind_link) b = -1;
        if (bound >= 0) c->sessions.bind_link[hash % MAX_HASH_SESSIONS] = bound;
        std::vector<int> excl;
        // Elements of a braced list are evaluated left to right, so the draws keep their order.
        // The second entry may be the terminator or repeat the first; with one link, the list
        // excludes everything.
        if (gen() % 3 == 0) excl = {(int)(gen() % n), gen() % 2 ? (int)(gen() % n) : -1};

        // The unwritten marks equal those in pick(), so a round without a choice also checks that
        // both sides left the states alone.
        int want = -9, wt = -7, wu = -7, wa = -7;
        reference(ls, proto, sel, hash, excl, bound, &want, &wt, &wu, &wa);
        Pick p = pick(proto, sel, hash, ROUTE_ALG_CURRENT, excl);
        // Stops at the first difference, since further rounds would mostly repeat the same
        // failure.
        ASSERT_EQ(p.link, want) << "round " << round;
        ASSERT_EQ(p.tcp, wt) << "round " << round;
        ASSERT_EQ(p.udp, wu) << "round " << round;
        ASSERT_EQ(p.amount, wa) << "round " << round;
    }
}

// --- older algorithm --------------------------------------------------------

TEST_F(RouteTest, OldAlgorithmDeterministicSelectors) {
    // The lossy link has the lowest delay of the three, so choosing it under SELECT_MIN_DELAY
    // would show that the loss ratio was ignored.
    LinkSetup a = udp_link(30, 0), b = udp_link(10, 0), lossy = udp_link(5, 0);
    a.drops = 10;
    b.drops = 5;
    a.requested = b.requested = 1000000;  // drop ratios far below 0.2
    lossy.drops = 100;                    // ratio 100 / (requested 0 + 1) >= 0.2
    LinkSetup tcp_fast = udp_link(50, 0);
    tcp_fast.tcp = true;
    // At 1 ms TCP would win, but the UDP delay of 50 ms is the one compared, so the link loses to
    // a 20 ms rival. The current algorithm would take the larger of the two instead.
    tcp_fast.tcp_delay = 1000;  // the UDP delay counts while UDP is usable
    LinkSetup tcp_only = udp_link(0, 0);
    tcp_only.udp = false;
    tcp_only.tcp = true;
    tcp_only.tcp_delay = 20000;
    // Fastest of all, yet left out of the hash pool: with a and b behind it the pool is {1, 2},
    // and hash 1 gives link 2.
    LinkSetup no_bind = udp_link(1, 0);
    no_bind.use_for_bind = 0;
    LinkSetup neg = udp_link(10, 0);
    // Rated as 0 drops, it beats b with its 5. The last part of the test checks that the value is
    // also changed in the link.
    neg.drops = -50;

    struct Row {
        const char *name;
        std::vector<LinkSetup> links;
        int selector;
        unsigned hash;
        std::vector<int> excl;
        int want;
    } rows[] = {
        {"min delay: lowest delay", {a, b}, SELECT_MIN_DELAY, 0, {}, 1},
        {"min delay: lossy link skipped", {a, lossy, b}, SELECT_MIN_DELAY, 0, {}, 2},
        {"min delay: none passes the ratio", {lossy, lossy}, SELECT_MIN_DELAY, 0, {}, -1},
        {"min delay: a single link whatever its losses", {lossy, LinkSetup()}, SELECT_MIN_DELAY, 0, {}, 0},
        {"min delay: udp delay over tcp", {tcp_fast, udp_link(20, 0)}, SELECT_MIN_DELAY, 0, {}, 1},
        {"min delay: tcp delay when udp is down", {tcp_only, udp_link(30, 0)}, SELECT_MIN_DELAY, 0, {}, 0},
        {"min delay: equal delays, the earlier", {udp_link(10, 0), udp_link(10, 0)}, SELECT_MIN_DELAY, 0, {}, 0},
        {"best drops: fewest drops", {a, b, lossy}, SELECT_BEST_DROPS, 0, {}, 1},
        {"best drops: negative counts as 0", {b, neg}, SELECT_BEST_DROPS, 0, {}, 1},
        {"hash: bind flag required", {no_bind, a, b}, SELECT_HASH, 1, {}, 2},
        {"hash: modulo the pool", {a, b, udp_link(1, 0)}, SELECT_HASH, 4, {}, 1},
        {"excluded links are out", {a, b}, SELECT_MIN_DELAY, 0, {1}, 0},
        {"nothing usable", {LinkSetup(), LinkSetup()}, SELECT_RANDOMLY, 0, {}, -1},
    };
    for (const Row &r : rows) {
        links(r.links);
        Pick p = pick(17, r.selector, r.hash, ROUTE_ALG_OLD, r.excl);
        EXPECT_EQ(p.link, r.want) << r.name;
        if (r.want >= 0) {
            EXPECT_EQ(p.udp, r.links[r.want].udp ? 1 : 0) << r.name;
            EXPECT_EQ(p.tcp, r.links[r.want].tcp ? 1 : 0) << r.name;
        }
    }
    // The old algorithm clears a negative drop count in the link itself.
    links({b, neg});
    // The result is not needed here: the call is made for its side effect of raising -50 to 0 in
    // the link, so even a selection can alter link state.
    pick(17, SELECT_BEST_DROPS, 0, ROUTE_ALG_OLD);
    EXPECT_EQ(c->links[1].upload_drops, 0.0f);
}

int fixed_rand_value = 0;
// route_rand takes a plain function, which cannot capture anything, so the number to return is
// kept in a variable beside it.
int fixed_rand() { return fixed_rand_value; }

TEST_F(RouteTest, OldAlgorithmWeightedChoice) {
    route_rand = fixed_rand;
    // speeds 1000 and 3000 (upload_speed + 1): avg = 1.2 * 4000 / 2 = 2400 each.
    LinkSetup s0 = udp_link(10, 0), s1 = udp_link(10, 0);
    s0.speed = 999;
    s1.speed = 2999;
    // link 1's ceiling 1000 * 0.7 = 700 is below its speed: share 700 * 0.7 = 490.
    LinkSetup capped = s1;
    capped.max_speed = 1000;
    // A preferred link without ceiling: every other link gets max 1.0 (share 0.7).
    LinkSetup pref = s0;
    pref.prio = LINK_PRIORITY_PREFERRED;
    // The random number modulo a million picks a point in the sum of the shares, and the walk
    // stops at the first link whose running sum reaches it. For {s0, s1} the sum is 4800, so
    // 500000 gives 2400, still link 0. With the capped link the sum is 2890, and 830000 gives
    // 2398.7, link 0 again; against 4800 it would be 3984, link 1.
    struct Row {
        const char *name;
        std::vector<LinkSetup> links;
        int rnd;
        int want;
        std::vector<float> limits;  // upload_speed_limit of each link after the walk (-1: not visited)
    } rows[] = {
        {"first half", {s0, s1}, 499999, 0, {2400, -1}},
        {"exactly at the first share", {s0, s1}, 500000, 0, {2400, -1}},
        {"second half", {s0, s1}, 500001, 1, {2400, 2400}},
        {"rand above a million wraps", {s0, s1}, 1000000 + 250000, 0, {2400, -1}},
        {"ceiling shrinks the share", {s0, capped}, 830000, 0, {2400, -1}},  // 1 without the ceiling
        {"ceiling: top of the range", {s0, capped}, 999999, 1, {2400, 490}},
        {"preferred link without ceiling", {pref, s1}, 999000, 0, {2400, -1}},
        {"preferred: the others get a sliver", {pref, s1}, 999999, 1, {2400, 0.7f}},
    };
    for (const Row &r : rows) {
        links(r.links);
        // Set after links() so that -1 marks the links the walk did not reach. The algorithm
        // writes each share into upload_speed_limit as it goes.
        for (int i = 0; i < 2; i++) c->links[i].upload_speed_limit = -1;
        fixed_rand_value = r.rnd;
        EXPECT_EQ(pick(17, SELECT_RANDOMLY, 0, ROUTE_ALG_OLD).link, r.want) << r.name;
        for (int i = 0; i < 2; i++) EXPECT_FLOAT_EQ(c->links[i].upload_speed_limit, r.limits[i]) << r.name << " " << i;
    }
}

// --- binding -----------------------------------------------------------------

class BindTest : public RouteTest {
  protected:
    // The base must run first, because links() needs the client. The split mode is a global, and
    // the tests here that bind through Bind_Sessions depend on it being the separate one.
    void SetUp() override {
        RouteTest::SetUp();
        SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_SEPARATELY;
        links({udp_link(10, 500000), udp_link(10, 500000), udp_link(10, 500000)});
    }
    // Slot i carries a one-way flow of rate `up` (download 0).
    void flow(int slot, float up) {
        c->sessions.upload[slot] = up;
        c->sessions.download[slot] = 0;
    }
    // Counts from the slot table rather than the links' counters, so tests can check one against
    // the other.
    int bound_count() {
        int n = 0;
        for (int b : c->sessions.bind_link) n += b >= 0;
        return n;
    }
    // Runs one binding pass and returns what it printed. w holds one weight per link. Output
    // capture cannot be nested, so this must not be called while a test is capturing on its own.
    std::string bind(float *w, float total) {
        testing::internal::CaptureStdout();
        c->Bind_Sessions(w, total);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(BindTest, BindAndUnbindSessionKeepCountsAndPrint) {
    testing::internal::CaptureStdout();
    c->Bind_Session(5, 1);
    c->Bind_Session(5, 1);   // same link: ignored
    c->Bind_Session(6, 3);   // beyond the client's links: ignored
    c->Bind_Session(7, -1);  // ignored
    // A move releases the old link first and then binds the new one, as the printed order shows,
    // which keeps the old link's session count right.
    c->Bind_Session(5, 2);   // moves
    c->Unbind_Session(6);    // not bound: nothing
    c->Unbind_Session(5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Bind session 5 1\nunbind session 5\nBind session 5 2\nunbind session 5\n");
    EXPECT_EQ(c->links[1].amount_sessions, 0);
    EXPECT_EQ(c->links[2].amount_sessions, 0);
    EXPECT_EQ(c->sessions.bind_link[5], -1);
    EXPECT_EQ(c->sessions.last_switch_time[5], NOW);
    // Refused bindings and releases of an unbound slot leave the switch time untouched, so they do
    // not start a waiting period.
    EXPECT_EQ(c->sessions.last_switch_time[6], 0u);
    c->Bind_Session(MAX_HASH_SESSIONS, 0);  // slot out of range: ignored, no crash
    c->Unbind_Session(-1);
}

TEST_F(BindTest, OnlySeparateModeBindsOrReleases) {
    float w[MAX_LINKS] = {500000, 500000, 500000};
    for (int i = 0; i < 8; i++) flow(i, 100000);
    for (int mode : {SPLIT_SESSIONS_OFF, SPLIT_SESSIONS_ON, SPLIT_SESSIONS_DYNAMIC}) {
        SPLIT_TCP_SESSIONS = mode;
        // Bind_Session itself works in any mode; the mode gates the automatic pass. In the second
        // and third round the slot is already on link 0 and the call changes nothing.
        c->Bind_Session(100, 0);                // a binding made earlier stays
        EXPECT_EQ(bind(w, 10.0f), "") << mode;  // even a total that would release everything
        EXPECT_EQ(bind(w, 5000000.0f), "") << mode;
        EXPECT_EQ(bound_count(), 1) << mode;
        EXPECT_EQ(c->sessions.bind_link[100], 0) << mode;
    }
}

TEST_F(BindTest, ReleaseAllBelowThresholds) {
    float w[MAX_LINKS] = {500000, 500000, 500000};
    // Bindings are dropped with fewer than three active flows or a total under 500000. New ones
    // need more than 750000, so a total of 600000 lies between the two and changes nothing.
    struct Row {
        const char *name;
        int active;
        float total;
        bool released;
    } rows[] = {
        {"two active flows", 2, 5000000, true},
        {"total below 0.8 x 625000", 5, 499999, true},
        {"three flows at 600000 keep them", 3, 600000, false},
        {"total exactly 500000 keeps them", 3, 500000, false},
    };
    for (const Row &r : rows) {
        for (int i = 0; i < MAX_HASH_SESSIONS; i++) flow(i, 0);
        for (int i = 0; i < r.active; i++) flow(i, 100000);
        c->Bind_Session(0, 0);
        c->Bind_Session(1, 1);
        testing::internal::CaptureStdout();
        c->Bind_Sessions(w, r.total);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bound_count(), r.released ? 0 : 2) << r.name << out;
        // The counters on the links must follow the slot table, whether the pass released
        // everything or nothing.
        EXPECT_EQ(c->links[0].amount_sessions + c->links[1].amount_sessions, r.released ? 0 : 2) << r.name;
    }
}

TEST_F(BindTest, BindsHeavyOneWayFlowsInProportionToCapacity) {
    // Link 1 has three times the weight of link 0; link 2 none.
    float w[MAX_LINKS] = {250000, 750000, 0};
    for (int i = 0; i < 10; i++) flow(i, 100000);
    flow(3, 50000);                   // below ACTIVE_UPLOAD_START: never bound
    // The ratio of the two directions, 20000 / 100000 = 0.2, is too high to count as one-way. The
    // flow is still active, so it adds to the count of nine but is not bound.
    c->sessions.download[4] = 20000;  // two-way: uni 0.2
    std::string out = bind(w, 1000000);
    // Nine active flows: binding goes on while 2 + bound < 9, so 6 slots
    // are bound (the count starts from 1 when nothing is bound).
    EXPECT_EQ(bound_count(), 6) << out;
    EXPECT_EQ(c->sessions.bind_link[3], -1);
    EXPECT_EQ(c->sessions.bind_link[4], -1);
    EXPECT_EQ(c->links[2].amount_sessions, 0);
    EXPECT_GT(c->links[1].amount_sessions, c->links[0].amount_sessions) << out;
    EXPECT_EQ(c->links[0].amount_sessions + c->links[1].amount_sessions, 6);
    // The first slot goes to the link with the larger weight, not to the first link.
    EXPECT_NE(out.find("Bind session 0 1\n"), std::string::npos) << out;

    // Not above 1.2 x 625000: nothing new is bound.
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) c->Unbind_Session(i);
    // The releases have just stamped the slots, so the clock moves past the interval. Otherwise
    // the waiting time, not the total of exactly 1.2 x 625000, could be what stops the binding.
    fake_clock_advance(SESSION_SWITCH_INTERVAL + 1);
    bind(w, 750000);
    EXPECT_EQ(bound_count(), 0);
}

TEST_F(BindTest, ReleasedSlotWaitsForTheSwitchInterval) {
    float w[MAX_LINKS] = {250000, 750000, 0};
    for (int i = 0; i < 10; i++) flow(i, 100000);
    c->Unbind_Session(0);  // nothing bound: no effect on its time
    // Binding and releasing at once gives slot 0 a fresh switch time, which is how the test makes
    // it alone ineligible.
    c->Bind_Session(0, 0);
    c->Unbind_Session(0);  // slot 0 switched just now
    bind(w, 1000000);
    EXPECT_EQ(c->sessions.bind_link[0], -1);
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) c->Unbind_Session(i);
    fake_clock_advance(SESSION_SWITCH_INTERVAL);  // exactly the interval: not yet past
    // The other slots were stamped by their release just above. Clearing their times leaves them
    // free to bind, so slot 0 is held back by its own age alone.
    for (int i = 1; i < 10; i++) c->sessions.last_switch_time[i] = 0;
    bind(w, 1000000);
    EXPECT_EQ(c->sessions.bind_link[0], -1);
    // One microsecond more takes slot 0 past the interval, which shows the comparison to be
    // strict.
    fake_clock_advance(1);
    for (int i = 1; i < MAX_HASH_SESSIONS; i++) c->Unbind_Session(i);
    for (int i = 1; i < 10; i++) c->sessions.last_switch_time[i] = 0;
    bind(w, 1000000);
    EXPECT_GE(c->sessions.bind_link[0], 0);
}

TEST_F(BindTest, RebalanceReleasesTheLightestSlotOfTheOverloadedLink) {
    // Four slots on link 0, one on link 1, whose weight is four times larger.
    float w[MAX_LINKS] = {200000, 800000, 0};
    // By weight link 0 deserves one of the five bound slots but holds four. Lightest first, its
    // slots are 1, 3, 2 and 0.
    const float rates[] = {90000, 70000, 80000, 75000};
    for (int i = 0; i < 4; i++) {
        flow(i, rates[i]);
        c->Bind_Session(i, 0);
    }
    flow(4, 100000);
    c->Bind_Session(4, 1);
    flow(5, 100000);  // an active unbound flow
    // Slot 1 (lowest rate) is recent, so slot 3 is the lightest one allowed.
    for (int i = 0; i < 5; i++) c->sessions.last_switch_time[i] = 0;
    c->sessions.last_switch_time[1] = NOW;
    std::string out = bind(w, 1000000);
    EXPECT_EQ(c->sessions.bind_link[3], -1) << out;
    EXPECT_EQ(c->sessions.bind_link[1], 0) << out;
    // One pass gives up a single slot here, from four to three, although the weights would call
    // for more.
    EXPECT_EQ(c->links[0].amount_sessions, 3) << out;
    EXPECT_NE(out.find("unbind session 3\n"), std::string::npos) << out;
    // The released slot is not rebound in the same pass (its switch time is now).
    EXPECT_EQ(c->sessions.bind_link[3], -1);
}

TEST_F(BindTest, StaleBindingsAreReleasedOnlyWhileSessionsExceedSpare) {
    float w[MAX_LINKS] = {500000, 500000, 0};
    struct Row {
        const char *name;
        // With six others, the heavy flows outnumber the bound slots plus the spare. With two,
        // only three flows are heavy, slot 2 included, and the weak binding in slot 0 is kept.
        int others;  // further active flows besides the two bound ones
        float up, down;
        bool released;
    } rows[] = {
        {"below the stop rate", 6, 20000, 0, true},
        {"no longer one-way", 6, 100000, 10000, true},
        {"still heavy and one-way", 6, 100000, 0, false},
        {"below the stop rate, but no more flows than bound + spare", 2, 20000, 0, false},
    };
    for (const Row &r : rows) {
        for (int i = 0; i < MAX_HASH_SESSIONS; i++) {
            c->Unbind_Session(i);
            flow(i, 0);
            // Must follow the release, which stamps a bound slot with the present time.
            c->sessions.last_switch_time[i] = 0;
        }
        // Slot 0 on link 0 with the row's rates, slot 2 heavy on link 1: two
        // bound slots, so no rebalancing is due.
        c->Bind_Session(0, 0);
        // Set directly because flow() would put the download at 0, and the second row needs 10000
        // / 100000 = 0.1 to break the one-way condition.
        c->sessions.upload[0] = r.up;
        c->sessions.download[0] = r.down;
        c->Bind_Session(2, 1);
        flow(2, 100000);
        for (int i = 0; i < r.others; i++) flow(10 + i, 100000);
        std::string out = bind(w, 1000000);
        EXPECT_EQ(c->sessions.bind_link[0], r.released ? -1 : 0) << r.name << out;
        // Slot 2 stays heavy and one-way in each row, so losing it would mean the pass released
        // more than the stale binding.
        EXPECT_EQ(c->sessions.bind_link[2], 1) << r.name;
    }
}

// --- per-cycle maintenance ----------------------------------------------------

TEST_F(RouteTest, FirstFadeChangesNothingLaterFadesAge) {
    links({udp_link(10, 1)});
    c->sessions.upload[3] = 90000;
    c->sessions.download[3] = 300;
    // The first cycle has no earlier time to measure from, so it records one and fades nothing.
    // The return value is the number of active flows.
    EXPECT_EQ(Sessions_Begin_Cycle(c), 1);
    EXPECT_EQ(c->sessions.upload[3], 90000.0f);
    EXPECT_EQ(c->sessions.download[3], 300.0f);
    fake_clock_advance(500000);
    EXPECT_EQ(Sessions_Begin_Cycle(c), 1);
    // Half a second takes off a sixth: 90000 * (1 - 0.5 / 3) = 75000.
    EXPECT_FLOAT_EQ(c->sessions.upload[3], 90000.0f * (1 - 0.5f / 3));
    // Without the cap the factor would be 1 - 5 / 3, which is negative; with it, 75000 becomes
    // 50000.
    fake_clock_advance(5000000);  // capped at one second
    Sessions_Begin_Cycle(c);
    EXPECT_FLOAT_EQ(c->sessions.upload[3], 90000.0f * (1 - 0.5f / 3) * (1 - 1.0f / 3));
}

TEST_F(RouteTest, SplitStateSwitch) {
    LinkSetup unlimited = udp_link(10, 1), tiny = udp_link(10, 1), big = udp_link(10, 1);
    // The share is 800000 / 2 / 4 = 100000 bytes/s. A ceiling of 1000 is under it and one of
    // 200000 is not, while unlimited keeps -1 and must stay bindable.
    tiny.max_speed = 1000;   // below 800000 / 2 / 4
    big.max_speed = 200000;  // above it
    struct Row {
        const char *name;
        // The dynamic switch has different bars for on and off: on needs four flows and a total
        // above 625000, but once on it holds with four flows even at a total of 0 and goes off at
        // three.
        int mode, state_before, active;
        float total;
        int want_state;
        int want_bind0, want_bind1;
    } rows[] = {
        {"fixed mode is copied", SPLIT_SESSIONS_SEPARATELY, 1, 9, 800000, 3, 1, 1},
        {"off stays off", SPLIT_SESSIONS_OFF, 1, 9, 800000, 0, 1, 1},
        {"dynamic: on with 4 flows over 625000", SPLIT_SESSIONS_DYNAMIC, 0, 4, 800000, 1, 1, 0},
        {"dynamic: not at exactly 625000", SPLIT_SESSIONS_DYNAMIC, 0, 4, 625000, 0, 1, 1},
        {"dynamic: not with 3 flows", SPLIT_SESSIONS_DYNAMIC, 0, 3, 800000, 0, 1, 1},
        {"dynamic: on stays on with 4 flows", SPLIT_SESSIONS_DYNAMIC, 1, 4, 0, 1, 1, 1},
        {"dynamic: off at 3 flows", SPLIT_SESSIONS_DYNAMIC, 1, 3, 800000, 0, 1, 1},
    };
    for (const Row &r : rows) {
        SPLIT_TCP_SESSIONS = r.mode;
        links({unlimited, tiny});
        // Starts cleared, so that an expected 1 proves the cycle set the flag again rather than
        // just leaving it.
        c->links[1].use_for_bind = 0;
        c->split_state = r.state_before;
        c->total_upload_speed = r.total;
        // The clock stands still in this test, so the fade between rows has no elapsed time and
        // these rates reach the count unchanged.
        for (int i = 0; i < MAX_HASH_SESSIONS; i++) c->sessions.upload[i] = i < r.active ? 100000.0f : 0.0f;
        EXPECT_EQ(Sessions_Begin_Cycle(c), r.active) << r.name;
        EXPECT_EQ(c->split_state, r.want_state) << r.name;
        EXPECT_EQ(c->links[0].use_for_bind, r.want_bind0) << r.name;
        EXPECT_EQ(c->links[1].use_for_bind, r.want_bind1) << r.name;
    }
    // A link whose ceiling clears the even share stays bindable.
    SPLIT_TCP_SESSIONS = SPLIT_SESSIONS_DYNAMIC;
    links({big, tiny});
    // The state must be off beforehand, so that this cycle makes the switch to on and judges the
    // ceilings.
    c->split_state = 0;
    c->total_upload_speed = 800000;
    for (int i = 0; i < 4; i++) c->sessions.upload[i] = 100000.0f;
    Sessions_Begin_Cycle(c);
    EXPECT_EQ(c->split_state, 1);
    EXPECT_EQ(c->links[0].use_for_bind, 1);
    EXPECT_EQ(c->links[1].use_for_bind, 0);
}

// Needs neither client nor clock: no ping time is set, so the state flags, priority and limit
// settle the weight. A TCP-only link counts only above 62500, and a merely connected one weighs 0
// whatever its limit.
TEST(LinkBindWeight, Table) {
    struct Row {
        const char *name;
        int udp_state, tcp_state, prio;
        float limit, want;
    } rows[] = {
        {"udp established", LINK_ESTABLISHED, 0, 0, 1000, 1000},
        {"tcp established above the start rate", 0, LINK_ESTABLISHED | LINK_CONNECTED, 0, 62501, 62501},
        {"tcp established at the start rate", 0, LINK_ESTABLISHED, 0, 62500, 0},
        {"nothing established", LINK_INACTIVE, LINK_CONNECTED, 0, 900000, 0},
        {"preferred", LINK_ESTABLISHED, 0, LINK_PRIORITY_PREFERRED, 1000, 1000 * 1.5f + 500000},
        {"backup is weighed like normal", LINK_ESTABLISHED, 0, LINK_PRIORITY_BACKUP, 1000, 1000},
    };
    for (const Row &r : rows) {
        // A new link for each row keeps a state or priority from carrying over to the next.
        QLN_LINK l;
        l.udp_state = r.udp_state;
        l.tcp_state = r.tcp_state;
        l.priority = r.prio;
        l.upload_speed_limit = r.limit;
        EXPECT_FLOAT_EQ(Link_Bind_Weight(&l), r.want) << r.name;
    }
}

}  // namespace
