// Configuration loader: key table, forms and defaults, includes, line
// handling, first load versus reload, and the messages it prints.
#include "config/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/tun_queues.h"
#include "runtime/functions.h"
#include "support/endless_files.h"

namespace {

// Writes small configuration texts into a temporary directory, runs Load_Config on them, and
// compares the global settings, link records and server tables with what the lines should have
// produced. load() is the usual path: it captures standard output and hands back both the printed
// text and the return value, 1 for a file that was read and 0 for one that was refused or stopped.
// Settings live in globals that TearDown does not put back, so a test that expects a default needs
// a process where no earlier load has changed it. CONFIG_FIRST_TIME selects first load or reload,
// and the tests set it themselves before loading.
class ConfigTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no link line is ever loaded in the
    // host's network namespace. Creating the namespace needs CAP_SYS_ADMIN, and the process stays
    // in it after the test ends.
    void SetUp() override {
        // Link lines open real uplink devices: keep them in a namespace of this test's own.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // The loopback interface of a new network namespace starts down.
        ASSERT_EQ(system("ip link set lo up"), 0);
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/braidhub_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Opening with "w" truncates, so a name can be written again within a test and holds only the
    // latest text. The returned full path is what Load_Config and include lines need, since
    // nothing here changes the working directory.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Loads path at depth 0 and returns what it printed.
    std::string load(const std::string &path, int *result) {
        // The capture has to be closed by GetCapturedStdout before another one on the same stream
        // begins. Standard error is left alone, so a caller may hold its own capture of that
        // around this call.
        testing::internal::CaptureStdout();
        *result = Load_Config(path.c_str(), 0);
        return testing::internal::GetCapturedStdout();
    }
    // Each call replaces main.ini but keeps whatever earlier loads stored in the settings, so
    // successive calls in one test build on each other.
    std::string load_text(const std::string &text, int *result) { return load(write("main.ini", text), result); }
    std::string dir;
};

// The overload chosen depends on the declared type of the setting, so a row also pins that type
// down: an int and an unsigned long long print in decimal, while a uint32_t prints as eight hex
// digits.
std::string as_text(int v) { return std::to_string(v); }
std::string as_text(unsigned long long v) { return std::to_string(v); }
// Nine significant digits tell any two single precision values apart. 2.5 is exact and prints as
// "2.5", but 0.1f prints as "0.100000001", which is why such rows build their expected text with
// as_text(0.1f).
std::string as_text(float v) {
    char b[64];
    snprintf(b, sizeof(b), "%.9g", v);
    return b;
}
std::string as_text(uint32_t v) {
    char b[16];
    snprintf(b, sizeof(b), "%08x", v);
    return b;
}
std::string as_text(const char *v) { return v; }
// Builds the expected text for an address without inet_addr, by laying the octets out in memory
// and reading them back as an integer. Both sides of a comparison then depend on the host's byte
// order in the same way. Octets that are not given stay zero.
std::string hex_addr(const char *dotted) {
    unsigned b[4] = {0, 0, 0, 0};
    sscanf(dotted, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    unsigned char bytes[4] = {(unsigned char)b[0], (unsigned char)b[1], (unsigned char)b[2], (unsigned char)b[3]};
    uint32_t a;
    memcpy(&a, bytes, 4);  // network order: the first byte in memory is the first octet
    return as_text(a);
}

// One configuration line paired with one setting to look at. A line that changes several settings
// takes several rows, as the tap line does for its name, address and mask.
struct KeyRow {
    const char *line;
    // A function and not a value, because the table is built before any row is loaded and the
    // setting must be read afterwards.
    std::function<std::string()> stored;
    // Kept as text so that ints, floats, addresses and strings can share one table.
    std::string expected;
};

// The lambda needs no capture because the settings are globals; x is evaluated when the row is
// checked, not when the table is built.
#define V(x) [] { return as_text(x); }

// One line per row, loaded on its own as a first load; the setting it names must
// hold the expected value afterwards.  Values differ from the defaults.
const KeyRow key_rows[] = {
    // plain int settings
    {"SPLIT_TCP_SESSIONS 5", V(SPLIT_TCP_SESSIONS), "5"},
    {"RELOAD_CONFIG_INTERVAL 7", V(RELOAD_CONFIG_INTERVAL), "7"},
    {"IGNORE_DF 1", V(IGNORE_DF), "1"},
    {"CONTROL_SLEEP_INTERVAL 20000", V(CONTROL_SLEEP_INTERVAL), "20000"},
    {"DISABLE_AUTO_ROUTE 0", V(DISABLE_AUTO_ROUTE), "0"},
    {"DROP_OUT_OF_ORDER_TCP 1", V(DROP_OUT_OF_ORDER_TCP), "1"},
    {"DROP_OUT_OF_ORDER_UDP 2", V(DROP_OUT_OF_ORDER_UDP), "2"},
    {"LOG_LEVEL 3", V(LOG_LEVEL), "3"},
    {"log_level 4", V(LOG_LEVEL), "4"},
    {"Log_Level 5", V(LOG_LEVEL), "5"},
    {"ARP_TIMEOUT 100", V(ARP_TIMEOUT), "100"},
    {"USE_DHCP_DNS 0", V(USE_DHCP_DNS), "0"},
    {"NAT_EXPIRE_DEFAULT 61", V(NAT_EXPIRE_DEFAULT), "61"},
    {"NAT_EXPIRE_TCP 300", V(NAT_EXPIRE_TCP), "300"},
    {"NAT_EXPIRE_TCP_SYN 11", V(NAT_EXPIRE_TCP_SYN), "11"},
    {"NAT_EXPIRE_UDP 181", V(NAT_EXPIRE_UDP), "181"},
    {"NAT_EXPIRE_ICMP 31", V(NAT_EXPIRE_ICMP), "31"},
    {"SPARE_SESSIONS 3", V(SPARE_SESSIONS), "3"},
    {"WATCHDOG_TIMER 90", V(WATCHDOG_TIMER), "90"},
    {"PREFERRED_SPEED 123456", V(PREFERRED_SPEED), "123456"},
    {"SKIP_SORT_BLOCKS 64", V(SKIP_SORT_BLOCKS), "64"},
    {"MAX_TCP_MSS 1300", V(MAX_TCP_MSS), "1300"},
    {"AIO_MODE 0", V(AIO_MODE), "0"},
    {"PIPE_MODE 0", V(PIPE_MODE), "0"},
    {"TUN_OFFLOAD 0", V(TUN_OFFLOAD), "0"},
    {"TUN_QUEUES 4", V(TUN_QUEUES), "4"},
    {"UPLINK_OFFLOAD 0", V(UPLINK_OFFLOAD), "0"},
    {"MAX_SORT_PACKETS 1000", V(MAX_SORT_PACKETS), "1000"},
    {"MAX_ALLOWED_GAP 99", V(MAX_ALLOWED_GAP), "99"},
    {"TRACK_MAC 1", V(TRACK_MAC), "1"},
    {"MAX_SHORT_PKT_LEN 200", V(MAX_SHORT_PKT_LEN), "200"},
    {"ENABLE_PEER_TO_PEER 1", V(ENABLE_PEER_TO_PEER), "1"},
    {"MULTI_COUNT 3", V(MULTI_COUNT), "3"},
    {"PRINT_INFO 1", V(PRINT_INFO), "1"},
    {"SERVERS_ROUND_ROBIN 1", V(SERVERS_ROUND_ROBIN), "1"},
    {"ENABLE_IP_BROADCAST 0", V(ENABLE_IP_BROADCAST), "0"},
    {"RETRY_DO 1", V(RETRY_DO), "1"},
    {"MAX_SESSIONS_THRESHOLD 6", V(MAX_SESSIONS_THRESHOLD), "6"},
    {"MIN_SESSIONS_THRESHOLD 5", V(MIN_SESSIONS_THRESHOLD), "5"},
    {"DISABLE_TCP_SEQ_INCREMENT 1", V(DISABLE_TCP_SEQ_INCREMENT), "1"},
    // what atoi makes of odd text
    {"LOG_LEVEL", V(LOG_LEVEL), "0"},
    {"MAX_TCP_MSS 12abc", V(MAX_TCP_MSS), "12"},
    {"MAX_TCP_MSS abc", V(MAX_TCP_MSS), "0"},
    {"MAX_TCP_MSS -40", V(MAX_TCP_MSS), "-40"},
    {"MAX_TCP_MSS 0x20", V(MAX_TCP_MSS), "0"},
    // floats, single precision
    {"GAP_DIVIDER 2.5", V(GAP_DIVIDER), "2.5"},
    {"FLUSH_SORT_ADD_K 0.1", V(FLUSH_SORT_ADD_K), as_text(0.1f)},
    {"DROPS_FADE 4", V(DROPS_FADE), "4"},
    {"DROPS_FADE x", V(DROPS_FADE), "0"},
    {"ACTIVE_UPLOAD_START 1e5", V(ACTIVE_UPLOAD_START), "100000"},
    {"ACTIVE_UPLOAD_STOP 20000", V(ACTIVE_UPLOAD_STOP), "20000"},
    {"ALLOWED_DROP_RATIO 0.25", V(ALLOWED_DROP_RATIO), "0.25"},
    {"SWITCH_MODE_SPEED 700000", V(SWITCH_MODE_SPEED), "700000"},
    {"SESSION_DELIMITER 0.75", V(SESSION_DELIMITER), "0.75"},
    {"SESSION_UNI_VALUE 0.5", V(SESSION_UNI_VALUE), "0.5"},
    {"SWITCH_MODE_THRESHOLD 0.125", V(SWITCH_MODE_THRESHOLD), "0.125"},
    {"MAX_MULTI_SPEED 1000", V(MAX_MULTI_SPEED), "1000"},
    {"DROP_SPEED_DECREASE 0.5", V(DROP_SPEED_DECREASE), "0.5"},
    {"DROP_SPEED_INCREASE 1.5", V(DROP_SPEED_INCREASE), "1.5"},
    {"PREFERRED_RATIO 2", V(PREFERRED_RATIO), "2"},
    {"DROPS_SINGLE_DECREASE 0.75", V(DROPS_SINGLE_DECREASE), "0.75"},
    {"DROP_RATIO_THRESHOLD 0.01", V(DROP_RATIO_THRESHOLD), as_text(0.01f)},
    {"DROP_RATIO_THRESHOLD_OFF 0.001", V(DROP_RATIO_THRESHOLD_OFF), as_text(0.001f)},
    // microseconds as given, sign-extended
    {"ALLOWED_DELAY_SPREAD_TCP 300000", V(ALLOWED_DELAY_SPREAD_TCP), "300000"},
    {"ALLOWED_DELAY_SPREAD_UDP 150000", V(ALLOWED_DELAY_SPREAD_UDP), "150000"},
    {"FLUSH_SORT_ADD_TIME_TCP 70000", V(FLUSH_SORT_ADD_TIME_TCP), "70000"},
    {"FLUSH_SORT_ADD_TIME_UDP 20000", V(FLUSH_SORT_ADD_TIME_UDP), "20000"},
    {"SESSION_SWITCH_INTERVAL 4000000", V(SESSION_SWITCH_INTERVAL), "4000000"},
    {"RAID_FLUSH_TIMEOUT 500000", V(RAID_FLUSH_TIMEOUT), "500000"},
    {"PARITY_MODE 1", V(PARITY_MODE), "1"},
    {"DOWNSTREAM_EQUALIZE 1", V(DOWNSTREAM_EQUALIZE), "1"},
    {"DOWNSTREAM_PROTECT 1", V(DOWNSTREAM_PROTECT), "1"},
    {"FLUSH_SORT_DELAY_MAX 900000", V(FLUSH_SORT_DELAY_MAX), "900000"},
    {"FLUSH_SORT_DELAY_MIN 5000", V(FLUSH_SORT_DELAY_MIN), "5000"},
    {"PING_TIMEOUT 30", V(PING_TIMEOUT), "30"},
    {"PING_TIMEOUT -1", V(PING_TIMEOUT), "18446744073709551615"},
    {"PING_TCP_INTERVAL 2000000", V(PING_TCP_INTERVAL), "2000000"},
    {"PING_UDP_INTERVAL 3000000", V(PING_UDP_INTERVAL), "3000000"},
    {"PING_ICMP_INTERVAL 4000000", V(PING_ICMP_INTERVAL), "4000000"},
    {"TCP_SYN_RETRY_INTERVAL 1000", V(TCP_SYN_RETRY_INTERVAL), "1000"},
    {"TCP_RECONNECT_RETRY_INTERVAL 2000", V(TCP_RECONNECT_RETRY_INTERVAL), "2000"},
    {"ACK_INTERVAL 40000", V(ACK_INTERVAL), "40000"},
    {"ACK_INTERVAL_FAST 5000", V(ACK_INTERVAL_FAST), "5000"},
    {"TIME_CORRECTION_INTERVAL 60000", V(TIME_CORRECTION_INTERVAL), "60000"},
    {"PACKETS_MANDATORY_DELAY 1500", V(PACKETS_MANDATORY_DELAY), "1500"},
    {"BLOCK_RETRY_DELAY 30000", V(BLOCK_RETRY_DELAY), "30000"},
    // seconds into microseconds
    {"RELOAD_CUSTOMERS_INTERVAL 30", V(RELOAD_CUSTOMERS_INTERVAL), "30000000"},
    {"STAT_INFO_INTERVAL 6", V(STAT_INFO_INTERVAL), "6000000"},
    {"TIME_CORRECTION_TIMEOUT 60", V(TIME_CORRECTION_TIMEOUT), "60000000"},
    {"STAT_INFO_INTERVAL -1", V(STAT_INFO_INTERVAL), "18446744073708551616"},
    // paths
    {"CLIENTS_LOG_FNAME /var/log/clients.log", V(CLIENTS_LOG_FNAME), "/var/log/clients.log"},
    {"DNS_STAT_FNAME dns.stat", V(DNS_STAT_FNAME), "dns.stat"},
    {"LOG_NAME /tmp/bh", V(LOG_NAME), "/tmp/bh"},
    {"ip_stat_fname ip.stat", V(IP_STAT_FNAME), "ip.stat"},
    {"IP_RULES_FNAME rules.txt", V(IP_RULES_FNAME), "rules.txt"},
    {"link_file_prefix lnk", V(LINK_FILE_PREFIX), "lnk"},
    {"ip_stat_fname_inc inc.stat", V(IP_STAT_FNAME_INC), "inc.stat"},
    {"LOG_NAME # not a comment", V(LOG_NAME), "#"},
    // keys with their own action
    {"CHECK_SERVERS_INTERVAL 0", V(CHECK_SERVERS_INTERVAL), "1"},
    {"CHECK_SERVERS_INTERVAL 9", V(CHECK_SERVERS_INTERVAL), "9"},
    {"LOSS_SERVER_TIMEOUT -3", V(LOSS_SERVER_TIMEOUT), "1"},
    {"LOSS_SERVER_TIMEOUT 70", V(LOSS_SERVER_TIMEOUT), "70"},
    {"DNS_STAT_INTERVAL 0", V(DNS_STAT_INTERVAL), "1"},
    {"DNS_STAT_INTERVAL 300", V(DNS_STAT_INTERVAL), "300"},
    {"ARP_EXPIRE_TIME 1", V(ARP_EXPIRE_TIME), "2"},
    {"ARP_EXPIRE_TIME 1000", V(ARP_EXPIRE_TIME), "600"},
    {"ARP_EXPIRE_TIME 45", V(ARP_EXPIRE_TIME), "45"},
    {"ALLOWED_DELAY_SPREAD 120000", V(ALLOWED_DELAY_SPREAD_TCP), "120000"},
    {"ALLOWED_DELAY_SPREAD 130000", V(ALLOWED_DELAY_SPREAD_UDP), "130000"},
    {"FLUSH_SORT_ADD_TIME 80000", V(FLUSH_SORT_ADD_TIME_TCP), "80000"},
    {"FLUSH_SORT_ADD_TIME 90000", V(FLUSH_SORT_ADD_TIME_UDP), "90000"},
    {"AUTH anything", V(HASH_AUTH_LEN), "8"},
    {"connect_script /bin/up a b", V(CONNECT_SCRIPT), "/bin/up a b      "},
    {"disconnect_script 1 2 3 4 5 6 7 8 9 10", V(DISCONNECT_SCRIPT), "1 2 3 4 5 6 7 8 9"},
    {"dns 1.1.1.1 9.9.9.9", V(USE_DHCP_DNS), "0"},
    {"dns", V(USE_DHCP_DNS), "0"},
    // first-load keys
    {"tap tap0 10.1.0.1 255.255.0.0", V(tap_interface), "tap0"},
    {"tap tap0 10.1.0.1 255.255.0.0", V(TAP_ADDR), hex_addr("10.1.0.1")},
    {"tap tap0 10.1.0.1 255.255.0.0", V(TAP_MASK), hex_addr("255.255.0.0")},
    {"TUN bh0 10.2.0.1 255.255.255.0", V(tun_interface), "bh0"},
    {"tun bh0 10.2.0.1 255.255.255.0", V(main_tun_addr), hex_addr("10.2.0.1")},
    {"tun bh0 10.2.0.1 255.255.255.0", V(main_tun_mask), hex_addr("255.255.255.0")},
    {"tun bh0", V(main_tun_addr), "00000000"},
    {"nat nat0 10.3.0.1 255.255.255.252", V(nat_interface), "nat0"},
    {"nat nat0 10.3.0.1 255.255.255.252", V(nat_tun_addr), hex_addr("10.3.0.1")},
    {"nat nat0 10.3.0.1 255.255.255.252", V(nat_tun_mask), hex_addr("255.255.255.252")},
    {"SERVER_HTTP 127.0.0.1 8080", V(SERVER_HTTP_ADDR), hex_addr("127.0.0.1")},
    {"server_http 127.0.0.1 8080", V(SERVER_HTTP_PORT), "8080"},
    {"LOCAL_ID 00000000deadbeef", V(LOCAL_ID), "3735928559"},
    {"USERS /etc/users.txt", V(HASH_AUTH_FILE), "/etc/users.txt"},
    {"USERS /etc/users.txt", V(HASH_AUTH_LEN), "8"},
    {"INTERFACE_MTU 1400", V(INTERFACE_MTU), "1400"},
    {"INTERFACE_MTU 1400", V(DISABLE_MTU_CORRECTION), "1"},
    {"ifup /bin/sh -c true", V(STARTUP_SCRIPT), "/bin/sh -c true      "},
    {"ifup", V(STARTUP_SCRIPT), "        "},
};

// Rows run in order on the same globals, so a row that expects 0 or an empty value is only telling
// after one that stored something else: "LOG_LEVEL" follows "Log_Level 5". Negative values wrap in
// 64 bits, so STAT_INFO_INTERVAL -1 becomes 2^64 - 1000000. Script keys join nine value slots with
// eight blanks, used or not: "/bin/up a b" has two blanks between its words and six after them,
// and a bare "ifup" leaves eight blanks.
TEST_F(ConfigTest, KeyTableStoresEachKeyByItsForm) {
    // The checks are EXPECT and carry the row number, so one wrong row does not hide the ones
    // after it.
    for (size_t i = 0; i < sizeof(key_rows) / sizeof(key_rows[0]); i++) {
        const KeyRow &row = key_rows[i];
        int r = 0;
        std::string out = load_text(std::string(row.line) + "\n", &r);
        EXPECT_EQ(r, 1) << "row " << i << ": " << row.line;
        // stored() has to come after the load and before the next row, because later rows reuse
        // the same settings.
        EXPECT_EQ(row.stored(), row.expected) << "row " << i << ": " << row.line;
        // A recognised key prints nothing, even when its value is missing, malformed or clamped.
        EXPECT_EQ(out, "") << "row " << i << ": " << row.line;
    }
}

TEST_F(ConfigTest, DefaultsBeforeAnyLoad) {
    // A few defaults whose form is easy to get wrong.
    EXPECT_EQ(RELOAD_CONFIG_INTERVAL, -1);
    // The key itself turns 0 into 1, so this default lies below the smallest value the table's
    // rows show it storing.
    EXPECT_EQ(DNS_STAT_INTERVAL, -1);
    // These defaults are in microseconds although their keys take seconds: 10000000 here is what
    // "RELOAD_CUSTOMERS_INTERVAL 10" would store.
    EXPECT_EQ(RELOAD_CUSTOMERS_INTERVAL, 10000000ULL);
    EXPECT_EQ(TIME_CORRECTION_TIMEOUT, 600000000ULL);
    EXPECT_EQ(STAT_INFO_INTERVAL, 5000000ULL);
    // Also microseconds, but this key is stored as given. A line "PING_TIMEOUT 30" therefore means
    // 30 microseconds and not the 30 seconds of the default.
    EXPECT_EQ(PING_TIMEOUT, 30000000ULL);
    EXPECT_EQ(SERVER_HTTP_PORT, -1);
    EXPECT_EQ(CONFIG_FIRST_TIME, 1);
    EXPECT_FLOAT_EQ(ACTIVE_UPLOAD_START, 62500.0f);
}

// A key without the _TCP or _UDP suffix writes both settings at once, so its place relative to the
// suffixed keys matters. FLUSH_SORT_ADD_TIME stores 70000 in both and the next line lowers only
// UDP to 20000; ALLOWED_DELAY_SPREAD comes second and replaces the TCP value 1 with 5.
TEST_F(ConfigTest, LaterKeysOverrideEarlierOnesInFileOrder) {
    int r;
    load_text(
        "FLUSH_SORT_ADD_TIME 70000\nFLUSH_SORT_ADD_TIME_UDP 20000\n"
        "ALLOWED_DELAY_SPREAD_TCP 1\nALLOWED_DELAY_SPREAD 5\n"
        "LOG_LEVEL 2\nlog_level 6\n",
        &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(FLUSH_SORT_ADD_TIME_TCP, 70000ULL);
    EXPECT_EQ(FLUSH_SORT_ADD_TIME_UDP, 20000ULL);
    EXPECT_EQ(ALLOWED_DELAY_SPREAD_TCP, 5ULL);
    EXPECT_EQ(ALLOWED_DELAY_SPREAD_UDP, 5ULL);
    EXPECT_EQ(LOG_LEVEL, 6);
}

TEST_F(ConfigTest, CommentsBlankLinesAndEmptyFileChangeNothing) {
    int r;
    EXPECT_EQ(load_text("", &r), "");
    EXPECT_EQ(r, 1);
    // The number sign starts a comment after leading blanks or tabs, and with or without a blank
    // behind it. Blank lines must not count as unknown keys, which would show up as output.
    EXPECT_EQ(load_text("# LOG_LEVEL 5\n\n   \n\t# indented\n#LOG_LEVEL 6\n   #x y\n", &r), "");
    EXPECT_EQ(r, 1);
    // Still the default, so neither commented value, 5 or 6, was taken.
    EXPECT_EQ(LOG_LEVEL, 0);
    // No line feed at the end of the last line.
    load_text("LOG_LEVEL 4", &r);
    EXPECT_EQ(LOG_LEVEL, 4);
}

TEST_F(ConfigTest, MissingFileFailsSilently) {
    // Starts at 1 so that the 0 checked below must have come from the load.
    int r = 1;
    EXPECT_EQ(load(dir + "/none.ini", &r), "");
    EXPECT_EQ(r, 0);
    // A reload treats a missing file in the same way, with a result of 0 and no message.
    CONFIG_FIRST_TIME = 0;
    EXPECT_EQ(load(dir + "/none.ini", &r), "");
    EXPECT_EQ(r, 0);
}

TEST_F(ConfigTest, UnknownKeyIsReportedWithItsLineOnFirstLoadOnly) {
    int r;
    std::string out = load_text("LOG_LEVEL 1\nno_such_key 1 2\nSPARE_SESSIONS 7\n", &r);
    // The reported line keeps its own line feed and the message adds another, hence the two at the
    // end. An unknown key does not make the load fail.
    EXPECT_EQ(out, "unrecognized string no_such_key 1 2\n\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(SPARE_SESSIONS, 7);  // reading goes on

    // Load_Config does not clear this flag itself: the key table loads first-load keys many times
    // in a row and they keep taking effect. The switch to reload behaviour has to be made by the
    // caller.
    CONFIG_FIRST_TIME = 0;
    out = load_text("no_such_key 1 2\nSPARE_SESSIONS 8\n", &r);
    EXPECT_EQ(out, "");
    EXPECT_EQ(SPARE_SESSIONS, 8);
}

// The ignored keys carry values that differ from the defaults, so one that slipped through would
// be seen. The last line is an ordinary key and shows that the reload still reads to the end and
// applies what it may change.
TEST_F(ConfigTest, ReloadIgnoresFirstLoadKeysSilently) {
    CONFIG_FIRST_TIME = 0;
    int r;
    std::string out = load_text(
        "tap tap9 10.9.0.1 255.0.0.0\ntun bh9 10.9.0.2\nnat nat9\n"
        "link_tap t9 1.1.1.1 255.0.0.0 1.1.1.1 1.1.1.2 0 2.2.2.2 0\n"
        "link_tun w9 1.1.1.1 255.0.0.0 1.1.1.1 0 2.2.2.2 0\nlink_dev eth9 2.2.2.2 0\n"
        "SERVER_HTTP 1.2.3.4 99\nUSERS /x\nINTERFACE_MTU 1000\nifup touch /tmp/x\nLOCAL_ID 1\n"
        "NAT_EXPIRE_TCP 77\n",
        &r);
    // First-load keys are recognised and skipped on reload, not reported as unknown.
    EXPECT_EQ(out, "");
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(tap_interface, "");
    EXPECT_STREQ(tun_interface, "");
    EXPECT_STREQ(nat_interface, "");
    EXPECT_EQ(SERVER_HTTP_PORT, -1);
    EXPECT_EQ(HASH_AUTH_LEN, 0);
    EXPECT_EQ(INTERFACE_MTU, 1500);
    EXPECT_STREQ(STARTUP_SCRIPT, "");
    EXPECT_EQ(LOCAL_ID, 0ULL);
    EXPECT_EQ(NAT_EXPIRE_TCP, 77);
    EXPECT_EQ(max_links, 0);  // no link was declared
    EXPECT_EQ(max_tun, 0);    // no uplink device was registered
    // if_nametoindex returns 0 when no interface has the name. The private namespace rules out a
    // w9 that already existed on the host.
    EXPECT_EQ(if_nametoindex("w9"), 0u);
}

// A link line opens its device as it is read, and a device's number of
// queues is fixed when it is made: TUN_QUEUES counts wherever it stands, even
// in an included file after the link line.
TEST_F(ConfigTest, QueueCountAppliesToLinkLinesBeforeIt) {
    // The included file must exist before the load, since a missing include is skipped silently
    // and the count would then stay at its default.
    write("inc.ini", "TUN_QUEUES 3\n");
    int r;
    load_text("link_tun wq9 0.0.0.0 0.0.0.0 10.2.0.1 5000 0.0.0.0 0 both normal\ninclude " + dir + "/inc.ini\n", &r);
    ASSERT_EQ(r, 1);
    // Fatal, because tun_pool[0] is only meaningful once the link line has registered its device.
    ASSERT_EQ(max_tun, 1);
    EXPECT_EQ(TUN_QUEUES, 3);
    // Asks the open device and not the setting, which would read 3 even if the device had been
    // made too early with another count.
    EXPECT_EQ(Tun_Queues_Count(tun_pool[0].fd), 3);
}

TEST_F(ConfigTest, IncludeReadsInPlaceAndSkipsMissingFiles) {
    write("inc.ini", "LOG_LEVEL 3\nSPARE_SESSIONS 9\n");
    int r;
    // LOG_LEVEL goes 1, 3, 5 in reading order. Had the include been put off to the end, the result
    // would be 3, and SPARE_SESSIONS shows that it was not simply skipped.
    std::string out = load_text(
        "LOG_LEVEL 1\ninclude " + dir + "/inc.ini\nlog_level 5\ninclude " + dir + "/missing.ini\nMULTI_COUNT 4\n", &r);
    EXPECT_EQ(out, "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(LOG_LEVEL, 5);  // the include was read where it stands
    EXPECT_EQ(SPARE_SESSIONS, 9);
    EXPECT_EQ(MULTI_COUNT, 4);  // read to the end after the missing include
}

// Devices, FIFOs, directories and oversized files are refused with one line
// each, at first load and on reload alike: an include of one is skipped and
// the including file read on; as the file itself it fails like a missing one.
TEST_F(ConfigTest, EndlessOrSpecialFilesAreRefusedAndTheRestIsRead) {
    EndlessFiles endless(dir);
    // Runs the whole list as a first load and then as a reload. Unlike unknown keys, a refused
    // file is reported in both.
    for (int first = 1; first >= 0; first--) {
        CONFIG_FIRST_TIME = first;
        for (const auto &e : endless.entries) {
            // Put back for every entry, so that the 1 and 4 checked below come from this load and
            // not from the one before.
            MULTI_COUNT = 2;
            LOG_LEVEL = 0;
            int r = -1;
            // Refusals go to standard error, while load_text captures standard output. The two
            // captures are on different streams and can overlap.
            testing::internal::CaptureStderr();
            std::string out = load_text("LOG_LEVEL 1\ninclude " + e.path + "\nMULTI_COUNT 4\n", &r);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, 1) << e.path;
            EXPECT_EQ(out, "") << e.path;
            EXPECT_EQ(LOG_LEVEL, 1) << e.path;  // nothing of the FIFO's lines was read
            EXPECT_EQ(MULTI_COUNT, 4) << e.path;
            // An exact comparison, so a second message or a partial one would fail.
            EXPECT_EQ(err, "configuration file " + e.path + e.refusal) << e.path;

            // The text is dropped here, but the capture still has to be opened and closed so that
            // the next round can start its own.
            testing::internal::CaptureStderr();
            EXPECT_EQ(load(e.path, &r), "") << e.path;
            EXPECT_EQ(r, 0) << e.path;
            testing::internal::GetCapturedStderr();
        }
    }
    // The loop leaves the flag at 0.
    CONFIG_FIRST_TIME = 1;
}

// Each file overwrites the same setting before including the next, so the value left at the end
// names the deepest file read. Files exist down to f12, which means that the stop at f11 comes
// from the depth limit and not from a missing file.
TEST_F(ConfigTest, IncludeChainStopsBelowDepthEleven) {
    // f0 includes f1 ... includes f12; file k sets MAX_TCP_MSS to 1000 + k.
    for (int k = 0; k <= 12; k++)
        write("f" + std::to_string(k) + ".ini",
              "MAX_TCP_MSS " + std::to_string(1000 + k) + "\ninclude " + dir + "/f" + std::to_string(k + 1) + ".ini\n");
    int r;
    load(dir + "/f0.ini", &r);
    // The refused include deep in the chain does not turn the outer result into a failure.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(MAX_TCP_MSS, 1010);  // depths 0..10 read, 11 refused
    // The limit applies to the depth argument itself, so a direct call at 11 fails on a file that
    // reads well at 0. At 10 the file is read, and only its include, at depth 11, is refused.
    EXPECT_EQ(Load_Config((dir + "/f0.ini").c_str(), 11), 0);
    EXPECT_EQ(Load_Config((dir + "/f0.ini").c_str(), 10), 1);
}

// Every pass over the file prints one message for the unknown marker line, so counting messages
// counts passes: depths 0 to 10 make eleven. The messages appear only on a first load.
TEST_F(ConfigTest, SelfIncludeIsReadElevenTimes) {
    std::string path = dir + "/self.ini";
    write("self.ini", "marker_line\ninclude " + path + "\n");
    int r;
    std::string out = load(path, &r);
    EXPECT_EQ(r, 1);
    size_t count = 0;
    // Searching again from p + 1 moves past the match just counted; starting at p would find it
    // forever.
    for (size_t p = out.find("unrecognized string marker_line\n\n"); p != std::string::npos;
         p = out.find("unrecognized string marker_line\n\n", p + 1))
        count++;
    EXPECT_EQ(count, 11u);
}

TEST_F(ConfigTest, OverlongLineIsCutAndTheRestReadAsALine) {
    // 600 characters: a comment of 498, then a setting that must still apply.
    std::string line = "#" + std::string(497, 'x') + "LOG_LEVEL 5  ";
    // Pads with blanks to 600 characters. The number sign and 497 letters fill the first piece of
    // 498, so LOG_LEVEL starts exactly at the beginning of the second piece and is read as a line
    // of its own.
    line += std::string(600 - line.size(), ' ');
    int r;
    EXPECT_EQ(load_text(line + "\n", &r), "");
    EXPECT_EQ(LOG_LEVEL, 5);

    // An unknown 600-character key: two messages, the first with 498 characters.
    std::string word(600, 'k');
    std::string out = load_text(word + "\nSPARE_SESSIONS 6\n", &r);
    // The first piece has no line feed of its own, so its message ends with one, while the second
    // piece brings the original line feed and ends with two. The lengths are 498 and 600 - 498 =
    // 102.
    EXPECT_EQ(out, "unrecognized string " + std::string(498, 'k') + "\nunrecognized string " + std::string(102, 'k') +
                       "\n\n");
    EXPECT_EQ(SPARE_SESSIONS, 6);

    // A very long path value is cut with its line, never overflows its buffer.
    load_text("LOG_NAME " + std::string(3000, 'p') + "\n", &r);
    // The key and its blank take 9 of the 498 characters in the first piece, leaving 489 for the
    // path. The remaining pieces begin with the letter p, are taken as unknown keys, and do not
    // touch LOG_NAME.
    EXPECT_EQ(strlen(LOG_NAME), 498u - 9u);
}

TEST_F(ConfigTest, WordsBeyondTheTenthValueAreIgnored) {
    int r;
    load_text("disconnect_script a b c d e f g h i j k l m\n", &r);
    // Only nine words are joined, so even the tenth, j, is left out. With all nine slots filled
    // there are no trailing blanks.
    EXPECT_STREQ(DISCONNECT_SCRIPT, "a b c d e f g h i");
    load_text("LOG_LEVEL\t7\r\n", &r);  // tabs and a carriage return are blanks
    EXPECT_EQ(LOG_LEVEL, 7);
}

TEST_F(ConfigTest, CoreDumpLiftsTheCoreAndFileSizeLimits) {
    // Only the soft limit is lowered. The hard limit stays unlimited, and the soft limit of 0
    // makes the change by core_dump visible.
    struct rlimit low = {0, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &low), 0);
    int r;
    load_text("core_dump\n", &r);
    struct rlimit core, fsize;
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_FSIZE, &fsize);
    EXPECT_EQ(core.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(core.rlim_max, RLIM_INFINITY);
    EXPECT_EQ(fsize.rlim_cur, RLIM_INFINITY);
}

TEST_F(ConfigTest, DebugFileIsOpenedOnceOnFirstLoad) {
    std::string a = dir + "/trace1", b = dir + "/trace2";
    // Filled beforehand so that truncation can be told apart from a newly created file.
    write("trace1", "old contents\n");
    int r;
    load_text("DEBUG_FNAME " + a + "\n", &r);
    // Fatal, because the rest of the test compares against this stream.
    ASSERT_NE(DEBUG_F, nullptr);
    EXPECT_STREQ(DEBUG_FNAME, a.c_str());
    FILE *first = DEBUG_F;
    FILE *check = fopen(a.c_str(), "r");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(fgetc(check), EOF);  // truncated
    fclose(check);
    // CONFIG_FIRST_TIME is still 1 here, so the second name is passed over because a debug file is
    // already open and not because of the reload rule.
    load_text("DEBUG_FNAME " + b + "\n", &r);
    EXPECT_EQ(DEBUG_F, first);  // never reopened
    // The second file was not even created.
    EXPECT_NE(access(b.c_str(), F_OK), 0);
}

// Link lines: failures stop the file with the line in the message (the
// device setup may print its own lines first).
bool ends_with(const std::string &s, const std::string &tail) {
    // The length is tested first because the subtraction is unsigned and would wrap to a huge
    // offset when s is shorter than tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ConfigTest, FailingUplinkDeviceStopsTheFile) {
    // The bare keys have no device name, so the device cannot be set up. LINK gives the same tun
    // message as link_tun, with the key quoted as it was written.
    struct Case {
        std::string lines;  // the last one fails
        // The quoted line includes its line feed, so the closing quote stands at the start of the
        // next output line.
        const char *message;
    } cases[] = {
        {"link_tun\n", "can't init tun dev 'link_tun\n'\n"},
        {"LINK\n", "can't init tun dev 'LINK\n'\n"},
        {"link_tap\n", "can't init tap dev 'link_tap\n'\n"},
    };
    for (const Case &c : cases) {
        int r = 1;
        // Set again for each case, so that a 5 can only mean that reading went on past the failed
        // line.
        SPARE_SESSIONS = 2;
        std::string out = load_text(c.lines + "SPARE_SESSIONS 5\n", &r);
        EXPECT_TRUE(ends_with(out, c.message)) << out;
        EXPECT_EQ(r, 0) << c.lines;
        EXPECT_EQ(SPARE_SESSIONS, 2) << c.lines;  // the rest of the file is unread
    }
}

TEST_F(ConfigTest, NinthRawDeviceFailsWhenThePoolIsFull) {
    // Raw devices are registered even when the interface is missing (they are
    // retried later); only a full pool refuses one.  Both key spellings.
    std::string text;
    // Alternates the two spellings, link_dev for even numbers and dev for odd, so that both are
    // shown to fill the same pool of eight. cfgr8 is then the ninth device.
    for (int i = 0; i < 8; i++)
        text += std::string(i % 2 ? "dev" : "link_dev") + " cfgr" + std::to_string(i) + " 10.78.0.1 7000\n";
    text += "dev cfgr8 10.78.0.1 7000\nSPARE_SESSIONS 5\n";
    int r = 1;
    std::string out = load_text(text, &r);
    EXPECT_TRUE(ends_with(out, "can't init raw dev 'dev cfgr8 10.78.0.1 7000\n'\n")) << out;
    EXPECT_EQ(r, 0);
    // The setting keeps its default, as the failed line ended the reading.
    EXPECT_EQ(SPARE_SESSIONS, 2);
}

TEST_F(ConfigTest, NinthLinkLineFails) {
    std::string text;
    // The nine lines name the same device, so it is the table of links that runs out and not the
    // device pool. The message shows it: it says "can't init link" and not "can't init tun dev".
    for (int i = 0; i < 9; i++) text += "link_tun cfgw0 10.77.0.1 255.255.255.0 10.77.0.1 0 10.77.0.2 0\n";
    text += "SPARE_SESSIONS 5\n";
    int r = 1;
    std::string out = load_text(text, &r);
    EXPECT_EQ(r, 0);
    // Searches anywhere in the output, because setting up the links may print lines of its own
    // around the message.
    EXPECT_NE(out.find("can't init link link_tun cfgw0 10.77.0.1 255.255.255.0 10.77.0.1 0 10.77.0.2 0\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(SPARE_SESSIONS, 2);
}

// What the loader hands to the declarations, seen in the link records and
// server tables they fill.
TEST_F(ConfigTest, DeclarationLinesReachTheLinkRecordsAndServerTables) {
    // Links are numbered in the order of their lines across the three kinds: cfgw0 is 0, cfgt1 is
    // 1, cfgr2 is 2 and the long name is 3. The server, priority and DNS lines come last because
    // they refer to links already declared, by name or by number.
    int r;
    std::string name60(60, 'n');
    std::string out = load_text(
        "link_tun cfgw0 10.0.0.2 255.255.255.0 10.0.0.2 1025:65500 10.0.0.1:4000,10.0.0.3 5000 udp backup "
        "# comment words\n"
        "link_tap cfgt1 10.0.1.2 255.255.255.0 10.0.1.2 10.0.1.1 2000 10.0.1.9 6000 TCP preferred\n"
        "link_dev cfgr2 10.0.2.9 7000 udp\n"
        "link_tun " +
            name60 +
            " 10.0.3.2 255.255.255.0 10.0.3.2 0 10.0.3.1 0\n"
            "SERVERS srvname 10.0.0.9:7000\n"
            "ICMP_SERVERS 10.0.0.1 10.0.0.2\n"
            "link_servers cfgw0 10.0.0.5:4100\n"
            "link_nat_priority 1 3\n"
            "dns 10.0.0.54 10.0.0.55\n"
            "link_dns cfgt1 10.0.0.53\n",
        &r);
    // The output is attached to both fatal checks, since it names the line that stopped the load.
    ASSERT_EQ(r, 1) << out;
    ASSERT_EQ(max_links, 4) << out;

    const QLN_LINK &a = qln_links[0];
    EXPECT_STREQ(a.tun_if_name, "cfgw0");
    EXPECT_EQ(a.local_address, inet_addr("10.0.0.2"));
    EXPECT_EQ(a.local_port_min, 1025);
    EXPECT_EQ(a.local_port_max, 65500);
    EXPECT_EQ(a.remote_address, inet_addr("10.0.0.1"));  // server 0; link_servers does not change it
    // The port attached to the first server, 4000, wins over the separate port column, 5000, and
    // fills both ends of the range.
    EXPECT_EQ(a.remote_port_min, 4000);
    EXPECT_EQ(a.remote_port_max, 4000);
    EXPECT_EQ(a.udp_state, 1);
    EXPECT_EQ(a.tcp_state, 0);
    EXPECT_EQ(a.priority, 2);  // backup; the comment words were beyond the tenth value
    // A link_tun line has no gateway column, so the field stays zero; link_tap carries the gateway
    // between the local address and the local port.
    EXPECT_EQ(a.tap_gw_addr, 0u);

    const QLN_LINK &b = qln_links[1];
    EXPECT_STREQ(b.tun_if_name, "cfgt1");
    EXPECT_EQ(b.tap_gw_addr, inet_addr("10.0.1.1"));
    EXPECT_EQ(b.local_port_min, 2000);
    EXPECT_EQ(b.remote_address, inet_addr("10.0.1.9"));
    EXPECT_EQ(b.remote_port_min, 6000);
    EXPECT_EQ(b.udp_state, 0);
    EXPECT_EQ(b.tcp_state, 1);
    // The word preferred is the tenth value of the link_tap line and therefore the last position
    // that is still read. Priorities are 1 for preferred, 2 for backup and 0 when nothing is
    // given.
    EXPECT_EQ(b.priority, 1);
    // link_nat_priority takes the link number first and the priority second, so "1 3" lands on
    // this record.
    EXPECT_EQ(b.nat_priority, 3);

    const QLN_LINK &c = qln_links[2];  // raw: fixed local side
    EXPECT_STREQ(c.tun_if_name, "cfgr2");
    EXPECT_EQ(c.local_address, 0u);
    EXPECT_EQ(c.tap_gw_addr, 0u);
    EXPECT_EQ(c.local_port_min, 1025);
    EXPECT_EQ(c.local_port_max, 65500);
    EXPECT_EQ(c.remote_address, inet_addr("10.0.2.9"));
    EXPECT_EQ(c.remote_port_min, 7000);
    EXPECT_EQ(c.priority, 0);

    // The record holds 49 characters and the terminator. The long name is shortened there without
    // failing the line.
    EXPECT_EQ(std::string(qln_links[3].tun_if_name), std::string(49, 'n'));  // cut to 49 characters

    // SERVERS replaced the server count; link_servers rewrote column 0.
    EXPECT_NE(out.find("add server 10.0.0.9\nmax servers 2\n"), std::string::npos) << out;
    EXPECT_EQ(QLN_SERVERS_MAT[0], inet_addr("10.0.0.5"));
    EXPECT_EQ(QLN_PORTS_MAT[0], 4100);
    EXPECT_EQ(QLN_SERVERS_MAT[8 + 1], inet_addr("10.0.0.9"));  // server 1 on link 1
    EXPECT_EQ(QLN_PORTS_MAT[8 + 1], 7000);

    EXPECT_EQ(ICMP_SERVERS[0], inet_addr("10.0.0.1"));
    EXPECT_EQ(ICMP_SERVERS[1], inet_addr("10.0.0.2"));
    // Unused entries stay zero after the two that were given.
    EXPECT_EQ(ICMP_SERVERS[2], 0u);

    // dns: every declared link; the later link_dns overrides link 1 only.
    EXPECT_EQ(DNS_ADDRESSES_0[0], inet_addr("10.0.0.54"));
    EXPECT_EQ(DNS_ADDRESSES_1[0], inet_addr("10.0.0.55"));
    EXPECT_EQ(DNS_ADDRESSES_0[1], inet_addr("10.0.0.53"));
    // link_dns was given one address and stores it in both tables, so the second address from the
    // dns line does not survive on this link.
    EXPECT_EQ(DNS_ADDRESSES_1[1], inet_addr("10.0.0.53"));
    // The dns line switches the DHCP name servers off as a side effect.
    EXPECT_EQ(USE_DHCP_DNS, 0);
}

}  // namespace
