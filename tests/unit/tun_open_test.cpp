// Local TUN/TAP opening and the interface requests, on real devices in the
// test's own network namespace.
#include "devices/tun_open.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

class TunOpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("ip link set lo up"), 0);
    }
};

// One interface request through a socket; false when it fails.
bool query(unsigned long request, const char *name, struct ifreq *ifr) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(s, request, ifr) == 0;
    close(s);
    return ok;
}
unsigned flags_of(const char *name) {
    struct ifreq ifr;
    return query(SIOCGIFFLAGS, name, &ifr) ? (unsigned short)ifr.ifr_flags : 0;
}
uint32_t inet_of(unsigned long request, const char *name) {
    struct ifreq ifr;
    if (!query(request, name, &ifr)) return 0;
    return ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr;
}
int mtu_of(const char *name) {
    struct ifreq ifr;
    return query(SIOCGIFMTU, name, &ifr) ? ifr.ifr_mtu : -1;
}
// The lowest free descriptor: shows whether a call left one open.
int next_fd() {
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST_F(TunOpenTest, OpensTunAndTapUpWithoutPacketInformation) {
    struct Case {
        bool tap;
        const char *name;
        int flags;
    } cases[] = {{false, "bht0", 0x3001}, {true, "bhp0", 0x3002}};
    for (const Case &c : cases) {
        int fd = c.tap ? OpenTAP(c.name) : OpenTUN(c.name);
        ASSERT_GE(fd, 0) << c.name;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ASSERT_EQ(ioctl(fd, TUNGETIFF, &ifr), 0);
        EXPECT_EQ(ifr.ifr_flags & 0x3003, c.flags) << c.name;
        EXPECT_STREQ(ifr.ifr_name, c.name);
        EXPECT_EQ(flags_of(c.name) & IFF_UP, (unsigned)IFF_UP) << c.name;
        close(fd);
    }
}

TEST_F(TunOpenTest, NameIsCutToFifteenCharacters) {
    int fd = OpenTUN("abcdefghijklmnopqrst");
    ASSERT_GE(fd, 0);
    EXPECT_NE(if_nametoindex("abcdefghijklmno"), 0u);
    close(fd);
}

TEST_F(TunOpenTest, EmptyNameOrFailedAttachGivesMinusOneAndLeavesNoDescriptor) {
    int before = next_fd();
    EXPECT_EQ(OpenTUN(""), -1);
    EXPECT_EQ(OpenTAP(""), -1);
    EXPECT_EQ(OpenTUN(nullptr), -1);
    EXPECT_EQ(next_fd(), before);

    // A TAP interface of that name exists: attaching it as TUN fails.
    int tap = OpenTAP("bhp1");
    ASSERT_GE(tap, 0);
    before = next_fd();
    EXPECT_EQ(OpenTUN("bhp1"), -1);
    EXPECT_EQ(next_fd(), before);
    close(tap);
}

TEST_F(TunOpenTest, HardwareAddressOnlyForEthernetInterfaces) {
    int tap = OpenTAP("bhp2");
    int tun = OpenTUN("bht2");
    ASSERT_GE(tap, 0);
    ASSERT_GE(tun, 0);
    ASSERT_EQ(system("ip link set dev bhp2 address 02:11:22:33:44:55"), 0);
    uint64_t mac = Fill_HW_address("bhp2");
    const uint8_t wire[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
    EXPECT_EQ(memcmp(&mac, wire, 8), 0);
    EXPECT_EQ(Fill_HW_address("bht2"), 0u);
    EXPECT_EQ(Fill_HW_address("lo"), 0u);  // loopback is not Ethernet-type
    EXPECT_EQ(Fill_HW_address("nosuchif"), 0u);
    close(tap);
    close(tun);
}

TEST_F(TunOpenTest, AddressMaskAndUp) {
    int fd = OpenTUN("bht3");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Get_IP_Addr("bht3"), 0u);  // none yet
    EXPECT_EQ(Set_IP_Addr("bht3", inet_addr("10.9.8.7"), inet_addr("255.255.255.0")), 0);
    EXPECT_EQ(Get_IP_Addr("bht3"), inet_addr("10.9.8.7"));
    EXPECT_EQ(inet_of(SIOCGIFNETMASK, "bht3"), inet_addr("255.255.255.0"));

    // Address 0 leaves the address alone but still brings the interface up.
    ASSERT_EQ(system("ip link set bht3 down"), 0);
    ASSERT_EQ(flags_of("bht3") & IFF_UP, 0u);
    EXPECT_EQ(Set_IP_Addr("bht3", 0, 0), 0);
    EXPECT_EQ(flags_of("bht3") & IFF_UP, (unsigned)IFF_UP);
    EXPECT_EQ(Get_IP_Addr("bht3"), inet_addr("10.9.8.7"));

    // Errors are ignored.
    EXPECT_EQ(Set_IP_Addr("nosuchif", inet_addr("10.1.1.1"), inet_addr("255.0.0.0")), 0);
    EXPECT_EQ(Get_IP_Addr("nosuchif"), 0u);
    close(fd);
}

TEST_F(TunOpenTest, MtuIsSetAndBadValuesIgnored) {
    int fd = OpenTAP("bhp4");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Set_MTU("bhp4", 1400), 0);
    EXPECT_EQ(mtu_of("bhp4"), 1400);
    EXPECT_EQ(Set_MTU("bhp4", 10), 0);  // below the minimum: refused by the kernel
    EXPECT_EQ(mtu_of("bhp4"), 1400);
    EXPECT_EQ(Set_MTU("nosuchif", 1400), 0);
    close(fd);
}

// The reader's backlog is raised to the asked length, a longer one is left
// as it is, and an interface that does not exist gives -1.
TEST_F(TunOpenTest, TransmitQueueIsRaisedNeverLowered) {
    int fd = OpenTUN("bhp5");
    ASSERT_GE(fd, 0);
    struct ifreq ifr;
    EXPECT_EQ(Raise_Tx_Queue_Len("bhp5", 2048), 2048);
    ASSERT_TRUE(query(SIOCGIFTXQLEN, "bhp5", &ifr));
    EXPECT_EQ(ifr.ifr_qlen, 2048);
    EXPECT_EQ(Raise_Tx_Queue_Len("bhp5", 1000), 2048);
    ASSERT_TRUE(query(SIOCGIFTXQLEN, "bhp5", &ifr));
    EXPECT_EQ(ifr.ifr_qlen, 2048);
    EXPECT_EQ(Raise_Tx_Queue_Len("nosuchif", 2048), -1);
    close(fd);
}

}  // namespace
