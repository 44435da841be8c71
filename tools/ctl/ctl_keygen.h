// Device key pairs for the admission proof: a fresh secp160r1 key, its
// private half as the PEM file braidpeer --key reads, its public half as the
// server's ECC_PUBLIC_KEY value.
#pragma once

#include <stdint.h>

#include <string>

// A new key pair.  1 with the PKCS#8 PEM text in *pem and the public point
// (X then Y, 20 bytes each, big-endian) in pub; 0 when OpenSSL fails.
int Ctl_Keygen(std::string *pem, uint8_t pub[40]);
// The configuration line "ECC_PUBLIC_KEY <80 lower-case hex digits>\n".
std::string Ctl_Public_Key_Line(const uint8_t pub[40]);
