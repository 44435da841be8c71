// Outer headers of tunnel packets: the UDP and TCP builders, the sequence
// numbering of the emulated TCP connection, the SYN / SYN+ACK segments, and
// the kernel's acceptance of what the builders write (in a private namespace).
#include "packet/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

const uint32_t OUR_ADDR = pb::ip4(10, 88, 0, 2);   // the server's address on the link
const uint32_t PEER_ADDR = pb::ip4(10, 88, 0, 1);  // the client's address

// A link record whose both connections point at the peer.
QLN_LINK *make_link() {
    static QLN_LINK link;
    link.local_address = OUR_ADDR;
    link.conn_udp.current_remote_address = PEER_ADDR;
    link.conn_udp.local_port = 5555;
    link.conn_udp.remote_port = 7777;
    link.conn_tcp.current_remote_address = PEER_ADDR;
    link.conn_tcp.local_port = 40001;
    link.conn_tcp.remote_port = 8443;
    return &link;
}

// Buffer laid out as the send paths lay it out: 14 bytes of Ethernet room,
// then the IPv4 header, then the payload at 28 / 40.
struct SendBuffer {
    uint8_t bytes[14 + 40 + 2000];
    uint8_t *ip() { return bytes + 14; }
};

void expect_common_ipv4(const uint8_t *ip, int total, uint8_t proto, uint32_t src, uint32_t dst,
                        const std::string &where) {
    EXPECT_EQ(ip[0], 0x45) << where;
    EXPECT_EQ(ip[1], 0) << where;
    EXPECT_EQ(pb::be16(ip + 2), total) << where;
    EXPECT_EQ(pb::be16(ip + 6), 0) << where << ": DF and fragment bits must be clear";
    EXPECT_EQ(ip[8], 128) << where;
    EXPECT_EQ(ip[9], proto) << where;
    uint32_t s, d;
    memcpy(&s, ip + 12, 4);
    memcpy(&d, ip + 16, 4);
    EXPECT_EQ(s, src) << where;
    EXPECT_EQ(d, dst) << where;
    EXPECT_TRUE(pb::ref_ipv4_header_ok(ip)) << where;
}

}  // namespace

// ---------------------------------------------------------------- UDP

TEST(UdpHeader, ZeroLengthOnlyTellsWhereThePayloadGoes) {
    QLN_LINK *link = make_link();
    uint8_t b[64];
    memset(b, 0xee, sizeof b);
    EXPECT_EQ(Fill_UDP_Header(link, b, 0), 28);
    EXPECT_EQ(Fill_UDP_Header_IP(OUR_ADDR, PEER_ADDR, 1, 2, b, 0), 28);
    for (uint8_t x : b) ASSERT_EQ(x, 0xee);
}

TEST(UdpHeader, HeadersInFrontOfThePayloadFromLinkOrExplicitValues) {
    QLN_LINK *link = make_link();
    struct Case {
        const char *name;
        int (*fill)(QLN_LINK *, uint8_t *, int);
        uint32_t src, dst;
        uint16_t sport, dport;
    } cases[] = {
        {"Fill_UDP_Header", [](QLN_LINK *l, uint8_t *b, int n) { return Fill_UDP_Header(l, b, n); }, OUR_ADDR,
         PEER_ADDR, 5555, 7777},
        {"Fill_UDP_Header_IP",
         [](QLN_LINK *, uint8_t *b, int n) {
             return Fill_UDP_Header_IP(pb::ip4(0, 0, 0, 0), pb::ip4(255, 255, 255, 255), 68, 67, b, n);
         },
         pb::ip4(0, 0, 0, 0), pb::ip4(255, 255, 255, 255), 68, 67},
    };
    for (auto &c : cases) {
        SendBuffer sb;
        Bytes payload = pb::payload_bytes(100, 3);
        memcpy(sb.ip() + 28, payload.data(), payload.size());
        ASSERT_EQ(c.fill(link, sb.ip(), 100), 128) << c.name;
        const uint8_t *ip = sb.ip();
        expect_common_ipv4(ip, 128, 17, c.src, c.dst, c.name);
        EXPECT_EQ(pb::be16(ip + 20), c.sport) << c.name;
        EXPECT_EQ(pb::be16(ip + 22), c.dport) << c.name;
        EXPECT_EQ(pb::be16(ip + 24), 108) << c.name;
        EXPECT_EQ(pb::be16(ip + 26), 0) << c.name << ": no UDP checksum";
        EXPECT_EQ(0, memcmp(ip + 28, payload.data(), payload.size())) << c.name;
    }
}

// ---------------------------------------------------------------- TCP

TEST(TcpHeader, ZeroLengthWritesNothingAndKeepsTheSequence) {
    QLN_LINK *link = make_link();
    link->tcp_sid = 777;
    uint8_t b[64];
    memset(b, 0xee, sizeof b);
    EXPECT_EQ(Fill_TCP_Header(link, b, 0, TCP_FLAG_ACK), 40);
    for (uint8_t x : b) ASSERT_EQ(x, 0xee);
    EXPECT_EQ(link->tcp_sid, 777u);
}

TEST(TcpHeader, FieldsAndChecksumsOfADataSegment) {
    QLN_LINK *link = make_link();
    link->tcp_sid = 0x10203040;
    link->tcp_did = 0x0a0b0c0d;
    for (int n : {1, 51, 100, 1360}) {
        SendBuffer sb;
        Bytes payload = pb::payload_bytes((size_t)n, 9);
        memcpy(sb.ip() + 40, payload.data(), payload.size());
        uint32_t sid = link->tcp_sid;
        ASSERT_EQ(Fill_TCP_Header(link, sb.ip(), n, TCP_FLAG_PSH | TCP_FLAG_ACK), n + 40);
        const uint8_t *ip = sb.ip(), *t = ip + 20;
        std::string where = "payload " + std::to_string(n);
        expect_common_ipv4(ip, n + 40, 6, OUR_ADDR, PEER_ADDR, where);
        EXPECT_EQ(pb::be16(t), 40001) << where;
        EXPECT_EQ(pb::be16(t + 2), 8443) << where;
        EXPECT_EQ(pb::be32(t + 4), sid) << where;
        EXPECT_EQ(pb::be32(t + 8), 0x0a0b0c0du) << where;
        EXPECT_EQ(t[12], 0x50) << where;
        EXPECT_EQ(t[13], 0x18) << where;
        EXPECT_EQ(pb::be16(t + 14), 64000) << where;
        EXPECT_EQ(pb::be16(t + 18), 0) << where;
        EXPECT_TRUE(pb::ref_l4_checksum_ok(ip)) << where;
        EXPECT_EQ(0, memcmp(ip + 40, payload.data(), payload.size())) << where;
    }
}

TEST(TcpHeader, SequenceAdvancesWithTheDataUnlessFrozen) {
    struct Case {
        const char *name;
        int disable;
        int flags;
        uint32_t start;
        uint32_t want_first, want_second, want_after;
    } cases[] = {
        {"advances", 0, TCP_FLAG_ACK, 5000, 5000, 5100, 5150},
        {"advances with PSH", 0, TCP_FLAG_PSH | TCP_FLAG_ACK, 5000, 5000, 5100, 5150},
        {"wraps at 2^32", 0, TCP_FLAG_ACK, 0xffffffc0, 0xffffffc0, 0x24, 0x56},
        {"frozen", 1, TCP_FLAG_ACK, 5000, 5000, 5000, 5000},
        {"frozen with PSH", 1, TCP_FLAG_PSH | TCP_FLAG_ACK, 5000, 5000, 5000, 5000},
        {"a SYN always advances", 1, TCP_FLAG_SYN | TCP_FLAG_ACK, 5000, 5000, 5100, 5150},
    };
    for (auto &c : cases) {
        DISABLE_TCP_SEQ_INCREMENT = c.disable;
        QLN_LINK *link = make_link();
        link->tcp_sid = c.start;
        SendBuffer a, b;
        Fill_TCP_Header(link, a.ip(), 100, c.flags);
        Fill_TCP_Header(link, b.ip(), 50, c.flags);
        EXPECT_EQ(pb::be32(a.ip() + 24), c.want_first) << c.name;
        EXPECT_EQ(pb::be32(b.ip() + 24), c.want_second) << c.name;
        EXPECT_EQ(link->tcp_sid, c.want_after) << c.name;
    }
    DISABLE_TCP_SEQ_INCREMENT = 0;
}

TEST(Builders, FreshIdentificationAndDfClearOnEveryPacket) {
    QLN_LINK *link = make_link();
    std::set<uint16_t> ids;
    for (int i = 0; i < 64; i++) {
        SendBuffer sb;
        memset(sb.bytes, 0, sizeof sb.bytes);
        switch (i % 3) {
            case 0:
                Fill_UDP_Header(link, sb.ip(), 10);
                break;
            case 1:
                Fill_TCP_Header(link, sb.ip(), 10, TCP_FLAG_ACK);
                break;
            default:
                Fill_UDP_Header_IP(OUR_ADDR, PEER_ADDR, 1, 2, sb.ip(), 10);
        }
        EXPECT_EQ(pb::be16(sb.ip() + 6), 0);
        ids.insert(pb::be16(sb.ip() + 4));
    }
    // 64 draws from 65536 values: a repeated identification now and then is
    // fine, a constant or a counter stuck in place is not.
    EXPECT_GE(ids.size(), 60u);
}

// ---------------------------------------------------------------- Send_TCP_Pkt

namespace {

// tun_pool[0] as a TUN uplink whose descriptor is one end of a packet-mode
// socket pair: what the link writes is read back whole from the other end.
struct CapturedUplink {
    int sp[2] = {-1, -1};
    QLN_LINK link;
    CapturedUplink() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) abort();
        AIO_MODE = 0;  // write synchronously so that the packet is there on return
        tun_pool[0].fd = sp[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        max_tun = 1;
        link.tun = 0;
        link.link_type = LINK_TYPE_TUN;
    }
    ~CapturedUplink() {
        tun_pool[0].fd = -1;
        close(sp[0]);
        close(sp[1]);
    }
    // The next packet written, or empty when none arrives within 200 ms.
    Bytes next() {
        struct pollfd p = {sp[1], POLLIN, 0};
        if (poll(&p, 1, 200) != 1) return {};
        Bytes b(70000);
        ssize_t n = recv(sp[1], b.data(), b.size(), 0);
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
};

}  // namespace

TEST(SendTcpPkt, SynAckAnswerToAClientSynIsByteExact) {
    CapturedUplink up;
    // The client's SYN: sequence 1000, MSS 1400.
    pb::Ip ip;
    ip.src = pb::ip4(198, 51, 100, 7);
    ip.dst = pb::ip4(203, 0, 113, 1);
    pb::Tcp t;
    t.sport = 50123;
    t.dport = 443;
    t.seq = 1000;
    t.flags = TCP_FLAG_SYN;
    t.options = pb::syn_options(1400);
    Bytes syn = pb::tcp(ip, t, {});
    IP_ETH_INFO pi;
    ASSERT_EQ(process_ip_pkt(syn.data(), (int)syn.size(), &pi, 0), 6);
    ASSERT_EQ(pi.max_segm_len, 1400);
    // Answered as the receive path answers it: addresses and ports swapped,
    // a drawn sequence number, acknowledgement = the SYN's sequence + 1.
    Send_TCP_Pkt(&up.link, TCP_FLAG_SYN | TCP_FLAG_ACK, pi.dst_addr, pi.dst_port, pi.src_addr, pi.src_port, 0x5eed1234,
                 pi.sid + 1);
    Bytes got = up.next();
    ASSERT_EQ(got.size(), 52u);
    const uint8_t want[52] = {
        0x45, 0x00, 0x00, 0x34,  // version/IHL, TOS, total length 52
        0x00, 0x00, 0x00, 0x00,  // identification (drawn, masked below), flags 0: DF clear
        0x80, 0x06, 0x00, 0x00,  // TTL 128, TCP, header checksum (checked below)
        203,  0,    113,  1,     // source: the SYN's destination
        198,  51,   100,  7,     // destination: the SYN's source
        0x01, 0xbb, 0xc3, 0xcb,  // ports 443 -> 50123
        0x5e, 0xed, 0x12, 0x34,  // sequence
        0x00, 0x00, 0x03, 0xe9,  // acknowledgement 1001
        0x80, 0x12, 0xfa, 0x00,  // 32-byte header, SYN+ACK, window 64000
        0x00, 0x00, 0x00, 0x00,  // checksum (checked below), urgent 0
        0x02, 0x04, 0x05, 0xb4,  // MSS 1460
        0x01, 0x01, 0x04, 0x02,  // NOP, NOP, SACK permitted
        0x01, 0x03, 0x03, 0x08,  // NOP, window scale 8
    };
    Bytes masked = got;
    masked[4] = masked[5] = 0;
    masked[10] = masked[11] = 0;
    masked[36] = masked[37] = 0;
    EXPECT_EQ(masked, Bytes(want, want + 52));
    EXPECT_TRUE(pb::ref_ipv4_header_ok(got.data()));
    EXPECT_TRUE(pb::ref_l4_checksum_ok(got.data()));

    // Our own dissector reads it back as the client will.
    IP_ETH_INFO back;
    ASSERT_EQ(process_ip_pkt(got.data(), (int)got.size(), &back, 0), 6);
    EXPECT_EQ(back.syn, 1);
    EXPECT_EQ(back.ack, 1);
    EXPECT_EQ(back.did, 1001u);
    EXPECT_EQ(back.max_segm_len, 1460);
    EXPECT_EQ(back.offset, 52);
    EXPECT_EQ(back.len, 0);
}

TEST(SendTcpPkt, OptionsDependOnTheExactFlags) {
    CapturedUplink up;
    const Bytes syn_opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 8, 1, 1, 4, 2};
    const Bytes synack_opts = {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 8};
    struct Case {
        int flags;
        Bytes options;
    } cases[] = {
        {TCP_FLAG_SYN, syn_opts},          {TCP_FLAG_SYN | TCP_FLAG_ACK, synack_opts},       {TCP_FLAG_ACK, {}},
        {TCP_FLAG_RST | TCP_FLAG_ACK, {}}, {TCP_FLAG_SYN | TCP_FLAG_ACK | TCP_FLAG_PSH, {}},  // not exactly SYN+ACK
        {TCP_FLAG_SYN | TCP_FLAG_FIN, {}},
    };
    for (auto &c : cases) {
        Send_TCP_Pkt(&up.link, c.flags, OUR_ADDR, 1, PEER_ADDR, 2, 100, 200);
        Bytes got = up.next();
        int hlen = 20 + (int)c.options.size();
        ASSERT_EQ(got.size(), (size_t)(20 + hlen)) << "flags " << c.flags;
        EXPECT_EQ(got[32], (uint8_t)((hlen / 4) << 4)) << "flags " << c.flags;
        EXPECT_EQ(got[33], c.flags);
        EXPECT_EQ(Bytes(got.begin() + 40, got.end()), c.options) << "flags " << c.flags;
        EXPECT_EQ(pb::be32(&got[24]), 100u);
        EXPECT_EQ(pb::be32(&got[28]), 200u);
        EXPECT_TRUE(pb::ref_ipv4_header_ok(got.data()));
        EXPECT_TRUE(pb::ref_l4_checksum_ok(got.data())) << "flags " << c.flags;
    }
}

TEST(SendTcpPkt, NothingIsSentWithoutADestination) {
    CapturedUplink up;
    Send_TCP_Pkt(&up.link, TCP_FLAG_SYN | TCP_FLAG_ACK, OUR_ADDR, 1, 0, 2, 100, 200);
    EXPECT_TRUE(up.next().empty());
}

// ---------------------------------------------------------------- the kernel's view

namespace {

struct PrivateTun {
    int fd = -1;
    bool ok = false;
    PrivateTun() {
        // A namespace of this process alone: nothing built here leaves it.
        if (unshare(CLONE_NEWNET) != 0) return;
        if (system("ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                   "net.ipv6.conf.default.disable_ipv6=1") != 0)
            return;
        fd = open("/dev/net/tun", O_RDWR);
        if (fd < 0) return;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strcpy(ifr.ifr_name, "bhk0");
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) return;
        // The kernel side is the peer (10.88.0.1); packets we write come from
        // 10.88.0.2 on the far side of the device.
        ok = system("ip addr add 10.88.0.1/24 dev bhk0 && ip link set bhk0 up") == 0;
    }
    ~PrivateTun() {
        if (fd >= 0) close(fd);
    }
    // Next IPv4 TCP packet the kernel sends into the device from port sport to
    // port dport, or empty after 300 ms of silence (at most 50 packets looked at).
    Bytes next_tcp(uint16_t sport, uint16_t dport) {
        for (int i = 0; i < 50; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 300) != 1) return {};
            Bytes b(4096);
            ssize_t n = read(fd, b.data(), b.size());
            if (n < 40) continue;
            b.resize((size_t)n);
            if ((b[0] >> 4) == 4 && b[9] == 6 && pb::be16(&b[20]) == sport && pb::be16(&b[22]) == dport) return b;
        }
        return {};
    }
};

int udp_listener(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = PEER_ADDR;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) return -1;
    return s;
}

int tcp_listener(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = PEER_ADDR;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 4) != 0) return -1;
    return s;
}

ssize_t recv_within(int s, uint8_t *b, size_t n, int ms) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return recv(s, b, n, MSG_DONTWAIT);
}

}  // namespace

// The kernel drops IPv4 packets with a bad header checksum, so a datagram the
// UDP socket receives proves the header right; a spoilt copy is not received.
TEST(KernelAcceptance, UdpDatagramsReachASocket) {
    PrivateTun tun;
    if (!tun.ok) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN / CAP_NET_ADMIN for a private namespace with a TUN device";
    }
    int s = udp_listener(7777);
    ASSERT_GE(s, 0);
    QLN_LINK *link = make_link();
    // Seen from the kernel, the link's local address is the far end.
    link->local_address = pb::ip4(10, 88, 0, 2);
    for (bool spoil : {false, true}) {
        for (int n : {1, 99, 1400}) {
            SendBuffer sb;
            Bytes payload = pb::payload_bytes((size_t)n, (uint8_t)n);
            memcpy(sb.ip() + 28, payload.data(), payload.size());
            int total = Fill_UDP_Header(link, sb.ip(), n);
            if (spoil) sb.ip()[10] ^= 0x01;
            ASSERT_EQ(write(tun.fd, sb.ip(), total), total);
            uint8_t rx[2000];
            ssize_t got = recv_within(s, rx, sizeof rx, spoil ? 200 : 1000);
            if (spoil) {
                EXPECT_EQ(got, -1) << "accepted a bad header checksum, payload " << n;
            } else {
                ASSERT_EQ(got, n);
                EXPECT_EQ(0, memcmp(rx, payload.data(), payload.size()));
            }
        }
    }
    close(s);
}

// A listening socket answers only segments with a right TCP checksum: a SYN
// built by Fill_TCP_Header (odd length) and one by Send_TCP_Pkt (with options)
// get a SYN+ACK, spoilt copies none; a data segment built by Fill_TCP_Header
// then completes the handshake and its bytes arrive on the accepted socket.
TEST(KernelAcceptance, TcpSegmentsAreAnsweredAndTheirDataDelivered) {
    PrivateTun tun;
    if (!tun.ok) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN / CAP_NET_ADMIN for a private namespace with a TUN device";
    }
    int ls = tcp_listener(8443);
    ASSERT_GE(ls, 0);
    AIO_MODE = 0;
    tun_pool[0].fd = tun.fd;
    tun_pool[0].link_type = LINK_TYPE_TUN;
    max_tun = 1;
    QLN_LINK *link = make_link();
    link->tun = 0;
    link->link_type = LINK_TYPE_TUN;

    struct Case {
        const char *name;
        bool via_send_tcp_pkt;
        bool spoil;
        uint16_t sport;
    } cases[] = {
        {"Fill_TCP_Header SYN, spoilt", false, true, 41001},
        {"Send_TCP_Pkt SYN, spoilt", true, true, 41002},
        {"Send_TCP_Pkt SYN", true, false, 41003},
        {"Fill_TCP_Header SYN", false, false, 40001},  // this one goes on to carry data
    };
    uint32_t kernel_seq = 0;
    for (auto &c : cases) {
        link->conn_tcp.local_port = c.sport;
        link->tcp_sid = 70000 + c.sport;
        uint32_t isn = link->tcp_sid;
        if (c.via_send_tcp_pkt) {
            if (c.spoil) {
                // Sent through a socket pair first to spoil a copy of it.
                CapturedUplink cap;
                Send_TCP_Pkt(&cap.link, TCP_FLAG_SYN, link->local_address, c.sport, PEER_ADDR, 8443, isn, 0);
                Bytes seg = cap.next();
                ASSERT_EQ(seg.size(), 52u);
                seg[37] ^= 0x01;
                ASSERT_EQ(write(tun.fd, seg.data(), seg.size()), 52);
            } else {
                tun_pool[0].fd = tun.fd;  // the capture above borrowed the slot
                Send_TCP_Pkt(link, TCP_FLAG_SYN, link->local_address, c.sport, PEER_ADDR, 8443, isn, 0);
            }
        } else {
            SendBuffer sb;
            sb.ip()[40] = 0x42;  // one byte of SYN data: an odd segment length
            int total = Fill_TCP_Header(link, sb.ip(), 1, TCP_FLAG_SYN);
            if (c.spoil) sb.ip()[37] ^= 0x01;
            ASSERT_EQ(write(tun.fd, sb.ip(), total), total);
        }
        Bytes ans = tun.next_tcp(8443, c.sport);
        if (c.spoil) {
            EXPECT_TRUE(ans.empty()) << c.name << ": a bad checksum was answered";
            continue;
        }
        ASSERT_FALSE(ans.empty()) << c.name << ": no SYN+ACK";
        IP_ETH_INFO pi;
        ASSERT_EQ(process_ip_pkt(ans.data(), (int)ans.size(), &pi, 0), 6) << c.name;
        EXPECT_EQ(pi.syn, 1) << c.name;
        EXPECT_EQ(pi.ack, 1) << c.name;
        EXPECT_EQ(pi.did, isn + 1) << c.name;
        EXPECT_TRUE(pb::ref_l4_checksum_ok(ans.data())) << c.name;
        kernel_seq = pi.sid;
    }

    // Complete the last handshake with data: sequence isn + 1, acknowledging
    // the kernel's SYN.  5 bytes, odd again.
    link->tcp_sid = 70000 + 40001 + 1;
    link->tcp_did = kernel_seq + 1;
    SendBuffer sb;
    memcpy(sb.ip() + 40, "hello", 5);
    int total = Fill_TCP_Header(link, sb.ip(), 5, TCP_FLAG_PSH | TCP_FLAG_ACK);
    ASSERT_EQ(write(tun.fd, sb.ip(), total), total);
    struct pollfd p = {ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "handshake not completed";
    int cs = accept(ls, nullptr, nullptr);
    ASSERT_GE(cs, 0);
    uint8_t rx[16];
    ASSERT_EQ(recv_within(cs, rx, sizeof rx, 1000), 5);
    EXPECT_EQ(0, memcmp(rx, "hello", 5));
    EXPECT_EQ(link->tcp_sid, 70000u + 40001 + 1 + 5);
    tun_pool[0].fd = -1;
    close(cs);
    close(ls);
}
