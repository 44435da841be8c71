// Exact texts that operators and supervisors see: the whole standard output of
// a start-up that fails before any device is opened, and of a local reader
// thread whose device read fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "local/local_threads.h"
#include "local/nat.h"
#include "runtime/globals.h"
#include "runtime/startup.h"

namespace {

struct FailedStartCase {
    const char *name;
    int argc;
    const char *argv1;  // null: not given
    const char *argv2;
    const char *expected_file;  // as printed in the "can't open" line
};

// The file named on the command line (or server.ini when none is) does not
// exist.  The closing line has no line feed of its own.
TEST(StartupOutputTest, MissingConfigurationPrintsExactLines) {
    char tmpl[] = "/tmp/braidhub_conf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(chdir(tmpl), 0);  // server.ini is looked for here and is absent
    std::string named = dir + "/missing.ini";

    const FailedStartCase cases[] = {
        {"named file", 2, named.c_str(), nullptr, named.c_str()},
        {"no argument", 1, nullptr, nullptr, "server.ini"},
        {"second argument ignored", 3, named.c_str(), "other.ini", named.c_str()},
    };
    for (const FailedStartCase &c : cases) {
        SCOPED_TRACE(c.name);
        char prog[] = "braidhub";
        char *argv[4] = {prog, (char *)c.argv1, (char *)c.argv2, nullptr};
        testing::internal::CaptureStdout();
        int r = braidhub_main(c.argc, argv);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, std::string("Soft version : 15.11.2021 v1.4.20\n") + "can't open " + c.expected_file + "\n" +
                           "can't init tun devices, exit");
    }
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Runs body in a child whose standard output is a pipe; returns what the child
// printed (read for at most 5 s) and its exit status in *status.
std::string child_stdout(void (*body)(), int *status) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        body();
        _exit(99);  // the bodies end the process themselves
    }
    close(p[1]);
    std::string out;
    char b[256];
    for (int waited = 0; waited < 5000;) {
        struct pollfd pf = {p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        ssize_t n = read(p[0], b, sizeof(b));
        if (n <= 0) break;
        out.append(b, (size_t)n);
    }
    close(p[0]);
    *status = -1;
    if (pid > 0) {
        kill(pid, SIGKILL);  // no effect when it has already ended
        waitpid(pid, status, 0);
    }
    return out;
}

struct ReaderFailureCase {
    const char *name;
    void (*body)();
    const char *expected;
};

// A local reader whose device cannot be read prints its start line and its
// failure line, neither with a line feed of its own, and ends the process
// with status 0.
TEST(ReaderThreadOutputTest, ReadFailurePrintsExactLines) {
    const ReaderFailureCase cases[] = {
        {"tun",
         [] {
             tun_fd = -1;
             Thread_Main_TUN(nullptr);
         },
         "start main tun recv threadmain tun thread failure, exit"},
        {"tap",
         [] {
             tap_fd = -1;
             Thread_Main_TAP(nullptr);
         },
         "start main tap recv threadmain tap thread failure, exit"},
        {"nat",
         [] {
             nat_fd = -1;
             Thread_Main_NAT(nullptr);
         },
         "start nat tun recv threadnat tun thread failure, exit"},
    };
    for (const ReaderFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        std::string out = child_stdout(c.body, &status);
        EXPECT_EQ(out, c.expected);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
