#include "support/fake_clock.h"

#include <time.h>

#include "runtime/functions.h"

// Set by the test's thread, read by every thread of the code under test:
// relaxed atomics, since only the value matters.
static uint64_t fake_now = 0;

void fake_clock_set(uint64_t us) { __atomic_store_n(&fake_now, us, __ATOMIC_RELAXED); }
void fake_clock_advance(uint64_t us) { __atomic_add_fetch(&fake_now, us, __ATOMIC_RELAXED); }
void fake_clock_release() { __atomic_store_n(&fake_now, 0, __ATOMIC_RELAXED); }

uint64_t microtime() {
    uint64_t now = __atomic_load_n(&fake_now, __ATOMIC_RELAXED);
    if (now) return now;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t sectime() { return microtime() / 1000000ULL; }
