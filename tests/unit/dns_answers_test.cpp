// DNS answers on their way to a client: names and compression pointers,
// A records taken with their domain-rule groups, and malformed messages
// (truncated, counts beyond the contents, looping or stray pointers, names
// longer than the buffer), each read from a heap copy of exactly its length
// so that a read past the end shows under AddressSanitizer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bonding/dispatch.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "packet/ip_processing.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "support/packet_builders.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A DNS message put together field by field.
struct Msg {
    Bytes b;
    Msg(uint8_t flags0 = 0x81, uint8_t flags1 = 0x80, int qd = 1, int an = 1) {
        b = {0x12, 0x34, flags0, flags1};
        u16(qd), u16(an), u16(0), u16(0);
    }
    int here() const { return (int)b.size(); }
    Msg &u16(int v) {
        b.push_back((uint8_t)(v >> 8)), b.push_back((uint8_t)v);
        return *this;
    }
    Msg &u32(uint32_t v) { return u16((int)(v >> 16)).u16((int)(v & 0xFFFF)); }
    // Labels of dotted; terminated unless a pointer follows.
    Msg &labels(const std::string &dotted, bool terminate = true) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            b.push_back((uint8_t)(dot - start));
            b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        if (terminate) b.push_back(0);
        return *this;
    }
    Msg &ptr(int off) {
        b.push_back((uint8_t)(0xC0 | (off >> 8))), b.push_back((uint8_t)off);
        return *this;
    }
    Msg &question(const std::string &name) { return labels(name).u16(1).u16(1); }
    // Type, class, TTL and data of a record whose owner name is already written.
    Msg &rr(int type, int cls, uint32_t ttl, const Bytes &data) {
        u16(type).u16(cls).u32(ttl).u16((int)data.size());
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    Msg &a(uint32_t ttl, uint8_t x, uint8_t y, uint8_t z, uint8_t w) { return rr(1, 1, ttl, {x, y, z, w}); }
    void set_u16(int off, int v) { b[off] = (uint8_t)(v >> 8), b[off + 1] = (uint8_t)v; }
};

// Process_All_DNS_Answers over a heap copy of the first len bytes.
int process(const Bytes &m, size_t len) {
    uint8_t *copy = new uint8_t[len ? len : 1];
    memcpy(copy, m.data(), len);
    int n = Process_All_DNS_Answers(copy, (int)len);
    delete[] copy;
    return n;
}
int process(const Bytes &m) { return process(m, m.size()); }

struct Name {
    int ret;
    std::string host;
};
Name hostname(const Bytes &m, int index, int maxlen = DNS_HOST_LEN) {
    uint8_t *copy = new uint8_t[m.size() ? m.size() : 1];
    memcpy(copy, m.data(), m.size());
    std::vector<char> host(maxlen + 16, '#');
    Name n;
    n.ret = dns_hostname(copy, index, host.data(), maxlen, (int)m.size());
    n.host = host.data();
    for (size_t i = maxlen; i < host.size(); i++) EXPECT_EQ(host[i], '#') << "written past maxlen at " << i;
    delete[] copy;
    return n;
}

uint32_t addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t x[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, x, 4);
    return v;
}

std::vector<int8_t> groups_of(uint32_t addr) {
    std::vector<int8_t> g(IP_RULES_GROUPS_SIZE, 0x55);
    if (!Find_DNS_Rule(addr, g.data())) return {};
    return g;
}

std::string host_of(uint32_t addr) {
    ip_rule_lock();
    IP_RECORD *r = ip_records_db.Find_IP_Record(addr);
    std::string h = r ? (r->host_name ? r->host_name : "(none)") : "(no record)";
    ip_rule_unlock();
    return h;
}

class DnsAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        max_links = 2;
        snprintf(qln_links[0].tun_if_name, sizeof(qln_links[0].tun_if_name), "wan1");
        snprintf(qln_links[1].tun_if_name, sizeof(qln_links[1].tun_if_name), "wan2");
        char path[] = "/tmp/dns_answers_test.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const char rules[] = "%.example.com wan1\n%.cdn.test drop\n";
        ASSERT_EQ(write(fd, rules, sizeof(rules) - 1), (ssize_t)sizeof(rules) - 1);
        close(fd);
        Reload_IP_Rules(path);
        unlink(path);
        ASSERT_EQ(max_dns_rules, 2);
    }
    std::vector<int8_t> rule(int8_t first) {
        std::vector<int8_t> g(IP_RULES_GROUPS_SIZE, (int8_t)DIRECTION_NONE);
        g[0] = first;
        return g;
    }
};

// The usual answer: one question, three A records whose owner names point
// back at it.
Msg three_answers(std::vector<int> *ends = nullptr, int *question_end = nullptr) {
    Msg m(0x81, 0x80, 1, 3);
    m.question("www.example.com");
    if (question_end) *question_end = m.here();
    for (int i = 0; i < 3; i++) {
        m.ptr(12).a(300 + i, 93, 184, 216, (uint8_t)(34 + i));
        if (ends) ends->push_back(m.here());
    }
    return m;
}

// ---------------------------------------------------------------------------
// Well-formed messages

TEST_F(DnsAnswers, ThreeAnswersPrintAndSetThreeRecords) {
    Msg m = three_answers();
    testing::internal::CaptureStdout();
    int n = process(m.b);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(out,
              "0 host www.example.com ttl=300 addr=93.184.216.34\n"
              "1 host www.example.com ttl=301 addr=93.184.216.35\n"
              "2 host www.example.com ttl=302 addr=93.184.216.36\n");
    for (int i = 0; i < 3; i++) {
        const uint32_t a = addr4(93, 184, 216, (uint8_t)(34 + i));
        EXPECT_EQ(host_of(a), "www.example.com");
        EXPECT_EQ(groups_of(a), rule(0));
    }
    EXPECT_EQ(max_ip_records, 3);
}

TEST_F(DnsAnswers, OnlyInternetARecordsOfFourBytesAreTaken) {
    Msg m(0x81, 0x80, 1, 6);
    m.question("mixed.example.com");
    m.ptr(12).rr(28, 1, 60, Bytes(16, 0x20));        // AAAA
    m.ptr(12).rr(15, 1, 60, {0, 10, 0});             // MX-ish
    m.ptr(12).rr(1, 3, 60, {10, 0, 0, 1});           // A, class CH
    m.ptr(12).rr(1, 1, 60, {10, 0, 0, 2, 0});        // A of five bytes
    m.ptr(12).rr(1, 1, 60, {10, 0, 0, 3});           // taken
    m.ptr(12).rr(1, 1, 0xFFFFFFFFu, {10, 0, 0, 4});  // taken; TTL printed as a signed int
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(m.b), 2);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "0 host mixed.example.com ttl=60 addr=10.0.0.3\n1 host mixed.example.com ttl=-1 addr=10.0.0.4\n");
    EXPECT_EQ(host_of(addr4(10, 0, 0, 1)), "(no record)");
    EXPECT_EQ(host_of(addr4(10, 0, 0, 2)), "(no record)");
    EXPECT_EQ(max_ip_records, 2);

    Msg v6(0x81, 0x80, 1, 1);
    v6.question("v6only.example.com").ptr(12).rr(28, 1, 60, Bytes(16, 1));
    EXPECT_EQ(process(v6.b), 0);
    EXPECT_EQ(max_ip_records, 2);
}

// After a CNAME chain the name of the A record is the chain's last name, and
// it is that name the domain rules see.
TEST_F(DnsAnswers, CnameChainUsesTheOwnerNameOfTheARecord) {
    Msg m(0x81, 0x80, 1, 2);
    m.question("www.a.test");
    m.ptr(12);
    Msg target;
    target.b.clear();
    target.labels("b.cdn.test");
    m.rr(5, 1, 60, target.b);
    const int rdata = m.here() - (int)target.b.size();
    m.ptr(rdata).a(60, 198, 51, 100, 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(m.b), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 host b.cdn.test ttl=60 addr=198.51.100.7\n");
    EXPECT_EQ(host_of(addr4(198, 51, 100, 7)), "b.cdn.test");
    EXPECT_EQ(groups_of(addr4(198, 51, 100, 7)), rule(DIRECTION_DROP));
}

TEST_F(DnsAnswers, AnAnswerMatchingNoRuleClearsLearntGroups) {
    const uint32_t a = addr4(203, 0, 113, 9);
    Msg first(0x81, 0x80, 1, 1);
    first.question("img.example.com").ptr(12).a(60, 203, 0, 113, 9);
    Msg second(0x81, 0x80, 1, 1);
    second.question("other.test").ptr(12).a(60, 203, 0, 113, 9);
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(first.b), 1);
    EXPECT_EQ(groups_of(a), rule(0));
    EXPECT_EQ(process(second.b), 1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(groups_of(a).empty());
    EXPECT_EQ(host_of(a), "other.test");
}

TEST_F(DnsAnswers, AtMost128AddressesPerMessage) {
    Msg m(0x81, 0x80, 1, 130);
    m.question("many.example.com");
    for (int i = 0; i < 130; i++) m.ptr(12).a(5, 10, 1, (uint8_t)(i >> 8), (uint8_t)i);
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(m.b), MAX_DNS_ANSWERS);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("127 host many.example.com ttl=5 addr=10.1.0.127\n"), std::string::npos);
    EXPECT_EQ(out.find("128 host"), std::string::npos);
    EXPECT_EQ(host_of(addr4(10, 1, 0, 128)), "(no record)");
    EXPECT_EQ(max_ip_records, MAX_DNS_ANSWERS);
}

// ---------------------------------------------------------------------------
// Headers that are not a standard response with answers

TEST_F(DnsAnswers, HeaderChecks) {
    struct {
        uint8_t flags0;
        int an;
        size_t len;  // 0: whole message
        int want;
    } cases[] = {
        {0x81, 1, 0, 1},   // response, recursion desired
        {0x80, 1, 0, 1},   // plain response
        {0x87, 1, 0, 1},   // authoritative, truncated, recursion desired
        {0x01, 1, 0, 0},   // a query
        {0x88, 1, 0, 0},   // opcode 1
        {0xA0, 1, 0, 0},   // opcode 4
        {0xF8, 1, 0, 0},   // opcode 15
        {0x81, 0, 0, 0},   // no answers
        {0x81, 1, 11, 0},  // shorter than a header
        {0x81, 1, 12, 0},  // header alone
    };
    for (auto &c : cases) {
        Msg m(c.flags0, 0x80, 1, c.an);
        m.question("h.test").ptr(12).a(1, 1, 2, 3, 4);
        testing::internal::CaptureStdout();
        EXPECT_EQ(process(m.b, c.len ? c.len : m.b.size()), c.want) << std::hex << (int)c.flags0 << " len " << c.len;
        fflush(stdout);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(Process_All_DNS_Answers(nullptr, 100), 0);
}

// ---------------------------------------------------------------------------
// Malformed messages

TEST_F(DnsAnswers, EveryTruncationKeepsTheAnswersBeforeIt) {
    std::vector<int> ends;
    int question_end = 0;
    Msg m = three_answers(&ends, &question_end);
    testing::internal::CaptureStdout();
    for (size_t len = 0; len <= m.b.size(); len++) {
        int want = 0;
        if ((int)len >= question_end)
            for (int e : ends) want += (int)len >= e;
        EXPECT_EQ(process(m.b, len), want) << "len " << len;
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

TEST_F(DnsAnswers, CountsLargerThanTheContents) {
    struct {
        int qd, an;
        int want;
    } cases[] = {
        {1, 50, 2},                    // answers run out: the two present are taken
        {1, 65535, 2},     {5, 2, 0},  // the extra questions run into the end
        {65535, 65535, 0}, {0, 2, 0},  // read from the question on, nothing lines up as an A record
    };
    for (auto &c : cases) {
        Msg m(0x81, 0x80, 1, 2);
        m.question("count.example.com");
        m.ptr(12).a(9, 192, 0, 2, 1);
        m.ptr(12).a(9, 192, 0, 2, 2);
        m.set_u16(4, c.qd);
        m.set_u16(6, c.an);
        testing::internal::CaptureStdout();
        const int n = process(m.b);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, c.want) << c.qd << "/" << c.an;
    }
}

// Pointers: back, forward within the message, past its end, to themselves,
// in a cycle; labels running past the end; names longer than the buffer.
TEST(DnsHostname, NamesAndPointers) {
    Msg m(0x81, 0x80, 0, 0);
    const int www = m.here();  // 12
    m.labels("www.example.com");
    const int tail = m.here();             // 29
    m.labels("mail", false).ptr(www + 4);  // mail.example.com
    const int self = m.here();             // 36
    m.ptr(self);
    const int cyc_a = m.here();  // 38
    m.labels("x", false).ptr(cyc_a + 4);
    m.labels("y", false).ptr(cyc_a);  // x -> y -> x ...
    const int fwd = m.here();
    m.ptr(fwd + 2).labels("ahead.test");  // forward, within the message
    const int beyond = m.here();
    m.ptr(4000);
    const int root = m.here();
    m.b.push_back(0);
    const int hdr = m.here();
    m.ptr(2);  // into the header: flags 0x81 is read as a length past the end
    const Bytes &b = m.b;

    struct {
        int index;
        int ret;  // -1: fails
        const char *host;
    } cases[] = {
        {www, tail, "www.example.com"},
        {tail, self, "mail.example.com"},
        {self, -1, ""},
        {cyc_a, -1, nullptr},
        {fwd, fwd + 2, "ahead.test"},
        {beyond, -1, ""},
        {root, root + 1, ""},
        {hdr, -1, nullptr},
        {(int)b.size(), -1, ""},
        {(int)b.size() + 100, -1, ""},
        {-5, -1, ""},
    };
    for (auto &c : cases) {
        Name n = hostname(b, c.index);
        EXPECT_EQ(n.ret, c.ret) << "index " << c.index;
        if (c.host) {
            EXPECT_EQ(n.host, c.host) << "index " << c.index;
        }
        EXPECT_LE(n.host.size(), (size_t)DNS_HOST_LEN - 4);
    }

    // A pointer's first byte as the last byte of the message.
    Bytes cut(b.begin(), b.begin() + self + 1);
    EXPECT_EQ(hostname(cut, self).ret, -1);
    // A label running past the end.
    Bytes lab = {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'};
    Name n = hostname(lab, 12);
    EXPECT_EQ(n.ret, -1);
}

TEST(DnsHostname, LongNamesAreCutToTheRoom) {
    Msg m(0x81, 0x80, 0, 0);
    std::string label63(63, 'q'), name;
    for (int i = 0; i < 7; i++) name += (i ? "." : "") + label63;  // 447 characters
    m.labels(name);
    const int end = m.here();
    Name n = hostname(m.b, 12);
    EXPECT_EQ(n.ret, end);
    EXPECT_EQ(n.host, name.substr(0, DNS_HOST_LEN - 4));

    // The same through a pointer chain of short labels: the room is shared.
    Msg p(0x81, 0x80, 0, 0);
    std::vector<int> starts;
    for (int i = 0; i < 120; i++) {
        starts.push_back(p.here());
        if (i == 0)
            p.labels("zz");
        else
            p.labels("ab", false).ptr(starts[i - 1]);
    }
    Name chain = hostname(p.b, starts.back());
    EXPECT_EQ(chain.ret, starts.back() + 5);
    EXPECT_EQ(chain.host.size(), (size_t)DNS_HOST_LEN - 4);
    EXPECT_EQ(chain.host.substr(0, 6), "ab.ab.");

    // Small rooms never overrun (the helper checks the bytes behind maxlen).
    for (int maxlen = 1; maxlen <= 8; maxlen++) {
        Name s = hostname(m.b, 12, maxlen);
        EXPECT_EQ(s.ret, end);
        EXPECT_EQ(s.host.size(), (size_t)(maxlen > 4 ? maxlen - 4 : 0)) << maxlen;
    }
}

TEST_F(DnsAnswers, BadNamesStopAtTheRecordThatHasThem) {
    struct {
        const char *what;
        int want;
    } cases[] = {{"self pointer", 1},
                 {"cycle", 1},
                 {"pointer past the end", 1},
                 {"label past the end", 1},
                 {"question loops", 0}};
    for (int k = 0; k < 5; k++) {
        Msg m(0x81, 0x80, 1, 3);
        if (k == 4) {
            const int q = m.here();
            m.ptr(q).u16(1).u16(1);
        } else {
            m.question("bad.example.com");
        }
        m.ptr(12).a(1, 192, 0, 2, 10);
        const int at = m.here();
        if (k == 0) m.ptr(at);
        if (k == 1) m.labels("c", false).ptr(at + 4).labels("d", false).ptr(at);
        if (k == 2) m.ptr(0x3FFF);
        if (k == 3) m.b.push_back(40), m.b.push_back('z');
        if (k < 3) m.a(1, 192, 0, 2, 11);
        m.ptr(12).a(1, 192, 0, 2, 12);
        testing::internal::CaptureStdout();
        EXPECT_EQ(process(m.b), cases[k].want) << cases[k].what;
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(host_of(addr4(192, 0, 2, 11)), "(no record)") << cases[k].what;
        EXPECT_EQ(host_of(addr4(192, 0, 2, 12)), "(no record)") << cases[k].what;
    }
}

TEST_F(DnsAnswers, AnOverlongOwnerNameIsTakenCut) {
    Msg m(0x81, 0x80, 1, 1);
    std::string label63(63, 'r'), name;
    for (int i = 0; i < 6; i++) name += label63 + ".";
    name += "example.com";
    m.question(name).ptr(12).a(7, 192, 0, 2, 99);
    testing::internal::CaptureStdout();
    EXPECT_EQ(process(m.b), 1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host_of(addr4(192, 0, 2, 99)), name.substr(0, DNS_HOST_LEN - 4));
    EXPECT_TRUE(groups_of(addr4(192, 0, 2, 99)).empty());  // the cut name no longer ends in .example.com
}

// Packets on their way to a client: with the statistics file set, dispatch
// counts each one for its source and reads the DNS answers among them; with
// it empty, neither.
TEST_F(DnsAnswers, DispatchCountsAndReadsAnswersTowardsClients) {
    Msg m = three_answers();
    pb::Ip ip;
    ip.src = addr4(192, 0, 2, 53);
    ip.dst = addr4(10, 0, 0, 2);
    Bytes pkt = pb::udp(ip, 53, 40000, m.b);
    Bytes other = pb::udp(ip, 5353, 40000, m.b);  // not from port 53: counted only
    for (int on = 0; on < 2; on++) {
        snprintf(DNS_STAT_FNAME, sizeof(DNS_STAT_FNAME), "%s", on ? "/tmp/dns_answers_test.unused" : "");
        IP_ETH_INFO info, info_other;
        ASSERT_EQ(process_ip_pkt(pkt.data(), (int)pkt.size(), &info, 0), 17);
        ASSERT_EQ(process_ip_pkt(other.data(), (int)other.size(), &info_other, 0), 17);
        testing::internal::CaptureStdout();
        Process_Packet(pkt.data(), (int)pkt.size(), &info, -1);
        Process_Packet(other.data(), (int)other.size(), &info_other, -1);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        if (!on) {
            EXPECT_EQ(max_ip_records, 0);
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out,
                  "0 host www.example.com ttl=300 addr=93.184.216.34\n"
                  "1 host www.example.com ttl=301 addr=93.184.216.35\n"
                  "2 host www.example.com ttl=302 addr=93.184.216.36\n");
        EXPECT_EQ(host_of(addr4(93, 184, 216, 35)), "www.example.com");
        EXPECT_EQ(groups_of(addr4(93, 184, 216, 35)), rule(0));
        ip_rule_lock();
        IP_RECORD *src = ip_records_db.Find_IP_Record(ip.src);
        const uint64_t rc = src ? src->a_rc : 0, rx = src ? src->a_rx : 0;
        ip_rule_unlock();
        EXPECT_EQ(rc, 2u);
        EXPECT_EQ(rx, pkt.size() + other.size());
    }
}

}  // namespace
