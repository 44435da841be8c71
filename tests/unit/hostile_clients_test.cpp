// The client registry under hostile traffic: what a record that has not
// proven its device costs and how long it lives, who makes room in a full
// table, when a connection may move to another outer 5-tuple (REBIND_HOLD,
// and the key proof for the move when a users file is on), and the data
// packets whose numbers cannot be the client's.
#include "capture_fixture.h"
#include "tunnel/control_loop.h"
#include "tunnel/data_recv.h"
#include "tunnel_fixture.h"

using namespace tf;
using namespace pb;

namespace {

const uint64_t T0 = 1000000000ULL;
const uint32_t OTHER_ADDR = 0x0900A8C0;  // 192.168.0.9: someone else on the uplink network

class HostileClients : public ::testing::Test {
  protected:
    Uplink up;
    TempDir dir;
    void SetUp() override {
        for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(i * 7 + 3);
        fake_clock_set(T0);
        Init_Server();
        up.open();
        PRINT_INFO = 0;
        snprintf(CLIENTS_LOG_FNAME, sizeof(CLIENTS_LOG_FNAME), "%s", dir.file("clients.log").c_str());
    }
    void TearDown() override {
        RING_FAIL_FOR_TEST = 0;
        for (int i = 0; i < max_clients; i++)
            if (qln_clients[i]) Finish_Client(i);
        max_clients = 0;
    }
    QLN_CLIENT *client(uint64_t id = CLIENT_ID) {
        int slot = Find_Client_By_ID(id);
        return slot < 0 ? nullptr : qln_clients[slot];
    }
    void handshake(const IP_ETH_INFO &info, uint64_t id = CLIENT_ID, uint64_t answer = 0) {
        ping(Ping(QLN_CMD_PING, 0, id), info);
        Ping r(QLN_CMD_PING_RESP, 0, id);
        r.p.AUTH = answer;
        ping(r.signed_demo(), info);
    }
    void cycle(uint64_t ct) {
        main_lock();
        for (int i = 0; i < max_clients; i++)
            if (qln_clients[i]) Check_Client(i, ct, 1.0f);
        main_unlock();
    }
    // Destination port of every packet the server sent since the last call.
    std::vector<int> sent_ports() {
        std::vector<int> v;
        for (const Sent &s : up.take()) v.push_back(be16(s.ip.data() + 22));
        return v;
    }
};

// What an unproven record costs: the record alone, without rings or parity
// store.  A proven one gets a send-time ring for each connection that is
// established, and only those.
TEST_F(HostileClients, BuffersComeWithUse) {
    static_assert(sizeof(QLN_CLIENT) <= 64 * 1024, "an unproven client record must stay small");
    ping(Ping(), outer());
    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    for (const QLN_LINK &l : c->links) {
        EXPECT_EQ(nullptr, l.conn_udp.ts_data);
        EXPECT_EQ(nullptr, l.conn_tcp.ts_data);
    }
    EXPECT_EQ(0, c->raid.blocks_held());
    Ping r(QLN_CMD_PING_RESP);
    ping(r.signed_demo(), outer());
    ASSERT_EQ(1, c->ecc_authorized);
    EXPECT_NE(nullptr, c->links[0].conn_udp.ts_data);
    EXPECT_EQ(nullptr, c->links[0].conn_tcp.ts_data);
    for (int k = 1; k < MAX_LINKS; k++) EXPECT_EQ(nullptr, c->links[k].conn_udp.ts_data) << k;
}

// Without memory for the connection's ring the response is declined as a
// whole: the device stays unproven and nothing of the handshake moves; the
// next response succeeds.
TEST_F(HostileClients, FailedAllocationDeclinesTheClientCleanly) {
    ping(Ping(), outer());
    up.take();
    RING_FAIL_FOR_TEST = 1;
    Ping r(QLN_CMD_PING_RESP);
    r.p.ts_send = 7777777;
    ping(r.signed_demo(), outer());
    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, c->ecc_authorized);
    EXPECT_EQ(-1, c->user_id);
    EXPECT_EQ(LINK_NOT_USED, c->links[0].udp_state);
    EXPECT_EQ(0u, c->links[0].conn_udp.ts_last_ping_recv);
    RING_FAIL_FOR_TEST = 0;
    ping(r, outer());
    EXPECT_EQ(1, c->ecc_authorized);
    EXPECT_EQ(0, c->user_id);
    EXPECT_EQ(LINK_ESTABLISHED, c->links[0].udp_state);
}

// A record that has not proven its device is retired UNPROVEN_TIMEOUT after
// its creation however often it pings; a proven one lives on its pings.
TEST_F(HostileClients, UnprovenRecordsAreRetiredAfterTheirTimeout) {
    UNPROVEN_TIMEOUT = 5000000;
    ping(Ping(QLN_CMD_PING, 0, 0xBAD), outer(17, 41000, OTHER_ADDR));
    handshake(outer());
    for (uint64_t t = 1000000; t <= 5000000; t += 1000000) {  // both keep pinging every second
        fake_clock_set(T0 + t);
        ping(Ping(QLN_CMD_PING, 0, 0xBAD), outer(17, 41000, OTHER_ADDR));
        ping(Ping(), outer());
        cycle(T0 + t);
        ASSERT_NE(nullptr, client(0xBAD)) << "retired early, at " << t;
    }
    fake_clock_set(T0 + 5000001);
    cycle(T0 + 5000001);
    EXPECT_EQ(nullptr, client(0xBAD));
    ASSERT_NE(nullptr, client());
    fake_clock_set(T0 + 30000000);
    ping(Ping(), outer());
    cycle(T0 + 30000000);
    EXPECT_NE(nullptr, client()) << "proven clients live on their pings";
}

// A full table: a new identifier takes the slot of the record that has gone
// longest without proving itself (by creation, whatever its last ping);
// proven records are never taken, and a table of proven ones declines.
TEST_F(HostileClients, FullTableMakesRoomFromTheOldestUnproven) {
    handshake(outer());  // slot 0: proven
    for (int i = 1; i < MAX_CLIENTS; i++) {
        fake_clock_set(T0 + (uint64_t)i);
        ping(Ping(QLN_CMD_PING, 0, 0x10000 + i), outer(17, (uint16_t)(1000 + i), OTHER_ADDR));
        up.take();  // the echoes must not fill the uplink's socket
    }
    ASSERT_EQ(MAX_CLIENTS, COUNT_CLIENTS);
    // The oldest unproven one keeps pinging: it stays the oldest all the same.
    fake_clock_set(T0 + 5000);
    ping(Ping(QLN_CMD_PING, 0, 0x10001), outer(17, 1001, OTHER_ADDR));
    up.take();

    struct Row {
        uint64_t id;
        uint64_t evicted;
    } rows[] = {{0x20001, 0x10001}, {0x20002, 0x10002}, {0x20003, 0x10003}};
    for (const Row &r : rows) {
        ping(Ping(QLN_CMD_PING, 0, r.id), outer(17, 9000, OTHER_ADDR));
        EXPECT_NE(nullptr, client(r.id)) << std::hex << r.id;
        EXPECT_EQ(nullptr, client(r.evicted)) << std::hex << r.evicted;
        EXPECT_EQ(1u, up.take().size()) << "the newcomer gets its echo";
    }
    EXPECT_EQ(MAX_CLIENTS, COUNT_CLIENTS);
    ASSERT_NE(nullptr, client());
    EXPECT_EQ(1, client()->ecc_authorized);

    // Prove every record: nothing can be taken any more.
    for (int i = 0; i < MAX_CLIENTS; i++) qln_clients[i]->ecc_authorized = 1;
    ping(Ping(QLN_CMD_PING, 0, 0x30000), outer(17, 9001, OTHER_ADDR));
    EXPECT_EQ(nullptr, client(0x30000));
    EXPECT_TRUE(up.take().empty());
    EXPECT_EQ(MAX_CLIENTS, COUNT_CLIENTS);
}

// While the connection's path is alive (heard from within REBIND_HOLD), a
// ping with the client's identifier from elsewhere is answered there and
// nothing else happens: the connection, its path, its counters, the client's
// activity and the connection map stay; a response from there is ignored.
// Data from the current path keeps it alive as pings do.
TEST_F(HostileClients, LivePathIsNotMovedByPingsFromElsewhere) {
    REBIND_HOLD = 3000000;
    handshake(outer());
    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    QLN_CONNECTION &conn = c->links[0].conn_udp;
    up.take();

    const IP_ETH_INFO attacker = outer(17, 41000, OTHER_ADDR);
    struct Row {
        const char *what;
        uint64_t at;     // us after the handshake
        bool from_data;  // the client's own traffic just before is data, not a ping
    } rows[] = {
        {"right after", 10000, false}, {"at the end of the hold", 2990000, false}, {"kept by data", 2990000, true}};
    uint64_t now = T0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.from_data) {
            // An unsequenced data packet from the client's own path.
            Bytes b(11 + 40, 0x11);
            b[0] = QLN_CMD_DATA;
            b[1] = 2;
            b[8] = INVALID_THREAD_ID;
            uint32_t pos = (uint32_t)conn.remote_bytes_recv;
            b[5] = (uint8_t)pos, b[6] = (uint8_t)(pos >> 8), b[7] = (uint8_t)(pos >> 16);
            IP_ETH_INFO own = outer();
            Process_CMD_Data(0, &own, b.data(), (int)b.size(), (int)b.size() + 28);
        } else {
            ping(Ping(), outer());
        }
        up.take();
        uint64_t activity = c->last_activity_time;
        uint64_t recv = conn.remote_bytes_recv, sent = conn.local_bytes_sent;
        now += r.at;
        fake_clock_set(now);
        Ping p;
        p.p.local_bytes_sent = 123456789;
        p.p.sq_raid = 999999;
        ping(p, attacker);
        EXPECT_EQ(std::vector<int>{41000}, sent_ports()) << "answered where it came from";
        Ping resp(QLN_CMD_PING_RESP);
        resp.p.ts_recv = now;
        ping(resp, attacker);
        EXPECT_TRUE(up.take().empty());
        EXPECT_EQ(CLIENT_ADDR, conn.current_remote_address);
        EXPECT_EQ(CLIENT_PORT, conn.remote_port);
        EXPECT_EQ(recv, conn.remote_bytes_recv);
        EXPECT_EQ(sent, conn.local_bytes_sent);
        EXPECT_EQ(activity, c->last_activity_time);
        EXPECT_NE(999999u, c->remote_sq_raid);
        IP_ETH_INFO a = attacker;
        EXPECT_EQ(-1, Find_Client_By_IP(&a, nullptr)) << "no map entry for the other path";
        fake_clock_set(now + 1);
    }
}

// Once the path has been silent for REBIND_HOLD: without a users file the
// next ping from elsewhere moves the connection, as for a client behind a NAT
// that gave it a new mapping.  With a users file the ping is answered there,
// and the move waits for a response from that path that passes the key
// proof; a wrong answer, or a response without such a ping, moves nothing.
TEST_F(HostileClients, SilentPathMovesOnlyWithTheKeyProofWhenOn) {
    REBIND_HOLD = 3000000;
    write_file(dir.file("users"), "5 the-key\n");
    Reload_Clients(dir.file("users").c_str());
    struct Row {
        const char *what;
        int auth;
        uint64_t answer_key;  // 0: the wrong key, 1: the right one
        bool ping_first;
        bool moves;
    } rows[] = {
        {"no users file", 0, 0, true, true},
        {"right key", 8, 1, true, true},
        {"wrong key", 8, 0, true, false},
        {"response without a ping from there", 8, 1, false, false},
    };
    uint64_t id = 0x5000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        HASH_AUTH_LEN = r.auth;
        fake_clock_set(T0);
        IP_ETH_INFO home = outer(17, (uint16_t)(40000 + id % 100));
        ping(Ping(QLN_CMD_PING, 0, ++id), home);
        QLN_CLIENT *c = client(id);
        ASSERT_NE(nullptr, c);
        Ping resp(QLN_CMD_PING_RESP, 0, id);
        resp.p.AUTH = key_answer("the-key", c->RND);
        ping(resp.signed_demo(), home);
        ASSERT_EQ(r.auth ? 5 : 0, c->user_id);
        QLN_CONNECTION &conn = c->links[0].conn_udp;
        up.take();

        fake_clock_set(T0 + REBIND_HOLD + 1);
        const uint16_t port = (uint16_t)(47000 + (id & 0xFF));
        IP_ETH_INFO moved = outer(17, port, OTHER_ADDR);
        if (r.ping_first) {
            ping(Ping(QLN_CMD_PING, 0, id), moved);
            EXPECT_EQ(std::vector<int>{port}, sent_ports());
            EXPECT_EQ(r.auth == 0, conn.current_remote_address == OTHER_ADDR) << "moved by the ping alone";
        }
        if (r.auth) {
            Ping answer(QLN_CMD_PING_RESP, 0, id);
            answer.p.AUTH = key_answer(r.answer_key ? "the-key" : "another-key", c->RND);
            ping(answer, moved);
        }
        EXPECT_EQ(r.moves, conn.current_remote_address == OTHER_ADDR && conn.remote_port == port);
        EXPECT_EQ(r.moves ? Find_Client_By_ID(id) : -1, Find_Client_By_IP(&moved, nullptr));
        if (!r.moves) {
            EXPECT_EQ(CLIENT_ADDR, conn.current_remote_address);
        }
        up.take();
    }
}

}  // namespace
