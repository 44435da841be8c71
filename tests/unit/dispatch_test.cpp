// Downstream dispatch: tunnel packets captured byte for byte from uplink
// devices that are SOCK_SEQPACKET pairs, copies and route lists, numbering,
// VLAN removal, broadcasts, and the parity block of each 16-packet group
// checked by XOR and by the receive side's own rebuild.
#include "bonding/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bonding/raid.h"
#include "bonding/raid_adapt.h"
#include "bonding/route_select.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/ip_processing.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/server.h"

namespace {

using pb::Bytes;

const uint64_t NOW = 5000000000000ULL;  // us
const uint64_t CLIENT_ID = 0xABCDEF0011223344ULL;
const uint32_t CLIENT_WAN = pb::ip4(192, 168, 7, 2);  // the client's outer address
const uint32_t CLIENT_TUN = pb::ip4(10, 9, 0, 2);     // its tunnel address
const uint32_t LOCAL_HOST = pb::ip4(10, 9, 0, 1);     // a host on the server's side
const pb::Mac CLIENT_MAC = {0x02, 0, 0, 0, 0, 0x22};
const pb::Mac HOST_MAC = {0x02, 0, 0, 0, 0, 0x11};
const pb::Mac BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint32_t server_addr(int k) { return pb::ip4(10, 0, 0, (uint8_t)(1 + k)); }

// The main lock is recursive, so only another thread can tell whether it is
// still held.
bool main_lock_free() {
    bool ok = false;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *p) -> void * {
            if (pthread_mutex_trylock(&tun_mutex) == 0) {
                *(bool *)p = true;
                pthread_mutex_unlock(&tun_mutex);
            }
            return nullptr;
        },
        &ok);
    pthread_join(t, nullptr);
    return ok;
}

int zero_rand() { return 0; }

// One packet the server wrote on an uplink device, split into its layers.
struct Sent {
    Bytes ip;
    int dev = -1;
    int proto = 0, th = 0;  // transport: 17 or 6, header bytes (28 / 40)
    int cmd = 0, hlen = 0;  // tunnel header: command byte, 11 or 19
    uint16_t sq_raid = 0, sq_thread = 0, ts_local = 0;
    uint32_t sq_bytes = 0;
    int thread = 0;
    Bytes payload;  // behind the tunnel header

    static Sent parse(const Bytes &b, int dev) {
        Sent s;
        s.ip = b;
        s.dev = dev;
        if (b.size() < 20) return s;
        s.proto = b[9];
        s.th = s.proto == 6 ? 40 : 28;
        if ((int)b.size() < s.th + 11) return s;
        const uint8_t *h = b.data() + s.th;
        s.cmd = h[0];
        s.hlen = (s.cmd & 0x7f) == QLN_CMD_DATA_ACK ? 19 : 11;
        s.sq_raid = (uint16_t)(h[1] | h[2] << 8);
        s.sq_thread = (uint16_t)(h[3] | h[4] << 8);
        s.sq_bytes = (uint32_t)(h[5] | h[6] << 8 | h[7] << 16);
        s.thread = h[8];
        s.ts_local = (uint16_t)(h[9] | h[10] << 8);
        if ((int)b.size() >= s.th + s.hlen) s.payload.assign(b.begin() + s.th + s.hlen, b.end());
        return s;
    }
};

// A packet as a local thread hands it on: 1024 bytes of headroom in front.
struct LocalPacket {
    std::vector<uint8_t> mem;
    int len = 0;
    IP_ETH_INFO info;
    explicit LocalPacket(const Bytes &pkt, bool frame = false) : mem(1024 + pkt.size() + 64, 0xEE) {
        memcpy(mem.data() + 1024, pkt.data(), pkt.size());
        len = (int)pkt.size();
        if (frame)
            process_eth_pkt(buf(), len, &info, 0);
        else
            process_ip_pkt(buf(), len, &info, 0);
    }
    uint8_t *buf() { return mem.data() + 1024; }
};

// The client's loss report for link i, taken as standing for longer than the
// lag after which the server splits it into random loss and overflow.
void report_loss(QLN_CLIENT *c, int i, float drops) {
    c->links[i].upload_drops = drops;
    PARITY_LAG &g = c->raid.loss_lag[i];
    g.old_v = g.new_v = drops;
    g.ts_old = g.ts = microtime();
}

class DispatchTest : public ::testing::Test {
  protected:
    int sv[3][2];
    int slot = -1;
    QLN_CLIENT *c = nullptr;

    void SetUp() override {
        fake_clock_set(NOW);
        DOWNSTREAM_SCHEDULER = 0;  // the spare-capacity selection
        DOWNSTREAM_PROTECT = 0;    // set by the cases of the protection itself
        for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 40503u + 7);
        AIO_MODE = 0;
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[k]));
            fcntl(sv[k][1], F_SETFL, fcntl(sv[k][1], F_GETFL) | O_NONBLOCK);
            tun_pool[k].fd = sv[k][0];
            tun_pool[k].link_type = LINK_TYPE_TUN;
            qln_links[k].tun = k;
            qln_links[k].link_type = LINK_TYPE_TUN;
            qln_links[k].local_address = server_addr(k);
        }
        max_tun = 3;
        max_links = 3;  // the server's declared uplinks
        slot = make_client(CLIENT_ID, CLIENT_TUN, 3);
        c = qln_clients[slot];
    }
    void TearDown() override {
        for (int i = 0; i < MAX_CLIENTS; i++)
            if (qln_clients[i]) {
                delete qln_clients[i];
                qln_clients[i] = nullptr;
            }
        for (int k = 0; k < 3; k++) {
            tun_pool[k].fd = -1;
            close(sv[k][0]);
            close(sv[k][1]);
        }
        route_rand = rand;
        fake_clock_release();
    }
    // A current client whose link k (k < links) runs on device k, UDP usable.
    int make_client(uint64_t id, uint32_t tun_addr, int links) {
        int s = Create_Client(id, CLIENT_WAN);
        QLN_CLIENT *x = qln_clients[s];
        x->protocol_version = 0x00010027;
        x->modem_ip_addr = tun_addr;
        x->user_id = 0;
        x->ecc_authorized = 1;
        x->max_links = links;
        for (int k = 0; k < links; k++) {
            QLN_LINK &l = x->links[k];
            l.tun = k;
            l.local_address = server_addr(k);
            l.use_download_var = 1;
            l.udp_state = LINK_ESTABLISHED;
            EXPECT_TRUE(Connection_Take_Ring(&l.conn_udp));  // as an established connection has
            l.conn_udp.ts_last_ping_recv = NOW;
            l.conn_udp.current_remote_address = CLIENT_WAN;
            l.conn_udp.local_port = 5000;
            l.conn_udp.remote_port = 40000 + k;
            l.conn_udp.ts_last_ack_sent = NOW;  // no acknowledgement due
            l.conn_tcp.current_remote_address = CLIENT_WAN;
            l.conn_tcp.local_port = 5001;
            l.conn_tcp.remote_port = 41000 + k;
            l.conn_tcp.ts_last_ack_sent = NOW;
            l.upload_speed_limit = 1000000.0f - 100000.0f * k;  // link 0 has the most room
        }
        return s;
    }
    void tcp_up(int k) {
        c->links[k].tcp_state = LINK_CONNECTED | LINK_ESTABLISHED;
        c->links[k].conn_tcp.ts_last_ping_recv = NOW;
    }
    void down(QLN_CLIENT *x, int k) {
        x->links[k].udp_state = LINK_INACTIVE;
        x->links[k].tcp_state = LINK_INACTIVE;
    }
    std::vector<Sent> take(int dev) {
        std::vector<Sent> out;
        uint8_t b[65536];
        for (int i = 0; i < 10000; i++) {
            ssize_t n = recv(sv[dev][1], b, sizeof(b), MSG_DONTWAIT);
            if (n < 0) break;
            out.push_back(Sent::parse(Bytes(b, b + n), dev));
        }
        return out;
    }
    std::vector<Sent> take_all() {
        std::vector<Sent> all;
        for (int k = 0; k < 3; k++)
            for (Sent &s : take(k)) all.push_back(s);
        return all;
    }
    int dispatch(LocalPacket &p, int exclude = -1) { return Process_Packet(p.buf(), p.len, &p.info, exclude); }
};

Bytes udp_pkt(size_t payload, uint16_t sport = 3333, uint16_t dport = 4444) {
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = CLIENT_TUN;
    return pb::udp(ip, sport, dport, pb::payload_bytes(payload, (uint8_t)sport));
}

Bytes tcp_pkt(size_t payload, uint8_t flags = 0x10, uint16_t sport = 80) {
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = CLIENT_TUN;
    ip.proto = 6;
    pb::Tcp t;
    t.sport = sport;
    t.dport = 50000;
    t.seq = 1000;
    t.ack = 2000;
    t.flags = flags;
    return pb::tcp(ip, t, pb::payload_bytes(payload, 9));
}

unsigned hash_of(const Bytes &pkt) {
    IP_ETH_INFO e;
    process_ip_pkt(const_cast<uint8_t *>(pkt.data()), (int)pkt.size(), &e, 0);
    return flow_hash(e.src_addr, e.dst_addr, e.src_port, e.dst_port);
}

void put_le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// The outer IPv4 + UDP packet the server must write, apart from the IP
// identification (random) and the header checksum that depends on it.
Bytes expected_udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes &body) {
    Bytes b = {0x45, 0, 0, 0, 0, 0, 0, 0, 128, 17, 0, 0};
    pb::put16(&b[2], (uint16_t)(28 + body.size()));
    put_le(b, src, 4);  // network-order values: their memory bytes are the wire bytes
    put_le(b, dst, 4);
    b.push_back((uint8_t)(sport >> 8));
    b.push_back((uint8_t)sport);
    b.push_back((uint8_t)(dport >> 8));
    b.push_back((uint8_t)dport);
    b.push_back((uint8_t)((8 + body.size()) >> 8));
    b.push_back((uint8_t)(8 + body.size()));
    b.push_back(0);
    b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes data_header(int cmd, uint64_t gs, uint16_t sq_thread, uint64_t sq_bytes, int thread, uint64_t ct) {
    Bytes h = {(uint8_t)cmd};
    put_le(h, gs & 0xFFFF, 2);
    put_le(h, sq_thread, 2);
    put_le(h, sq_bytes & 0xFFFFFF, 3);
    h.push_back((uint8_t)thread);
    put_le(h, (ct >> 10) & 0xFFFF, 2);
    return h;
}

void expect_same_but_id(const Bytes &want, const Bytes &got, const char *what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        if (i == 4 || i == 5 || i == 10 || i == 11) continue;
        ASSERT_EQ(want[i], got[i]) << what << " byte " << i;
    }
    EXPECT_TRUE(pb::ref_ipv4_header_ok(got.data())) << what;
}

// --- byte-exact data packets -----------------------------------------------

TEST_F(DispatchTest, UdpDataPacketIsByteExactAndCounted) {
    down(c, 1);
    down(c, 2);  // one usable link: unsequenced, no copies
    QLN_LINK &l = c->links[0];
    l.conn_udp.local_bytes_sent = 1000;
    Bytes inner = udp_pkt(100);
    LocalPacket p(inner);
    Bytes before(p.mem.begin() + 1024, p.mem.end());
    ASSERT_EQ(dispatch(p), 1);

    std::vector<Sent> s0 = take(0);
    ASSERT_EQ(s0.size(), 1u);
    EXPECT_TRUE(take(1).empty());
    Bytes body = data_header(QLN_CMD_DATA, 2, 0, 1000, INVALID_THREAD_ID, NOW);
    body.insert(body.end(), inner.begin(), inner.end());
    expect_same_but_id(expected_udp(server_addr(0), CLIENT_WAN, 5000, 40000, body), s0[0].ip, "first");
    EXPECT_EQ(Bytes(p.mem.begin() + 1024, p.mem.end()), before);  // payload untouched

    const int total = 28 + 11 + (int)inner.size();
    EXPECT_EQ(l.conn_udp.local_bytes_sent, 1000u + total);
    EXPECT_EQ(l.conn_udp.ts_data[(1000 >> 5) & 0xFFFF], (uint32_t)(NOW >> 10));
    EXPECT_EQ(l.conn_udp.ts_last_data_sent, NOW);
    EXPECT_FLOAT_EQ(l.upload_speed, (float)total);
    EXPECT_FLOAT_EQ(l.upload_requested_speed, total / 3.0f);
    EXPECT_EQ(c->sq_not_raid, 2u);
    EXPECT_EQ(c->sq_raid, 1u);

    // The next packet carries the byte count reached so far.
    fake_clock_advance(3000);
    LocalPacket q(inner);
    ASSERT_EQ(dispatch(q), 1);
    std::vector<Sent> s1 = take(0);
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_EQ(s1[0].sq_bytes, (uint32_t)(1000 + total));
    EXPECT_EQ(s1[0].sq_raid, 3);
    EXPECT_EQ(s1[0].ts_local, (uint16_t)((NOW + 3000) >> 10));
}

TEST_F(DispatchTest, AcknowledgementRidesOnceTheFastIntervalIsOver) {
    down(c, 1);
    down(c, 2);
    QLN_LINK &l = c->links[0];
    l.conn_udp.remote_bytes_recv = 0x1234567890ULL;
    l.download_drops = 25000;  // 250 in units of 100
    l.download_speed = 3000000;
    struct Row {
        uint64_t ack_age;
        int use_download_var;
        int want_hlen;
    } rows[] = {{10000, 1, 11}, {10001, 1, 19}, {10001, 0, 19}, {0, 1, 11}};
    for (const Row &r : rows) {
        l.use_download_var = r.use_download_var;
        l.conn_udp.ts_last_ack_sent = NOW - r.ack_age;
        l.conn_udp.need_send_ack = 1;
        LocalPacket p(udp_pkt(40));
        ASSERT_EQ(dispatch(p), 1);
        std::vector<Sent> s = take(0);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].hlen, r.want_hlen) << r.ack_age;
        EXPECT_EQ((int)s[0].payload.size(), p.len) << r.ack_age;
        if (r.want_hlen == 19) {
            const uint8_t *h = s[0].ip.data() + 28;
            EXPECT_EQ(h[0], QLN_CMD_DATA_ACK);
            EXPECT_EQ((uint32_t)(h[11] | h[12] << 8 | h[13] << 16 | (uint32_t)h[14] << 24), 0x34567890u);
            if (r.use_download_var) {
                EXPECT_EQ(h[15] | h[16] << 8, 250);   // drops / 100
                EXPECT_EQ(h[17] | h[18] << 8, 3000);  // speed / 1000
            } else {
                float f;
                memcpy(&f, h + 15, 4);
                EXPECT_EQ(f, 25000.0f);
            }
            EXPECT_EQ(l.conn_udp.need_send_ack, 0);
            EXPECT_EQ(l.conn_udp.ts_last_ack_sent, NOW);
        } else {
            EXPECT_EQ(s[0].cmd, QLN_CMD_DATA);
            EXPECT_EQ(l.conn_udp.need_send_ack, 1);
        }
    }
    // Within the interval after an acknowledgement: plain data again.
    l.conn_udp.ts_last_ack_sent = NOW - 20000;
    LocalPacket a(udp_pkt(40)), b(udp_pkt(40));
    dispatch(a);
    fake_clock_advance(10000);
    dispatch(b);
    std::vector<Sent> s = take(0);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].hlen, 19);
    EXPECT_EQ(s[1].hlen, 11);
}

TEST_F(DispatchTest, EmulatedTcpHeadersAndFlags) {
    for (int k = 0; k < 3; k++) tcp_up(k);
    down(c, 1);
    down(c, 2);
    c->links[0].udp_state = LINK_INACTIVE;  // TCP only
    c->links[0].tcp_state = LINK_CONNECTED | LINK_ESTABLISHED;
    c->links[0].tcp_sid = 0x01020304;
    c->links[0].tcp_did = 0x0A0B0C0D;
    struct Row {
        const char *name;
        Bytes pkt;
        uint64_t ack_age;
        int want_flags;
    } rows[] = {
        {"plain data", udp_pkt(50), 0, 0x10},           {"acknowledgement rides", udp_pkt(50), 20000, 0x18},
        {"inner FIN", tcp_pkt(10, 0x11), 0, 0x18},      {"inner SYN", tcp_pkt(0, 0x02), 0, 0x18},
        {"inner RST", tcp_pkt(0, 0x04), 0, 0x18},       {"inner PSH", tcp_pkt(10, 0x18), 0, 0x18},
        {"inner bare ACK", tcp_pkt(10, 0x10), 0, 0x10},
    };
    for (const Row &r : rows) {
        c->links[0].conn_tcp.ts_last_ack_sent = NOW - r.ack_age;
        uint32_t sid = c->links[0].tcp_sid;
        LocalPacket p(r.pkt);
        ASSERT_EQ(dispatch(p), 1) << r.name;
        std::vector<Sent> s = take(0);
        ASSERT_EQ(s.size(), 1u) << r.name;
        const uint8_t *ip = s[0].ip.data();
        ASSERT_EQ(ip[9], 6) << r.name;
        EXPECT_EQ(memcmp(ip + 12, &c->links[0].local_address, 4), 0);
        EXPECT_EQ(pb::be16(ip + 20), 5001);
        EXPECT_EQ(pb::be16(ip + 22), 41000);
        EXPECT_EQ(pb::be32(ip + 24), sid) << r.name;
        EXPECT_EQ(pb::be32(ip + 28), 0x0A0B0C0Du);
        EXPECT_EQ(ip[33], r.want_flags) << r.name;
        EXPECT_EQ(pb::be16(ip + 2), s[0].ip.size());
        EXPECT_TRUE(pb::ref_ipv4_header_ok(ip)) << r.name;
        EXPECT_TRUE(pb::ref_l4_checksum_ok(ip)) << r.name;
        EXPECT_EQ(c->links[0].tcp_sid, sid + (uint32_t)(s[0].ip.size() - 40)) << r.name;
        EXPECT_EQ(Bytes(s[0].payload), r.pkt) << r.name;
    }
}

// --- numbering, copies and route lists --------------------------------------

TEST_F(DispatchTest, ShortPacketGoesOnTwoLinksWithOneNumbering) {
    down(c, 2);
    Bytes pkt = tcp_pkt(100);
    const unsigned h = hash_of(pkt);
    for (int n = 0; n < 3; n++) {
        LocalPacket p(pkt);
        ASSERT_EQ(dispatch(p), 1);
        std::vector<Sent> a = take(0), b = take(1);
        ASSERT_EQ(a.size(), 1u) << n;
        ASSERT_EQ(b.size(), 1u) << n;
        for (const Sent *s : {&a[0], &b[0]}) {
            EXPECT_EQ(s->thread, (int)(h & 31)) << n;
            EXPECT_EQ(s->sq_thread, n);
            EXPECT_EQ(s->sq_raid, 2 + n);
            EXPECT_EQ(s->payload, pkt);
        }
    }
    EXPECT_EQ(c->sq_raid, 4u);
    EXPECT_EQ(c->sort_packets.threads[h & 31]->remote_seq, 3u);
    EXPECT_EQ(c->sort_packets.threads[h & 31]->last_ts, NOW);
    // Flow accounting: three TCP packets' lengths, faded by DROPS_FADE.
    EXPECT_FLOAT_EQ(c->sessions.upload[h % MAX_HASH_SESSIONS], 3 * pkt.size() / 3.0f);
}

TEST_F(DispatchTest, CopiesFollowLengthLoadAndDeclaredUplinks) {
    struct Row {
        const char *name;
        size_t payload;
        float speed1;
        int server_links;
        int multi;
        bool want_copy;
    } rows[] = {
        {"short: copy", 100, 900000, 3, 2, true},
        {"long, second link loaded: no copy", 400, 32001, 3, 2, false},
        {"long, second link light: copy", 400, 32000, 3, 2, true},
        {"one declared uplink: no copy", 100, 0, 1, 2, false},
        {"MULTI_COUNT 1: no copy", 100, 0, 3, 1, false},
    };
    down(c, 2);
    for (const Row &r : rows) {
        max_links = r.server_links;
        MULTI_COUNT = r.multi;
        c->links[0].upload_speed = 50000;
        c->links[1].upload_speed = r.speed1;
        LocalPacket p(udp_pkt(r.payload));
        ASSERT_EQ(dispatch(p), 1) << r.name;
        std::vector<Sent> a = take(0), b = take(1);
        EXPECT_EQ(a.size(), 1u) << r.name;
        EXPECT_EQ(b.size(), r.want_copy ? 1u : 0u) << r.name;
    }
    MULTI_COUNT = 2;
}

TEST_F(DispatchTest, UnsequencedCases) {
    struct Row {
        const char *name;
        Bytes pkt;
        int split_state;
        int usable;
        size_t want_copies;
    } rows[] = {
        {"large TCP while split: hash, one copy", tcp_pkt(400), SPLIT_SESSIONS_ON, 3, 1},
        {"ICMP: unsequenced, copies allowed", Bytes(), 0, 3, 2},
        {"one usable link: hash", udp_pkt(40), 0, 1, 1},
    };
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = CLIENT_TUN;
    ip.proto = 1;
    rows[1].pkt = pb::icmp_echo(ip, 8, 7, 1, pb::payload_bytes(56));
    for (const Row &r : rows) {
        c->split_state = r.split_state;
        for (int k = 0; k < 3; k++) {
            c->links[k].udp_state = k < r.usable ? LINK_ESTABLISHED : LINK_INACTIVE;
            c->links[k].upload_speed = 0;
        }
        uint64_t nr = c->sq_not_raid, sr = c->sq_raid;
        LocalPacket p(r.pkt);
        ASSERT_EQ(dispatch(p), 1) << r.name;
        std::vector<Sent> s = take_all();
        ASSERT_EQ(s.size(), r.want_copies) << r.name;
        for (const Sent &x : s) {
            EXPECT_EQ(x.thread, INVALID_THREAD_ID) << r.name;
            EXPECT_EQ(x.sq_thread, 0) << r.name;
            EXPECT_EQ(x.sq_raid, (uint16_t)(nr + 1)) << r.name;
        }
        EXPECT_EQ(c->sq_not_raid, nr + 1) << r.name;
        EXPECT_EQ(c->sq_raid, sr) << r.name;
    }
    // The large TCP packet while split took the link its hash names among the three.
    c->split_state = SPLIT_SESSIONS_ON;
    for (int k = 0; k < 3; k++) c->links[k].udp_state = LINK_ESTABLISHED;
    Bytes big = tcp_pkt(400);
    LocalPacket p(big);
    dispatch(p);
    std::vector<Sent> s = take_all();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dev, (int)(hash_of(big) % 3));
}

TEST_F(DispatchTest, OlderClientRouteList) {
    route_rand = zero_rand;
    c->protocol_version = 0x00010026;
    c->links[0].conn_udp.ping_time = 40000;  // delays 20 ms and 5 ms
    c->links[1].conn_udp.ping_time = 10000;
    c->links[2].conn_udp.ping_time = 30000;
    for (int k = 0; k < 3; k++) c->links[k].upload_requested_speed = 1000000;
    struct Row {
        const char *name;
        size_t payload;
        float total;
        size_t want_copies;
    } rows[] = {
        {"short: copy by lowest delay", 100, 900000, 2},
        {"long at a low total: copy", 400, 31999, 2},
        {"long at a high total: no copy", 400, 32000, 1},
    };
    for (const Row &r : rows) {
        c->total_upload_speed = r.total;
        LocalPacket p(udp_pkt(r.payload));
        ASSERT_EQ(dispatch(p), 1) << r.name;
        std::vector<Sent> s = take_all();
        ASSERT_EQ(s.size(), r.want_copies) << r.name;
        // The weighted draw is fixed at 0: the first link is 0, and the copy
        // goes to the lowest-delay link among the others, link 1.
        EXPECT_EQ(s[0].dev, 0) << r.name;
        if (s.size() == 2) {
            EXPECT_EQ(s[1].dev, 1) << r.name;
        }
    }
    // No usable link: an older client takes nothing and nothing advances.
    for (int k = 0; k < 3; k++) down(c, k);
    uint64_t sr = c->sq_raid, nr = c->sq_not_raid;
    LocalPacket p(udp_pkt(40));
    EXPECT_EQ(dispatch(p), 0);
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(c->sq_raid, sr);
    EXPECT_EQ(c->sq_not_raid, nr);
}

TEST_F(DispatchTest, NoUsableLinkStillAdvancesACurrentClient) {
    for (int k = 0; k < 3; k++) down(c, k);
    Bytes pkt = udp_pkt(40);
    LocalPacket p(pkt);
    EXPECT_EQ(dispatch(p), 1);  // handed over, although nothing could be sent
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(c->sq_raid, 2u);
    EXPECT_EQ(c->sort_packets.threads[hash_of(pkt) & 31]->remote_seq, 1u);
}

TEST_F(DispatchTest, UnknownDestinationExcludedClientAndBadInput) {
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = pb::ip4(10, 9, 0, 99);
    LocalPacket nobody(pb::udp(ip, 1, 2, pb::payload_bytes(20)));
    EXPECT_EQ(dispatch(nobody), 0);
    LocalPacket mine(udp_pkt(20));
    EXPECT_EQ(dispatch(mine, slot), 0);
    // A client silent for PING_TIMEOUT is no longer found by its address.
    c->last_activity_time = NOW - PING_TIMEOUT;
    EXPECT_EQ(dispatch(mine), 0);
    c->last_activity_time = NOW;

    Add_ARP(pb::mac_value(CLIENT_MAC), CLIENT_ID);
    Bytes ip_pkt = udp_pkt(20);
    struct Row {
        const char *name;
        Bytes frame;
    } rows[] = {
        {"IPv6 EtherType", pb::eth(CLIENT_MAC, HOST_MAC, 0x86DD, pb::payload_bytes(60))},
        {"two stacked 802.1Q tags", pb::eth_tags(CLIENT_MAC, HOST_MAC, {{0x8100, 5}, {0x8100, 6}}, 0x0800, ip_pkt)},
        {"tag stack of three",
         pb::eth_tags(CLIENT_MAC, HOST_MAC, {{0x88A8, 5}, {0x8100, 6}, {0x8100, 7}}, 0x0800, ip_pkt)},
    };
    for (const Row &r : rows) {
        LocalPacket f(r.frame, true);
        EXPECT_EQ(dispatch(f), 0) << r.name;
    }
    EXPECT_TRUE(take_all().empty());
    IP_ETH_INFO info;
    uint8_t b[8] = {0};
    EXPECT_EQ(Process_Packet(nullptr, 10, &info, -1), 0);
    EXPECT_EQ(Process_Packet(b, 0, &info, -1), 0);
    EXPECT_EQ(Process_Packet(b, 8, nullptr, -1), 0);
    // The lock is free again after every early return.
    EXPECT_TRUE(main_lock_free());
}

// --- frames: VLAN and broadcasts ----------------------------------------------

TEST_F(DispatchTest, VlanTagRemovedForTheClientAndCallerBufferKept) {
    down(c, 1);
    down(c, 2);
    Add_ARP(pb::mac_value(CLIENT_MAC), CLIENT_ID);
    Bytes ip_pkt = udp_pkt(60);
    Bytes tagged = pb::eth_vlan(CLIENT_MAC, HOST_MAC, 0x0005, 0x0800, ip_pkt);
    Bytes plain = pb::eth(CLIENT_MAC, HOST_MAC, 0x0800, ip_pkt);
    struct Row {
        const char *name;
        int vlan_id;
        Bytes want;
    } rows[] = {{"client VLAN: untagged", 5, plain}, {"no client VLAN: as it came", -1, tagged}};
    for (const Row &r : rows) {
        c->vlan_id = r.vlan_id;
        LocalPacket f(tagged, true);
        ASSERT_EQ(f.info.vlan_a, 5) << r.name;
        ASSERT_EQ(dispatch(f), 1) << r.name;
        std::vector<Sent> s = take(0);
        ASSERT_EQ(s.size(), 1u) << r.name;
        EXPECT_EQ(s[0].cmd & 0x80, 0x80) << r.name;
        EXPECT_EQ(s[0].payload, r.want) << r.name;
        EXPECT_EQ(Bytes(f.buf(), f.buf() + f.len), tagged) << r.name;
    }
}

TEST_F(DispatchTest, BroadcastReachesEveryClientButTheSender) {
    // Three clients, client k with its single link on device k.
    for (int i = 0; i < MAX_CLIENTS; i++)
        if (qln_clients[i]) {
            delete qln_clients[i];
            qln_clients[i] = nullptr;
        }
    max_clients = 0;
    int s[3];
    for (int k = 0; k < 3; k++) {
        s[k] = make_client(0x100 + k, pb::ip4(10, 9, 1, (uint8_t)k), 1);
        QLN_LINK &l = qln_clients[s[k]]->links[0];
        l.tun = k;
    }
    ENABLE_IP_BROADCAST = 1;
    Bytes arp_req = pb::eth(BCAST, HOST_MAC, 0x0806, pb::arp(1, HOST_MAC, LOCAL_HOST, {0, 0, 0, 0, 0, 0}, CLIENT_TUN));
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = pb::ip4(10, 9, 255, 255);
    Bytes ip_bcast = pb::eth(BCAST, HOST_MAC, 0x0800, pb::udp(ip, 67, 68, pb::payload_bytes(30)));
    for (const Bytes &frame : {arp_req, ip_bcast}) {
        LocalPacket f(frame, true);
        EXPECT_EQ(dispatch(f, s[1]), 0);
        EXPECT_EQ(take(0).size(), 1u);
        EXPECT_TRUE(take(1).empty());
        EXPECT_EQ(take(2).size(), 1u);
    }
    // With broadcasts off the frame is a unicast to an unknown MAC: nobody.
    ENABLE_IP_BROADCAST = 0;
    LocalPacket f(arp_req, true);
    EXPECT_EQ(dispatch(f), 0);
    EXPECT_TRUE(take_all().empty());
    ENABLE_IP_BROADCAST = 1;
}

// --- parity --------------------------------------------------------------------

// Words of a parity contribution: RAID_HDR then the payload, zero-padded.
Bytes contribution(const Sent &s, size_t len) {
    Bytes b(8 + len, 0);
    b[0] = (uint8_t)s.sq_thread;
    b[1] = (uint8_t)(s.sq_thread >> 8);
    b[2] = (uint8_t)s.payload.size();
    b[3] = (uint8_t)(s.payload.size() >> 8);
    b[4] = (uint8_t)s.thread;
    b[5] = (s.cmd & 0x80) ? 1 : 0;
    b[6] = (uint8_t)s.ts_local;
    b[7] = (uint8_t)(s.ts_local >> 8);
    memcpy(b.data() + 8, s.payload.data(), s.payload.size());
    return b;
}

class ParityTest : public DispatchTest {
  protected:
    void SetUp() override {
        DispatchTest::SetUp();
        down(c, 2);
        // Both links too busy for copies of long packets, so each packet goes once.
        c->links[0].upload_speed = c->links[1].upload_speed = 100000;
    }
    // Sends n long UDP packets of different flows and lengths; every packet written.
    std::vector<Sent> send(int n, int first_len) {
        for (int i = 0; i < n; i++) {
            LocalPacket p(udp_pkt((size_t)(first_len + 7 * i), (uint16_t)(2000 + i)));
            EXPECT_EQ(dispatch(p), 1);
            fake_clock_advance(1500);
        }
        std::vector<Sent> all = take_all();
        return all;
    }
};

TEST_F(ParityTest, BlockAfterFifteenPacketsRebuildsAnyOfThem) {
    // Sequence 2 .. 15 fill the first group, which started before the first
    // packet and gets no block.  16 .. 30 are a whole group.
    std::vector<Sent> pre = send(14, 300);
    ASSERT_EQ(pre.size(), 14u);
    for (const Sent &s : pre) EXPECT_NE(s.cmd & 0x7f, QLN_CMD_DATA_RAID);  // data, some with an acknowledgement
    std::vector<Sent> group = send(15, 300);
    ASSERT_EQ(group.size(), 16u);
    std::vector<Sent> data;
    const Sent *block = nullptr;
    for (const Sent &s : group) {
        if ((s.cmd & 0x7f) == QLN_CMD_DATA_RAID)
            block = &s;
        else
            data.push_back(s);
    }
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(data.size(), 15u);
    EXPECT_EQ(block->sq_raid % 16, 15);
    EXPECT_EQ(block->sq_raid, 31);
    EXPECT_EQ(block->cmd, QLN_CMD_DATA_RAID);
    // Thread and thread sequence of the packet that completed the group.
    EXPECT_EQ(block->thread, data.back().thread);
    EXPECT_EQ(block->sq_thread, data.back().sq_thread);
    EXPECT_EQ(block->hlen, 11);
    size_t longest = 0;
    for (size_t i = 0; i < data.size(); i++) {
        EXPECT_EQ(data[i].sq_raid, 16 + i);
        longest = std::max(longest, data[i].payload.size());
    }
    ASSERT_EQ(block->payload.size(), longest + 8);  // RAID_HDR + the longest packet
    EXPECT_EQ(longest, 28u + 300 + 7 * 14);

    // XOR of the block with any fourteen data packets gives the fifteenth.
    for (size_t miss = 0; miss < data.size(); miss++) {
        Bytes x = block->payload;
        for (size_t i = 0; i < data.size(); i++) {
            if (i == miss) continue;
            Bytes w = contribution(data[i], longest);
            for (size_t k = 0; k < x.size(); k++) x[k] ^= w[k];
        }
        EXPECT_EQ(x, contribution(data[miss], longest)) << "missing " << miss;
    }

    // The same block through the receive side's store: a lost packet comes back.
    std::unique_ptr<RAID> rx(new RAID());
    const size_t lost = 6;
    for (size_t i = 0; i < data.size(); i++) {
        if (i == lost) continue;
        const Sent &s = data[i];
        rx->Add(s.payload.data(), (int)s.payload.size(), s.sq_raid, s.cmd, s.ts_local, s.thread, s.sq_thread, NOW);
    }
    rx->Add(block->payload.data(), (int)block->payload.size(), block->sq_raid, block->cmd, block->ts_local,
            block->thread, block->sq_thread, NOW);
    struct Got {
        Bytes payload;
        uint64_t gs;
        int thread, sq_thread;
    } got = {{}, 0, -1, -1};
    auto fn = [](void *ctx, const RAID_REBUILT &r) {
        Got *g = (Got *)ctx;
        g->payload.assign(r.payload, r.payload + r.len);
        g->gs = r.gs;
        g->thread = r.thread_id;
        g->sq_thread = r.sq_thread;
    };
    EXPECT_EQ(rx->Flush(NOW, fn, &got), 1);
    EXPECT_EQ(got.payload, data[lost].payload);
    EXPECT_EQ(got.gs, data[lost].sq_raid);
    EXPECT_EQ(got.thread, data[lost].thread);
    EXPECT_EQ(got.sq_thread, data[lost].sq_thread);

    // The next group continues at 32.
    std::vector<Sent> next = send(1, 300);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].sq_raid, 32);
}

// Splits one group's output into its data packets and its block, and checks
// that the block is the XOR of their contributions.
void check_group(const std::vector<Sent> &group, uint64_t first_gs) {
    std::vector<const Sent *> data;
    const Sent *block = nullptr;
    for (const Sent &s : group) {
        if ((s.cmd & 0x7f) == QLN_CMD_DATA_RAID)
            block = &s;
        else
            data.push_back(&s);
    }
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(data.size(), 15u);
    EXPECT_EQ(block->sq_raid, (uint16_t)(first_gs + 15));
    size_t longest = 0;
    for (const Sent *d : data) longest = std::max(longest, d->payload.size());
    ASSERT_EQ(block->payload.size(), longest + 8);
    Bytes x = block->payload;
    for (const Sent *d : data) {
        Bytes w = contribution(*d, longest);
        for (size_t k = 0; k < x.size(); k++) x[k] ^= w[k];
    }
    EXPECT_EQ(x, Bytes(longest + 8, 0)) << "block is not the XOR of its group";
}

TEST_F(ParityTest, LaterGroupsStartCleanAndFramesCountAsFrames) {
    c->sq_raid = 15;
    check_group(send(15, 900), 16);  // long packets first
    check_group(send(15, 300), 32);  // then shorter ones: nothing of the first group may remain
    // A group mixing frames and IP packets.
    Add_ARP(pb::mac_value(CLIENT_MAC), CLIENT_ID);
    for (int i = 0; i < 15; i++) {
        Bytes ip_pkt = udp_pkt(400 + (size_t)i, (uint16_t)(3000 + i));
        if (i % 2) {
            LocalPacket f(pb::eth(CLIENT_MAC, HOST_MAC, 0x0800, ip_pkt), true);
            ASSERT_EQ(dispatch(f), 1);
        } else {
            LocalPacket p(ip_pkt);
            ASSERT_EQ(dispatch(p), 1);
        }
    }
    std::vector<Sent> mixed = take_all();
    int frames = 0;
    for (const Sent &s : mixed) frames += (s.cmd & 0x80) != 0;
    EXPECT_EQ(frames, 7);
    check_group(mixed, 48);
}

TEST_F(ParityTest, PacketTooLongForAReceiveSlotLeavesItsGroupUnprotected) {
    c->sq_raid = 15;
    auto group = [&](size_t long_total) {
        for (int i = 0; i < 15; i++) {
            size_t total = i == 4 ? long_total : 400;
            LocalPacket p(udp_pkt(total - 28, (uint16_t)(2000 + i)));
            EXPECT_EQ(dispatch(p), 1);
        }
        return take_all();
    };
    std::vector<Sent> a = group(1593);  // one byte over what a slot holds behind its header
    EXPECT_EQ(a.size(), 15u);
    for (const Sent &s : a) EXPECT_NE(s.cmd & 0x7f, QLN_CMD_DATA_RAID);
    // The block's number 31 goes to the next data packet; the group after
    // starts at 32.
    LocalPacket filler(udp_pkt(400));
    dispatch(filler);
    std::vector<Sent> f = take_all();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].sq_raid, 31);
    std::vector<Sent> b = group(1592);  // the longest that still fits: a 1600-byte block
    ASSERT_EQ(b.size(), 16u);
    check_group(b, 32);
}

TEST_F(ParityTest, UnsequencedPacketsNeverShiftTheGroup) {
    c->sq_raid = 15;  // the next sequenced packet starts a group
    std::vector<Sent> first = send(7, 300);
    EXPECT_EQ(first.size(), 7u);
    pb::Ip ip;
    ip.src = LOCAL_HOST;
    ip.dst = CLIENT_TUN;
    ip.proto = 1;
    for (int i = 0; i < 5; i++) {
        LocalPacket p(pb::icmp_echo(ip, 8, 1, (uint16_t)i, pb::payload_bytes(500)));
        dispatch(p);
    }
    std::vector<Sent> icmp = take_all();
    ASSERT_FALSE(icmp.empty());
    for (const Sent &s : icmp) EXPECT_EQ(s.thread, INVALID_THREAD_ID);
    std::vector<Sent> rest = send(8, 300);
    int blocks = 0;
    for (const Sent &s : rest)
        if ((s.cmd & 0x7f) == QLN_CMD_DATA_RAID) {
            blocks++;
            EXPECT_EQ(s.sq_raid, 31);
        }
    EXPECT_EQ(blocks, 1);
}

// With PARITY_MODE 1 a group gets its block only while the client reports
// loss on a link (or did within the hold), and through the first
// PARITY_START of traffic, before any report; a group without it keeps its
// 16 numbers, so the next group starts where it would have.
TEST_F(ParityTest, AdaptiveBlocksFollowTheLossTheClientReports) {
    struct Restore {
        ~Restore() { PARITY_MODE = PARITY_EVERY_GROUP; }
    } restore;
    PARITY_MODE = PARITY_ADAPTIVE;
    c->sq_raid = 15;
    auto blocks_in = [](const std::vector<Sent> &v) {
        int n = 0;
        for (const Sent &s : v) n += (s.cmd & 0x7f) == QLN_CMD_DATA_RAID;
        return n;
    };
    // A new client's first groups carry their blocks: nothing is known of
    // its loss yet.  With traffic (a group every half second) that ends.
    check_group(send(15, 300), 16);
    int start_blocks = 1;
    for (int i = 0; i < 8; i++) {
        fake_clock_advance(PARITY_IDLE / 2);
        c->sq_raid |= 15;
        start_blocks += blocks_in(send(15, 300));
    }
    EXPECT_GE(start_blocks, 4);
    EXPECT_LE(start_blocks, 6);
    c->sq_raid = 15 + 16 * 16;
    std::vector<Sent> quiet = send(15, 300);  // 272..286, no loss reported
    ASSERT_EQ(quiet.size(), 15u);
    EXPECT_EQ(blocks_in(quiet), 0);
    uint16_t low = 0xFFFF;
    for (const Sent &x : quiet) low = std::min(low, x.sq_raid);  // read device by device
    EXPECT_EQ(low, 272);

    // The client reports 2 % loss on link 1: the next group is protected.
    report_loss(c, 1, 0.02f * c->links[1].upload_speed);
    check_group(send(15, 300), 288);
    // Loss no longer reported, but recent: still protected.
    report_loss(c, 1, 0);
    check_group(send(15, 300), 304);
    // A pause in the traffic does not wear the hold down: the next group
    // after one is still protected.
    fake_clock_advance(PARITY_LOSS_HOLD);
    check_group(send(15, 300), 320);
    // The hold runs out with traffic and no loss: groups every half second
    // (each send also moves the clock 22.5 ms).
    for (int i = 0; i < 20; i++) {
        fake_clock_advance(PARITY_IDLE / 2);
        send(15, 300);
    }
    // The blocks have stopped; the group's block number is skipped, and the
    // next group starts where it would have.
    c->sq_raid |= 15;
    const uint16_t first = (uint16_t)(c->sq_raid + 1);
    std::vector<Sent> later = send(15, 300);
    EXPECT_EQ(blocks_in(later), 0);
    ASSERT_EQ(later.size(), 15u);
    uint16_t highest = 0;
    for (const Sent &x : later) highest = std::max(highest, x.sq_raid);  // read device by device
    EXPECT_EQ(highest, first + 14);
    std::vector<Sent> next = send(1, 300);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].sq_raid, first + 16);
    // Loss below the threshold (queue overflow under load) calls for nothing.
    report_loss(c, 0, 0.002f * c->links[0].upload_speed);
    c->sq_raid = 95;
    EXPECT_EQ(blocks_in(send(15, 300)), 0);
}

// Loss a link reports while its queue is full is that queue's overflow,
// which the flows' congestion control answers: no block.  New loss once the
// queue is measured near empty again calls for the blocks at once.
TEST_F(ParityTest, AdaptiveBlocksIgnoreLossAtAFullQueue) {
    struct Restore {
        ~Restore() { PARITY_MODE = PARITY_EVERY_GROUP; }
    } restore;
    PARITY_MODE = PARITY_ADAPTIVE;
    auto blocks_in = [](const std::vector<Sent> &v) {
        int n = 0;
        for (const Sent &s : v) n += (s.cmd & 0x7f) == QLN_CMD_DATA_RAID;
        return n;
    };
    c->raid.ts_group = microtime();  // sending for a while: the start's blocks are over
    c->sq_raid = 15;
    c->sched[1].qdelay = 45000;
    c->sched[1].ts_qdelay = microtime();
    report_loss(c, 1, 0.04f * c->links[1].upload_speed);
    EXPECT_EQ(blocks_in(send(15, 300)), 0);
    // Reported again within PARITY_FULL_RECENT, the queue drained meanwhile:
    // still the overflow's.
    c->sched[1].qdelay = 2000;
    c->sched[1].ts_qdelay = microtime();
    report_loss(c, 1, 0.06f * c->links[1].upload_speed);
    c->sq_raid |= 15;
    EXPECT_EQ(blocks_in(send(15, 300)), 0);

    // The full queue's measure a second back (moving the clock that far
    // would leave the links silent).
    c->raid.loss[1].ts_full -= PARITY_FULL_RECENT + 1;
    report_loss(c, 1, 0.08f * c->links[1].upload_speed);
    c->sq_raid |= 15;
    EXPECT_EQ(blocks_in(send(15, 300)), 1);
}

// The report of a queue's overflow comes a round trip after the loss, which
// can be before the interval that measured the queue full is over.  The split
// waits a lag for the queue measure: loss whose queue reads full within it
// calls for no block; loss with the queue never full does, once the lag has
// passed.
TEST_F(ParityTest, AdaptiveBlocksWaitForTheQueueMeasureOfTheLoss) {
    struct Restore {
        ~Restore() { PARITY_MODE = PARITY_EVERY_GROUP; }
    } restore;
    PARITY_MODE = PARITY_ADAPTIVE;
    const uint64_t report_at = 30000, step = 30000;  // us after t0; each group takes 22.5 ms
    for (int full_after : {0, 1}) {
        SCOPED_TRACE(full_after);
        memset(&c->raid.loss[1], 0, sizeof(c->raid.loss[1]));
        memset(&c->raid.loss_lag[1], 0, sizeof(c->raid.loss_lag[1]));
        c->raid.ts_loss = 0;
        c->raid.ts_group = microtime();                  // sending for a while: the start's blocks are over
        c->sched[1].min_rtt = c->sched[1].srtt = 30000;  // the lag is PARITY_LOSS_LAG
        c->sched[1].qdelay = 5000;                       // near empty
        c->sched[1].ts_qdelay = microtime();
        c->links[1].upload_drops = 0;
        const uint64_t t0 = microtime();
        int64_t first_block = -1;
        for (uint64_t at = 0; at <= 600000 && first_block < 0; at += step) {
            fake_clock_set(t0 + at);
            // 4 % of what the link carries reported lost, fading as the client's report does.
            if (at >= report_at)
                c->links[1].upload_drops = 0.04f * 100000 * (float)(1.0 - (double)(at - report_at) / 1e6 / DROPS_FADE);
            if (full_after && at == report_at + 90000) {  // the interval that saw the queue full
                c->sched[1].qdelay = 45000;
                c->sched[1].ts_qdelay = microtime();
            }
            c->sq_raid |= 15;
            for (const Sent &x : send(15, 300))
                if ((x.cmd & 0x7f) == QLN_CMD_DATA_RAID && first_block < 0) first_block = (int64_t)at;
        }
        if (full_after) {
            EXPECT_EQ(first_block, -1);  // overflow: never random
        } else {
            EXPECT_GE(first_block, (int64_t)(report_at + PARITY_LOSS_LAG));  // random, once the lag has passed
            EXPECT_LE(first_block, (int64_t)(report_at + 2 * PARITY_LOSS_LAG + 2 * step));
        }
        fake_clock_set(t0 + 2000000);
    }
}

TEST_F(ParityTest, BlockWithoutLinkIsDroppedAndItsNumberReused) {
    c->sq_raid = 15;
    // The route list names link 0 although nothing is usable: the data goes
    // out (its peer is known), the block finds no link.
    for (int k = 0; k < 3; k++) down(c, k);
    int route[MAX_LINKS + 1] = {0, -1, -1, -1, -1, -1, -1, -1, -1};
    int st[MAX_LINKS + 1] = {0}, su[MAX_LINKS + 1] = {1};
    for (int i = 0; i < 16; i++) {
        LocalPacket p(udp_pkt(300 + (size_t)i));
        main_lock();
        EXPECT_EQ(c->Send_Remote(route, p.buf(), p.len, &p.info, st, su, SELECT_RANDOMLY, 5, ROUTE_ALG_CURRENT), 1);
        main_unlock();
    }
    std::vector<Sent> s = take_all();
    ASSERT_EQ(s.size(), 16u);
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].cmd, QLN_CMD_DATA) << i;
        EXPECT_EQ(s[i].sq_raid, 16 + i) << i;  // 31 went to a data packet
    }
    EXPECT_TRUE(main_lock_free());
}

TEST_F(ParityTest, ConnectionWithoutPeerSendsNothingButKeepsNumbering) {
    down(c, 1);
    c->links[0].conn_udp.current_remote_address = 0;
    LocalPacket p(udp_pkt(40));
    EXPECT_EQ(dispatch(p), 1);
    EXPECT_TRUE(take_all().empty());
    EXPECT_EQ(c->sq_not_raid, 2u);
    EXPECT_EQ(c->links[0].conn_udp.local_bytes_sent, 0u);
}

// --- a client retired while others dispatch ------------------------------------

struct Churn {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> attempts{0};  // dispatches made so far
};

void *churn_client(void *p) {
    Churn *ch = (Churn *)p;
    // Each round waits for a dispatch since the last one, so that the rounds
    // and the dispatches interleave however the threads are scheduled (all
    // 150 rounds could otherwise pass before the first dispatch); the waits
    // end for good after 10 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int seen = 0;
    for (int i = 0; i < 150 && !ch->stop; i++) {
        while (ch->attempts <= seen && !ch->stop && std::chrono::steady_clock::now() < give_up) sched_yield();
        seen = ch->attempts;
        main_lock();
        int s = Find_Client_By_ID(CLIENT_ID);
        if (s >= 0) Finish_Client(s);
        int n = Create_Client(CLIENT_ID, CLIENT_WAN);
        if (n >= 0) {
            QLN_CLIENT *x = qln_clients[n];
            x->protocol_version = 0x00010027;
            x->modem_ip_addr = CLIENT_TUN;
            x->user_id = 0;
            x->ecc_authorized = 1;
            x->max_links = (i % 3) + 1;
            for (int k = 0; k < x->max_links; k++) {
                x->links[k].tun = k;
                x->links[k].udp_state = LINK_ESTABLISHED;
                x->links[k].conn_udp.ts_last_ping_recv = NOW;
                x->links[k].conn_udp.current_remote_address = CLIENT_WAN;
            }
        }
        main_unlock();
        ch->rounds++;
    }
    return nullptr;
}

TEST_F(DispatchTest, ClientRetiredAndRecreatedDuringDispatch) {
    testing::internal::CaptureStdout();  // retirement lines
    Churn ch;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, churn_client, &ch), 0);
    int handed = 0;
    for (int i = 0; i < 3000 && ch.rounds < 150; i++) {
        LocalPacket p(udp_pkt(40 + (size_t)(i % 500)));
        handed += dispatch(p);
        ch.attempts++;
        if (i % 64 == 0) take_all();
    }
    ch.stop = true;
    pthread_join(t, nullptr);
    testing::internal::GetCapturedStdout();
    take_all();
    EXPECT_GT(handed, 0);
    EXPECT_TRUE(main_lock_free());
}

}  // namespace

namespace {

// The delay- and rate-aware choices: short packets on the link of least delay
// (and their second copy on the next), bulk packets never on a link whose
// acknowledgements have stopped, in both of its modes; the link is not
// retired and is used again once acknowledgements come.
TEST_F(DispatchTest, SchedulerModesUseTheFastLinkAndLeaveASilentOne) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        DOWNSTREAM_SCHEDULER = mode;
        MULTI_COUNT = 2;
        c->sq_raid |= 15;  // a fresh parity group: its block never falls on the packets looked at
        const uint64_t path[3] = {60000, 10000, 30000};
        for (int k = 0; k < 3; k++) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = path[k];
            c->sched[k].rate = 2000000;
        }
        LocalPacket small(udp_pkt(60));
        dispatch(small);
        std::vector<Sent> s = take_all();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].dev, 1);  // take_all reads device by device: the first on the 10 ms link ...
        EXPECT_EQ(s[1].dev, 2);  // ... and the copy on the 30 ms one
        EXPECT_EQ(s[0].sq_raid, s[1].sq_raid);

        // Link 1 sent and heard nothing back for longer than max(3 x 10 ms, 300 ms).
        c->sched[1].ts_unacked = NOW - SCHED_SILENCE_MIN - 1;
        for (int n = 0; n < 40; n++) {
            LocalPacket big(udp_pkt(1200, (uint16_t)(3000 + n)));
            dispatch(big);
        }
        LocalPacket small2(udp_pkt(60));
        dispatch(small2);
        s = take_all();
        ASSERT_GE(s.size(), 41u);
        for (const Sent &x : s) EXPECT_NE(x.dev, 1);
        EXPECT_TRUE(Connection_Usable(c->links[1].udp_state, c->links[1].conn_udp, NOW));  // not retired

        // An acknowledgement that reaches everything sent brings it back.
        c->links[1].conn_udp.local_bytes_recv = c->links[1].conn_udp.local_bytes_sent;
        Sched_Link_Acked(&c->sched[1], &c->links[1], 1400, 10000, NOW);
        LocalPacket small3(udp_pkt(60));
        dispatch(small3);
        s = take_all();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].dev, 1);
    }
}

// PARITY_MODE 1 with the earliest-arrival choice: a lossy link takes no more
// of each parity group (data and block) than its share of the client's rate,
// so one loss in a group is the likely case and two the rare one.  The
// fixture makes the choice run on link 1: it is the slowest path, so bulk
// packets land there last, by the arrival floor, and the faster links queue
// past it.  The run stays with
// PARITY_MODE 0, and on a link without reported loss.
TEST_F(DispatchTest, AdaptiveParitySpreadsALossyLinkOverTheGroups) {
    struct Restore {
        ~Restore() { PARITY_MODE = PARITY_EVERY_GROUP; }
    } restore;
    DOWNSTREAM_SCHEDULER = 1;
    const uint64_t path[3] = {10000, 60000, 30000};
    const float rate[3] = {2000000, 3000000, 5000000};
    const int cap = Parity_Group_Cap(rate[1], rate[0] + rate[1] + rate[2]);
    ASSERT_EQ(cap, 5);
    struct Row {
        int mode;
        float loss;  // share of link 1's bytes the client reports lost
        bool spread;
    } rows[] = {
        {PARITY_EVERY_GROUP, 0.02f, false},
        {PARITY_ADAPTIVE, 0.02f, true},
        {PARITY_ADAPTIVE, 0.0f, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " loss " << r.loss);
        PARITY_MODE = r.mode;
        c->sq_raid |= 15;  // the next packet starts a group
        c->raid.ts_loss = 0;
        for (int k = 0; k < 3; k++) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = path[k];
            c->sched[k].rate = rate[k];
            c->links[k].conn_udp.local_bytes_recv = c->links[k].conn_udp.local_bytes_sent;  // nothing in flight
            c->links[k].upload_speed = 100000;
            report_loss(c, k, 0);
        }
        // The faster links hold standing queues that land past the floor
        // (40 and 30 ms): the slow lossy link is the choice while a clean
        // link that lands by the floor would be preferred to it.
        c->links[0].conn_udp.local_bytes_sent += 100000;
        c->links[2].conn_udp.local_bytes_sent += 300000;
        report_loss(c, 1, r.loss * c->links[1].upload_speed);
        const uint64_t first_group = (c->sq_raid + 1) / 16;
        for (int n = 0; n < 60; n++) {  // four groups of 15
            LocalPacket big(udp_pkt(1200, (uint16_t)(3000 + n)));
            EXPECT_EQ(dispatch(big), 1);
            fake_clock_advance(100);
        }
        std::vector<Sent> s = take_all();
        // Packets of each group on link 1 (sq_raid is 16 bits; the groups
        // stay well inside one wrap).
        std::map<uint64_t, int> on_link1;
        std::vector<uint16_t> numbers1;
        for (const Sent &x : s) {
            const uint64_t g = (x.sq_raid / 16 - first_group) & 0xFFF;
            EXPECT_LT(g, 4u);
            if (x.dev == 1 && !std::count(numbers1.begin(), numbers1.end(), x.sq_raid)) {
                numbers1.push_back(x.sq_raid);  // distinct packets: a protected link sends each twice
                on_link1[g]++;
            }
        }
        int most = 0, total = 0;
        for (auto &kv : on_link1) {
            most = std::max(most, kv.second);
            total += kv.second;
        }
        if (r.spread) {
            EXPECT_LE(most, cap);
            EXPECT_GE(total, 4);  // the link still carries its share
        } else {
            EXPECT_GT(most, cap);
        }
    }
}

// The earliest-arrival choice lands a group's data by the floor, on the
// slowest link here, and sends the group's block as a short packet, on the
// link of least delay: it is there before the group's last packets, and a
// packet lost among them is rebuilt as soon as they are in.
TEST_F(DispatchTest, EarliestArrivalSendsAGroupsBlockOnTheLinkOfLeastDelay) {
    DOWNSTREAM_SCHEDULER = 1;
    ASSERT_EQ(PARITY_MODE, PARITY_EVERY_GROUP);
    const uint64_t path[3] = {30000, 60000, 10000};
    for (int k = 0; k < 3; k++) {
        c->sched[k].min_rtt = c->sched[k].srtt = path[k];
        c->sched[k].rate = 3000000;
        c->sched[k].measured = 1;
        c->links[k].conn_udp.local_bytes_recv = c->links[k].conn_udp.local_bytes_sent;  // nothing in flight
    }
    c->sq_raid |= 15;  // the next packet starts a group
    const uint16_t block = (uint16_t)(c->sq_raid + 16);
    for (int n = 0; n < 15; n++) {
        LocalPacket big(udp_pkt(1200, (uint16_t)(3000 + n)));
        EXPECT_EQ(dispatch(big), 1);
    }
    int data = 0, blocks = 0;
    for (const Sent &x : take_all()) {
        if (x.sq_raid == block) {
            EXPECT_EQ(x.dev, 2);
            blocks++;
        } else {
            EXPECT_EQ(x.dev, 1);
            data++;
        }
    }
    EXPECT_EQ(data, 15);
    EXPECT_EQ(blocks, 1);
}

// A flow the session maintenance bound to a link stays on it, unsequenced, in
// the earliest-arrival modes while that link carries; a silent link, one
// with loss while its queue was not full, or one that cannot carry, gives the flow back to the choice (sequenced,
// and never on a silent link); so does another link standing idle while the
// bound one queues or the flow carries most of the client's traffic (not a
// flow of many), and that also releases the binding.  An unbound flow is the
// choice's as before.
TEST_F(DispatchTest, SchedulerKeepsABoundFlowOnItsLink) {
    const Bytes probe = tcp_pkt(1200, 0x10, 8080);
    const int slot_of_flow = (int)(hash_of(probe) % MAX_HASH_SESSIONS);
    struct Case {
        const char *what;
        int bind;      // link the flow is bound to, -1 none
        int silent;    // the bound link's acknowledgements stopped
        int lossy;     // the client reports loss on it (1: with its queue empty, 2: full)
        int down;      // it has no usable connection
        int queued;    // the bound link holds a standing queue
        int busy;      // the other links carry their estimated rates (else they stand idle)
        int kept;      // every packet on the bound link, unsequenced
        int many = 0;  // the flow is one of many: the others carry most of the client's traffic
    } cases[] = {
        {"bound, carrying while every link carries", 2, 0, 0, 0, 0, 1, 1},
        {"bound, silent", 2, 1, 0, 0, 0, 0, 0},
        {"bound, lossy", 2, 0, 1, 0, 0, 0, 0},
        {"bound, loss of a full queue", 2, 0, 2, 0, 0, 1, 1},
        {"bound, down", 2, 0, 0, 1, 0, 0, 0},
        {"not bound", -1, 0, 0, 0, 0, 0, 0},
        {"bound, queueing while every link carries", 2, 0, 0, 0, 1, 1, 1},
        {"bound, queueing while another link idles", 2, 0, 0, 0, 1, 0, 0},
        {"bound, carrying most of the traffic while another link idles", 2, 0, 0, 0, 0, 0, 0},
        {"bound, one of many while another link idles", 2, 0, 0, 0, 0, 0, 1, 1},
    };
    for (int mode : {1, 2})
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + " mode " + std::to_string(mode));
            DOWNSTREAM_SCHEDULER = mode;
            TearDown();
            SetUp();
            DOWNSTREAM_SCHEDULER = mode;
            for (int i = 0; i < 3; i++) {
                memset(&c->sched[i], 0, sizeof(c->sched[i]));
                c->sched[i].min_rtt = c->sched[i].srtt = 10000 + 20000 * (uint64_t)i;
                c->sched[i].rate = 2000000;
            }
            c->sessions.bind_link[slot_of_flow] = k.bind;
            if (k.silent) c->sched[2].ts_unacked = NOW - SCHED_SILENCE_MIN - 1;
            if (k.lossy) {
                report_loss(c, 2, 50000);
                c->links[2].upload_speed = 1000000;
            }
            if (k.lossy == 2) {  // a standing queue of 30 ms measured just now: its overflow
                c->sched[2].qdelay = 30000;
                c->sched[2].ts_qdelay = NOW;
            }
            if (k.down) down(c, 2);
            c->sched[2].backlogged = k.queued;
            if (k.busy) c->links[0].upload_speed = c->links[1].upload_speed = 2000000;
            if (k.many) {
                c->sessions.upload[(slot_of_flow + 1) % MAX_HASH_SESSIONS] = 1e7f;
            }
            for (int n = 0; n < 30; n++) {
                LocalPacket big(probe);
                dispatch(big);
            }
            // A flow left to the choice from an idle sibling is unbound; the
            // other reasons keep the binding for the maintenance to judge.
            const bool released =
                k.bind >= 0 && !k.silent && k.lossy != 1 && !k.down && !k.busy && (k.queued || !k.many);
            EXPECT_EQ(c->sessions.bind_link[slot_of_flow], released ? -1 : k.bind);
            std::vector<Sent> s = take_all();
            // Sequenced packets may bring a parity block; unsequenced ones never do.
            if (k.kept) {
                ASSERT_EQ(s.size(), 30u);
            }
            ASSERT_GE(s.size(), 30u);
            int on_bound = 0, unsequenced = 0;
            for (const Sent &x : s) {
                on_bound += x.dev == 2;
                unsequenced += x.thread == INVALID_THREAD_ID;
            }
            if (k.kept) {
                EXPECT_EQ(on_bound, 30);
                EXPECT_EQ(unsequenced, 30);
            } else {
                EXPECT_EQ(unsequenced, 0);
                if (k.silent || k.down) {
                    EXPECT_EQ(on_bound, 0);
                }
            }
        }
}

// Equalized earliest arrival: a bulk packet on a faster link is held for the
// floor less that link's one-way delay and leaves, in order, once the time has
// come, with the send time, byte position and time stamp of that moment; short
// packets and the slowest link's packets go at once; without the setting
// nothing is held.
TEST_F(DispatchTest, EqualizedBulkPacketsWaitOnFasterLinks) {
    struct Restore {
        ~Restore() { DOWNSTREAM_EQUALIZE = 0; }
    } restore;
    for (int equalize : {0, 1}) {
        SCOPED_TRACE(equalize);
        TearDown();
        SetUp();
        DOWNSTREAM_SCHEDULER = 1;
        DOWNSTREAM_EQUALIZE = equalize;
        // One-way 5 / 15 / 30 ms; link 2 is the slowest, so the floor is 30 ms.
        const uint64_t path[3] = {10000, 30000, 60000};
        for (int k = 0; k < 3; k++) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = path[k];
            c->sched[k].rate = 1000000;  // 1 MB/s: 30 ms of queue is 30 kB
        }
        // Enough bulk packets that the slowest link queues and both faster
        // ones are taken too (about 60 kB fill link 2's path, 45 kB link 1's).
        for (int n = 0; n < 120; n++) {
            LocalPacket big(udp_pkt(1200, (uint16_t)(3000 + n)));
            dispatch(big);
        }
        LocalPacket small(udp_pkt(60));
        dispatch(small);
        std::vector<Sent> now = take_all();
        int bulk_now[3] = {0, 0, 0}, small_now = 0;
        for (const Sent &x : now) {
            if ((x.cmd & 0x7f) == QLN_CMD_DATA_RAID) continue;  // a parity block goes at once
            if (x.payload.size() < 200) {
                small_now++;
                continue;
            }
            bulk_now[x.dev]++;
        }
        EXPECT_GE(small_now, 1);  // a short packet is never held
        EXPECT_GT(bulk_now[2], 0);
        const int held = (int)(c->hold[0].count + c->hold[1].count);
        if (!equalize) {
            EXPECT_EQ(held, 0);
            EXPECT_GT(bulk_now[0] + bulk_now[1], 0);
            continue;
        }
        EXPECT_EQ(c->hold[2].count, 0);  // the slowest link holds nothing
        ASSERT_GT(held, 0);
        EXPECT_EQ(bulk_now[0] + bulk_now[1], 0);
        // Link 1 (15 ms) holds for 15 ms, link 0 (5 ms) for 25 ms; the
        // control cycle releases what is due.
        const uint64_t bytes_before = c->links[0].conn_udp.local_bytes_sent;
        fake_clock_advance(15000);
        Dispatch_Release_Held(c, microtime());
        EXPECT_EQ(c->hold[1].count, 0);
        EXPECT_GT(c->hold[0].count, 0);
        EXPECT_EQ(c->links[0].conn_udp.local_bytes_sent, bytes_before);  // nothing of link 0 left yet
        fake_clock_advance(10000);
        Dispatch_Release_Held(c, microtime());
        EXPECT_EQ(c->hold[0].count, 0);
        EXPECT_EQ(c->hold[0].bytes, 0u);
        std::vector<Sent> later;
        for (const Sent &x : take(0))
            if ((x.cmd & 0x7f) != QLN_CMD_DATA_RAID) later.push_back(x);
        ASSERT_FALSE(later.empty());
        uint32_t pos = (uint32_t)(bytes_before & 0xFFFFFF);
        uint16_t prev_seq = 0;
        for (size_t i = 0; i < later.size(); i++) {
            const Sent &x = later[i];
            EXPECT_EQ(x.ts_local, (uint16_t)(microtime() >> 10)) << i;  // stamped as it leaves
            EXPECT_EQ(x.sq_bytes, pos) << i;                            // positions follow on
            pos = (pos + (uint32_t)x.ip.size()) & 0xFFFFFF;
            if (i) {
                EXPECT_LT((uint16_t)(x.sq_raid - prev_seq), 0x8000) << i;  // in the order they came
                EXPECT_NE(x.sq_raid, prev_seq) << i;
            }
            prev_seq = x.sq_raid;
        }
    }
}

// Equalized, a flow bound to a faster link waits there as the choice's
// packets on that link do, so its round trip is the same bound or spread;
// without the setting it goes at once.
TEST_F(DispatchTest, EqualizedBoundFlowWaitsAsASpreadOneWould) {
    struct Restore {
        ~Restore() { DOWNSTREAM_EQUALIZE = 0; }
    } restore;
    const Bytes probe = tcp_pkt(1200, 0x10, 8080);
    const int slot = (int)(hash_of(probe) % MAX_HASH_SESSIONS);
    for (int equalize : {0, 1}) {
        SCOPED_TRACE(equalize);
        TearDown();
        SetUp();
        DOWNSTREAM_SCHEDULER = 1;
        DOWNSTREAM_EQUALIZE = equalize;
        const uint64_t path[3] = {10000, 30000, 60000};  // the floor is link 2's one-way 30 ms
        for (int k = 0; k < 3; k++) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = path[k];
            c->sched[k].rate = 1000000;
        }
        c->sessions.bind_link[slot] = 0;
        c->links[1].upload_speed = c->links[2].upload_speed = 1000000;  // every link carries: the binding holds
        for (int n = 0; n < 10; n++) {
            LocalPacket big(probe);
            dispatch(big);
        }
        std::vector<Sent> at_once = take_all();
        if (!equalize) {
            ASSERT_EQ(at_once.size(), 10u);
            for (const Sent &x : at_once) EXPECT_EQ(x.dev, 0);
            EXPECT_EQ(c->hold[0].count, 0);
            continue;
        }
        EXPECT_TRUE(at_once.empty());
        EXPECT_EQ(c->hold[0].count, 10);
        fake_clock_advance(24000);
        Dispatch_Release_Held(c, microtime());
        EXPECT_TRUE(take_all().empty());
        fake_clock_advance(1000);  // 25 ms: the floor less link 0's one-way delay
        Dispatch_Release_Held(c, microtime());
        std::vector<Sent> later = take_all();
        ASSERT_EQ(later.size(), 10u);
        for (const Sent &x : later) {
            EXPECT_EQ(x.dev, 0);
            EXPECT_EQ(x.thread, INVALID_THREAD_ID);  // still the bound flow's: unsequenced
        }
    }
}

// A link on which the client reports random loss sends the sequenced packets
// of a large flow twice (each copy at its own byte position) under the
// earliest-arrival choice, while another link is clean -- but for its first
// packet of each group, which the group's block is left to rebuild; blocks go
// twice.  The receive side's rebuild then restores every group that lost one
// copy of everything on that link.  No data packet is sent twice with the
// setting off, with the specified selection, when every link reports loss,
// or for eight flows sharing the client's rate.
TEST_F(DispatchTest, LossyLinkSendsTwiceUnderTheEarliestArrivalChoice) {
    struct Restore {
        ~Restore() { DOWNSTREAM_PROTECT = 0; }
    } restore;
    struct Row {
        const char *what;
        int scheduler, protect;
        float loss[3];  // share of each link's bytes the client reports lost
        int flows;
        bool twice;
    } rows[] = {
        {"lossy link protected", 1, 1, {0, 0.02f, 0}, 1, true},
        {"setting off", 1, 0, {0, 0.02f, 0}, 1, false},
        {"specified selection", 0, 1, {0, 0.02f, 0}, 1, false},
        {"every link lossy", 1, 1, {0.02f, 0.02f, 0.02f}, 1, false},
        {"loss below the parity threshold", 1, 1, {0, 0.002f, 0}, 1, false},
        {"eight flows", 1, 1, {0, 0.02f, 0}, 8, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        DOWNSTREAM_SCHEDULER = r.scheduler;
        DOWNSTREAM_PROTECT = r.protect;
        const uint64_t path[3] = {10000, 60000, 30000};
        // Rates low enough for the packets to fill the slowest link (taken
        // at half its rate for its loss) and spill over to the others.
        const float rate[3] = {200000, 300000, 500000};
        for (int k = 0; k < 3; k++) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = path[k];
            c->sched[k].rate = rate[k];
            c->links[k].upload_speed = 100000;
            report_loss(c, k, r.loss[k] * c->links[k].upload_speed);
        }
        // The flows have been sending for a while: each has its share.
        for (int n = 0; n < 24; n++) {
            LocalPacket warm(udp_pkt(900, (uint16_t)(3000 + n % r.flows)));
            EXPECT_EQ(dispatch(warm), 1);
        }
        take_all();
        c->protect_copies = 0;
        for (int k = 0; k < 3; k++) {  // all of it acknowledged
            c->links[k].conn_udp.local_bytes_recv = c->links[k].conn_udp.local_bytes_sent;
            c->links[k].conn_tcp.local_bytes_recv = c->links[k].conn_tcp.local_bytes_sent;
            c->sched[k].ts_unacked = 0;
            c->links[k].upload_speed = 100000;
        }
        c->sq_raid |= 15;  // the next packet starts a group
        const uint64_t first = c->sq_raid + 1;
        std::vector<Bytes> sent;
        for (int n = 0; n < 60; n++) {  // four groups
            sent.push_back(udp_pkt(900 + (size_t)n, (uint16_t)(3000 + n % r.flows)));
            LocalPacket big(sent.back());
            EXPECT_EQ(dispatch(big), 1);
            fake_clock_advance(100);
        }
        int twice = 0, data_twice = 0, on1 = 0;
        std::map<uint64_t, int> seen;
        std::map<uint64_t, bool> is_block;
        std::vector<Sent> all;
        for (int k = 0; k < 3; k++) {
            std::vector<Sent> s = take(k);
            uint32_t pos = s.empty() ? 0 : s[0].sq_bytes;
            for (size_t i = 0; i < s.size(); i++) {
                EXPECT_EQ(s[i].sq_bytes, pos) << k << " " << i;  // every copy at its own position
                pos = (pos + (uint32_t)s[i].ip.size()) & 0xFFFFFF;
                const uint64_t gs = first + (uint16_t)(s[i].sq_raid - (uint16_t)first);
                is_block[gs] = (s[i].cmd & 0x7f) == QLN_CMD_DATA_RAID;
                if (++seen[gs] == 2) {
                    twice++;
                    data_twice += !is_block[gs];
                    EXPECT_EQ(k, 1);
                    EXPECT_EQ(s[i].payload, s[i - 1].payload);  // back to back
                }
                on1 += k == 1;
                all.push_back(s[i]);
            }
        }
        EXPECT_EQ(seen.size(), 64u);  // 60 packets, 4 blocks
        if (!r.twice) {
            EXPECT_EQ(data_twice, 0);
            if (r.flows == 1) {
                EXPECT_EQ(c->protect_copies, 0u);
            }
            continue;
        }
        EXPECT_GT(twice, 0);
        EXPECT_EQ(c->protect_copies, (uint64_t)twice);
        // Link 1's numbers: each twice, but for its first data packet of each
        // group it takes part in.
        std::map<uint64_t, uint64_t> single;  // group -> the number sent once
        for (const Sent &x : all) {
            if (x.dev != 1) continue;
            const uint64_t gs = first + (uint16_t)(x.sq_raid - (uint16_t)first);
            const uint64_t g = (gs - first) / 16;
            if (seen[gs] == 1) {
                EXPECT_FALSE(is_block[gs]) << gs;
                EXPECT_EQ(single.count(g), 0u) << gs;
                single[g] = gs;
            }
        }
        std::set<uint64_t> groups_on1;
        for (const Sent &x : all) {
            const uint64_t gs = first + (uint16_t)(x.sq_raid - (uint16_t)first);
            if (x.dev == 1 && !is_block[gs]) groups_on1.insert((gs - first) / 16);
        }
        EXPECT_GT(single.size(), 0u);
        EXPECT_EQ(single.size(), groups_on1.size());
        EXPECT_EQ(on1, 2 * twice + (int)single.size());
        for (const Sent &x : all) {
            const uint64_t gs = first + (uint16_t)(x.sq_raid - (uint16_t)first);
            const uint64_t g = (gs - first) / 16;
            if (x.dev == 1 && !is_block[gs]) {
                EXPECT_TRUE(single.count(g) && single[g] <= gs) << gs;
            }
        }

        // Receive side: the first copy of everything on link 1 lost, the
        // packets sent once with it.
        static RAID rx;
        rx.~RAID();
        new (&rx) RAID();
        std::map<uint64_t, int> taken;
        std::vector<uint64_t> lost;
        for (const Sent &x : all) {
            const uint64_t gs = first + (uint16_t)(x.sq_raid - (uint16_t)first);
            if (x.dev == 1 && taken[gs]++ == 0) {
                if (seen[gs] == 1) lost.push_back(gs);
                continue;
            }
            rx.Add(x.payload.data(), (int)x.payload.size(), gs, x.cmd, x.ts_local, x.thread, x.sq_thread, NOW);
        }
        EXPECT_EQ(lost.size(), single.size());
        std::vector<std::pair<uint64_t, Bytes>> got;
        rx.Flush(
            NOW,
            [](void *ctx, const RAID_REBUILT &b) {
                ((std::vector<std::pair<uint64_t, Bytes>> *)ctx)
                    ->emplace_back(b.gs, Bytes(b.payload, b.payload + b.len));
            },
            &got);
        // The protection outlasts the reports: loss no longer reported for
        // 4 s (the measure has faded), and link 1 still sends twice.
        for (int k = 0; k < 3; k++) report_loss(c, k, 0);
        fake_clock_advance(4000000);
        for (int k = 0; k < 3; k++) {
            c->links[k].conn_udp.ts_last_ping_recv = microtime();
            c->links[k].conn_udp.local_bytes_recv = c->links[k].conn_udp.local_bytes_sent;
            c->sched[k].ts_unacked = 0;
        }
        const uint64_t copies_before = c->protect_copies;
        for (int n = 0; n < 30; n++) {
            LocalPacket big(udp_pkt(1000, 3000));
            EXPECT_EQ(dispatch(big), 1);
            fake_clock_advance(100);
        }
        EXPECT_EQ(Parity_Random_Lossy(&c->raid.loss[1], c->links[1].upload_speed), 0);
        EXPECT_GT(c->protect_copies, copies_before);
        take_all();
        ASSERT_EQ(got.size(), lost.size());
        for (auto &gp : got) {
            EXPECT_NE(std::find(lost.begin(), lost.end(), gp.first), lost.end());
            EXPECT_EQ(gp.second, sent[(size_t)((gp.first - first) / 16 * 15 + (gp.first - first) % 16)]);
        }
    }
}

// The earliest-arrival choice fills a link with random loss as if it were
// slower, by the share of its bytes lost.  Only loss that came with the
// link's queue not full counts, measured against what the link was sent: a
// clean link whose queue overflowed, or one that lost one packet of the few
// it carried, keeps (most of) its share; so does a link that reports the
// loss of an outage just after it came back from silence.  Links 0 and 2 are alike (link 1
// down) and 60 bulk packets go out unacknowledged: link 0 takes packets until
// its modelled queue would delay them, which for a link taken as slower comes
// sooner.  Link 0 reports the loss.
TEST_F(DispatchTest, OnlyRandomLossOnEnoughTrafficThinsALink) {
    enum Kept { ALL, MOST, THINNED };
    struct Row {
        const char *what;
        float sent;  // bytes/s the link was sent over the report's span
        float lost;  // bytes/s it reports lost
        bool full;   // its queue was full (half a second ago) when the loss came
        Kept kept;
        bool back = false;  // the link was silent and its acknowledgements just came back
    } rows[] = {
        // Busy: sent a little above its estimated 2 MB/s (more than 1.25 times
        // that would be an overrun, whose loss is its queue's).
        {"no loss", 2.4e6f, 0, false, ALL},
        {"2 % random loss of a busy link", 2.4e6f, 0.02f * 2.4e6f, false, THINNED},
        {"the same loss at a full queue", 2.4e6f, 0.02f * 2.4e6f, true, ALL},
        {"one packet lost among five in 3 s", 5 * 1400 / 3.0f, 1400 / 3.0f, false, MOST},
        {"what went into an outage, reported as the link came back", 3.75e5f, 2.5e5f, false, ALL, true},
        {"the same loss without the outage", 3.75e5f, 2.5e5f, false, THINNED},
    };
    int loss_free = -1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        DOWNSTREAM_SCHEDULER = 1;
        down(c, 1);
        for (int k : {0, 2}) {
            memset(&c->sched[k], 0, sizeof(c->sched[k]));
            c->sched[k].min_rtt = c->sched[k].srtt = 30000;
            c->sched[k].rate = 2000000;
            c->links[k].upload_speed = r.sent;
            c->links[k].upload_real_speed = r.sent - r.lost;
            c->links[k].upload_requested_speed = r.sent;
        }
        report_loss(c, 0, r.lost);
        if (r.full) {
            c->sched[0].qdelay = 40000;
            c->sched[0].ts_qdelay = NOW - 500000;
        }
        if (r.back) {
            c->sched[0].ts_unacked = NOW - SCHED_SILENCE_MIN - 1;
            ASSERT_TRUE(Sched_Silent(&c->sched[0], NOW));
            c->links[0].conn_udp.local_bytes_recv = c->links[0].conn_udp.local_bytes_sent;
            Sched_Link_Acked(&c->sched[0], &c->links[0], 1400, 30000, NOW, 1);  // a ping's answer
            ASSERT_FALSE(Sched_Silent(&c->sched[0], NOW));
            fake_clock_advance(50000);  // the report with the outage's loss comes a little later
        }
        for (int n = 0; n < 60; n++) {
            LocalPacket big(udp_pkt(1200, (uint16_t)(3000 + n)));
            EXPECT_EQ(dispatch(big), 1);
            fake_clock_advance(100);
        }
        int on0 = 0;
        for (const Sent &x : take(0)) on0 += (x.cmd & 0x7f) != QLN_CMD_DATA_RAID;
        if (r.kept == ALL && loss_free < 0) loss_free = on0;
        ASSERT_GT(loss_free, 20);
        ASSERT_LT(loss_free, 60);  // the fixture's packets overfill one link
        if (r.kept == ALL) {
            EXPECT_EQ(on0, loss_free);
        } else {
            EXPECT_LT(on0, loss_free);
            EXPECT_GE(on0, r.kept == MOST ? loss_free * 4 / 5 : 0);
            EXPECT_LE(on0, r.kept == THINNED ? loss_free * 2 / 3 : loss_free);
        }
    }
}

}  // namespace
