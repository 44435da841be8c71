// Settable clock for tests.  Every test executable links this in place of the
// real clock; until a test sets a time, microtime() follows the real clock.
#pragma once

#include <stdint.h>

void fake_clock_set(uint64_t us);      // freeze the clock at us (us > 0)
void fake_clock_advance(uint64_t us);  // move a frozen clock forward
void fake_clock_release();             // follow the real clock again
