// The entry point of every unit test program.  Many cases start the daemon's
// detached threads (receive loops, the control loop, readers), which are still
// running when the cases are over; returning from main would destroy static
// tables under them.  So the program ends as the daemon does, with _exit, once
// the results are written, after the leak check where the build has one.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    if (__lsan_do_leak_check) __lsan_do_leak_check();
    _exit(rc);
}
