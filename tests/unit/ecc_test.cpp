// Device proof: signatures made outside this code base verify, the challenge
// is truncated as the devices truncate it, bad signatures and keys are
// refused, and the ECC_PUBLIC_KEY setting behaves at start-up and on reload.
#include "tunnel/ecc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "../../tools/peer/demo_key.h"
#include "config/config.h"
#include "config/settings.h"
#include "runtime/globals.h"
#include "tunnel/server.h"
#include "tunnel_fixture.h"

namespace {

// Signatures of the challenge 01 02 .. 28 by the demo key, made with the
// openssl command-line tool (pkeyutl -sign, no digest) and converted from DER
// to r ‖ s.  The second has the top bit of r set.
const uint8_t CHALLENGE_1_TO_40[40] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
const uint8_t OPENSSL_SIG_A[40] = {0x31, 0xF8, 0xB8, 0xCF, 0x33, 0xF1, 0x80, 0x94, 0x57, 0xD0, 0xB4, 0xE7, 0x53, 0xD4,
                                   0x13, 0x9C, 0xC6, 0x01, 0x75, 0xEF, 0x7A, 0x47, 0x93, 0x0A, 0xAC, 0x8B, 0xF4, 0xB1,
                                   0xDE, 0xBB, 0xEA, 0x49, 0xED, 0x68, 0x82, 0xB9, 0xC0, 0x9C, 0x66, 0xED};
const uint8_t OPENSSL_SIG_B[40] = {0xDA, 0x17, 0xFB, 0x7B, 0x03, 0xFF, 0x9A, 0x07, 0xEC, 0xAC, 0x2A, 0x80, 0x64, 0x0E,
                                   0xE2, 0xF7, 0x2C, 0x35, 0x95, 0xF0, 0x0D, 0x28, 0xA5, 0xC0, 0x14, 0x06, 0xD7, 0xFC,
                                   0x5F, 0x9F, 0xAC, 0x1E, 0x6E, 0x91, 0x54, 0x52, 0x9B, 0x93, 0x05, 0x80};

// A second key pair, for the tests only.
const uint8_t OTHER_PRIVATE[21] = {0x00, 0x7c, 0x1a, 0x0c, 0x86, 0xda, 0x95, 0xcf, 0xee, 0xf9, 0x09,
                                   0xb9, 0x4e, 0x44, 0xe8, 0x70, 0x01, 0x0c, 0x17, 0x24, 0xb7};
const char *OTHER_PUBLIC_HEX = "578dedfed180c61e703b1682a7761a859b15347ebfc0f738f195cec9da953394603be79cc9d980f0";
const uint8_t OTHER_PUBLIC[40] = {0x57, 0x8d, 0xed, 0xfe, 0xd1, 0x80, 0xc6, 0x1e, 0x70, 0x3b, 0x16, 0x82, 0xa7, 0x76,
                                  0x1a, 0x85, 0x9b, 0x15, 0x34, 0x7e, 0xbf, 0xc0, 0xf7, 0x38, 0xf1, 0x95, 0xce, 0xc9,
                                  0xda, 0x95, 0x33, 0x94, 0x60, 0x3b, 0xe7, 0x9c, 0xc9, 0xd9, 0x80, 0xf0};

void set_challenge(const uint8_t *c) { memcpy(RAND_SIGN, c, 40); }

}  // namespace

TEST(DeviceProof, BuiltInKeyIsTheDemoKey) {
    EXPECT_EQ(0, memcmp(ECC_public_key, DEMO_ECC_PUBLIC_KEY, 40));
    EXPECT_EQ(0, memcmp(ECC_DEMO_PUBLIC_KEY, DEMO_ECC_PUBLIC_KEY, 40));
}

TEST(DeviceProof, ForeignSignaturesVerify) {
    Init_Server();
    set_challenge(CHALLENGE_1_TO_40);
    EXPECT_EQ(1, Check_ECC(OPENSSL_SIG_A));
    EXPECT_EQ(1, Check_ECC(OPENSSL_SIG_B));
    // Every single-bit change of the signature is refused.
    for (int bit = 0; bit < 320; bit++) {
        uint8_t s[40];
        memcpy(s, OPENSSL_SIG_A, 40);
        s[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
        EXPECT_EQ(0, Check_ECC(s)) << "bit " << bit;
    }
}

// The challenge is used as the hash and cut to the order's 161 bits, most
// significant first: bits beyond them do not matter, any bit within does.
TEST(DeviceProof, ChallengeTruncatedToOrderLength) {
    Init_Server();
    uint8_t c[40];
    memcpy(c, CHALLENGE_1_TO_40, 40);
    c[20] ^= 0x7F;                 // bits 161..167
    for (int i = 21; i < 40; i++)  // and everything after
        c[i] = (uint8_t)~c[i];
    set_challenge(c);
    EXPECT_EQ(1, Check_ECC(OPENSSL_SIG_A));

    memcpy(c, CHALLENGE_1_TO_40, 40);
    c[20] ^= 0x80;  // bit 160, the last one kept
    set_challenge(c);
    EXPECT_EQ(0, Check_ECC(OPENSSL_SIG_A));
    memcpy(c, CHALLENGE_1_TO_40, 40);
    c[0] ^= 0x80;
    set_challenge(c);
    EXPECT_EQ(0, Check_ECC(OPENSSL_SIG_A));
}

TEST(DeviceProof, SignerRoundTripAndZeroHalves) {
    Init_Server();
    for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(0xA5 ^ (i * 13));
    for (int round = 0; round < 20; round++) {
        uint8_t s[40];
        ASSERT_EQ(1, ECC_Sign(DEMO_ECC_PRIVATE_KEY, 21, DEMO_ECC_PUBLIC_KEY, RAND_SIGN, 40, s));
        EXPECT_EQ(1, Check_ECC(s)) << "round " << round;
    }
    // r or s of 0 is never valid.  (Every 20-byte value is below the
    // 161-bit order, so no other out-of-range half can be written.)
    uint8_t s[40];
    ASSERT_EQ(1, ECC_Sign(DEMO_ECC_PRIVATE_KEY, 21, DEMO_ECC_PUBLIC_KEY, RAND_SIGN, 40, s));
    uint8_t z[40];
    memcpy(z, s, 40);
    memset(z, 0, 20);
    EXPECT_EQ(0, Check_ECC(z));
    memcpy(z, s, 40);
    memset(z + 20, 0, 20);
    EXPECT_EQ(0, Check_ECC(z));
}

TEST(DeviceProof, ConfiguredKeyReplacesDemoKey) {
    Init_Server();
    set_challenge(CHALLENGE_1_TO_40);
    ASSERT_EQ(1, Set_ECC_Public_Key(OTHER_PUBLIC_HEX, 1));
    EXPECT_EQ(0, memcmp(ECC_public_key, OTHER_PUBLIC, 40));
    EXPECT_EQ(0, Check_ECC(OPENSSL_SIG_A)) << "the demo key no longer passes";
    uint8_t s[40];
    ASSERT_EQ(1, ECC_Sign(OTHER_PRIVATE, 21, OTHER_PUBLIC, RAND_SIGN, 40, s));
    EXPECT_EQ(1, Check_ECC(s));

    // On reload the key stays as it was, whatever the value.
    EXPECT_EQ(0, Set_ECC_Public_Key(DEMO_ECC_PUBLIC_KEY_HEX, 0));
    EXPECT_EQ(0, memcmp(ECC_public_key, OTHER_PUBLIC, 40));
    EXPECT_EQ(1, Check_ECC(s));
    // Upper-case digits are the same key.
    std::string upper = OTHER_PUBLIC_HEX;
    for (char &ch : upper) ch = (char)toupper(ch);
    EXPECT_EQ(1, Set_ECC_Public_Key(upper.c_str(), 1));
    EXPECT_EQ(1, Check_ECC(s));
}

TEST(DeviceProof, InvalidKeysRefused) {
    Init_Server();
    std::string good = OTHER_PUBLIC_HEX;
    std::string off_curve = good;
    off_curve[79] = off_curve[79] == '0' ? '1' : '0';  // Y changed: not on the curve
    const std::string rows[] = {
        "",
        good.substr(0, 79),
        good + "0",
        "0x" + good.substr(2),
        good.substr(0, 40) + "g" + good.substr(41),
        good.substr(0, 40) + " " + good.substr(41),
        off_curve,
        std::string(80, '0'),  // the point at infinity has no such form
        std::string(80, 'f'),  // coordinates beyond the field
    };
    for (const std::string &v : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, Set_ECC_Public_Key(v.c_str(), 1)) << v;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("ECC_PUBLIC_KEY")) << v;
        EXPECT_NE(std::string::npos, out.find("refused")) << v;
        EXPECT_EQ(0, memcmp(ECC_public_key, DEMO_ECC_PUBLIC_KEY, 40)) << v;
    }
    EXPECT_EQ(0, Set_ECC_Public_Key(nullptr, 1));
    set_challenge(CHALLENGE_1_TO_40);
    EXPECT_EQ(1, Check_ECC(OPENSSL_SIG_A)) << "the key in force still works";
}

TEST(DeviceProof, DemoKeyNoticeOnceOnStandardError) {
    testing::internal::CaptureStderr();
    ECC_Report_Demo_Key();
    ECC_Report_Demo_Key();
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("demo key");
    ASSERT_NE(std::string::npos, first) << err;
    EXPECT_EQ(std::string::npos, err.find("demo key", first + 1)) << "said once";
}

TEST(DeviceProof, NoNoticeWithOwnKey) {
    ASSERT_EQ(1, Set_ECC_Public_Key(OTHER_PUBLIC_HEX, 1));
    testing::internal::CaptureStderr();
    ECC_Report_Demo_Key();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Through the configuration file: taken on the first load, a bad value fails
// that load, a reload changes nothing.
TEST(DeviceProof, ConfigurationKey) {
    tf::TempDir dir;
    std::string good = dir.file("good.ini"), bad = dir.file("bad.ini"), other = dir.file("other.ini");
    tf::write_file(good, std::string("ECC_PUBLIC_KEY ") + OTHER_PUBLIC_HEX + "\n");
    tf::write_file(bad, "ECC_PUBLIC_KEY 1234\nPING_TIMEOUT 5\n");
    tf::write_file(other, std::string("ecc_public_key ") + DEMO_ECC_PUBLIC_KEY_HEX + "\n");

    CONFIG_FIRST_TIME = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, Load_Config(bad.c_str(), 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ECC_PUBLIC_KEY '1234' refused")) << out;
    EXPECT_EQ(0, memcmp(ECC_public_key, DEMO_ECC_PUBLIC_KEY, 40));

    EXPECT_EQ(1, Load_Config(good.c_str(), 0));
    EXPECT_EQ(0, memcmp(ECC_public_key, OTHER_PUBLIC, 40));

    CONFIG_FIRST_TIME = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, Load_Config(other.c_str(), 0));
    EXPECT_EQ(1, Load_Config(bad.c_str(), 0));
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "ignored without a message on reload";
    EXPECT_EQ(0, memcmp(ECC_public_key, OTHER_PUBLIC, 40));
}
