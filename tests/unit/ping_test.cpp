// Ping exchange: echoes byte for byte, version limits, the test ping,
// admission by signature and key proof, rebinding of moved connections, the
// clock correction and the byte-gap accounting.
#include <arpa/inet.h>
#include <math.h>

#include "capture_fixture.h"
#include "config/link_decl.h"
#include "devices/uplinks.h"
#include "devices_fixture.h"
#include "support/drop_watch.h"
#include "tunnel/data_recv.h"
#include "tunnel_fixture.h"

using namespace tf;
using namespace pb;

class PingTest : public ::testing::Test {
  protected:
    Uplink up;
    TempDir dir;
    void SetUp() override {
        for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(i * 7 + 3);
        fake_clock_set(1000000000ULL);
        Init_Server();
        up.open();
        snprintf(CLIENTS_LOG_FNAME, sizeof(CLIENTS_LOG_FNAME), "%s", dir.file("clients.log").c_str());
    }
    QLN_CLIENT *client(uint64_t id = CLIENT_ID) {
        int slot = Find_Client_By_ID(id);
        return slot < 0 ? nullptr : qln_clients[slot];
    }
    // Ping, echo, signed response: the usual way a client gets proven.
    void handshake(const IP_ETH_INFO &info, uint64_t answer = 0) {
        ping(Ping(), info);
        Ping r(QLN_CMD_PING_RESP);
        r.p.AUTH = answer;
        ping(r.signed_demo(), info);
    }
};

TEST_F(PingTest, EchoToNewClientIsByteExact) {
    HASH_AUTH_LEN = 8;  // RND is drawn only with authentication on
    Ping p(QLN_CMD_PING, 3);
    p.p.priority = LINK_PRIORITY_PREFERRED;
    p.p.local_bytes_sent = 1000;
    ping(p, outer(), 96);

    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    ASSERT_NE(0u, c->RND);
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    const Sent &e = sent[0];
    ASSERT_EQ(20 + 8 + 108, (int)e.ip.size());

    // Outer headers: from the address and port the ping was sent to, back to its source.
    const uint8_t *ip = e.ip.data();
    EXPECT_EQ(0x45, ip[0]);
    EXPECT_EQ(136, be16(ip + 2));
    EXPECT_EQ(0, be16(ip + 6) & 0x4000) << "DF clear";
    EXPECT_EQ(128, ip[8]);
    EXPECT_EQ(17, ip[9]);
    EXPECT_TRUE(ref_ipv4_header_ok(ip));
    EXPECT_EQ(0, memcmp(ip + 12, &SERVER_ADDR, 4));
    EXPECT_EQ(0, memcmp(ip + 16, &CLIENT_ADDR, 4));
    EXPECT_EQ(SERVER_PORT, be16(ip + 20));
    EXPECT_EQ(CLIENT_PORT, be16(ip + 22));
    EXPECT_EQ(116, be16(ip + 24));
    EXPECT_EQ(0, be16(ip + 26));

    const uint8_t *b = e.payload();
    EXPECT_EQ(QLN_CMD_PING_ECHO, b[0]);
    EXPECT_EQ(3, b[1]);
    EXPECT_EQ(LINK_PRIORITY_PREFERRED, b[2]);
    EXPECT_EQ(0, b[3]);
    EXPECT_EQ(0u, le64(b + 4)) << "echoes carry no identifier";
    EXPECT_EQ(1000000000ULL, le64(b + 12)) << "ts_send";
    EXPECT_EQ(5000000ULL, le64(b + 20)) << "ts_recv = the ping's ts_send";
    EXPECT_EQ(0u, le64(b + 28)) << "nothing sent before";
    EXPECT_EQ(1096u, le64(b + 36)) << "the ping's count + its IP length";
    EXPECT_EQ(1u, le64(b + 44)) << "server sequence of a new client";
    EXPECT_EQ(0u, le32(b + 52));
    EXPECT_EQ(0, memcmp(b + 56, &TUN_ADDR, 4));
    EXPECT_EQ(c->RND, le64(b + 60));
    EXPECT_EQ(0, memcmp(b + 68, RAND_SIGN, 40)) << "challenge while unproven";

    // The client record as the ping left it.
    EXPECT_EQ(0x00010027u, c->protocol_version);
    EXPECT_EQ(77u, c->remote_sq_raid);
    EXPECT_EQ(4, c->max_links);
    EXPECT_EQ(0, memcmp(&c->modem_ip_addr, "\x0a\x01\x02\x03", 4));
    EXPECT_EQ(-1, c->user_id);
    EXPECT_EQ(0, c->ecc_authorized);
    QLN_LINK &l = c->links[3];
    EXPECT_EQ(0, l.tun);
    EXPECT_EQ(SERVER_ADDR, l.local_address);
    EXPECT_EQ(1, l.use_download_var);
    EXPECT_EQ(CLIENT_ADDR, l.conn_udp.current_remote_address);
    EXPECT_EQ(SERVER_PORT, l.conn_udp.local_port);
    EXPECT_EQ(CLIENT_PORT, l.conn_udp.remote_port);
    EXPECT_EQ(136u, l.conn_udp.local_bytes_sent);
    EXPECT_FLOAT_EQ(136, l.upload_speed);
    EXPECT_FLOAT_EQ(0, l.download_speed) << "the first ping counts no speed";
    EXPECT_GT(LAST_CUSTOMER_TRAFFIC, 0);

    // Next ping: the echo continues the byte count.
    fake_clock_advance(1000);
    Ping p2(QLN_CMD_PING, 3);
    p2.p.local_bytes_sent = 1096;
    ping(p2, outer(), 96);
    sent = up.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(136u, le64(sent[0].payload() + 28));
    EXPECT_EQ(1192u, le64(sent[0].payload() + 36));
    EXPECT_FLOAT_EQ(96, l.download_speed);
    EXPECT_FLOAT_EQ(0, l.download_drops);
}

// Accepted versions are the closed range; outside it nothing is created or sent.
TEST_F(PingTest, VersionLimits) {
    struct {
        uint64_t version;
        bool accepted;
    } rows[] = {
        {0x00010021, false}, {0x00010022, true},  {0x00010026, true},
        {0x00010027, true},  {0x00010028, false}, {0x100010027ULL, false},
    };
    DropWatch drops;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        uint64_t id = 0x100 + i;
        ping(Ping(QLN_CMD_PING, 0, id, rows[i].version), outer(17, 40000 + i));
        EXPECT_EQ(rows[i].accepted, Find_Client_By_ID(id) >= 0) << "row " << i;
        EXPECT_EQ(rows[i].accepted ? 1u : 0u, up.take().size()) << "row " << i;
        EXPECT_EQ(drops.take(), rows[i].accepted ? "" : "bad_version+1") << "row " << i;
    }
}

// The loss and rate field of the echo follows the client's version; the
// drops come from a byte gap of 3000 between two pings (DROPS_FADE 3).
TEST_F(PingTest, LossFieldFormFollowsVersion) {
    struct {
        uint64_t version;
        bool sixteen;
    } rows[] = {{0x00010026, false}, {0x00010027, true}};
    for (size_t i = 0; i < 2; i++) {
        uint64_t id = 0x200 + i;
        IP_ETH_INFO info = outer(17, 41000 + i);
        Ping a(QLN_CMD_PING, 0, id, rows[i].version);
        a.p.local_bytes_sent = 500;
        ping(a, info, 100);
        Ping b(QLN_CMD_PING, 0, id, rows[i].version);
        b.p.local_bytes_sent = 600 + 3000;
        ping(b, info, 100);
        std::vector<Sent> sent = up.take();
        ASSERT_EQ(2u, sent.size());
        const uint8_t *f = sent[1].payload() + 52;
        EXPECT_EQ(rows[i].sixteen ? 1 : 0, qln_clients[Find_Client_By_ID(id)]->links[0].use_download_var);
        if (rows[i].sixteen) {
            EXPECT_EQ(10, le16(f)) << "1000 bytes of drops / 100";
            EXPECT_EQ(0, le16(f + 2)) << "100 bytes of speed / 1000";
        } else {
            float v;
            memcpy(&v, f, 4);
            EXPECT_FLOAT_EQ(1000.0f, v);
        }
    }
}

// The peer's loss and rate field lands in upload_drops / upload_real_speed.
TEST_F(PingTest, ReadsClientLossField) {
    Ping p;
    p.p.remote_drops_16 = 7;
    p.p.remote_upload_16 = 300;
    ping(p, outer());
    QLN_LINK &l = client()->links[0];
    EXPECT_FLOAT_EQ(700, l.upload_drops);
    EXPECT_FLOAT_EQ(300000, l.upload_real_speed);

    Ping old(QLN_CMD_PING, 1, CLIENT_ID, 0x00010022);
    old.p.remote_drops_float = 12.5f;
    ping(old, outer(17, 40001));
    EXPECT_FLOAT_EQ(12.5f, client()->links[1].upload_drops);
}

TEST_F(PingTest, WrongLinkNumberIsDropped) {
    DropWatch drops;
    ping(Ping(QLN_CMD_PING, 8), outer());
    ping(Ping(QLN_CMD_PING, 255), outer());
    EXPECT_EQ(0, COUNT_CLIENTS);
    EXPECT_TRUE(up.take().empty());
    EXPECT_EQ(drops.take(), "bad_link+2");
}

TEST_F(PingTest, TestPingIsAnsweredStatelessly) {
    Ping t(QLN_CMD_PING_TEST, 2);
    t.p.local_bytes_sent = 999;
    t.p.remote_bytes_recv = 888;
    ping(t, outer());
    EXPECT_EQ(0, COUNT_CLIENTS);
    EXPECT_EQ(0, COUNT_QLN_LINKS);
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(68, sent[0].payload_len()) << "no challenge";
    const uint8_t *b = sent[0].payload();
    EXPECT_EQ(QLN_CMD_PING_TEST, b[0]);
    EXPECT_EQ(2, b[1]);
    EXPECT_EQ(CLIENT_ID, le64(b + 4)) << "the identifier comes back";
    EXPECT_EQ(1000000000ULL, le64(b + 12));
    for (int off = 20; off < 52; off += 8) EXPECT_EQ(0u, le64(b + off)) << "offset " << off;
    EXPECT_EQ(0u, le64(b + 60)) << "AUTH";
    EXPECT_EQ(CLIENT_PORT, be16(sent[0].ip.data() + 22));

    // Over TCP a test ping is ignored; with bit 7 set it is an ordinary ping.
    ping(Ping(QLN_CMD_PING_TEST), outer(6));
    EXPECT_TRUE(up.take().empty());
    EXPECT_EQ(0, COUNT_CLIENTS);
    ping(Ping(QLN_CMD_PING_TEST | 0x80), outer());
    EXPECT_EQ(1, COUNT_CLIENTS);
    sent = up.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(QLN_CMD_PING_ECHO, sent[0].payload()[0]);

    // A test ping with an unsupported version gets nothing.
    ping(Ping(QLN_CMD_PING_TEST, 0, CLIENT_ID, 0x00010028), outer());
    EXPECT_TRUE(up.take().empty());
}

// Over emulated TCP the echo continues the client's stream: it acknowledges
// the ping's sequence number and starts at the number the client acknowledged.
TEST_F(PingTest, TcpEchoContinuesClientStream) {
    IP_ETH_INFO info = outer(6);
    ping(Ping(), info);
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    const uint8_t *ip = sent[0].ip.data();
    ASSERT_EQ(20 + 20 + 108, (int)sent[0].ip.size());
    EXPECT_EQ(6, ip[9]);
    EXPECT_EQ(0x50607080u, be32(ip + 24)) << "sequence = client's acknowledgement";
    EXPECT_EQ(0x10203040u, be32(ip + 28)) << "acknowledgement = client's sequence";
    EXPECT_EQ(0x18, ip[33]) << "PSH|ACK";
    EXPECT_TRUE(ref_l4_checksum_ok(ip));
    QLN_LINK &l = client()->links[0];
    EXPECT_EQ(0x50607080u + 108, l.tcp_sid);
    EXPECT_EQ(CLIENT_ADDR, l.conn_tcp.current_remote_address);
    EXPECT_EQ(0u, l.conn_udp.current_remote_address);

    // A later ping does not reset our sequence number.
    info.sid = 0x10203040 + 68;
    info.did = 0x99999999;
    ping(Ping(), info);
    sent = up.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x50607080u + 108, be32(sent[0].ip.data() + 24));
    EXPECT_EQ(0x10203040u + 68, be32(sent[0].ip.data() + 28));
}

TEST_F(PingTest, FullTableDeclinesNewClient) {
    ping(Ping(), outer());
    int first = Find_Client_By_ID(CLIENT_ID);
    ASSERT_EQ(0, first);
    up.take();
    // Every other slot taken by the same record, proven (unproven ones would
    // make room): the table is full without 1024 real clients.
    qln_clients[0]->ecc_authorized = 1;
    for (int i = 1; i < MAX_CLIENTS; i++) qln_clients[i] = qln_clients[0];
    max_clients = MAX_CLIENTS;
    DropWatch drops;
    ping(Ping(QLN_CMD_PING, 0, 0xABCDEF), outer(17, 50000));
    EXPECT_EQ(-1, Find_Client_By_ID(0xABCDEF));
    EXPECT_TRUE(up.take().empty());
    EXPECT_EQ(drops.take(), "client_not_created+1");
    // The existing client still gets its echo.
    ping(Ping(), outer());
    EXPECT_EQ(1u, up.take().size());
    for (int i = 1; i < MAX_CLIENTS; i++) qln_clients[i] = nullptr;
    max_clients = 1;
}

// A new NAT mapping: the client keeps its record and, once the old path has
// been silent for REBIND_HOLD, the echo follows the new path.
TEST_F(PingTest, MovedClientKeepsRecordAndRebinds) {
    ping(Ping(), outer(17, 40000));
    up.take();
    fake_clock_advance(REBIND_HOLD + 1);
    ping(Ping(), outer(17, 40777, 0x0300A8C0));
    EXPECT_EQ(1, COUNT_CLIENTS);
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(40777, be16(sent[0].ip.data() + 22));
    EXPECT_EQ(0x0300A8C0u, client()->links[0].conn_udp.current_remote_address);
    IP_ETH_INFO moved = outer(17, 40777, 0x0300A8C0);
    EXPECT_EQ(0, Find_Client_By_IP(&moved, nullptr));
}

// Two clients behind one 5-tuple: the identifier decides, and the 5-tuple
// moves to whoever pinged last.
TEST_F(PingTest, SharedFiveTupleFollowsIdentifier) {
    IP_ETH_INFO info = outer();
    ping(Ping(QLN_CMD_PING, 0, 0xA), info);
    ping(Ping(QLN_CMD_PING, 1, 0xB), info);
    int a = Find_Client_By_ID(0xA), b = Find_Client_By_ID(0xB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    int link = -1;
    EXPECT_EQ(b, Find_Client_By_IP(&info, &link));
    EXPECT_EQ(1, link);
    EXPECT_EQ(1, COUNT_QLN_LINKS);
}

// --- Admission -------------------------------------------------------------

TEST_F(PingTest, ValidSignatureAdmitsWithoutUsersFile) {
    handshake(outer());
    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->ecc_authorized);
    EXPECT_EQ(0, c->user_id);
    EXPECT_EQ(-1, c->vlan_id);
    EXPECT_EQ(LINK_ESTABLISHED, c->links[0].udp_state);
    std::string log = read_file(CLIENTS_LOG_FNAME);
    // "AUTH <user> <version> <ip as little-endian u32> <vlan>"
    EXPECT_NE(std::string::npos, log.find(" 1122334455667788 AUTH 0 00010027 0302010a -1\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" 1122334455667788 START\n"));

    // Proven: the next echo carries no challenge.
    up.take();
    ping(Ping(), outer());
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(68, sent[0].payload_len());

    // A second accepted response writes no second AUTH line.
    ping(Ping(QLN_CMD_PING_RESP), outer());
    std::string again = read_file(CLIENTS_LOG_FNAME);
    EXPECT_EQ(log, again);
}

TEST_F(PingTest, SignatureFailuresLeaveClientUnproven) {
    ping(Ping(), outer());
    struct Case {
        const char *what;
        void (*spoil)(Ping &);
    } cases[] = {
        {"flipped bit in r", [](Ping &r) { r.sign[5] ^= 0x10; }},
        {"flipped bit in s", [](Ping &r) { r.sign[39] ^= 0x01; }},
        {"all zero", [](Ping &r) { memset(r.sign, 0, 40); }},
        {"all ones", [](Ping &r) { memset(r.sign, 0xFF, 40); }},
        {"107 bytes", [](Ping &r) { r.len = 107; }},
        {"68 bytes", [](Ping &r) { r.len = 68; }},
    };
    DropWatch drops;
    for (const Case &k : cases) {
        Ping r(QLN_CMD_PING_RESP);
        r.signed_demo();
        k.spoil(r);
        ping(r, outer());
        EXPECT_EQ(drops.take(), "bad_signature+1") << k.what;
        EXPECT_EQ(0, client()->ecc_authorized) << k.what;
        EXPECT_EQ(-1, client()->user_id) << k.what;
        EXPECT_EQ(0, client()->links[0].udp_state) << k.what;
    }
    // A signature over another challenge does not pass either.
    Ping r(QLN_CMD_PING_RESP);
    uint8_t other[40];
    memcpy(other, RAND_SIGN, 40);
    other[0] ^= 0x80;
    ASSERT_EQ(1, ECC_Sign(DEMO_ECC_PRIVATE_KEY, 21, DEMO_ECC_PUBLIC_KEY, other, 40, r.sign));
    r.len = QLN_LEN_PING_SIGNED;
    ping(r, outer());
    EXPECT_EQ(0, client()->ecc_authorized);
    // The echoes keep carrying the challenge.
    up.take();
    ping(Ping(), outer());
    EXPECT_EQ(108, up.take().at(0).payload_len());
}

TEST_F(PingTest, ShortResponseAcceptedOnceProven) {
    handshake(outer());
    ASSERT_EQ(1, client()->ecc_authorized);
    // Second link: a 68-byte response is enough now.
    ping(Ping(QLN_CMD_PING, 1), outer(6));
    Ping r(QLN_CMD_PING_RESP, 1);
    ping(r, outer(6));
    EXPECT_EQ(LINK_CONNECTED | LINK_ESTABLISHED, client()->links[1].tcp_state);
}

TEST_F(PingTest, ResponseFromUnknownClientOrBadLinkIsIgnored) {
    DropWatch drops;
    Ping r(QLN_CMD_PING_RESP);
    ping(r.signed_demo(), outer());
    EXPECT_EQ(0, COUNT_CLIENTS);
    EXPECT_EQ(drops.take(), "unknown_client+1");
    ping(Ping(), outer());
    Ping bad(QLN_CMD_PING_RESP, 8);
    ping(bad.signed_demo(), outer());
    EXPECT_EQ(0, client()->ecc_authorized);
    EXPECT_EQ(drops.take(), "bad_link+1");
    EXPECT_TRUE(read_file(CLIENTS_LOG_FNAME).find("AUTH") == std::string::npos);
}

TEST_F(PingTest, UsersFileKeyProof) {
    write_file(dir.file("users"), "5 secret-five 12\n7 seven\n");
    Reload_Clients(dir.file("users").c_str());
    HASH_AUTH_LEN = 8;

    ping(Ping(), outer());
    QLN_CLIENT *c = client();
    ASSERT_NE(nullptr, c);
    uint64_t rnd = le64(up.take().at(0).payload() + 60);
    ASSERT_EQ(c->RND, rnd);

    // Wrong answer: the signature is taken, the client is not admitted.
    Ping wrong(QLN_CMD_PING_RESP);
    wrong.p.AUTH = key_answer("secret-six", rnd);
    DropWatch drops;
    ping(wrong.signed_demo(), outer());
    EXPECT_EQ(drops.take(), "bad_key_proof+1");
    EXPECT_EQ(1, c->ecc_authorized);
    EXPECT_EQ(-1, c->user_id);
    EXPECT_EQ(0, c->links[0].udp_state);

    // Right answer: number and VLAN from the file.
    Ping right(QLN_CMD_PING_RESP);
    right.p.AUTH = key_answer("secret-five", rnd);
    ping(right, outer());
    EXPECT_EQ(5, c->user_id);
    EXPECT_EQ(12, c->vlan_id);
    EXPECT_EQ(LINK_ESTABLISHED, c->links[0].udp_state);
    EXPECT_NE(std::string::npos, read_file(CLIENTS_LOG_FNAME).find(" AUTH 5 00010027 0302010a 12\n"));

    // A later failing answer changes nothing: the client stays admitted.
    fake_clock_advance(5000);
    uint64_t before = c->last_activity_time;
    ping(wrong, outer());
    EXPECT_EQ(5, c->user_id);
    EXPECT_EQ(12, c->vlan_id);
    EXPECT_EQ(before, c->last_activity_time);

    // The answer made with another entry's key gives that entry's number.
    Ping seven(QLN_CMD_PING_RESP);
    seven.p.AUTH = key_answer("seven", rnd);
    ping(seven, outer());
    EXPECT_EQ(7, c->user_id);
    EXPECT_EQ(-1, c->vlan_id);
}

// --- Timing ----------------------------------------------------------------

// Round trip from the echo's own time stamp; clock offset from the best round
// trip; one-way delay in server time.
TEST_F(PingTest, RoundTripClockOffsetAndDelay) {
    const uint64_t T0 = 1000000000ULL;
    ping(Ping(), outer());
    uint64_t echo_ts = le64(up.take().at(0).payload() + 12);
    ASSERT_EQ(T0, echo_ts);

    // The client clock runs 7 s ahead; the response comes back 20 ms after the
    // echo left and was sent at mid-flight.
    fake_clock_set(T0 + 20000);
    Ping r(QLN_CMD_PING_RESP);
    r.p.ts_recv = echo_ts;
    r.p.ts_send = T0 + 7000000 + 10000;
    r.p.remote_bytes_recv = 136;
    ping(r.signed_demo(), outer());
    QLN_CLIENT *c = client();
    QLN_CONNECTION &conn = c->links[0].conn_udp;
    EXPECT_EQ(20000u, conn.ping_time);
    EXPECT_EQ(20000u, c->min_round_time);
    EXPECT_EQ(7000000, c->ts_offset);
    EXPECT_EQ(10000u, conn.delay);
    EXPECT_EQ(T0 + 20000, conn.ts_last_delay);
    EXPECT_EQ(T0 + 20000, conn.ts_last_ping_recv);
    EXPECT_EQ(136u, conn.local_bytes_recv);
    EXPECT_EQ(T0 + 7000000 + 10000, conn.ts_last_remote_ping);

    struct Row {
        uint64_t at;          // our clock when the response arrives
        uint64_t rtt;         // its round trip
        int64_t true_offset;  // the client's clock minus ours, as this response shows it
        int64_t offset;       // expected ts_offset afterwards
        uint64_t min;         // expected min_round_time afterwards
    } rows[] = {
        // Within TIME_CORRECTION_INTERVAL (30 ms) of the best: corrected.
        {T0 + 1000000, 45000, 7003000, 7003000, 20000},
        // A slow round trip: the offset it shows is not taken.
        {T0 + 2000000, 90000, 9000000, 7003000, 20000},
        // A faster one lowers the best.
        {T0 + 3000000, 10000, 6998000, 6998000, 10000},
        // After TIME_CORRECTION_TIMEOUT (600 s) even a slow one corrects.
        {T0 + 3000000 + 600000001, 90000, 7001000, 7001000, 10000},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const Row &w = rows[i];
        fake_clock_set(w.at);
        Ping q(QLN_CMD_PING_RESP);
        q.p.ts_recv = w.at - w.rtt;
        q.p.ts_send = (uint64_t)((int64_t)w.at + w.true_offset) - w.rtt / 2;  // client clock at mid-flight
        ping(q, outer());
        EXPECT_EQ(w.rtt, conn.ping_time) << "row " << i;
        EXPECT_EQ(w.offset, c->ts_offset) << "row " << i;
        EXPECT_EQ(w.min, c->min_round_time) << "row " << i;
        EXPECT_EQ(w.offset == w.true_offset, c->ts_last_round_time == w.at) << "row " << i << ": corrected now";
        // One-way delay in our clock: ct - (ts_send - ts_offset), unsigned.
        EXPECT_EQ(w.at - (q.p.ts_send - (uint64_t)c->ts_offset), conn.delay) << "row " << i;
    }
}

// --- Byte gap --------------------------------------------------------------

TEST(ByteGap, Accounting) {
    DROPS_FADE = 2.0f;
    struct Row {
        uint64_t expected, got;
        float drops;  // download_drops afterwards (starting at 0)
    } rows[] = {
        {1000, 1000, 0},                      // nothing missing
        {1000, 3000, 1000},                   // 2000 bytes never arrived
        {5000, 4000, -500},                   // a late packet takes its bytes back
        {1000, 1000 + 100000000, 50000000},   // the largest gap still counted
        {1000, 1000 + 100000001, 0},          // beyond: a counter jump, not loss
        {200000000, 99999999, 0},             // a jump backwards likewise
        {1000, 1000 + 0x80000010ULL, 0},      // more than 2^31 ahead never counts negative
        {1000, 1000 + 0x100000010ULL, 0},     // nor wraps into a small gap
        {0xFFFFFFFFFFFFFF00ULL, 0x100, 256},  // 64-bit wrap
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        QLN_LINK *l = new QLN_LINK();
        Count_Byte_Gap(l, rows[i].expected, rows[i].got, 100);
        EXPECT_FLOAT_EQ(rows[i].drops, l->download_drops) << "row " << i;
        EXPECT_FLOAT_EQ(100, l->download_speed) << "row " << i;
        Update_Bytes_Recv(&l->conn_udp, rows[i].got, 100);
        EXPECT_EQ(rows[i].got + 100, l->conn_udp.remote_bytes_recv) << "row " << i;
        delete l;
    }
}

// --- Send_Ping -------------------------------------------------------------

TEST_F(PingTest, SendPingRules) {
    QLN_LINK *l = new QLN_LINK();
    l->tun = 0;
    l->local_address = SERVER_ADDR;
    l->conn_udp.local_port = SERVER_PORT;
    l->conn_udp.remote_port = CLIENT_PORT;

    // Ethernet-type link without a gateway MAC: nothing built, nothing counted.
    l->link_type = LINK_TYPE_TAP;
    l->conn_udp.current_remote_address = CLIENT_ADDR;
    Send_Ping(l, 0, 17, QLN_CMD_PING_ECHO, 1, 2, nullptr);
    EXPECT_EQ(0u, l->conn_udp.local_bytes_sent);
    EXPECT_TRUE(up.take().empty());

    // No remote address yet: built and counted, not sent.
    l->link_type = LINK_TYPE_TUN;
    l->conn_udp.current_remote_address = 0;
    Send_Ping(l, 0, 17, QLN_CMD_PING_ECHO, 1, 2, nullptr);
    EXPECT_EQ(96u, l->conn_udp.local_bytes_sent);
    EXPECT_FLOAT_EQ(96, l->upload_requested_speed);
    EXPECT_TRUE(up.take().empty());

    // Unknown transport: nothing.
    l->conn_udp.current_remote_address = CLIENT_ADDR;
    Send_Ping(l, 0, 1, QLN_CMD_PING_ECHO, 1, 2, nullptr);
    EXPECT_TRUE(up.take().empty());

    // Float form: a negative drop value goes out as 0.
    l->use_download_var = 0;
    l->download_drops = -40;
    Send_Ping(l, 5, 17, QLN_CMD_PING_ECHO, 0x1234, 0x5678, RAND_SIGN);
    std::vector<Sent> sent = up.take();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(108, sent[0].payload_len());
    PING_PKT p = sent[0].ping();
    EXPECT_EQ(5, p.link);
    // Copies of the packed fields: gtest takes its arguments by reference.
    EXPECT_EQ(0x1234u, (uint64_t)p.sq_raid);
    EXPECT_EQ(0x5678u, (uint64_t)p.AUTH);
    EXPECT_EQ(96u, (uint64_t)p.local_bytes_sent);
    EXPECT_FLOAT_EQ(0.0f, p.remote_drops_float);
    EXPECT_FALSE(signbit(p.remote_drops_float));
    delete l;
}

// --- Through the receive path ---------------------------------------------

// Data from a client is delivered only once its signature and key proof have
// been accepted; the handshake itself goes through the same entry point.
TEST_F(PingTest, DataOnlyAfterAdmission) {
    LocalCapture local;
    ASSERT_TRUE(local.open());
    write_file(dir.file("users"), "5 right-key\n");
    Reload_Clients(dir.file("users").c_str());
    HASH_AUTH_LEN = 8;

    Ip inner;
    inner.src = ip4(10, 1, 2, 3);
    inner.dst = ip4(172, 16, 0, 9);
    Bytes packet = udp(inner, 1234, 5678, payload_bytes(40));
    uint64_t bytes_sent = 0;
    auto send = [&](const std::vector<uint8_t> &tunnel) {
        IP_ETH_INFO info = outer();
        std::vector<uint8_t> b = tunnel;
        int total = (int)b.size() + 28;
        Process_Incoming_Data(0, &info, b.data(), (int)b.size(), total);
        bytes_sent += total;
    };
    auto data = [&]() {
        std::vector<uint8_t> b(11 + packet.size());
        DATA_PKT *d = (DATA_PKT *)b.data();
        d->cmd = QLN_CMD_DATA;
        d->sq_raid = 5;
        d->sq_thread = 0;
        d->sq_bytes = (uint32_t)bytes_sent;
        d->thread_id = INVALID_THREAD_ID;
        d->ts_local = 0;
        memcpy(b.data() + 11, packet.data(), packet.size());
        return b;
    };
    auto ping_bytes = [&](Ping p) {
        p.p.local_bytes_sent = bytes_sent;
        return p.bytes();
    };

    send(ping_bytes(Ping()));
    uint64_t rnd = le64(up.take().at(0).payload() + 60);
    send(data());
    EXPECT_TRUE(local.take_tun().empty()) << "unproven, not admitted";

    Ping wrong(QLN_CMD_PING_RESP);
    wrong.p.AUTH = key_answer("wrong-key", rnd);
    send(ping_bytes(wrong.signed_demo()));
    ASSERT_EQ(1, client()->ecc_authorized);
    send(data());
    EXPECT_TRUE(local.take_tun().empty()) << "proven, but the key proof failed";

    Ping right(QLN_CMD_PING_RESP);
    right.p.AUTH = key_answer("right-key", rnd);
    send(ping_bytes(right));
    ASSERT_EQ(5, client()->user_id);
    send(data());
    std::vector<std::vector<uint8_t>> got = local.take_tun();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet, got[0]);
    EXPECT_TRUE(up.take().empty()) << "responses and data get no answer";
}

// A real TUN uplink in a namespace of the test's own: a ping sent from an
// ordinary socket to the link's address comes back as an echo on that socket,
// and a test ping as a test answer.
TEST(PingOverTun, EchoReachesTheSocket) {
    REQUIRE_PRIVATE_NETNS();
    for (int i = 0; i < 40; i++) RAND_SIGN[i] = (uint8_t)(200 - i);
    Init_Server();
    main_tun_addr = TUN_ADDR;
    testing::internal::CaptureStdout();
    int dev = Set_TUN("bhping0", "10.82.0.1", "255.255.255.0");
    ASSERT_GE(dev, 0);
    ASSERT_EQ(1, Set_Link(dev, "10.82.0.9", nullptr, "5000", "0.0.0.0", "0", "", "", "bhping0"));
    testing::internal::GetCapturedStdout();
    start_receive_thread(dev);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct timeval tv = {3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = inet_addr("10.82.0.9");

    struct {
        int cmd;
        int answer_cmd, answer_len;
    } rows[] = {{QLN_CMD_PING, QLN_CMD_PING_ECHO, 108}, {QLN_CMD_PING_TEST, QLN_CMD_PING_TEST, 68}};
    for (auto &r : rows) {
        Ping p(r.cmd, 1);
        p.p.ts_send = 0x0102030405060708ULL;
        std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ((ssize_t)b.size(), sendto(s, b.data(), b.size(), 0, (struct sockaddr *)&to, sizeof(to)));
        uint8_t got[2048];
        struct sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(s, got, sizeof(got), 0, (struct sockaddr *)&from, &fl);
        ASSERT_EQ(r.answer_len, n) << "command " << r.cmd;
        EXPECT_EQ(inet_addr("10.82.0.9"), from.sin_addr.s_addr);
        EXPECT_EQ(5000, ntohs(from.sin_port));
        EXPECT_EQ(r.answer_cmd, got[0]);
        EXPECT_EQ(1, got[1]);
        if (r.cmd == QLN_CMD_PING) {
            EXPECT_EQ(0x0102030405060708ULL, le64(got + 20)) << "ts_recv = the ping's ts_send";
            EXPECT_EQ(0, memcmp(got + 68, RAND_SIGN, 40));
        }
    }
    main_lock();
    EXPECT_EQ(1, COUNT_CLIENTS) << "the test ping created nothing";
    main_unlock();
    close(s);
}
