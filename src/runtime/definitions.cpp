// MD5 and sequence widening.
#include "runtime/definitions.h"

#include <string.h>

// Hashes a buffer with MD5 and rebuilds 64-bit counters from their truncated low bits. md5 seeds
// the four state words, runs the whole 64-byte blocks through md5_block, then one or two padded
// blocks built on the stack; md5_hash_64 folds the resulting state to 64 bits. The apply_bits
// functions share widen and differ only in width. Nothing is kept between calls, so their order
// does not matter.
static inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

static const uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
static const int MD5_R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                              14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

static void md5_block(uint32_t h[4], const uint8_t *p) {
    uint32_t w[16];
    // Assembling each word from single bytes gives little-endian order and lets p have any
    // alignment.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[i * 4] | (uint32_t)p[i * 4 + 1] << 8 | (uint32_t)p[i * 4 + 2] << 16 |
               (uint32_t)p[i * 4 + 3] << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // f already holds its value from the old words, so the shift cannot disturb it; t keeps
        // the old d until the sum has read the old a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + MD5_K[i] + w[g], MD5_R[i]);
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

void md5(const void *data, size_t len, uint32_t h[4]) {
    // Longer input hashes as its prefix, and the padding records the capped length.
    if (len > MD5_MAX_INPUT) len = MD5_MAX_INPUT;
    const uint8_t *p = (const uint8_t *)data;
    h[0] = 0x67452301;
    h[1] = 0xefcdab89;
    h[2] = 0x98badcfe;
    h[3] = 0x10325476;
    size_t full = len / 64;
    for (size_t i = 0; i < full; i++) md5_block(h, p + i * 64);
    // Tail and padding on the stack: never more than two blocks.
    uint8_t tail[128];
    size_t rest = len - full * 64;
    memset(tail, 0, sizeof(tail));
    // With no rest the copy is skipped, so a null pointer with length 0 never reaches memcpy.
    if (rest) memcpy(tail, p + full * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and 8 length bytes must still fit: a rest of 55 fills 64 exactly (55 + 1 + 8),
    // while 56 needs a second block.
    size_t tail_len = rest < 56 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = (uint8_t)(bits >> (8 * i));
    md5_block(h, tail);
    if (tail_len == 128) md5_block(h, tail + 64);
}

uint64_t md5_hash_64(const void *data, int len) {
    uint32_t h[4];
    md5(data, len < 0 ? 0 : (size_t)len, h);
    // Digest bytes are the state words in little-endian order.
    uint64_t lo = (uint64_t)h[0] | (uint64_t)h[1] << 32;
    uint64_t hi = (uint64_t)h[2] | (uint64_t)h[3] << 32;
    return lo ^ hi;
}

static inline uint64_t widen(uint64_t src, uint64_t base, int n) {
    const uint64_t span = 1ULL << n, mask = span - 1, half = span >> 1;
    uint64_t seq = (base & ~mask) | (src & mask);
    // With n = 16, base 0x1FFF0 and src 0x0005 first give 0x10005, more than half a span behind
    // base, so one span is added: 0x20005.
    if (seq + half < base) seq += span;
    if (base + half < seq) seq -= span;
    return seq;
}

uint64_t apply_bits_16(uint64_t src, uint64_t base) { return widen(src, base, 16); }
uint64_t apply_bits_24(uint64_t src, uint64_t base) { return widen(src, base, 24); }
uint64_t apply_bits_32(uint64_t src, uint64_t base) { return widen(src, base, 32); }
