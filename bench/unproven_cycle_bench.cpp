// One whole control cycle (Control_Cycle: every client under its own
// acquisition of the main lock, then the clean-up step) over a table of N
// (128 or 1024) records made by pings from made-up identifiers that never prove a device,
// as a flood leaves it.  The cycle's time stays within the records' lifetime,
// so the same 1024 records are visited on every iteration.  The figure is the
// time of one cycle; at the default 10 ms cycle, time / 10 ms is the share of
// a core the control thread spends on them.
#include <benchmark/benchmark.h>

#include "config/settings.h"
#include "runtime/functions.h"
#if __has_include("runtime/globals.h")
#include "runtime/globals.h"
#else
#include "runtime/braidhub.h"
#endif
#include "tunnel/control_loop.h"
#include "tunnel/server.h"

namespace {

void BM_Control_Cycle_Unproven(benchmark::State &state) {
    PRINT_INFO = 0;
    uint64_t t0 = microtime();
    const int n = (int)state.range(0);
    main_lock();
    for (int i = 0; i < n; i++) Create_Client(0xF100D00000000000ULL + (uint64_t)i, 0);
    main_unlock();
    if (COUNT_CLIENTS != n) {
        state.SkipWithError("table not full");
        return;
    }
    CONTROL_TIMES times;
    times.last_time = times.last_garbage_time = times.last_customers_time = t0;
    uint64_t t = t0 + 1000;
    for (auto _ : state) {
        t += 10;  // well inside the records' lifetime
        Control_Cycle(&times, t);
    }
    state.counters["clients"] = COUNT_CLIENTS;
    main_lock();
    for (int i = 0; i < max_clients; i++)
        if (qln_clients[i]) Finish_Client(i);
    max_clients = 0;
    main_unlock();
}
BENCHMARK(BM_Control_Cycle_Unproven)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
