// Device proof of braidpeer: an ECDSA signature on secp160r1 over the
// server's 40-byte challenge, in the form devices send it (r then s, 20 bytes
// each, most significant byte first).
#pragma once

#include <stdint.h>

typedef struct evp_pkey_st EVP_PKEY;

// Key from a big-endian private scalar of len bytes (at most 21: the order
// has 161 bits); the public point is derived.
EVP_PKEY *Peer_Key_From_Scalar(const uint8_t *priv, int len);
// Key from a PEM file holding a secp160r1 private key; nullptr on failure.
EVP_PKEY *Peer_Key_From_File(const char *path);
// The key's public point as X then Y (20 bytes each, big-endian).  1 or 0.
int Peer_Public_Key(EVP_PKEY *key, uint8_t pub[40]);
// Signs the challenge, used as the hash itself.  A signature whose r or s
// needs 21 bytes (the group order has 161 bits) is drawn again, as the
// devices only ever send 20-byte halves.  1 or 0.
int Peer_Sign(EVP_PKEY *key, const uint8_t challenge[40], uint8_t sig[40]);
void Peer_Key_Free(EVP_PKEY *key);
