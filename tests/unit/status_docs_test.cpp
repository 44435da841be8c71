// The status documents: the info document (member order, formats, extreme
// values), the list document (byte-exact layouts, filter, a full buffer) and the
// help text.  Every document is also read back by a real JSON parser.
#include "monitor/status_docs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bonding/sort_packets.h"
#include "config/config.h"
#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "tunnel/server.h"

namespace {

// Member names of the info document, in document order.
const char *const INFO_MEMBERS[] = {
    "DHCP_EXPIRE_TIME",
    "DNS_EXPIRE_TIME",
    "MAX_LINKS",
    "MAX_TUN",
    "PROTOCOL_VERSION_CURR",
    "PROTOCOL_VERSION_MAX",
    "PROTOCOL_VERSION_MIN",
    "RAID_NUMBER",
    "QLN_PROTOCOL_VERSION_MIN",
    "SOFT_VERSION",
    "DEBUG_FNAME",
    "nat_interface",
    "tap_interface",
    "tun_interface",
    "FLUSH_SORT_ADD_K",
    "ACTIVE_UPLOAD_START",
    "ACTIVE_UPLOAD_STOP",
    "ALLOWED_DROP_RATIO",
    "DROP_RATIO_THRESHOLD_OFF",
    "DROP_RATIO_THRESHOLD",
    "DROP_SPEED_DECREASE",
    "DROP_SPEED_INCREASE",
    "DROPS_FADE",
    "DROPS_SINGLE_DECREASE",
    "GAP_DIVIDER",
    "LINK_MEASURE_DROPS_LIMIT",
    "MAX_MULTI_SPEED",
    "PREFERRED_RATIO",
    "PREFERRED_SPEED",
    "SESSION_DELIMITER",
    "SESSION_UNI_VALUE",
    "SWITCH_MODE_SPEED",
    "SWITCH_MODE_THRESHOLD",
    "UPDATE_LINK_SPEED_FALL_TIME",
    "UPDATE_LINK_SPEED_RISE_TIME",
    "DISABLE_AUTO_ROUTE",
    "CONTROL_SLEEP_INTERVAL",
    "active_qln_server",
    "AIO_MODE",
    "PIPE_MODE",
    "ARP_EXPIRE_TIME",
    "ARP_RENEW_TIME",
    "ARP_TIMEOUT",
    "CHECK_CONN",
    "COUNT_PIPE_BUF",
    "COUNT_ARP",
    "COUNT_CLIENTS",
    "COUNT_IP_FRAGMENTS_DATA",
    "COUNT_IP_FRAGMENTS",
    "COUNT_QLN_LINKS",
    "COUNT_SORT_DATA_BUF",
    "COUNT_SORT_DATA",
    "COUNT_SORT_THREADS",
    "COUNT_SORT",
    "DEFAULT_IP_TTL",
    "DEFAULT_TCP_MSS_LEN",
    "DEFAULT_TCP_WINDOW_SCALE",
    "DEFAULT_TCP_WINDOW_SIZE",
    "DISABLE_MTU_CORRECTION",
    "DISABLE_TCP_SEQ_INCREMENT",
    "DNS_STAT_INTERVAL",
    "DROP_OUT_OF_ORDER_TCP",
    "DROP_OUT_OF_ORDER_UDP",
    "ENABLE_IP_BROADCAST",
    "ENABLE_PEER_TO_PEER",
    "INTERFACE_MTU",
    "IGNORE_DF",
    "IP_FRAGMENTS_EXPIRE",
    "MAX_ALLOWED_GAP",
    "max_client_auth",
    "MAX_SESSIONS_THRESHOLD",
    "MAX_SHORT_PKT_LEN",
    "MAX_SORT_PACKETS",
    "max_sort_packets",
    "MAX_TCP_MSS",
    "MIN_SESSIONS_THRESHOLD",
    "MULTI_COUNT",
    "NAT_EXPIRE_DEFAULT",
    "NAT_EXPIRE_ICMP",
    "NAT_EXPIRE_TCP",
    "NAT_EXPIRE_TCP_SYN",
    "NAT_EXPIRE_UDP",
    "PRINT_INFO",
    "RELOAD_CONFIG_INTERVAL",
    "RETRY_DO",
    "SERVERS_ROUND_ROBIN",
    "SKIP_SORT_BLOCKS",
    "SPARE_SESSIONS",
    "SPLIT_TCP_SESSIONS",
    "TRACK_MAC",
    "USE_DHCP_DNS",
    "WATCHDOG_TIMER",
    "TAP_USED_TIME",
    "PIPE_USED_TIME",
    "PACKETS_MANDATORY_DELAY",
    "ACK_INTERVAL",
    "ACK_INTERVAL_FAST",
    "ALLOWED_DELAY_SPREAD_TCP",
    "ALLOWED_DELAY_SPREAD_UDP",
    "BLOCK_RETRY_DELAY",
    "DUP_CHECK_TIMEOUT",
    "FLUSH_SORT_ADD_TIME_TCP",
    "FLUSH_SORT_ADD_TIME_UDP",
    "FLUSH_SORT_DELAY_MAX",
    "FLUSH_SORT_DELAY_MIN",
    "PING_ICMP_INTERVAL",
    "PING_TCP_INTERVAL",
    "PING_TIMEOUT",
    "PING_UDP_INTERVAL",
    "RAID_FLUSH_TIMEOUT",
    "RELOAD_CUSTOMERS_INTERVAL",
    "SESSION_SWITCH_INTERVAL",
    "STAT_INFO_INTERVAL",
    "TCP_DELAY_DEVIATION",
    "TCP_RECONNECT_RETRY_INTERVAL",
    "TCP_SYN_RETRY_INTERVAL",
    "TIME_CORRECTION_INTERVAL",
    "TIME_CORRECTION_TIMEOUT",
    "LAST_CUSTOMER_TRAFFIC",
};

// Flattens a JSON document with python3's json module: one "path<TAB>value"
// line per scalar (strings keep their quotes, so "600" and 600 differ), one
// "path<TAB>[N]" line per array.  Object member order and duplicates are kept.
const char FLATTEN_PY[] = R"PY(
import json, sys
def walk(v, p):
    if isinstance(v, tuple):
        for k, x in v[1]:
            walk(x, p + "." + k if p else k)
    elif isinstance(v, list):
        print(p + "\t[%d]" % len(v))
        for i, x in enumerate(v):
            walk(x, p + "[%d]" % i)
    else:
        print(p + "\t" + json.dumps(v))
walk(json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: ("obj", pairs)), "")
)PY";

// ok turns true only when both temporary files were written in full and python3 exited with status
// 0. A repeated path keeps its last value in by_path, while items holds every occurrence, so only
// items.size() gives a duplicate member away.
struct Flat {
    bool ok = false;
    std::vector<std::pair<std::string, std::string>> items;  // in document order
    std::map<std::string, std::string> by_path;
};

// Writes the document and the script to two temporary files, runs the script on the document and
// splits its output into path and value pairs. On failure ok stays false, so callers check it
// before they trust the maps.
Flat parse_json(const std::string &doc) {
    Flat f;
    char doc_path[] = "/tmp/status_docs_XXXXXX";
    char py_path[] = "/tmp/status_docs_py_XXXXXX";
    int d = mkstemp(doc_path), p = mkstemp(py_path);
    if (d < 0 || p < 0) return f;
    // A short write would hand python a cut-off document or script, so anything but the full count
    // leaves ok false.
    bool written = write(d, doc.data(), doc.size()) == (ssize_t)doc.size() &&
                   write(p, FLATTEN_PY, strlen(FLATTEN_PY)) == (ssize_t)strlen(FLATTEN_PY);
    close(d);
    close(p);
    if (written) {
        // The interpreter's traceback is discarded; a document that does not parse shows up only
        // through the exit status read below.
        std::string cmd = std::string("python3 ") + py_path + " " + doc_path + " 2>/dev/null";
        FILE *pipe = popen(cmd.c_str(), "r");
        if (pipe != nullptr) {
            std::string out;
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
            // pclose() waits for the child, so the pipe has to be read to its end first. An
            // exception in json.load() makes python exit with a non-zero status, which clears ok.
            f.ok = pclose(pipe) == 0;
            size_t pos = 0;
            while (pos < out.size()) {
                size_t nl = out.find('\n', pos);
                if (nl == std::string::npos) nl = out.size();
                std::string line = out.substr(pos, nl - pos);
                // The first tab ends the path. A value cannot hold a raw tab, because json.dumps()
                // escapes it. For a top-level array the path is empty: the line "<tab>[2]" is
                // stored under "" with the value "[2]".
                size_t tab = line.find('\t');
                if (tab != std::string::npos) {
                    f.items.emplace_back(line.substr(0, tab), line.substr(tab + 1));
                    f.by_path[line.substr(0, tab)] = line.substr(tab + 1);
                }
                pos = nl + 1;
            }
        }
    }
    unlink(doc_path);
    unlink(py_path);
    return f;
}

// Values in Flat keep their JSON quotes, so a string member showing 600 has to be compared with
// "600" including the quote characters.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// The document buffer with a guard area behind its 65,000 bytes.
struct DocBuf {
    static const int GUARD = 64;
    // The document area starts as zero bytes, so it reads as an empty string until something is
    // written to it.
    std::vector<char> mem = std::vector<char>(HTTP_BODY_SIZE + GUARD, 0);
    DocBuf() { memset(mem.data() + HTTP_BODY_SIZE, 0x5A, GUARD); }
    char *buf() { return mem.data(); }
    // True while all 64 bytes behind the document area still hold 0x5A. That value is positive
    // whether char is signed or not, so the comparison with the int constant holds on both kinds
    // of platform.
    bool guard_intact() const {
        for (int i = 0; i < GUARD; i++)
            if (mem[HTTP_BODY_SIZE + i] != 0x5A) return false;
        return true;
    }
};

// Fills a fresh buffer and returns the text as a string, copied out before the buffer goes away.
// Comparing the returned length with strlen() also shows that no zero byte stands inside the
// document.
std::string info_doc() {
    DocBuf b;
    int n = Fill_HTTP_Info(b.buf());
    EXPECT_EQ(n, (int)strlen(b.buf()));
    EXPECT_TRUE(b.guard_intact());
    return b.buf();
}

// The parameter text goes through a std::string because the function takes a writable char
// pointer; &p[0] points to a private, zero-terminated copy, so the caller's literal is not exposed
// to writes.
std::string list_doc(const char *par) {
    DocBuf b;
    std::string p = par;
    int n = Fill_HTTP_List(&p[0], b.buf());
    EXPECT_EQ(n, (int)strlen(b.buf()));
    EXPECT_TRUE(b.guard_intact());
    return b.buf();
}

const uint64_t NOW_US = 1000000000ULL;  // the frozen test clock: second 1000

// inet_addr() gives the address in network byte order, which is how the address fields of clients
// and links are filled here.
uint32_t ip(const char *dotted) { return inet_addr(dotted); }

std::vector<QLN_CLIENT *> made_clients;  // destroyed after each case
std::vector<void *> bare_clients;        // zeroed memory standing in for records, freed after each case

// A client in slot `slot` with fixed fields; links are set by the test.
QLN_CLIENT *add_client(int slot, uint64_t id) {
    QLN_CLIENT *c = new QLN_CLIENT();
    made_clients.push_back(c);
    c->client_id = id;
    // Expected in the document as sixteen hexadecimal digits, 0000000000010027.
    c->protocol_version = 0x10027;
    c->user_id = 5;
    c->modem_ip_addr = ip("10.0.0.2");
    c->total_upload_speed = 1.5f;
    c->ecc_authorized = 1;
    // 1500 microseconds before the frozen clock, which is where "last_time":1500 in CLIENT_LINE
    // comes from.
    c->last_activity_time = NOW_US - 1500;
    // Using a slot again replaces the pointer only. The earlier client stays in made_clients and
    // is still deleted after the case.
    qln_clients[slot] = c;
    // max_clients is one past the highest slot used and only grows here; a case that wants a lower
    // bound sets it after its last add_client().
    if (max_clients < slot + 1) max_clients = slot + 1;
    return c;
}

// Fills link k with values whose printed form is known exactly: 0.25 and 0.5 have exact binary
// forms, so they print as 0.250000 and 0.500000. Only the local address and the two states vary; a
// case that needs other values overwrites them afterwards.
void set_link(QLN_CLIENT *c, int k, const char *local, int udp_state, int tcp_state) {
    QLN_LINK *l = &c->links[k];
    l->local_address = ip(local);
    l->upload_drops = 0.25f;
    l->upload_real_speed = 1000;
    l->upload_speed_limit = 2000;
    l->download_drops = 0.5f;
    l->download_speed = 3000;
    l->download_speed_limit = 4000;
    l->udp_state = udp_state;
    l->tcp_state = tcp_state;
    l->conn_udp.current_remote_address = ip("203.0.113.7");
    l->conn_udp.remote_port = 40000;
    l->conn_udp.ping_time = 12345;
    l->conn_tcp.current_remote_address = ip("198.51.100.1");
    l->conn_tcp.remote_port = 443;
    l->conn_tcp.ping_time = 200;
    // Raises max_links so that link k is covered, without touching the links below it. Calling
    // this for k = 5 alone gives max_links 6.
    if (c->max_links < k + 1) c->max_links = k + 1;
}

// Stops before the closing brace, because an unfiltered entry ends there with "}" while a filtered
// one goes on with the links member. The text holds "n":0 and so fits slot 0 only.
const std::string CLIENT_LINE =
    "{\"n\":0,\"client_id\":\"0123456789abcdef\",\"version\":\"0000000000010027\",\"user_id\":5,\"ip\":\"10.0.0.2\","
    "\"upload\":\"1.500000\",\"ecc\":1,\"last_time\":1500";
// The part of a link entry before its udp and tcp members. It ends in a comma, so at least one of
// the two has to follow.
const std::string LINK_HEAD =
    "{\"local_ip\":\"192.168.1.10\",\"up_drops\":\"0.250000\",\"up_real\":\"1000.000000\",\"up_lim\":\"2000.000000\","
    "\"down_drops\":\"0.500000\",\"down_real\":\"3000.000000\",\"down_lim\":\"4000.000000\",";
// State 12 is LINK_CONNECTED | LINK_ESTABLISHED as a number; the 8 in TCP_PART is LINK_ESTABLISHED
// alone. There is no trailing comma, since one is due only when a tcp member follows.
const std::string UDP_PART = "\n  \"udp\":{\"state\":12,\"ip\":\"203.0.113.7:40000\",\"ping\":12345}";
// The blank after the closing brace belongs to the byte-exact layout.
const std::string TCP_PART = "\n  \"tcp\":{\"state\":8,\"ip\":\"198.51.100.1:443\",\"ping\":200} ";

// Runs each case with the clock frozen at NOW_US, so ages in the documents are exact numbers, and
// empties the client table afterwards so that no case sees another's clients.
class StatusDocs : public ::testing::Test {
  protected:
    void SetUp() override { fake_clock_set(NOW_US); }
    void TearDown() override {
        // The table is cleared before the records are released, so no slot is left pointing at
        // freed memory.
        for (int i = 0; i < MAX_CLIENTS; i++) qln_clients[i] = nullptr;
        max_clients = 0;
        for (QLN_CLIENT *c : made_clients) delete c;
        made_clients.clear();
        for (void *p : bare_clients) free(p);
        bare_clients.clear();
        fake_clock_release();
    }
};

}  // namespace

TEST_F(StatusDocs, HelpText) {
    DocBuf b;
    Fill_HTTP_Help(b.buf());
    EXPECT_STREQ(b.buf(), "Valid commands are get?[info|list|list=xxxx]\n");
}

// ---- info ----------------------------------------------------------------

TEST_F(StatusDocs, InfoHasEveryMemberInOrderAsQuotedValues) {
    // The clock stands at second 1000, so a mark of 990 must be shown as an age of 10.
    LAST_CUSTOMER_TRAFFIC = 990;
    std::string doc = info_doc();
    EXPECT_EQ(doc.substr(0, 2), "{\n");
    // The document ends in "}" and a newline. Searching backwards from size() - 2, the brace,
    // skips that final newline and finds the one in front of the last member's line.
    size_t last_line = doc.rfind('\n', doc.size() - 2);
    EXPECT_EQ(doc.substr(last_line + 1), "\"LAST_CUSTOMER_TRAFFIC\":\"10\"}\n");
    EXPECT_EQ(doc.find(",}"), std::string::npos);

    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc;
    const size_t count = sizeof(INFO_MEMBERS) / sizeof(INFO_MEMBERS[0]);
    // Pins the size of the table itself, so adding or removing a member means changing this number
    // on purpose as well as the table.
    ASSERT_EQ(count, 119u);
    ASSERT_EQ(f.items.size(), count);
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(f.items[i].first, INFO_MEMBERS[i]) << "member " << i + 1;
        EXPECT_EQ(f.items[i].second[0], '"') << INFO_MEMBERS[i] << " must be a quoted value";
    }
    // One line per member, between the two brace lines.
    size_t lines = 0;
    // 119 members give 120 newlines: the opening brace has a line of its own, while the closing
    // brace shares the line of the last member.
    for (char c : doc) lines += c == '\n';
    EXPECT_EQ(lines, count + 1);
}

// One or more members for each way a value is printed: plain decimal, eight-digit hexadecimal for
// the protocol versions, text, and six decimals for floating-point settings.
TEST_F(StatusDocs, InfoFormatsEachKindOfValue) {
    struct Row {
        const char *member, *value;
    } rows[] = {
        {"DHCP_EXPIRE_TIME", "600"},
        {"MAX_LINKS", "8"},
        {"PROTOCOL_VERSION_CURR", "00010027"},
        {"PROTOCOL_VERSION_MIN", "00010022"},
        {"QLN_PROTOCOL_VERSION_MIN", "00010001"},
        {"RAID_NUMBER", "16"},
        {"SOFT_VERSION", "15.11.2021 v1.4.20"},
        {"FLUSH_SORT_ADD_K", "1.500000"},
        {"LINK_MEASURE_DROPS_LIMIT", "0.010000"},
        {"UPDATE_LINK_SPEED_FALL_TIME", "30.000000"},
        {"PREFERRED_SPEED", "500000"},
        {"DISABLE_AUTO_ROUTE", "1"},
        {"ARP_RENEW_TIME", "2"},
        {"DEFAULT_TCP_WINDOW_SIZE", "64000"},
        {"IP_FRAGMENTS_EXPIRE", "60000000"},
        {"MAX_SORT_PACKETS", "156250"},
        {"DUP_CHECK_TIMEOUT", "10000000"},
        {"TCP_DELAY_DEVIATION", "2000000"},
        {"PING_TIMEOUT", "30000000"},
        {"TIME_CORRECTION_TIMEOUT", "600000000"},
        {"LAST_CUSTOMER_TRAFFIC", "1000"},  // no mark yet: the clock's own seconds
    };
    // A global keeps what an earlier case stored, such as the 990 above, so the unset state is
    // made explicitly.
    LAST_CUSTOMER_TRAFFIC = 0;
    Flat f = parse_json(info_doc());
    ASSERT_TRUE(f.ok);
    // A member missing from the document makes by_path yield an empty string, which never equals a
    // quoted value, so absence fails here too.
    for (const Row &r : rows) EXPECT_EQ(f.by_path[r.member], quoted(r.value)) << r.member;
}

// Stores edge values straight into the globals and expects them in the next document. The unsigned
// 64-bit settings are expected in signed form: all bits set reads -1, and 1 << 63 reads
// -9223372036854775808.
TEST_F(StatusDocs, InfoShowsLiveAndExtremeValuesAndStaysValidJson) {
    PING_TIMEOUT = (u64s)-1;  // configured as -1
    TIME_CORRECTION_TIMEOUT = 1ULL << 63;
    TCP_RECONNECT_RETRY_INTERVAL = 123456789;
    INTERFACE_MTU = INT_MIN;
    GAP_DIVIDER = -0.5f;
    // Close to the largest float. With %f it takes 39 digits, a point and six decimals, 46
    // characters in all.
    FLUSH_SORT_ADD_K = 3e38f;
    COUNT_CLIENTS = 7;
    COUNT_SORT_DATA_BUF = INT_MAX;
    max_client_auth = 1024;
    max_sort_packets = 42;
    PIPE_USED_TIME = 999999;
    active_qln_server = 3;
    // The names are made long, 99 and 999 characters, and must come back uncut, with all 119
    // members still present.
    snprintf(tun_interface, sizeof(tun_interface), "%s", std::string(99, 't').c_str());
    snprintf(DEBUG_FNAME, sizeof(DEBUG_FNAME), "%s", std::string(999, 'd').c_str());
    // Equal to the clock's current second, so the age is 0. This differs from a mark of 0, for
    // which the case above expects the clock's own 1000.
    LAST_CUSTOMER_TRAFFIC = 1000;

    std::string doc = info_doc();
    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc;
    EXPECT_EQ(f.items.size(), 119u);
    char huge[64];
    // The expected digits are printed from the same float, because the nearest float to 3e38 is
    // not exactly 3 followed by 38 zeros.
    snprintf(huge, sizeof(huge), "%f", (double)3e38f);
    struct Row {
        const char *member;
        std::string value;
    } rows[] = {
        {"PING_TIMEOUT", "-1"},
        {"TIME_CORRECTION_TIMEOUT", "-9223372036854775808"},
        {"TCP_RECONNECT_RETRY_INTERVAL", "123456789"},
        {"INTERFACE_MTU", "-2147483648"},
        {"GAP_DIVIDER", "-0.500000"},
        {"FLUSH_SORT_ADD_K", huge},
        {"COUNT_CLIENTS", "7"},
        {"COUNT_SORT_DATA_BUF", "2147483647"},
        {"max_client_auth", "1024"},
        {"max_sort_packets", "42"},
        {"PIPE_USED_TIME", "999999"},
        {"active_qln_server", "3"},
        {"tun_interface", std::string(99, 't')},
        {"DEBUG_FNAME", std::string(999, 'd')},
        {"LAST_CUSTOMER_TRAFFIC", "0"},
    };
    for (const Row &r : rows) EXPECT_EQ(f.by_path[r.member], quoted(r.value)) << r.member;
}

TEST_F(StatusDocs, InfoShowsWhatTheConfigurationFileSet) {
    char path[] = "/tmp/status_docs_ini_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The two negative values take different paths: PING_TIMEOUT must come back as -1 itself,
    // while -5 seconds is scaled by 1,000,000, wraps to a huge unsigned number and is shown as
    // -5000000.
    const char ini[] =
        "PING_TIMEOUT -1\n"
        "TIME_CORRECTION_TIMEOUT -5\n"  // seconds: a huge unsigned number of microseconds
        "TCP_RECONNECT_RETRY_INTERVAL 777\n"
        "INTERFACE_MTU 1400\n"
        "DROPS_FADE 2.5\n";
    ASSERT_EQ(write(fd, ini, strlen(ini)), (ssize_t)strlen(ini));
    close(fd);
    int loaded = Load_Config(path, 0);
    // The file is removed before the result is checked, so a failed load leaves nothing behind in
    // /tmp.
    unlink(path);
    ASSERT_EQ(loaded, 1);

    Flat f = parse_json(info_doc());
    ASSERT_TRUE(f.ok);
    // DISABLE_MTU_CORRECTION is not named in the file above, yet it must read 1 after this load.
    struct Row {
        const char *member, *value;
    } rows[] = {
        {"PING_TIMEOUT", "-1"},    {"TIME_CORRECTION_TIMEOUT", "-5000000"}, {"TCP_RECONNECT_RETRY_INTERVAL", "777"},
        {"INTERFACE_MTU", "1400"}, {"DISABLE_MTU_CORRECTION", "1"},         {"DROPS_FADE", "2.500000"},
    };
    for (const Row &r : rows) EXPECT_EQ(f.by_path[r.member], quoted(r.value)) << r.member;
}

// Works at the very end of the buffer. The start length leaves 11 free bytes, room for ten
// characters and the terminating zero, so eleven characters must be refused and ten accepted.
TEST(DocWriter, LeavesOutAnEntryThatWouldNotFitAndNeverWritesPastTheBuffer) {
    DocBuf b;
    memset(b.buf(), 'x', HTTP_BODY_SIZE - 11);
    DOC_WRITER w = {b.buf(), HTTP_BODY_SIZE - 11};
    b.buf()[w.len] = 0;
    EXPECT_EQ(doc_put(&w, "%s", "0123456789A"), 0);  // 11 characters + zero byte: one too many
    // A refused entry must leave both the length and the terminator as they were, so the document
    // stays a valid string that can still be closed.
    EXPECT_EQ(w.len, HTTP_BODY_SIZE - 11);
    EXPECT_EQ(b.buf()[w.len], 0);
    EXPECT_EQ(doc_put(&w, "%s", "0123456789"), 1);  // fills the buffer exactly
    EXPECT_EQ(w.len, HTTP_BODY_SIZE - 1);
    EXPECT_EQ(b.buf()[HTTP_BODY_SIZE - 1], 0);
    EXPECT_EQ(doc_put(&w, "%s", "y"), 0);
    // With only the terminator's byte left even an empty text is refused, so a result of 0 does
    // not always mean that characters were lost.
    EXPECT_EQ(doc_put(&w, "%s", ""), 0);
    EXPECT_EQ(w.len, HTTP_BODY_SIZE - 1);
    EXPECT_TRUE(b.guard_intact());
}

// ---- list ----------------------------------------------------------------

TEST_F(StatusDocs, ListWithoutMatchingClientsIsTheTwoBracketLines) {
    const char *pars[] = {"list", "list=0123456789abcdef", "list="};
    for (const char *par : pars) {
        std::string doc = list_doc(par);
        EXPECT_EQ(doc, "[\n]\n") << par;
        Flat f = parse_json(doc);
        EXPECT_TRUE(f.ok);
        // The empty path stands for the top-level array, and "[0]" is its length, not an index.
        EXPECT_EQ(f.by_path[""], "[0]");
    }
    // A connected client, but not the one asked for.
    add_client(0, 0x0123456789abcdefULL);
    // The requested id differs from the client's in its last digit only, so the match has to cover
    // the whole id.
    EXPECT_EQ(list_doc("list=0123456789abcdee"), "[\n]\n");
}

TEST_F(StatusDocs, ListOfOneClientWithoutFilterShowsNoLinks) {
    QLN_CLIENT *c = add_client(0, 0x0123456789abcdefULL);
    // The link is established, so its absence from the output can only come from the missing
    // filter and not from the link's state.
    set_link(c, 0, "192.168.1.10", LINK_CONNECTED | LINK_ESTABLISHED, LINK_ESTABLISHED);
    const char *pars[] = {"list", "list=", "list=zz", "list=0"};  // none of them names a client
    for (const char *par : pars) {
        std::string doc = list_doc(par);
        EXPECT_EQ(doc, "[\n" + CLIENT_LINE + "}]\n") << par;
        Flat f = parse_json(doc);
        ASSERT_TRUE(f.ok) << doc;
        EXPECT_EQ(f.by_path["[0].client_id"], "\"0123456789abcdef\"");
        EXPECT_EQ(f.by_path["[0].last_time"], "1500");
        // count() looks the path up without creating it, as the [] operator would.
        EXPECT_EQ(f.by_path.count("[0].links"), 0u);
    }
}

// Puts one link through four state pairs and compares the whole document. A link appears if either
// transport is established, and only the established transports get a member.
TEST_F(StatusDocs, FilteredClientShowsEachShapeOfEstablishedLink) {
    struct Row {
        int udp_state, tcp_state;
        std::string links;  // what stands between "links":[ and ]
    } rows[] = {
        // UDP only: no comma behind the udp member.
        {LINK_CONNECTED | LINK_ESTABLISHED, LINK_INACTIVE, " " + LINK_HEAD + UDP_PART + "\n }\n"},
        {LINK_INACTIVE, LINK_ESTABLISHED, " " + LINK_HEAD + TCP_PART + "\n }\n"},
        {LINK_CONNECTED | LINK_ESTABLISHED, LINK_ESTABLISHED, " " + LINK_HEAD + UDP_PART + "," + TCP_PART + "\n }\n"},
        {LINK_CONNECTED, LINK_CONNECTED | LINK_ADDR_ALLOCATED, ""},  // not established: left out
    };
    int i = 0;
    for (const Row &r : rows) {
        // Each row puts a new client into slot 0, so no link state carries over from the row
        // before.
        QLN_CLIENT *c = add_client(0, 0x0123456789abcdefULL);
        set_link(c, 0, "192.168.1.10", r.udp_state, r.tcp_state);
        std::string doc = list_doc("list=0123456789abcdef");
        EXPECT_EQ(doc, "[\n" + CLIENT_LINE + ",\n \"links\":[" + r.links + "]\n}]\n") << "row " << i;
        Flat f = parse_json(doc);
        EXPECT_TRUE(f.ok) << doc;
        // These are array lengths: a client with no established link still has a links member, as
        // an empty array.
        EXPECT_EQ(f.by_path["[0].links"], r.links.empty() ? "[0]" : "[1]") << "row " << i;
        i++;
    }
}

// The clients in slots 0 and 3 must be filtered out, and link 1 must be skipped without leaving a
// separator behind. In the document link 2 therefore becomes element 1 of the array.
TEST_F(StatusDocs, FilteredClientWithTwoLinksSeparatesThemWithABlankAndAComma) {
    add_client(0, 0x1111ULL);
    QLN_CLIENT *c = add_client(2, 0x0123456789abcdefULL);
    add_client(3, 0x2222ULL);
    set_link(c, 0, "192.168.1.10", LINK_CONNECTED | LINK_ESTABLISHED, LINK_INACTIVE);
    set_link(c, 1, "192.168.1.11", LINK_CONNECTED, LINK_INACTIVE);  // not established
    set_link(c, 2, "192.168.1.12", LINK_CONNECTED | LINK_ESTABLISHED, LINK_ESTABLISHED);
    c->links[2].conn_udp.remote_port = 5000;
    c->links[2].conn_udp.ping_time = 100;
    // This link is fully established and set_link() raises max_links to 6 for it, so only the
    // lower bound set next keeps it out of the document.
    set_link(c, 5, "192.168.1.15", LINK_ESTABLISHED, LINK_ESTABLISHED);
    c->max_links = 3;  // slots from max_links on are not looked at

    std::string head2 = LINK_HEAD;
    head2.replace(head2.find("192.168.1.10"), 12, "192.168.1.12");
    std::string line = CLIENT_LINE;
    line.replace(line.find("\"n\":0"), 5, "\"n\":2");
    // The first link shown is preceded by a blank, the next by a blank and a comma.
    std::string expected = "[\n" + line + ",\n \"links\":[" + " " + LINK_HEAD + UDP_PART + "\n }\n" + " ," + head2 +
                           "\n  \"udp\":{\"state\":12,\"ip\":\"203.0.113.7:5000\",\"ping\":100}," + TCP_PART +
                           "\n }\n" + "]\n}]\n";
    std::string doc = list_doc("list=0123456789abcdef");
    EXPECT_EQ(doc, expected);
    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc;
    EXPECT_EQ(f.by_path["[0].n"], "2");
    EXPECT_EQ(f.by_path["[0].links"], "[2]");
    EXPECT_EQ(f.by_path["[0].links[1].local_ip"], "\"192.168.1.12\"");
    EXPECT_EQ(f.by_path["[0].links[1].tcp.ip"], "\"198.51.100.1:443\"");
}

// "n" is the slot number, not the position in the list: slots 1 and 4 are listed as elements 0 and
// 1, and the empty slots between them leave no trace.
TEST_F(StatusDocs, UnfilteredListWalksSlotsInOrderUpToMaxClients) {
    add_client(1, 0xaULL);
    add_client(4, 0xbULL)->user_id = -1;
    add_client(6, 0xcULL);
    max_clients = 5;  // slot 6 lies beyond the slots in use
    std::string doc = list_doc("list");
    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc;
    EXPECT_EQ(f.by_path[""], "[2]");
    EXPECT_EQ(f.by_path["[0].n"], "1");
    EXPECT_EQ(f.by_path["[0].client_id"], "\"000000000000000a\"");
    EXPECT_EQ(f.by_path["[1].n"], "4");
    EXPECT_EQ(f.by_path["[1].user_id"], "-1");
    // The opening bracket, then one line per client.
    EXPECT_EQ(doc.substr(0, 2), "[\n");
    // The comma stands at the end of the finished entry and the next entry starts a new line.
    EXPECT_NE(doc.find("1500},\n{\"n\":4"), std::string::npos) << doc;
}

TEST_F(StatusDocs, ListOf1024ClientsFillsTheBufferWithWholeEntriesOnly) {
    // A real record is over 10 MB (inline links and buffers), so 1024 of them
    // would not fit a test machine.  Zeroed memory of the record's size stands
    // in for each: the kernel maps it lazily and only the fields set here are
    // touched.  It is freed, never destroyed, since it was never constructed.
    for (int j = 0; j < MAX_CLIENTS; j++) {
        QLN_CLIENT *c = (QLN_CLIENT *)calloc(1, sizeof(QLN_CLIENT));
        ASSERT_NE(c, nullptr);
        bare_clients.push_back(c);
        // Gives each record its own id with all sixteen digits in use; the other fields are set to
        // long printed forms so that few entries fill the buffer.
        c->client_id = 0xfedcba9876540000ULL + j;
        c->protocol_version = ~0ULL;
        c->user_id = INT_MIN;
        c->modem_ip_addr = 0xFFFFFFFF;
        c->total_upload_speed = 3e38f;  // the longest %f a float gives
        c->ecc_authorized = 1;
        c->last_activity_time = 0;
        qln_clients[j] = c;
    }
    max_clients = MAX_CLIENTS;

    std::string doc = list_doc("list");
    ASSERT_LT(doc.size(), (size_t)HTTP_BODY_SIZE);
    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc.substr(doc.size() - 300);
    // The value looks like "[317]"; skipping the bracket lets atoi() read the number and stop at
    // the closing one.
    int listed = atoi(f.by_path[""].c_str() + 1);
    // An entry here is about 205 characters, so a little over 300 fit into 65,000 bytes, while
    // 1024 would need roughly 210,000.
    EXPECT_GT(listed, 100);
    EXPECT_LT(listed, MAX_CLIENTS);
    // The listed slots must run from 0 without a gap: an entry that does not fit ends the list,
    // and nothing after it is squeezed in.
    for (int j = 0; j < listed; j++) ASSERT_EQ(f.by_path["[" + std::to_string(j) + "].n"], std::to_string(j));
    // Stopped only because the next entry did not fit.
    size_t last_entry = doc.rfind("\n{") + 1;
    // Counts the last entry plus the closing "]" and newline. Another entry would need a comma and
    // a newline in their place, so size() + entry_len is the length the document would have with
    // one more entry.
    size_t entry_len = doc.size() - last_entry;
    EXPECT_GT(doc.size() + entry_len, (size_t)HTTP_BODY_SIZE - 1) << "stopped early at " << doc.size();
    EXPECT_EQ(doc.substr(doc.size() - 3), "}]\n");
}

// Uses the last slot, the highest id and all links at once, with numbers at the ends of their
// ranges. All-ones ping times and states must come out as -1, so the document stays parsable
// whatever the fields hold.
TEST_F(StatusDocs, FilteredClientWithEightExtremeLinksStaysValidJson) {
    QLN_CLIENT *c = add_client(1023, ~0ULL);
    for (int k = 0; k < MAX_LINKS; k++) {
        // The UDP state has every bit set except those of LINK_INACTIVE; the TCP state has them
        // all.
        set_link(c, k, "255.255.255.255", ~0 & ~LINK_INACTIVE, ~0);
        QLN_LINK *l = &c->links[k];
        l->upload_drops = l->upload_real_speed = l->upload_speed_limit = -3e38f;
        l->download_drops = l->download_speed = l->download_speed_limit = 3e38f;
        l->conn_udp.ping_time = l->conn_tcp.ping_time = ~0ULL;
        l->conn_udp.remote_port = l->conn_tcp.remote_port = 65535;
    }
    c->max_links = 100;  // beyond the table: only its 8 links are read
    std::string doc = list_doc("list=ffffffffffffffff");
    Flat f = parse_json(doc);
    ASSERT_TRUE(f.ok) << doc;
    EXPECT_EQ(f.by_path["[0].n"], "1023");
    EXPECT_EQ(f.by_path["[0].links"], "[8]");
    EXPECT_EQ(f.by_path["[0].links[7].udp.ping"], "-1");
    EXPECT_EQ(f.by_path["[0].links[7].tcp.state"], "-1");
}

// Holds the main lock while another thread asks for the list. The request must not finish until
// the lock is released, and must then give the normal document.
TEST_F(StatusDocs, ListWaitsForTheMainLock) {
    add_client(0, 0x0123456789abcdefULL);
    main_lock();
    std::atomic<bool> done{false};
    std::string doc;
    std::thread t([&] {
        // doc is written by the worker and read here only after join(), so it needs no lock of its
        // own; done is atomic because it is read while the worker may still be running.
        doc = list_doc("list");
        done = true;
    });
    // Gives the worker 200 ms, far more than a walk over one client takes, so a flag that is still
    // false points to a blocked worker.
    usleep(200000);
    EXPECT_FALSE(done) << "the client table was walked without the main lock";
    // The lock has to be released before join(), otherwise both threads would wait for each other.
    main_unlock();
    t.join();
    EXPECT_EQ(doc, "[\n" + CLIENT_LINE + "}]\n");
}
