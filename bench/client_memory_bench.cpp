// Resident memory per client record, measured from /proc/self/statm around
// the creation of many clients through the real receive path:
//  - unproven: one ping each from a new identifier (what a flood of pings
//    from made-up identifiers costs);
//  - proven, 3 links: the handshake on UDP and emulated TCP of three links
//    (signed with the demonstration key), then upstream data in parity groups
//    over one or four flow threads with the control loop's pass every 64 packets, and
//    downstream data on every link, so that every buffer a working client
//    touches is resident.
// The uplink devices are closed: what the server sends is built and counted,
// not written.  Each benchmark runs once; the figure is the counter
// rss_kB_per_client (resident kilobytes per client, process-wide delta over
// the count of clients made).  Run one case per process
// (--benchmark_filter=Unproven, =Proven_3Link_Client/32/1$, =.../32/4$): a later
// case would reuse memory that an earlier one freed and read too low.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../tools/peer/demo_key.h"
#include "bonding/dispatch.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/control_loop.h"
#include "tunnel/data_recv.h"
#include "tunnel/ecc.h"
#include "tunnel/server.h"

namespace {

const uint32_t SERVER_WAN = 0x0100000A;  // 10.0.0.1, network order
const uint32_t LOCAL_HOST = 0x0100090A;  // 10.9.0.1: the local side's sender
const int LINKS = 3;

long rss_kb() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void setup_server() {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 40503u + 7);
    for (int k = 0; k < MAX_TUN; k++) {
        tun_pool[k].fd = -1;
        tun_pool[k].link_type = LINK_TYPE_TUN;
    }
    max_tun = MAX_TUN;
    max_links = LINKS;
    for (int k = 0; k < LINKS; k++) {
        qln_links[k].tun = k;
        qln_links[k].link_type = LINK_TYPE_TUN;
    }
    HASH_AUTH_LEN = 0;
    PRINT_INFO = 0;
    main_tun_addr = 0x0100C8AC;
}

void retire_all() {
    main_lock();
    for (int i = 0; i < max_clients; i++)
        if (qln_clients[i]) Finish_Client(i);
    max_clients = 0;
    Collect_Garbage();
    main_unlock();
}

// Outer dissection of client n's packet on link k.
IP_ETH_INFO outer(int n, int k, int proto) {
    IP_ETH_INFO info;
    info.clear();
    info.ip_proto = proto;
    info.src_addr = 0x0000A8C0 | ((uint32_t)(n & 0xFF) << 24) | ((uint32_t)((n >> 8) & 0xFF) << 16);
    info.dst_addr = SERVER_WAN + ((uint32_t)k << 24);
    info.src_port = (uint16_t)(40000 + k);
    info.dst_port = 5000;
    if (proto == 6) {
        info.sid = 0x10203040;
        info.did = 0x50607080;
    }
    return info;
}

uint32_t tunnel_addr(int n) { return 0x0000C80A | ((uint32_t)(n & 0xFF) << 24) | ((uint32_t)(n >> 8) << 16); }

void send_ping(int n, int k, int proto, int cmd, const uint8_t *sign) {
    uint8_t b[QLN_LEN_PING_SIGNED];
    PING_PKT p;
    memset(&p, 0, sizeof(p));
    p.cmd = (uint8_t)cmd;
    p.link = (uint8_t)k;
    p.client_id = 0xB0000000ULL + (uint64_t)n;
    p.ts_send = microtime();
    p.ts_recv = microtime();
    p.sq_raid = 1;
    uint32_t a = tunnel_addr(n);
    memcpy(&p.ip_addr, &a, 4);
    p.AUTH = 0x00010027;
    memcpy(b, &p, sizeof(p));
    int len = QLN_MIN_LEN_PING;
    if (sign != nullptr) {
        memcpy(b + len, sign, RAND_SIGN_LEN);
        len += RAND_SIGN_LEN;
    }
    IP_ETH_INFO info = outer(n, k, proto);
    Process_Incoming_Data(k, &info, b, len, len + (proto == 6 ? 40 : 28));
}

// One sequenced upstream data (or parity) packet of client n on link k.
void send_data(int n, int k, int cmd, uint64_t gs, int thread, uint16_t sq_thread, uint64_t bytes, int plen) {
    static uint8_t b[2048];
    DATA_PKT h;
    memset(&h, 0, sizeof(h));
    h.cmd = (uint8_t)cmd;
    h.sq_raid = (uint16_t)gs;
    h.sq_thread = sq_thread;
    h.sq_bytes = (uint32_t)(bytes & 0xFFFFFF);
    h.thread_id = (uint8_t)thread;
    h.ts_local = (uint16_t)(microtime() >> 10);
    memcpy(b, &h, sizeof(h));
    // Bytes of this client's own: the duplicate table is shared by all clients.
    memset(b + sizeof(h), (int)((gs * 31 + (uint64_t)n * 7) & 0xFF), (size_t)plen);
    memcpy(b + sizeof(h), &n, sizeof(n));
    IP_ETH_INFO info = outer(n, k, 17);
    Process_Incoming_Data(k, &info, b, (int)sizeof(h) + plen, (int)sizeof(h) + plen + 28);
}

// A bare 1400-byte UDP packet from the local side to client n.
std::vector<uint8_t> downstream_packet(int n) {
    const int total = 1400;
    std::vector<uint8_t> p(1024 + total, 0x5A);
    uint8_t *ip = p.data() + 1024;
    memset(ip, 0, 28);
    ip[0] = 0x45;
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[8] = 64;
    ip[9] = 17;
    uint32_t dst = tunnel_addr(n);
    memcpy(ip + 12, &LOCAL_HOST, 4);
    memcpy(ip + 16, &dst, 4);
    ip[20] = 0x13, ip[21] = 0x89, ip[22] = 0x13, ip[23] = (uint8_t)(0x89 + n);
    ip[24] = (uint8_t)((total - 20) >> 8);
    ip[25] = (uint8_t)(total - 20);
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
    return p;
}

void report(benchmark::State &state, long before, int clients) {
    long after = rss_kb();
    int proven = 0, links = 0;
    uint64_t down = 0;
    for (int i = 0; i < max_clients; i++) {
        QLN_CLIENT *c = qln_clients[i];
        if (c == nullptr) continue;
        proven += c->ecc_authorized && c->user_id >= 0;
        for (int k = 0; k < MAX_LINKS; k++) {
            links += (c->links[k].udp_state & LINK_ESTABLISHED) != 0;
            links += (c->links[k].tcp_state & LINK_ESTABLISHED) != 0;
            down += c->links[k].conn_udp.local_bytes_sent + c->links[k].conn_tcp.local_bytes_sent;
        }
    }
    // What the clients came to be, so that a figure is never taken from
    // clients that failed their handshake.
    state.counters["admitted"] = proven;
    state.counters["connections"] = links;
    state.counters["down_MB_per_client"] = (double)down / 1e6 / clients;
    state.counters["clients"] = clients;
    state.counters["rss_kB_per_client"] = (double)(after - before) / clients;
    state.counters["COUNT_CLIENTS"] = COUNT_CLIENTS;
    state.counters["sort_threads_per_client"] = (double)COUNT_SORT_THREADS / clients;
}

void BM_Unproven_Client(benchmark::State &state) {
    setup_server();
    const int n = (int)state.range(0);
    for (auto _ : state) {
        long before = rss_kb();
        for (int i = 0; i < n; i++) send_ping(i, 0, 17, QLN_CMD_PING, nullptr);
        report(state, before, n);
        retire_all();
    }
}
BENCHMARK(BM_Unproven_Client)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Proven_3Link_Client(benchmark::State &state) {
    setup_server();
    const int n = (int)state.range(0), flows = (int)state.range(1);
    uint8_t sign[RAND_SIGN_LEN];
    if (!ECC_Sign(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY), DEMO_ECC_PUBLIC_KEY, RAND_SIGN, sizeof(RAND_SIGN),
                  sign)) {
        state.SkipWithError("cannot sign");
        return;
    }
    const int up_packets = 3000, down_packets = 6000, plen = 1200;
    for (auto _ : state) {
        long before = rss_kb();
        for (int i = 0; i < n; i++) {
            for (int k = 0; k < LINKS; k++)
                for (int proto : {17, 6}) {
                    send_ping(i, k, proto, QLN_CMD_PING, nullptr);
                    send_ping(i, k, proto, QLN_CMD_PING_RESP, sign);
                }
            // Upstream: 15 data packets and a parity block per group, over
            // the three links in turn, four flow threads.
            uint64_t bytes[LINKS] = {0, 0, 0};
            uint16_t seq[4] = {0, 0, 0, 0};
            for (int j = 0; j < up_packets; j++) {
                uint64_t gs = 2 + (uint64_t)j;
                int k = j % LINKS, t = j % flows;
                int cmd = (gs & 15) == 15 ? QLN_CMD_DATA_RAID : QLN_CMD_DATA;
                send_data(i, k, cmd, gs, t, ++seq[t], bytes[k], plen);
                bytes[k] += (uint64_t)(plen + 11 + 28);
                if (j % 64 == 63) {  // the control loop's pass, as between packets at some 50 Mbit/s
                    main_lock();
                    Check_Client(i, microtime(), 0.99f);
                    main_unlock();
                }
            }
            std::vector<uint8_t> pkt = downstream_packet(i);
            IP_ETH_INFO info;
            info.clear();
            process_ip_pkt(pkt.data() + 1024, 1400, &info, 0);
            for (int j = 0; j < down_packets; j++) {
                for (int k = 0; k < LINKS; k++) qln_clients[i]->links[k].upload_speed = 50000;
                Process_Packet(pkt.data() + 1024, 1400, &info, -1);
            }
        }
        report(state, before, n);
        retire_all();
    }
}
// Arguments: clients, upstream flow threads.
BENCHMARK(BM_Proven_3Link_Client)->Args({32, 1})->Args({32, 4})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
