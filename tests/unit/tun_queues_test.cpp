// Multi-queue TUN devices: the choice of a queue per flow, and real devices
// with several queues in the test's own network namespace.
#include "devices/tun_queues.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "devices/tun_open.h"
#include "support/packet_builders.h"

namespace {

class TunQueuesTest : public ::testing::Test {
  protected:
    void SetUp() override { Tun_Queues_Reset_For_Test(); }
    void TearDown() override { Tun_Queues_Reset_For_Test(); }
};

const int FAKE[4] = {100, 101, 102, 103};  // descriptors that are only table entries here

std::vector<uint8_t> udp(const char *src, const char *dst, int sport, int dport) {
    pb::Ip ip;
    ip.src = inet_addr(src);
    ip.dst = inet_addr(dst);
    return pb::udp(ip, (uint16_t)sport, (uint16_t)dport, pb::Bytes(40, 0x11));
}

// Makes p a fragment: more fragments follow (first) or it lies at an offset.
void make_fragment(std::vector<uint8_t> &p, bool first) {
    p[6] = first ? 0x20 : 0x00;
    p[7] = first ? 0x00 : 0xB9;  // offset 185 * 8 bytes
    pb::ref_fix_ipv4_checksum(p.data());
}

TEST_F(TunQueuesTest, UnregisteredOrSingleDescriptorIsItsOwnQueue) {
    std::vector<uint8_t> p = udp("10.0.0.1", "10.0.0.2", 1, 2);
    EXPECT_EQ(Tun_Queues_Count(7), 1);
    EXPECT_EQ(Tun_Queue_Fd(7, 0), 7);
    EXPECT_EQ(Tun_Queue_Fd(7, 3), 7);
    EXPECT_EQ(Tun_Queue_Primary(7), 7);
    EXPECT_EQ(Tun_Queue_For_Packet(7, p.data(), (int)p.size(), true), 7);
    const int one[1] = {9};
    Tun_Queues_Set(one, 1);
    EXPECT_EQ(Tun_Queue_For_Packet(9, p.data(), (int)p.size(), true), 9);

    Tun_Queues_Set(FAKE, 4);
    EXPECT_EQ(Tun_Queues_Count(100), 4);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(Tun_Queue_Fd(100, q), FAKE[q]);
        EXPECT_EQ(Tun_Queue_Primary(FAKE[q]), 100);
    }
    EXPECT_EQ(Tun_Queue_Fd(100, 4), 100);  // out of range: the first
    EXPECT_EQ(Tun_Queues_Count(101), 1);   // a later queue is no device of its own
    // Too short to read addresses from, or not IPv4: the first queue.
    EXPECT_EQ(Tun_Queue_For_Packet(100, p.data(), 19, true), 100);
    std::vector<uint8_t> v6 = p;
    v6[0] = 0x60;
    EXPECT_EQ(Tun_Queue_For_Packet(100, v6.data(), (int)v6.size(), true), 100);
}

// The order of a flow is kept only if every one of its packets goes to the
// same queue: the same packet always, the fragments of one datagram with the
// address choice (their later pieces carry no ports), and ports counted only
// where asked for.
TEST_F(TunQueuesTest, FlowsKeepTheirQueue) {
    Tun_Queues_Set(FAKE, 4);
    std::set<int> by_port;
    for (int sp = 1000; sp < 1064; sp++) {
        std::vector<uint8_t> p = udp("10.9.0.1", "10.9.0.2", sp, 5000);
        const int q = Tun_Queue_For_Packet(100, p.data(), (int)p.size(), true);
        EXPECT_EQ(Tun_Queue_For_Packet(100, p.data(), (int)p.size(), true), q);
        by_port.insert(q);
        const int by_addr = Tun_Queue_For_Packet(100, p.data(), (int)p.size(), false);
        for (bool first : {true, false}) {
            std::vector<uint8_t> f = p;
            make_fragment(f, first);
            f[20] ^= 0x5A;  // a later fragment's "ports" are payload bytes
            EXPECT_EQ(Tun_Queue_For_Packet(100, f.data(), (int)f.size(), true), by_addr) << sp << first;
            EXPECT_EQ(Tun_Queue_For_Packet(100, f.data(), (int)f.size(), false), by_addr) << sp << first;
        }
    }
    EXPECT_GT(by_port.size(), 1u) << "ports take no part in the choice";
    std::set<int> without_ports;
    for (int sp = 1000; sp < 1064; sp++) {
        std::vector<uint8_t> p = udp("10.9.0.1", "10.9.0.2", sp, 5000);
        without_ports.insert(Tun_Queue_For_Packet(100, p.data(), (int)p.size(), false));
    }
    EXPECT_EQ(without_ports.size(), 1u);
}

// Clients on neighbouring tunnel addresses, each talking to the server's
// address, are spread over every queue (the many-clients benchmark's plan).
TEST_F(TunQueuesTest, NeighbouringClientsUseEveryQueue) {
    Tun_Queues_Set(FAKE, 4);
    std::map<int, int> use;
    for (int j = 1; j <= 16; j++) {
        std::string a = "10.200.0." + std::to_string(1 + j);
        std::vector<uint8_t> up = udp(a.c_str(), "10.200.0.1", 40000, 5201);
        use[Tun_Queue_For_Packet(100, up.data(), (int)up.size(), false)]++;
    }
    EXPECT_EQ(use.size(), 4u);
    for (auto &u : use) EXPECT_LE(u.second, 8) << "queue " << u.first;
}

TEST(TunQueuesWanted, ZeroIsOnePerCpuWithinBounds) {
    const int saved = TUN_QUEUES;
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int cpus = CPU_COUNT(&set);
    struct {
        int setting, want;
    } cases[] = {{1, 1},
                 {3, 3},
                 {MAX_TUN_QUEUES + 5, MAX_TUN_QUEUES},
                 {0, cpus < TUN_QUEUES_AUTO_MAX ? cpus : TUN_QUEUES_AUTO_MAX},
                 {-2, cpus < TUN_QUEUES_AUTO_MAX ? cpus : TUN_QUEUES_AUTO_MAX}};
    for (auto &c : cases) {
        TUN_QUEUES = c.setting;
        EXPECT_EQ(Tun_Queues_Wanted(), c.want) << c.setting;
    }
    TUN_QUEUES = saved;
}

// Real devices, in a namespace of the test's own.
class TunQueuesDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("ip link set lo up"), 0);
    }
};

int ifflags(int fd) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    return ioctl(fd, TUNGETIFF, &ifr) == 0 ? ifr.ifr_flags : -1;
}

TEST_F(TunQueuesDeviceTest, OneQueueIsThePlainDeviceAndSeveralAreMultiQueue) {
    int fds[MAX_TUN_QUEUES];
    ASSERT_EQ(OpenTUN_Queues("bhq1", 1, fds), 1);
    EXPECT_EQ(ifflags(fds[0]) & (IFF_MULTI_QUEUE | 0x3003), 0x3001);
    close(fds[0]);

    ASSERT_EQ(OpenTUN_Queues("bhq4", 4, fds), 4);
    for (int q = 0; q < 4; q++) EXPECT_EQ(ifflags(fds[q]) & (IFF_MULTI_QUEUE | 0x3003), IFF_MULTI_QUEUE | 0x3001) << q;
    for (int q = 0; q < 4; q++) close(fds[q]);

    int vnet = -1;
    unsigned offloads = 0;
    ASSERT_EQ(OpenTUN_Queues("bhqv", 3, fds, &vnet, &offloads), 3);
    EXPECT_EQ(vnet, TUN_VNET_HDR_LEN);
    EXPECT_NE(offloads & TUN_F_CSUM, 0u);
    for (int q = 0; q < 3; q++) EXPECT_NE(ifflags(fds[q]) & IFF_VNET_HDR, 0) << q;
    for (int q = 0; q < 3; q++) close(fds[q]);
}

// A persistent device made with one queue cannot take more: the opening
// falls back to it instead of failing.
TEST_F(TunQueuesDeviceTest, PersistentSingleQueueDeviceIsOpenedAsItIs) {
    ASSERT_EQ(system("ip tuntap add dev bhqp mode tun"), 0);
    int fds[MAX_TUN_QUEUES];
    ASSERT_EQ(OpenTUN_Queues("bhqp", 4, fds), 1);
    EXPECT_EQ(ifflags(fds[0]) & IFF_MULTI_QUEUE, 0);
    close(fds[0]);
    ASSERT_EQ(system("ip tuntap del dev bhqp mode tun"), 0);
}

// The kernel spreads flows sent into the device over its queues: every
// datagram is read exactly once from one of them, more than one queue is
// used, and each flow arrives whole on one queue, in order.
TEST_F(TunQueuesDeviceTest, KernelSpreadsFlowsAndKeepsEachInOrder) {
    int fds[MAX_TUN_QUEUES];
    ASSERT_EQ(OpenTUN_Queues("bhqk", 4, fds), 4);
    ASSERT_EQ(system("ip addr add 10.77.0.1/24 dev bhqk && ip link set bhqk up"), 0);
    for (int q = 0; q < 4; q++) fcntl(fds[q], F_SETFL, fcntl(fds[q], F_GETFL) | O_NONBLOCK);

    const int FLOWS = 32, PER_FLOW = 8;
    std::vector<int> socks;
    for (int f = 0; f < FLOWS; f++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("10.77.0.1");
        a.sin_port = htons((uint16_t)(30000 + f));
        ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
        socks.push_back(s);
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("10.77.0.2");
    to.sin_port = htons(9);
    std::map<int, std::vector<int>> seen;  // source port -> numbers, in reading order
    std::map<int, int> queue_of;           // source port -> queue
    std::set<int> used;
    int got = 0;
    auto drain = [&]() {
        uint8_t buf[2048];
        for (int q = 0; q < 4; q++) {
            for (;;) {
                ssize_t n = read(fds[q], buf, sizeof(buf));
                if (n < 0) break;
                if (n < 28 || buf[0] != 0x45 || buf[9] != 17) continue;  // router solicitations and the like
                const int sport = buf[20] << 8 | buf[21];
                if (sport < 30000 || sport >= 30000 + FLOWS) continue;
                seen[sport].push_back(buf[28]);
                if (queue_of.count(sport)) {
                    EXPECT_EQ(queue_of[sport], q) << "flow " << sport << " changed queue";
                }
                queue_of[sport] = q;
                used.insert(q);
                got++;
            }
        }
    };
    for (int k = 0; k < PER_FLOW; k++) {
        for (int f = 0; f < FLOWS; f++) {
            uint8_t b = (uint8_t)k;
            ASSERT_EQ(sendto(socks[f], &b, 1, 0, (struct sockaddr *)&to, sizeof(to)), 1);
        }
        drain();
    }
    for (int i = 0; i < 50 && got < FLOWS * PER_FLOW; i++) {
        usleep(10000);
        drain();
    }
    EXPECT_EQ(got, FLOWS * PER_FLOW);
    EXPECT_GT(used.size(), 1u);
    for (auto &s : seen) {
        ASSERT_EQ(s.second.size(), (size_t)PER_FLOW) << s.first;
        for (int k = 0; k < PER_FLOW; k++) EXPECT_EQ(s.second[k], k) << s.first;
    }
    for (int s : socks) close(s);
    for (int q = 0; q < 4; q++) close(fds[q]);
}

}  // namespace
