// Parity receive side under arbitrary input.  Steps add genuine groups (15
// data packets and their parity block, with none, one or two data packets or
// the block left out), add arbitrary slots (any length, type and sequence,
// oversized ones included), move time, or run the recovery pass.
// Invariants: nothing is read or written outside a slot (the sanitizers);
// every rebuilt packet fits a slot; a genuine group missing exactly one data
// packet that was not disturbed before the pass is rebuilt byte for byte, and
// nothing is rebuilt for one that cannot be.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "bonding/raid.h"
#include "config/settings.h"
#include "runtime/functions.h"

using Bytes = std::vector<uint8_t>;

static Bytes packet_of(uint64_t gs, uint32_t salt) {
    uint32_t h = (uint32_t)gs * 2654435761u ^ salt;
    Bytes p(1 + h % (MAX_RAID_MTU - 8), 0);
    for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)(h >> (i % 24) ^ i);
    return p;
}

struct Expect {
    uint64_t gs_base;
    int missing;       // position of the lost data packet, or -1: nothing may be rebuilt
    uint64_t arrival;  // time of the group's packets
    bool seen = false;
};

static RAID *raid;
static std::map<int, Expect> expect;  // by group position in the ring
static uint64_t now;
static uint32_t salt;

static void on_rebuilt(void *, const RAID_REBUILT &r) {
    if (r.len < 0 || r.len > MAX_RAID_MTU - 8) abort();
    volatile uint8_t sink = 0;
    for (int i = 0; i < r.len; i++) sink ^= r.payload[i];  // readable, all of it
    (void)sink;
    auto it = expect.find((int)((r.gs & (RAID_BUF_QUEUE_SIZE - 1)) / RAID_NUMBER));
    if (it == expect.end() || (r.gs & ~(uint64_t)(RAID_NUMBER - 1)) != it->second.gs_base) return;
    Expect &e = it->second;
    if (e.missing < 0 || r.gs != e.gs_base + (uint64_t)e.missing) abort();  // rebuilt what was not lost
    if (packet_of(r.gs, salt) != Bytes(r.payload, r.payload + r.len)) abort();
    if (r.thread_id != (uint8_t)(r.gs % 32) || r.sq_thread != (uint16_t)(r.gs * 3)) abort();
    e.seen = true;
}

// A group goes into the ring only where nothing of it could be mistaken for
// a stored packet: all 16 slots empty and none left with the same sequences.
static bool fresh(uint64_t gs_base) {
    for (int k = 0; k < RAID_NUMBER; k++) {
        const RAID::BUF &b = raid->slot((gs_base + k) & (RAID_BUF_QUEUE_SIZE - 1));
        if (b.type != RAID_BUF_TYPE_EMPTY || b.gs == gs_base + k) return false;
    }
    return true;
}

static void add_group(uint64_t gs_base, int skip1, int skip2) {
    std::vector<Bytes> pkts;
    size_t longest = 0;
    for (int k = 0; k < RAID_NUMBER - 1; k++) {
        pkts.push_back(packet_of(gs_base + k, salt));
        longest = std::max(longest, pkts.back().size());
    }
    Bytes block(8 + longest, 0);
    for (int k = 0; k < RAID_NUMBER - 1; k++) {
        uint64_t gs = gs_base + k;
        RAID_HDR h = {(uint16_t)(gs * 3), (uint16_t)pkts[k].size(), (uint8_t)(gs % 32), 0, (uint16_t)gs};
        uint8_t hb[8];
        memcpy(hb, &h, 8);
        for (int i = 0; i < 8; i++) block[i] ^= hb[i];
        for (size_t i = 0; i < pkts[k].size(); i++) block[8 + i] ^= pkts[k][i];
    }
    int pos = (int)((gs_base & (RAID_BUF_QUEUE_SIZE - 1)) / RAID_NUMBER);
    bool clean = fresh(gs_base);
    for (int k = 0; k < RAID_NUMBER; k++) {
        if (k == skip1 || k == skip2) continue;
        uint64_t gs = gs_base + k;
        if (k < RAID_NUMBER - 1)
            raid->Add(pkts[k].data(), (int)pkts[k].size(), gs, QLN_CMD_DATA, (uint16_t)gs, (int)(gs % 32),
                      (uint16_t)(gs * 3), now);
        else
            raid->Add(block.data(), (int)block.size(), gs, QLN_CMD_DATA_RAID, 0, 0, 0, now);
    }
    expect.erase(pos);
    if (!clean) return;
    int lost_data = (skip1 >= 0 && skip1 < 15) + (skip2 >= 0 && skip2 < 15 && skip2 != skip1);
    Expect e;
    e.gs_base = gs_base;
    e.missing = lost_data == 1 && skip2 < 0 ? skip1 : -1;
    e.arrival = now;
    expect[pos] = e;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    delete raid;  // every input starts from an empty store
    raid = new RAID();
    expect.clear();
    now = 1000000000ULL;
    RAID_FLUSH_TIMEOUT = 1000000;
    salt = size ? data[0] * 0x01000193u : 0;
    const uint64_t window = 4096ULL * 7;  // sequences near here, so groups meet old ones in the ring
    size_t i = 1;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        uint8_t op = next();
        switch (op & 3) {
            case 0: {  // a genuine group
                uint16_t g = (uint16_t)(next() | next() << 8);
                uint64_t gs_base = window + (uint64_t)(g % 700) * RAID_NUMBER;
                int a = (op >> 2) & 15, b = (op >> 6) & 3;
                int skip1 = a == 15 && b == 0 ? -1 : a;  // none, or one position
                int skip2 = b == 3 ? (a + 7) % 16 : -1;  // and maybe a second one
                add_group(gs_base, skip1, skip2 == skip1 ? -1 : skip2);
                break;
            }
            case 1: {  // an arbitrary slot
                uint16_t g = (uint16_t)(next() | next() << 8);
                int len = next() * 7 + (op >> 2);  // 0 .. 1848: over both limits
                Bytes junk(len > 0 ? len : 1);
                for (size_t k = 0; k < junk.size(); k++) junk[k] = next();
                uint64_t gs = window + g;
                int type = (op & 0x80) ? QLN_CMD_DATA_RAID : QLN_CMD_DATA | (op & 0x40 ? QLN_CMD_TAP_FLAG : 0);
                raid->Add(junk.data(), len, gs, type, (uint16_t)g, g & 31, g, now);
                expect.erase((int)((gs & (RAID_BUF_QUEUE_SIZE - 1)) / RAID_NUMBER));
                break;
            }
            case 2:
                now += (uint64_t)next() * 10000;  // up to 2.5 s
                break;
            case 3: {
                raid->Flush(now, on_rebuilt, nullptr);
                for (auto &kv : expect) {
                    const Expect &e = kv.second;
                    bool in_time = !(e.arrival + RAID_FLUSH_TIMEOUT < now);
                    if (e.missing >= 0 && in_time && !e.seen) abort();  // should have been rebuilt
                }
                expect.clear();  // what was resolved is gone; what was not may be disturbed later
                break;
            }
        }
    }
    return 0;
}
