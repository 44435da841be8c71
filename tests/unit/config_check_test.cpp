// Configuration checks: the problems named for single lines, what a load
// reports on standard error (once, and on a reload only when it changed, with
// the start-only keys that were not applied), the walk of braidhub --check
// over includes, the users file and the rules file, and the program's
// --check, --version and --help.
#include "config/config_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "policy/ip_rules.h"
#include "runtime/definitions.h"
#include "tunnel/server.h"

namespace {

// Exercises the configuration checks at three levels. Single lines go straight to
// Config_Line_Problems, with a callback gathering the reported text; whole files go through
// Load_Config, Config_Check and the users and rules checks with their output captured; and the
// built program is run through a shell for its exit status and both output streams. Loader state
// is global, so CONFIG_FIRST_TIME is set before each Load_Config to choose between a first load
// and a reload. The misconfiguration and syslog tests run in new network and mount namespaces and
// need the rights to create them.
void collect(void *ctx, const char *text) { *(std::string *)ctx += std::string(text) + "\n"; }

// Problems of one line, split as the loader splits it.
std::string problems_of(const char *line, int report_unknown = 1) {
    CONFIG_WORD w[CONFIG_WORDS];
    // Unused words stay empty strings, so the checker can tell that a value was left out, as in
    // the line LOG_LEVEL with nothing after it.
    for (auto &x : w) x[0] = 0;
    int i = 0;
    const char *p = line;
    while (*p && i < CONFIG_WORDS) {
        while (*p == ' ') p++;
        int n = 0;
        while (*p && *p != ' ') w[i][n++] = *p++;
        w[i++][n] = 0;
    }
    std::string out;
    // collect adds one line feed per problem, so counting line feeds checks the returned count
    // against the number of callbacks made.
    int count = Config_Line_Problems(w, report_unknown, collect, &out);
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(count, lines) << line;
    return out;
}

struct LINE_CASE {
    const char *line;
    const char *expect;  // substring of the one problem; null: no problem
};

TEST(ConfigLineProblems, EachLineNamesItsProblemOrNone) {
    // Two port ranges are in play: a listener port must be 1 to 65535, while a link's local ports
    // may also be 0. A number with a letter after it is read up to the letter, so 30s becomes 30
    // microseconds, not 30 seconds.
    const LINE_CASE cases[] = {
        // 1-9: number forms, and what the loader makes of a bad value
        {"PING_TIMEOUT 30s",
         "PING_TIMEOUT takes a whole number of microseconds without a unit: '30s' is read as 30 us"},
        {"PING_TIMEOUT 30000000", nullptr},
        {"ping_timeout -1", nullptr},
        {"RELOAD_CUSTOMERS_INTERVAL 10s", "whole number of seconds without a unit: '10s' is read as 10 s"},
        {"LOG_LEVEL", "LOG_LEVEL: no value; read as 0"},
        {"LOG_LEVEL 3x", "'3x' is read as 3"},
        {"MAX_SORT_PACKETS 99999999999", "'99999999999'"},
        {"DROPS_FADE 3,5", "DROPS_FADE takes a number: '3,5' is read as 3"},
        {"DROPS_FADE 3.5", nullptr},
        // 10-15: listeners
        {"SERVER_HTTP 127.0.0.1 80800", "SERVER_HTTP: port 80800 is out of range 1..65535; the listener stays off"},
        {"SERVER_HTTP 127.0.0.1 8080", nullptr},
        {"SERVER_METRICS 127.0.0.1 0", "SERVER_METRICS: port 0 is out of range"},
        {"SERVER_METRICS 127.0.0.1 9108", nullptr},
        {"SERVER_HTTP localhost 8080", "'localhost' is not an IPv4 address"},
        {"SERVER_HTTP 127.0.0.1 http", "port 'http' is not a number"},
        // 16-26: link lines
        {"link_tun wan0 10.210.0.1 255.255.255.0 10.210.0.2 5000:5100 0.0.0.0 0 both normal", nullptr},
        {"link_tun wan0 10.210.0.1 255.255.255.0 10.210.0.1 5000:5100 0.0.0.0 0 both normal",
         "local_addr 10.210.0.1 is the device's own address"},
        {"link_tun wan0 0.0.0.0 0.0.0.0 10.2.0.1 5000 0.0.0.0 0 tpc", "protocol 'tpc' is not tcp, udp or both"},
        {"link_tun wan0 0.0.0.0 0.0.0.0 10.2.0.1 5000 0.0.0.0 0 UDP prefered", "priority 'prefered'"},
        {"link_tun wan0 0.0.0.0 0.0.0.0 10.2.0.1 80800 0.0.0.0 0", "local ports '80800' is out of range 0..65535"},
        {"link_tun wan0 0.0.0.0 0.0.0.0 10.2.0.1 5100:5000", "local ports '5100:5000' ends below its start"},
        {"link_tun wan0 0.0.0.0 0.0.0.0 10.2.0.300 5000", "local_addr '10.2.0.300' is not an IPv4 address"},
        {"link_tun averyveryverylongname", "longer than 15 characters"},
        {"link_dev eth0 10.0.0.1:70000,srv.example 0 tcp backup", "port '70000' of 10.0.0.1 is out of range"},
        {"link_tap t0 10.3.0.1 255.255.255.0 10.3.0.2 10.3.0.254 0 0.0.0.0 0 both preferred", nullptr},
        {"link_tun", "link_tun: no device name"},
        // 27-35: other own-action keys
        {"tun bh0 10.200.0.300 255.255.255.0", "address '10.200.0.300' is not an IPv4 address"},
        {"ECC_PUBLIC_KEY 1234", "bad key: need 80 hex digits"},
        {"LOCAL_ID 00zz", "not 1 to 16 hex digits"},
        {"dns 8.8.8.8 eight", "'eight' is not an IPv4 address"},
        {"SERVERS 10.0.0.9:7000 srvname", nullptr},
        {"link_nat_priority wan0 high", "'high' is read as 0"},
        {"core_dump", nullptr},
        {"ifup echo anything at all", nullptr},
        {"FOO 1", "FOO: unknown key"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string got = problems_of(cases[i].line);
        if (cases[i].expect == nullptr) {
            EXPECT_EQ(got, "") << "case " << i + 1 << ": " << cases[i].line;
        } else {
            EXPECT_NE(got.find(cases[i].expect), std::string::npos) << "case " << i + 1 << ": " << got;
            // Exactly one line is required, so a case also fails when its fault sets off a second
            // message about another word of the same line.
            EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "case " << i + 1 << ": " << got;
        }
    }
    EXPECT_EQ(problems_of("FOO 1", 0), "");  // the first load prints its own line for it
}

TEST(ConfigLineProblems, CurveCheckOfTheKeyIsUsedWhenSet) {
    // Eighty hex digits satisfy the check of the form, and without the hook nothing more is
    // reported. With ECC_Key_Valid installed the same digits are refused because they are not a
    // point on the curve.
    std::string hex(80, 'a');
    std::string line = "ECC_PUBLIC_KEY " + hex;
    EXPECT_EQ(problems_of(line.c_str()), "");
    Config_ECC_Key_Check = ECC_Key_Valid;
    EXPECT_NE(problems_of(line.c_str()).find("not a point on secp160r1"), std::string::npos);
    // The hook is a global that later tests in the process share. EXPECT, unlike ASSERT, does not
    // leave the function on failure, so this reset is still reached.
    Config_ECC_Key_Check = nullptr;
}

TEST(ConfigKeyTable, EveryKeyIsKnownToTheLoader) {
    int n;
    const CONFIG_KEY_INFO *t = Config_Key_Table(&n);
    ASSERT_GT(n, 100);
    char path[] = "/tmp/braidhub_keys_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (int i = 0; i < n; i++) {
        // Link lines would open devices; their keys are checked by the loader's own tests.
        if (t[i].form == F_LINK_TUN || t[i].form == F_LINK_TAP || t[i].form == F_LINK_DEV) continue;
        FILE *f = fopen(path, "w");
        fprintf(f, "%s\n", t[i].key);
        fclose(f);
        // Set again for every key because the unrecognized string line is printed by a first load,
        // the mode this test relies on.
        CONFIG_FIRST_TIME = 1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Load_Config(path, 0);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("unrecognized string"), std::string::npos) << t[i].key;
        // Compares addresses, so the look-up must return this very row; a key listed twice would
        // fail at one of its two rows.
        EXPECT_EQ(Config_Key_Info(t[i].key), &t[i]);
    }
    unlink(path);
    EXPECT_EQ(Config_Key_Info("no_such_key"), nullptr);
    EXPECT_NE(Config_Key_Info("log_syslog"), nullptr);
}

class LoadReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/braidhub_report_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    // Loads the main file (first load or reload); returns standard error.
    std::string load(int first) {
        // 1 makes the next load a first load, 0 a reload. This decides whether start-only keys are
        // applied or just compared and reported, so it has to be set ahead of Load_Config.
        CONFIG_FIRST_TIME = first;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Load_Config((dir + "/main.ini").c_str(), 0);
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
    std::string dir;
};

TEST_F(LoadReportTest, ProblemsOnceAndStartOnlyChangesOnReload) {
    std::string inc = write("inc.ini", "SERVER_HTTP 127.0.0.1 80800\n");
    std::string main = write("main.ini", "# comment\nPING_TIMEOUT 30s\ninclude " + inc + "\nPIPE_MODE 1\n");
    std::string err = load(1);
    EXPECT_NE(err.find("braidhub: " + main + ":2: PING_TIMEOUT takes a whole number"), std::string::npos) << err;
    EXPECT_NE(err.find("braidhub: " + inc + ":1: SERVER_HTTP: port 80800 is out of range"), std::string::npos);
    EXPECT_EQ(PING_TIMEOUT, 30ULL);  // the reading itself stays as it was

    EXPECT_EQ(load(0), "");  // the same problems again: said already

    // A changed tunable value and changed start-only keys.
    write("inc.ini", "SERVER_HTTP 127.0.0.1 8081\ntun bh7 10.7.0.1\n");
    write("main.ini", "PING_TIMEOUT 30000000\ninclude " + inc + "\nPIPE_MODE 0\n");
    err = load(0);
    // The whole text is compared. PING_TIMEOUT changed too but is applied on a reload, so it is
    // not listed, and its problem is gone. The keys appear in reading order: the two from the
    // include come before PIPE_MODE, which stands after the include line.
    EXPECT_EQ(err,
              "braidhub: reload: start-only keys changed and not applied until a restart: "
              "SERVER_HTTP, tun, PIPE_MODE\n");
    EXPECT_EQ(PING_TIMEOUT, 30000000ULL);
    EXPECT_EQ(SERVER_HTTP_PORT, 80800);  // as at start-up: not applied
    EXPECT_EQ(load(0), "");              // unchanged since the last reload: not said again

    // Back as at start-up: nothing to say; a problem that comes back is said again.
    write("inc.ini", "SERVER_HTTP 127.0.0.1 80800\n");
    write("main.ini", "PING_TIMEOUT 30s\ninclude " + inc + "\nPIPE_MODE 1\n");
    err = load(0);
    EXPECT_EQ(err.find("start-only"), std::string::npos) << err;
    // The two loads just before had no such problem, so a message that was printed once is not
    // held back for good; a load without it makes it new again.
    EXPECT_NE(err.find("PING_TIMEOUT takes"), std::string::npos) << err;
}

TEST_F(LoadReportTest, CheckWalksIncludesAndNamesUnreadableFiles) {
    // Eight link lines in the main file use up the allowance, so the link line here is the ninth:
    // the count runs on across includes.
    std::string inc = write("inc.ini", "link_tun wan1 0.0.0.0 0.0.0.0 10.2.1.1 5000 0.0.0.0 0 both\nBAD_KEY 1\n");
    std::string text = "tun bh0 10.200.0.1 255.255.255.0\nnat bhnat0\n";
    for (int i = 0; i < 8; i++) text += "link_tun w" + std::to_string(i) + " 0.0.0.0 0.0.0.0 10.2.0.1 5000\n";
    // Line numbers in the main file: tun is 1, nat 2, the links 3 to 10, the includes 11 and 12,
    // USERS 13, IP_RULES_FNAME 14 and LOG_NAME 15. Hence the 12 and 15 expected below.
    text += "include " + inc + "\ninclude " + dir + "/missing.ini\nUSERS " + dir + "/users.txt\nIP_RULES_FNAME " + dir +
            "/rules.txt\nLOG_NAME " + dir + "/no/such/dir/bh\n";
    std::string main = write("main.ini", text);
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    static CONFIG_CHECK_RESULT res;
    Config_Check(main.c_str(), out, &res);
    // open_memstream guarantees buf and size only after a flush or close, so the stream is closed
    // before they are read. The buffer belongs to the caller, who frees it.
    fclose(out);
    std::string got(buf, size);
    free(buf);
    EXPECT_EQ(res.problems, 4) << got;
    EXPECT_NE(got.find(inc + ":1: more than 8 link lines"), std::string::npos) << got;
    EXPECT_NE(got.find(inc + ":2: BAD_KEY: unknown key"), std::string::npos) << got;
    EXPECT_NE(got.find(main + ":12: include: cannot read " + dir + "/missing.ini: No such file"), std::string::npos);
    EXPECT_NE(got.find(main + ":15: LOG_NAME: cannot write into " + dir + "/no/such/dir"), std::string::npos);
    // Neither file exists, yet they are not among the four problems: Config_Check hands the paths
    // on in the result without counting them.
    EXPECT_EQ(std::string(res.users_file), dir + "/users.txt");
    EXPECT_EQ(std::string(res.rules_file), dir + "/rules.txt");
    // bh0, bhnat0, w0 to w7 and wan1 make eleven: the device of the ninth link line is listed
    // although that line is over the limit.
    ASSERT_EQ(res.n_names, 11);
    EXPECT_STREQ(res.names[0], "bh0");
    EXPECT_STREQ(res.names[10], "wan1");

    out = open_memstream(&buf, &size);
    Config_Check((dir + "/none.ini").c_str(), out, &res);
    fclose(out);
    EXPECT_EQ(std::string(buf, size), dir + "/none.ini: cannot read: No such file or directory\n");
    free(buf);
    EXPECT_EQ(res.problems, 1);
}

// Gives fn a memory stream, stores its problem count through count and returns the text. fn is a
// plain function pointer, so a lambda passed here must have no captures.
std::string run_check(int (*fn)(FILE *), int *count) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    *count = fn(out);
    fclose(out);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST(UsersAndRulesCheck, EachBadLineIsNamed) {
    // Static, because the lambdas below may not capture but can still name static variables.
    static std::string users = "/tmp/braidhub_users_check.txt", rules = "/tmp/braidhub_rules_check.txt";
    FILE *f = fopen(users.c_str(), "w");
    fputs("# number key [vlan]\n1 secret\n\n2 other 7\nx key\n3\n4 key vlan\n-1 key\n", f);
    fclose(f);
    f = fopen(rules.c_str(), "w");
    fputs("# rules\n10.0.0.0/8 wan0\n10.0.0.0/33 wan0\n300.1.1.1 drop\n%.example.com bhnat0,wan9 bh0\n", f);
    fputs((std::string(120, 'a') + " drop\n").c_str(), f);
    fclose(f);
    int n;
    std::string got = run_check([](FILE *o) { return Check_Users_File(users.c_str(), o); }, &n);
    EXPECT_EQ(got, users + ":5: the client number is not a positive whole number; line skipped\n" + users +
                       ":6: no key; line skipped\n" + users + ":7: the VLAN is not a whole number\n" + users +
                       ":8: the client number is not a positive whole number; line skipped\n");
    EXPECT_EQ(n, 4);
    got = run_check(
        [](FILE *o) {
            const char names[3][50] = {"wan0", "bh0", "bhnat0"};
            return Check_IP_Rules_File(rules.c_str(), names, 3, o);
        },
        &n);
    EXPECT_EQ(got, rules + ":3: prefix length is not 0..32\n" + rules +
                       ":4: destination is not an IPv4 address or prefix\n" + rules +
                       ":5: 'wan9' names no uplink or device; read as the tunnel\n" + rules +
                       ":6: domain pattern longer than 99 characters; skipped\n");
    EXPECT_EQ(n, 4);
    unlink(users.c_str());
    unlink(rules.c_str());
    got = run_check([](FILE *o) { return Check_Users_File("/tmp/braidhub_no_users", o); }, &n);
    EXPECT_EQ(got, "/tmp/braidhub_no_users: cannot read: No such file or directory\n");
    EXPECT_EQ(n, 1);
}

// Runs a shell command; its exit status, standard output and error.
int run_program_in(const std::string &command, std::string *out, std::string *err) {
    // popen gives back one stream, so both outputs go to files and are printed one after the other
    // with a marker between. $$ puts the shell's process number into the file names. The exit
    // status is saved in rc at once, because cat and rm would overwrite it.
    std::string cmd = command + " >/tmp/braidhub_cli_out.$$ 2>/tmp/braidhub_cli_err.$$;" +
                      " rc=$?; cat /tmp/braidhub_cli_out.$$; echo '#SPLIT#'; cat /tmp/braidhub_cli_err.$$;" +
                      " rm -f /tmp/braidhub_cli_out.$$ /tmp/braidhub_cli_err.$$; exit $rc";
    FILE *p = popen(cmd.c_str(), "r");
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) all.append(buf, n);
    int st = pclose(p);
    size_t cut = all.find("#SPLIT#\n");
    *out = all.substr(0, cut);
    *err = cut == std::string::npos ? "" : all.substr(cut + 8);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_program(const std::string &args, std::string *out, std::string *err) {
    return run_program_in(std::string(BRAIDHUB_BIN) + " " + args, out, err);
}

TEST(CommandLine, VersionHelpAndCheck) {
    std::string out, err;
    EXPECT_EQ(run_program("--version", &out, &err), 0);
    EXPECT_EQ(out.rfind("Soft version : " SOFT_VERSION "\nbuild ", 0), 0u) << out;
    EXPECT_GT(out.size(), strlen("Soft version : " SOFT_VERSION "\nbuild \n"));
    EXPECT_EQ(out.find("can't"), std::string::npos);

    EXPECT_EQ(run_program("--help", &out, &err), 0);
    EXPECT_EQ(out.rfind("usage: braidhub [CONFIG_FILE]", 0), 0u) << out;
    EXPECT_NE(out.find("--check CONFIG_FILE"), std::string::npos);

    // The example as shipped, and with its uplink line taken in.
    std::string example = std::string(SOURCE_DIR) + "/examples/server.ini";
    EXPECT_EQ(run_program("--check " + example, &out, &err), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, example + ": 0 problems\n");
    std::string uplink = "/tmp/braidhub_cli_example.ini";
    ASSERT_EQ(system(("sed 's/^# link_tun wan0/link_tun wan0/' " + example + " >" + uplink).c_str()), 0);
    EXPECT_EQ(run_program("--check " + uplink, &out, &err), 0) << out;

    FILE *f = fopen(uplink.c_str(), "a");
    fputs("PING_TIMEOUT 30s\nSERVER_HTTP 127.0.0.1 80800\n", f);
    fclose(f);
    // Problems go to standard output, one per line, and the summary goes to standard error. The
    // exit status is 1 with problems and 0 without.
    EXPECT_EQ(run_program("--check " + uplink, &out, &err), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(err, uplink + ": 2 problems\n");
    unlink(uplink.c_str());

    // Any other argument is still the configuration file's name.
    EXPECT_EQ(run_program("--no-such-option", &out, &err), 0);
    EXPECT_NE(out.find("can't open --no-such-option"), std::string::npos) << out;
    EXPECT_NE(err.find("braidhub: cannot read --no-such-option: No such file or directory"), std::string::npos);
}

struct MISCONFIG_CASE {
    const char *lines;    // beside a local TUN device
    const char *prepare;  // shell commands in the run's own mount and network namespace
    const char *wrap;     // in front of the program (dropped rights)
    const char *expect;   // said exactly once on standard error
};

// Each run in namespaces of its own, stopped after 2 s (raw devices retry
// every 0.5 s in that time).
TEST(Misconfiguration, EachSilentFaultIsNamedOnceOnStandardError) {
    const MISCONFIG_CASE cases[] = {
        // 1-3: values the loader reads anyway
        {"PING_TIMEOUT 30s", "", "",
         "PING_TIMEOUT takes a whole number of microseconds without a unit: '30s' is read as 30 us"},
        {"SERVER_HTTP 127.0.0.1 80800", "", "",
         "SERVER_HTTP: port 80800 is out of range 1..65535; the listener stays off"},
        {"link_tun wanq 0.0.0.0 0.0.0.0 10.2.0.1 5000 0.0.0.0 0 tpc", "", "",
         "link_tun wanq: protocol 'tpc' is not tcp, udp or both; both transports are used"},
        // 4: the log cannot say it itself
        {"LOG_LEVEL 1\nLOG_NAME /nonexistent/dir/bh", "", "",
         "braidhub: cannot write the log file /nonexistent/dir/bh-"},
        // 5-6: raw uplinks retry for ever; the cause is said once
        {"link_dev nosuch0 10.0.0.1 0", "", "",
         "braidhub: link_dev nosuch0: cannot find the interface: No such device (no interface of that name); "
         "retrying every 500 ms"},
        {"link_dev lo 10.0.0.1 0", "", "setpriv --bounding-set=-net_raw",
         "braidhub: link_dev lo: cannot open a packet socket: Operation not permitted (needs CAP_NET_RAW"},
        // 7-8: the TUN clone device
        {"", "mount -t tmpfs none /dev/net && mknod -m 600 /dev/net/tun c 10 200",
         "setpriv --reuid=65534 --regid=65534 --clear-groups",
         "braidhub: device bhq0: cannot open /dev/net/tun: Permission denied (needs CAP_NET_ADMIN and access to "
         "/dev/net/tun)"},
        {"", "mount -t tmpfs none /dev/net", "",
         "braidhub: device bhq0: cannot open /dev/net/tun: No such file or directory (is the tun module loaded?)"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const MISCONFIG_CASE &c = cases[i];
        std::string conf = "/tmp/braidhub_misconfig_" + std::to_string(getpid()) + ".ini";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f, "tun bhq0 10.99.0.1 255.255.255.0\n%s\n", c.lines);
        fclose(f);
        // One case runs the program as user 65534, who must still be able to read the file
        // whatever the umask was.
        chmod(conf.c_str(), 0644);
        // A new network namespace starts with loopback down. Making the mounts private keeps the
        // tmpfs over /dev/net from spreading to the host. The separator is added only after a
        // non-empty prepare, as two semicolons with nothing between them are a shell syntax error.
        std::string inner = std::string("ip link set lo up; mount --make-rprivate /; ") + c.prepare +
                            (c.prepare[0] ? "; " : "") + "exec timeout 2 " + c.wrap + " " BRAIDHUB_BIN " " + conf;
        std::string out, err;
        // inner stands between single quotes, so neither the cases nor the paths may contain one.
        // The exit status is not looked at, since timeout ends a program that goes on running.
        run_program_in("unshare --net --mount sh -c '" + inner + "'", &out, &err);
        unlink(conf.c_str());
        size_t first = err.find(c.expect);
        EXPECT_NE(first, std::string::npos) << "case " << i + 1 << ":\n" << err;
        if (first != std::string::npos) {
            // Searching again one character further on finds a repeat. In 2 seconds a retry every
            // 500 ms comes round several times, so a message printed at each attempt would be
            // caught.
            EXPECT_EQ(err.find(c.expect, first + 1), std::string::npos) << "case " << i + 1 << " said twice:\n" << err;
        }
    }
}

}  // namespace

namespace {

// LOG_SYSLOG reaches syslog(3) for real: the daemon runs in a mount namespace
// whose /dev is a fresh tmpfs (with the devices it needs) and whose /dev/log
// is a datagram socket this test reads.
TEST(Syslog, RecordsReachDevLogWithDaemonPriorities) {
    char tmpl[] = "/tmp/braidhub_syslog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    FILE *f = fopen((dir + "/s.ini").c_str(), "w");
    fputs("tun bhl0 10.98.0.1 255.255.255.0\nLOG_LEVEL 2\nLOG_SYSLOG 1\n", f);
    fclose(f);
    std::string reader = dir + "/read.py";
    f = fopen(reader.c_str(), "w");
    // The reader binds the socket first and then creates the .ready file, so the file's presence
    // proves that the socket can take records. It prints what arrives and stops at the Start with
    // ini record or when its 5-second limits run out, so it cannot wait for ever.
    fputs(
        "import socket, sys, time\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "s.bind(sys.argv[1])\n"
        "open(sys.argv[1] + '.ready', 'w').close()\n"
        "s.settimeout(5)\n"
        "end = time.time() + 5\n"
        "while time.time() < end:\n"
        "    try:\n"
        "        m = s.recv(4096).decode()\n"
        "    except socket.timeout:\n"
        "        break\n"
        "    print(m)\n"
        "    if 'Start with ini' in m:\n"
        "        break\n",
        f);
    fclose(f);
    // The new /dev hides the host's, so the devices needed are made by hand. The reader starts in
    // the background, and the loop waits up to 50 times 0.1 s for the .ready file, since records
    // sent before the bind would be lost. The final wait keeps the shell until the reader has
    // printed everything.
    std::string inner =
        "ip link set lo up; mount --make-rprivate /; mount -t tmpfs none /dev; mkdir /dev/net; "
        "mknod -m 666 /dev/null c 1 3; mknod -m 444 /dev/urandom c 1 9; mknod -m 600 /dev/net/tun c 10 200; "
        "python3 " +
        reader +
        " /dev/log & for i in $(seq 50); do [ -e /dev/log.ready ] && break; sleep 0.1; done; "
        "timeout 2 " BRAIDHUB_BIN " " +
        dir + "/s.ini >/dev/null 2>&1; wait";
    std::string out, err;
    run_program_in("unshare --net --mount sh -c '" + inner + "'", &out, &err);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    // LOG_ERR (3) of facility daemon (3 << 3) is priority 27; level 2 is LOG_WARNING, 28.
    EXPECT_NE(out.find("<27>"), std::string::npos) << out << err;
    EXPECT_NE(out.find("braidhub["), std::string::npos) << out;
    EXPECT_NE(out.find("Start with ini " + dir + "/s.ini"), std::string::npos) << out;
}

}  // namespace
