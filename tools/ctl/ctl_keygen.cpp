// Key generation through OpenSSL's EVP interface.
#include "ctl_keygen.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include "../peer/peer_sign.h"

// Makes a key pair through OpenSSL, returning the private key as unencrypted PEM text and the
// public key as 40 raw bytes, which Ctl_Public_Key_Line turns into a configuration line.
int Ctl_Keygen(std::string *pem, uint8_t pub[40]) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp160r1");
    if (!key) return 0;
    int ok = 0;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        Peer_Public_Key(key, pub)) {
        char *data = nullptr;
        // data points into the BIO's own buffer, so the text is copied out before BIO_free.
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0 && data) {
            pem->assign(data, (size_t)n);
            ok = 1;
        }
    }
    // Also reached with a null bio, which BIO_free accepts.
    BIO_free(bio);
    EVP_PKEY_free(key);
    return ok;
}

std::string Ctl_Public_Key_Line(const uint8_t pub[40]) {
    std::string line = "ECC_PUBLIC_KEY ";
    char h[3];
    for (int i = 0; i < 40; i++) {
        snprintf(h, sizeof(h), "%02x", pub[i]);
        line += h;
    }
    return line + "\n";
}
