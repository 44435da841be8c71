// ECDSA signing of the server's challenge through OpenSSL's EVP interface.
#include "peer_sign.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>

// Builds, loads and uses secp160r1 keys through OpenSSL. A key comes either from a raw scalar,
// whose public point is computed here, or from a PEM file whose curve is checked. Both routes
// yield an EVP_PKEY that the caller owns and releases with Peer_Key_Free. The export and signing
// functions borrow that key and turn OpenSSL's encodings into fixed 40-byte arrays.
EVP_PKEY *Peer_Key_From_Scalar(const uint8_t *priv, int len) {
    EVP_PKEY *key = nullptr;
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_secp160r1);
    BIGNUM *d = len > 0 && len <= 21 ? BN_bin2bn(priv, len, nullptr) : nullptr;
    EC_POINT *q = group ? EC_POINT_new(group) : nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    uint8_t pub[41];
    if (!group || !d || !q || !bld || BN_is_zero(d)) goto done;
    if (!EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr)) goto done;
    if (EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof(pub), nullptr) != sizeof(pub))
        goto done;
    // The builder refers to d and pub until OSSL_PARAM_BLD_to_param copies them, so both must
    // outlive that call.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp160r1", 0) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub)))
        goto done;
    params = OSSL_PARAM_BLD_to_param(bld);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) <= 0)
        key = nullptr;
done:
    // Success and failure both end here; the pointers start out null or hold a call's result, and
    // these free functions accept null.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(q);
    BN_clear_free(d);
    EC_GROUP_free(group);
    return key;
}

EVP_PKEY *Peer_Key_From_File(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key) return nullptr;
    char group[64] = "";
    size_t glen = 0;
    // The fixed 20-byte fields used below fit only this curve, so a key on another one is released
    // and refused.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) != 1 ||
        strcmp(group, "secp160r1") != 0) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

int Peer_Public_Key(EVP_PKEY *key, uint8_t pub[40]) {
    uint8_t oct[64];
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof(oct), &n) != 1) return 0;
    // An uncompressed point is the tag 0x04, then X and Y: 1 + 20 + 20 = 41 bytes. A compressed
    // one has 21 and is refused.
    if (n != 41 || oct[0] != 0x04) return 0;
    memcpy(pub, oct + 1, 40);
    return 1;
}

int Peer_Sign(EVP_PKEY *key, const uint8_t challenge[40], uint8_t sig[40]) {
    int ok = 0;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx || EVP_PKEY_sign_init(ctx) <= 0) goto done;
    // No digest is set: the 40 challenge bytes are the hash, and OpenSSL keeps
    // their leftmost bits up to the order's length.  About one draw in four
    // has a 161-bit half; 64 draws all failing is out of reach in practice.
    for (int attempt = 0; attempt < 64 && !ok; attempt++) {
        uint8_t der[128];
        // EVP_PKEY_sign reads this as the buffer's capacity and overwrites it with the length
        // used, so each attempt must set it afresh.
        size_t der_len = sizeof(der);
        if (EVP_PKEY_sign(ctx, der, &der_len, challenge, 40) <= 0) break;
        const uint8_t *p = der;
        ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)der_len);
        if (!s) break;
        const BIGNUM *r = nullptr, *sv = nullptr;
        // r and sv still belong to s, so they must be copied out before it is freed.
        ECDSA_SIG_get0(s, &r, &sv);
        if (BN_num_bytes(r) <= 20 && BN_num_bytes(sv) <= 20) {
            // Padding goes in front: a 19-byte r becomes one zero byte plus its 19, keeping s at
            // offset 20.
            ok = BN_bn2binpad(r, sig, 20) == 20 && BN_bn2binpad(sv, sig + 20, 20) == 20;
        }
        ECDSA_SIG_free(s);
    }
done:
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

void Peer_Key_Free(EVP_PKEY *key) { EVP_PKEY_free(key); }
