// Device proof: ECDSA on secp160r1 through OpenSSL's EVP interface.
//
// Byte conventions (shared with the client devices): the public key is X then
// Y, 20 bytes each, big-endian, no prefix byte; a signature is r then s, 20
// bytes each, big-endian.  The 40-byte challenge RAND_SIGN is used directly
// as the message hash; with no digest set OpenSSL keeps its leftmost 161 bits
// (the bit length of the curve order), which is what the devices sign.
#include "tunnel/ecc.h"

#include <ctype.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <string.h>

#include "runtime/globals.h"
#include "tunnel/server.h"

// The published demonstration key (its private half: tools/peer/demo_key.h).
const uint8_t ECC_DEMO_PUBLIC_KEY[40] = {0xd3, 0xbb, 0xed, 0xb6, 0x8c, 0xa5, 0x6d, 0xdc, 0x0d, 0xa0,
                                         0x5b, 0xbc, 0x0c, 0x65, 0x8b, 0xf1, 0x8e, 0x6a, 0x70, 0x24,
                                         0xab, 0x19, 0x6a, 0x94, 0x43, 0xf3, 0x0c, 0x30, 0xa2, 0x32,
                                         0xf8, 0x55, 0x2c, 0xa0, 0x2d, 0x94, 0x68, 0x49, 0xc0, 0xbf};

uint8_t ECC_public_key[40] = {0xd3, 0xbb, 0xed, 0xb6, 0x8c, 0xa5, 0x6d, 0xdc, 0x0d, 0xa0, 0x5b, 0xbc, 0x0c, 0x65,
                              0x8b, 0xf1, 0x8e, 0x6a, 0x70, 0x24, 0xab, 0x19, 0x6a, 0x94, 0x43, 0xf3, 0x0c, 0x30,
                              0xa2, 0x32, 0xf8, 0x55, 0x2c, 0xa0, 0x2d, 0x94, 0x68, 0x49, 0xc0, 0xbf};

namespace {

const char *ECC_GROUP = "secp160r1";

// Key object of ECC_public_key, built once per key (under the main lock).
EVP_PKEY *ecc_pkey = nullptr;

EVP_PKEY *build_key(const uint8_t pub[40], const uint8_t *priv, int priv_len) {
    uint8_t octets[41];
    octets[0] = 0x04;  // uncompressed point
    memcpy(octets + 1, pub, 40);

    EVP_PKEY *pkey = nullptr;
    BIGNUM *d = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    int ok = bld != nullptr && ctx != nullptr &&
             OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, ECC_GROUP, 0) &&
             OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof(octets));
    if (ok && priv != nullptr) {
        d = BN_bin2bn(priv, priv_len, nullptr);
        ok = d != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    }
    if (ok) params = OSSL_PARAM_BLD_to_param(bld);
    ok = ok && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        // fromdata decodes the point; the check makes sure it lies on the curve
        // and is not the point at infinity.
        EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    if (!ok && pkey != nullptr) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return pkey;
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = tolower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 80 hex digits, nothing else -> 40 bytes.
int parse_key_hex(const char *hex, uint8_t out[40]) {
    if (hex == nullptr || strlen(hex) != 80) return 0;
    for (int i = 0; i < 40; i++) {
        int hi = hex_digit((unsigned char)hex[2 * i]), lo = hex_digit((unsigned char)hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

}  // namespace

void ECC_Init() {
    main_lock();
    if (ecc_pkey == nullptr) ecc_pkey = build_key(ECC_public_key, nullptr, 0);
    main_unlock();
}

int Set_ECC_Public_Key(const char *hex, int first_load) {
    if (!first_load) return 0;  // the device-proof key is fixed for the life of the process
    uint8_t key[40];
    EVP_PKEY *pkey = nullptr;
    if (parse_key_hex(hex, key)) pkey = build_key(key, nullptr, 0);
    if (pkey == nullptr) {
        printf("ECC_PUBLIC_KEY '%s' refused: need 80 hex digits, X then Y, of a point on secp160r1\n",
               hex != nullptr ? hex : "");
        return 0;
    }
    main_lock();
    memcpy(ECC_public_key, key, 40);
    EVP_PKEY_free(ecc_pkey);
    ecc_pkey = pkey;
    main_unlock();
    return 1;
}

int ECC_Key_Valid(const char *hex) {
    uint8_t key[40];
    if (!parse_key_hex(hex, key)) return 0;
    EVP_PKEY *pkey = build_key(key, nullptr, 0);
    EVP_PKEY_free(pkey);
    return pkey != nullptr;
}

void ECC_Report_Demo_Key() {
    static int reported = 0;
    if (reported) return;
    reported = 1;
    if (memcmp(ECC_public_key, ECC_DEMO_PUBLIC_KEY, 40) == 0)
        fprintf(stderr,
                "braidhub: the device check uses the published demo key (ECC_PUBLIC_KEY not set); "
                "any client holding the demo private key passes it\n");
}

int Check_ECC(const uint8_t *sign) {
    int result = 0;
    main_lock();
    if (ecc_pkey == nullptr) ecc_pkey = build_key(ECC_public_key, nullptr, 0);
    ECDSA_SIG *sig = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sign, 20, nullptr);
    BIGNUM *s = BN_bin2bn(sign + 20, 20, nullptr);
    if (ecc_pkey != nullptr && sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
        r = s = nullptr;  // owned by sig now
        unsigned char *der = nullptr;
        int der_len = i2d_ECDSA_SIG(sig, &der);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ecc_pkey, nullptr);
        if (der_len > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1)
            result = EVP_PKEY_verify(ctx, der, der_len, RAND_SIGN, sizeof(RAND_SIGN)) == 1;
        EVP_PKEY_CTX_free(ctx);
        OPENSSL_free(der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    main_unlock();
    return result;
}

int ECC_Sign(const uint8_t *priv, int priv_len, const uint8_t pub[40], const uint8_t *hash, int hash_len,
             uint8_t sign[40]) {
    EVP_PKEY *pkey = build_key(pub, priv, priv_len);
    if (pkey == nullptr) return 0;
    int done = 0;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // A fresh nonce per attempt.  s lies below the 161-bit order, so in rare
    // cases it needs a 21st byte, which the 20-byte form cannot carry: retry.
    for (int attempt = 0; ctx != nullptr && !done && attempt < 64; attempt++) {
        unsigned char der[128];
        size_t der_len = sizeof(der);
        if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, der, &der_len, hash, hash_len) != 1) break;
        const unsigned char *p = der;
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)der_len);
        if (sig == nullptr) break;
        const BIGNUM *r = ECDSA_SIG_get0_r(sig), *s = ECDSA_SIG_get0_s(sig);
        if (BN_num_bytes(r) <= 20 && BN_num_bytes(s) <= 20) {
            BN_bn2binpad(r, sign, 20);
            BN_bn2binpad(s, sign + 20, 20);
            done = 1;
        }
        ECDSA_SIG_free(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return done;
}
