// Reordering buffer under arbitrary arrival patterns.  Each input byte pair is
// one step: a packet arrives (thread, sequence step, protocol, link, sender
// time, frame or packet), time moves, an expiry pass or an in-order flush
// runs, settings change, or the buffer is destroyed and made anew.
// Invariants: one arrival is delivered at most once and intact; the counters
// agree with what the rings hold after every step; everything returns to zero
// when a buffer is destroyed.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "bonding/sort_packets.h"
#include "config/settings.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

// The clock of this target: set by the input, never the system's.
static uint64_t fuzz_now = 1000000000ULL;
uint64_t microtime() { return fuzz_now; }
uint64_t sectime() { return fuzz_now / 1000000ULL; }

// Delivered packets land in memory files (no capacity limit, unlike a pipe);
// every packet is PKT bytes: the arrival's id and a check word.
static const int PKT = 16;
static int out_fd[2] = {-1, -1};
static off_t read_at[2] = {0, 0};
static std::vector<uint8_t> delivered;  // per arrival id: times delivered

static void make(uint8_t *b, uint32_t id) {
    uint32_t check = id * 2654435761u ^ 0xA5A5A5A5u;
    memset(b, 0, PKT);
    memcpy(b, &id, 4);
    memcpy(b + 4, &check, 4);
}

static void collect() {
    for (int k = 0; k < 2; k++) {
        uint8_t b[PKT];
        for (;;) {
            ssize_t n = pread(out_fd[k], b, PKT, read_at[k]);
            if (n <= 0) break;
            if (n != PKT) abort();  // every write is one whole packet
            read_at[k] += PKT;
            uint32_t id, check;
            memcpy(&id, b, 4);
            memcpy(&check, b + 4, 4);
            if (check != (id * 2654435761u ^ 0xA5A5A5A5u)) abort();  // corrupted on the way
            if (id >= delivered.size()) abort();                     // never sent
            if (++delivered[id] > 1) abort();                        // delivered twice
        }
    }
}

static void check_counters(const SORT_PACKETS *sp, int live_buffers) {
    long held = 0;
    int threads = 0;
    for (int t = 0; t < MAX_SORT_THREADS; t++)
        if (sp->threads[t]) {
            held += sp->threads[t]->cnt_sort;
            threads++;
        }
    if (held != max_sort_packets || held != COUNT_SORT_DATA_BUF) abort();
    if (threads != COUNT_SORT_THREADS || COUNT_SORT_DATA != threads * MAX_SORT_DATA) abort();
    if (COUNT_SORT != live_buffers) abort();
}

static void check_rings(const SORT_PACKETS *sp) {
    for (int t = 0; t < MAX_SORT_THREADS; t++) {
        const SORT_PACKETS::THREAD *th = sp->threads[t];
        if (!th) continue;
        uint32_t n = 0;
        for (int i = 0; i < MAX_SORT_DATA; i++)
            if (th->data[i].buf) {
                n++;
                if ((th->data[i].seq & (MAX_SORT_DATA - 1)) != (uint64_t)i) abort();  // wrong slot
                if (th->data[i].len != PKT) abort();
            }
        if (n != th->cnt_sort) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (out_fd[0] < 0) {
        out_fd[0] = memfd_create("sort_tun", 0);
        out_fd[1] = memfd_create("sort_tap", 0);
        if (out_fd[0] < 0 || out_fd[1] < 0) abort();
    }
    for (int k = 0; k < 2; k++) {
        if (ftruncate(out_fd[k], 0) != 0) abort();
        lseek(out_fd[k], 0, SEEK_SET);
        read_at[k] = 0;
    }
    tun_fd = out_fd[0];
    tap_fd = out_fd[1];
    AIO_MODE = 0;
    PACKETS_MANDATORY_DELAY = 0;
    DROP_OUT_OF_ORDER_TCP = DROP_OUT_OF_ORDER_UDP = 0;
    MAX_SORT_PACKETS = 156250;
    delivered.clear();
    srand(1);

    SORT_PACKETS *sp = new SORT_PACKETS();
    uint64_t cursor[4] = {1, 40000, 65500, 7};
    const float hold[3] = {0.0f, 30000.0f, 2000000.0f};
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size && delivered.size() < 20000) {
        uint8_t op = next(), arg = next();
        switch (op >> 5) {
            case 0:
            case 1:
            case 2: {  // an arrival: op picks thread and protocol, arg the step, one more byte the rest
                uint8_t attr = next();
                int t = op & 3;
                int step = (int)(int8_t)arg >> 2;       // -32 .. 31 around the thread's cursor
                if ((op & 0x1C) == 0x1C) step *= 1000;  // now and then a jump (restart, wrap, far ahead)
                uint64_t seq = cursor[t] + (uint64_t)(int64_t)step;
                if (step > 0) cursor[t] = seq;
                static const int protos[4] = {0, 6, 17, 1};
                int proto = protos[(op >> 2) & 3];
                int link = (attr & 3) == 3 ? -1 : (attr & 3);
                uint64_t ts = fuzz_now - (uint64_t)((attr >> 2) & 7) * 200000;  // sent up to 1.4 s ago
                int thread = (attr & 0x60) == 0x60 ? INVALID_THREAD_ID : t;
                uint8_t b[PKT];
                uint32_t id = (uint32_t)delivered.size();
                delivered.push_back(0);
                make(b, id);
                sp->write_sort(b, PKT, thread, (uint16_t)seq, ts, (attr & 0x80) != 0, proto, link, seq);
                break;
            }
            case 3:
                fuzz_now += (uint64_t)arg * ((op & 1) ? 10000 : 100);
                break;
            case 4:
                sp->flush_expired(3, hold);
                break;
            case 5:
                sp->flush_sort(op & 3, arg & 0x0F);
                break;
            case 6:  // settings that change what leaves and when
                if (op & 1) DROP_OUT_OF_ORDER_TCP = arg & 1;
                if (op & 2) DROP_OUT_OF_ORDER_UDP = (arg >> 1) & 1;
                if (op & 4) PACKETS_MANDATORY_DELAY = (uint64_t)(arg & 0x70) * 1000;
                if (op & 8) MAX_SORT_PACKETS = (arg & 0x80) ? 156250 : (arg & 0x7F);
                break;
            case 7:
                if (op & 1) {
                    delete sp;
                    if (max_sort_packets != 0 || COUNT_SORT_DATA_BUF != 0 || COUNT_SORT_THREADS != 0 ||
                        COUNT_SORT_DATA != 0 || COUNT_SORT != 0)
                        abort();
                    sp = new SORT_PACKETS();
                } else {
                    check_rings(sp);
                }
                break;
        }
        collect();
        check_counters(sp, 1);
    }
    // Far in the future every held packet leaves, unless dropped by setting.
    PACKETS_MANDATORY_DELAY = 0;
    for (int k = 0; k < 3; k++) {
        fuzz_now += 10 * FLUSH_SORT_DELAY_MAX;
        sp->flush_expired(3, hold);
    }
    collect();
    check_rings(sp);
    if (max_sort_packets != 0) abort();
    delete sp;
    if (max_sort_packets != 0 || COUNT_SORT_DATA_BUF != 0 || COUNT_SORT_THREADS != 0 || COUNT_SORT_DATA != 0 ||
        COUNT_SORT != 0)
        abort();
    return 0;
}
