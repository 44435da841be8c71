// IP and domain rules: the rules file reader, longest-prefix look-up over the
// rule store, designators, domain patterns, bad lines and a reload racing
// look-ups on another thread.
#include "policy/ip_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "runtime/fast_db.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "runtime/startup.h"
#include "support/endless_files.h"

namespace {

typedef std::vector<std::vector<int>> GroupSpec;  // up to 4 groups of entries

std::vector<int8_t> make_groups(const GroupSpec &spec) {
    std::vector<int8_t> g(IP_RULES_GROUPS_SIZE, (int8_t)DIRECTION_NONE);
    for (size_t i = 0; i < spec.size(); i++)
        for (size_t e = 0; e < spec[i].size(); e++) g[i * IP_RULES_GROUP_LEN + e] = (int8_t)spec[i][e];
    return g;
}

std::vector<int8_t> as_vector(const int8_t *g) { return std::vector<int8_t>(g, g + IP_RULES_GROUPS_SIZE); }

uint32_t addr_of(const char *dotted) { return inet_addr(dotted); }
uint32_t prefix_mask(int len) { return len == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - len)); }

class Rules : public ::testing::Test {
  protected:
    char dir[64];

    void SetUp() override {
        if (p_ip_rules_db == nullptr) {
            static const uint32_t idx[1] = {IP_RULES_INDEX_VALUE};
            p_ip_rules_db = new FAST_DB(1, idx, nullptr);
        }
        snprintf(tun_interface, sizeof(tun_interface), "tun0");
        snprintf(nat_interface, sizeof(nat_interface), "nat0");
        max_links = 8;
        const char *names[8] = {"wan1", "wan2", "wan3", "lte0", "lte1", "sat0", "sat1", "dsl0"};
        for (int k = 0; k < 8; k++)
            snprintf(qln_links[k].tun_if_name, sizeof(qln_links[k].tun_if_name), "%s", names[k]);
        snprintf(dir, sizeof(dir), "/tmp/ip_rules_test.XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override {
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }

    std::string write_file(const char *name, const std::string &text) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return path;
    }
    void load(const std::string &text) { Reload_IP_Rules(write_file("rules.txt", text).c_str()); }

    // Groups of the rule covering dotted, or an empty vector when none does
    // (and then the caller's array must be untouched).
    std::vector<int8_t> lookup(const char *dotted) {
        int8_t g[IP_RULES_GROUPS_SIZE];
        memset(g, 0x55, sizeof(g));
        if (!Get_IP_Rule(addr_of(dotted), g)) {
            for (int i = 0; i < IP_RULES_GROUPS_SIZE; i++) EXPECT_EQ(g[i], 0x55) << dotted << " entry " << i;
            return {};
        }
        return as_vector(g);
    }
    std::vector<int8_t> dns(const char *host, int *matched = nullptr) {
        int8_t g[IP_RULES_GROUPS_SIZE];
        memset(g, 0x55, sizeof(g));
        int m = Check_DNS_Rule(host, 0, g);
        if (matched) *matched = m;
        return as_vector(g);
    }
};

// ---------------------------------------------------------------------------
// Longest prefix

TEST_F(Rules, LongestPrefixWins) {
    load(
        "10.0.0.0/8 wan1\n"
        "10.1.0.0/16 wan2\n"
        "192.168.1.7 nat0\n"
        "0.0.0.0/0 drop\n");
    struct {
        const char *addr;
        GroupSpec want;
    } cases[] = {
        {"10.1.2.3", {{1}}},  // /16 over /8
        {"10.1.255.255", {{1}}},
        {"10.2.0.1", {{0}}},  // only the /8
        {"10.0.0.0", {{0}}},
        {"192.168.1.7", {{DIRECTION_NAT}}},   // /32
        {"192.168.1.8", {{DIRECTION_DROP}}},  // falls to 0.0.0.0/0
        {"11.1.2.3", {{DIRECTION_DROP}}},
        {"255.255.255.255", {{DIRECTION_DROP}}},
    };
    for (auto &c : cases) EXPECT_EQ(lookup(c.addr), make_groups(c.want)) << c.addr;
    EXPECT_EQ(ip_rules_counters[0], 1u);
    EXPECT_EQ(ip_rules_counters[16], 1u);
    EXPECT_EQ(ip_rules_counters[24], 1u);
    EXPECT_EQ(ip_rules_counters[32], 1u);
    EXPECT_EQ(max_ip_rules, 4);
    EXPECT_EQ(max_dns_rules, 0);
}

TEST_F(Rules, NoCoveringRuleLeavesGroupsUntouched) {
    load("10.0.0.0/8 wan1\n");
    EXPECT_TRUE(lookup("11.0.0.1").empty());
    EXPECT_TRUE(lookup("9.255.255.255").empty());
    EXPECT_FALSE(lookup("10.200.0.1").empty());
}

TEST_F(Rules, AddressIsStoredMaskedAndRepeatsReplace) {
    int8_t g[IP_RULES_GROUPS_SIZE];
    std::vector<int8_t> first = make_groups({{2}}), second = make_groups({{3}, {DIRECTION_TUN}});
    Add_IP_Rule("10.1.2.3/16", first.data());
    ip_rule_lock();
    IP_RULE_REC *r = Find_IP_Rule(addr_of("10.1.0.0"), prefix_mask(16));
    IP_RULE_REC *unmasked = Find_IP_Rule(addr_of("10.1.2.3"), prefix_mask(16));
    IP_RULE_REC *other_len = Find_IP_Rule(addr_of("10.1.0.0"), prefix_mask(24));
    ip_rule_unlock();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->addr, addr_of("10.1.0.0"));
    EXPECT_EQ(r->mask, prefix_mask(16));
    EXPECT_EQ(unmasked, nullptr);
    EXPECT_EQ(other_len, nullptr);

    // The same prefix written again, differently: replaces the groups, no new rule.
    Add_IP_Rule("10.1.0.0/16", second.data());
    ASSERT_EQ(Get_IP_Rule(addr_of("10.1.9.9"), g), 1);
    EXPECT_EQ(as_vector(g), second);
    EXPECT_EQ(ip_rules_counters[16], 1u);
    EXPECT_EQ(p_ip_rules_db->n_objects, 1);
    EXPECT_EQ(max_ip_rules, 1);
}

TEST_F(Rules, RepeatedPrefixInTheFileKeepsTheSecondLine) {
    load("172.16.5.5/12 wan1\n172.16.0.0/12 wan3,drop\n");
    EXPECT_EQ(lookup("172.20.1.1"), make_groups({{2, DIRECTION_DROP}}));
    EXPECT_EQ(ip_rules_counters[20], 1u);
    EXPECT_EQ(max_ip_rules, 1);
}

// Prefix texts that are not a clean "/n": the value after the slash is read
// as a decimal number and the host bits held to 0 ... 32; a destination that
// is not an address becomes 255.255.255.255.
TEST_F(Rules, BadPrefixesAndAddresses) {
    struct {
        const char *text;
        const char *addr;
        int len;
    } cases[] = {
        {"10.9.8.7/40", "10.9.8.7", 32},
        {"10.9.8.7/-3", "0.0.0.0", 0},
        {"10.9.8.7/abc", "0.0.0.0", 0},
        {"10.9.8.7/", "0.0.0.0", 0},
        {"10.9.8.7/99999999999999999999999", "10.9.8.7", 32},
        {"10.9.8.7/-99999999999999999999999", "0.0.0.0", 0},
        {"10.9.8.7/24junk", "10.9.8.0", 24},
        {"1abc", "255.255.255.255", 32},
        {"300.1.1.1/8", "255.0.0.0", 8},
        {"10.9.8.7/8/9", "10.0.0.0", 8},  // cut at the first slash
    };
    for (auto &c : cases) {
        // Each case alone, so that the counts are its own.
        Reload_IP_Rules(write_file("empty.txt", "").c_str());
        ASSERT_EQ(max_ip_rules, 0);
        std::vector<int8_t> g = make_groups({{4}});
        Add_IP_Rule(c.text, g.data());
        ip_rule_lock();
        IP_RULE_REC *r = Find_IP_Rule(addr_of(c.addr), prefix_mask(c.len));
        ip_rule_unlock();
        EXPECT_NE(r, nullptr) << c.text;
        EXPECT_EQ(ip_rules_counters[32 - c.len], 1u) << c.text;
        EXPECT_EQ(max_ip_rules, 1) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Designators

TEST_F(Rules, DesignatorsBecomeEntries) {
    struct {
        const char *group;
        std::vector<int> want;
    } cases[] = {
        {"wan1,drop", {0, DIRECTION_DROP}},
        {"wan2", {1}},
        {"dsl0", {7}},
        {"tun0", {DIRECTION_TUN}},
        {"nat0", {DIRECTION_NAT}},
        {"drop", {DIRECTION_DROP}},
        {"unknown", {DIRECTION_TUN}},
        {"9", {DIRECTION_NAT}},  // above max_links
        {"8", {8}},              // max_links itself stays
        {"7", {7}},
        {"0", {0}},
        {"-1", {DIRECTION_NAT}},
        {"-2", {DIRECTION_TUN}},
        {"-5", {DIRECTION_DROP}},
        {"127", {DIRECTION_NAT}},
        {"99999999999999999999", {DIRECTION_NAT}},
        {"-200", {DIRECTION_TUN}},                          // below what an entry can hold
        {"3x", {3}},                                        // a word beginning with a digit: its decimal value
        {"wan1,,wan2", {0, 1}},                             // empty designators between commas are skipped
        {"0,1,2,3,4,5,6,7,0,1", {0, 1, 2, 3, 4, 5, 6, 7}},  // at most 8
        {"", {}},
    };
    for (auto &c : cases) {
        char text[100];
        snprintf(text, sizeof(text), "%s", c.group);
        char *pa[4] = {text, nullptr, nullptr, nullptr};
        int8_t g[IP_RULES_GROUPS_SIZE];
        memset(g, 0x55, sizeof(g));
        interfaces_to_links(pa, g);
        EXPECT_EQ(as_vector(g), make_groups({c.want})) << c.group;
    }
}

TEST_F(Rules, DesignatorsWithFewerUplinks) {
    max_links = 3;
    struct {
        const char *group;
        std::vector<int> want;
    } cases[] = {
        {"3", {3}},                 // equal to max_links: kept
        {"4", {DIRECTION_NAT}},     // above
        {"lte0", {DIRECTION_TUN}},  // uplink 3 is not declared: an unknown word
        {"wan3", {2}},
    };
    for (auto &c : cases) {
        char text[100];
        snprintf(text, sizeof(text), "%s", c.group);
        char *pa[4] = {text, nullptr, nullptr, nullptr};
        int8_t g[IP_RULES_GROUPS_SIZE];
        interfaces_to_links(pa, g);
        EXPECT_EQ(as_vector(g), make_groups({c.want})) << c.group;
    }
}

TEST_F(Rules, UplinkNamedLikeTheTunDeviceOrDropGivesItsNumber) {
    snprintf(qln_links[5].tun_if_name, sizeof(qln_links[5].tun_if_name), "tun0");
    snprintf(qln_links[6].tun_if_name, sizeof(qln_links[6].tun_if_name), "drop");
    snprintf(qln_links[2].tun_if_name, sizeof(qln_links[2].tun_if_name), "7");
    char text[] = "tun0,drop,7";
    char *pa[4] = {nullptr, text, nullptr, nullptr};
    int8_t g[IP_RULES_GROUPS_SIZE];
    interfaces_to_links(pa, g);
    EXPECT_EQ(as_vector(g), make_groups({{}, {5, 6, 2}}));
}

TEST_F(Rules, FileGroupsQuotedCommaAndMissing) {
    load(
        "10.0.0.0/8 wan1,wan2 \"wan3 lte0\" drop\n"
        "10.1.0.0/16 \"\" tun0\n"
        "10.2.0.0/16\n"
        "10.3.0.0/16 a b c d e-ignored\n");
    EXPECT_EQ(lookup("10.9.9.9"), make_groups({{0, 1}, {2, 3}, {DIRECTION_DROP}}));
    EXPECT_EQ(lookup("10.1.9.9"), make_groups({{}, {DIRECTION_TUN}}));
    EXPECT_EQ(lookup("10.2.9.9"), make_groups({}));  // a rule with no groups at all
    EXPECT_EQ(lookup("10.3.9.9"), make_groups({{DIRECTION_TUN}, {DIRECTION_TUN}, {DIRECTION_TUN}, {DIRECTION_TUN}}));
}

// ---------------------------------------------------------------------------
// Domain rules

TEST_F(Rules, DomainPatternsMatchInFileOrderCaseSensitive) {
    load(
        "# domain rules\n"
        "%.x.y wan2\n"
        "www.example.com drop\n"
        "%.example.com wan1\n"
        "a_c.test nat0\n");
    EXPECT_EQ(max_dns_rules, 4);
    EXPECT_EQ(max_ip_rules, 0);
    struct {
        const char *host;
        int matched;
        GroupSpec want;
    } cases[] = {
        {"w.x.y", 1, {{1}}},
        {"a.b.x.y", 1, {{1}}},
        {"x.y", 0, {}},
        {"W.X.Y", 0, {}},
        {"www.example.com", 1, {{DIRECTION_DROP}}},  // first in file order
        {"mail.example.com", 1, {{0}}},
        {"example.com", 0, {}},
        {"abc.test", 1, {{DIRECTION_NAT}}},
        {"ac.test", 0, {}},
        {"", 0, {}},
    };
    for (auto &c : cases) {
        int m = -1;
        EXPECT_EQ(dns(c.host, &m), make_groups(c.want)) << c.host;
        EXPECT_EQ(m, c.matched) << c.host;
    }
}

// Lines the reader must survive: comments, blank and indented lines, garbage
// bytes, overlong lines and patterns, more domain rules than the table holds.
TEST_F(Rules, BadAndOverlongLines) {
    std::string pat99 = "%" + std::string(94, 'a') + ".com";   // 99 characters: fits
    std::string pat100 = "%" + std::string(95, 'b') + ".com";  // 100: does not
    ASSERT_EQ(pat99.size(), 99u);
    std::string text;
    text += "\n   \n# 10.0.0.0/8 drop\n";
    text += "   \t 10.5.0.0/16   wan2   \n";  // trimmed
    text += std::string("\x01\x02\xff\xfe garbage \x7f\n");
    text += pat99 + " wan3\n";
    text += pat100 + " drop\n";
    // Only the first 499 characters of a line are read: the group behind them is lost.
    text += "10.6.0.0/16" + std::string(495, ' ') + "drop\n";
    text += "10.7.0.0/16 " + std::string(600, 'w') + "\n";  // one overlong designator
    text += "\"unterminated quote wan1\n";
    text += "%.last nat0\n";
    load(text);

    EXPECT_EQ(lookup("10.5.1.1"), make_groups({{1}}));
    EXPECT_EQ(lookup("10.6.1.1"), make_groups({}));
    EXPECT_EQ(lookup("10.7.1.1"), make_groups({{DIRECTION_TUN}}));
    EXPECT_TRUE(lookup("10.8.1.1").empty());  // the commented-out rule
    EXPECT_EQ(dns((std::string(94, 'a') + "x" + std::string(94, 'a') + ".com").c_str()), make_groups({{2}}));
    int m = -1;
    dns(("x" + std::string(95, 'b') + ".com").c_str(), &m);
    EXPECT_EQ(m, 0);  // the overlong pattern was left out
    EXPECT_EQ(dns("a.last"), make_groups({{DIRECTION_NAT}}));
    EXPECT_EQ(dns("unterminated quote wan1"), make_groups({}));  // the quoted value is the pattern, no groups
    // garbage line, pat99, unterminated quote, %.last
    EXPECT_EQ(max_dns_rules, 4);
}

TEST_F(Rules, DomainRulesBeyondTheTableAreIgnored) {
    std::string text;
    for (int i = 0; i < MAX_DNS_RULES + 5; i++) text += "host" + std::to_string(i) + ".test wan1\n";
    text += "10.0.0.0/8 wan2\n";  // IP rules still come in behind them
    load(text);
    EXPECT_EQ(max_dns_rules, MAX_DNS_RULES);
    int m = -1;
    dns("host999.test", &m);
    EXPECT_EQ(m, 1);
    dns("host1000.test", &m);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(lookup("10.1.1.1"), make_groups({{1}}));
}

// ---------------------------------------------------------------------------
// Reload

TEST_F(Rules, ReloadReplacesBothStoresAndAMissingFileKeepsThem) {
    load("10.0.0.0/8 wan1\n10.1.0.0/16 wan2\n%.a.test wan1\n%.b.test wan2\n%.c.test wan3\n");
    ASSERT_EQ(max_ip_rules, 2);
    ASSERT_EQ(max_dns_rules, 3);

    Reload_IP_Rules((std::string(dir) + "/no-such-file").c_str());
    Reload_IP_Rules("");
    EXPECT_EQ(lookup("10.1.1.1"), make_groups({{1}}));
    EXPECT_EQ(max_dns_rules, 3);

    load("192.168.0.0/16 drop\n%.z.test nat0\n");
    EXPECT_TRUE(lookup("10.1.1.1").empty());
    EXPECT_TRUE(lookup("10.200.1.1").empty());
    EXPECT_EQ(lookup("192.168.3.4"), make_groups({{DIRECTION_DROP}}));
    EXPECT_EQ(max_ip_rules, 1);
    EXPECT_EQ(ip_rules_counters[24], 0u);
    EXPECT_EQ(ip_rules_counters[16], 1u);
    EXPECT_EQ(p_ip_rules_db->n_objects, 1);
    EXPECT_EQ(max_dns_rules, 1);
    int m = -1;
    dns("x.a.test", &m);
    EXPECT_EQ(m, 0);  // beyond the new count
    EXPECT_EQ(dns("x.z.test"), make_groups({{DIRECTION_NAT}}));
    EXPECT_TRUE(Rules_Loaded());

    load("# nothing\n");
    EXPECT_EQ(max_ip_rules, 0);
    EXPECT_EQ(max_dns_rules, 0);
    EXPECT_FALSE(Rules_Loaded());
    EXPECT_EQ(p_ip_rules_db->n_objects, 0);
}

TEST_F(Rules, EndlessOrSpecialRulesFileKeepsTheRulesInForce) {
    load("10.0.0.0/8 wan1\n%.a.test wan2\n");
    EndlessFiles endless(dir);
    for (const auto &e : endless.entries) {
        testing::internal::CaptureStderr();
        Reload_IP_Rules(e.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "rules file " + e.path + e.refusal);
        EXPECT_EQ(lookup("10.1.1.1"), make_groups({{0}})) << e.path;
        EXPECT_EQ(max_dns_rules, 1) << e.path;
    }
}

// Look-ups on another thread while the main thread swaps between two rule
// files.  Mid-reload a look-up may find no rule, or a shorter prefix whose
// longer one is not back yet, but always the whole groups of one rule of one
// of the two files, never a torn mixture; afterwards the last file is in
// force exactly.
TEST_F(Rules, ReloadWhileLookupsRun) {
    std::string a, b;
    for (int i = 0; i < 200; i++) {
        a += "10." + std::to_string(i) + ".0.0/16 wan1,wan2 drop\n";
        b += "10." + std::to_string(i) + ".0.0/16 lte0 tun0\n";
    }
    a += "10.0.0.0/8 wan3\n";
    b += "10.0.0.0/8 sat0\n";
    std::string fa = write_file("a.txt", a), fb = write_file("b.txt", b);
    Reload_IP_Rules(fa.c_str());

    const std::vector<int8_t> ga16 = make_groups({{0, 1}, {DIRECTION_DROP}}),
                              gb16 = make_groups({{3}, {DIRECTION_TUN}});
    const std::vector<int8_t> ga8 = make_groups({{2}}), gb8 = make_groups({{5}});
    std::atomic<bool> stop(false);
    std::atomic<long> lookups(0), bad(0), hits(0);
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (long n = 0; n < 50000000 && !stop.load() && std::chrono::steady_clock::now() < until; n++) {
            const uint32_t addr = htonl((10u << 24) | ((uint32_t)(n % 256) << 16) | (uint32_t)(n & 0xFFFF));
            int8_t g[IP_RULES_GROUPS_SIZE];
            if (Get_IP_Rule(addr, g)) {
                hits++;
                std::vector<int8_t> v = as_vector(g);
                if (v != ga16 && v != gb16 && v != ga8 && v != gb8) bad++;
            }
            lookups++;
        }
    });
    // Let the reader get going first, so that the reloads overlap it.
    for (int i = 0; i < 2000 && lookups.load() < 1000; i++) usleep(1000);
    for (int round = 0; round < 20; round++) Reload_IP_Rules((round % 2 ? fa : fb).c_str());
    stop = true;
    reader.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    // The last reload was file a.
    EXPECT_EQ(lookup("10.3.1.1"), ga16);
    EXPECT_EQ(lookup("10.250.1.1"), ga8);
    EXPECT_EQ(max_ip_rules, 201);
    EXPECT_EQ(p_ip_rules_db->n_objects, 201);
}

// The main loop re-reads the rules on a reload signal, not on the periodic
// configuration reload.
TEST_F(Rules, MainLoopReloadsTheRulesOnSignalOnly) {
    std::string path = write_file("main_loop.txt", "10.0.0.0/8 wan1\n");
    snprintf(IP_RULES_FNAME, sizeof(IP_RULES_FNAME), "%s", path.c_str());
    snprintf(CONFIG_FNAME, sizeof(CONFIG_FNAME), "%s/no-config.ini", dir);
    DNS_STAT_INTERVAL = 0;
    RELOAD_CONFIG_INTERVAL = 0;
    uint64_t t_reload = sectime();
    RELOAD_TRIGGER = 1;
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(RELOAD_TRIGGER, 0);
    EXPECT_EQ(lookup("10.1.1.1"), make_groups({{0}}));

    write_file("main_loop.txt", "10.0.0.0/8 drop\n");
    RELOAD_CONFIG_INTERVAL = 1;
    t_reload = 0;  // the periodic reload is due
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(lookup("10.1.1.1"), make_groups({{0}}));

    RELOAD_TRIGGER = 1;
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(lookup("10.1.1.1"), make_groups({{DIRECTION_DROP}}));
}

}  // namespace
