// Receive side per packet: Process_Incoming_Data for an in-order 1400-byte
// data packet of an admitted client (delivered to /dev/null; compare with
// BM_write_tap_devnull_1400, the write alone), the duplicate check, and one
// parity recovery pass over a full ring.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "bonding/duplicates.h"
#include "bonding/raid.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices/write_batch.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/data_recv.h"
#include "tunnel/server.h"

namespace {

// batched: the receive threads' write batch is open, so the delivery is a
// copy into the device's write queue; the queue is emptied without writing
// every 64 packets, leaving the cost of the path itself, without system calls.
void in_order(benchmark::State &state, bool batched) {
    static WRITE_BATCH wb;
    if (batched) Write_Batch_Open(&wb);
    tun_fd = open("/dev/null", O_WRONLY);
    // The queues are in use only with AIO_MODE set; otherwise the delivery
    // would be a write of its own.
    AIO_MODE = batched ? 1 : 0;
    int slot = Create_Client(0x42, 0);
    QLN_CLIENT *c = qln_clients[slot];
    c->user_id = 0;
    c->ecc_authorized = 1;
    c->max_links = 1;
    IP_ETH_INFO info;
    info.clear();
    info.src_addr = 0x0201000A;
    info.dst_addr = 0x0100000A;
    info.src_port = 40000;
    info.dst_port = 5000;
    info.ip_proto = 17;
    Update_IP_Info(slot, 0, &info);

    const int plen = 1400, len = 11 + plen;
    std::vector<uint8_t> buf(64 + len);
    uint8_t *p = buf.data() + 64;
    for (int i = 0; i < plen; i++) p[11 + i] = (uint8_t)(i * 7);
    uint64_t n = 2, bytes = 0;
    uint16_t ts_local = 0;
    for (auto _ : state) {
        // The sender's stamp, from our clock; read every 64 packets so that
        // the figure is the receive path's, not the benchmark's own clock reads.
        if ((n & 63) == 2) ts_local = (uint16_t)(microtime() >> 10);
        DATA_PKT h;
        h.cmd = QLN_CMD_DATA;
        h.sq_raid = (uint16_t)n;
        h.sq_thread = (uint16_t)n;
        h.sq_bytes = (uint32_t)(bytes & 0xFFFFFF);
        h.thread_id = 3;
        h.ts_local = ts_local;
        memcpy(p, &h, sizeof(h));
        memcpy(p + 11, &n, 8);  // a payload of its own for the duplicate check
        Process_Incoming_Data(0, &info, p, len, len + 28);
        n++;
        bytes += len + 28;
        if (batched && (n & 63) == 0) Write_Queue_Discard(tun_fd);
    }
    state.SetItemsProcessed(state.iterations());
    if (batched) {
        Write_Queue_Discard(tun_fd);
        Write_Batch_Open(nullptr);
    }
    Finish_Client(slot);
    close(tun_fd);
    tun_fd = -1;
}
void BM_Process_Incoming_Data_in_order(benchmark::State &state) { in_order(state, false); }
void BM_Process_Incoming_Data_in_order_batched(benchmark::State &state) { in_order(state, true); }
BENCHMARK(BM_Process_Incoming_Data_in_order);
BENCHMARK(BM_Process_Incoming_Data_in_order_batched);

// The device write alone, as the receive path does it for that packet.
void BM_write_tap_devnull_1400(benchmark::State &state) {
    tun_fd = open("/dev/null", O_WRONLY);
    AIO_MODE = 0;
    std::vector<uint8_t> pkt(1400, 0x5A);
    for (auto _ : state) write_tap(tun_fd, pkt.data(), (int)pkt.size());
    close(tun_fd);
    tun_fd = -1;
}
BENCHMARK(BM_write_tap_devnull_1400);

void BM_Check_DUP_1400(benchmark::State &state) {
    std::vector<uint8_t> pkt(1400, 0x33);
    uint64_t gs = 1;
    const uint64_t now = microtime();
    DUP_TABLE t;
    for (auto _ : state) benchmark::DoNotOptimize(Check_DUP(&t, pkt.data(), (int)pkt.size(), gs++, now));
}
BENCHMARK(BM_Check_DUP_1400);

// Full ring: 256 groups, each missing one 1400-byte data packet, so every
// group is rebuilt.  The refill is not timed.
void BM_Flush_Raid_full_ring(benchmark::State &state) {
    RAID *raid = new RAID();
    std::vector<uint8_t> pkt(1400, 0x21);
    // The client's parity block of each group position: XOR of the 15 headers
    // and payloads (sq_thread is the ring position).
    std::vector<std::vector<uint8_t>> blocks(RAID_BUF_QUEUE_SIZE / 16, std::vector<uint8_t>(8 + 1400, 0));
    for (int g = 0; g < RAID_BUF_QUEUE_SIZE / 16; g++)
        for (int k = 0; k < 15; k++) {
            RAID_HDR h = {(uint16_t)(g * 16 + k), 1400, 3, 0, 0};
            uint8_t hb[8];
            memcpy(hb, &h, 8);
            for (int i = 0; i < 8; i++) blocks[g][i] ^= hb[i];
            for (int i = 0; i < 1400; i++) blocks[g][8 + i] ^= pkt[i];
        }
    const uint64_t now = microtime();
    uint64_t round = 1;
    int64_t rebuilt = 0, rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t pos = 0; pos < RAID_BUF_QUEUE_SIZE; pos++) {
            uint64_t gs = pos + RAID_BUF_QUEUE_SIZE * round;
            if ((pos & 15) == 3) continue;
            if ((pos & 15) == 15)
                raid->Add(blocks[pos / 16].data(), 1408, gs, QLN_CMD_DATA_RAID, 0, 0, 0, now);
            else
                raid->Add(pkt.data(), (int)pkt.size(), gs, QLN_CMD_DATA, 0, 3, (uint16_t)pos, now);
        }
        round++;
        rounds++;
        state.ResumeTiming();
        rebuilt += raid->Flush(now, nullptr, nullptr);
    }
    if (rebuilt != 256 * rounds) state.SkipWithError("not every group was rebuilt");
    state.SetItemsProcessed(rebuilt);
    delete raid;
}
BENCHMARK(BM_Flush_Raid_full_ring);

}  // namespace
