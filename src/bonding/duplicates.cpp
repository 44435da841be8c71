// The duplicate tables used by data reception and parity recovery.
#include "bonding/duplicates.h"

#include <stdlib.h>
#include <string.h>

#include "config/settings.h"

DUP_TABLE::~DUP_TABLE() { free(slots); }

// XOR of the whole 32-bit words of n bytes (little-endian host, definitions.h
// insists), 8 bytes at a time: the XOR of a 64-bit word's halves is the XOR of
// the two 32-bit words it holds.  The bulk goes through vector lanes, 64 bytes
// a step in four 16-byte lanes (SSE2 / NEON) or 128 bytes in four 32-byte
// lanes on x86-64 processors with AVX2 (chosen when the program runs); XOR
// does not care which lane a word went through.
#if defined(__GNUC__) && defined(__x86_64__)
#define DUP_HASH_AVX2 1
__attribute__((target("avx2"))) static uint64_t xor_bulk_avx2(const uint8_t *buf, int pairs, int *done) {
    typedef uint64_t v4u64 __attribute__((vector_size(32)));
    v4u64 v0 = {0, 0, 0, 0}, v1 = {0, 0, 0, 0}, v2 = {0, 0, 0, 0}, v3 = {0, 0, 0, 0};
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        v4u64 w0, w1, w2, w3;
        memcpy(&w0, buf + 8 * i, 32);
        memcpy(&w1, buf + 8 * i + 32, 32);
        memcpy(&w2, buf + 8 * i + 64, 32);
        memcpy(&w3, buf + 8 * i + 96, 32);
        v0 ^= w0, v1 ^= w1, v2 ^= w2, v3 ^= w3;
    }
    v0 ^= v1 ^ v2 ^ v3;
    *done = i;
    return v0[0] ^ v0[1] ^ v0[2] ^ v0[3];
}

// Copies n bytes 128 a step and XORs them into four 32-byte lanes on the
// way (as fast as the library's copy alone for a full-size packet here; 64
// a step was half way between that and a copy plus a hash).
__attribute__((target("avx2"))) static uint64_t copy_xor_avx2(uint8_t *dst, const uint8_t *src, int n, int *done) {
    typedef uint64_t v4u64 __attribute__((vector_size(32)));
    v4u64 v0 = {0, 0, 0, 0}, v1 = {0, 0, 0, 0}, v2 = {0, 0, 0, 0}, v3 = {0, 0, 0, 0};
    int i = 0;
    for (; i + 128 <= n; i += 128) {
        v4u64 w0, w1, w2, w3;
        memcpy(&w0, src + i, 32);
        memcpy(&w1, src + i + 32, 32);
        memcpy(&w2, src + i + 64, 32);
        memcpy(&w3, src + i + 96, 32);
        memcpy(dst + i, &w0, 32);
        memcpy(dst + i + 32, &w1, 32);
        memcpy(dst + i + 64, &w2, 32);
        memcpy(dst + i + 96, &w3, 32);
        v0 ^= w0, v1 ^= w1, v2 ^= w2, v3 ^= w3;
    }
    for (; i + 32 <= n; i += 32) {  // the rest of the bulk, a vector at a time
        v4u64 w;
        memcpy(&w, src + i, 32);
        memcpy(dst + i, &w, 32);
        v1 ^= w;
    }
    v0 ^= v1 ^ v2 ^ v3;
    *done = i;
    return v0[0] ^ v0[1] ^ v0[2] ^ v0[3];
}

static int wide_hash_allowed = 1;  // tests turn the AVX2 loop off to check the other one

static bool dup_use_avx2() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has && wide_hash_allowed;
}
#endif

void Dup_Allow_Wide_For_Test(int allow) {
#ifdef DUP_HASH_AVX2
    wide_hash_allowed = allow;
#else
    (void)allow;
#endif
}

uint32_t Dup_Hash(const uint8_t *buf, int len) {
    int words = len > 0 ? len / 4 : 0;
    int pairs = words / 2, i = 0;
    uint64_t a = 0;
#ifdef DUP_HASH_AVX2
    if (pairs >= 32 && dup_use_avx2()) a = xor_bulk_avx2(buf, pairs, &i);
#endif
#if defined(__GNUC__)
    typedef uint64_t v2u64 __attribute__((vector_size(16)));
    if (pairs - i >= 8) {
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
        a ^= v0[0] ^ v0[1];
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
    return hash;
}

uint32_t Dup_Copy_Hash(uint8_t *dst, const uint8_t *src, int len) {
    if (len <= 0) return 0;
    int i = 0;
    uint64_t a = 0;
#ifdef DUP_HASH_AVX2
    if (len >= 256 && dup_use_avx2()) a = copy_xor_avx2(dst, src, len, &i);
#endif
#if defined(__GNUC__)
    typedef uint64_t v2u64 __attribute__((vector_size(16)));
    v2u64 v = {0, 0};
    for (; i + 16 <= len; i += 16) {
        v2u64 w;
        memcpy(&w, src + i, 16);
        memcpy(dst + i, &w, 16);
        v ^= w;
    }
    a ^= v[0] ^ v[1];
#endif
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, src + i, 8);
        memcpy(dst + i, &w, 8);
        a ^= w;
    }
    uint32_t hash = (uint32_t)a ^ (uint32_t)(a >> 32);
    if (i + 4 <= len) {  // the last whole word
        uint32_t w;
        memcpy(&w, src + i, 4);
        hash ^= w;
    }
    memcpy(dst + i, src + i, (size_t)(len - i));  // up to 7 bytes
    return hash;
}

int Check_DUP(DUP_TABLE *t, const uint8_t *buf, int len, uint64_t gs, uint64_t ct) {
    return gs == 0 ? 1 : Check_DUP_Hash(t, Dup_Hash(buf, len), gs, ct);
}

int Check_DUP_Hash(DUP_TABLE *t, uint32_t hash, uint64_t gs, uint64_t ct) {
    if (gs == 0) return 1;
    if (t->slots == nullptr) {
        t->slots = (DUP_CHECK *)calloc(MAX_DUP_CHECK, sizeof(DUP_CHECK));
        if (t->slots == nullptr) return 1;
    }
    DUP_CHECK &slot = t->slots[gs & (MAX_DUP_CHECK - 1)];
    if (ct < slot.ts + DUP_CHECK_TIMEOUT && slot.hash == hash) return 0;
    slot.ts = ct;
    slot.hash = hash;
    return 1;
}
