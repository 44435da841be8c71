// Reordering buffer per packet: in order (written at once), and with one gap
// open (stored, then released in order when the gap fills).  Delivery goes to
// /dev/null with plain writes; BM_write_tap_devnull is that write alone, to
// subtract.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "bonding/sort_packets.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

namespace {

struct DevNull {
    DevNull() {
        tun_fd = open("/dev/null", O_WRONLY);
        AIO_MODE = 0;
    }
    ~DevNull() {
        close(tun_fd);
        tun_fd = -1;
    }
};

void BM_write_tap_devnull(benchmark::State &state) {
    DevNull dn;
    std::vector<uint8_t> pkt(1400, 0x5A);
    for (auto _ : state) write_tap(tun_fd, pkt.data(), (int)pkt.size());
}
BENCHMARK(BM_write_tap_devnull);

void BM_write_tap_sort_in_order(benchmark::State &state) {
    DevNull dn;
    SORT_PACKETS sp;
    std::vector<uint8_t> pkt(1400, 0x5A);
    uint64_t seq = 1;
    const uint64_t now = microtime();
    for (auto _ : state) {
        sp.write_sort(pkt.data(), (int)pkt.size(), 3, (uint16_t)seq, now, 0, 17, 0, seq);
        seq++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_tap_sort_in_order);

// Each round: one packet missing, the next `held` stored behind it, then the
// missing one arrives and all of them leave in order.  Time per packet.
void BM_write_tap_sort_gap(benchmark::State &state) {
    DevNull dn;
    const int held = (int)state.range(0);
    SORT_PACKETS sp;
    std::vector<uint8_t> pkt(1400, 0x5A);
    uint64_t seq = 1;
    const uint64_t now = microtime();
    sp.write_sort(pkt.data(), (int)pkt.size(), 3, (uint16_t)seq, now, 0, 17, 0, seq);  // the base
    for (auto _ : state) {
        uint64_t gap = seq + 1;
        for (int i = 1; i <= held; i++)
            sp.write_sort(pkt.data(), (int)pkt.size(), 3, (uint16_t)(gap + i), now, 0, 17, 0, gap + i);
        sp.write_sort(pkt.data(), (int)pkt.size(), 3, (uint16_t)gap, now, 0, 17, 0, gap);
        seq = gap + held;
    }
    if (max_sort_packets != 0) state.SkipWithError("packets left behind");
    state.SetItemsProcessed(state.iterations() * (held + 1));
}
BENCHMARK(BM_write_tap_sort_gap)->Arg(16)->Arg(256)->Arg(4096);

// The control cycle's pass over a thread holding packets (two ring scans).
void BM_flush_tap_expired_one_thread(benchmark::State &state) {
    DevNull dn;
    SORT_PACKETS sp;
    std::vector<uint8_t> pkt(200, 0x5A);
    const uint64_t now = microtime();
    // Due but never expired: every pass scans the ring for the smallest
    // sequence and walks it once more for what to release.
    const uint64_t add = FLUSH_SORT_ADD_TIME_UDP;
    FLUSH_SORT_ADD_TIME_UDP = 1000000000000ULL;
    sp.write_sort(pkt.data(), (int)pkt.size(), 3, 1, now, 0, 17, 0, 1);
    sp.write_sort(pkt.data(), (int)pkt.size(), 3, 3, now, 0, 17, 0, 3);  // held behind 2
    FLUSH_SORT_ADD_TIME_UDP = add;
    float hold[1] = {0.0f};
    for (auto _ : state) sp.flush_expired(1, hold);
    if (max_sort_packets != 1) state.SkipWithError("the held packet left");
}
BENCHMARK(BM_flush_tap_expired_one_thread);

}  // namespace
