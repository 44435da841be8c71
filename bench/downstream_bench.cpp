// Downstream per-packet costs: dispatch and tunnel framing of one local packet
// (the uplink devices are closed, so the device write itself is not timed),
// the local TUN reader's step in front of it, and route selection over eight
// links.  Heap allocations are counted across the timed loop and reported
// per packet; the downstream path is meant to make none.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "bonding/dispatch.h"
#include "bonding/route_select.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "local/local_threads.h"
#include "packet/ip_processing.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

static std::atomic<long> heap_allocs{0};

// Counting replacements of the global allocation functions, on top of malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t n) {
    heap_allocs++;
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) {
    heap_allocs++;
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    heap_allocs++;
    return malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    heap_allocs++;
    return malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

const uint32_t CLIENT_TUN = 0x0200090A;  // 10.9.0.2
const uint32_t LOCAL_HOST = 0x0100090A;  // 10.9.0.1
const uint32_t CLIENT_WAN = 0x0207A8C0;  // 192.168.7.2

// One client with `links` usable links on closed devices (writes return at
// once), in the last slot after `others` admitted clients of other tunnel
// addresses.
QLN_CLIENT *make_client(int links, int others = 0) {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 40503u + 7);
    for (int k = 0; k < MAX_TUN; k++) {
        tun_pool[k].fd = -1;
        tun_pool[k].link_type = LINK_TYPE_TUN;
    }
    max_tun = MAX_TUN;
    max_links = links;
    for (int i = 0; i < MAX_CLIENTS; i++)
        if (qln_clients[i]) {  // the previous benchmark's client
            delete qln_clients[i];
            qln_clients[i] = nullptr;
        }
    max_clients = 0;
    for (int i = 0; i < others; i++) {
        QLN_CLIENT *o = qln_clients[Create_Client(0x2000000000000000ULL + (uint64_t)i, CLIENT_WAN)];
        o->modem_ip_addr = htonl(0x0A0A0000u + (uint32_t)i);  // 10.10.x.y
        o->user_id = 0;
        o->ecc_authorized = 1;
        o->last_activity_time = microtime() + 3600000000ULL;
    }
    int s = Create_Client(0x1122334455667788ULL, CLIENT_WAN);
    QLN_CLIENT *c = qln_clients[s];
    c->protocol_version = 0x00010027;
    c->modem_ip_addr = CLIENT_TUN;
    c->user_id = 0;  // admitted: only an admitted client's tunnel address takes traffic
    c->ecc_authorized = 1;
    c->last_activity_time = microtime() + 3600000000ULL;
    c->max_links = links;
    for (int k = 0; k < links; k++) {
        QLN_LINK &l = c->links[k];
        l.tun = k;
        l.local_address = 0x0100000A + ((uint32_t)k << 24);
        l.udp_state = LINK_ESTABLISHED;
        l.tcp_state = LINK_CONNECTED | LINK_ESTABLISHED;
        l.conn_udp.ts_last_ping_recv = l.conn_tcp.ts_last_ping_recv = microtime() + 3600000000ULL;
        l.conn_udp.current_remote_address = l.conn_tcp.current_remote_address = CLIENT_WAN;
        l.conn_udp.local_port = 5000;
        l.conn_udp.remote_port = 40000 + k;
        l.conn_tcp.local_port = 5001;
        l.conn_tcp.remote_port = 41000 + k;
        l.conn_udp.ping_time = 20000 + 5000 * (uint64_t)k;
        l.conn_tcp.ping_time = 20000 + 5000 * (uint64_t)k;
        l.upload_speed_limit = 2000000.0f - 100000.0f * k;
        l.use_for_bind = 1;
    }
    return c;
}

// A bare IPv4 packet of `total` bytes (TCP ACK or UDP) to the client.
std::vector<uint8_t> packet(int total, int proto) {
    std::vector<uint8_t> p((size_t)total, 0x5A);
    memset(p.data(), 0, 40);  // IP and transport headers: no flags, no fragment offset
    p[0] = 0x45;
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)total;
    p[8] = 64;
    p[9] = (uint8_t)proto;
    memcpy(&p[12], &LOCAL_HOST, 4);
    memcpy(&p[16], &CLIENT_TUN, 4);
    uint8_t *l4 = &p[20];
    l4[0] = 0x00, l4[1] = 80, l4[2] = 0xC3, l4[3] = 0x50;
    if (proto == 6) {
        l4[12] = 0x50;
        l4[13] = 0x10;
    } else {
        l4[4] = (uint8_t)((total - 20) >> 8);
        l4[5] = (uint8_t)(total - 20);
    }
    uint16_t c = calc_ip_crc(p.data());
    memcpy(&p[10], &c, 2);
    return p;
}

// Keeps the links' measured speeds where they started, as the control loop's
// decay would, so that every iteration takes the same route.
void hold_speeds(QLN_CLIENT *c, int links) {
    for (int k = 0; k < links; k++) c->links[k].upload_speed = 50000;
}

// Outer bytes framed on the client's links so far (all copies and parity blocks).
uint64_t framed(QLN_CLIENT *c, int links) {
    uint64_t n = 0;
    for (int k = 0; k < links; k++) n += c->links[k].conn_udp.local_bytes_sent + c->links[k].conn_tcp.local_bytes_sent;
    return n;
}

void BM_Dispatch(benchmark::State &state, int total, int proto, int links = 3, int others = 0) {
    QLN_CLIENT *c = make_client(links, others);
    std::vector<uint8_t> pkt = packet(total, proto);
    std::vector<uint8_t> mem(1024 + pkt.size());
    memcpy(mem.data() + 1024, pkt.data(), pkt.size());
    uint8_t *buf = mem.data() + 1024;
    IP_ETH_INFO info;
    process_ip_pkt(buf, total, &info, 0);
    for (int i = 0; i < 64; i++) Process_Packet(buf, total, &info, -1);  // creates the flow's thread
    long before = heap_allocs;
    uint64_t bytes_before = framed(c, links);
    for (auto _ : state) {
        hold_speeds(c, links);
        benchmark::DoNotOptimize(Process_Packet(buf, total, &info, -1));
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter((double)(heap_allocs - before), benchmark::Counter::kAvgIterations);
    // Outer bytes framed for the links (all copies and parity blocks) per packet.
    state.counters["framed_bytes_per_packet"] =
        benchmark::Counter((double)(framed(c, links) - bytes_before), benchmark::Counter::kAvgIterations);
    if (framed(c, links) == bytes_before) state.SkipWithError("nothing was framed: the packet found no client");
    state.SetItemsProcessed(state.iterations());
}

// 1400-byte TCP packet, three usable links: one copy (long packets are not
// duplicated onto loaded links) and a parity block every fifteen packets.
void BM_Dispatch_TCP1400_3links(benchmark::State &s) { BM_Dispatch(s, 1400, 6); }
// 100-byte UDP packet: two copies.
void BM_Dispatch_UDP100_3links(benchmark::State &s) { BM_Dispatch(s, 100, 17); }
// 1400-byte UDP packet: the same route, sent over UDP, so no emulated-TCP
// checksum over the whole packet.
void BM_Dispatch_UDP1400_3links(benchmark::State &s) { BM_Dispatch(s, 1400, 17); }
// The same packet to a client with one link: the hot path of the one-link
// throughput figure.
void BM_Dispatch_TCP1400_1link(benchmark::State &s) { BM_Dispatch(s, 1400, 6, 1); }
// The same with the client last of a full table (MAX_CLIENTS clients): the
// look-up of the client by its tunnel address must not read every slot.
void BM_Dispatch_TCP1400_1link_full_table(benchmark::State &s) { BM_Dispatch(s, 1400, 6, 1, MAX_CLIENTS - 1); }
BENCHMARK(BM_Dispatch_TCP1400_3links);
BENCHMARK(BM_Dispatch_TCP1400_1link);
BENCHMARK(BM_Dispatch_TCP1400_1link_full_table);
BENCHMARK(BM_Dispatch_UDP1400_3links);
BENCHMARK(BM_Dispatch_UDP100_3links);

// The TUN reader's step (dissection, loop check, MSS test, MTU test) plus
// dispatch, for the same 1400-byte TCP packet.
void BM_TunStep_TCP1400_3links(benchmark::State &state) {
    const int links = 3;
    QLN_CLIENT *c = make_client(links);
    std::vector<uint8_t> pkt = packet(1400, 6);
    std::vector<uint8_t> mem(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK), frag(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK);
    uint8_t *buf = mem.data() + LOCAL_HEADROOM;
    memcpy(buf, pkt.data(), pkt.size());
    IP_ETH_INFO info;
    for (int i = 0; i < 64; i++) Process_TUN_Packet(buf, 1400, frag.data() + LOCAL_HEADROOM, &info);
    long before = heap_allocs;
    uint64_t bytes_before = framed(c, links);
    for (auto _ : state) {
        hold_speeds(c, links);
        Process_TUN_Packet(buf, 1400, frag.data() + LOCAL_HEADROOM, &info);
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter((double)(heap_allocs - before), benchmark::Counter::kAvgIterations);
    state.counters["framed_bytes_per_packet"] =
        benchmark::Counter((double)(framed(c, links) - bytes_before), benchmark::Counter::kAvgIterations);
    if (framed(c, links) == bytes_before) state.SkipWithError("nothing was framed: the packet found no client");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunStep_TCP1400_3links);

void BM_FindBestRoute8(benchmark::State &state, int selector, int alg) {
    QLN_CLIENT *c = make_client(MAX_LINKS);
    IP_ETH_INFO info;
    info.ip_proto = 6;
    int excl[MAX_LINKS + 1];
    for (int &e : excl) e = -1;
    unsigned hash = 12345;
    for (auto _ : state) {
        int st, su;
        benchmark::DoNotOptimize(c->Find_Best_Route(&info, &st, &su, excl, selector, hash, alg, nullptr));
        hash += 7919;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_FindBestRoute8_Current_Randomly(benchmark::State &s) { BM_FindBestRoute8(s, SELECT_RANDOMLY, 1); }
void BM_FindBestRoute8_Current_Hash(benchmark::State &s) { BM_FindBestRoute8(s, SELECT_HASH, 1); }
void BM_FindBestRoute8_Current_Load(benchmark::State &s) { BM_FindBestRoute8(s, SELECT_LOAD, 1); }
void BM_FindBestRoute8_Old_Randomly(benchmark::State &s) { BM_FindBestRoute8(s, SELECT_RANDOMLY, 0); }
void BM_FindBestRoute8_Old_MinDelay(benchmark::State &s) { BM_FindBestRoute8(s, SELECT_MIN_DELAY, 0); }
BENCHMARK(BM_FindBestRoute8_Current_Randomly);
BENCHMARK(BM_FindBestRoute8_Current_Hash);
BENCHMARK(BM_FindBestRoute8_Current_Load);
BENCHMARK(BM_FindBestRoute8_Old_Randomly);
BENCHMARK(BM_FindBestRoute8_Old_MinDelay);

}  // namespace
