// Byte-exact checks of the tunnel packet layouts and the loss and rate field.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "runtime/definitions.h"

// Every field of a ping lands at its documented offset, little-endian, with
// ip_addr copied as held in memory (network order).
TEST(WireLayout, PingFieldsAtTheirOffsets) {
    uint8_t b[QLN_MIN_LEN_PING];
    memset(b, 0xEE, sizeof(b));
    PING_PKT *p = (PING_PKT *)b;
    p->cmd = QLN_CMD_PING;
    p->link = 7;
    p->priority = 2;
    p->nop = 0;
    p->client_id = 0x0102030405060708ULL;
    p->ts_send = 0x1112131415161718ULL;
    p->ts_recv = 0x2122232425262728ULL;
    p->local_bytes_sent = 0x3132333435363738ULL;
    p->remote_bytes_recv = 0x4142434445464748ULL;
    p->sq_raid = 0x5152535455565758ULL;
    p->remote_drops_16 = 0x6162;
    p->remote_upload_16 = 0x6364;
    const uint8_t addr[4] = {10, 0, 0, 1};
    memcpy(&p->ip_addr, addr, 4);
    p->AUTH = 0x00010027;

    const uint8_t want[QLN_MIN_LEN_PING] = {2,    7,    2,    0,                              // cmd link priority nop
                                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // client_id
                                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,   // ts_send
                                            0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,   // ts_recv
                                            0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,   // local_bytes_sent
                                            0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41,   // remote_bytes_recv
                                            0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51,   // sq_raid
                                            0x62, 0x61, 0x64, 0x63,                           // drops16 upload16
                                            10,   0,    0,    1,                              // ip_addr
                                            0x27, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};  // AUTH
    EXPECT_EQ(0, memcmp(b, want, sizeof(want)));
}

// The 24-bit byte counter sits in bytes 5-7 and does not spill into thread_id.
TEST(WireLayout, DataHeaderBitExact) {
    uint8_t b[QLN_MIN_LEN_ACK];
    memset(b, 0, sizeof(b));
    DATA_ACK *a = (DATA_ACK *)b;
    a->data.cmd = QLN_CMD_DATA_ACK | QLN_CMD_TAP_FLAG;
    a->data.sq_raid = 0xA1A2;
    a->data.sq_thread = 0xB1B2;
    volatile uint32_t wide = 0x12C1C2C3;
    a->data.sq_bytes = wide;  // only the low 24 bits travel
    a->data.thread_id = INVALID_THREAD_ID;
    a->data.ts_local = 0xD1D2;
    a->sq_remote = 0xE1E2E3E4;
    a->remote_drops_float = 1.0f;  // 0x3F800000

    const uint8_t want[QLN_MIN_LEN_ACK] = {0x85, 0xA2, 0xA1, 0xB2, 0xB1, 0xC3, 0xC2, 0xC1, 0xFF, 0xD2,
                                           0xD1, 0xE4, 0xE3, 0xE2, 0xE1, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(0, memcmp(b, want, sizeof(want)));
    EXPECT_EQ(0xC1C2C3u, (unsigned)a->data.sq_bytes);

    // Reading an unaligned header from arbitrary bytes gives the same fields back.
    uint8_t shifted[1 + QLN_MIN_LEN_ACK];
    memcpy(shifted + 1, want, sizeof(want));
    const DATA_PKT *d = (const DATA_PKT *)(shifted + 1);
    EXPECT_EQ(0xA1A2, d->sq_raid);
    EXPECT_EQ(0xB1B2, d->sq_thread);
    EXPECT_EQ(0xC1C2C3u, (unsigned)d->sq_bytes);
    EXPECT_EQ(255, d->thread_id);
    EXPECT_EQ(0xD1D2, d->ts_local);
}

TEST(WireLayout, RaidHeader) {
    uint8_t b[8];
    RAID_HDR *h = (RAID_HDR *)b;
    h->sq_thread = 0x0102;
    h->len = 1400;  // 0x0578
    h->thread_id = 31;
    h->is_tap = 1;
    h->ts_local = 0xFFFE;
    const uint8_t want[8] = {0x02, 0x01, 0x78, 0x05, 31, 1, 0xFE, 0xFF};
    EXPECT_EQ(0, memcmp(b, want, 8));
}

struct LossCase {
    float drops, speed;
    uint16_t want_drops16, want_upload16;
    float back_drops, back_speed;
};

// 16-bit form: scaled, truncated and held to 0..65535 instead of wrapping.
TEST(LossRateField, SixteenBitForm) {
    const LossCase cases[] = {
        {70000, 80000000, 700, 65535, 70000, 65535000},  // speed held, not wrapped
        {-5, 1e9f, 0, 65535, 0, 65535000},               // negative drops go out as 0
        {199.9f, 1999.9f, 1, 1, 100, 1000},              // truncation, not rounding
        {0, 0, 0, 0, 0, 0},
        {NAN, NAN, 0, 0, 0, 0},
        {6553500, 65535000, 65535, 65535, 6553500, 65535000},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const LossCase &c = cases[i];
        uint8_t f[4];
        Put_Loss_Rate(f, 1, c.drops, c.speed, 1);
        EXPECT_EQ(c.want_drops16, f[0] | f[1] << 8) << "row " << i;
        EXPECT_EQ(c.want_upload16, f[2] | f[3] << 8) << "row " << i;
        float d = -1, s = -1;
        Get_Loss_Rate(f, 1, &d, &s);
        EXPECT_FLOAT_EQ(c.back_drops, d) << "row " << i;
        EXPECT_FLOAT_EQ(c.back_speed, s) << "row " << i;
    }
}

// Float form: a ping clamps negative and NaN to 0, a data-carrying ack does not;
// the receiver leaves the real speed alone.
TEST(LossRateField, FloatForm) {
    uint8_t f[4];
    float d, s;
    Put_Loss_Rate(f, 0, 1234.5f, 99999, 1);
    s = 77;
    Get_Loss_Rate(f, 0, &d, &s);
    EXPECT_FLOAT_EQ(1234.5f, d);
    EXPECT_FLOAT_EQ(77, s);

    Put_Loss_Rate(f, 0, -3.0f, 0, 1);
    Get_Loss_Rate(f, 0, &d, &s);
    EXPECT_FLOAT_EQ(0, d);
    Put_Loss_Rate(f, 0, NAN, 0, 1);
    Get_Loss_Rate(f, 0, &d, &s);
    EXPECT_FLOAT_EQ(0, d);

    Put_Loss_Rate(f, 0, -3.0f, 0, 0);
    Get_Loss_Rate(f, 0, &d, &s);
    EXPECT_FLOAT_EQ(-3.0f, d);
}
