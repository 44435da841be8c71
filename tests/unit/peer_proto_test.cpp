// braidpeer's protocol side against the server's own code: upstream numbering
// and parity blocks rebuilt by the server's RAID, the handshake answer checked
// by the server's device and key proofs, downstream reordering and duplicates.
#include "../../tools/peer/peer_proto.cpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "../../tools/peer/demo_key.h"
#include "../../tools/peer/peer_impair.cpp"
#include "../../tools/peer/peer_options.cpp"
#include "../../tools/peer/peer_sign.cpp"
#include "support/fake_clock.h"
#include "support/packet_builders.h"

namespace {

using pb::Bytes;

const uint32_t PEER_ADDR = pb::ip4(10, 21, 0, 2), SERVER_ADDR = pb::ip4(10, 2, 0, 1);
const uint32_t TUNNEL_ADDR = pb::ip4(10, 200, 0, 2), SERVER_TUNNEL = pb::ip4(10, 200, 0, 1);
const uint64_t T0 = 1000000000ULL;

struct PeerFixture : ::testing::Test {
    PEER *p = nullptr;
    int link_sv[2] = {-1, -1}, inner_sv[2] = {-1, -1};

    void SetUp() override {
        fake_clock_set(T0);
        AIO_MODE = 0;
        static PEER_OPTIONS o;
        memset(&o, 0, sizeof(o));
        o.client_id = 0x00de0000c0ffee01ULL;
        o.tunnel_addr = TUNNEL_ADDR;
        o.n_links = 1;
        ASSERT_EQ(Peer_Parse_Link("dev=cwan0,src=10.21.0.2,dst=10.2.0.1,port=5000,sport=40000,proto=udp", &o.links[0]),
                  1);
        o.version = PROTOCOL_VERSION_CURR;
        o.parity = 1;
        o.ping_interval_us = 1000000;
        o.link_timeout_us = 3000000;
        strcpy(o.user_key, "secret");
        o.have_user_key = 1;
        p = new PEER();
        ASSERT_EQ(Peer_Init(p, &o), 1);
        p->key = Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
        ASSERT_NE(p->key, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, link_sv), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, inner_sv), 0);
        p->links[0].fd = link_sv[0];
        tun_fd = inner_sv[0];
    }
    void TearDown() override {
        Peer_Key_Free(p->key);
        Peer_Free(p);
        delete p;
        for (int fd : {link_sv[0], link_sv[1], inner_sv[0], inner_sv[1]}) close(fd);
        tun_fd = -1;
    }
    // As after an echo from a server whose clock equals ours: the link carries
    // data, and the server's time stamps widen against its last echo time.
    void make_usable() {
        p->links[0].udp.ts_last_echo = microtime();
        p->links[0].rec.conn_udp.ts_last_remote_ping = microtime();
    }

    // Everything the peer has put on the link, as IP packets.
    std::vector<Bytes> drain(int fd) {
        std::vector<Bytes> out;
        uint8_t b[4096];
        for (;;) {
            ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(b, b + n);
        }
        return out;
    }
    // Tunnel payload of an outer UDP packet from the peer, checked on the way.
    Bytes tunnel_payload(Bytes &ip) {
        IP_ETH_INFO info;
        EXPECT_EQ(process_ip_pkt(ip.data(), (int)ip.size(), &info, 0), 17);
        EXPECT_EQ(info.src_addr, PEER_ADDR);
        EXPECT_EQ(info.dst_addr, SERVER_ADDR);
        EXPECT_EQ(info.src_port, 40000);
        EXPECT_EQ(info.dst_port, 5000);
        EXPECT_TRUE(pb::ref_ipv4_header_ok(ip.data()));
        return Bytes(ip.begin() + info.offset, ip.begin() + info.offset + info.len);
    }
    // Feeds a tunnel packet to the peer as the server link would send it.
    void from_server(const Bytes &tunnel) {
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + 28, tunnel.data(), tunnel.size());
        int total = Fill_UDP_Header_IP(SERVER_ADDR, PEER_ADDR, 5000, 40000, buf, (int)tunnel.size());
        Peer_Link_Input(p, &p->links[0], buf, total, microtime());
    }
};

// Inner UDP packet of one flow; its payload length varies with n.
Bytes inner_udp(int n) {
    pb::Ip ip;
    ip.src = TUNNEL_ADDR;
    ip.dst = SERVER_TUNNEL;
    return pb::udp(ip, 5555, 9000, pb::payload_bytes((size_t)(20 + (n * 97) % 1200), (uint8_t)n));
}

// The server's loss report for link i, taken as standing for longer than the
// lag after which braidpeer splits it into random loss and overflow.
void report_loss(PEER *p, int i, float drops) {
    p->links[i].rec.upload_drops = drops;
    p->loss_lag[i].old_v = p->loss_lag[i].new_v = drops;
    p->loss_lag[i].ts_old = p->loss_lag[i].ts = microtime();
}

TEST_F(PeerFixture, UpstreamNumberingAndParityRebuiltByTheServer) {
    make_usable();
    std::vector<Bytes> sent;
    for (int n = 0; n < 31; n++) {
        Bytes in = inner_udp(n);
        sent.push_back(in);
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
        fake_clock_advance(300);
    }
    std::vector<Bytes> out = drain(link_sv[1]);
    ASSERT_EQ(out.size(), 32u);  // 31 data packets and one parity block

    static RAID raid;
    uint64_t bytes = 0, gs_expected = 2;
    int data_seen = 0, parity_seen = 0, thread = -1;
    std::vector<Bytes> group_payload(16);
    for (size_t i = 0; i < out.size(); i++) {
        Bytes t = tunnel_payload(out[i]);
        ASSERT_GE(t.size(), sizeof(DATA_PKT));
        DATA_PKT h;
        memcpy(&h, t.data(), sizeof(h));
        int cmd = h.cmd & QLN_CMD_MASK;
        EXPECT_EQ(h.sq_bytes, (uint32_t)(bytes & 0xFFFFFF)) << i;  // bytes sent before this packet
        bytes += out[i].size();
        EXPECT_EQ((uint16_t)h.sq_raid, (uint16_t)gs_expected) << i;  // a copy: the field is packed
        int hl = cmd == QLN_CMD_DATA_ACK ? 19 : 11;
        Bytes payload(t.begin() + hl, t.end());
        if (cmd == QLN_CMD_DATA_RAID) {
            parity_seen++;
            EXPECT_EQ(gs_expected & 15, 15u);  // the group's 16th number
            EXPECT_EQ(h.thread_id, thread);
            // Longest packet of the group plus its 8-byte header.
            size_t longest = 0;
            for (int k = 0; k < 15; k++) longest = std::max(longest, group_payload[k].size());
            EXPECT_EQ(payload.size(), longest + 8);
        } else {
            ASSERT_TRUE(cmd == QLN_CMD_DATA || cmd == QLN_CMD_DATA_ACK);
            EXPECT_EQ(payload, sent[data_seen]) << i;
            // One flow: one thread, consecutive from the first sequence.
            EXPECT_EQ((uint16_t)h.sq_thread, (uint16_t)(PEER_THREAD_SEQ_FIRST + data_seen));
            if (thread < 0) thread = h.thread_id;
            EXPECT_EQ(h.thread_id, thread);
            EXPECT_LT(h.thread_id, MAX_SORT_THREADS);
            if (gs_expected >= 16 && gs_expected < 31) group_payload[gs_expected - 16] = payload;
            data_seen++;
        }
        // The server's receive side: keep all of group 16..31 except 20.
        if (gs_expected >= 16 && gs_expected <= 31 && gs_expected != 20)
            raid.Add(payload.data(), (int)payload.size(), gs_expected, h.cmd, h.ts_local, h.thread_id, h.sq_thread,
                     microtime());
        gs_expected++;
    }
    EXPECT_EQ(data_seen, 31);
    EXPECT_EQ(parity_seen, 1);
    EXPECT_EQ(p->t.parity_tx, 1u);

    struct Got {
        std::vector<RAID_REBUILT> pkts;
        std::vector<Bytes> bodies;
    } got;
    int n = raid.Flush(
        microtime(),
        [](void *ctx, const RAID_REBUILT &r) {
            Got *g = (Got *)ctx;
            g->pkts.push_back(r);
            g->bodies.emplace_back(r.payload, r.payload + r.len);
        },
        &got);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got.pkts[0].gs, 20u);
    EXPECT_EQ(got.pkts[0].sq_thread, PEER_THREAD_SEQ_FIRST + 18);  // gs 20 is the 19th data packet
    EXPECT_EQ(got.pkts[0].thread_id, thread);
    EXPECT_EQ(got.bodies[0], sent[18]);
}

// --parity adaptive: a group's block goes out only while the server reports
// loss on a link, and while the first PARITY_START of traffic, before any
// report, has not passed; a group without it keeps its numbers.
TEST_F(PeerFixture, AdaptiveParityFollowsTheLossTheServerReports) {
    make_usable();
    p->opt.parity_mode = PARITY_ADAPTIVE;
    auto send_group = [&](int first) {
        for (int n = first; n < first + 15; n++) {
            Bytes in = inner_udp(n);
            uint8_t buf[PEER_BUF_SIZE];
            memcpy(buf + PEER_HEADROOM, in.data(), in.size());
            Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
            fake_clock_advance(300);
        }
        std::vector<uint16_t> gs;
        std::vector<int> cmds;
        for (Bytes &ip : drain(link_sv[1])) {
            Bytes t = tunnel_payload(ip);
            DATA_PKT h;
            memcpy(&h, t.data(), sizeof(h));
            gs.push_back((uint16_t)h.sq_raid);  // a copy: the field is packed
            cmds.push_back(h.cmd & QLN_CMD_MASK);
        }
        return std::make_pair(gs, cmds);
    };
    p->sq_raid = 15;  // the next packet starts a group
    // The first group: nothing reported yet, its block goes.
    auto start = send_group(0);
    ASSERT_EQ(start.first.size(), 16u);
    EXPECT_EQ(start.second.back(), QLN_CMD_DATA_RAID);
    EXPECT_EQ(p->t.parity_tx, 1u);
    // The start's hold spent (moving the clock that far would leave the link silent).
    p->par_ts_loss = microtime() - PARITY_LOSS_HOLD;
    auto quiet = send_group(0);
    ASSERT_EQ(quiet.first.size(), 15u);
    EXPECT_EQ(quiet.first.front(), 32);
    EXPECT_EQ(quiet.first.back(), 46);
    EXPECT_EQ(p->t.parity_tx, 1u);
    EXPECT_EQ(p->t.parity_skipped, 1u);

    // The server reports 2 % of what we send on the link as lost.
    report_loss(p, 0, 0.02f * p->links[0].rec.upload_speed);
    auto lossy = send_group(15);
    ASSERT_EQ(lossy.first.size(), 16u);
    EXPECT_EQ(lossy.first.front(), 48);  // 47 was left out with its block
    EXPECT_EQ(lossy.first.back(), 63);
    EXPECT_EQ(lossy.second.back(), QLN_CMD_DATA_RAID);
    EXPECT_EQ(p->t.parity_tx, 2u);

    // Hold over and no loss reported: left out again.
    report_loss(p, 0, 0);
    // (The loss seen as long ago as the hold: a frozen link would meanwhile
    // count as silent for data.)
    p->par_ts_loss = microtime() - PARITY_LOSS_HOLD;
    auto after = send_group(30);
    ASSERT_EQ(after.first.size(), 15u);
    EXPECT_EQ(after.first.front(), 64);
    EXPECT_EQ(p->t.parity_skipped, 2u);
}

// The same split upstream: loss the server reports while the link's queue
// is full calls for no block; new loss with the queue near empty does.
TEST_F(PeerFixture, AdaptiveParityIgnoresLossAtAFullQueue) {
    make_usable();
    p->opt.parity_mode = PARITY_ADAPTIVE;
    p->par_ts_group = microtime();  // sending for a while: the start's blocks are over
    auto send_group = [&]() {
        p->sq_raid |= 15;  // the next packet starts a group
        for (int n = 0; n < 15; n++) {
            Bytes in = inner_udp(n);
            uint8_t buf[PEER_BUF_SIZE];
            memcpy(buf + PEER_HEADROOM, in.data(), in.size());
            Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
            fake_clock_advance(300);
        }
        drain(link_sv[1]);
    };
    LINK_SCHED &s = p->links[0].sched;
    s.qdelay = 45000;
    s.ts_qdelay = microtime();
    report_loss(p, 0, 0.04f * p->links[0].rec.upload_speed);
    send_group();
    EXPECT_EQ(p->t.parity_tx, 0u);
    EXPECT_EQ(p->t.parity_skipped, 1u);

    // The full queue's measure a second back (moving the clock that far
    // would leave the link silent).
    p->par_loss[0].ts_full -= PARITY_FULL_RECENT + 1;
    s.qdelay = 2000;
    s.ts_qdelay = microtime();
    report_loss(p, 0, 0.06f * p->links[0].rec.upload_speed);
    send_group();
    EXPECT_EQ(p->t.parity_tx, 1u);
    EXPECT_EQ(p->t.parity_skipped, 1u);
}

// The loss report of a link whose queue overflowed can come before the
// interval in which its queue was measured full is over.  The split waits a
// lag for the queue measure: loss whose queue reads full within it calls for
// no block, loss with the queue never full does, but only after the lag.
TEST_F(PeerFixture, LossIsSplitOnlyOnceTheQueueMeasureHasCaughtUp) {
    make_usable();
    for (int full_after : {0, 1}) {
        SCOPED_TRACE(full_after);
        PEER_LINK &l = p->links[0];
        memset(&p->par_loss[0], 0, sizeof(p->par_loss[0]));
        p->loss_lag[0].ts = 0;
        l.rec.upload_speed = 1e6f;
        l.rec.upload_drops = 0;
        l.sched.qdelay = 5000;  // near empty
        l.sched.ts_qdelay = microtime();
        const uint64_t t0 = microtime();
        std::vector<std::pair<uint64_t, int>> looks;  // us after t0, lossy
        for (uint64_t at = 0; at <= 600000; at += 10000) {
            fake_clock_set(t0 + at);
            if (at == 10000) l.rec.upload_drops = 0.04f * 1e6f;  // 4 % reported lost
            if (full_after && at == 100000) {
                l.sched.qdelay = 45000;  // the interval that saw the queue full
                l.sched.ts_qdelay = microtime();
            }
            // The report fades as the server's would.
            if (at > 10000) l.rec.upload_drops = 0.04f * 1e6f * (float)(1.0 - (double)(at - 10000) / 1e6 / DROPS_FADE);
            looks.push_back({at, Peer_Loss_Reported(p, microtime())});
        }
        int first_lossy = -1;
        for (auto &x : looks)
            if (x.second && first_lossy < 0) first_lossy = (int)x.first;
        if (full_after) {
            EXPECT_EQ(first_lossy, -1);  // overflow: never random
        } else {
            EXPECT_GE(first_lossy, 10000 + PARITY_LOSS_LAG);  // random, once the lag has passed
            EXPECT_LE(first_lossy, 10000 + 2 * PARITY_LOSS_LAG + 10000);
        }
        fake_clock_set(t0 + 1000000);
    }
}

TEST_F(PeerFixture, NoLinkNoNumbering) {
    // Nothing usable: the packet is dropped before it takes a sequence number.
    Bytes in = inner_udp(1);
    uint8_t buf[PEER_BUF_SIZE];
    memcpy(buf + PEER_HEADROOM, in.data(), in.size());
    Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
    EXPECT_EQ(p->t.no_link, 1u);
    EXPECT_EQ(p->sq_raid, 1u);
    EXPECT_TRUE(drain(link_sv[1]).empty());
    // A link that was usable times out after the link time-out.
    make_usable();
    EXPECT_EQ(Peer_Link_Usable(p, &p->links[0], microtime()), 1);
    fake_clock_advance(3000001);
    EXPECT_EQ(Peer_Link_Usable(p, &p->links[0], microtime()), 0);
}

Bytes echo(uint64_t ts_send, uint64_t ts_recv, uint64_t RND, const uint8_t *challenge, int link = 0) {
    PING_PKT e;
    memset(&e, 0, sizeof(e));
    e.cmd = QLN_CMD_PING_ECHO;
    e.link = (uint8_t)link;
    e.ts_send = ts_send;
    e.ts_recv = ts_recv;
    e.sq_raid = 1;
    e.AUTH = RND;
    Bytes b(sizeof(e) + (challenge ? RAND_SIGN_LEN : 0));
    memcpy(b.data(), &e, sizeof(e));
    if (challenge) memcpy(b.data() + sizeof(e), challenge, RAND_SIGN_LEN);
    return b;
}

TEST_F(PeerFixture, EchoIsAnsweredWithSignatureAndKeyProof) {
    for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(i * 7 + 3);
    const uint64_t RND = 0x1122334455667788ULL;
    // Our ping first, so that the echo returns its time.
    Peer_Tick(p, microtime(), 2000);
    std::vector<Bytes> pings = drain(link_sv[1]);
    ASSERT_EQ(pings.size(), 1u);
    Bytes ping = tunnel_payload(pings[0]);
    ASSERT_EQ(ping.size(), 68u);
    PING_PKT pp;
    memcpy(&pp, ping.data(), sizeof(pp));
    EXPECT_EQ(pp.cmd, QLN_CMD_PING);
    EXPECT_EQ((uint64_t)pp.client_id, 0x00de0000c0ffee01ULL);  // copies: the fields are packed
    EXPECT_EQ((uint64_t)pp.AUTH, (uint64_t)PROTOCOL_VERSION_CURR);
    EXPECT_EQ(pp.ip_addr, TUNNEL_ADDR);
    EXPECT_EQ((uint64_t)pp.local_bytes_sent, 0u);

    fake_clock_advance(4000);
    from_server(echo(777000, pp.ts_send, RND, RAND_SIGN));
    std::vector<Bytes> resp = drain(link_sv[1]);
    ASSERT_EQ(resp.size(), 1u);
    Bytes r = tunnel_payload(resp[0]);
    ASSERT_EQ(r.size(), 108u);
    PING_PKT rp;
    memcpy(&rp, r.data(), sizeof(rp));
    EXPECT_EQ(rp.cmd, QLN_CMD_PING_RESP);
    EXPECT_EQ(rp.link, 0);
    EXPECT_EQ((uint64_t)rp.ts_recv, 777000u);  // the echo's own time: the server times the round trip with it
    EXPECT_EQ((uint64_t)rp.local_bytes_sent, pings[0].size());
    EXPECT_EQ(p->links[0].rec.conn_udp.ping_time, 4000u);
    // The server's checks accept both proofs.
    EXPECT_EQ(Check_ECC(r.data() + 68), 1);
    client_auth[0].client_number = 5;
    client_auth[0].vlan_id = -1;
    client_auth[0].hash = md5_hash_64("secret", 6);
    max_client_auth = 1;
    int user = -1, vlan = 0;
    EXPECT_EQ(Check_Auth_Client(&user, rp.AUTH, RND, &vlan), 1);
    EXPECT_EQ(user, 5);
    EXPECT_EQ(Check_Auth_Client(&user, rp.AUTH, RND + 1, &vlan), 0);
    EXPECT_EQ(Peer_Link_Usable(p, &p->links[0], microtime()), 1);

    // Once proven, echoes carry no challenge and responses no signature.
    from_server(echo(778000, pp.ts_send, RND, nullptr));
    resp = drain(link_sv[1]);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(tunnel_payload(resp[0]).size(), 68u);
    // An echo for another link number, or too short, gets nothing.
    from_server(echo(779000, pp.ts_send, RND, nullptr, 3));
    Bytes short_echo = echo(779000, pp.ts_send, RND, nullptr);
    short_echo.resize(67);
    from_server(short_echo);
    EXPECT_TRUE(drain(link_sv[1]).empty());
}

// A downstream data packet as the server frames it.
Bytes data_pkt(uint64_t gs, int thread, uint16_t sq_thread, const Bytes &payload) {
    DATA_PKT h;
    memset(&h, 0, sizeof(h));
    h.cmd = QLN_CMD_DATA;
    h.sq_raid = (uint16_t)gs;
    h.sq_thread = sq_thread;
    h.thread_id = (uint8_t)thread;
    h.ts_local = (uint16_t)(microtime() >> 10);
    Bytes b(sizeof(h) + payload.size());
    memcpy(b.data(), &h, sizeof(h));
    memcpy(b.data() + sizeof(h), payload.data(), payload.size());
    return b;
}

TEST_F(PeerFixture, DownstreamIsReorderedAndDeduplicated) {
    make_usable();
    std::vector<Bytes> inner;
    for (int i = 0; i < 5; i++) inner.push_back(inner_udp(100 + i));
    // Thread sequences start above 0: 0 is the buffer's "nothing delivered yet".
    from_server(data_pkt(2, 3, 10, inner[0]));  // first of the thread: delivered, the base
    from_server(data_pkt(4, 3, 12, inner[2]));  // ahead of a gap: held
    from_server(data_pkt(5, 3, 13, inner[3]));
    std::vector<Bytes> got = drain(inner_sv[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner[0]);
    from_server(data_pkt(3, 3, 11, inner[1]));  // fills the gap: 1, 2, 3 in order
    got = drain(inner_sv[1]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], inner[1]);
    EXPECT_EQ(got[1], inner[2]);
    EXPECT_EQ(got[2], inner[3]);
    EXPECT_EQ(p->links[0].c.reordered, 2u);
    // A second copy (another link, or a rebuild) of a delivered packet is dropped.
    from_server(data_pkt(4, 3, 12, inner[2]));
    EXPECT_TRUE(drain(inner_sv[1]).empty());
    EXPECT_EQ(p->t.dup_dropped, 1u);
    // Unsequenced packets go out at once.
    from_server(data_pkt(2, INVALID_THREAD_ID, 0, inner[4]));
    got = drain(inner_sv[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], inner[4]);
    // Data from anyone but the server link is ignored.
    uint8_t buf[PEER_BUF_SIZE];
    Bytes t = data_pkt(6, 3, 14, inner[0]);
    memcpy(buf + 28, t.data(), t.size());
    int total = Fill_UDP_Header_IP(pb::ip4(10, 9, 9, 9), PEER_ADDR, 5000, 40000, buf, (int)t.size());
    Peer_Link_Input(p, &p->links[0], buf, total, microtime());
    EXPECT_TRUE(drain(inner_sv[1]).empty());
}

TEST_F(PeerFixture, DownstreamLossIsRebuiltFromParity) {
    make_usable();
    // Build a group of 15 packets and its block with the peer's own sender,
    // then play it back to the peer's receiver with one packet missing.
    std::vector<Bytes> sent, outer;
    p->sq_raid = 15;  // the next packet opens a group (16)
    for (uint64_t &s : p->thread_seq) s = 100;
    for (int n = 0; n < 15; n++) {
        Bytes in = inner_udp(n + 40);
        sent.push_back(in);
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
    }
    outer = drain(link_sv[1]);
    ASSERT_EQ(outer.size(), 16u);
    p->remote_sq_raid = 15;
    for (size_t i = 0; i < outer.size(); i++) {
        if (i == 6) continue;  // lost on the way
        Bytes t = tunnel_payload(outer[i]);
        // Sent as acknowledgements at times; the receiver reads both forms.
        from_server(t);
    }
    std::vector<Bytes> got = drain(inner_sv[1]);
    EXPECT_EQ(got.size(), 6u);  // 0..5 in order; 7.. wait behind the gap
    fake_clock_advance(3000);
    Peer_Tick(p, microtime(), 3000);
    EXPECT_EQ(p->t.rebuilt, 1u);
    std::vector<Bytes> rest = drain(inner_sv[1]);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 15u);
    for (int n = 0; n < 15; n++) EXPECT_EQ(got[n], sent[n]) << n;
}

}  // namespace

namespace {

TEST(PeerSpread, WeightedRoundRobinFollowsTheWeightsAndSkipsUnusableLinks) {
    fake_clock_set(T0);
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 1;
    o.n_links = 3;
    o.link_timeout_us = 3000000;
    const char *specs[] = {"dev=a,src=1.0.0.1,dst=2.0.0.1,weight=2", "dev=b,src=1.0.0.2,dst=2.0.0.2,weight=3",
                           "dev=c,src=1.0.0.3,dst=2.0.0.3,weight=5"};
    for (int i = 0; i < 3; i++) ASSERT_EQ(Peer_Parse_Link(specs[i], &o.links[i]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    for (int i = 0; i < 3; i++) p->links[i].udp.ts_last_echo = microtime();
    int count[3] = {0, 0, 0}, run = 0, longest = 0, last = -1;
    for (int n = 0; n < 1000; n++) {
        int k = Peer_Pick_Link(p, microtime(), -1);
        ASSERT_GE(k, 0);
        count[k]++;
        run = k == last ? run + 1 : 1;
        longest = std::max(longest, run);
        last = k;
    }
    // Exact shares over whole rounds, and spread out rather than in bursts.
    EXPECT_EQ(count[0], 200);
    EXPECT_EQ(count[1], 300);
    EXPECT_EQ(count[2], 500);
    EXPECT_LE(longest, 2);
    // The excluded link (a second copy's first link) is never picked.
    for (int n = 0; n < 50; n++) EXPECT_NE(Peer_Pick_Link(p, microtime(), 2), 2);
    // A link taken down, or whose echoes stopped, carries nothing.
    p->links[1].up = 0;
    fake_clock_advance(1000000);
    p->links[0].udp.ts_last_echo = microtime();
    p->links[2].udp.ts_last_echo = microtime() - 3500000;  // silent longer than the link time-out
    for (int n = 0; n < 50; n++) EXPECT_EQ(Peer_Pick_Link(p, microtime(), -1), 0);
    EXPECT_EQ(Peer_Pick_Link(p, microtime(), 0), -1);
    Peer_Free(p);
    delete p;
}

// Data left on a link that the server stops acknowledging: after
// max(3 round trips, 300 ms) the link takes no more data (long before its
// echoes are missed for the link time-out), though it is still pinged; an
// acknowledgement that comes again makes it usable.  Pings and short TCP
// packets go to the link of least round trip.
TEST(PeerSpread, SilentLinkIsLeftForDataAndShortPacketsTakeTheFastestLink) {
    fake_clock_set(T0);
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 1;
    o.n_links = 2;
    o.link_timeout_us = 3000000;
    const char *specs[] = {"dev=a,src=1.0.0.1,dst=2.0.0.1,weight=1", "dev=b,src=1.0.0.2,dst=2.0.0.2,weight=1"};
    for (int i = 0; i < 2; i++) ASSERT_EQ(Peer_Parse_Link(specs[i], &o.links[i]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    for (int i = 0; i < 2; i++) p->links[i].udp.ts_last_echo = microtime();
    p->links[0].rec.conn_udp.ping_time = 40000;
    p->links[1].rec.conn_udp.ping_time = 10000;
    EXPECT_EQ(Peer_Fastest_Link(p, microtime(), -1), 1);
    EXPECT_EQ(Peer_Fastest_Link(p, microtime(), 1), 0);
    Sched_Sent(&p->links[1].sched, 1400, microtime());
    fake_clock_advance(SCHED_SILENCE_MIN + 1000);
    for (int i = 0; i < 2; i++) p->links[i].udp.ts_last_echo = microtime();  // echoes still within the time-out
    for (int n = 0; n < 20; n++) EXPECT_EQ(Peer_Pick_Link(p, microtime(), -1), 0);
    EXPECT_EQ(Peer_Fastest_Link(p, microtime(), -1), 0);
    Sched_Link_Acked(&p->links[1].sched, &p->links[1].rec, 1400, 0, microtime());
    int seen1 = 0;
    for (int n = 0; n < 20; n++) seen1 += Peer_Pick_Link(p, microtime(), -1) == 1;
    EXPECT_EQ(seen1, 10);
    EXPECT_EQ(Peer_Fastest_Link(p, microtime(), -1), 1);
    Peer_Free(p);
    delete p;
}

}  // namespace

namespace {

TEST(PeerSpread, ShortPacketsGoTwiceWithOneNumberWhenAsked) {
    fake_clock_set(T0);
    AIO_MODE = 0;
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 2;
    o.n_links = 2;
    o.link_timeout_us = 3000000;
    o.dup_small = 300;
    ASSERT_EQ(Peer_Parse_Link("dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp", &o.links[0]), 1);
    ASSERT_EQ(Peer_Parse_Link("dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp", &o.links[1]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    int sv[2][2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[i]), 0);
        p->links[i].fd = sv[i][0];
        p->links[i].udp.ts_last_echo = microtime();
    }
    auto send = [&](size_t payload) {
        pb::Ip ip;
        ip.src = TUNNEL_ADDR;
        ip.dst = SERVER_TUNNEL;
        Bytes in = pb::udp(ip, 5555, 9000, pb::payload_bytes(payload));
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
    };
    auto gs_of = [&](int link) {
        std::vector<uint16_t> out;
        uint8_t b[4096];
        ssize_t n;
        while ((n = recv(sv[link][1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
            IP_ETH_INFO info;
            EXPECT_EQ(process_ip_pkt(b, (int)n, &info, 0), 17);
            DATA_PKT h;
            memcpy(&h, b + info.offset, sizeof(h));
            out.push_back((uint16_t)h.sq_raid);  // a copy: the field is packed
        }
        return out;
    };
    send(100);   // short: one copy per link, the same global number
    send(1000);  // long: one copy
    std::vector<uint16_t> a = gs_of(0), b = gs_of(1);
    ASSERT_EQ(a.size() + b.size(), 3u);
    std::vector<uint16_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<uint16_t>{2, 2, 3}));
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());
    // With one usable link there is nothing to duplicate over.
    p->links[1].up = 0;
    send(100);
    EXPECT_EQ(gs_of(0).size() + gs_of(1).size(), 1u);
    for (auto &s : sv) close(s[0]), close(s[1]);
    Peer_Free(p);
    delete p;
}

}  // namespace

namespace {

// --equalize: bulk data on the faster link waits half the difference of the
// least round trips and is made when that time comes: stamped with it and
// placed in the link's byte order then, so that short packets made while it
// waits (and the slowest link's data) go at once without breaking that
// order; without the option nothing waits.
TEST(PeerSpread, EqualizedDataLeavesWithTheSlowestLinksData) {
    fake_clock_set(T0);
    AIO_MODE = 0;
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 3;
    o.n_links = 2;
    o.link_timeout_us = 3000000;
    o.equalize = 1;
    ASSERT_EQ(Peer_Parse_Link("dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp,weight=1", &o.links[0]), 1);
    ASSERT_EQ(Peer_Parse_Link("dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp,weight=1", &o.links[1]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    int sv[2][2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[i]), 0);
        p->links[i].fd = sv[i][0];
        p->links[i].udp.ts_last_echo = microtime();
    }
    p->links[0].rec.conn_udp.ping_time = 10000;  // round trips from echoes
    p->links[1].rec.conn_udp.ping_time = 60000;
    EXPECT_EQ(Peer_Equalize_Hold(p, &p->links[0], microtime()), 25000u);
    EXPECT_EQ(Peer_Equalize_Hold(p, &p->links[1], microtime()), 0u);
    // A link whose echoes stopped sets no target.
    p->links[1].udp.ts_last_echo = microtime() - 3500000;
    EXPECT_EQ(Peer_Equalize_Hold(p, &p->links[0], microtime()), 0u);
    p->links[1].udp.ts_last_echo = microtime();
    // The hold is bounded.
    p->links[1].rec.conn_udp.ping_time = 900000;
    EXPECT_EQ(Peer_Equalize_Hold(p, &p->links[0], microtime()), (uint64_t)PEER_EQUALIZE_MAX);
    p->links[1].rec.conn_udp.ping_time = 60000;

    struct Out {
        int link;
        int cmd;
        uint16_t ts_local;
        uint32_t sq_bytes;
    };
    auto take = [&]() {
        std::vector<Out> out;
        for (int k = 0; k < 2; k++) {
            uint8_t b[4096];
            ssize_t n;
            while ((n = recv(sv[k][1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
                IP_ETH_INFO info;
                EXPECT_EQ(process_ip_pkt(b, (int)n, &info, 0), 17);
                DATA_PKT h;
                memcpy(&h, b + info.offset, sizeof(h));
                out.push_back({k, h.cmd & QLN_CMD_MASK, (uint16_t)h.ts_local, (uint32_t)h.sq_bytes});
            }
        }
        return out;
    };
    auto send = [&](size_t payload) {
        pb::Ip ip;
        ip.src = TUNNEL_ADDR;
        ip.dst = SERVER_TUNNEL;
        ip.proto = 6;
        pb::Tcp t;
        t.sport = 5555;
        t.dport = 9000;
        t.flags = 0x10;
        Bytes in = pb::tcp(ip, t, pb::payload_bytes(payload));
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
    };
    for (uint64_t &t : p->thread_ts) t = microtime();  // a flow already running: its next packet takes the spread
    const uint64_t t_send = microtime();
    send(1000);  // weights 1:1: link 0 first, held
    send(1000);  // link 1, the slowest: at once
    std::vector<Out> now_out = take();
    ASSERT_EQ(now_out.size(), 1u);
    EXPECT_EQ(now_out[0].link, 1);
    EXPECT_EQ(p->links[0].hold.count, 1);
    // A bare acknowledgement made while the data waits goes at once on the
    // fastest link, ahead of the held packet in that link's byte order.
    send(0);
    std::vector<Out> ack = take();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].link, 0);
    for (int k = 0; k < 2; k++) Peer_Release_Due(p, &p->links[k], t_send + 25000 - 1);
    EXPECT_TRUE(take().empty());
    for (int k = 0; k < 2; k++) Peer_Release_Due(p, &p->links[k], t_send + 25000);
    std::vector<Out> later = take();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].link, 0);
    EXPECT_EQ(later[0].ts_local, (uint16_t)((t_send + 25000) >> 10));
    EXPECT_GT(later[0].sq_bytes, ack[0].sq_bytes);
    EXPECT_EQ(p->links[0].c.equalize_us, 25000u);

    // A short segment with data is held as the bulk is (the sender times it too).
    std::vector<Out> s;
    send(40);  // WRR: link 0 again, held
    send(40);  // link 1: at once
    s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].link, 1);
    EXPECT_EQ(p->links[0].hold.count, 1);
    Peer_Release_Due(p, &p->links[0], microtime() + 25000);
    EXPECT_EQ(take().size(), 1u);
    // Without the option nothing is held.
    p->opt.equalize = 0;
    send(1000);
    send(1000);
    EXPECT_EQ(take().size(), 2u);
    for (auto &x : sv) close(x[0]), close(x[1]);
    Peer_Free(p);
    delete p;
}

}  // namespace

namespace {

// A link on which the server reports random loss sends the data packets of a
// large flow and its parity blocks twice, each copy at its own byte position,
// and takes half its weight of distinct packets -- but for its first data
// packet of each group, which goes once: the group's block rebuilds it.  The
// server's parity then rebuilds every group in which one copy of everything
// on that link was lost, the single packet with it.
TEST(PeerProtect, LossyLinkSendsTwiceAndTheServerStillRebuilds) {
    fake_clock_set(T0);
    AIO_MODE = 0;
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 4;
    o.n_links = 3;
    o.link_timeout_us = 3000000;
    o.parity = 1;
    const char *specs[] = {"dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp,weight=2",
                           "dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp,weight=4",
                           "dev=c,src=10.21.2.2,dst=10.2.2.1,sport=40002,proto=udp,weight=4"};
    for (int i = 0; i < 3; i++) ASSERT_EQ(Peer_Parse_Link(specs[i], &o.links[i]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    int sv[3][2];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[i]), 0);
        p->links[i].fd = sv[i][0];
        p->links[i].udp.ts_last_echo = microtime();
        p->links[i].rec.upload_speed = 1e6f;
    }
    report_loss(p, 1, 0.02f * 1e6f);  // 2 % lost, queue never measured full
    Peer_Update_Protect(p, microtime());
    EXPECT_EQ(p->links[0].protect, 0);
    EXPECT_EQ(p->links[1].protect, 1);
    EXPECT_EQ(p->links[2].protect, 0);

    p->sq_raid = 15;                                   // the next packet starts a group
    for (uint64_t &t : p->thread_ts) t = microtime();  // a flow already running: its next packet takes the spread
    std::vector<Bytes> sent;
    for (int n = 0; n < 60; n++) {  // four groups
        Bytes in = inner_udp(n);
        sent.push_back(in);
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
        fake_clock_advance(200);
    }
    struct Out {
        uint64_t gs;
        int cmd;
        DATA_PKT h;
        Bytes payload;
        size_t ip_len;
    };
    std::vector<Out> out[3];
    for (int i = 0; i < 3; i++) {
        uint8_t b[4096];
        ssize_t n;
        while ((n = recv(sv[i][1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
            IP_ETH_INFO info;
            EXPECT_EQ(process_ip_pkt(b, (int)n, &info, 0), 17);
            Out x;
            memcpy(&x.h, b + info.offset, sizeof(x.h));
            x.cmd = x.h.cmd & QLN_CMD_MASK;
            const int hl = x.cmd == QLN_CMD_DATA_ACK ? 19 : 11;
            x.gs = apply_bits_16(x.h.sq_raid, 16);
            x.payload = Bytes(b + info.offset + hl, b + info.offset + info.len);
            x.ip_len = (size_t)n;
            out[i].push_back(x);
        }
    }
    // Link 1: every copy one packet further on the connection; each number
    // twice, back to back, but for one data packet per group, its first.
    uint64_t bytes = 0;
    for (size_t k = 0; k < out[1].size(); k++) {
        EXPECT_EQ(out[1][k].h.sq_bytes, (uint32_t)(bytes & 0xFFFFFF)) << k;
        bytes += out[1][k].ip_len;
    }
    std::vector<uint64_t> distinct[3];
    std::vector<size_t> once;  // indices in out[1] of the numbers sent once
    for (size_t k = 0; k < out[1].size(); k++) {
        distinct[1].push_back(out[1][k].gs);
        if (k + 1 < out[1].size() && out[1][k + 1].gs == out[1][k].gs) {
            EXPECT_EQ(out[1][k + 1].payload, out[1][k].payload) << k;
            k++;
        } else {
            once.push_back(k);
        }
    }
    ASSERT_EQ(once.size(), 4u);
    for (size_t g = 0; g < 4; g++) {
        const Out &x = out[1][once[g]];
        EXPECT_NE(x.cmd, QLN_CMD_DATA_RAID) << g;
        EXPECT_EQ(x.gs / 16, g + 1) << g;
        for (const Out &y : out[1]) {
            if (y.gs / 16 == x.gs / 16) {
                EXPECT_GE(y.gs, x.gs) << g;  // the group's first on the link
            }
        }
    }
    for (int i : {0, 2}) {
        for (const Out &x : out[i]) distinct[i].push_back(x.gs);
        std::vector<uint64_t> u = distinct[i];
        std::sort(u.begin(), u.end());
        EXPECT_EQ(std::unique(u.begin(), u.end()), u.end()) << i;
    }
    // 64 numbers (60 packets, 4 blocks) by the weights 2 : 4/2 : 4.
    EXPECT_EQ(distinct[0].size(), 16u);
    EXPECT_EQ(distinct[1].size(), 16u);
    EXPECT_EQ(distinct[2].size(), 32u);
    EXPECT_EQ(p->links[1].c.protect_copies, 12u);

    // The server's receive side: the first copy of every number on link 1
    // is lost, so nothing of the packets sent once comes.
    static RAID raid;
    std::vector<uint64_t> lost;
    for (int i = 0; i < 3; i++) {
        for (size_t k = 0; k < out[i].size(); k++) {
            const Out &x = out[i][k];
            const bool first_copy = i == 1 && (k == 0 || out[1][k - 1].gs != x.gs);
            if (first_copy) {
                if (std::find(once.begin(), once.end(), k) != once.end()) lost.push_back(x.gs);
                continue;
            }
            raid.Add(x.payload.data(), (int)x.payload.size(), x.gs, x.h.cmd, x.h.ts_local, x.h.thread_id, x.h.sq_thread,
                     microtime());
        }
    }
    ASSERT_EQ(lost.size(), 4u);
    std::vector<std::pair<uint64_t, Bytes>> got;
    int n = raid.Flush(
        microtime(),
        [](void *ctx, const RAID_REBUILT &r) {
            ((std::vector<std::pair<uint64_t, Bytes>> *)ctx)->emplace_back(r.gs, Bytes(r.payload, r.payload + r.len));
        },
        &got);
    EXPECT_EQ(n, 4);
    for (auto &g : got) {
        EXPECT_NE(std::find(lost.begin(), lost.end(), g.first), lost.end());
        // gs 16 + k*16 + j (j < 15) is the packet sent as number k*15 + j.
        EXPECT_EQ(g.second, sent[(size_t)((g.first / 16 - 1) * 15 + g.first % 16)]);
    }

    // A block that falls to link 1 goes twice too (here the whole group
    // does: link 1's turn is pushed far ahead).
    p->links[1].wrr = 100000;
    for (int n = 0; n < 15; n++) {
        Bytes in = inner_udp(n);
        uint8_t buf[PEER_BUF_SIZE];
        memcpy(buf + PEER_HEADROOM, in.data(), in.size());
        Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
    }
    std::vector<int> cmds;
    uint8_t b[4096];
    ssize_t len;
    while ((len = recv(sv[1][1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
        IP_ETH_INFO info;
        ASSERT_EQ(process_ip_pkt(b, (int)len, &info, 0), 17);
        cmds.push_back(b[info.offset] & QLN_CMD_MASK);
    }
    ASSERT_EQ(cmds.size(), 31u);  // the first once, 14 twice, the block twice
    EXPECT_EQ(cmds[29], QLN_CMD_DATA_RAID);
    EXPECT_EQ(cmds[30], QLN_CMD_DATA_RAID);
    EXPECT_EQ(p->links[1].c.protect_copies, 12u + 15u);
    for (auto &s : sv) close(s[0]), close(s[1]);
    Peer_Free(p);
    delete p;
}

// No protection where it would not pay or the loss is not parity's to mend.
TEST(PeerProtect, LinksLeftUnprotected) {
    struct Case {
        const char *what;
        int parity;        // 2: parity on, protection turned off
        float loss[2];     // share of the sent bytes the server reports lost, per link
        uint64_t qdelay1;  // link 1's measured standing queue, us (0: never measured)
        int protect1;
    } cases[] = {
        {"random loss on one link", 1, {0, 0.02f}, 0, 1},
        {"no parity", 0, {0, 0.02f}, 0, 0},
        {"turned off", 2, {0, 0.02f}, 0, 0},
        {"every link lossy", 1, {0.02f, 0.02f}, 0, 0},
        {"loss below the parity threshold", 1, {0, 0.002f}, 0, 0},
        {"loss at a full queue (overflow)", 1, {0, 0.02f}, 40000, 0},
        {"loss with the queue near empty", 1, {0, 0.02f}, 2000, 1},
    };
    for (const Case &c : cases) {
        fake_clock_set(T0);
        static PEER_OPTIONS o;
        memset(&o, 0, sizeof(o));
        o.client_id = 5;
        o.n_links = 2;
        o.link_timeout_us = 3000000;
        o.parity = c.parity != 0;
        o.no_protect = c.parity == 2;
        ASSERT_EQ(Peer_Parse_Link("dev=a,src=1.0.0.1,dst=2.0.0.1,weight=3", &o.links[0]), 1);
        ASSERT_EQ(Peer_Parse_Link("dev=b,src=1.0.0.2,dst=2.0.0.2,weight=3", &o.links[1]), 1);
        PEER *p = new PEER();
        ASSERT_EQ(Peer_Init(p, &o), 1);
        for (int i = 0; i < 2; i++) {
            p->links[i].udp.ts_last_echo = microtime();
            p->links[i].rec.upload_speed = 1e6f;
            report_loss(p, i, c.loss[i] * 1e6f);
        }
        if (c.qdelay1) {
            p->links[1].sched.qdelay = c.qdelay1;
            p->links[1].sched.ts_qdelay = microtime();
        }
        Peer_Update_Protect(p, microtime());
        EXPECT_EQ(p->links[0].protect, 0) << c.what;
        EXPECT_EQ(p->links[1].protect, c.protect1) << c.what;
        // The weight it takes: half of 3, rounded up, while protected.
        int count1 = 0;
        for (int n = 0; n < 500; n++) count1 += Peer_Pick_Link(p, microtime(), -1) == 1;
        EXPECT_EQ(count1, c.protect1 ? 200 : 250) << c.what;
        Peer_Free(p);
        delete p;
    }
}

// Only a flow with a large share of the upstream rate is sent twice on a
// protected link: with eight flows sharing the links a loss costs one of
// them a little, and the copies would cost them all.  A flow that is not
// copied leaves the link its whole weight.
TEST(PeerProtect, OnlyLargeFlowsAreSentTwice) {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)i;  // distinct ports, distinct flow threads
    AIO_MODE = 0;
    struct Case {
        int flows;
        bool copied;
    } cases[] = {{1, true}, {2, true}, {3, false}, {8, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flows);
        fake_clock_set(T0);
        static PEER_OPTIONS o;
        memset(&o, 0, sizeof(o));
        o.client_id = 7;
        o.n_links = 2;
        o.link_timeout_us = 3000000;
        o.parity = 1;
        ASSERT_EQ(Peer_Parse_Link("dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp,weight=3", &o.links[0]), 1);
        ASSERT_EQ(Peer_Parse_Link("dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp,weight=4", &o.links[1]), 1);
        PEER *p = new PEER();
        ASSERT_EQ(Peer_Init(p, &o), 1);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        p->links[1].fd = sv[0];
        for (int i = 0; i < 2; i++) {
            p->links[i].udp.ts_last_echo = microtime();
            p->links[i].rec.upload_speed = 1e6f;
        }
        report_loss(p, 1, 0.02f * 1e6f);
        Peer_Update_Protect(p, microtime());
        ASSERT_EQ(p->links[1].protect, 1);
        // Link 1's data packets, counted past the start (where the first
        // flow is alone for a packet or two): numbers, and second copies.
        int distinct = 0, again = 0, blocks = 0, blocks_again = 0;
        uint64_t last_gs = 0;
        for (int n = 0; n < 960; n++) {
            pb::Ip ip;
            ip.src = TUNNEL_ADDR;
            ip.dst = SERVER_TUNNEL;
            Bytes in = pb::udp(ip, (uint16_t)(5000 + n % c.flows), 9000, pb::payload_bytes(1000, (uint8_t)n));
            uint8_t buf[PEER_BUF_SIZE];
            memcpy(buf + PEER_HEADROOM, in.data(), in.size());
            Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
            uint8_t b[4096];
            ssize_t len;
            while ((len = recv(sv[1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
                IP_ETH_INFO info;
                ASSERT_EQ(process_ip_pkt(b, (int)len, &info, 0), 17);
                DATA_PKT h;
                memcpy(&h, b + info.offset, sizeof(h));
                if (n < 480) continue;
                const uint64_t gs = apply_bits_16(h.sq_raid, p->sq_raid);
                const bool block = (h.cmd & QLN_CMD_MASK) == QLN_CMD_DATA_RAID;
                if (gs == last_gs)
                    (block ? blocks_again : again)++;
                else
                    (block ? blocks : distinct)++;
                last_gs = gs;
            }
        }
        // Weights 3 : 2 while copied (about 192 of the 480 packets), else
        // 3 : 4 (274); the blocks take turns of their own.
        // The blocks on link 1 go as their groups' packets do.
        EXPECT_GT(blocks, 0);
        if (c.copied) {
            EXPECT_GE(again, distinct - 33);  // all but one packet of each group twice
            EXPECT_GE(distinct, 170);
            EXPECT_LE(distinct, 215);
            EXPECT_EQ(blocks_again, blocks);
        } else {
            EXPECT_EQ(again, 0);
            EXPECT_GE(distinct, 250);
            EXPECT_LE(distinct, 300);
            EXPECT_EQ(blocks_again, 0);
        }
        close(sv[0]);
        close(sv[1]);
        Peer_Free(p);
        delete p;
    }
}

// A transfer that follows another soon after is protected from its first
// packets: the earlier flow's rate has faded from the share within the
// pause, and the new flow's share counts from what it sends now.
TEST(PeerProtect, AFlowThatFollowsAnotherIsCopiedFromItsStart) {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)i;  // distinct ports, distinct flow threads
    AIO_MODE = 0;
    fake_clock_set(T0);
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 8;
    o.n_links = 2;
    o.link_timeout_us = 30000000;
    o.parity = 1;
    ASSERT_EQ(Peer_Parse_Link("dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp,weight=3", &o.links[0]), 1);
    ASSERT_EQ(Peer_Parse_Link("dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp,weight=3", &o.links[1]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    p->links[1].fd = sv[0];
    for (int i = 0; i < 2; i++) {
        p->links[i].udp.ts_last_echo = microtime();
        p->links[i].rec.upload_speed = 1e6f;
    }
    report_loss(p, 1, 0.02f * 1e6f);
    Peer_Update_Protect(p, microtime());
    ASSERT_EQ(p->links[1].protect, 1);
    // Link 1's packets of a flow on source port `port`, one every `gap` us:
    // numbers sent, and how many of them twice.
    auto flow = [&](uint16_t port, int n, uint64_t gap, int *distinct, int *again) {
        *distinct = *again = 0;
        uint64_t last_gs = 0;
        for (int k = 0; k < n; k++) {
            pb::Ip ip;
            ip.src = TUNNEL_ADDR;
            ip.dst = SERVER_TUNNEL;
            Bytes in = pb::udp(ip, port, 9000, pb::payload_bytes(1000, (uint8_t)k));
            uint8_t buf[PEER_BUF_SIZE];
            memcpy(buf + PEER_HEADROOM, in.data(), in.size());
            Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
            for (int i = 0; i < 2; i++) {  // the server answers: the links stay usable, never silent
                p->links[i].udp.ts_last_echo = microtime();
                p->links[i].sched.ts_unacked = 0;
            }
            fake_clock_advance(gap);
            uint8_t b[4096];
            ssize_t len;
            while ((len = recv(sv[1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
                IP_ETH_INFO info;
                ASSERT_EQ(process_ip_pkt(b, (int)len, &info, 0), 17);
                DATA_PKT h;
                memcpy(&h, b + info.offset, sizeof(h));
                if ((h.cmd & QLN_CMD_MASK) == QLN_CMD_DATA_RAID) continue;
                const uint64_t gs = apply_bits_16(h.sq_raid, p->sq_raid);
                (gs == last_gs ? *again : *distinct)++;
                last_gs = gs;
            }
        }
    };
    int distinct = 0, again = 0;
    flow(5000, 3000, 250, &distinct, &again);  // 4 MB/s for 0.75 s
    EXPECT_GE(distinct, 900);
    EXPECT_GE(again, distinct - 200);
    fake_clock_advance(3000000);  // the next transfer 3 s later, starting slowly
    flow(5001, 60, 2000, &distinct, &again);
    EXPECT_GE(distinct, 20);
    EXPECT_GE(again, distinct - 6);  // all but one packet of each group twice
    close(sv[0]);
    close(sv[1]);
    Peer_Free(p);
    delete p;
}

// The protection outlasts the loss measure: it holds PARITY_LOSS_HOLD of
// traffic after the loss was last seen, and a pause does not wear it down,
// so the first packets of the next transfer are protected too.
TEST(PeerProtect, ProtectionHoldsOverAPauseInTraffic) {
    fake_clock_set(T0);
    static PEER_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.client_id = 6;
    o.n_links = 2;
    o.link_timeout_us = 3000000;
    o.parity = 1;
    ASSERT_EQ(Peer_Parse_Link("dev=a,src=1.0.0.1,dst=2.0.0.1", &o.links[0]), 1);
    ASSERT_EQ(Peer_Parse_Link("dev=b,src=1.0.0.2,dst=2.0.0.2", &o.links[1]), 1);
    PEER *p = new PEER();
    ASSERT_EQ(Peer_Init(p, &o), 1);
    // 100 ms steps; with traffic, each link sends a data packet per step.
    auto step = [&](int traffic) {
        fake_clock_advance(100000);
        for (int i = 0; i < 2; i++) {
            p->links[i].udp.ts_last_echo = microtime();
            p->links[i].rec.upload_speed = 1e6f;
            p->links[i].c.data_tx += traffic;
        }
        Peer_Update_Protect(p, microtime());
        return p->links[1].protect;
    };
    report_loss(p, 1, 0.02f * 1e6f);
    EXPECT_EQ(step(1), 1);
    report_loss(p, 1, 0);  // the loss stops; its measure fades within DROPS_FADE
    int held = 1;
    for (int n = 0; n < 50; n++) held &= step(1);  // 5 s
    EXPECT_EQ(held, 1);
    EXPECT_EQ(Parity_Random_Lossy(&p->par_loss[1], 1e6f), 0);  // the measure itself is gone
    for (int n = 0; n < 600; n++) held &= step(0);             // a minute without traffic
    EXPECT_EQ(held, 1);
    // Traffic again: the pause counted PARITY_IDLE, so about 4 s are left.
    for (int n = 0; n < 35; n++) held &= step(1);
    EXPECT_EQ(held, 1);
    int off_after = -1;
    for (int n = 0; n < 20 && off_after < 0; n++)
        if (!step(1)) off_after = n;
    EXPECT_GE(off_after, 0);
    EXPECT_EQ(p->links[0].protect, 0);
    Peer_Free(p);
    delete p;
}

}  // namespace

namespace {

// A new flow's first flight spread over links of 10, 30 and 60 ms reaches
// the server's reordering buffer in the order of arrival, with control
// cycles between.  Until the slower links' packets come, only the fastest
// link has carried the thread; the buffer must still hold its packets for
// the gaps before them and deliver the whole flight in order, with the
// flight sent at once and with bulk data held on the faster links.
TEST(PeerSpread, NewFlowsFirstFlightKeepsItsOrderAtTheServer) {
    for (int equalize : {0, 1}) {
        SCOPED_TRACE(equalize);
        fake_clock_set(T0);
        AIO_MODE = 0;
        static PEER_OPTIONS o;
        memset(&o, 0, sizeof(o));
        o.client_id = 5;
        o.n_links = 3;
        o.link_timeout_us = 3000000;
        o.equalize = equalize;
        const char *specs[] = {"dev=a,src=10.21.0.2,dst=10.2.0.1,sport=40000,proto=udp,weight=20",
                               "dev=b,src=10.21.1.2,dst=10.2.1.1,sport=40001,proto=udp,weight=30",
                               "dev=c,src=10.21.2.2,dst=10.2.2.1,sport=40002,proto=udp,weight=50"};
        const uint64_t rtt[3] = {10000, 30000, 60000};
        for (int i = 0; i < 3; i++) ASSERT_EQ(Peer_Parse_Link(specs[i], &o.links[i]), 1);
        PEER *p = new PEER();
        ASSERT_EQ(Peer_Init(p, &o), 1);
        int sv[3][2], inner[2];
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[i]), 0);
            p->links[i].fd = sv[i][0];
            p->links[i].udp.ts_last_echo = microtime();
            p->links[i].rec.conn_udp.ping_time = rtt[i];
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, inner), 0);
        tun_fd = inner[0];
        // An initial window of bulk segments of one TCP flow, each numbered
        // by its TCP sequence.
        const int FLIGHT = 12;
        for (int n = 0; n < FLIGHT; n++) {
            pb::Ip ip;
            ip.src = TUNNEL_ADDR;
            ip.dst = SERVER_TUNNEL;
            ip.proto = 6;
            pb::Tcp t;
            t.sport = 5555;
            t.dport = 5201;
            t.flags = 0x10;
            t.seq = (uint32_t)n;
            Bytes in = pb::tcp(ip, t, pb::payload_bytes(1000));
            uint8_t buf[PEER_BUF_SIZE];
            memcpy(buf + PEER_HEADROOM, in.data(), in.size());
            Peer_Send_Inner(p, buf + PEER_HEADROOM, (int)in.size(), microtime());
        }
        // What leaves each link, 1 ms at a time, arrives half its round trip later.
        struct Arrival {
            uint64_t at;
            int link;
            Bytes pkt;
        };
        std::vector<Arrival> arrivals;
        const uint64_t t0 = microtime();
        for (uint64_t now = t0; now <= t0 + 100000; now += 1000) {
            for (int k = 0; k < 3; k++) {
                Peer_Release_Due(p, &p->links[k], now);
                uint8_t b[4096];
                ssize_t n;
                while ((n = recv(sv[k][1], b, sizeof(b), MSG_DONTWAIT)) > 0)
                    arrivals.push_back({now + rtt[k] / 2, k, Bytes(b, b + n)});
            }
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival &a, const Arrival &b) { return a.at < b.at; });
        SORT_PACKETS *sp = new SORT_PACKETS();
        const float hold[3] = {15000.0f, 45000.0f, 90000.0f};  // FLUSH_SORT_ADD_K x the links' delays
        int per_link[3] = {0, 0, 0};
        uint64_t next_cycle = t0 + 10000;
        for (Arrival &a : arrivals) {
            for (; next_cycle <= a.at; next_cycle += 10000) {
                fake_clock_set(next_cycle);
                sp->flush_expired(3, hold);
            }
            fake_clock_set(a.at);
            IP_ETH_INFO info;
            ASSERT_EQ(process_ip_pkt(a.pkt.data(), (int)a.pkt.size(), &info, 0), 17);
            DATA_PKT h;
            memcpy(&h, a.pkt.data() + info.offset, sizeof(h));
            const int cmd = h.cmd & QLN_CMD_MASK;
            if (cmd == QLN_CMD_DATA_RAID) continue;
            const int hl = cmd == QLN_CMD_DATA_ACK ? (int)sizeof(DATA_ACK) : (int)sizeof(DATA_PKT);
            sp->write_sort(a.pkt.data() + info.offset + hl, info.len - hl, h.thread_id, (uint16_t)h.sq_thread,
                           microtime(), 0, 6, a.link, (uint16_t)h.sq_raid);
            per_link[a.link]++;
        }
        fake_clock_advance(10000);
        sp->flush_expired(3, hold);
        for (int k = 0; k < 3; k++) EXPECT_GT(per_link[k], 0) << k;  // the flight was spread
        std::vector<int> order, expected;
        uint8_t b[4096];
        ssize_t n;
        while ((n = recv(inner[1], b, sizeof(b), MSG_DONTWAIT)) > 24) order.push_back(b[27]);  // TCP sequence, low byte
        for (int i = 0; i < FLIGHT; i++) expected.push_back(i);
        EXPECT_EQ(order, expected);
        delete sp;
        tun_fd = -1;
        for (auto &x : sv) close(x[0]), close(x[1]);
        close(inner[0]);
        close(inner[1]);
        Peer_Free(p);
        delete p;
    }
}

}  // namespace
