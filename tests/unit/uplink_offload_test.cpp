// TUN uplinks with the kernel's offloads, on real devices in a private
// namespace: a large TCP segment read from the uplink is split back into the
// very packets it was made of (byte for byte what the kernel's own split
// gives a plain uplink), a checksum the kernel left partial is completed, and
// tunnel packets written with their TCP checksum left to the kernel leave as
// the same bytes as when it is computed here.
#include <linux/if_tun.h>

#include <mutex>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/uplinks.h"
#include "devices/write_batch.h"
#include "devices_fixture.h"
#include "packet/gso.h"
#include "packet/transport.h"
#include "runtime/globals.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

const uint32_t CLIENT = pb::ip4(10, 21, 0, 2);  // the client's link address, behind the sender device

// The namespace forwards between its devices like the machines of the
// end-to-end topology.
bool forwarding() {
    return sh("sysctl -w net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
              "net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") == 0;
}

// A TUN device whose writes carry a virtio-net header: the test's client,
// which sends large segments the way a client's kernel would hand them on.
int open_vnet_sender(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int sz = VNET_HDR_LEN;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::mutex packets_mutex;
std::vector<std::pair<int, Bytes>> packets;  // (link, the whole IP packet), as handed on
void record_packet(int link, IP_ETH_INFO *info, uint8_t *buf, int, int total_len) {
    const uint8_t *ip = buf - info->offset;
    std::lock_guard<std::mutex> g(packets_mutex);
    packets.push_back({link, Bytes(ip, ip + total_len)});
}
std::vector<Bytes> packets_of(int link) {
    std::lock_guard<std::mutex> g(packets_mutex);
    std::vector<Bytes> out;
    for (auto &p : packets)
        if (p.first == link) out.push_back(p.second);
    return out;
}

uint64_t tx_packets(const char *dev) {
    return strtoull(sh_out(std::string("cat /sys/class/net/") + dev + "/statistics/tx_packets").c_str(), nullptr, 10);
}

// The tunnel packets of one burst, each a packet of its own: SEGMENTS
// segments of SEG payload bytes (the last shorter), outer IP identification
// and sequence counting up, PSH on the last one only.
const int SEG = 1000, SEGMENTS = 5, PAYLOAD = SEG * (SEGMENTS - 1) + 377;
const uint16_t ID0 = 0xfffd;  // the identification wraps within the burst
const uint32_t SEQ0 = 0xfffff000u;

Bytes burst_payload() { return pb::payload_bytes(PAYLOAD, 17); }

Bytes tunnel_packet(uint32_t dst, int k) {
    const Bytes all = burst_payload();
    const int from = k * SEG, n = std::min(SEG, PAYLOAD - from);
    pb::Ip ip;
    ip.src = CLIENT, ip.dst = dst, ip.proto = 6, ip.ttl = 64, ip.id = (uint16_t)(ID0 + k);
    pb::Tcp t;
    t.sport = 40000, t.dport = 5000, t.seq = SEQ0 + (uint32_t)from, t.ack = 777, t.window = 64000;
    t.flags = (uint8_t)(0x10 | (k == SEGMENTS - 1 ? 0x08 : 0));
    return pb::tcp(ip, t, Bytes(all.begin() + from, all.begin() + from + n));
}

// The field of a TCP checksum left to the device: its pseudo header's sum.
void leave_tcp_csum(Bytes &p) {
    uint8_t ph[12];
    memcpy(ph, &p[12], 8);
    ph[8] = 0, ph[9] = 6;
    pb::put16(ph + 10, (uint16_t)(p.size() - 20));
    pb::put16(&p[36], (uint16_t)pb::ref_sum(ph, sizeof ph));
}

// Writes packet p into the sender behind a virtio-net header with the
// checksum left partial; gso_size 0 sends it as one packet.
bool send_partial(int fd, Bytes p, uint16_t gso_size) {
    leave_tcp_csum(p);
    VNET_HDR h = {VNET_F_NEEDS_CSUM, (uint8_t)(gso_size ? VNET_GSO_TCPV4 : VNET_GSO_NONE), 40, gso_size, 20, 16};
    Bytes w(VNET_HDR_LEN);
    Vnet_Write(w.data(), h);
    w.insert(w.end(), p.begin(), p.end());
    return write(fd, w.data(), w.size()) == (ssize_t)w.size();
}

// The burst as one large segment: the first packet's headers with PSH, every
// payload byte.
Bytes burst_segment(uint32_t dst) {
    pb::Ip ip;
    ip.src = CLIENT, ip.dst = dst, ip.proto = 6, ip.ttl = 64, ip.id = ID0;
    pb::Tcp t;
    t.sport = 40000, t.dport = 5000, t.seq = SEQ0, t.ack = 777, t.window = 64000, t.flags = 0x18;
    return pb::tcp(ip, t, burst_payload());
}

}  // namespace

// A burst that the client's kernel hands on as one large segment reaches a
// TUN uplink with offloads in one read (its device counts one packet) and is
// handed on as the packets it was made of; a plain uplink gets the kernel's
// split of the same segment, and the two are the same bytes.  A single
// packet with its checksum left partial is handed on completed.
TEST(UplinkOffload, LargeSegmentsSplitIntoTheirPacketsAsTheKernelWould) {
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(forwarding());
    struct Row {
        const char *dev;
        int offload;
        uint32_t addr;  // the server link's address, routed into the device
    } rows[] = {{"bhr0", 1, pb::ip4(10, 2, 0, 1)}, {"bhr1", 0, pb::ip4(10, 2, 1, 1)}};
    testing::internal::CaptureStdout();
    for (const Row &r : rows) {
        UPLINK_OFFLOAD = r.offload;
        const int i = Set_TUN(r.dev, "", "");
        ASSERT_GE(i, 0) << r.dev;
        ASSERT_EQ(Set_Link(i, "", nullptr, "", "0.0.0.0", "0", "", "", r.dev), 1) << r.dev;
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(uplink_vnet[0].len, VNET_HDR_LEN);
    ASSERT_NE(uplink_vnet[0].offloads & TUN_F_TSO4, 0u) << "the kernel took no TCP segmentation offload";
    ASSERT_EQ(uplink_vnet[1].len, 0);
    const int sender = open_vnet_sender("bhc0");
    ASSERT_GE(sender, 0);
    ASSERT_EQ(sh("ip link set bhc0 up"), 0);
    uplink_calls.incoming_data = record_packet;
    for (int i = 0; i < 2; i++) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &rows[i].addr, a, sizeof a);
        ASSERT_EQ(sh(std::string("ip route add ") + a + "/32 dev " + rows[i].dev), 0);
        start_receive_thread(i);
    }
    const uint64_t tx0 = tx_packets("bhr0");
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(send_partial(sender, burst_segment(rows[i].addr), SEG)) << rows[i].dev;
        Bytes single = tunnel_packet(rows[i].addr, 0);
        ASSERT_TRUE(send_partial(sender, single, 0)) << rows[i].dev;
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(rows[i].dev);
        ASSERT_TRUE(eventually([&] { return packets_of(i).size() >= SEGMENTS + 1; }));
        std::vector<Bytes> got = packets_of(i);
        ASSERT_EQ(got.size(), (size_t)SEGMENTS + 1);
        for (int k = 0; k < SEGMENTS; k++) {
            Bytes want = tunnel_packet(rows[i].addr, k);
            want[8]--;  // forwarded once
            pb::ref_fix_ipv4_checksum(want.data());
            EXPECT_EQ(got[(size_t)k], want) << "segment " << k;
        }
        Bytes single = tunnel_packet(rows[i].addr, 0);
        single[8]--;
        pb::ref_fix_ipv4_checksum(single.data());
        EXPECT_EQ(got[SEGMENTS], single) << "the single packet's checksum";
    }
    EXPECT_LT(tx_packets("bhr0") - tx0, (uint64_t)SEGMENTS) << "the uplink with offloads got no large segment";
    close(sender);
}

// A tunnel packet whose TCP checksum was left partial (Fill_TCP_Header)
// leaves a TUN uplink with checksum offload completed by the kernel, and a
// plain uplink completed here, in every way a device write goes (the ring,
// a blocking write, the write queue); what comes out on the far side is in
// every case the packet as built with its checksum computed here.
TEST(UplinkOffload, PartialChecksumsLeaveCompleted) {
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(forwarding());
    testing::internal::CaptureStdout();
    UPLINK_OFFLOAD = 1;
    const int with = Set_TUN("bhw0", "10.70.0.1", "255.255.255.0");
    UPLINK_OFFLOAD = 0;
    const int plain = Set_TUN("bhw1", "10.71.0.1", "255.255.255.0");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(with, 0);
    ASSERT_EQ(plain, 1);
    ASSERT_TRUE(Uplink_Csum_Offload(with));
    ASSERT_FALSE(Uplink_Csum_Offload(plain));
    // The far side: the client's link device, where the kernel delivers
    // what the uplinks send.
    const int far = test_open_tuntap("bhf0", false);
    ASSERT_GE(far, 0);
    ASSERT_EQ(sh("ip link set bhf0 up && ip route add 10.21.0.0/24 dev bhf0"), 0);

    QLN_LINK link;
    link.local_address = pb::ip4(10, 2, 0, 1);
    link.conn_tcp.current_remote_address = CLIENT;
    link.conn_tcp.local_port = 5000;
    link.conn_tcp.remote_port = 40000;
    link.tcp_did = 777;
    struct Mode {
        const char *name;
        int aio;
        bool queue;
    } modes[] = {{"ring", 1, false}, {"blocking write", 0, false}, {"write queue", 1, true}};
    uint32_t seq = 1;
    for (const Mode &m : modes) {
        AIO_MODE = m.aio;
        if (m.queue) Write_Batch_Open(new WRITE_BATCH());
        for (int dev : {with, plain}) {
            for (int n : {1, 101, 1360}) {
                SCOPED_TRACE(std::string(m.name) + ", " + tun_pool[dev].tun_name + ", payload " + std::to_string(n));
                link.tun = dev;
                link.tcp_sid = seq;
                seq += 100000;
                uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + 1400];
                uint8_t *ip = frame + LINK_HEADROOM;
                Bytes payload = pb::payload_bytes((size_t)n, (uint8_t)n);
                memcpy(ip + TCP_HEADERS_LEN, payload.data(), payload.size());
                const int partial = Link_Csum_Offload(&link) || dev == plain;  // the plain one is given it too
                const int total = Fill_TCP_Header(&link, ip, n, TCP_FLAG_ACK, partial);
                Bytes want(ip, ip + total);
                pb::ref_fix_l4_checksum(want.data());
                want[8]--;  // forwarded once
                pb::ref_fix_ipv4_checksum(want.data());
                ASSERT_GT(link.write(frame, LINK_HEADROOM + total, partial), 0);
                if (m.queue) Write_Batch_Flush();
                Bytes got(2048);
                const int r = read_within(far, got.data(), (int)got.size());
                ASSERT_GT(r, 0);
                got.resize((size_t)r);
                EXPECT_EQ(got, want);
            }
        }
    }
    close(far);
}

// The partial field holds the pseudo header's sum, and completing it over the
// segment gives the checksum computed here.  A segment whose sum comes to
// 0x0000 is completed as 0xffff, the other form of zero, as the kernel
// completes it: receivers read the two alike.
TEST(UplinkOffload, PartialFieldCompletesToTheComputedChecksum) {
    for (int n : {1, 2, 51, 1360}) {
        for (bool zero_sum : {false, true}) {
            SCOPED_TRACE("payload " + std::to_string(n) + (zero_sum ? ", sum 0" : ""));
            uint8_t full[TCP_HEADERS_LEN + 1400], part[TCP_HEADERS_LEN + 1400];
            Bytes payload = pb::payload_bytes((size_t)n, 3);
            memcpy(full + TCP_HEADERS_LEN, payload.data(), payload.size());
            Fill_TCP_Header_IP(pb::ip4(10, 2, 0, 1), CLIENT, 5000, 40000, 9, 777, TCP_FLAG_ACK, full, n, 0);
            if (zero_sum) {
                // Adding the checksum's value to a word of the segment brings
                // the sum to 0xffff: the checksum built anew is then 0x0000.
                if (n < 2) continue;
                uint32_t w = (uint32_t)pb::be16(full + TCP_HEADERS_LEN) + pb::be16(full + 36);
                pb::put16(full + TCP_HEADERS_LEN, (uint16_t)((w & 0xffff) + (w >> 16)));
                Fill_TCP_Header_IP(pb::ip4(10, 2, 0, 1), CLIENT, 5000, 40000, 9, 777, TCP_FLAG_ACK, full, n, 0);
                ASSERT_EQ(pb::be16(full + 36), 0) << "the fixture did not reach a zero checksum";
            }
            memcpy(part, full, sizeof part);
            Fill_TCP_Header_IP(pb::ip4(10, 2, 0, 1), CLIENT, 5000, 40000, 9, 777, TCP_FLAG_ACK, part, n, 1);
            EXPECT_NE(memcmp(part + 36, full + 36, 2), 0);
            const VNET_HDR h = {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 20, 16};
            ASSERT_EQ(Vnet_Complete_Csum(h, part, TCP_HEADERS_LEN + n), GSO_OK);
            if (zero_sum) {
                EXPECT_EQ(pb::be16(part + 36), 0xffff);
                pb::put16(part + 36, 0);
            }
            // The identification is drawn afresh for each build.
            memcpy(part + 4, full + 4, 2);
            memcpy(part + 10, full + 10, 2);
            EXPECT_EQ(memcmp(part, full, (size_t)(TCP_HEADERS_LEN + n)), 0);
        }
    }
}
