// One control cycle's work for one client: Check_Client for a client with 8
// established links, an empty reordering buffer, no parity data and no status
// line, at the default settings.  Each iteration first adds what a cycle's
// traffic adds to each link's rates (four float additions per link), so the
// rates stay at a steady, normal-range value instead of decaying to zero.
#include <benchmark/benchmark.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/control_loop.h"
#include "tunnel/server.h"

namespace {

int make_client() {
    int slot = Create_Client(0x5A5A5A5A5A5A5A5AULL, 0);
    if (slot < 0) return -1;
    QLN_CLIENT *c = qln_clients[slot];
    c->max_links = MAX_LINKS;
    uint64_t now = microtime();
    for (int i = 0; i < MAX_LINKS; i++) {
        QLN_LINK &l = c->links[i];
        l.tcp_state = l.udp_state = LINK_ESTABLISHED;
        l.conn_tcp.ts_last_ping_recv = l.conn_udp.ts_last_ping_recv = now;
        l.conn_udp.ping_time = 40000 + 5000 * i;
        l.conn_udp.local_bytes_sent = 1000000;
        l.conn_udp.local_bytes_recv = 990000;
        l.upload_speed_limit = 1000000;
        l.download_speed_limit = 1000000;
    }
    return slot;
}

void feed(QLN_CLIENT *c) {
    for (int i = 0; i < MAX_LINKS; i++) {
        QLN_LINK &l = c->links[i];
        l.upload_speed += 1500;
        l.upload_requested_speed += 500;
        l.upload_real_speed += 1500;
        l.download_speed += 1500;
    }
}

void finish(int slot) {
    PRINT_INFO = 0;
    Finish_Client(slot);
    max_clients = 0;
}

// Check_Client alone, the main lock held throughout.
void BM_Check_Client_8_links(benchmark::State &state) {
    PRINT_INFO = 0;
    int slot = make_client();
    if (slot < 0) {
        state.SkipWithError("no client");
        return;
    }
    QLN_CLIENT *c = qln_clients[slot];
    main_lock();
    for (auto _ : state) {
        feed(c);
        c->last_activity_time = microtime();  // the client keeps pinging
        Check_Client(slot, microtime(), 0.99f);
    }
    main_unlock();
    benchmark::DoNotOptimize(c->total_upload_speed);
    finish(slot);
}
BENCHMARK(BM_Check_Client_8_links);

// The same with the loop's own acquisition and release of the main lock
// around the client.
void BM_Check_Client_8_links_locked(benchmark::State &state) {
    PRINT_INFO = 0;
    int slot = make_client();
    if (slot < 0) {
        state.SkipWithError("no client");
        return;
    }
    QLN_CLIENT *c = qln_clients[slot];
    for (auto _ : state) {
        feed(c);
        c->last_activity_time = microtime();
        main_lock();
        Check_Client(slot, microtime(), 0.99f);
        main_unlock();
    }
    benchmark::DoNotOptimize(c->total_upload_speed);
    finish(slot);
}
BENCHMARK(BM_Check_Client_8_links_locked);

}  // namespace
