// Device-proof helpers beside Check_ECC (tunnel/server.h).
#pragma once

#include <stdint.h>

// Builds the key object of ECC_public_key (Init_Server).
void ECC_Init();

// Signs hash (hash_len bytes, used as the digest) with the secp160r1 key pair
// priv (big-endian scalar, priv_len bytes) / pub (X then Y) into sign (r then
// s, 20 bytes each, big-endian), as client devices answer the challenge.  For
// the reference client and the tests.  1 on success, 0 on failure.
int ECC_Sign(const uint8_t *priv, int priv_len, const uint8_t pub[40], const uint8_t *hash, int hash_len,
             uint8_t sign[40]);
