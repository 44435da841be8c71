// Start-up in process: Init_System, Start_TUN with real local devices in the
// test's own network namespace, the driver fallback, one main-loop pass with
// a set clock, the reload signal and the watchdog condition.
#include "runtime/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/tun_open.h"
#include "runtime/fast_db.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"

namespace {

// Asks the kernel for the MTU through an ioctl. The socket carries no traffic; it only ties the
// request to the caller's current network namespace, so devices made by a test are found. Returns
// -1 when the ioctl fails, for instance because no device has that name.
int mtu_of(const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The buffer was zeroed and at most IFNAMSIZ - 1 bytes are copied, so a name that is too long
    // is cut but still terminated.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int mtu = ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
    close(s);
    return mtu;
}

// Gives each test a fresh network namespace and a private directory. Program globals are not put
// back to their defaults, so a test that expects a starting value, such as tun_fd at -1, must not
// follow one that changed it in the same process.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Needs the privilege to create namespaces. It moves the calling thread only, but threads
        // started later inherit the namespace, so it has to come before any device is opened.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // A new namespace starts with its loopback device down.
        ASSERT_EQ(system("ip link set lo up"), 0);
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/braidhub_start_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fake_clock_release();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // Opening with "w" truncates, so a second call with the same name replaces the whole file. The
    // returned path is what start() expects.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    // Runs Start_TUN with stdout captured and hands back its result, 1 or 0 in these tests. The
    // text in out is replaced on each call, so it holds the output of the latest run only.
    int start(const std::string &path, std::string *out) {
        testing::internal::CaptureStdout();
        int r = Start_TUN(path.c_str());
        *out = testing::internal::GetCapturedStdout();
        return r;
    }
    std::string dir;
};

TEST_F(StartupTest, InitSystemTablesSignalsAndRulesStore) {
    // Replays the generator: the low 16 bits of the first 65536 draws after seed 1 are recorded,
    // then the same seed is set again. Init_System must fill rnd16 from those same draws, so
    // reseeding or drawing before the table is filled would break the comparison.
    srand(1);  // the generator's state before any seeding
    std::vector<uint16_t> expected(65536);
    for (int i = 0; i < 65536; i++) expected[i] = (uint16_t)(rand() & 0xFFFF);
    srand(1);
    // RAND_SIGN is cleared and one counter is made non-zero, so that the checks below can only
    // pass if Init_System wrote to both.
    memset(RAND_SIGN, 0, sizeof(RAND_SIGN));
    ip_rules_counters[5] = 9;
    ASSERT_EQ(Init_System(), 1);
    EXPECT_EQ(memcmp(rnd16, expected.data(), sizeof(rnd16)), 0);
    uint8_t zero[40] = {0};
    EXPECT_NE(memcmp(RAND_SIGN, zero, 40), 0);
    EXPECT_EQ(ip_rules_counters[5], 0u);
    ASSERT_NE(p_ip_rules_db, nullptr);
    EXPECT_EQ(p_ip_rules_db->n_index, 1u);
    EXPECT_EQ(p_ip_rules_db->index[0], (uint32_t)IP_RULES_INDEX_VALUE);
    EXPECT_EQ(p_ip_rules_db->fast_db_mutex, nullptr);  // unguarded: the rules lock covers it

    // SIGHUP and SIGPIPE are ignored; SIGUSR1 counts one reload per signal.
    raise(SIGHUP);
    // Neither signal has an assertion of its own: their default action ends the process, so
    // reaching the next line is the check.
    raise(SIGPIPE);
    RELOAD_TRIGGER = 0;
    testing::internal::CaptureStdout();
    // raise() returns after the handler has run, so both messages and both counts are in place
    // when they are read. The second signal also shows that the handler stays installed after the
    // first.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "reload signal received\nreload signal received\n");
    EXPECT_EQ(RELOAD_TRIGGER, 2);
    // Calls the handler directly, without delivering a signal, to show that it looks at the signal
    // number.
    signal_refresh(SIGUSR2);  // only SIGUSR1 counts
    EXPECT_EQ(RELOAD_TRIGGER, 2);
}

TEST_F(StartupTest, TunAndNatDevicesOpenWithAddressesScriptAndThreads) {
    std::string marker = dir + "/marker";
    std::string cfg = write("s.ini",
                            "tun bhs0 10.20.0.1 255.255.255.0\n"
                            "nat bhsnat0 10.21.0.1 255.255.255.252\n"
                            "INTERFACE_MTU 1400\n"
                            "NAT_EXPIRE_TCP 300\nNAT_EXPIRE_UDP 100\nNAT_EXPIRE_DEFAULT 50\n"
                            "IP_RULES_FNAME " +
                                dir + "/rules.txt\n" + "ifup touch " + marker + "\n");
    std::string out;
    ASSERT_EQ(start(cfg, &out), 1) << out;
    EXPECT_EQ(CONFIG_FIRST_TIME, 0);
    EXPECT_STREQ(CONFIG_FNAME, cfg.c_str());
    EXPECT_EQ(tap_fd, -1);
    ASSERT_GE(tun_fd, 0);
    ASSERT_GE(nat_fd, 0);
    std::string devices = "tap_fd = -1, tun_fd = " + std::to_string(tun_fd) + ", nat = " + std::to_string(nat_fd) +
                          "\nrun touch " + marker + "       \n";
    EXPECT_NE(out.find(devices), std::string::npos) << out;
    // The address bytes 0a 14 00 01 read as a little-endian 32-bit number give 0100140a, so the
    // expected text holds on little-endian hosts.
    EXPECT_NE(out.find("tun addr 0100140a\n"), std::string::npos) << out;  // 10.20.0.1 as stored
    EXPECT_LT(out.find(devices), out.find("tun addr"));
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);  // the script ran before Start_TUN returned

    EXPECT_EQ(Get_IP_Addr("bhs0"), inet_addr("10.20.0.1"));
    EXPECT_EQ(Get_IP_Addr("bhsnat0"), inet_addr("10.21.0.1"));
    EXPECT_EQ(mtu_of("bhs0"), 1400);
    EXPECT_EQ(mtu_of("bhsnat0"), 1400);

    // The table is indexed by IP protocol number: 6 is TCP, 17 is UDP and 1 is ICMP. ICMP gets 30
    // although NAT_EXPIRE_DEFAULT is 50; the entries at both ends, 0 and 255, take the default.
    EXPECT_EQ(nat_session_expire[6], 300);
    EXPECT_EQ(nat_session_expire[17], 100);
    EXPECT_EQ(nat_session_expire[1], 30);
    EXPECT_EQ(nat_session_expire[0], 50);
    EXPECT_EQ(nat_session_expire[255], 50);

    // Relay pipes for the two open devices (PIPE_MODE defaults to 1).
    EXPECT_EQ(fd_pipe_tun[2], tun_fd);
    EXPECT_EQ(fd_pipe_nat[2], nat_fd);
    // The config has no tap line, so this slot keeps -1 in place of a descriptor.
    EXPECT_EQ(fd_pipe_tap[2], -1);

    // A later change of NAT_EXPIRE_TCP reaches the setting, not the table.
    write("s.ini", "NAT_EXPIRE_TCP 400\n");
    ASSERT_EQ(Load_Config(cfg.c_str(), 0), 1);
    EXPECT_EQ(NAT_EXPIRE_TCP, 400);
    EXPECT_EQ(nat_session_expire[6], 300);
}

TEST_F(StartupTest, OnlyNatDeviceIsEnoughAndPipesFollowPipeMode) {
    std::string cfg = write("s.ini", "nat bhsnat1 10.22.0.1 255.255.255.0\nPIPE_MODE 0\n");
    std::string out;
    ASSERT_EQ(start(cfg, &out), 1) << out;
    // The expected text is built after start(), because nat_fd gets its value there.
    EXPECT_NE(out.find("tap_fd = -1, tun_fd = -1, nat = " + std::to_string(nat_fd) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("tun addr"), std::string::npos);
    EXPECT_EQ(fd_pipe_nat[2], -1);  // no relay pipe without PIPE_MODE
}

TEST_F(StartupTest, FailuresOfStartTun) {
    std::string out;
    EXPECT_EQ(start(dir + "/missing.ini", &out), 0);
    EXPECT_EQ(out, "can't open " + dir + "/missing.ini\n");
    // A load that fails leaves the flag at 1; a successful start sets it to 0.
    EXPECT_EQ(CONFIG_FIRST_TIME, 1);

    // Devices named but none can be opened (the TAP name is taken by a TUN).
    ASSERT_EQ(system("ip tuntap add dev bhsx0 mode tun"), 0);
    // The kernel refuses to attach in TAP mode to an existing TUN device, which makes the open
    // fail without any special hook.
    std::string cfg = write("s.ini", "tap bhsx0 10.1.1.1 255.0.0.0\n");
    EXPECT_EQ(start(cfg, &out), 0);
    // The three names are printed in the order tap, tun, nat with slashes between them. Only the
    // tap is configured, so the other two are blank.
    EXPECT_EQ(out, "can't open tap / tun / nat bhsx0 /   / \n");
    EXPECT_EQ(tap_fd, -1);
}

TEST_F(StartupTest, LinkLineFailureStopsStartup) {
    std::string cfg = write("s.ini", "tun bhs9 10.20.9.1 255.255.255.0\nlink_tun\n");
    std::string out;
    EXPECT_EQ(start(cfg, &out), 0);
    // The message quotes the config line with its own newline, which is why the closing quote
    // stands on the next line. The refused line makes the whole load fail, and that is reported as
    // "can't open" even though the file exists.
    std::string tail = "can't init tun dev 'link_tun\n'\ncan't open " + cfg + "\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The tun line before the bad one is valid, yet nothing was opened: devices come only after
    // the whole config has been accepted.
    EXPECT_EQ(tun_fd, -1);  // no device was opened
}

// The test plays the maker's driver on top of /dev/net/tun.
uint32_t played_version = 0;
int played_calls_assoc = 0;
int played_assoc_fd = -1;
// Takes the place of the driver's control call. The command is in byte 1 of the buffer, and the
// answer to an ID request overwrites the request from that byte on, with id 5 and played_version.
// Associate requests are counted and their descriptor kept; other commands succeed with no effect.
int played_driver(int fd, unsigned long, void *buf) {
    uint8_t *b = (uint8_t *)buf;
    if (b[1] == QLN_IFACE_CMD_ID_REQ) {
        QLN_IFACE_ID ack = {QLN_IFACE_CMD_ID_ACK, 5, played_version};
        memcpy(b + 1, &ack, sizeof(ack));
    } else if (b[1] == QLN_IFACE_CMD_ASSOCIATE_REQ) {
        played_calls_assoc++;
        played_assoc_fd = fd;
    }
    return 0;
}

TEST_F(StartupTest, TooOldDriverFallsBackToTheOrdinaryDriver) {
    qln_ctrl_call = played_driver;
    qln_device_path = "/dev/net/tun";
    // The highest version that is still refused; the next test uses 0x00010001, one above it,
    // which is accepted.
    played_version = 0x00010000;
    std::string cfg = write("s.ini", "tun bhq0 10.30.0.1 255.255.255.0\n");
    std::string out;
    ASSERT_EQ(start(cfg, &out), 1) << out;
    EXPECT_NE(out.find("Got quillon_dev_id 5 V=00010000\nkernel driver version not supported 00010000\n"),
              std::string::npos)
        << out;
    EXPECT_GE(tun_fd, 0);
    EXPECT_EQ(quillon_tun_id, -2);  // the ordinary driver's device has no id
    EXPECT_EQ(played_calls_assoc, 0);
    EXPECT_EQ(Get_IP_Addr("bhq0"), inet_addr("10.30.0.1"));
}

TEST_F(StartupTest, SupportedDriverIsUsedAndTold) {
    qln_ctrl_call = played_driver;
    qln_device_path = "/dev/net/tun";
    played_version = 0x00010001;
    std::string cfg = write("s.ini", "tun bhq1 10.31.0.1 255.255.255.0\n");
    std::string out;
    ASSERT_EQ(start(cfg, &out), 1) << out;
    EXPECT_NE(out.find("Got quillon_dev_id 5 V=00010001\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not supported"), std::string::npos);
    EXPECT_EQ(quillon_tun_id, 5);
    EXPECT_EQ(played_calls_assoc, 1);
    // The association must be made on the very descriptor that start-up keeps as the tun device.
    EXPECT_EQ(played_assoc_fd, tun_fd);
}

TEST_F(StartupTest, OpenLocalDeviceWithoutDriverUsesTheOrdinaryOne) {
    // A marker value: the fallback path must leave the caller's id untouched, so -3 has to survive
    // the call.
    int id = -3;
    int fd = Open_Device_With_Fallback("bhq2", 1, &id);  // no /dev/net/quillon on this machine
    ASSERT_GE(fd, 0);
    EXPECT_EQ(id, -3);
    EXPECT_EQ(Open_Device_With_Fallback("", 1, &id), -1);
    close(fd);
}

// Local devices and uplinks judge the driver's version alike: at or below the
// minimum, or with bit 31 set, it is refused and the ordinary driver used.
TEST_F(StartupTest, DriverVersionsRefusedForLocalDevicesAsForUplinks) {
    qln_ctrl_call = played_driver;
    qln_device_path = "/dev/net/tun";
    // 0x80010001 is the accepted 0x00010001 with bit 31 added, so it shows that this bit alone
    // causes the refusal.
    struct Row {
        uint32_t version;
        bool refused;
    } rows[] = {{0x00010000, true}, {0x80010001, true}, {0xFFFFFFFF, true}, {0x00010001, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.version);
        played_version = r.version;
        // Set anew for each row, because a refused driver leaves it as it was and an accepted one
        // stores 5.
        int id = -2;
        testing::internal::CaptureStdout();
        int fd = Open_Device_With_Fallback("bhq3", 0, &id);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 0);
        char refusal[64];
        snprintf(refusal, sizeof refusal, "kernel driver version not supported %08x\n", r.version);
        EXPECT_EQ(out.find(refusal) != std::string::npos, r.refused) << out;
        EXPECT_EQ(id, r.refused ? -2 : 5);
        // Closing the descriptor frees the device name, which the next row opens again.
        close(fd);
    }
}

TEST_F(StartupTest, RoundRobinSetsTheFirstServerOnEveryLink) {
    std::string cfg = write("s.ini",
                            "tun bhr0 10.40.0.1 255.255.255.0\n"
                            "SERVERS_ROUND_ROBIN 1\n"
                            "link_tun bhw0 10.41.0.2 255.255.255.0 10.41.0.2 0 10.50.0.1:4001,10.50.0.2:4002 "
                            "4000\n");
    std::string out;
    ASSERT_EQ(start(cfg, &out), 1) << out;
    ASSERT_EQ(max_links, 1);
    ASSERT_EQ(max_qln_servers, 2);
    ASSERT_TRUE(active_qln_server == 0 || active_qln_server == 1);
    uint32_t expect = inet_addr(active_qln_server ? "10.50.0.2" : "10.50.0.1");
    EXPECT_EQ(qln_links[0].remote_address, expect);
    EXPECT_EQ(qln_links[0].remote_port_min, active_qln_server ? 4002 : 4001);
    // A server given with a single port yields a range of one.
    EXPECT_EQ(qln_links[0].remote_port_max, qln_links[0].remote_port_min);
}

// Drives Main_Loop_Step without devices or a namespace. SetUp puts the config name and first-time
// flag in the state a successful start leaves, then stops the clock at a set time. Settings
// changed by a test are not restored, and two tests expect SPARE_SESSIONS to start at 2, so they
// need a fresh process.
class MainLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/braidhub_loop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        snprintf(CONFIG_FNAME, sizeof(CONFIG_FNAME), "%s/s.ini", dir.c_str());
        CONFIG_FIRST_TIME = 0;
        // The fake clock counts microseconds while sectime() counts seconds, hence the factor of
        // 1000000.
        fake_clock_set(1000 * 1000000ULL);
    }
    void TearDown() override {
        fake_clock_release();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // No config file exists until this is called, which the missing-file test relies on.
    void config(const std::string &text) {
        FILE *f = fopen(CONFIG_FNAME, "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string dir;
};

// One pass moves each running total to its published variable and clears the total, so 700 and 300
// appear once and counting restarts from 0.
TEST_F(MainLoopTest, PublishesTheWriteTimesOfTheLastSecond) {
    TAP_USED_TIME_CURR = 700;
    PIPE_USED_TIME_CURR = 300;
    uint64_t t_reload = sectime();
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(TAP_USED_TIME, 700u);
    EXPECT_EQ(PIPE_USED_TIME, 300u);
    EXPECT_EQ(TAP_USED_TIME_CURR, 0u);
    EXPECT_EQ(PIPE_USED_TIME_CURR, 0u);
}

TEST_F(MainLoopTest, ReloadByIntervalIsStrictlyLaterThanTheInterval) {
    RELOAD_CONFIG_INTERVAL = 5;
    config("SPARE_SESSIONS 9\n");
    uint64_t t0 = sectime();
    uint64_t t_reload = t0;
    fake_clock_advance(5 * 1000000ULL);
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(SPARE_SESSIONS, 2);  // 5 s: not yet
    EXPECT_EQ(t_reload, t0);
    fake_clock_advance(1000000ULL);
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(SPARE_SESSIONS, 9);
    // The pass writes the reload time back through the pointer, so the next interval is counted
    // from this reload.
    EXPECT_EQ(t_reload, t0 + 6);
}

TEST_F(MainLoopTest, SignalReloadReadsConfigAndRulesOnce) {
    RELOAD_CONFIG_INTERVAL = -1;
    snprintf(IP_RULES_FNAME, sizeof(IP_RULES_FNAME), "%s", "/tmp/none.rules");
    config("SPARE_SESSIONS 7\n");
    // The last reload is 100 s ago, so only the interval of -1 keeps the first pass from reading
    // the file.
    uint64_t t_reload = sectime() - 100;
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(SPARE_SESSIONS, 2);  // no signal, no interval: nothing read
    RELOAD_TRIGGER = 3;            // several signals within one second
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(SPARE_SESSIONS, 7);
    // The counter is cleared, not lowered by one; otherwise the two remaining signals would cause
    // further reloads.
    EXPECT_EQ(RELOAD_TRIGGER, 0);
    EXPECT_EQ(t_reload, sectime());
    // The file now differs from the loaded value, so a needless second read would show up as 8.
    config("SPARE_SESSIONS 8\n");
    Main_Loop_Step(&t_reload, sectime());
    EXPECT_EQ(SPARE_SESSIONS, 7);  // one reload for all of them
}

TEST_F(MainLoopTest, MissingConfigAtReloadKeepsSettings) {
    RELOAD_TRIGGER = 1;
    SPARE_SESSIONS = 6;
    uint64_t t_reload = sectime();
    Main_Loop_Step(&t_reload, sectime());  // no file written
    EXPECT_EQ(SPARE_SESSIONS, 6);
    // The request is used up even though the file could not be read, so later passes do not keep
    // retrying.
    EXPECT_EQ(RELOAD_TRIGGER, 0);
}

// The return value tells whether an export was due. Intervals of -1 and 0 switch it off however
// long ago the last one was; with 10, an age of 10 s is not enough and 11 s is.
TEST_F(MainLoopTest, DnsStatisticsExportWhenDue) {
    struct Case {
        int interval;
        uint64_t elapsed_s;
        int exported;
    } cases[] = {{-1, 1000, 0}, {0, 1000, 0}, {10, 10, 0}, {10, 11, 1}};
    for (const Case &c : cases) {
        DNS_STAT_INTERVAL = c.interval;
        uint64_t t_reload = sectime();
        uint64_t t_dns = sectime() - c.elapsed_s;
        EXPECT_EQ(Main_Loop_Step(&t_reload, t_dns), c.exported) << c.interval << " " << c.elapsed_s;
    }
}

// The current time is passed in, so no fake clock is needed. With traffic at 1000 and a limit of
// 30, 1030 is exactly 30 s later and still allowed, 1031 is not. The limit is read at each call,
// so raising it to 60 makes 1031 acceptable again.
TEST(WatchdogTest, ExpiresStrictlyAfterTheTimerAndFollowsReloads) {
    LAST_CUSTOMER_TRAFFIC = 1000;
    WATCHDOG_TIMER = 30;
    EXPECT_FALSE(Watchdog_Expired(1030));
    EXPECT_TRUE(Watchdog_Expired(1031));
    WATCHDOG_TIMER = 60;  // a reload changes the limit of the running watchdog
    EXPECT_FALSE(Watchdog_Expired(1031));
    EXPECT_TRUE(Watchdog_Expired(1061));
}

}  // namespace
