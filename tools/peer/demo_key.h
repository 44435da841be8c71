// THE PUBLISHED DEMONSTRATION KEY of the device proof (secp160r1).
//
// braidhub's built-in ECC_PUBLIC_KEY is the public half below; its private
// half is published here, with the reference client and the tests, so that
// anyone can sign the server's challenge with it.  A server that keeps this
// key proves nothing about its clients: production servers set
// ECC_PUBLIC_KEY to the public half of a key of their own.
#pragma once

#include <stdint.h>

// Private scalar, 21 bytes big-endian (the curve order has 161 bits).
static const uint8_t DEMO_ECC_PRIVATE_KEY[21] = {0x00, 0x1d, 0xd6, 0x58, 0x51, 0x19, 0xd6, 0x5a, 0x44, 0x78, 0x4d,
                                                 0x47, 0x93, 0x7f, 0x8e, 0x4f, 0x83, 0x36, 0x5c, 0xa7, 0xa2};

// Public key: X then Y, 20 bytes each, big-endian (same value as ECC_DEMO_PUBLIC_KEY in the server).
static const uint8_t DEMO_ECC_PUBLIC_KEY[40] = {0xd3, 0xbb, 0xed, 0xb6, 0x8c, 0xa5, 0x6d, 0xdc, 0x0d, 0xa0,
                                                0x5b, 0xbc, 0x0c, 0x65, 0x8b, 0xf1, 0x8e, 0x6a, 0x70, 0x24,
                                                0xab, 0x19, 0x6a, 0x94, 0x43, 0xf3, 0x0c, 0x30, 0xa2, 0x32,
                                                0xf8, 0x55, 0x2c, 0xa0, 0x2d, 0x94, 0x68, 0x49, 0xc0, 0xbf};
// The same public key as the ECC_PUBLIC_KEY configuration value.
#define DEMO_ECC_PUBLIC_KEY_HEX "d3bbedb68ca56ddc0da05bbc0c658bf18e6a7024ab196a9443f30c30a232f8552ca02d946849c0bf"
