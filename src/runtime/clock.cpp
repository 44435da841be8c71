// The system clock.  Kept in a file of its own: test executables provide
// microtime()/sectime() themselves, so this object is then never linked.
#include <time.h>

#include "runtime/functions.h"

uint64_t microtime() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t sectime() { return microtime() / 1000000ULL; }
