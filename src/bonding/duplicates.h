// Duplicate check of delivered payloads: a packet sent on several links, or
// rebuilt from parity after its original came in, is delivered once.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

// One fingerprint per global sequence (mod MAX_DUP_CHECK).
struct DUP_CHECK {
    uint64_t ts;    // us: when the slot was last filled
    uint32_t hash;  // XOR of the payload's whole little-endian 32-bit words
};

// The fingerprints of one sender: every client has its own, so that clients
// whose sequence numbers run in step (each starts at the same number) never
// overwrite each other's slots.  Both of a sender's sequence spaces share it.
// The MAX_DUP_CHECK slots (1 MB) are allocated, zeroed, at the first check
// and freed with the table; a sender that never sends data costs nothing.
// Under the lock of its owner (the main lock for a client record).
struct DUP_TABLE {
    DUP_CHECK *slots = nullptr;

    DUP_TABLE() = default;
    ~DUP_TABLE();
    DUP_TABLE(const DUP_TABLE &) = delete;
    DUP_TABLE &operator=(const DUP_TABLE &) = delete;
};

// 1 when the payload is new, 0 when the same payload came with the same global
// sequence within DUP_CHECK_TIMEOUT.  gs 0 is never a duplicate.  When the
// slots cannot be allocated every payload counts as new: a copy delivered
// twice is better than a packet lost.
int Check_DUP(DUP_TABLE *t, const uint8_t *buf, int len, uint64_t gs, uint64_t ct);
// The fingerprint: XOR of the whole little-endian 32-bit words of len bytes
// (up to 3 trailing bytes are not included).
uint32_t Dup_Hash(const uint8_t *buf, int len);
// Copies len bytes from src to dst (not overlapping) and returns
// Dup_Hash(src, len): one pass over the bytes where a copy and the hash
// would take two.
uint32_t Dup_Copy_Hash(uint8_t *dst, const uint8_t *src, int len);
// Check_DUP for a payload whose fingerprint (Dup_Hash) is known already.
int Check_DUP_Hash(DUP_TABLE *t, uint32_t hash, uint64_t gs, uint64_t ct);
// 0 makes Dup_Hash and Dup_Copy_Hash use the 16-byte vector loops even where
// AVX2 is there.
void Dup_Allow_Wide_For_Test(int allow);
// Starts loading the slot of global sequence gs, for a Check_DUP to come.
inline void Prefetch_DUP(const DUP_TABLE *t, uint64_t gs) {
    if (t->slots) __builtin_prefetch(&t->slots[gs & (MAX_DUP_CHECK - 1)], 1);
}
