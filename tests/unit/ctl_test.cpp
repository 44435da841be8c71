// braidhubctl: its JSON reader on well-formed and broken text, its reading of
// the documents the server itself writes (Fill_HTTP_List, Fill_HTTP_Info on
// real client records), the tables it prints from them, and the key pairs it
// makes, which braidpeer must read and the server must accept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../../tools/ctl/ctl_format.cpp"
#include "../../tools/ctl/ctl_json.cpp"
#include "../../tools/ctl/ctl_keygen.cpp"
#include "../../tools/peer/demo_key.h"
#include "../../tools/peer/peer_sign.cpp"
#include "monitor/status_docs.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "tunnel/server.h"

namespace {

// Parses text that must be valid. EXPECT is used because ASSERT cannot return from a function that
// has a result; on failure the text and the parser's message are in the report. The length is
// passed explicitly rather than left to a terminator.
JSON_VALUE parse_ok(const std::string &text) {
    JSON_VALUE v;
    std::string err;
    EXPECT_EQ(Json_Parse(text.data(), text.size(), &v, &err), 1) << text << ": " << err;
    return v;
}

TEST(CtlJson, ReadsValuesKeepsMemberOrderAndDecodesEscapes) {
    JSON_VALUE v = parse_ok(
        " {\"b\":[1,-2.5e3,0,true,false,null],\"a\":\"x\\\"\\\\\\/\\n\\t\\u00e9\\ud83d\\ude00\","
        "\"id\":18446744073709551615,\"e\":{},\"f\":[]}\n");
    ASSERT_EQ(v.kind, JSON_OBJECT);
    ASSERT_EQ(v.members.size(), 5u);
    EXPECT_EQ(v.members[0].first, "b");  // document order, not sorted
    EXPECT_EQ(v.members[1].first, "a");
    const JSON_VALUE *b = Json_Member(v, "b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->items.size(), 6u);
    // -2.5e3 is exactly -2500 in a double, so an exact comparison is right here.
    EXPECT_EQ(b->items[1].number, -2500);
    EXPECT_EQ(b->items[3].kind, JSON_BOOL);
    EXPECT_TRUE(b->items[3].flag);
    EXPECT_EQ(b->items[5].kind, JSON_NULL);
    EXPECT_EQ(Json_Text(Json_Member(v, "a")), "x\"\\/\n\t\xc3\xa9\xf0\x9f\x98\x80");
    // A 64-bit value beyond a double's precision keeps its exact text.
    EXPECT_EQ(Json_Text(Json_Member(v, "id")), "18446744073709551615");
    EXPECT_EQ(Json_Member(v, "missing"), nullptr);
    EXPECT_EQ(Json_Member(*b, "b"), nullptr);  // not an object
}

// Covers cut-off text, stray commas, malformed numbers, raw control characters, unknown escapes,
// half surrogate pairs and anything left over after the first value. Each refusal must also give a
// reason in err.
TEST(CtlJson, RefusesBrokenText) {
    const char *bad[] = {
        "",        "{",    "[1,]",  "{\"a\":1,}", "{\"a\" 1}",    "{a:1}",     "[01]",        "[1.]",
        "[-]",     "[1e]", "\"abc", "\"a\x01\"",  "\"\\x\"",      "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
        "[1] [2]", "tru",  "nul",   "{\"a\":1}}", "[\"a\"\"b\"]",
    };
    for (const char *t : bad) {
        JSON_VALUE v;
        std::string err;
        EXPECT_EQ(Json_Parse(t, strlen(t), &v, &err), 0) << t;
        EXPECT_FALSE(err.empty()) << t;
    }
    // Nesting: the limit is accepted, one more level is refused.
    std::string deep(JSON_MAX_DEPTH + 1, '['), closing(JSON_MAX_DEPTH + 1, ']');
    JSON_VALUE v;
    std::string err;
    std::string ok_doc = deep + closing;
    EXPECT_EQ(Json_Parse(ok_doc.data(), ok_doc.size(), &v, &err), 1) << err;
    // ok_doc already holds JSON_MAX_DEPTH + 1 arrays, since the outermost does not count towards
    // the limit. One more pair of brackets makes JSON_MAX_DEPTH + 2, which must be refused and not
    // followed further down.
    std::string too_deep = "[" + ok_doc + "]";
    EXPECT_EQ(Json_Parse(too_deep.data(), too_deep.size(), &v, &err), 0);
}

// A number may be given bare or as a quoted string, but the string must be a number to its end:
// "12abc" fails instead of yielding 12. Booleans, arrays and empty strings are no numbers either.
TEST(CtlJson, NumbersFromNumbersAndFromQuotedValues) {
    struct Row {
        const char *doc;
        int ok;
        double value;
    } rows[] = {
        {"12", 1, 12},  {"\"1.500000\"", 1, 1.5}, {"\"-1\"", 1, -1}, {"\"12abc\"", 0, 0},
        {"\"\"", 0, 0}, {"\"x\"", 0, 0},          {"true", 0, 0},    {"[1]", 0, 0},
    };
    for (const Row &r : rows) {
        JSON_VALUE v = parse_ok(r.doc);
        // A start value that no row expects, so a call that reports success without storing
        // anything is noticed.
        double d = -99;
        EXPECT_EQ(Json_Number(&v, &d), r.ok) << r.doc;
        if (r.ok) {
            EXPECT_EQ(d, r.value) << r.doc;
        }
    }
    // %f of a float that went wrong still shows.
    double d = 0;
    JSON_VALUE nan_v = parse_ok("\"-nan\""), inf_v = parse_ok("\"inf\"");
    EXPECT_EQ(Json_Number(&nan_v, &d), 1);
    EXPECT_TRUE(isnan(d));
    EXPECT_EQ(Json_Number(&inf_v, &d), 1);
    EXPECT_TRUE(isinf(d));
    // A null pointer is refused like any other non-number, so the result of Json_Member can be
    // passed on without a check for a missing member.
    EXPECT_EQ(Json_Number(nullptr, &d), 0);
}

// The flags select right alignment per column. Each column is as wide as its widest cell, with two
// blanks between: "longer" makes NAME 6 wide. A row with too few cells counts as having empty
// ones, and blanks at the end of a line are dropped.
TEST(CtlTable, AlignsColumnsLeftOrRightWithoutTrailingBlanks) {
    std::string t =
        Ctl_Table({"NAME", "N", "NOTE"}, {{"a", "1", ""}, {"longer", "123", "x"}, {"b"}}, {false, true, false});
    EXPECT_EQ(t,
              "NAME      N  NOTE\n"
              "a         1\n"
              "longer  123  x\n"
              "b\n");
}

TEST(CtlTable, CellUnits) {
    // Units are decimal here: 1250000 * 8 / 1000000 = 10.00 Mbit/s, and below 125 * 8 / 1000 = 1.0
    // kbit/s. The status line of the control loop divides by 1024 instead.
    EXPECT_EQ(Ctl_Mbit(1250000), "10.00");  // bytes per second
    EXPECT_EQ(Ctl_Mbit(0), "0.00");
    EXPECT_EQ(Ctl_Kbit(125), "1.0");
    EXPECT_EQ(Ctl_Ms(12345), "12.35");
    EXPECT_EQ(Ctl_Ms(40), "0.04");  // µs
}

// ---- the server's own documents ----

const uint64_t NOW_US = 1000000000ULL;

// Owns the records the tests create; qln_clients only points at them. TearDown deletes them
// through this list.
std::vector<QLN_CLIENT *> made;

// Fills a record directly in a slot of the test's choice, which allows gaps in the table. The
// fixed values reappear in the expected texts: the upload of 2500000 bytes/s as 20.00 Mbit/s and
// the activity 2500000 us ago as 2.5 s idle.
QLN_CLIENT *add_client(int slot, uint64_t id, const char *addr) {
    QLN_CLIENT *c = new QLN_CLIENT();
    made.push_back(c);
    c->client_id = id;
    c->protocol_version = 0x10027;
    c->user_id = 3;
    c->modem_ip_addr = inet_addr(addr);
    c->total_upload_speed = 2500000;
    c->ecc_authorized = 1;
    c->last_activity_time = NOW_US - 2500000;
    qln_clients[slot] = c;
    // max_clients must be above the highest used slot, or the server's scan would stop short of
    // this client. It is only ever raised, so the order in which slots are filled does not matter.
    if (max_clients < slot + 1) max_clients = slot + 1;
    return c;
}

// A link with round figures: 10 Mbit/s received, 20 Mbit/s sent.
void set_link(QLN_CLIENT *c, int k, const char *local, int udp_state, int tcp_state, long long udp_ping,
              long long tcp_ping) {
    QLN_LINK *l = &c->links[k];
    l->local_address = inet_addr(local);
    l->download_speed = 1250000;
    l->download_speed_limit = 2500000;
    l->download_drops = 125;
    l->upload_real_speed = 2500000;
    l->upload_speed_limit = 5000000;
    l->upload_drops = 250;
    l->udp_state = udp_state;
    l->tcp_state = tcp_state;
    l->conn_udp.current_remote_address = inet_addr("203.0.113.7");
    l->conn_udp.remote_port = 40000 + k;
    l->conn_udp.ping_time = udp_ping;
    l->conn_tcp.current_remote_address = inet_addr("203.0.113.7");
    l->conn_tcp.remote_port = 41000 + k;
    l->conn_tcp.ping_time = tcp_ping;
    // Links at or above max_links are outside the range in use, so the bound has to grow along
    // with the index.
    if (c->max_links < k + 1) c->max_links = k + 1;
}

// Runs the server's list writer for one request parameter. The writer takes a modifiable
// parameter, hence the copy in p. The result is copied out of the static buffer, so a later call
// does not change an earlier document.
std::string list_doc(const char *par) {
    static char buf[HTTP_BODY_SIZE];
    memset(buf, 0, sizeof(buf));
    std::string p = par;
    Fill_HTTP_List(&p[0], buf);
    return buf;
}

// Takes a document through the tool's own path, parser first and record reader second. The server
// name is not in the document; it is supplied by the caller and stored with each client.
std::vector<CTL_CLIENT> read_list(const std::string &doc, const char *server = "s1") {
    std::vector<CTL_CLIENT> out;
    JSON_VALUE v = parse_ok(doc);
    std::string err;
    EXPECT_EQ(Ctl_Read_Clients(v, server, &out, &err), 1) << doc << ": " << err;
    return out;
}

class CtlDocs : public ::testing::Test {
  protected:
    void SetUp() override { fake_clock_set(NOW_US); }
    void TearDown() override {
        // The table is emptied before the records are deleted, so it never points at freed memory.
        // The test clock is released last, for the tests that follow.
        for (int i = 0; i < MAX_CLIENTS; i++) qln_clients[i] = nullptr;
        max_clients = 0;
        for (QLN_CLIENT *c : made) delete c;
        made.clear();
        fake_clock_release();
    }
};

TEST_F(CtlDocs, ReadsTheServersListWithAndWithoutLinks) {
    QLN_CLIENT *a = add_client(0, 0x0123456789abcdefULL, "10.200.0.2");
    // Slot 1 stays empty. The client in slot 2 is thus second in the list but must still report
    // its slot number, 2.
    add_client(2, 0xbULL, "10.200.0.3")->ecc_authorized = 0;
    set_link(a, 0, "10.2.0.1", LINK_CONNECTED | LINK_ESTABLISHED, LINK_INACTIVE, 12000, 0);  // UDP only
    set_link(a, 1, "10.2.1.1", LINK_CONNECTED, LINK_CONNECTED, 1, 1);                        // not established
    set_link(a, 2, "10.2.2.1", LINK_ESTABLISHED, LINK_ESTABLISHED, 4000, 30000);             // both

    std::vector<CTL_CLIENT> all = read_list(list_doc("list"));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].client_id, "0123456789abcdef");
    EXPECT_EQ(all[0].server, "s1");
    EXPECT_EQ(all[0].ip, "10.200.0.2");
    EXPECT_EQ(all[0].version, "0000000000010027");
    EXPECT_EQ(all[0].user_id, 3);
    EXPECT_EQ(all[0].ecc, 1);
    EXPECT_EQ(all[0].upload, 2500000);
    // The document carries an age and not a time stamp: the server subtracts the last activity
    // from its own clock, so the tool needs no matching clock.
    EXPECT_EQ(all[0].last_time, 2500000);
    EXPECT_FALSE(all[0].has_links);  // the plain list carries none
    EXPECT_EQ(all[1].n, 2);
    EXPECT_EQ(all[1].ecc, 0);

    std::vector<CTL_CLIENT> one = read_list(list_doc("list=0123456789abcdef"));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one[0].has_links);
    ASSERT_EQ(one[0].links.size(), 2u);  // established links only
    // Positions in the document are not link indexes. Link 1 is connected but not established and
    // is left out, so l1 is link 2 of the record, as its port 41002 confirms.
    const CTL_LINK &l0 = one[0].links[0], &l1 = one[0].links[1];
    EXPECT_EQ(l0.local_ip, "10.2.0.1");
    EXPECT_TRUE(l0.has_udp);
    EXPECT_FALSE(l0.has_tcp);
    EXPECT_EQ(l0.udp_ip, "203.0.113.7:40000");
    EXPECT_EQ(l0.udp_ping, 12000);
    EXPECT_EQ(l0.udp_state, LINK_CONNECTED | LINK_ESTABLISHED);
    EXPECT_EQ(l0.down_real, 1250000);
    EXPECT_EQ(l0.up_lim, 5000000);
    EXPECT_EQ(l0.down_drops, 125);
    EXPECT_TRUE(l1.has_udp && l1.has_tcp);
    EXPECT_EQ(l1.tcp_ip, "203.0.113.7:41002");
    EXPECT_EQ(l1.tcp_ping, 30000);

    // The plain list is requested again after a request for one client, to show that the filter
    // does not carry over from call to call.
    EXPECT_TRUE(read_list(list_doc("list")).size() == 2u);
    EXPECT_TRUE(read_list(list_doc("list=00000000000000ff")).empty());  // the two bracket lines
}

TEST_F(CtlDocs, ListTableShowsUnitsAndSumsOverLinks) {
    QLN_CLIENT *a = add_client(0, 0x0123456789abcdefULL, "10.200.0.2");
    set_link(a, 0, "10.2.0.1", LINK_ESTABLISHED, LINK_INACTIVE, 12000, 0);
    set_link(a, 1, "10.2.1.1", LINK_ESTABLISHED, LINK_ESTABLISHED, 4000, 30000);
    QLN_CLIENT *b = add_client(1, 0xbULL, "10.200.0.3");
    b->user_id = -1;
    b->ecc_authorized = 0;
    std::vector<CTL_CLIENT> cs = read_list(list_doc("list=0123456789abcdef"));
    std::vector<CTL_CLIENT> bs = read_list(list_doc("list=000000000000000b"), "s2");
    cs.insert(cs.end(), bs.begin(), bs.end());
    cs[1].links.clear();
    // Absent details must show as "-" and not as 0, so that an unanswered request cannot be
    // mistaken for a client without links.
    cs[1].has_links = false;  // as when its detail request failed
    // Rates and drops are summed over the two links: 2 * 10 Mbit/s received, 2 * 20 sent, 2 * 1.0
    // and 2 * 2.0 kbit/s dropped. Round-trip times are not summed: of 12, 4 and 30 ms, 4.00 and
    // 30.00 are shown. A user of -1 prints as "-".
    EXPECT_EQ(Ctl_Format_List(cs, false),
              "ID                ADDRESS     VERSION   STATE     USER  LINKS UP  RX Mbit/s  TX Mbit/s      RTT ms"
              "  RX DROP kbit/s  TX DROP kbit/s  IDLE s\n"
              "0123456789abcdef  10.200.0.2  00010027  admitted     3         2      20.00      40.00  4.00/30.00"
              "             2.0             4.0     2.5\n"
              "000000000000000b  10.200.0.3  00010027  unproven     -         -          -          -           -"
              "               -               -     2.5\n");
    // The same clients with the second argument set. A SERVER column then comes first, so that
    // rows from several servers can be told apart.
    std::string merged = Ctl_Format_List(cs, true);
    EXPECT_EQ(merged.compare(0, 8, "SERVER  "), 0) << merged;
    EXPECT_NE(merged.find("\ns1      0123456789abcdef"), std::string::npos) << merged;
    EXPECT_NE(merged.find("\ns2      000000000000000b"), std::string::npos) << merged;
}

TEST_F(CtlDocs, ShowListsEachEstablishedLink) {
    QLN_CLIENT *a = add_client(5, 0x0123456789abcdefULL, "10.200.0.2");
    set_link(a, 0, "10.2.0.1", LINK_ESTABLISHED, LINK_INACTIVE, 12000, 0);
    set_link(a, 1, "10.2.1.1", LINK_INACTIVE, LINK_ESTABLISHED, 0, 30000);
    std::vector<CTL_CLIENT> cs = read_list(list_doc("list=0123456789abcdef"));
    ASSERT_EQ(cs.size(), 1u);
    std::string t = Ctl_Format_Show(cs[0]);
    // An empty line separates the client's own data from the table of links, so the text is split
    // there and each half is compared in full.
    EXPECT_EQ(t.substr(0, t.find("\n\n") + 2),
              "client   0123456789abcdef\n"
              "server   s1 (slot 5)\n"
              "address  10.200.0.2\n"
              "version  00010027\n"
              "state    admitted\n"
              "user     3\n"
              "upload   20.00 Mbit/s\n"
              "idle     2.5 s\n\n");
    std::string links = t.substr(t.find("\n\n") + 2);
    EXPECT_EQ(links,
              "LOCAL     UDP REMOTE         UDP RTT ms  TCP REMOTE         TCP RTT ms  RX Mbit/s  RX LIMIT Mbit/s"
              "  TX Mbit/s  TX LIMIT Mbit/s  RX DROP kbit/s  TX DROP kbit/s\n"
              "10.2.0.1  203.0.113.7:40000       12.00  -                           -      10.00            20.00"
              "      20.00            40.00             1.0             2.0\n"
              "10.2.1.1  -                           -  203.0.113.7:41001       30.00      10.00            20.00"
              "      20.00            40.00             1.0             2.0\n");
    // The record is changed and the document read afresh. With no link established a sentence
    // takes the place of the table, heading included.
    a->links[1].tcp_state = LINK_INACTIVE;
    a->links[0].udp_state = LINK_INACTIVE;
    cs = read_list(list_doc("list=0123456789abcdef"));
    ASSERT_EQ(cs.size(), 1u);
    t = Ctl_Format_Show(cs[0]);
    EXPECT_NE(t.find("\n\nno established link\n"), std::string::npos) << t;
}

TEST_F(CtlDocs, InfoTableHasEveryMemberInOrderWithUnits) {
    static char buf[HTTP_BODY_SIZE];
    memset(buf, 0, sizeof(buf));
    Fill_HTTP_Info(buf);
    JSON_VALUE doc = parse_ok(buf);
    std::string t;
    ASSERT_EQ(Ctl_Format_Info(doc, &t), 1);
    // A floor on the number of members. Without it a nearly empty document would let the loop
    // below pass with little checked.
    ASSERT_GT(doc.members.size(), 100u);
    size_t pos = t.find('\n');  // behind the heading
    ASSERT_EQ(t.substr(0, pos).find("NAME"), 0u);
    for (const auto &m : doc.members) {
        // Each search starts at the row found before, so a member printed out of order is not
        // found. The character behind the name must be a blank or a line feed, or the hit would be
        // a longer name that merely begins the same way.
        size_t at = t.find("\n" + m.first, pos);  // an empty value leaves the name alone on its line
        ASSERT_NE(at, std::string::npos) << m.first;
        char behind = t[at + 1 + m.first.size()];
        ASSERT_TRUE(behind == ' ' || behind == '\n') << m.first;
        pos = at + 1;
    }
    // Returns the row for one name without its line feed, or an empty string if there is none. The
    // blank after the name keeps a longer name with the same beginning from matching.
    auto row = [&](const char *name) {
        size_t at = t.find(std::string("\n") + name + " ");
        return at == std::string::npos ? std::string() : t.substr(at + 1, t.find('\n', at + 1) - at - 1);
    };
    // The last 12 characters are the value's 8 digits, two blanks and the unit. Comparing only the
    // end keeps the check independent of the column widths.
    EXPECT_EQ(row("PING_TIMEOUT").substr(row("PING_TIMEOUT").size() - 12), "30000000  us");
    EXPECT_EQ(row("NAT_EXPIRE_TCP").substr(row("NAT_EXPIRE_TCP").size() - 6), "180  s");
    EXPECT_EQ(row("COUNT_CLIENTS").back(), '0');  // a count has no unit
    EXPECT_EQ(Ctl_Format_Info(parse_ok("[]"), &t), 0);
}

// ---- key pairs ----

TEST(CtlKeygen, BraidpeerReadsTheKeyAndTheServerAcceptsItsSignatures) {
    std::string pem;
    uint8_t pub[40];
    ASSERT_EQ(Ctl_Keygen(&pem, pub), 1);
    std::string line = Ctl_Public_Key_Line(pub);
    ASSERT_EQ(line.size(), strlen("ECC_PUBLIC_KEY ") + 80 + 1);
    EXPECT_EQ(line.compare(0, 15, "ECC_PUBLIC_KEY "), 0);
    // The first character that is not a lower-case hex digit must be the last one, the line feed.
    // That makes all 80 digits valid in one comparison.
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 15), line.size() - 1);

    char path[] = "/tmp/ctl_keygen_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pem.data(), pem.size()), (ssize_t)pem.size());
    close(fd);
    EVP_PKEY *key = Peer_Key_From_File(path);  // what braidpeer --key does
    // Removed before the key is checked, so the private key does not stay on disk when reading it
    // failed.
    unlink(path);
    ASSERT_NE(key, nullptr) << pem;
    uint8_t again[40];
    ASSERT_EQ(Peer_Public_Key(key, again), 1);
    // The public half is derived again from the private key in the file. Equality proves that the
    // PEM text and the printed line belong to the same pair.
    EXPECT_EQ(memcmp(again, pub, 40), 0);

    // The printed line configures the server; signatures by the key pass,
    // and the built-in demonstration key no longer does.
    std::string hex = line.substr(15, 80);
    // Exactly the 80 digits are passed, without the keyword in front or the line feed behind. From
    // here on Check_ECC verifies against the new key.
    ASSERT_EQ(Set_ECC_Public_Key(hex.c_str(), 1), 1);
    for (uint8_t seed = 1; seed <= 4; seed++) {
        // Check_ECC takes only the signature and reads the signed bytes from RAND_SIGN, so they
        // must be in place before signing and stay unchanged until the check. The sum wraps at
        // 256; each seed gives a different pattern.
        for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(seed * 31 + i * 7);
        uint8_t sig[40];
        ASSERT_EQ(Peer_Sign(key, RAND_SIGN, sig), 1);
        EXPECT_EQ(Check_ECC(sig), 1) << (int)seed;
    }
    EVP_PKEY *demo = Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
    ASSERT_NE(demo, nullptr);
    uint8_t sig[40];
    ASSERT_EQ(Peer_Sign(demo, RAND_SIGN, sig), 1);
    // This signature is properly made over the same bytes that passed just before. Only the key
    // differs, so the refusal shows that the configured key really decides.
    EXPECT_EQ(Check_ECC(sig), 0);
    Peer_Key_Free(demo);
    Peer_Key_Free(key);

    // Two runs give two different keys.
    std::string pem2;
    uint8_t pub2[40];
    ASSERT_EQ(Ctl_Keygen(&pem2, pub2), 1);
    EXPECT_NE(memcmp(pub, pub2, 40), 0);
}

}  // namespace
