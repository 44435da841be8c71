// NAT engine speed: the forward look-up of a flow that has a translation, the
// creation of a new translation (forward scan, port search, both entry
// writes), the reverse look-up of a reply, and the in-place rewrite of a TCP
// segment with its checksum.  One uplink, alive, with a wide port range.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "local/nat.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

namespace {

const uint32_t NAT_ADDR = 0x0151510A;  // 10.81.81.1 as held
const uint32_t REMOTE = 0x0963630A;    // 10.99.99.9

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    std::mt19937 g(1);
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)g();
    for (int i = 0; i < 256; i++) nat_session_expire[i] = 60;
    nat_session_expire[6] = 180;
    nat_session_expire[17] = 180;
    nat_session_expire[1] = 30;
    PING_TIMEOUT = 1ULL << 62;
    QLN_LINK &l = qln_links[0];
    l.local_address = NAT_ADDR;
    l.local_port_min = 1024;
    l.local_port_max = 65000;
    l.link_type = LINK_TYPE_TUN;
    l.icmp_last_ping_recv = microtime();
    max_links = 1;
}

// n distinct random flows from hosts in 10.82.0.0/16 towards 10.99.0.0/16.
// crowded: every host uses port 10000 towards one destination, so every
// creation after the first must draw a port.
std::vector<IP_ETH_INFO> make_flows(uint32_t n, bool crowded, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<IP_ETH_INFO> v;
    v.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        IP_ETH_INFO pi;
        pi.ip_proto = 17;
        pi.src_addr = 0x0000520A | ((i & 0xFFFF) << 16);  // distinct hosts for i < 65536
        pi.dst_addr = crowded ? REMOTE : (0x0000630A | ((g() & 0xFFFF) << 16));
        pi.src_port = crowded ? 10000 : (uint16_t)(1024 + (i >> 16) * 997 + g() % 500);
        pi.dst_port = crowded ? 443 : (uint16_t)(1 + g() % 1000);
        v.push_back(pi);
    }
    return v;
}

// Look-ups of flows that have translations: the path of every packet after
// the first.  range(0): the number of live translations.
void BM_ForwardExisting(benchmark::State &state) {
    setup();
    nat_reset_for_test();
    std::vector<IP_ETH_INFO> flows, all = make_flows((uint32_t)state.range(0), false, 2);
    uint32_t s, d;
    uint16_t sp, dp;
    for (IP_ETH_INFO &pi : all)
        if (Find_Forward_NAT_Session(&pi, &s, &d, &sp, &dp, -1, 1) >= 0) flows.push_back(pi);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Find_Forward_NAT_Session(&flows[k], &s, &d, &sp, &dp, -1, 1));
        if (++k == flows.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Creations: every iteration a flow never seen before.  The tables are
// cleared (untimed) every range(1) creations.  range(0) 0: the source port is
// free and kept; 1: it is taken towards the same destination, so a port is
// drawn from the range (which then fills to a third at most).
void BM_ForwardCreate(benchmark::State &state) {
    setup();
    nat_reset_for_test();
    const bool crowded = state.range(0) != 0;
    const uint32_t per_round = (uint32_t)state.range(1);
    std::vector<IP_ETH_INFO> flows = make_flows(per_round, crowded, 3);
    uint32_t next = 0;
    int64_t refused = 0;
    uint32_t s, d;
    uint16_t sp, dp;
    for (auto _ : state) {
        if (next == per_round) {
            state.PauseTiming();
            nat_reset_for_test();
            next = 0;
            state.ResumeTiming();
        }
        IP_ETH_INFO pi = flows[next++];
        if (Find_Forward_NAT_Session(&pi, &s, &d, &sp, &dp, -1, 1) < 0) refused++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = (double)refused;
}

// Replies of live translations.
void BM_ReverseExisting(benchmark::State &state) {
    setup();
    nat_reset_for_test();
    std::vector<IP_ETH_INFO> replies;
    uint32_t s, d;
    uint16_t sp, dp;
    for (IP_ETH_INFO pi : make_flows(100000, false, 4)) {
        if (Find_Forward_NAT_Session(&pi, &s, &d, &sp, &dp, -1, 1) < 0) continue;
        IP_ETH_INFO r = pi;
        r.src_addr = d;
        r.dst_addr = s;
        r.src_port = dp;
        r.dst_port = sp;
        replies.push_back(r);
    }
    size_t k = 0;
    int nat_id;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Find_Reverse_NAT_Session(&replies[k], &s, &d, &sp, &dp, &nat_id));
        if (++k == replies.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Rewrite of one TCP segment; range(0): the payload length.
void BM_PerformNatTcp(benchmark::State &state) {
    const int payload = (int)state.range(0);
    const int len = 40 + payload;
    std::vector<uint8_t> pkt((size_t)len, 0x5A);
    uint8_t *p = pkt.data();
    p[0] = 0x45;
    p[2] = (uint8_t)(len >> 8);
    p[3] = (uint8_t)len;
    p[8] = 64;
    p[9] = 6;
    memset(p + 6, 0, 2);
    p[32] = 0x50;  // data offset 5
    IP_ETH_INFO pi;
    uint16_t port = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Perform_NAT(&pi, p, len, NAT_ADDR, REMOTE, port++, 443));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)len);
}

}  // namespace

BENCHMARK(BM_ForwardExisting)->Arg(1000)->Arg(100000)->ArgName("translations");
BENCHMARK(BM_ForwardCreate)->Args({0, 100000})->Args({1, 20000})->ArgNames({"port_taken", "per_round"});
BENCHMARK(BM_ReverseExisting);
BENCHMARK(BM_PerformNatTcp)->Arg(0)->Arg(1400)->ArgName("payload");
