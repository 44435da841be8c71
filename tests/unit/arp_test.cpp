// ARP on the uplinks: gateway MACs learnt from replies, 42-byte answers to
// requests for the links' addresses, TUN links never taking part, and short
// or foreign bodies ignored.  A socket pair stands for the device, and a raw
// uplink on a veth pair shows the answers on the wire.
#include "devices/arp.h"

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices_fixture.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

uint32_t A(const char *s) { return inet_addr(s); }

const pb::Mac OWN = {0x02, 0xaa, 0, 0, 0, 1}, OWN2 = {0x02, 0xaa, 0, 0, 0, 2}, GW = {0x02, 0x99, 0, 0, 0, 0x54},
              GW_NEW = {0x02, 0x99, 0, 0, 0, 0x55}, HOST = {0x02, 0x77, 0, 0, 0, 7},
              BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ZERO = {0, 0, 0, 0, 0, 0};

struct Dev {
    int sv[2] = {-1, -1};
    explicit Dev(int index, int type = LINK_TYPE_TAP) {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
        tun_pool[index].fd = sv[0];
        tun_pool[index].link_type = type;
        if (max_tun <= index) max_tun = index + 1;
        AIO_MODE = 0;
    }
    ~Dev() {
        close(sv[0]);
        close(sv[1]);
    }
    Bytes read(int timeout_ms = 200) {
        uint8_t b[256];
        int n = read_within(sv[1], b, sizeof(b), timeout_ms);
        return n < 0 ? Bytes() : Bytes(b, b + n);
    }
};

void link_on(int slot, int dev, int type, const char *local, const char *gw, const pb::Mac &own) {
    QLN_LINK &l = qln_links[slot];
    l.tun = dev;
    l.link_type = type;
    l.local_address = A(local);
    l.tap_gw_addr = A(gw);
    l.tap_mac = pb::mac_value(own);
    snprintf(l.tun_if_name, sizeof(l.tun_if_name), "wan%d", slot);
    if (slot >= max_links) max_links = slot + 1;
}

void deliver(int dev, Bytes f, int frame_len = -1) {
    IP_ETH_INFO info;
    process_eth_pkt_ext(f.data(), (int)f.size(), &info, 0);
    ASSERT_EQ(info.eth_proto, 0x0806);
    Process_ARP_Pkt(dev, &info, f.data(), frame_len < 0 ? (int)f.size() : frame_len);
}

Bytes request_for(const char *target) {
    return pb::eth(BCAST, HOST, 0x0806, pb::arp(1, HOST, A("192.0.2.7"), ZERO, A(target)));
}
Bytes reply_from(const pb::Mac &mac, const char *sender) {
    return pb::eth(HOST, mac, 0x0806, pb::arp(2, mac, A(sender), HOST, A("192.0.2.7")));
}

// The answer from the field table.
Bytes expected_answer(const pb::Mac &own, const char *local) {
    return pb::eth(HOST, own, 0x0806, pb::arp(2, own, A(local), HOST, A("192.0.2.7")));
}

}  // namespace

// A reply from the gateway's address sets gw_mac; CHECK_CONN rises only when
// the MAC was unknown; a newer MAC replaces it; other senders and TUN links
// learn nothing.
TEST(ArpReply, LearnsGatewayMac) {
    Dev d0(0), d1(1);
    link_on(0, 0, LINK_TYPE_TAP, "192.0.2.1", "192.0.2.254", OWN);
    link_on(1, 0, LINK_TYPE_TUN, "192.0.2.1", "192.0.2.254", OWN);
    link_on(2, 1, LINK_TYPE_RAW_ETH, "192.0.2.1", "192.0.2.254", OWN);  // other device
    link_on(3, 0, LINK_TYPE_RAW_ETH, "192.0.2.2", "192.0.2.254", OWN2);
    link_on(4, 0, LINK_TYPE_TAP, "0.0.0.0", "0.0.0.0", OWN2);  // no gateway yet
    int check = CHECK_CONN;
    struct Step {
        Bytes frame;
        int check_delta;
        const pb::Mac *gw;  // gw_mac of links 0 and 3 afterwards
    } steps[] = {
        {reply_from(GW, "192.0.2.253"), 0, nullptr},  // not the gateway
        {reply_from(GW, "192.0.2.254"), 2, &GW},
        {reply_from(GW, "192.0.2.254"), 2, &GW},  // same again: no new count
        {reply_from(GW_NEW, "192.0.2.254"), 2, &GW_NEW},
        {reply_from(GW, "0.0.0.0"), 2, &GW_NEW},  // a sender of 0.0.0.0 is nobody's gateway
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        deliver(0, s.frame);
        EXPECT_EQ(CHECK_CONN, check + s.check_delta);
        uint64_t want = s.gw ? pb::mac_value(*s.gw) : 0;
        EXPECT_EQ(qln_links[0].gw_mac, want);
        EXPECT_EQ(qln_links[3].gw_mac, want);
        EXPECT_EQ(qln_links[1].gw_mac, 0u);
        EXPECT_EQ(qln_links[2].gw_mac, 0u);
        EXPECT_EQ(qln_links[4].gw_mac, 0u);
        EXPECT_TRUE(d0.read(20).empty()) << "a reply is never answered";
    }
}

// One 42-byte answer per link on the device that holds the requested
// address; none for other addresses, TUN links or links on other devices;
// a tagged request gets an untagged answer.
TEST(ArpRequest, AnsweredOncePerMatchingLink) {
    Dev d0(0), d1(1);
    link_on(0, 0, LINK_TYPE_TAP, "192.0.2.1", "192.0.2.254", OWN);
    link_on(1, 0, LINK_TYPE_TUN, "192.0.2.1", "192.0.2.254", OWN);
    link_on(2, 1, LINK_TYPE_RAW_ETH, "192.0.2.1", "192.0.2.254", OWN);
    link_on(3, 0, LINK_TYPE_TAP, "192.0.2.1", "192.0.2.254", OWN2);  // same address, second answer
    link_on(4, 0, LINK_TYPE_TAP, "192.0.2.3", "192.0.2.254", OWN);
    link_on(5, 0, LINK_TYPE_TAP, "0.0.0.0", "0.0.0.0", OWN);  // no address: never answers
    struct Row {
        Bytes frame;
        std::vector<Bytes> answers;
    } rows[] = {
        {request_for("192.0.2.1"), {expected_answer(OWN, "192.0.2.1"), expected_answer(OWN2, "192.0.2.1")}},
        {request_for("192.0.2.3"), {expected_answer(OWN, "192.0.2.3")}},
        {request_for("192.0.2.9"), {}},
        {request_for("0.0.0.0"), {}},
        {pb::eth_vlan(BCAST, HOST, 7, 0x0806, pb::arp(1, HOST, A("192.0.2.7"), ZERO, A("192.0.2.3"))),
         {expected_answer(OWN, "192.0.2.3")}},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        deliver(0, r.frame);
        for (const Bytes &want : r.answers) {
            Bytes got = d0.read();
            EXPECT_EQ(got.size(), 42u);
            EXPECT_EQ(got, want);
        }
        EXPECT_TRUE(d0.read(30).empty());
        EXPECT_TRUE(d1.read(10).empty());
    }
}

// A TUN link neither answers nor learns, even when its device delivers ARP.
TEST(ArpRequest, TunLinkNeverTakesPart) {
    Dev d0(0, LINK_TYPE_TUN);
    link_on(0, 0, LINK_TYPE_TUN, "192.0.2.1", "192.0.2.254", OWN);
    int check = CHECK_CONN;
    deliver(0, request_for("192.0.2.1"));
    deliver(0, reply_from(GW, "192.0.2.254"));
    EXPECT_TRUE(d0.read(50).empty());
    EXPECT_EQ(qln_links[0].gw_mac, 0u);
    EXPECT_EQ(CHECK_CONN, check);
}

// Short frames, bodies that are not Ethernet/IPv4 and other opcodes are
// ignored without reading past the frame.
TEST(ArpRequest, ShortAndForeignBodiesIgnored) {
    Dev d0(0);
    link_on(0, 0, LINK_TYPE_TAP, "192.0.2.1", "192.0.2.254", OWN);
    Bytes req = request_for("192.0.2.1");
    // The dissection says ARP request, but the frame ends inside the body.
    IP_ETH_INFO info;
    process_eth_pkt_ext(req.data(), (int)req.size(), &info, 0);
    for (int len : {0, 14, 41}) {
        Process_ARP_Pkt(0, &info, req.data(), len);
        EXPECT_TRUE(d0.read(20).empty()) << len;
    }
    Bytes bad_hlen = req;
    bad_hlen[14 + 4] = 8;
    Bytes bad_ptype = req;
    bad_ptype[14 + 2] = 0x86, bad_ptype[14 + 3] = 0xdd;
    Bytes op3 = pb::eth(BCAST, HOST, 0x0806, pb::arp(3, HOST, A("192.0.2.7"), ZERO, A("192.0.2.1")));
    for (const Bytes &f : {bad_hlen, bad_ptype, op3}) {
        deliver(0, f);
        EXPECT_TRUE(d0.read(20).empty());
    }
    int check = CHECK_CONN;
    Bytes rep = reply_from(GW, "192.0.2.254");
    rep[14 + 5] = 16;  // protocol length
    deliver(0, rep);
    EXPECT_EQ(CHECK_CONN, check);
    EXPECT_EQ(qln_links[0].gw_mac, 0u);
    // Device index out of range.
    Process_ARP_Pkt(MAX_TUN, &info, req.data(), (int)req.size());
    Process_ARP_Pkt(-1, &info, req.data(), (int)req.size());
}

// On the wire: the veth peer asks for the raw uplink's address and captures
// exactly one answer per matching link; its ARP reply as the gateway teaches
// the links its MAC.
TEST(ArpOnRawUplink, AnswersAndLearnsOnTheWire) {
    REQUIRE_PRIVATE_NETNS();
    RawRig rig("bha0", "bha1");
    ASSERT_TRUE(rig.setup());
    testing::internal::CaptureStdout();
    ASSERT_EQ(Set_Link(rig.index, "10.91.0.2", "10.91.0.1", "", "0.0.0.0", "0", "", "", "bha0"), 1);
    ASSERT_EQ(Set_Link(rig.index, "10.91.0.2", "10.91.0.1", "", "0.0.0.0", "0", "", "", "bha0"), 1);
    ASSERT_EQ(Set_Link(rig.index, "10.91.0.3", "10.91.0.1", "", "0.0.0.0", "0", "", "", "bha0"), 1);
    testing::internal::GetCapturedStdout();
    rig.start();
    const pb::Mac peer = rig.peer_mac, dev = rig.dev_mac;
    ASSERT_TRUE(rig.inject(pb::eth(BCAST, peer, 0x0806, pb::arp(1, peer, A("10.91.0.1"), ZERO, A("10.91.0.2")))));
    Bytes want = pb::eth(peer, dev, 0x0806, pb::arp(2, dev, A("10.91.0.2"), peer, A("10.91.0.1")));
    for (int i = 0; i < 2; i++) {
        Bytes got = rig.capture();
        ASSERT_EQ(got.size(), 42u) << i;
        EXPECT_EQ(got, want) << i;
    }
    EXPECT_TRUE(rig.capture(300).empty()) << "one answer per matching link";

    int check = CHECK_CONN;
    ASSERT_TRUE(rig.inject(pb::eth(dev, peer, 0x0806, pb::arp(2, peer, A("10.91.0.1"), dev, A("10.91.0.2")))));
    ASSERT_TRUE(eventually([&] { return qln_links[2].gw_mac != 0; }));
    for (int i = 0; i < 3; i++) EXPECT_EQ(qln_links[i].gw_mac, pb::mac_value(peer)) << i;
    EXPECT_EQ(CHECK_CONN, check + 3);
    EXPECT_EQ(handed_count(), 0u);
}
