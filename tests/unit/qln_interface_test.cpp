// Maker's driver interface: the test plays the driver behind the control
// call (the device node is the ordinary /dev/net/tun, so the interface
// really exists) and checks the records byte for byte.
#include "devices/qln_interface.h"

#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "devices/qln_tun.h"
#include "runtime/globals.h"

namespace {

// The played driver: what it was sent and how it answers.
struct FakeDriver {
    int calls = 0;
    int last_fd = -1;
    unsigned long last_request = 0;
    std::vector<uint8_t> sent;  // the 40-byte buffer as handed over
    int result = 0;             // the call's return value
    uint8_t answer_cmd = QLN_IFACE_CMD_ID_ACK;
    uint8_t answer_id = 7;
    uint32_t answer_version = 0x00010001;
};
// One shared instance, because fake_ctrl receives only the call's own arguments and has nowhere
// else to keep state. Tests assign a fresh FakeDriver() before each scenario so that counts and
// answers don't carry over.
FakeDriver driver;

// Records the call, then answers in place: request and reply share one buffer, so the bytes must
// be copied into sent before the reply overwrites them.
int fake_ctrl(int fd, unsigned long request, void *buf) {
    driver.calls++;
    driver.last_fd = fd;
    driver.last_request = request;
    uint8_t *b = (uint8_t *)buf;
    driver.sent.assign(b, b + QLN_CTRL_BUF_LEN);
    // A failing call leaves the buffer untouched, so the code under test finds its own request
    // there and no answer.
    if (driver.result < 0) return driver.result;
    if (b[1] == QLN_IFACE_CMD_ID_REQ) {
        QLN_IFACE_ID ack = {driver.answer_cmd, driver.answer_id, driver.answer_version};
        // The reply starts at b + 1, behind the length byte, which stays as the sender wrote it.
        memcpy(b + 1, &ack, sizeof(ack));
    }
    return driver.result;
}

// Asks the kernel rather than the code under test. A failed query gives 0, which reads as "not
// up".
unsigned interface_flags(const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // ifr_flags is a signed short; the cast stops a set top bit from spreading into the upper half
    // of the result.
    unsigned flags = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 ? (unsigned short)ifr.ifr_flags : 0;
    close(s);
    return flags;
}

class QlnInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Own network namespace: the interfaces made here never reach the host.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // A new network namespace starts with its loopback interface down.
        ASSERT_EQ(system("ip link set lo up"), 0);
        // Both hooks are globals that outlive a test, so they are set again each time; one test
        // points the path at a missing device.
        qln_ctrl_call = fake_ctrl;
        qln_device_path = "/dev/net/tun";
    }
};

TEST_F(QlnInterfaceTest, IdRequestBytesAndAnswers) {
    struct Case {
        int result;
        uint8_t cmd;
        uint32_t version;
        int expect_id;
        int expect_v;
        const char *printed;
    } cases[] = {
        {0, QLN_IFACE_CMD_ID_ACK, 0x00010001, 7, 0x00010001, "Got quillon_dev_id 7 V=00010001\n"},
        {0, QLN_IFACE_CMD_ID_ACK, 0x00010000, 7, 0x00010000, "Got quillon_dev_id 7 V=00010000\n"},
        {0, QLN_IFACE_CMD_NACK, 0x00020000, -1, 0, ""},
        {-1, QLN_IFACE_CMD_ID_ACK, 0x00020000, -1, 0, ""},
    };
    for (const Case &c : cases) {
        driver = FakeDriver();
        driver.result = c.result;
        driver.answer_cmd = c.cmd;
        driver.answer_version = c.version;
        // A value no case expects, which proves that v is written even on failure, where it must
        // become 0.
        int v = 12345;
        testing::internal::CaptureStdout();
        int id = Get_Quillon_ID(41, &v);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(id, c.expect_id);
        EXPECT_EQ(v, c.expect_v);
        ASSERT_EQ(driver.calls, 1);
        EXPECT_EQ(driver.last_fd, 41);
        EXPECT_EQ(driver.last_request, (unsigned long)_IOW('T', 254, int));
        // Length 6 counts the record without the length byte itself: command, id 255 and a
        // four-byte version of zero.
        const uint8_t head[] = {6, QLN_IFACE_CMD_ID_REQ, 255, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(driver.sent.data(), head, sizeof(head)), 0);
    }
}

TEST_F(QlnInterfaceTest, OpenThroughTheDriverAttachesBringsUpAndTakesTheId) {
    struct Case {
        bool tap;
        const char *name;
    } cases[] = {{false, "qlnt0"}, {true, "qlnp0"}};
    for (const Case &c : cases) {
        driver = FakeDriver();
        // Different ids for the two kinds show that the id comes from the driver's answer.
        driver.answer_id = c.tap ? 4 : 3;
        int id = -9, v = 0;
        testing::internal::CaptureStdout();
        int fd = c.tap ? OpenTAP_qln(c.name, &id, &v) : OpenTUN_qln(c.name, &id, &v);
        testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(id, c.tap ? 4 : 3);
        EXPECT_EQ(v, 0x00010001);
        EXPECT_EQ(driver.last_fd, fd);
        EXPECT_EQ(interface_flags(c.name) & 0x1u, 0x1u) << "interface up";
        // The type the device was attached as.
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ASSERT_EQ(ioctl(fd, TUNGETIFF, &ifr), 0);
        // The low two bits tell TUN (1) from TAP (2); the 0x3000 bits must be set for both.
        EXPECT_EQ(ifr.ifr_flags & 0x3003, c.tap ? 0x3002 : 0x3001);
        close(fd);
    }
}

// A failed id query doesn't fail the open: the caller still gets a usable descriptor, keeps its
// old id and sees version 0.
TEST_F(QlnInterfaceTest, DescriptorIsReturnedWhenTheIdQueryFails) {
    driver = FakeDriver();
    driver.result = -1;
    int id = -2, v = 99;
    int fd = OpenTUN_qln("qlnt1", &id, &v);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(id, -2);  // left as it was
    EXPECT_EQ(v, 0);
    close(fd);
}

TEST_F(QlnInterfaceTest, NoNameOrNoDriverGivesMinusOne) {
    driver = FakeDriver();
    int id = -2, v = 5;
    // The device path is still valid here, so these two failures can only come from the name.
    EXPECT_EQ(OpenTUN_qln("", &id, &v), -1);
    EXPECT_EQ(OpenTAP_qln(nullptr, &id, &v), -1);
    EXPECT_EQ(driver.calls, 0);
    qln_device_path = "/nonexistent/quillon";
    EXPECT_EQ(OpenTUN_qln("qlnt2", &id, &v), -1);
    EXPECT_EQ(OpenTAP_qln("qlnp2", &id, &v), -1);
    EXPECT_EQ(driver.calls, 0);
    EXPECT_EQ(id, -2);
    // Index 0 means that no such interface exists.
    EXPECT_EQ(if_nametoindex("qlnt2"), 0u);
}

// Byte 0 is the length, byte 1 the command, bytes 2 and 3 the local TUN and TAP ids, and the
// uplink ids follow from byte 4. A negative id is sent as 0xFF.
TEST_F(QlnInterfaceTest, AssociationRecordBytes) {
    struct Case {
        int tun_id, tap_id, tun, tap;
        int pool;  // uplink devices in the pool; ids 10 + i, the second without an id
        int expect_fd;
        std::vector<uint8_t> head;  // length byte and the record
    } cases[] = {
        {3, -3, 50, 51, 3, 50, {21, 5, 3, 0xFF, 10, 0xFF, 12}},
        {-2, 6, -1, 52, 1, 52, {21, 5, 0xFF, 6, 10}},
        {0, 1, 53, 54, 0, 53, {21, 5, 0, 1}},
    };
    for (const Case &c : cases) {
        driver = FakeDriver();
        quillon_tun_id = c.tun_id;
        quillon_tap_id = c.tap_id;
        tun_fd = c.tun;
        tap_fd = c.tap;
        max_tun = c.pool;
        // With a pool of 3 the ids are 10, -1, 12. The middle one still takes its slot as 0xFF, so
        // an uplink's position matches its pool index.
        for (int i = 0; i < c.pool; i++) tun_pool[i].quillon_id = i == 1 ? -1 : 10 + i;
        Inform_Qln_Associates();
        ASSERT_EQ(driver.calls, 1);
        EXPECT_EQ(driver.last_fd, c.expect_fd);
        // Unused bytes, up to the end of the buffer, must be 0xFF.
        std::vector<uint8_t> expected(QLN_CTRL_BUF_LEN, 0xFF);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        EXPECT_EQ(driver.sent, expected);
    }
    // No driver device among the local ones: nothing is sent.
    driver = FakeDriver();
    // tun_fd and tap_fd still hold the last row's values, so it is the negative ids alone that
    // suppress the call.
    quillon_tun_id = -2;
    quillon_tap_id = -3;
    Inform_Qln_Associates();
    EXPECT_EQ(driver.calls, 0);
}

TEST_F(QlnInterfaceTest, AssociationListsAtMostSixteenUplinks) {
    // The pool holds 8 devices; only the first max_tun (at most 16) count.
    driver = FakeDriver();
    quillon_tun_id = 1;
    tun_fd = 60;
    max_tun = MAX_TUN;
    for (int i = 0; i < MAX_TUN; i++) tun_pool[i].quillon_id = 20 + i;
    Inform_Qln_Associates();
    ASSERT_EQ(driver.calls, 1);
    for (int i = 0; i < MAX_TUN; i++) EXPECT_EQ(driver.sent[4 + i], 20 + i);
    // Index 21 is the last byte covered by the record length of 21, so this checks every slot left
    // over after the pool.
    for (int i = MAX_TUN; i < 18; i++) EXPECT_EQ(driver.sent[4 + i], 0xFF);
}

// The fields add up to 4 + 16 + 8 + 6 = 34 bytes, the expected length byte; alignment padding
// would change it and shift the fields.
TEST_F(QlnInterfaceTest, NatRecordIsPackedLittleEndian) {
    QLN_IFACE_NAT rec;
    rec.cmd = QLN_IFACE_CMD_SET_NAT_REQ;
    rec.id_src = 1;
    rec.id_dst = 2;
    rec.ip_proto = 17;
    rec.src_addr = 0x0100000a;  // 10.0.0.1 as held in the packet
    rec.dst_addr = 0x08080808;
    rec.src_addr_ = 0x08080808;
    rec.dst_addr_ = 0x0200a8c0;  // 192.168.0.2
    // Ports go out low byte first, so 0x1234 appears as 0x34, 0x12.
    rec.src_port = 0x1234;
    rec.dst_port = 53;
    rec.src_port_ = 53;
    rec.dst_port_ = 0xabcd;
    rec.exp_ts = 180;
    rec.extend_ts = 180;
    rec.inform_ts = 1;
    driver = FakeDriver();
    EXPECT_EQ(Send_Qln_Record(70, &rec, sizeof(rec)), 0);
    const uint8_t expected[] = {34,   3, 1, 2,    17,   10, 0, 0,  1, 8,    8,    8,   8, 8,   8, 8, 8, 0xc0,
                                0xa8, 0, 2, 0x34, 0x12, 53, 0, 53, 0, 0xcd, 0xab, 180, 0, 180, 0, 1, 0, 0xFF};
    ASSERT_EQ(driver.sent.size(), (size_t)QLN_CTRL_BUF_LEN);
    EXPECT_EQ(memcmp(driver.sent.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(driver.last_fd, 70);
    // 40 record bytes plus the length byte would need 41.
    EXPECT_EQ(Send_Qln_Record(70, &rec, 40), -1);  // does not fit the buffer
}

}  // namespace
