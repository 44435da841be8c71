// braidpeer against the server's ping exchange in one process: the peer's
// pings go into Process_Ping, the server's echoes back into the peer, its
// responses into Process_Ping_Resp, over socket pairs standing in for the
// link devices.  The client ends up proven and admitted, and the two ends
// agree on round trips and byte counts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "../../tools/peer/demo_key.h"
#include "../../tools/peer/peer_impair.cpp"
#include "../../tools/peer/peer_options.cpp"
#include "../../tools/peer/peer_proto.cpp"
#include "../../tools/peer/peer_sign.cpp"
#include "devices/uplinks.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"

namespace {

const uint64_t ID = 0x0000000000a1b2c3ULL;

struct Loop : ::testing::Test {
    PEER *p = nullptr;
    int peer_sv[2] = {-1, -1}, srv_sv[2] = {-1, -1};

    void SetUp() override {
        fake_clock_set(5000000000ULL);
        AIO_MODE = 0;
        for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(200 - i);
        Init_Server();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, peer_sv), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, srv_sv), 0);
        // Server uplink 0: a TUN device that accepts tunnel traffic on port 5000.
        tun_pool[0].fd = srv_sv[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        max_tun = 1;
        qln_links[0].tun = 0;
        qln_links[0].local_address = pb::ip4(10, 2, 0, 1);
        qln_links[0].local_port_min = qln_links[0].local_port_max = 5000;
        max_links = 1;

        static PEER_OPTIONS o;
        memset(&o, 0, sizeof(o));
        o.client_id = ID;
        o.tunnel_addr = pb::ip4(10, 200, 0, 2);
        o.n_links = 1;
        ASSERT_EQ(Peer_Parse_Link("dev=cwan0,src=10.21.0.2,dst=10.2.0.1,port=5000,sport=40000,proto=udp", &o.links[0]),
                  1);
        o.version = PROTOCOL_VERSION_CURR;
        o.parity = 1;
        o.ping_interval_us = 1000000;
        o.link_timeout_us = 3000000;
        p = new PEER();
        ASSERT_EQ(Peer_Init(p, &o), 1);
        p->key = Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
        // The peer's link device is the other end of the server's: the peer
        // writes into peer_sv[0]; whatever the server writes comes out of srv_sv[1].
        p->links[0].fd = peer_sv[0];
        // The peer's SYN goes through the device pool too; keep it off entry 0.
        p->links[0].rec.tun = 1;
    }
    void TearDown() override {
        Peer_Key_Free(p->key);
        Peer_Free(p);
        delete p;
        for (int fd : {peer_sv[0], peer_sv[1], srv_sv[0], srv_sv[1]}) close(fd);
    }

    // Moves every packet across once: peer -> server, then server -> peer.
    // Returns the number of packets moved.
    int pump() {
        int moved = 0;
        uint8_t b[4096];
        ssize_t n;
        while ((n = recv(peer_sv[1], b, sizeof(b), MSG_DONTWAIT)) > 0) {
            IP_ETH_INFO info;
            if (process_ip_pkt(b, (int)n, &info, 0) != 17) continue;
            EXPECT_EQ(Find_Base_Link(0, &info), 0);
            uint8_t *t = b + info.offset;
            int cmd = t[0] & QLN_CMD_MASK;
            main_lock();
            if (cmd == QLN_CMD_PING) Process_Ping(0, &info, t, info.len, (int)n);
            if (cmd == QLN_CMD_PING_RESP) Process_Ping_Resp(0, &info, t, info.len, (int)n);
            main_unlock();
            moved++;
        }
        while ((n = recv(srv_sv[1], b + PEER_HEADROOM, sizeof(b) - PEER_HEADROOM, MSG_DONTWAIT)) > 0) {
            Peer_Link_Input(p, &p->links[0], b + PEER_HEADROOM, (int)n, microtime());
            moved++;
        }
        return moved;
    }
};

TEST_F(Loop, HandshakeAdmitsTheClientAndBothEndsMeasure) {
    Peer_Tick(p, microtime(), 2000);  // first ping
    fake_clock_advance(3000);
    EXPECT_EQ(pump(), 2);  // ping in, echo out (with the challenge)
    int slot = Find_Client_By_ID(ID);
    ASSERT_GE(slot, 0);
    QLN_CLIENT *c = qln_clients[slot];
    EXPECT_EQ(c->ecc_authorized, 0);
    EXPECT_EQ(c->modem_ip_addr, pb::ip4(10, 200, 0, 2));
    EXPECT_EQ(p->links[0].rec.conn_udp.ping_time, 3000u);  // the peer timed the echo
    fake_clock_advance(2000);
    EXPECT_EQ(pump(), 1);  // the signed response
    EXPECT_EQ(c->ecc_authorized, 1);
    EXPECT_EQ(c->user_id, 0);
    EXPECT_EQ(c->links[0].udp_state & LINK_ESTABLISHED, LINK_ESTABLISHED);
    EXPECT_EQ(c->links[0].conn_udp.ping_time, 2000u);  // the server timed the response
    EXPECT_EQ(p->t.proven_echoes, 0u);

    // Next round: the echo no longer carries the challenge.
    fake_clock_advance(1000000);
    Peer_Tick(p, microtime(), 1000000);
    EXPECT_EQ(pump(), 2);
    EXPECT_EQ(p->t.proven_echoes, 1u);
    EXPECT_EQ(pump(), 1);
    // Byte counters agree: what the peer sent is what the server received.
    EXPECT_EQ(c->links[0].conn_udp.remote_bytes_recv, p->links[0].rec.conn_udp.local_bytes_sent);
    EXPECT_EQ(p->links[0].rec.conn_udp.remote_bytes_recv, c->links[0].conn_udp.local_bytes_sent);
    EXPECT_EQ(Peer_Link_Usable(p, &p->links[0], microtime()), 1);
}

TEST_F(Loop, OlderVersionGetsTheFloatLossField) {
    p->opt.version = 0x00010026;
    p->links[0].rec.use_download_var = 0;
    p->links[0].rec.download_drops = 1234.5f;
    Peer_Tick(p, microtime(), 0);  // no time passed: nothing fades before the ping
    pump();
    int slot = Find_Client_By_ID(ID);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(qln_clients[slot]->protocol_version, 0x00010026u);
    EXPECT_EQ(qln_clients[slot]->links[0].use_download_var, 0);
    EXPECT_FLOAT_EQ(qln_clients[slot]->links[0].upload_drops, 1234.5f);
}

}  // namespace
