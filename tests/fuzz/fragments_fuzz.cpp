// Fragment reassembly under arbitrary sequences of fragments.  The input is a
// list of fragment descriptors of one of a few datagrams (whose payload byte
// at position i is a function of the datagram and i), with an occasional raw
// frame fed as it is.  Invariants: the receive buffer of exactly the size
// Assembly may use is never overrun; a completed datagram has a valid header
// with flags 0 and a total length matching the returned size, and every
// payload byte is the original one; the live-object counters stay coherent.
#include <string.h>

#include "packet/ip_fragments.h"
#include "packet_fuzz_common.h"
#include "runtime/globals.h"

static const size_t BUF = 22 + 20 + IP_FRAGMENTS_MAX_PAYLOAD;

static uint8_t pattern(int dgram, int i) { return (uint8_t)(dgram * 31 + i * 7 + (i >> 8)); }

static void put16(uint8_t *p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Builds a fragment of datagram d (offset in 8-byte units, n payload bytes)
// behind a link header of eo bytes; returns the frame length.
static int build(uint8_t *f, int eo, int d, int off8, int n, bool mf) {
    if (eo) {
        memset(f, 0, 12);
        f[5] = (uint8_t)d;
        f[11] = 0x22;
        if (eo == 18) {
            put16(f + 12, 0x8100);
            put16(f + 14, 7);
        }
        put16(f + eo - 2, 0x0800);
    }
    uint8_t *ip = f + eo;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, (unsigned)(20 + n));
    put16(ip + 4, 0x1000u + (unsigned)d);
    put16(ip + 6, (mf ? 0x2000u : 0) | (unsigned)off8);
    ip[8] = 64;
    ip[9] = 47;  // re-dissected as "not dissected further", whatever the payload
    ip[12] = 10, ip[15] = 1;
    ip[16] = 10, ip[19] = 2;
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
    for (int i = 0; i < n; i++) ip[20 + i] = pattern(d, off8 * 8 + i);
    return eo + 20 + n;
}

// Slots touched by this input, from the pool's hash of the identifying
// fields, so that each input starts from an empty pool without a full scan.
static int touched[256], max_touched;

static void note_slot(const IP_ETH_INFO &pi) {
    uint64_t h = pi.src ^ pi.dst ^ (uint64_t)pi.src_addr ^ (uint64_t)pi.dst_addr ^ (uint64_t)pi.id;
    if (max_touched < 256) touched[max_touched++] = (int)((h ^ (h >> 32)) & (IP_FRAGMENTS_POOL_SIZE - 1));
}

static void empty_pool() {
    for (int i = 0; i < max_touched; i++) {
        delete ip_fragments.pool[touched[i]];
        ip_fragments.pool[touched[i]] = nullptr;
    }
    max_touched = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static uint8_t *buf = (uint8_t *)malloc(BUF);  // exactly what Assembly may use
    size_t at = 0;
    bool raw_seen = false;  // a raw frame may pose as a piece of a built datagram
    for (int step = 0; step < 200 && at + 6 <= size; step++) {
        const uint8_t *s = data + at;
        at += 6;
        int eo = (s[0] & 3) == 1 ? 14 : ((s[0] & 3) == 2 ? 18 : 0);
        IP_ETH_INFO pi;
        int flen;
        if ((s[0] & 0xf0) == 0xf0) {
            // A raw frame: the next s[1] bytes as they are.
            size_t n = s[1];
            if (at + n > size) break;
            memcpy(buf, data + at, n);
            at += n;
            flen = (int)n;
            raw_seen = true;
        } else {
            int d = (s[0] >> 2) & 3;
            int off8 = (s[1] << 8 | s[2]) & 0x1fff;
            int n = ((s[3] << 8) | s[4]) % 1481;
            bool mf = s[5] & 1;
            if (s[5] & 2) off8 &= 0x3f;  // mostly offsets that can complete
            if (s[5] & 4) n &= ~7;
            flen = build(buf, eo, d, off8, n, mf);
        }
        int r = eo ? process_eth_pkt(buf, flen, &pi, 0) : process_ip_pkt(buf, flen, &pi, 0);
        if (r != 256 || !pi.fragm) continue;
        note_slot(pi);
        int got = ip_fragments.Assembly(buf, pi);
        CHECK(got >= 0 && (size_t)got <= BUF);
        CHECK(COUNT_IP_FRAGMENTS >= 0 && COUNT_IP_FRAGMENTS_DATA >= 0);
        CHECK(COUNT_IP_FRAGMENTS_DATA <= MAX_IP_FRAGMENTS * COUNT_IP_FRAGMENTS);
        if (!got) continue;
        const uint8_t *ip = buf + pi.eth_offset;
        CHECK(pi.fragm == 0);
        CHECK(fz_ip_ok(ip));
        CHECK(ip[6] == 0 && ip[7] == 0);
        int total = ip[2] << 8 | ip[3];
        CHECK(total >= 20 && total - 20 <= IP_FRAGMENTS_MAX_PAYLOAD);
        CHECK(pi.eth_offset + total >= got);
        if (!raw_seen) {
            int d = ip[5] & 3;  // identification 0x1000 + d
            for (int i = 0; i < total - 20; i++) CHECK(ip[20 + i] == pattern(d, i));
        }
    }
    empty_pool();
    CHECK(COUNT_IP_FRAGMENTS == 0 && COUNT_IP_FRAGMENTS_DATA == 0);
    return 0;
}
