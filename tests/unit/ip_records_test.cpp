// Per-address records: counting codes, learnt DNS groups, the table limit and
// the statistics file, whose every line is read back by Python's json module.
#include "policy/ip_records.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "runtime/startup.h"
#include "support/fake_clock.h"

namespace {

// The fake clock starts here, at 5,000 s. Ages in the statistics file are worked out from
// differences to this clock, so the tests move it forward by hand and never sleep.
const uint64_t T0 = 5000000000ull;  // us

std::string dotted(uint32_t addr) {
    const uint8_t *b = (const uint8_t *)&addr;
    char s[20];
    snprintf(s, sizeof(s), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return s;
}

// Gives the same form the Python script prints for a host, so the two compare as strings. The loop
// variable is unsigned because a negative char would index before the digit table. An empty host
// becomes "-": a field of no characters would vanish in the whitespace-separated output and shift
// all the fields behind it.
std::string hex_of(const std::string &s) {
    static const char h[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += h[c >> 4], out += h[c & 15];
    return out.empty() ? "-" : out;
}

// One exported line as Python's json module read it.
struct Line {
    std::string ip, host_hex;
    // Ages in whole seconds at the time of the export: ts since the record was made, te since its
    // last packet or DNS answer.
    long long ts, te;
    uint64_t nat[4], tun[4];  // rx, tx, rc, tc
};

// Parses the statistics file with python3's strict JSON parser.  Fails the
// test when any line is not a JSON object of exactly the expected shape.
std::vector<Line> parse_with_python(const std::string &path) {
    // Each assert that fails ends python with a non-zero status, which is checked after pclose. A
    // host is encoded back as latin-1, so every character must stand for one byte of the original
    // name: byte 0xff has to come back as "ff". Hex also keeps tabs and newlines in a name from
    // splitting the output. The test on type being int refuses floats and booleans.
    const char *script =
        "import json,sys\n"
        "for raw in open(sys.argv[1],'rb'):\n"
        "    assert raw.endswith(b'\\n')\n"
        "    o=json.loads(raw.decode('utf-8'))\n"
        "    assert sorted(o)==['host','ip','nat','te','ts','tun'],o\n"
        "    assert isinstance(o['ts'],str) and isinstance(o['te'],str) and isinstance(o['host'],str)\n"
        "    for k in ('nat','tun'):\n"
        "        assert sorted(o[k])==['rc','rx','tc','tx'] and all(type(o[k][x]) is int for x in o[k])\n"
        "    h=o['host'].encode('latin-1').hex() or '-'\n"
        "    print(o['ip'],h,int(o['ts']),int(o['te']),*[o[k][x] for k in ('nat','tun') for x in "
        "('rx','tx','rc','tc')])\n";
    // The script goes beside the statistics file, inside the test's own directory, so TearDown
    // removes both.
    std::string spath = path + ".py";
    FILE *sf = fopen(spath.c_str(), "w");
    EXPECT_NE(sf, nullptr);
    // The ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
    // the function then leaves by hand.
    if (!sf) return {};
    fputs(script, sf);
    fclose(sf);
    std::string cmd = "python3 " + spath + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Output has been read to its end before this wait, so python cannot block on a full pipe. The
    // status must show a normal exit as well as code 0; death by a signal fails too.
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python rejected " << path;
    std::vector<Line> lines;
    std::istringstream in(out);
    Line l;
    // A line is kept only when all twelve fields were read, so a cut-off last line is dropped. The
    // order must match the print in the script.
    while (in >> l.ip >> l.host_hex >> l.ts >> l.te >> l.nat[0] >> l.nat[1] >> l.nat[2] >> l.nat[3] >> l.tun[0] >>
           l.tun[1] >> l.tun[2] >> l.tun[3])
        lines.push_back(l);
    return lines;
}

// A file that cannot be opened reads as empty text, so callers notice it only through their own
// checks on the contents.
std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The groups of an address that no rule matched: every entry is DIRECTION_NONE.
std::vector<int8_t> none_groups() { return std::vector<int8_t>(IP_RULES_GROUPS_SIZE, (int8_t)DIRECTION_NONE); }

class Records : public ::testing::Test {
  protected:
    char dir[64];
    std::string stat_path;
    void SetUp() override {
        fake_clock_set(T0);
        // mkdtemp replaces the six X in place, so dir holds the real directory name afterwards and
        // must stay a writable array.
        snprintf(dir, sizeof(dir), "/tmp/ip_records_test.XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        stat_path = std::string(dir) + "/dns_stat.json";
    }
    void TearDown() override {
        fake_clock_release();
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    // Looks up with the rule lock held, as the tests also do around Add_IP_Record, whereas
    // Count_IP_Traffic and Apply_DNS_Rule are called without it. The lock covers the search alone;
    // the pointer is read after it is released.
    IP_RECORD *find(uint32_t addr) {
        ip_rule_lock();
        IP_RECORD *r = ip_records_db.Find_IP_Record(addr);
        ip_rule_unlock();
        return r;
    }
};

// ---------------------------------------------------------------------------
// Counting

TEST_F(Records, CountingCodes) {
    // The type selects the counter pair, 'A' for a_ and 'N' for n_, and is case sensitive. Only
    // 'R' means received: any other direction, even 'x' or 0, counts as sent.
    struct {
        char type, dir;
        int field;  // index into a_rx, a_tx, n_rx, n_tx; -1 none
    } cases[] = {
        {'A', 'R', 0}, {'A', 'T', 1}, {'A', 'x', 1},  {'N', 'R', 2},
        {'N', 'T', 3}, {'N', 0, 3},   {'X', 'R', -1}, {'a', 'R', -1},
    };
    uint32_t addr = 0x01020304;
    for (auto &c : cases) {
        // A fresh address for each case, so no counts carry over from the one before.
        addr += 7;
        const uint64_t ts = T0 + addr;
        Count_IP_Traffic(addr, 100, c.type, c.dir, ts);
        Count_IP_Traffic(addr, 60, c.type, c.dir, ts + 1);
        IP_RECORD *r = find(addr);
        ASSERT_NE(r, nullptr);
        const uint64_t bytes[4] = {r->a_rx, r->a_tx, r->n_rx, r->n_tx};
        const uint64_t packets[4] = {r->a_rc, r->a_tc, r->n_rc, r->n_tc};
        for (int f = 0; f < 4; f++) {
            // Two packets of 100 and 60 bytes give 160 bytes and a count of 2 in the chosen field,
            // and nothing in the other three.
            EXPECT_EQ(bytes[f], f == c.field ? 160u : 0u) << c.type << c.dir << " field " << f;
            EXPECT_EQ(packets[f], f == c.field ? 2u : 0u) << c.type << c.dir << " field " << f;
        }
        EXPECT_EQ(r->ts_last, ts + 1);  // also for a type that counts nothing
        // The start time comes from the clock, not from the ts argument, which was T0 + addr for
        // the first packet.
        EXPECT_EQ(r->ts_start, T0);
        EXPECT_EQ(r->host_name, nullptr);
        EXPECT_EQ(std::vector<int8_t>(r->groups, r->groups + IP_RULES_GROUPS_SIZE), none_groups());
    }
    // One record per case, the two that count nothing included. The exact number holds only if the
    // table was empty when the test began.
    EXPECT_EQ(max_ip_records, 8);
}

TEST_F(Records, LearntGroupsAreCopiedAndClearedByANonMatchingAnswer) {
    const uint32_t addr = 0x0a0b0c0d;
    std::vector<int8_t> g = none_groups();
    // Entries are set both at the front and further back, with unset ones between, so a copy of
    // only the leading entries would be noticed.
    g[0] = 2, g[1] = DIRECTION_DROP, g[8] = DIRECTION_NAT;
    int8_t out[IP_RULES_GROUPS_SIZE];
    // 0x55 is none of the expected values, so it shows whether a look-up that returns 0 wrote to
    // the array.
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(Find_DNS_Rule(addr, out), 0);  // no record

    ip_records_db.Apply_DNS_Rule(addr, "a.example", g.data());
    ASSERT_EQ(Find_DNS_Rule(addr, out), 1);
    EXPECT_EQ(std::vector<int8_t>(out, out + IP_RULES_GROUPS_SIZE), g);
    IP_RECORD *r = find(addr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->host_name, "a.example");
    // A DNS answer makes the record but counts no traffic.
    EXPECT_EQ(r->a_rc + r->a_tc + r->n_rc + r->n_tc, 0u);

    // A later answer for the address under a name no rule matched.
    memset(out, 0x55, sizeof(out));
    ip_records_db.Apply_DNS_Rule(addr, "b.example", none_groups().data());
    // The record stays and takes the new name; groups that are all DIRECTION_NONE make the look-up
    // report no rule, just as if there were no record.
    EXPECT_EQ(Find_DNS_Rule(addr, out), 0);
    for (int i = 0; i < IP_RULES_GROUPS_SIZE; i++) EXPECT_EQ(out[i], 0x55);
    EXPECT_STREQ(r->host_name, "b.example");

    // The same name again, now with groups (a rule was added meanwhile).
    ip_records_db.Apply_DNS_Rule(addr, "b.example", g.data());
    // Skipping the update because the name is unchanged would leave the groups cleared, and this
    // would return 0.
    ASSERT_EQ(Find_DNS_Rule(addr, out), 1);
    EXPECT_EQ(std::vector<int8_t>(out, out + IP_RULES_GROUPS_SIZE), g);
    EXPECT_STREQ(r->host_name, "b.example");
    EXPECT_EQ(max_ip_records, 1);
}

TEST_F(Records, FullTableTakesNoNewAddresses) {
    ip_rule_lock();
    for (uint32_t i = 0; i < MAX_IP_RECORDS; i++) ip_records_db.Add_IP_Record(0x0a000000 + i);
    ip_rule_unlock();
    ASSERT_EQ(max_ip_records, MAX_IP_RECORDS);

    const uint32_t fresh = 0xc0a80001, known = 0x0a000005;
    // Both ways of making a record, by traffic and by DNS answer, must drop the new address
    // quietly, while a known one goes on counting.
    Count_IP_Traffic(fresh, 100, 'A', 'T', T0);
    ip_records_db.Apply_DNS_Rule(fresh, "new.example", none_groups().data());
    Count_IP_Traffic(known, 100, 'N', 'R', T0);
    EXPECT_EQ(find(fresh), nullptr);
    ASSERT_NE(find(known), nullptr);
    EXPECT_EQ(find(known)->n_rx, 100u);
    EXPECT_EQ(max_ip_records, MAX_IP_RECORDS);
    IP_RECORD *known_rec = find(known);
    ip_rule_lock();
    // The search has to come before the limit check: a full table gives null for a new address but
    // still returns the record of a known one.
    IP_RECORD *fresh_added = ip_records_db.Add_IP_Record(fresh);
    IP_RECORD *known_added = ip_records_db.Add_IP_Record(known);
    ip_rule_unlock();
    EXPECT_EQ(fresh_added, nullptr);
    EXPECT_EQ(known_added, known_rec);  // an existing one is still found

    ip_records_db.Export_DNS_Stat(stat_path.c_str());
    std::string text = read_file(stat_path);
    // Consecutive addresses spread over the buckets, so the per-bucket limit cuts nothing and each
    // record gives one line.
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, (size_t)MAX_IP_RECORDS);
    EXPECT_EQ(text.find("\"ip\":\"192.168.0.1\""), std::string::npos);
}

TEST_F(Records, CopyOwnsItsHostName) {
    IP_RECORD *a = new IP_RECORD();
    a->addr = 42;
    a->n_tc = 7;
    a->host_name = strdup("copy.example");
    // Covers the copy constructor here and assignment to an existing record below; each must
    // duplicate the name, not share the pointer.
    IP_RECORD b(*a);
    IP_RECORD c;
    c = *a;
    EXPECT_NE(b.host_name, a->host_name);
    EXPECT_NE(c.host_name, a->host_name);
    delete a;  // must leave the copies' names intact (a double free shows under ASan)
    EXPECT_STREQ(b.host_name, "copy.example");
    EXPECT_STREQ(c.host_name, "copy.example");
    EXPECT_EQ(b.addr, 42u);
    EXPECT_EQ(c.n_tc, 7u);
    c.Clear_Stat();
    EXPECT_EQ(c.n_tc, 0u);
    c.Write_Info(nullptr);  // nothing to write to: no effect
}

// ---------------------------------------------------------------------------
// Statistics file

TEST_F(Records, ExportIsJsonLinesWithEscapedHostsAndCountersByCode) {
    // One host for each kind of byte that needs care in JSON: quote and backslash, control
    // characters, and bytes that do not form valid UTF-8. The address without a host gets its
    // record only when its packet is counted.
    struct {
        uint32_t addr;
        std::string host;  // empty: the address is only counted
    } recs[] = {
        {0x01000001, "quote\"and\\backslash.example"},
        {0x02000002, std::string("tab\tnl\ncr\rnul") + '\x1f' + "\x7f"},
        {0x03000003, "\xc3\xa9t\xe9\x80\xff.example"},  // not UTF-8 throughout
        {0x04000004, ""},
        {0x05000005, "plain.example"},
    };
    for (auto &r : recs)
        if (!r.host.empty()) ip_records_db.Apply_DNS_Rule(r.addr, r.host.c_str(), none_groups().data());
    // The answers come at 0 s, the traffic at 2 s and the export at 5 s. A record with both
    // therefore shows ts 5 and te 3.
    fake_clock_advance(2000000);
    Count_IP_Traffic(0x01000001, 10, 'A', 'R', microtime());
    Count_IP_Traffic(0x01000001, 20, 'A', 'T', microtime());
    Count_IP_Traffic(0x01000001, 30, 'N', 'R', microtime());
    Count_IP_Traffic(0x01000001, 40, 'N', 'T', microtime());
    Count_IP_Traffic(0x01000001, 50, 'N', 'T', microtime());
    Count_IP_Traffic(0x04000004, 1500, 'A', 'T', microtime());
    fake_clock_advance(3000000);

    ip_records_db.Export_DNS_Stat(stat_path.c_str());
    std::vector<Line> lines = parse_with_python(stat_path);
    ASSERT_EQ(lines.size(), 5u);
    std::map<std::string, Line> by_ip;
    for (auto &l : lines) by_ip[l.ip] = l;
    for (auto &r : recs) {
        // The presence check comes first because operator[] on the map would insert an empty Line
        // for a missing address.
        ASSERT_EQ(by_ip.count(dotted(r.addr)), 1u) << dotted(r.addr);
        EXPECT_EQ(by_ip[dotted(r.addr)].host_hex, hex_of(r.host)) << dotted(r.addr);
    }
    const Line &q = by_ip[dotted(0x01000001)];
    EXPECT_EQ(q.ts, 5);
    EXPECT_EQ(q.te, 3);
    // Type 'N' goes to nat and 'A' to tun. The sent nat bytes are 40 + 50 = 90 in 2 packets.
    const uint64_t nat[4] = {30, 90, 1, 2}, tun[4] = {10, 20, 1, 1};
    for (int i = 0; i < 4; i++) EXPECT_EQ(q.nat[i], nat[i]) << i;
    for (int i = 0; i < 4; i++) EXPECT_EQ(q.tun[i], tun[i]) << i;
    const Line &only_counted = by_ip[dotted(0x04000004)];
    EXPECT_EQ(only_counted.ts, 3);  // made by its first packet
    EXPECT_EQ(only_counted.tun[1], 1500u);
    const Line &dns_only = by_ip[dotted(0x05000005)];
    EXPECT_EQ(dns_only.ts, 5);
    EXPECT_EQ(dns_only.te, 5);  // no traffic since the answer
    for (int i = 0; i < 4; i++) EXPECT_EQ(dns_only.nat[i] + dns_only.tun[i], 0u);

    // The exact text of one line, as the format gives it.
    std::string text = read_file(stat_path);
    // The parser would accept other spacing or key order, so the bytes themselves are compared
    // here. Ages are quoted strings, counters bare numbers.
    EXPECT_NE(
        text.find("{\"ip\":\"1.0.0.1\",\"host\":\"quote\\\"and\\\\backslash.example\",\"ts\":\"5\",\"te\":\"3\","
                  "\"nat\":{\"rx\":30,\"tx\":90,\"rc\":1,\"tc\":2},\"tun\":{\"rx\":10,\"tx\":20,\"rc\":1,\"tc\":1}}"
                  "\n"),
        std::string::npos)
        << text;
}

TEST_F(Records, TwoExportsWithoutTrafficDifferOnlyInTheAges) {
    Count_IP_Traffic(0x0a0a0a0a, 100, 'A', 'T', microtime());
    ip_records_db.Apply_DNS_Rule(0x0b0b0b0b, "idle.example", none_groups().data());
    // Half seconds show that ages are cut, not rounded: 1.5 s is written as 1, and 5.5 s after the
    // second advance as 5.
    fake_clock_advance(1500000);
    ip_records_db.Export_DNS_Stat(stat_path.c_str());
    std::vector<Line> first = parse_with_python(stat_path);
    fake_clock_advance(4000000);
    ip_records_db.Export_DNS_Stat(stat_path.c_str());
    std::vector<Line> second = parse_with_python(stat_path);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);  // rewritten, not appended
    // Comparing by position also requires that the order of lines stays the same between exports.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(second[i].ip, first[i].ip);
        EXPECT_EQ(second[i].host_hex, first[i].host_hex);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(second[i].nat[k], first[i].nat[k]);
            EXPECT_EQ(second[i].tun[k], first[i].tun[k]);
        }
        EXPECT_EQ(first[i].ts, 1);
        EXPECT_EQ(first[i].te, 1);
        EXPECT_EQ(second[i].ts, 5);
        EXPECT_EQ(second[i].te, 5);
    }
}

// Lines come in bucket order (address value mod 100,000) and newest first
// within a bucket; a bucket writes at most 128 of its records.
TEST_F(Records, BucketOrderNewestFirstAndAtMost128PerBucket) {
    // These three share bucket 7 and are added as 2H+7, 7, H+7, with H for IP_RECORDS_HASH, so
    // they must come out reversed. All carry the same time, so the order can only come from
    // insertion.
    Count_IP_Traffic(2 * IP_RECORDS_HASH + 7, 1, 'A', 'R', T0);
    Count_IP_Traffic(7, 1, 'A', 'R', T0);
    Count_IP_Traffic(IP_RECORDS_HASH + 7, 1, 'A', 'R', T0);
    Count_IP_Traffic(3, 1, 'A', 'R', T0);
    // Two more than a bucket writes: i runs from 0 to 129, and the records for i = 0 and 1 are the
    // ones left out.
    for (uint32_t i = 0; i < MAX_STAT_REC + 2; i++) Count_IP_Traffic(9 + i * IP_RECORDS_HASH, 1, 'N', 'T', T0);

    ip_records_db.Export_DNS_Stat(stat_path.c_str());
    std::vector<Line> lines = parse_with_python(stat_path);
    ASSERT_EQ(lines.size(), 4u + MAX_STAT_REC);
    EXPECT_EQ(lines[0].ip, dotted(3));
    EXPECT_EQ(lines[1].ip, dotted(IP_RECORDS_HASH + 7));
    EXPECT_EQ(lines[2].ip, dotted(7));
    EXPECT_EQ(lines[3].ip, dotted(2 * IP_RECORDS_HASH + 7));
    // Bucket 9: the newest 128, newest first; the two oldest are not written.
    for (uint32_t i = 0; i < MAX_STAT_REC; i++)
        EXPECT_EQ(lines[4 + i].ip, dotted(9 + (MAX_STAT_REC + 1 - i) * IP_RECORDS_HASH)) << i;
    // The limit applies to writing only. All 134 records remain in the table although 132 lines
    // were written.
    EXPECT_EQ(max_ip_records, 4 + MAX_STAT_REC + 2);
}

TEST_F(Records, ExportThatCannotOpenItsFileIsSkipped) {
    Count_IP_Traffic(0x01010101, 1, 'A', 'R', T0);
    // The parent directory does not exist, so opening the file for writing fails and nothing is
    // created.
    std::string bad = std::string(dir) + "/missing-dir/stat.json";
    ip_records_db.Export_DNS_Stat(bad.c_str());
    Export_DNS_Stat("");
    struct stat st;
    EXPECT_NE(stat(bad.c_str(), &st), 0);
    // The free-function form writes the same file as the member.
    Export_DNS_Stat(stat_path.c_str());
    EXPECT_EQ(parse_with_python(stat_path).size(), 1u);
}

// The main loop writes the file once its interval has passed.
TEST_F(Records, MainLoopExportsWhenDue) {
    Count_IP_Traffic(0x0c0c0c0c, 64, 'N', 'T', microtime());
    snprintf(DNS_STAT_FNAME, sizeof(DNS_STAT_FNAME), "%s", stat_path.c_str());
    // A configuration file that does not exist, together with the two zeros below, keeps reloading
    // out of this test, leaving the export as the step under test.
    snprintf(CONFIG_FNAME, sizeof(CONFIG_FNAME), "%s/no-config.ini", dir);
    RELOAD_TRIGGER = 0;
    RELOAD_CONFIG_INTERVAL = 0;
    DNS_STAT_INTERVAL = 10;
    uint64_t t_reload = sectime();
    // The second argument is the time of the last export. With an interval of 10 s, 5 s ago is not
    // due and returns 0, while 11 s ago writes the file and returns 1.
    EXPECT_EQ(Main_Loop_Step(&t_reload, sectime() - 5), 0);
    struct stat st;
    // No file may exist yet, which proves that the one parsed below came from the second step.
    EXPECT_NE(stat(stat_path.c_str(), &st), 0);
    EXPECT_EQ(Main_Loop_Step(&t_reload, sectime() - 11), 1);
    std::vector<Line> lines = parse_with_python(stat_path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].ip, "12.12.12.12");
    EXPECT_EQ(lines[0].nat[1], 64u);
}

}  // namespace
