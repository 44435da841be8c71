// Exact texts that operators and supervisors see: the whole standard output of
// a start-up that fails before any device is opened.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "runtime/braidhub.h"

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

}  // namespace
