// The duplicate tables used by data reception and parity recovery.
#include "bonding/duplicates.h"

#include <stdlib.h>
#include <string.h>

#include "config/settings.h"

DUP_TABLE::~DUP_TABLE() { free(slots); }

int Check_DUP(DUP_TABLE *t, const uint8_t *buf, int len, uint64_t gs, uint64_t ct) {
    if (gs == 0) return 1;
    if (t->slots == nullptr) {
        t->slots = (DUP_CHECK *)calloc(MAX_DUP_CHECK, sizeof(DUP_CHECK));
        if (t->slots == nullptr) return 1;
    }
    // XOR of the whole 32-bit words (little-endian host, definitions.h
    // insists).  The bulk is taken 64 bytes a step into four 16-byte vector
    // lanes (SSE2 / NEON), the rest 8 bytes at a time, then folded: the XOR of
    // a 64-bit word's halves is the XOR of the two 32-bit words it holds.
    int words = len > 0 ? len / 4 : 0;
    int pairs = words / 2, i = 0;
    uint64_t a = 0;
#if defined(__GNUC__)
    typedef uint64_t v2u64 __attribute__((vector_size(16)));
    if (pairs >= 8) {
        v2u64 v0 = {0, 0}, v1 = {0, 0}, v2 = {0, 0}, v3 = {0, 0};
        for (; i + 8 <= pairs; i += 8) {
            v2u64 w0, w1, w2, w3;
            memcpy(&w0, buf + 8 * i, 16);
            memcpy(&w1, buf + 8 * i + 16, 16);
            memcpy(&w2, buf + 8 * i + 32, 16);
            memcpy(&w3, buf + 8 * i + 48, 16);
            v0 ^= w0, v1 ^= w1, v2 ^= w2, v3 ^= w3;
        }
        v0 ^= v1 ^ v2 ^ v3;
        a = v0[0] ^ v0[1];
    }
#endif
    for (; i < pairs; i++) {
        uint64_t w;
        memcpy(&w, buf + 8 * i, 8);
        a ^= w;
    }
    uint32_t hash = (uint32_t)a ^ (uint32_t)(a >> 32);
    if (words & 1) {
        uint32_t w;
        memcpy(&w, buf + 4 * (words - 1), 4);
        hash ^= w;
    }
    DUP_CHECK &slot = t->slots[gs & (MAX_DUP_CHECK - 1)];
    if (ct < slot.ts + DUP_CHECK_TIMEOUT && slot.hash == hash) return 0;
    slot.ts = ct;
    slot.hash = hash;
    return 1;
}
