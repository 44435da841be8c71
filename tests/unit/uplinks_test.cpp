// Uplink registration (TUN, TAP, raw), matching of packets to server links,
// and the receive loop on real devices in a private namespace: what it hands
// to the tunnel layer, what it drops, the NAT reply path, the reopen of a
// vanished raw device and the end of the process on a failing TUN uplink.
#include "devices/uplinks.h"

#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices_fixture.h"
#include "runtime/drops.h"
#include "runtime/globals.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

uint32_t A(const char *s) { return inet_addr(s); }

std::string ip_json(const char *dev) { return sh_out(std::string("ip -j addr show dev ") + dev); }

int fake_driver_id = 7;
uint32_t fake_driver_version = 0;
int fake_driver(int, unsigned long, void *b) {
    uint8_t *buf = (uint8_t *)b;
    QLN_IFACE_ID ack = {QLN_IFACE_CMD_ID_ACK, (uint8_t)fake_driver_id, fake_driver_version};
    memcpy(buf + 1, &ack, sizeof(ack));
    return 0;
}

}  // namespace

// A TUN and a TAP uplink are opened with their address, mask and up flag as
// the kernel reports them; the same name gives the same entry; a full pool
// and an unopenable name give -1.
TEST(SetTunTap, OpensConfiguresAndRegisters) {
    REQUIRE_PRIVATE_NETNS();
    testing::internal::CaptureStdout();
    int t = Set_TUN("bhup0", "10.70.0.1", "255.255.255.0");
    int p = Set_TAP("bhup1", "10.71.0.1", "255.255.0.0");
    int again = Set_TUN("bhup0", "10.99.0.1", "255.0.0.0");
    int none = Set_TAP("", "10.72.0.1", "255.255.255.0");
    int bare = Set_TUN("bhup2", "", "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "init tun bhup0\ninit tap bhup1\ninit tun bhup0\ninit tap \ninit tun bhup2\n");
    ASSERT_EQ(t, 0);
    ASSERT_EQ(p, 1);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(bare, 2);
    EXPECT_EQ(max_tun, 3);

    EXPECT_EQ(tun_pool[0].link_type, LINK_TYPE_TUN);
    EXPECT_EQ(tun_pool[0].mac, 0u);
    EXPECT_STREQ(tun_pool[0].tun_name, "bhup0");
    EXPECT_EQ(tun_pool[0].quillon_id, -1);
    EXPECT_GE(tun_pool[0].fd, 0);
    EXPECT_EQ(tun_pool[1].link_type, LINK_TYPE_TAP);
    uint8_t m[8];
    memcpy(m, &tun_pool[1].mac, 8);
    EXPECT_EQ(m[0] & 3, 2) << "generated unicast, locally administered MAC";

    struct Row {
        const char *dev, *local, *prefix;
    } rows[] = {{"bhup0", "\"local\":\"10.70.0.1\"", "\"prefixlen\":24"},
                {"bhup1", "\"local\":\"10.71.0.1\"", "\"prefixlen\":16"}};
    for (const Row &r : rows) {
        std::string j = ip_json(r.dev);
        EXPECT_NE(j.find(r.local), std::string::npos) << j;
        EXPECT_NE(j.find(r.prefix), std::string::npos) << j;
        EXPECT_NE(j.find("\"UP\""), std::string::npos) << j;
        EXPECT_NE(j.find("\"mtu\":1500"), std::string::npos) << j;
    }
    // The second declaration of bhup0 changed nothing.
    EXPECT_EQ(ip_json("bhup0").find("10.99.0.1"), std::string::npos);
    // No address given: the interface is still brought up.
    std::string j = ip_json("bhup2");
    EXPECT_NE(j.find("\"UP\""), std::string::npos) << j;
    EXPECT_EQ(j.find("\"family\":\"inet\""), std::string::npos) << j;

    max_tun = MAX_TUN;
    EXPECT_EQ(Set_TUN("bhup3", "", ""), -1);
    EXPECT_EQ(Set_RAW("lo"), -1);
}

// The maker's driver is tried first: an answer with a version above 0x10000
// keeps its descriptor and id; an older version is refused with its message
// and the ordinary driver used.
TEST(SetTunTap, MakersDriverFirstAndTooOldVersionRefused) {
    REQUIRE_PRIVATE_NETNS();
    qln_device_path = "/dev/net/tun";  // behaves like the driver's node for the attach
    qln_ctrl_call = fake_driver;
    struct Row {
        uint32_t version;
        int id;
        const char *printed;
    } rows[] = {
        {0x20000, 7, "init tun bhq0\nGot quillon_dev_id 7 V=00020000\n"},
        {0x10000, -1, "init tap bhq1\nGot quillon_dev_id 7 V=00010000\nkernel driver version not supported 00010000\n"},
    };
    int n = 0;
    for (const Row &r : rows) {
        fake_driver_version = r.version;
        testing::internal::CaptureStdout();
        int i = n == 0 ? Set_TUN("bhq0", "10.73.0.1", "255.255.255.0") : Set_TAP("bhq1", "", "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
        ASSERT_EQ(i, n);
        EXPECT_GE(tun_pool[i].fd, 0);
        EXPECT_EQ(tun_pool[i].quillon_id, r.id);
        n++;
    }
}

// Matching a packet to the first server link that accepts it.
TEST(FindBaseLink, MatchTable) {
    auto link = [](int i, int tun, const char *local, int lmin, int lmax, const char *remote, int rmin, int rmax) {
        QLN_LINK &l = qln_links[i];
        l.tun = tun;
        l.local_address = A(local);
        l.local_port_min = lmin, l.local_port_max = lmax;
        l.remote_address = A(remote);
        l.remote_port_min = rmin, l.remote_port_max = rmax;
        if (i >= max_links) max_links = i + 1;
    };
    link(0, 0, "0.0.0.0", 0, 0, "0.0.0.0", 0, 0);                // device 0: anything
    link(1, 1, "10.0.0.1", 4000, 4000, "0.0.0.0", 0, 0);         // device 1: one port on one address
    link(2, 1, "0.0.0.0", 0, 0, "0.0.0.0", 0, 0);                // device 1: the rest
    link(3, 2, "10.0.2.1", 1025, 65500, "1.2.3.4", 5000, 5010);  // device 2: a remote range
    struct Row {
        int tun;
        const char *src;
        int sport;
        const char *dst;
        int dport;
        int expect;
    } rows[] = {
        {0, "9.9.9.9", 1, "8.8.8.8", 2, 0},         {3, "9.9.9.9", 1, "8.8.8.8", 2, -1},
        {1, "9.9.9.9", 1, "10.0.0.1", 4000, 1},     {1, "9.9.9.9", 1, "10.0.0.1", 4001, 2},
        {1, "9.9.9.9", 1, "10.0.0.2", 4000, 2},     {2, "1.2.3.4", 5005, "10.0.2.1", 2000, 3},
        {2, "1.2.3.4", 5011, "10.0.2.1", 2000, -1}, {2, "1.2.3.5", 5005, "10.0.2.1", 2000, -1},
        {2, "1.2.3.4", 5000, "10.0.2.1", 1024, -1}, {2, "1.2.3.4", 5010, "10.0.2.1", 65500, 3},
        {2, "1.2.3.4", 5010, "10.0.2.2", 2000, -1},
    };
    max_qln_servers = 1;
    int n = 0;
    for (const Row &r : rows) {
        IP_ETH_INFO info;
        info.src_addr = A(r.src), info.dst_addr = A(r.dst);
        info.src_port = (uint16_t)r.sport, info.dst_port = (uint16_t)r.dport;
        EXPECT_EQ(Find_Base_Link(r.tun, &info), r.expect) << "row " << n;
        n++;
    }
}

// With several servers the source must be one of the link's servers, address
// and port; the link's own remote range is not tested then.
TEST(FindBaseLink, SeveralServers) {
    QLN_LINK &l = qln_links[0];
    l.tun = 0;
    l.remote_address = A("1.1.1.1");
    l.remote_port_min = l.remote_port_max = 1;  // would refuse every port below
    QLN_LINK &k = qln_links[1];
    k.tun = 0;
    max_links = 2;
    auto set = [](int s, int link, const char *a, int port) {
        QLN_SERVERS_MAT[s * MAX_LINKS + link] = A(a);
        QLN_PORTS_MAT[s * MAX_LINKS + link] = port;
    };
    set(0, 0, "1.1.1.1", 5000);
    set(1, 0, "2.2.2.2", 6000);
    set(2, 0, "3.3.3.3", 7000);  // beyond max_qln_servers
    set(0, 1, "4.4.4.4", 8000);
    set(1, 1, "2.2.2.2", 6001);
    max_qln_servers = 2;
    struct Row {
        const char *src;
        int sport, expect;
    } rows[] = {{"2.2.2.2", 6000, 0}, {"1.1.1.1", 5000, 0}, {"2.2.2.2", 5000, -1}, {"3.3.3.3", 7000, -1},
                {"4.4.4.4", 8000, 1}, {"2.2.2.2", 6001, 1}, {"1.1.1.1", 1, -1}};
    for (const Row &r : rows) {
        IP_ETH_INFO info;
        info.src_addr = A(r.src);
        info.src_port = (uint16_t)r.sport;
        info.dst_port = 4000;
        EXPECT_EQ(Find_Base_Link(0, &info), r.expect) << r.src << ":" << r.sport;
    }
}

namespace {

pb::Ip ip_of(const char *src, const char *dst) {
    pb::Ip ip;
    ip.src = A(src);
    ip.dst = A(dst);
    return ip;
}

}  // namespace

// Frames from the veth peer reach the tunnel layer with the link they matched
// and their transport payload; DNS answers, unmatched packets, IPv6 and runt
// frames are dropped; a DHCP-looking packet not addressed to the device's MAC
// goes through link matching like any other.
TEST(ThreadTunRecv, RawUplinkHandsMatchedPacketsOn) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bhr0", "bhr1");
    ASSERT_TRUE(rig.setup());
    EXPECT_EQ(tun_pool[rig.index].link_type, LINK_TYPE_RAW_ETH);
    EXPECT_EQ(tun_pool[rig.index].mac, pb::mac_value(rig.dev_mac));
    EXPECT_EQ(sh_out("ip -j link show dev bhr0").find("PROMISC") != std::string::npos, true);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "1025:65500", "10.80.0.9", "7000", "", "", "bhr0"), 1);
    ASSERT_EQ(Set_Link(rig.index, "10.80.0.1", "0.0.0.0", "68", "0.0.0.0", "0", "", "", "bhr0"), 1);
    testing::internal::GetCapturedStdout();
    rig.start();

    const pb::Mac dev = rig.dev_mac, peer = rig.peer_mac, other = {0x02, 0, 0, 0, 0, 0x42};
    Bytes p1 = pb::payload_bytes(100, 1), p2 = pb::payload_bytes(60, 2), p3 = pb::payload_bytes(30, 3);
    pb::Tcp tcp;
    tcp.sport = 7000, tcp.dport = 2000, tcp.flags = 0x18;
    std::vector<Bytes> frames = {
        pb::eth(dev, peer, 0x0800, pb::udp(ip_of("10.80.0.9", "10.80.0.1"), 7000, 4000, p1)),  // link 0
        pb::eth(dev, peer, 0x0800, pb::udp(ip_of("10.80.0.9", "10.80.0.1"), 53, 4000, p1)),    // DNS answer: dropped
        pb::eth(dev, peer, 0x0800, pb::udp(ip_of("10.80.0.9", "10.80.0.1"), 7001, 4000, p1)),  // no link
        pb::eth(dev, peer, 0x86DD, pb::payload_bytes(80)),                                     // IPv6
        pb::eth(dev, peer, 0x0800, pb::payload_bytes(10)),                                     // runt
        pb::eth(other, peer, 0x0800, pb::udp(ip_of("10.80.0.7", "10.80.0.1"), 67, 68, p2)),    // not DHCP: link 1
        pb::eth(dev, peer, 0x0800, pb::tcp(ip_of("10.80.0.9", "10.80.0.1"), tcp, p3)),         // link 0, TCP
        pb::eth_vlan(dev, peer, 5, 0x0800, pb::udp(ip_of("10.80.0.9", "10.80.0.1"), 7000, 4000, p2)),  // tagged
    };
    for (const Bytes &f : frames) ASSERT_TRUE(rig.inject(f));
    ASSERT_TRUE(eventually([] { return handed_count() >= 4; }));
    usleep(100000);
    ASSERT_EQ(handed_count(), 4u);
    struct Want {
        int link;
        Bytes payload;
        int total;
    } want[] = {{0, p1, 128}, {1, p2, 88}, {0, p3, 70}, {0, p2, 88}};
    for (int i = 0; i < 4; i++) {
        HANDED_ON h = handed_at(i);
        EXPECT_EQ(h.link, want[i].link) << i;
        EXPECT_EQ(h.payload, want[i].payload) << i;
        EXPECT_EQ(h.len, (int)want[i].payload.size()) << i;
        EXPECT_EQ(h.total_len, want[i].total) << i;
    }
    // Each dropped frame under its reason (the kernel may send IPv6 frames of
    // its own on the veth as well).  The DNS answer's source port is outside
    // link 0's remote port, so no link takes it.
    EXPECT_EQ(drop_count(DROP_NO_BASE_LINK), 2u);
    EXPECT_EQ(drop_count(DROP_SHORT_FRAME), 1u);
    EXPECT_GE(drop_count(DROP_IPV6_OUTER), 1u);
}

namespace {
// Answers every packet handed on with a frame to the peer that carries its
// payload (local experimental EtherType), written on the uplink the way the
// tunnel layer writes its answers.
int echo_index = -1;
pb::Mac echo_to{}, echo_from{};
void echo_incoming(int link, IP_ETH_INFO *info, uint8_t *buf, int len, int total_len) {
    record_incoming(link, info, buf, len, total_len);
    uint8_t f[2048];
    memcpy(f, echo_to.data(), 6);
    memcpy(f + 6, echo_from.data(), 6);
    f[12] = 0x88, f[13] = 0xb5;
    memcpy(f + 14, buf, (size_t)len);
    tun_pool[echo_index].write_tun(f, 14 + len);
}
}  // namespace

// A burst of frames on a raw uplink is taken several at a time: every frame
// is handed on in order, and the answers written while the burst is handled
// all reach the wire, in the same order.
TEST(ThreadTunRecv, RawUplinkBurstHandedOnAndAnsweredInOrder) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bhrb0", "bhrb1");
    ASSERT_TRUE(rig.setup());
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "", "10.86.0.9", "7000", "", "", "bhrb0"), 1);
    testing::internal::GetCapturedStdout();
    echo_index = rig.index;
    echo_to = rig.peer_mac, echo_from = rig.dev_mac;
    rig.start();
    uplink_calls.incoming_data = echo_incoming;
    const int n = 40;
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(rig.inject(
            pb::eth(rig.dev_mac, rig.peer_mac, 0x0800,
                    pb::udp(ip_of("10.86.0.9", "10.86.0.1"), 7000, 4000, pb::payload_bytes(200, (uint8_t)i)))));
    std::vector<int> answered;
    for (int tries = 0; tries < 200 && (int)answered.size() < n; tries++) {
        Bytes f = rig.capture(50);
        if (f.size() >= 15 && f[12] == 0x88 && f[13] == 0xb5) answered.push_back(f[14]);
    }
    ASSERT_TRUE(eventually([] { return handed_count() >= 40; }));
    std::vector<int> want, handed_tags;
    for (int i = 0; i < n; i++) want.push_back(i);
    for (int i = 0; i < n; i++) handed_tags.push_back(handed_at(i).payload.at(0));
    EXPECT_EQ(handed_tags, want);
    EXPECT_EQ(answered, want);
}

// A UDP packet on a TUN uplink to a link declared with local address and
// ports 0 and one server of address 0 and ports 0 is matched by device alone.
TEST(ThreadTunRecv, TunUplinkMatchedByDeviceAlone) {
    REQUIRE_PRIVATE_NETNS();
    testing::internal::CaptureStdout();
    int i = Set_TUN("bhut0", "10.81.0.1", "255.255.255.0");
    ASSERT_EQ(i, 0);
    ASSERT_EQ(Set_Link(i, "", nullptr, "", "0.0.0.0", "0", "", "", "bhut0"), 1);
    testing::internal::GetCapturedStdout();
    uplink_calls.incoming_data = record_incoming;
    start_receive_thread(i);
    // The kernel routes a datagram for the device's subnet out through it,
    // so the uplink reads it.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(4444);
    to.sin_addr.s_addr = A("10.81.0.9");
    Bytes p = pb::payload_bytes(64, 5);
    ASSERT_EQ(sendto(u, p.data(), p.size(), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)p.size());
    ASSERT_TRUE(eventually([] { return handed_count() >= 1; }));
    HANDED_ON h = handed_at(0);
    EXPECT_EQ(h.link, 0);
    EXPECT_EQ(h.payload, p);
    EXPECT_EQ(h.total_len, 92);
    close(u);
}

namespace {
// Holds the receive thread inside the tunnel layer on the packet whose
// payload starts with GATE_TAG, until the test opens the gate.
const uint8_t GATE_TAG = 200;
std::atomic<int> gate_open{0};
std::atomic<int> gate_reached{0};
std::mutex gated_lock;
std::vector<std::pair<int, uint8_t>> gated;  // (link, first payload byte), in the order handed on
void gated_incoming(int link, IP_ETH_INFO *, uint8_t *buf, int len, int) {
    if (len > 0 && buf[0] == GATE_TAG && gate_reached.exchange(1) == 0)
        for (int i = 0; i < 500 && !gate_open; i++) usleep(10000);
    std::lock_guard<std::mutex> g(gated_lock);
    gated.push_back({link, len > 0 ? buf[0] : (uint8_t)0});
}
size_t gated_size() {
    std::lock_guard<std::mutex> g(gated_lock);
    return gated.size();
}
}  // namespace

// Several TUN uplinks are read by one thread, one frame from each in turn: a
// burst that a client spreads over two links while the reader is busy is
// handed on alternating between the links, each link's packets in the order
// sent (readers of their own per device would hand one link's whole share
// first).
TEST(ThreadTunRecv, TunUplinksReadInTurnByOneThread) {
    REQUIRE_PRIVATE_NETNS();
    testing::internal::CaptureStdout();
    int a = Set_TUN("bhus0", "10.84.0.1", "255.255.255.0");
    int b = Set_TUN("bhus1", "10.85.0.1", "255.255.255.0");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    int la = Set_Link(a, "", nullptr, "", "0.0.0.0", "0", "", "", "bhus0");
    int lb = Set_Link(b, "", nullptr, "", "0.0.0.0", "0", "", "", "bhus1");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(la, 1);
    ASSERT_EQ(lb, 1);
    uplink_calls.incoming_data = gated_incoming;
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    auto send_to = [&](const char *addr, uint8_t tag) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(4444);
        to.sin_addr.s_addr = A(addr);
        Bytes p = pb::payload_bytes(64, tag);
        return sendto(u, p.data(), p.size(), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)p.size();
    };
    // A packet handed on from each device shows that it is read (the first
    // device's thread reads both); the gate packet on the first device then
    // holds the reader while the burst is sent.
    start_receive_thread(a);
    ASSERT_TRUE(send_to("10.84.0.9", 50));
    ASSERT_TRUE(eventually([] { return gated_size() == 1; }));
    start_receive_thread(b);
    ASSERT_TRUE(send_to("10.85.0.9", 150));
    ASSERT_TRUE(eventually([] { return gated_size() == 2; }));
    ASSERT_TRUE(send_to("10.84.0.9", GATE_TAG));
    ASSERT_TRUE(eventually([] { return gate_reached.load() == 1; }));
    for (uint8_t i = 0; i < 8; i++) {
        ASSERT_TRUE(send_to("10.84.0.9", i));
        ASSERT_TRUE(send_to("10.85.0.9", (uint8_t)(100 + i)));
    }
    gate_open = 1;
    ASSERT_TRUE(eventually([] { return gated_size() >= 19; }));
    std::lock_guard<std::mutex> g(gated_lock);
    ASSERT_EQ(gated.size(), 19u);
    std::vector<uint8_t> on_a, on_b;
    int switches = 0;
    for (size_t k = 3; k < gated.size(); k++) {  // after the two probes and the gate
        (gated[k].first == 0 ? on_a : on_b).push_back(gated[k].second);
        if (k > 3 && gated[k].first != gated[k - 1].first) switches++;
    }
    EXPECT_EQ(on_a, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(on_b, (std::vector<uint8_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    std::string order;
    for (auto &e : gated) order += std::to_string(e.first) + ":" + std::to_string(e.second) + " ";
    EXPECT_GE(switches, 14) << "the links' packets were not taken in turn: " << order;
    close(u);
}

namespace {
std::atomic<int> nat_target{-1};  // set by the test, read on the receive thread
int fake_find_nat(IP_ETH_INFO *pi, uint32_t *s, uint32_t *d, uint16_t *sp, uint16_t *dp, int *id) {
    *id = -1;
    if (pi->src_port != 9999) return -1;
    *s = pi->src_addr, *d = A("192.168.50.5"), *sp = 9999, *dp = 1234;
    *id = nat_target;
    return 1;
}
int fake_perform_nat(IP_ETH_INFO *, uint8_t *buf, int, uint32_t, uint32_t d, uint16_t, uint16_t) {
    memcpy(buf + 16, &d, 4);  // enough of a rewrite to see it on the local device
    return 1;
}
std::mutex counted_lock;  // filled on the receive thread, read by the test
std::vector<std::pair<uint32_t, int>> counted;
void fake_count(uint32_t addr, int len, char type, char dir, uint64_t) {
    std::lock_guard<std::mutex> g(counted_lock);
    if (type == 'N' && dir == 'R') counted.push_back({addr, len});
}
size_t counted_size() {
    std::lock_guard<std::mutex> g(counted_lock);
    return counted.size();
}
}  // namespace

// A reply to a translated flow is rewritten and written to the local device
// its flow came from (-1: NAT device, -2: TUN device), counted on the link
// and, with a statistics file configured, for its source address.
TEST(ThreadTunRecv, NatRepliesGoToTheirLocalDevice) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bhn0", "bhn1");
    ASSERT_TRUE(rig.setup());
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "", "0.0.0.0", "0", "", "", "bhn0"), 1);
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "", "0.0.0.0", "0", "", "", "bhn0"), 1);
    testing::internal::GetCapturedStdout();
    int nat[2], tun[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, nat), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun), 0);
    nat_fd = nat[0];
    tun_fd = tun[0];
    AIO_MODE = 0;
    strcpy(DNS_STAT_FNAME, "/tmp/unused-dns-stat");
    uplink_calls.find_reverse_nat = fake_find_nat;
    uplink_calls.perform_nat = fake_perform_nat;
    uplink_calls.count_ip = fake_count;
    rig.start();

    for (int target : {-1, -2}) {
        SCOPED_TRACE(target);
        nat_target = target;
        Bytes pkt = pb::udp(ip_of("10.82.0.9", "10.82.0.1"), 9999, 4000, pb::payload_bytes(50));
        ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, pkt)));
        uint8_t back[2048];
        int got = read_within(target == -1 ? nat[1] : tun[1], back, sizeof(back));
        ASSERT_EQ(got, (int)pkt.size());
        uint32_t d;
        memcpy(&d, back + 16, 4);
        EXPECT_EQ(d, A("192.168.50.5"));
        EXPECT_EQ(read_within(target == -1 ? tun[1] : nat[1], back, sizeof(back), 100), -1);
    }
    EXPECT_FLOAT_EQ(qln_links[1].download_speed, 2.0f * 78);
    EXPECT_FLOAT_EQ(qln_links[0].download_speed, 0.0f);
    EXPECT_EQ(counted_size(), 2u);
    // Without a translation the packet goes to the tunnel layer as before.
    Bytes pkt = pb::udp(ip_of("10.82.0.9", "10.82.0.1"), 7000, 4000, pb::payload_bytes(20));
    ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, pkt)));
    ASSERT_TRUE(eventually([] { return handed_count() >= 1; }));
    EXPECT_EQ(handed_at(0).link, 0);
}

// The raw interface disappears and comes back: the receive thread survives,
// reopens the device, resets the links on it (address and gateway 0, the new
// MAC, the gateway MAC kept), raises CHECK_CONN once per link, and frames
// flow again.
TEST(ThreadTunRecv, VanishedRawDeviceIsReopened) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bhv0", "bhv1");
    ASSERT_TRUE(rig.setup());
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "1025:65500", "0.0.0.0", "0", "", "", "bhv0"), 1);
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "1025:65500", "0.0.0.0", "0", "", "", "bhv0"), 1);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 2; i++) {
        qln_links[i].local_address = A("10.83.0.1");
        qln_links[i].tap_gw_addr = A("10.83.0.254");
        qln_links[i].gw_mac = 0x0000112233445502ULL;
    }
    rig.start();
    Bytes pkt = pb::udp(ip_of("10.83.0.9", "10.83.0.1"), 7000, 4000, pb::payload_bytes(40));
    ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, pkt)));
    ASSERT_TRUE(eventually([] { return handed_count() == 1; }));

    int check_before = CHECK_CONN;
    ASSERT_EQ(sh("ip link del bhv0"), 0);
    ASSERT_TRUE(eventually([&] { return tun_pool[rig.index].fd < 0; }));
    usleep(700000);  // at least one failed reopen while the interface is gone
    EXPECT_LT(tun_pool[rig.index].fd, 0);
    EXPECT_EQ(CHECK_CONN, check_before);
    // Created up at once, so the first reopen finds it ready.
    ASSERT_EQ(sh("ip link add bhv0 up type veth peer name bhv1"), 0);
    ASSERT_EQ(sh("ip link set bhv1 up"), 0);
    ASSERT_TRUE(eventually([&] { return CHECK_CONN == check_before + 2; }, 5000));
    EXPECT_GE(tun_pool[rig.index].fd, 0);
    ASSERT_TRUE(rig.reopen_peer());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(qln_links[i].local_address, 0u) << i;
        EXPECT_EQ(qln_links[i].tap_gw_addr, 0u) << i;
        EXPECT_EQ(qln_links[i].tap_mac, pb::mac_value(rig.dev_mac)) << i;
        EXPECT_EQ(qln_links[i].link_type, LINK_TYPE_RAW_ETH) << i;
        EXPECT_EQ(qln_links[i].gw_mac, 0x0000112233445502ULL) << i;
    }
    ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, pkt)));
    ASSERT_TRUE(eventually([] { return handed_count() == 2; }));
    EXPECT_EQ(CHECK_CONN, check_before + 2);
}

// A raw device that could not be opened at start-up keeps its entry and is
// opened by its receive thread once the interface exists.
TEST(ThreadTunRecv, RawDeviceMissingAtStartIsOpenedLater) {
    REQUIRE_PRIVATE_NETNS();
    int i = Set_RAW("bhm0");
    ASSERT_EQ(i, 0);
    EXPECT_EQ(tun_pool[i].fd, -1);
    EXPECT_EQ(max_tun, 1);
    EXPECT_EQ(Set_RAW("bhm0"), 0);  // still reserved, retried
    EXPECT_EQ(max_tun, 1);
    start_receive_thread(i);
    usleep(100000);
    ASSERT_EQ(sh("ip link add bhm0 up type veth peer name bhm1"), 0);
    ASSERT_TRUE(eventually([&] { return tun_pool[i].fd >= 0; }, 5000));
    EXPECT_EQ(tun_pool[i].mac, pb::mac_value(if_mac("bhm0")));
}

// A failing read on a TUN or TAP uplink ends the whole process with status 0
// after its message.
TEST(ThreadTunRecv, FailingTunUplinkEndsTheProcess) {
    for (int type : {LINK_TYPE_TUN, LINK_TYPE_TAP}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            tun_pool[3].fd = open("/dev/null", O_WRONLY);  // every read fails
            tun_pool[3].link_type = type;
            max_tun = 4;
            Thread_TUN_Recv((void *)3L);
            _exit(99);  // not reached
        }
        close(out[1]);
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
        if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
        ASSERT_TRUE(ended);
        char b[256] = {0};
        ASSERT_GT(read(out[0], b, sizeof(b) - 1), 0);
        close(out[0]);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(std::string(b), "start tun/tap/raw recv thread 3\ntun thread 3 failure, exit\n");
    }
}
