// The duplicate table shared by data reception and parity recovery.
#include "bonding/duplicates.h"

#include <string.h>

#include "config/settings.h"

DUP_CHECK dup_check[MAX_DUP_CHECK];

int Check_DUP(const uint8_t *buf, int len, uint64_t gs, uint64_t ct) {
    if (gs == 0) return 1;
    // XOR of the whole 32-bit words (little-endian host, definitions.h
    // insists).  Taken 8 bytes at a time into four lanes, then folded: the XOR
    // of a 64-bit word's halves is the XOR of the two 32-bit words it holds.
    int words = len > 0 ? len / 4 : 0;
    int pairs = words / 2, i = 0;
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    // Four separate loads: one 32-byte copy into an array is made through the
    // stack in 16-byte halves, and reading those back 8 bytes at a time
    // stalls on every iteration.
    for (; i + 4 <= pairs; i += 4) {
        uint64_t w0, w1, w2, w3;
        memcpy(&w0, buf + 8 * i, 8);
        memcpy(&w1, buf + 8 * i + 8, 8);
        memcpy(&w2, buf + 8 * i + 16, 8);
        memcpy(&w3, buf + 8 * i + 24, 8);
        a0 ^= w0, a1 ^= w1, a2 ^= w2, a3 ^= w3;
    }
    for (; i < pairs; i++) {
        uint64_t w;
        memcpy(&w, buf + 8 * i, 8);
        a0 ^= w;
    }
    uint64_t a = a0 ^ a1 ^ a2 ^ a3;
    uint32_t hash = (uint32_t)a ^ (uint32_t)(a >> 32);
    if (words & 1) {
        uint32_t w;
        memcpy(&w, buf + 4 * (words - 1), 4);
        hash ^= w;
    }
    DUP_CHECK &slot = dup_check[gs & (MAX_DUP_CHECK - 1)];
    if (ct < slot.ts + DUP_CHECK_TIMEOUT && slot.hash == hash) return 0;
    slot.ts = ct;
    slot.hash = hash;
    return 1;
}
