// braidpeer's clock: the fine monotonic clock instead of the coarse one the
// server reads.  The peer delays packets in its impairment queues and times
// its reordering release and acknowledgements; on a coarse clock (a tick of
// about 4 ms on common kernels) every added delay would be off by up to a tick
// and a 5 ms link would look anywhere between 2 and 9 ms.  Linking this object
// keeps the library's clock out of the program.
#include <time.h>

#include "runtime/functions.h"

uint64_t microtime() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t sectime() { return microtime() / 1000000ULL; }
