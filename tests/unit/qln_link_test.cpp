// Link records: connection arithmetic, clean-up, the 16-bit loss and rate
// field in both directions, and QLN_LINK::write with its Ethernet header, for
// server links and for clients' links on every device type.
#include "devices/qln_link.h"

#include <math.h>

#include <vector>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices_fixture.h"
#include "runtime/definitions.h"
#include "support/packet_builders.h"

using pb::Bytes;

TEST(QlnConnection, DelayGapAndClear) {
    QLN_CONNECTION c;
    struct Row {
        uint64_t sent, recv, gap;
    } rows[] = {{100, 40, 60}, {40, 100, 0}, {5, 5, 0}, {1ULL << 40, 1, (1ULL << 40) - 1}};
    for (const Row &r : rows) {
        c.local_bytes_sent = r.sent;
        c.local_bytes_recv = r.recv;
        EXPECT_EQ(c.get_gap(), r.gap) << r.sent << " " << r.recv;
    }
    c.ping_time = 1001;
    EXPECT_EQ(c.get_delay(), 500u);
    c.current_remote_address = 0x01020304;
    c.need_send_ack = 1;
    c.delay = 7;
    ASSERT_TRUE(Connection_Take_Ring(&c));
    uint32_t *ring = c.ts_data;
    c.ts_data[0] = 1;
    c.ts_data[MAX_TS_DATA - 1] = 9;
    c.Clear();
    EXPECT_EQ(c.current_remote_address, 0u);
    EXPECT_EQ(c.need_send_ack, 0);
    EXPECT_EQ(c.delay, 0u);
    EXPECT_EQ(c.ping_time, 0u);
    EXPECT_EQ(c.ts_data, ring);  // emptied, not given back
    EXPECT_EQ(c.ts_data[0], 0u);
    EXPECT_EQ(c.ts_data[MAX_TS_DATA - 1], 0u);
    Ring_Put(c.ts_data);
}

TEST(QlnLink, ConstructedEmptyWithoutDevice) {
    QLN_LINK *l = new QLN_LINK();
    EXPECT_EQ(l->tun, -1);
    EXPECT_EQ(l->local_address, 0u);
    EXPECT_EQ(l->gw_mac, 0u);
    EXPECT_EQ(l->udp_state, LINK_NOT_USED);
    EXPECT_EQ(l->conn_udp.local_bytes_sent, 0u);
    EXPECT_EQ(l->conn_tcp.ts_data, nullptr);  // a ring only once the connection is established
    uint8_t buf[64] = {0};
    EXPECT_EQ(l->write(buf, sizeof(buf)), 0);
    delete l;
}

// Each clean-up resets its own transport only.
TEST(QlnLink, CleanupResetsOneTransport) {
    QLN_LINK *l = new QLN_LINK();
    for (QLN_CONNECTION *c : {&l->conn_tcp, &l->conn_udp}) {
        c->current_remote_address = 0x0a000001;
        c->remote_port = 4000;
        c->local_port = 5000;
        c->local_bytes_sent = 99;
    }
    l->tcp_state = l->udp_state = LINK_CONNECTED | LINK_ESTABLISHED;
    l->Cleanup_TCP();
    EXPECT_EQ(l->conn_tcp.current_remote_address, 0u);
    EXPECT_EQ(l->conn_tcp.remote_port, 0);
    EXPECT_EQ(l->conn_tcp.local_port, 0);
    EXPECT_EQ(l->conn_tcp.local_bytes_sent, 99u);
    EXPECT_EQ(l->tcp_state, LINK_INACTIVE);
    EXPECT_EQ(l->udp_state, LINK_CONNECTED | LINK_ESTABLISHED);
    EXPECT_EQ(l->conn_udp.remote_port, 4000);
    l->Cleanup_UDP();
    EXPECT_EQ(l->conn_udp.current_remote_address, 0u);
    EXPECT_EQ(l->conn_udp.remote_port, 0);
    EXPECT_EQ(l->conn_udp.local_port, 0);
    EXPECT_EQ(l->udp_state, LINK_INACTIVE);
    delete l;
}

TEST(QlnLink, RemoteInfoBothDirections) {
    QLN_LINK *l = new QLN_LINK();
    l->Fill_Remote_Info((uint16_t)3, (uint16_t)7);
    EXPECT_FLOAT_EQ(l->upload_drops, 300.0f);
    EXPECT_FLOAT_EQ(l->upload_real_speed, 7000.0f);
    l->Fill_Remote_Info((uint16_t)65535, (uint16_t)65535);
    EXPECT_FLOAT_EQ(l->upload_drops, 6553500.0f);
    EXPECT_FLOAT_EQ(l->upload_real_speed, 65535000.0f);

    struct Row {
        float drops, speed;
        uint16_t d, u;
    } rows[] = {
        {-5, 1e9f, 0, 65535}, {250.7f, 1234567.f, 2, 1234},          {0, 0, 0, 0}, {1e12f, -1, 65535, 0},
        {NAN, NAN, 0, 0},     {6553599.f, 65535999.f, 65535, 65535},
    };
    for (const Row &r : rows) {
        l->download_drops = r.drops;
        l->download_speed = r.speed;
        uint16_t d = 1, u = 1;
        l->Fill_Remote_Info(&d, &u);
        EXPECT_EQ(d, r.d) << r.drops;
        EXPECT_EQ(u, r.u) << r.speed;
    }
    delete l;
}

namespace {

struct Dev {
    int dev = -1, peer = -1;
    Dev(int index, int type) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return;
        dev = sv[0], peer = sv[1];
        tun_pool[index].fd = dev;
        tun_pool[index].link_type = type;
        if (index >= max_tun) max_tun = index + 1;
    }
    ~Dev() {
        close(dev);
        close(peer);
    }
    Bytes read() {
        uint8_t b[4096];
        int n = read_within(peer, b, sizeof(b), 300);
        return n < 0 ? Bytes() : Bytes(b, b + n);
    }
};

// 14 free bytes, then a small IPv4/UDP packet.
Bytes packet_with_room() {
    pb::Ip ip;
    ip.src = pb::ip4(10, 0, 0, 1);
    ip.dst = pb::ip4(10, 0, 0, 2);
    Bytes p = pb::udp(ip, 1000, 2000, pb::payload_bytes(40));
    p.insert(p.begin(), 14, 0xCC);
    return p;
}

const pb::Mac GW = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, OWN = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee},
              GW2 = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66}, OWN2 = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};

Bytes expected_frame(const Bytes &b, const pb::Mac &dst, const pb::Mac &src) {
    Bytes ip(b.begin() + 14, b.end());
    return pb::eth(dst, src, 0x0800, ip);
}

QLN_LINK *server_link(int slot, int dev, int type, uint32_t local, const pb::Mac *gw, const pb::Mac &own) {
    QLN_LINK &l = qln_links[slot];
    l.tun = dev;
    l.link_type = type;
    l.local_address = local;
    l.tap_mac = pb::mac_value(own);
    l.gw_mac = gw ? pb::mac_value(*gw) : 0;
    if (slot >= max_links) max_links = slot + 1;
    return &l;
}

}  // namespace

// Server links: TUN and point-to-point links send the bare packet; TAP and
// raw Ethernet links send a frame from tap_mac to gw_mac, and nothing while
// the gateway MAC is unknown.
TEST(QlnLinkWrite, ServerLinksByType) {
    AIO_MODE = 1;
    struct Row {
        int type;
        bool gw_known;
        enum { BARE, FRAME, NOTHING } out;
    } rows[] = {
        {LINK_TYPE_TUN, false, Row::BARE},    {LINK_TYPE_RAW_PTP, false, Row::BARE},
        {LINK_TYPE_TAP, true, Row::FRAME},    {LINK_TYPE_RAW_ETH, true, Row::FRAME},
        {LINK_TYPE_TAP, false, Row::NOTHING}, {LINK_TYPE_RAW_ETH, false, Row::NOTHING},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type * 10 + r.gw_known);
        Dev d(0, r.type);
        QLN_LINK *l = server_link(0, 0, r.type, pb::ip4(192, 168, 1, 2), r.gw_known ? &GW : nullptr, OWN);
        Bytes b = packet_with_room();
        int ret = l->write(b.data(), (int)b.size());
        Bytes got = d.read();
        switch (r.out) {
            case Row::BARE:
                EXPECT_EQ(ret, (int)b.size() - 14);
                EXPECT_EQ(got, Bytes(b.begin() + 14, b.end()));
                break;
            case Row::FRAME:
                EXPECT_EQ(ret, (int)b.size());
                EXPECT_EQ(got, expected_frame(b, GW, OWN));
                break;
            case Row::NOTHING:
                EXPECT_EQ(ret, 0);
                EXPECT_TRUE(got.empty());
                break;
        }
    }
}

// A client's link carries only the device index and local address of the
// server link its ping came in on.  On an Ethernet-type device it sends with
// the MAC values of the server link on that device with the same local
// address (else the first one that knows its gateway); on a TUN device the
// bare packet.
TEST(QlnLinkWrite, ClientLinkTakesTheServerLinksMacs) {
    AIO_MODE = 1;
    Dev tap(0, LINK_TYPE_TAP), raw(1, LINK_TYPE_RAW_ETH), tun(2, LINK_TYPE_TUN), tap2(3, LINK_TYPE_TAP);
    server_link(0, 0, LINK_TYPE_TAP, pb::ip4(192, 168, 1, 2), &GW, OWN);
    server_link(1, 0, LINK_TYPE_TAP, pb::ip4(192, 168, 9, 2), &GW2, OWN2);
    server_link(2, 1, LINK_TYPE_RAW_ETH, pb::ip4(172, 16, 0, 2), &GW2, OWN);
    server_link(3, 2, LINK_TYPE_TUN, pb::ip4(10, 1, 0, 1), nullptr, OWN);
    server_link(4, 3, LINK_TYPE_TAP, pb::ip4(192, 168, 5, 2), nullptr, OWN);  // gateway not learnt yet

    struct Row {
        int dev;
        uint32_t local;
        Dev *out;
        const pb::Mac *dst, *src;  // null dst: bare packet; null out: nothing
    } rows[] = {
        {0, pb::ip4(192, 168, 1, 2), &tap, &GW, &OWN},
        {0, pb::ip4(192, 168, 9, 2), &tap, &GW2, &OWN2},
        {0, pb::ip4(8, 8, 8, 8), &tap, &GW, &OWN},
        {1, pb::ip4(172, 16, 0, 2), &raw, &GW2, &OWN},
        {1, 0, &raw, &GW2, &OWN},
        {2, pb::ip4(10, 1, 0, 1), &tun, nullptr, nullptr},
        {3, pb::ip4(192, 168, 5, 2), nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        QLN_LINK *c = new QLN_LINK();  // as the client registry makes it
        c->tun = r.dev;
        c->local_address = r.local;
        Bytes b = packet_with_room();
        int ret = c->write(b.data(), (int)b.size());
        if (!r.out) {
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(tap2.read().empty());
        } else if (!r.dst) {
            EXPECT_EQ(ret, (int)b.size() - 14);
            EXPECT_EQ(r.out->read(), Bytes(b.begin() + 14, b.end()));
        } else {
            EXPECT_EQ(ret, (int)b.size());
            EXPECT_EQ(r.out->read(), expected_frame(b, *r.dst, *r.src));
        }
        delete c;
    }
    // A gateway MAC learnt later applies to the client's next packet.
    qln_links[4].gw_mac = pb::mac_value(GW);
    QLN_LINK *c = new QLN_LINK();
    c->tun = 3;
    c->local_address = pb::ip4(192, 168, 5, 2);
    Bytes b = packet_with_room();
    EXPECT_EQ(c->write(b.data(), (int)b.size()), (int)b.size());
    EXPECT_EQ(tap2.read(), expected_frame(b, GW, OWN));
    delete c;
}

// Send-time rings: the stock hands out rings that read as zeros, also one
// given back after use; a connection's ring survives Clear() emptied; the
// test hook makes every take fail.
TEST(QlnLink, RingsComeEmptyFromTheStock) {
    EXPECT_GT(Ring_Refill(), 0);
    std::vector<uint32_t *> rings;
    for (int i = 0; i < 40; i++) {  // past the stock: the rest are mapped on the spot
        uint32_t *r = Ring_Take();
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0u, r[0]);
        EXPECT_EQ(0u, r[MAX_TS_DATA - 1]);
        r[0] = r[MAX_TS_DATA / 2] = r[MAX_TS_DATA - 1] = 0xABCD;
        rings.push_back(r);
    }
    for (uint32_t *r : rings) Ring_Put(r);
    for (int i = 0; i < 40; i++) {
        uint32_t *r = Ring_Take();
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0u, r[0]) << i;
        EXPECT_EQ(0u, r[MAX_TS_DATA / 2]) << i;
        EXPECT_EQ(0u, r[MAX_TS_DATA - 1]) << i;
        Ring_Put(r);
    }
    RING_FAIL_FOR_TEST = 1;
    QLN_CONNECTION c;
    EXPECT_EQ(0, Connection_Take_Ring(&c));
    EXPECT_EQ(nullptr, c.ts_data);
    RING_FAIL_FOR_TEST = 0;
}
