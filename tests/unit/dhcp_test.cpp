// DHCP on the uplinks: the REQUEST that answers an OFFER (byte for byte), the
// ACK applied to the device's non-TUN links, and malformed replies ignored.
// Devices are socket pairs read back directly, and a raw uplink on a veth
// pair whose peer injects the replies and captures the REQUEST.
#include "devices/dhcp.h"

#include <glob.h>

#include <fstream>
#include <sstream>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices_fixture.h"
#include "runtime/functions.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

uint32_t A(const char *s) { return inet_addr(s); }

const pb::Mac DEV = {0x02, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4}, SRV = {0x02, 0x5e, 0x5e, 0x5e, 0x5e, 0x01};
const uint8_t XID[4] = {0xde, 0xad, 0xbe, 0xef};

// A BOOTP reply: fixed part, cookie, then the option bytes as given.
Bytes bootp_reply(const Bytes &options, uint32_t yiaddr = A("10.0.0.5"), uint8_t op = 2, uint8_t htype = 1,
                  uint8_t hlen = 6, bool cookie = true) {
    Bytes m(240, 0);
    m[0] = op, m[1] = htype, m[2] = hlen;
    memcpy(&m[4], XID, 4);
    memcpy(&m[16], &yiaddr, 4);
    uint32_t next = A("10.0.0.2");
    memcpy(&m[20], &next, 4);
    memcpy(&m[28], DEV.data(), 6);
    if (cookie) m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
    m.insert(m.end(), options.begin(), options.end());
    return m;
}

Bytes opt(uint8_t code, const Bytes &data) {
    Bytes o = {code, (uint8_t)data.size()};
    o.insert(o.end(), data.begin(), data.end());
    return o;
}
Bytes addr_bytes(const char *s) {
    uint32_t a = A(s);
    return Bytes((uint8_t *)&a, (uint8_t *)&a + 4);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The REQUEST we expect, built from the field table: no padding.
Bytes expected_request(const pb::Mac &mac, uint32_t server_id, uint32_t requested) {
    Bytes m(240, 0);
    m[0] = 1, m[1] = 1, m[2] = 6;
    memcpy(&m[4], XID, 4);
    memcpy(&m[28], mac.data(), 6);
    m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
    Bytes o = {53, 1, 3};
    if (server_id) o = cat({o, {54, 4}, Bytes((uint8_t *)&server_id, (uint8_t *)&server_id + 4)});
    if (requested) o = cat({o, {50, 4}, Bytes((uint8_t *)&requested, (uint8_t *)&requested + 4)});
    o = cat({o, {55, 3, 1, 3, 6, 255}});
    m.insert(m.end(), o.begin(), o.end());
    return m;
}

Bytes reply_frame(const Bytes &bootp, const pb::Mac &dst = DEV) {
    pb::Ip ip;
    ip.src = A("10.0.0.1");
    ip.dst = A("255.255.255.255");
    return pb::eth(dst, SRV, 0x0800, pb::udp(ip, 67, 68, bootp));
}

// Device 0 as an Ethernet-type uplink backed by a socket pair.
struct TapDev {
    int sv[2] = {-1, -1};
    explicit TapDev(int type = LINK_TYPE_TAP, int index = 0) {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
        tun_pool[index].fd = sv[0];
        tun_pool[index].link_type = type;
        tun_pool[index].mac = type == LINK_TYPE_TUN ? 0 : pb::mac_value(DEV);
        if (max_tun <= index) max_tun = index + 1;
        AIO_MODE = 0;
    }
    ~TapDev() {
        close(sv[0]);
        close(sv[1]);
    }
    Bytes read(int timeout_ms = 300) {
        uint8_t b[2048];
        int n = read_within(sv[1], b, sizeof(b), timeout_ms);
        return n < 0 ? Bytes() : Bytes(b, b + n);
    }
};

void deliver(int dev, Bytes frame, int frame_len = -1) {
    IP_ETH_INFO info;
    if (tun_pool[dev].link_type == LINK_TYPE_TUN)
        process_ip_pkt(frame.data(), (int)frame.size(), &info, 0);
    else
        process_eth_pkt_ext(frame.data(), (int)frame.size(), &info, 0);
    Process_DHCP_Pkt(dev, &info, frame.data(), frame_len < 0 ? (int)frame.size() : frame_len);
}

// Checks the frame that carries a REQUEST and returns its DHCP message.
Bytes request_of(const Bytes &f, bool with_eth) {
    size_t e = with_eth ? 14 : 0;
    if (f.size() < e + 28) return Bytes();
    if (with_eth) {
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(SRV.begin(), SRV.end()));
        EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(DEV.begin(), DEV.end()));
        EXPECT_EQ(pb::be16(&f[12]), 0x0800);
    }
    const uint8_t *ip = &f[e];
    EXPECT_TRUE(pb::ref_ipv4_header_ok(ip));
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(pb::be16(ip + 2), f.size() - e);
    EXPECT_EQ(pb::be32(ip + 12), 0u);
    EXPECT_EQ(pb::be32(ip + 16), 0xFFFFFFFFu);
    EXPECT_EQ(pb::be16(ip + 20), 68);
    EXPECT_EQ(pb::be16(ip + 22), 67);
    EXPECT_EQ(pb::be16(ip + 24), f.size() - e - 20);
    return Bytes(f.begin() + e + 28, f.end());
}

}  // namespace

// An OFFER is answered by a REQUEST from the device's MAC to the offering
// server's, with the server identifier and the offered address when present.
TEST(DhcpOffer, AnsweredWithRequestByteForByte) {
    struct Row {
        Bytes options;
        uint32_t yiaddr, server_id, requested;
        size_t len;
    } rows[] = {
        {cat({opt(53, {2}), {255}}), A("10.0.0.5"), 0, A("10.0.0.5"), 255},
        {cat({opt(53, {2}), opt(54, addr_bytes("10.0.0.1")), {255}}), A("10.0.0.5"), A("10.0.0.1"), A("10.0.0.5"), 261},
        {cat({opt(53, {2}), {255}}), 0, 0, 0, 249},
        {cat({opt(54, addr_bytes("10.0.0.1")), opt(53, {2})}), 0, A("10.0.0.1"), 0, 255},  // no end option
        {cat({{0, 2, 9, 9}, opt(53, {2}), {255}}), A("10.0.0.5"), 0, A("10.0.0.5"), 255},  // pad read with a length
        {cat({opt(54, {1, 2, 3}), opt(53, {2}), {255}}), A("10.0.0.5"), 0, A("10.0.0.5"), 255},  // bad id length
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        TapDev dev;
        deliver(0, reply_frame(bootp_reply(r.options, r.yiaddr)));
        Bytes f = dev.read();
        Bytes m = request_of(f, true);
        EXPECT_EQ(m.size(), r.len);
        EXPECT_EQ(m, expected_request(DEV, r.server_id, r.requested));
    }
}

// On a TUN uplink the REQUEST goes out as a bare IP packet.
TEST(DhcpOffer, TunUplinkSendsBareRequest) {
    TapDev dev(LINK_TYPE_TUN);
    pb::Ip ip;
    ip.src = A("10.0.0.1");
    ip.dst = A("255.255.255.255");
    deliver(0, pb::udp(ip, 67, 68, bootp_reply(cat({opt(53, {2}), {255}}))));
    Bytes m = request_of(dev.read(), false);
    EXPECT_EQ(m, expected_request({0, 0, 0, 0, 0, 0}, 0, A("10.0.0.5")));
}

// Replies that are not ones we follow change nothing and send nothing, and
// nothing is read beyond the message.
TEST(DhcpOffer, MalformedRepliesIgnored) {
    Bytes offer = cat({opt(53, {2}), {255}});
    struct Row {
        const char *what;
        Bytes bootp;
    } rows[] = {
        {"exactly 240 bytes", bootp_reply({})},
        {"op request", bootp_reply(offer, A("10.0.0.5"), 1)},
        {"htype", bootp_reply(offer, A("10.0.0.5"), 2, 6)},
        {"hlen", bootp_reply(offer, A("10.0.0.5"), 2, 1, 16)},
        {"cookie", bootp_reply(offer, A("10.0.0.5"), 2, 1, 6, false)},
        {"type behind an overlong option", bootp_reply(cat({{12, 200, 'x'}, opt(53, {2})}))},
        {"type option longer than the message", bootp_reply({53, 5, 2})},
        {"length byte missing", bootp_reply({53})},
        {"zero-length type", bootp_reply(cat({opt(53, {}), {255}}))},
        {"type after the end", bootp_reply(cat({{255}, opt(53, {2})}))},
        {"NAK", bootp_reply(cat({opt(53, {6}), {255}}))},
        {"DISCOVER", bootp_reply(cat({opt(53, {1}), {255}}))},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TapDev dev;
        int check = CHECK_CONN;
        deliver(0, reply_frame(r.bootp));
        EXPECT_TRUE(dev.read(50).empty());
        EXPECT_EQ(CHECK_CONN, check);
    }
    // A dissection whose payload runs past the frame is refused.
    TapDev dev;
    Bytes f = reply_frame(bootp_reply(offer));
    deliver(0, f, (int)f.size() - 1);
    EXPECT_TRUE(dev.read(50).empty());
}

namespace {
void link_on(int slot, int dev, int type) {
    QLN_LINK &l = qln_links[slot];
    l.tun = dev;
    l.link_type = type;
    l.local_address = A("192.0.2.1");
    l.tap_gw_addr = A("192.0.2.254");
    if (slot >= max_links) max_links = slot + 1;
}
}  // namespace

// An ACK gives the device's non-TUN links their address and gateway; links on
// other devices and TUN links do not change.
TEST(DhcpAck, AppliedToTheDevicesNonTunLinks) {
    TapDev dev0(LINK_TYPE_TAP, 0), dev1(LINK_TYPE_RAW_ETH, 1);
    link_on(0, 0, LINK_TYPE_TAP);
    link_on(1, 0, LINK_TYPE_TUN);
    link_on(2, 1, LINK_TYPE_RAW_ETH);
    link_on(3, 0, LINK_TYPE_RAW_PTP);
    int check = CHECK_CONN;
    deliver(0, reply_frame(bootp_reply(cat({opt(53, {5}), opt(3, addr_bytes("10.0.0.1")), {255}}))));
    EXPECT_EQ(CHECK_CONN, check + 2);
    struct Want {
        const char *local, *gw;
    } want[] = {
        {"10.0.0.5", "10.0.0.1"}, {"192.0.2.1", "192.0.2.254"}, {"192.0.2.1", "192.0.2.254"}, {"10.0.0.5", "10.0.0.1"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(qln_links[i].local_address, A(want[i].local)) << i;
        EXPECT_EQ(qln_links[i].tap_gw_addr, A(want[i].gw)) << i;
    }
    EXPECT_TRUE(dev0.read(50).empty()) << "an ACK is not answered";

    // A router option listing two routers is not taken: the gateway becomes 0.
    Bytes two = cat({addr_bytes("10.0.0.1"), addr_bytes("10.0.0.9")});
    deliver(0, reply_frame(bootp_reply(cat({opt(53, {5}), opt(3, two), {255}}), A("10.0.0.6"))));
    EXPECT_EQ(qln_links[0].local_address, A("10.0.0.6"));
    EXPECT_EQ(qln_links[0].tap_gw_addr, 0u);
}

TEST(DhcpAck, DeviceWithOnlyTunLinksUnchanged) {
    TapDev dev(LINK_TYPE_TUN, 0);
    link_on(0, 0, LINK_TYPE_TUN);
    int check = CHECK_CONN;
    pb::Ip ip;
    ip.src = A("10.0.0.1");
    ip.dst = A("255.255.255.255");
    deliver(0, pb::udp(ip, 67, 68, bootp_reply(cat({opt(53, {5}), opt(3, addr_bytes("10.0.0.1")), {255}}))));
    EXPECT_EQ(CHECK_CONN, check);
    EXPECT_EQ(qln_links[0].local_address, A("192.0.2.1"));
}

namespace {
std::string read_log(const std::string &prefix) {
    glob_t g;
    std::string out;
    if (glob((prefix + "-*.log").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            std::ifstream f(g.gl_pathv[i]);
            std::stringstream ss;
            ss << f.rdbuf();
            out += ss.str();
            unlink(g.gl_pathv[i]);
        }
    }
    globfree(&g);
    return out;
}
}  // namespace

// What the handler takes from the options, as its log line shows: short
// lease values fill the high bytes, defaults of 600, options 1/3/6 only with
// length 4.
TEST(DhcpAck, OptionValuesAsLogged) {
    char dir[] = "/tmp/bh_dhcp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string prefix = std::string(dir) + "/log";
    snprintf(LOG_NAME, sizeof(LOG_NAME), "%s", prefix.c_str());
    LOG_LEVEL = 4;
    TapDev dev;
    Bytes options = cat({opt(53, {5}),
                         opt(54, addr_bytes("10.0.0.1")),
                         opt(51, {1, 2}),
                         opt(1, {255, 255, 255, 0, 0}),
                         opt(6, cat({addr_bytes("9.9.9.9"), addr_bytes("8.8.8.8")})),
                         opt(3, addr_bytes("10.0.0.1")),
                         {255}});
    deliver(0, reply_frame(bootp_reply(options)));
    LOG_LEVEL = 0;
    std::string log = read_log(prefix);
    rmdir(dir);
    EXPECT_NE(log.find("got DHCP answer cmd=5 addrs=0500000a next=0200000a, tid=efbeadde dhcp=0100000a lease=16908288 "
                       "renewal=600 subnet=00000000 router=0100000a dns=00000000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DHCP answer confirmed addrs=0500000a next=0200000a, tid=efbeadde dhcp=0100000a "
                       "lease=16908288 renewal=600 subnet=00000000 router=0100000a dns=00000000\n"),
              std::string::npos)
        << log;
}

// Through the receive loop of a raw uplink: the OFFER injected by the veth
// peer is answered with a REQUEST that the peer captures; the ACK then sets
// the link's address and gateway.
TEST(DhcpOnRawUplink, OfferRequestAck) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bhd0", "bhd1");
    ASSERT_TRUE(rig.setup());
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "0.0.0.0", "0.0.0.0", "1025:65500", "10.90.0.9", "7000", "", "", "bhd0"), 1);
    testing::internal::GetCapturedStdout();
    rig.start();
    pb::Ip ip;
    ip.src = A("10.90.0.1");
    ip.dst = A("255.255.255.255");
    Bytes offer =
        pb::udp(ip, 67, 68, bootp_reply(cat({opt(53, {2}), opt(54, addr_bytes("10.90.0.1")), {255}}), A("10.90.0.5")));
    ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, offer)));
    Bytes f = rig.capture();
    ASSERT_GE(f.size(), 14u + 28 + 249);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(rig.peer_mac.begin(), rig.peer_mac.end()));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(rig.dev_mac.begin(), rig.dev_mac.end()));
    Bytes m(f.begin() + 14 + 28, f.end());
    EXPECT_EQ(m, expected_request(rig.dev_mac, A("10.90.0.1"), A("10.90.0.5")));
    EXPECT_EQ(pb::be16(&f[14 + 20]), 68);
    EXPECT_EQ(pb::be16(&f[14 + 22]), 67);

    int check = CHECK_CONN;
    Bytes ack =
        pb::udp(ip, 67, 68, bootp_reply(cat({opt(53, {5}), opt(3, addr_bytes("10.90.0.1")), {255}}), A("10.90.0.5")));
    ASSERT_TRUE(rig.inject(pb::eth(rig.dev_mac, rig.peer_mac, 0x0800, ack)));
    ASSERT_TRUE(eventually([] { return qln_links[0].local_address == inet_addr("10.90.0.5"); }));
    EXPECT_EQ(qln_links[0].tap_gw_addr, A("10.90.0.1"));
    EXPECT_EQ(CHECK_CONN, check + 1);
    EXPECT_EQ(handed_count(), 0u) << "DHCP replies are not tunnel traffic";
}
