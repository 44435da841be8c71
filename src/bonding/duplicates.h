// Duplicate check of delivered payloads: a packet sent on several links, or
// rebuilt from parity after its original came in, is delivered once.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

// One fingerprint per global sequence (mod MAX_DUP_CHECK); both sequence
// spaces and all clients share the table.  Under the main lock.
struct DUP_CHECK {
    uint64_t ts;    // us: when the slot was last filled
    uint32_t hash;  // XOR of the payload's whole little-endian 32-bit words
};
extern DUP_CHECK dup_check[MAX_DUP_CHECK];

// 1 when the payload is new, 0 when the same payload came with the same global
// sequence within DUP_CHECK_TIMEOUT.  gs 0 is never a duplicate.
int Check_DUP(const uint8_t *buf, int len, uint64_t gs, uint64_t ct);
// Starts loading the slot of global sequence gs, for a Check_DUP to come.
inline void Prefetch_DUP(uint64_t gs) { __builtin_prefetch(&dup_check[gs & (MAX_DUP_CHECK - 1)], 1); }
