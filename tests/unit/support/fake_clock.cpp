#include "support/fake_clock.h"

#include <time.h>

#include "runtime/functions.h"

static volatile uint64_t fake_now = 0;

void fake_clock_set(uint64_t us) { fake_now = us; }
void fake_clock_advance(uint64_t us) { fake_now = fake_now + us; }
void fake_clock_release() { fake_now = 0; }

uint64_t microtime() {
    if (fake_now) return fake_now;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t sectime() { return microtime() / 1000000ULL; }
