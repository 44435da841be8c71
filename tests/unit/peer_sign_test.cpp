// The client's device proof against the server's check: signatures made by
// braidpeer with the published demonstration key must pass Check_ECC, and a
// changed challenge, signature or key must not.
#include "../../tools/peer/peer_sign.cpp"

#include <gtest/gtest.h>
#include <string.h>

#include "../../tools/peer/demo_key.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

namespace {

void make_challenge(uint8_t c[40], uint8_t seed) {
    for (int i = 0; i < 40; i++) c[i] = (uint8_t)(seed * 37 + i * 11);
}

TEST(PeerSign, DemoScalarGivesThePublishedPublicKey) {
    EVP_PKEY *key = Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
    ASSERT_NE(key, nullptr);
    uint8_t pub[40];
    ASSERT_EQ(Peer_Public_Key(key, pub), 1);
    EXPECT_EQ(memcmp(pub, DEMO_ECC_PUBLIC_KEY, 40), 0);
    EXPECT_EQ(memcmp(pub, ECC_DEMO_PUBLIC_KEY, 40), 0);
    Peer_Key_Free(key);
}

TEST(PeerSign, SignaturesPassTheServerCheckAndForgeriesDoNot) {
    EVP_PKEY *key = Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
    ASSERT_NE(key, nullptr);
    // Several challenges: each signature is a fresh draw, and every one must
    // come out in the 20 + 20 byte form the server reads.
    for (uint8_t seed = 1; seed <= 8; seed++) {
        make_challenge(RAND_SIGN, seed);
        uint8_t sig[40];
        ASSERT_EQ(Peer_Sign(key, RAND_SIGN, sig), 1);
        EXPECT_EQ(Check_ECC(sig), 1) << "challenge " << (int)seed;
        uint8_t bad[40];
        memcpy(bad, sig, 40);
        bad[39] ^= 1;
        EXPECT_EQ(Check_ECC(bad), 0);
        memcpy(bad, sig, 40);
        bad[0] ^= 0x80;
        EXPECT_EQ(Check_ECC(bad), 0);
        // The signature of another challenge does not answer this one.
        make_challenge(RAND_SIGN, (uint8_t)(seed + 100));
        EXPECT_EQ(Check_ECC(sig), 0);
    }
    Peer_Key_Free(key);
}

TEST(PeerSign, OtherKeyIsRefused) {
    uint8_t other[20];
    for (int i = 0; i < 20; i++) other[i] = (uint8_t)(i + 1);
    EVP_PKEY *key = Peer_Key_From_Scalar(other, sizeof(other));
    ASSERT_NE(key, nullptr);
    make_challenge(RAND_SIGN, 3);
    uint8_t sig[40];
    ASSERT_EQ(Peer_Sign(key, RAND_SIGN, sig), 1);
    EXPECT_EQ(Check_ECC(sig), 0);
    Peer_Key_Free(key);
}

TEST(PeerSign, BadScalarsAndFilesAreRefused) {
    uint8_t zero[20] = {0};
    EXPECT_EQ(Peer_Key_From_Scalar(zero, sizeof(zero)), nullptr);
    uint8_t long_key[22] = {1};
    EXPECT_EQ(Peer_Key_From_Scalar(long_key, sizeof(long_key)), nullptr);
    EXPECT_EQ(Peer_Key_From_File("/nonexistent/key.pem"), nullptr);
    char path[] = "/tmp/peer_sign_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char junk[] = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(write(fd, junk, sizeof(junk) - 1), (ssize_t)sizeof(junk) - 1);
    close(fd);
    EXPECT_EQ(Peer_Key_From_File(path), nullptr);
    unlink(path);
}

}  // namespace
