// The local TUN device with the kernel's offloads.  Writes are read back from
// a socket pair standing in for the device: every packet behind a virtio-net
// header, a burst merged where it may be.  Then a real TUN device in a
// namespace of the test's own, with a TCP connection of the kernel's to a
// peer that the test plays by hand: the kernel takes a merged write as the
// three segments it holds, and its own large segments split into packets
// whose checksums are right.
#include "devices/tun_vnet.h"

#include <netinet/tcp.h>
#include <sys/uio.h>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/write_batch.h"
#include "devices_fixture.h"
#include "packet/gso.h"
#include "runtime/globals.h"
#include "support/packet_builders.h"

namespace {

using pb::Bytes;

struct SeqPair {
    int dev = -1, peer = -1;
    SeqPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) dev = sv[0], peer = sv[1];
    }
    ~SeqPair() {
        if (dev >= 0) close(dev);
        if (peer >= 0) close(peer);
    }
};

const uint32_t LOCAL = pb::ip4(10, 99, 0, 1), REMOTE = pb::ip4(10, 99, 0, 2);

Bytes segment(uint32_t seq, uint32_t ack, uint16_t id, const Bytes &payload, uint16_t dport, uint8_t flags = 0x10) {
    pb::Ip ip;
    ip.src = REMOTE;
    ip.dst = LOCAL;
    ip.id = id;
    ip.df = true;
    pb::Tcp t;
    t.sport = 5000;
    t.dport = dport;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = 65535;
    if (flags & 0x02) t.options = pb::opt_mss(1400);
    return pb::tcp(ip, t, payload);
}

Bytes read_msg(int fd) {
    uint8_t b[70000];
    int n = read_within(fd, b, sizeof(b));
    return n < 0 ? Bytes() : Bytes(b, b + n);
}

TEST(VnetWrite, EveryWriteCarriesAHeaderAndBurstsAreMerged) {
    SeqPair sp;
    tun_fd = sp.dev;
    Vnet_Use_Device(sp.dev, VNET_HDR_LEN, 0);
    AIO_MODE = 1;
    const uint8_t zero[VNET_HDR_LEN] = {0};

    // Outside a burst, and a packet too long for the queue: each alone, behind a zero header.
    Bytes one = segment(1, 1, 1, pb::payload_bytes(100), 4000);
    Bytes big = pb::udp(pb::Ip(), 1, 2, pb::payload_bytes(3000));
    for (const Bytes &p : {one, big}) {
        write_tap(tun_fd, (uint8_t *)p.data(), (int)p.size());
        Bytes m = read_msg(sp.peer);
        ASSERT_EQ(m.size(), VNET_HDR_LEN + p.size());
        EXPECT_EQ(memcmp(m.data(), zero, VNET_HDR_LEN), 0);
        EXPECT_EQ(Bytes(m.begin() + VNET_HDR_LEN, m.end()), p);
    }

    // A burst: four in-order segments and a datagram go out as two writes.
    static WRITE_BATCH wb;
    Write_Batch_Open(&wb);
    std::vector<Bytes> in;
    for (int k = 0; k < 4; k++)
        in.push_back(segment(1000 + 1200 * k, 9, (uint16_t)(7 + k), pb::payload_bytes(1200), 4000));
    in.push_back(pb::udp(pb::Ip(), 1, 2, pb::payload_bytes(30)));
    for (Bytes &p : in) write_tap(tun_fd, p.data(), (int)p.size());
    Write_Batch_Flush();
    Write_Batch_Open(nullptr);

    // The datagram is of another flow: it may leave before the open group.
    Bytes merged = read_msg(sp.peer), dgram = read_msg(sp.peer);
    if (merged.size() < dgram.size()) std::swap(merged, dgram);
    ASSERT_GT(merged.size(), (size_t)VNET_HDR_LEN);
    VNET_HDR h;
    Vnet_Read(merged.data(), &h);
    EXPECT_EQ(h.gso_type, VNET_GSO_TCPV4);
    GSO_PLAN plan;
    ASSERT_EQ(Gso_Plan(h, merged.data() + VNET_HDR_LEN, (int)merged.size() - VNET_HDR_LEN, &plan), GSO_OK);
    ASSERT_EQ(plan.count, 4);
    for (int k = 0; k < 4; k++) {
        Bytes s((size_t)(plan.hdr + plan.seg));
        s.resize((size_t)Gso_Segment(merged.data() + VNET_HDR_LEN, plan, k, s.data()));
        EXPECT_EQ(s, in[(size_t)k]);
    }
    ASSERT_EQ(dgram.size(), VNET_HDR_LEN + in[4].size());
    EXPECT_EQ(Bytes(dgram.begin() + VNET_HDR_LEN, dgram.end()), in[4]);
    Vnet_Use_Device(sp.dev, 0, 0);
}

// Reads the TUN device until a TCP packet from the local port arrives (the
// kernel also sends router solicitations and the like); its header and packet.
bool next_tcp(int fd, uint16_t from_port, VNET_HDR *h, Bytes *pkt) {
    for (int i = 0; i < 50; i++) {
        Bytes m = read_msg(fd);
        if (m.size() < VNET_HDR_LEN + 40) {
            if (m.empty()) return false;
            continue;
        }
        Vnet_Read(m.data(), h);
        pkt->assign(m.begin() + VNET_HDR_LEN, m.end());
        if ((*pkt)[0] == 0x45 && (*pkt)[9] == 6 && pb::be16(&(*pkt)[20]) == from_port) return true;
    }
    return false;
}

TEST(VnetDevice, KernelTakesMergedSegmentsAndItsOwnSplitCleanly) {
    REQUIRE_PRIVATE_NETNS();
    int vnet_len = 0;
    unsigned offloads = 0;
    int fd = OpenTUN_Offload("vnt0", &vnet_len, &offloads);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vnet_len, VNET_HDR_LEN);
    ASSERT_TRUE(offloads & TUN_F_TSO4) << offloads;
    ASSERT_EQ(sh("ip addr add 10.99.0.1/24 dev vnt0 && ip link set vnt0 up mtu 1500"), 0);

    // The kernel's side: a socket connecting to the peer behind the device.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = REMOTE;
    connect(s, (struct sockaddr *)&to, sizeof(to));
    VNET_HDR h;
    Bytes syn;
    struct sockaddr_in me = {};
    socklen_t ml = sizeof(me);
    getsockname(s, (struct sockaddr *)&me, &ml);
    const uint16_t port = ntohs(me.sin_port);
    ASSERT_TRUE(next_tcp(fd, port, &h, &syn));
    ASSERT_EQ(syn[33] & 0x02, 0x02);
    const uint32_t isn = pb::be32(&syn[24]);

    // The peer: SYN+ACK, then three data segments in one merged write.
    Bytes synack = segment(999, isn + 1, 1, {}, port, 0x12);
    ASSERT_EQ(Vnet_Write_One(fd, synack.data(), (int)synack.size()), (int)synack.size());
    Bytes ack;
    ASSERT_TRUE(next_tcp(fd, port, &h, &ack));
    std::vector<Bytes> data;
    Bytes all;
    for (int k = 0; k < 3; k++) {
        Bytes pl = pb::payload_bytes(1000, (uint8_t)(k + 1));
        all.insert(all.end(), pl.begin(), pl.end());
        data.push_back(segment(1000 + 1000 * k, isn + 1, (uint16_t)(2 + k), pl, port));
    }
    uint8_t *p[3] = {data[0].data(), data[1].data(), data[2].data()};
    int len[3] = {1040, 1040, 1040};
    const uint64_t merged_before = vnet_stats.merged_writes;
    Vnet_Write_Burst(fd, p, len, 3);
    EXPECT_EQ(vnet_stats.merged_writes, merged_before + 1);
    Bytes got;
    for (int i = 0; i < 50 && got.size() < all.size(); i++) {
        struct pollfd pf = {s, POLLIN, 0};
        if (poll(&pf, 1, 2000) <= 0) break;
        uint8_t b[4096];
        ssize_t n = recv(s, b, sizeof(b), 0);
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    EXPECT_EQ(got, all);

    // The kernel's large segments: split, every packet's checksums right and
    // the bytes in order.
    Bytes sent = pb::payload_bytes(12000, 9);
    ASSERT_EQ(send(s, sent.data(), sent.size(), 0), (ssize_t)sent.size());
    Bytes seen;
    int gso_reads = 0;
    for (int i = 0; i < 50 && seen.size() < sent.size(); i++) {
        Bytes pkt;
        if (!next_tcp(fd, port, &h, &pkt)) break;
        std::vector<Bytes> segs;
        if (h.gso_type != VNET_GSO_NONE) {
            gso_reads++;
            GSO_PLAN plan;
            ASSERT_EQ(Gso_Plan(h, pkt.data(), (int)pkt.size(), &plan), GSO_OK);
            for (int k = 0; k < plan.count; k++) {
                Bytes sg((size_t)(plan.hdr + plan.seg));
                sg.resize((size_t)Gso_Segment(pkt.data(), plan, k, sg.data()));
                segs.push_back(sg);
            }
        } else {
            if (h.flags & VNET_F_NEEDS_CSUM) {
                ASSERT_EQ(Vnet_Complete_Csum(h, pkt.data(), (int)pkt.size()), GSO_OK);
            }
            segs.push_back(pkt);
        }
        for (const Bytes &sg : segs) {
            EXPECT_TRUE(pb::ref_packet_ok(sg));
            const int hl = 20 + (sg[32] >> 4) * 4;
            EXPECT_EQ(pb::be32(&sg[24]), isn + 1 + (uint32_t)seen.size());
            seen.insert(seen.end(), sg.begin() + hl, sg.end());
        }
    }
    EXPECT_EQ(seen, sent);
    EXPECT_GE(gso_reads, 1) << "the kernel sent no large segment";
    close(s);
    close(fd);
}

}  // namespace
