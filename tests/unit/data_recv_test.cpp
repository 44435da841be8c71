// Data reception through Process_Incoming_Data: dispatch by command and
// length, admission, duplicates, reordering hand-off, byte and time
// accounting, the acknowledgement round trip, parity rebuild through the whole
// path, VLAN tagging, address learning, the handshake answer and the
// stand-alone acknowledgement.  The uplink device and the local TUN/TAP
// devices are socket pairs whose far ends the test reads.
#include "tunnel/data_recv.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "bonding/duplicates.h"
#include "bonding/routes.h"
#include "capture_fixture.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/transport.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/drop_watch.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint64_t T0 = 1000ULL * 1000000ULL;
const uint64_t ID = 0x1122334455667788ULL;
const uint32_t SRV = pb::ip4(10, 0, 0, 1);
const uint32_t CL[2] = {pb::ip4(10, 0, 1, 2), pb::ip4(10, 0, 2, 2)};
const uint16_t SRV_PORT = 5000;
const int AS_IS = -1000000;  // recv(): hand over the packet's own length

// Tunnel data header, written byte by byte as the wire format lays it out.
struct Hdr {
    int cmd = QLN_CMD_DATA;
    bool tap = false;
    uint16_t sq_raid = 2;
    uint16_t sq_thread = 0;
    uint32_t sq_bytes = 0;
    uint8_t thread_id = INVALID_THREAD_ID;
    uint16_t ts_local = 0;
    // acknowledgement part
    uint32_t sq_remote = 0;
    uint8_t loss[4] = {0, 0, 0, 0};
};

Bytes tunnel_pkt(const Hdr &h, const Bytes &payload) {
    Bytes b(h.cmd == QLN_CMD_DATA_ACK ? 19 : 11, 0);
    b[0] = (uint8_t)(h.cmd | (h.tap ? 0x80 : 0));
    b[1] = (uint8_t)h.sq_raid;
    b[2] = (uint8_t)(h.sq_raid >> 8);
    b[3] = (uint8_t)h.sq_thread;
    b[4] = (uint8_t)(h.sq_thread >> 8);
    b[5] = (uint8_t)h.sq_bytes;
    b[6] = (uint8_t)(h.sq_bytes >> 8);
    b[7] = (uint8_t)(h.sq_bytes >> 16);
    b[8] = h.thread_id;
    b[9] = (uint8_t)h.ts_local;
    b[10] = (uint8_t)(h.ts_local >> 8);
    if (h.cmd == QLN_CMD_DATA_ACK) {
        for (int i = 0; i < 4; i++) b[11 + i] = (uint8_t)(h.sq_remote >> (8 * i));
        memcpy(&b[15], h.loss, 4);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An inner UDP packet whose payload says which one it is.
Bytes inner_udp(int n, uint32_t src = pb::ip4(192, 168, 50, 7), size_t size = 60) {
    pb::Ip ip;
    ip.src = src;
    ip.dst = pb::ip4(10, 99, 0, 1);
    Bytes body = pb::payload_bytes(size, (uint8_t)n);
    body[0] = (uint8_t)n;
    body[1] = (uint8_t)(n >> 8);
    return pb::udp(ip, 3333, 4444, body);
}

class DataRecvTest : public ::testing::Test {
  protected:
    LocalCapture cap;
    int up[2] = {-1, -1};  // uplink device: [0] is the device, [1] what went out on it
    int slot = -1;
    QLN_CLIENT *c = nullptr;

    void SetUp() override {
        fake_clock_set(T0);
        ASSERT_TRUE(cap.open());
        ASSERT_TRUE(LocalCapture::open_pair(up));
        tun_pool[0].fd = up[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        max_tun = 1;
        qln_links[0].tun = 0;
        qln_links[0].link_type = LINK_TYPE_TUN;
        qln_links[0].local_address = SRV;
        max_links = 1;
        DISABLE_MTU_CORRECTION = 1;
        DISABLE_AUTO_ROUTE = 1;
        TRACK_MAC = 0;
        ENABLE_PEER_TO_PEER = 0;
        DNS_STAT_FNAME[0] = 0;
        for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 40503u + 12345u);
        slot = Create_Client(ID, pb::ip4(172, 16, 0, 9));
        ASSERT_GE(slot, 0);
        c = qln_clients[slot];
        c->user_id = 0;
        c->ecc_authorized = 1;
        c->max_links = 2;
        for (int l = 0; l < 2; l++) {
            IP_ETH_INFO i = outer(l);
            Update_IP_Info(slot, l, &i);
        }
    }
    void TearDown() override {
        for (int i = 0; i < max_clients; i++)
            if (qln_clients[i]) Finish_Client(i);
        close(up[0]);
        close(up[1]);
        tun_pool[0].fd = -1;
    }

    static IP_ETH_INFO outer(int link, int proto = 17) {
        IP_ETH_INFO i;
        i.clear();
        i.src_addr = CL[link];
        i.dst_addr = SRV;
        i.src_port = (uint16_t)(40000 + link);
        i.dst_port = SRV_PORT;
        i.ip_proto = proto;
        i.max_segm_len = -1;
        return i;
    }
    // Hands one tunnel packet to the receive path as the receive loop would.
    void recv(const Bytes &pkt, int link = 0, int link_index = 0, IP_ETH_INFO *info = nullptr, int len = AS_IS) {
        Bytes room(64, 0);  // the frame's headers in front, as in a receive buffer
        room.insert(room.end(), pkt.begin(), pkt.end());
        IP_ETH_INFO i = info ? *info : outer(link);
        Process_Incoming_Data(link_index, &i, room.data() + 64, len == AS_IS ? (int)pkt.size() : len,
                              (int)pkt.size() + 28);
    }
    std::vector<Bytes> tun_out() { return cap.take_tun(); }
    std::vector<Bytes> uplink_out() { return LocalCapture::take_from(up[1]); }
    QLN_CONNECTION &udp(int link = 0) { return c->links[link].conn_udp; }
};

// Payload of a given length behind an unsequenced data header.
Bytes filler(size_t n) { return pb::payload_bytes(n, 3); }

TEST_F(DataRecvTest, DispatchByCommandAndLength) {
    struct Row {
        const char *what;
        int cmd;
        int len;  // whole tunnel packet
        uint8_t thread;
        bool delivered, counted, need_ack, stored;
    } rows[] = {
        {"data at its minimum", QLN_CMD_DATA, 26, 255, true, true, true, false},
        {"data one short", QLN_CMD_DATA, 25, 255, false, false, false, false},
        {"parity at its minimum", QLN_CMD_DATA_RAID, 26, 0, false, true, true, true},
        {"parity one short", QLN_CMD_DATA_RAID, 25, 0, false, false, false, false},
        {"pure acknowledgement", QLN_CMD_DATA_ACK, 19, 255, false, true, false, false},
        {"acknowledgement one short", QLN_CMD_DATA_ACK, 18, 255, false, false, false, false},
        {"acknowledgement with data", QLN_CMD_DATA_ACK, 40, 255, true, true, true, false},
        {"retry command", QLN_CMD_DATA_RETRY, 40, 255, false, false, false, false},
        {"echo command", QLN_CMD_PING_ECHO, 68, 255, false, false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        udp() = QLN_CONNECTION();
        Hdr h;
        h.cmd = r.cmd;
        h.thread_id = r.thread;
        h.sq_raid = (uint16_t)(100 + r.len + r.cmd);
        h.sq_bytes = 500;
        int hl = r.cmd == QLN_CMD_DATA_ACK ? 19 : 11;
        Bytes p = tunnel_pkt(h, filler(r.len > hl ? r.len - hl : 0));
        p.resize(r.len);
        recv(p);
        auto out = tun_out();
        EXPECT_EQ(out.size(), r.delivered ? 1u : 0u);
        if (r.delivered && !out.empty()) {
            EXPECT_EQ(out[0], Bytes(p.begin() + hl, p.end()));
        }
        EXPECT_EQ(udp().remote_bytes_recv != 0, r.counted);
        EXPECT_EQ(udp().need_send_ack, r.need_ack ? 1 : 0);
        const RAID::BUF &b = c->raid.slot(h.sq_raid & 4095);
        EXPECT_EQ(b.type == RAID_BUF_TYPE_XOR && (b.gs & 0xFFFF) == h.sq_raid, r.stored);
    }
}

TEST_F(DataRecvTest, BadFramingIsIgnored) {
    Hdr h;
    Bytes p = tunnel_pkt(h, filler(30));
    recv(p);  // the packet itself is fine
    EXPECT_EQ(tun_out().size(), 1u);
    struct Row {
        const char *what;
        int link_index, len, proto;
        const char *dropped;  // the drop counted for it
    } rows[] = {
        {"negative length", 0, -5, 17, "bad_command+1"},
        {"empty", 0, 0, 17, "bad_command+1"},
        {"uplink index beyond the table", MAX_LINKS, (int)p.size(), 17, "bad_link+1"},
        {"negative uplink index", -1, (int)p.size(), 17, "bad_link+1"},
        {"neither TCP nor UDP", 0, (int)p.size(), 1, "not_transport+1"},
    };
    DropWatch drops;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        h.sq_raid++;
        Bytes q = tunnel_pkt(h, filler(30));
        IP_ETH_INFO i = outer(0, r.proto);
        recv(q, 0, r.link_index, &i, r.len);
        EXPECT_TRUE(tun_out().empty());
        EXPECT_EQ(drops.take(), r.dropped);
    }
}

TEST_F(DataRecvTest, OnlyAdmittedAndProvenClientsAreHeard) {
    Hdr h;
    struct Row {
        const char *what;
        int user_id, ecc;
        int link;
        uint16_t port;  // source port of the outer packet
        bool delivered;
        const char *dropped;  // the drop counted for it
    } rows[] = {
        {"not admitted", -1, 1, 0, 40000, false, "not_admitted+1"},
        {"signature not checked", 0, 0, 0, 40000, false, "not_admitted+1"},
        {"unknown 5-tuple", 0, 1, 0, 40007, false, "unknown_client+1"},
        {"admitted and proven", 0, 1, 0, 40000, true, ""},
        {"second link", 0, 1, 1, 40001, true, ""},
    };
    DropWatch drops;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        c->user_id = r.user_id;
        c->ecc_authorized = r.ecc;
        h.sq_raid++;
        IP_ETH_INFO i = outer(r.link);
        i.src_port = r.port;
        recv(tunnel_pkt(h, filler(40)), r.link, 0, &i);
        EXPECT_EQ(tun_out().size(), r.delivered ? 1u : 0u);
        EXPECT_EQ(c->links[r.link].conn_udp.remote_bytes_recv != 0, r.delivered);
        EXPECT_EQ(drops.take(), r.dropped);
    }
}

TEST_F(DataRecvTest, DuplicatesWithinTenSeconds) {
    Hdr h;
    h.sq_raid = 77;
    Bytes p = tunnel_pkt(h, filler(64));
    DropWatch drops;
    recv(p, 0);
    recv(p, 1);  // the same packet, sent twice on two links
    EXPECT_EQ(tun_out().size(), 1u);
    EXPECT_EQ(drops.take(), "duplicate+1");
    fake_clock_advance(DUP_CHECK_TIMEOUT - 1);
    recv(p, 0);
    EXPECT_EQ(tun_out().size(), 0u);
    Bytes other = tunnel_pkt(h, pb::payload_bytes(64, 9));  // same sequence, other payload
    recv(other, 0);
    EXPECT_EQ(tun_out().size(), 1u);
    fake_clock_advance(DUP_CHECK_TIMEOUT + 1000000);
    recv(other, 1);  // 11 s later: new again
    EXPECT_EQ(tun_out().size(), 1u);
}

// Every client numbers from the same start, so clients that send at the same
// pace carry the same global sequence numbers at the same moment.  One
// client's packets must neither hide another's copies nor be taken for them.
TEST_F(DataRecvTest, ClientsInStepKeepTheirOwnDuplicates) {
    int slot_b = Create_Client(ID + 1, pb::ip4(172, 16, 0, 10));
    ASSERT_GE(slot_b, 0);
    QLN_CLIENT *b = qln_clients[slot_b];
    b->user_id = 0;
    b->ecc_authorized = 1;
    b->max_links = 1;
    IP_ETH_INFO from_b = outer(0);
    from_b.src_port = 41000;
    Update_IP_Info(slot_b, 0, &from_b);

    const Bytes x = inner_udp(1, pb::ip4(192, 168, 50, 7)), y = inner_udp(2, pb::ip4(192, 168, 60, 7));
    struct Send {
        char who;  // 'a': the fixture's client (its two links), 'b': the second client
        int link;
        const Bytes *payload;
        bool delivered;
    };
    struct Row {
        const char *what;
        std::vector<Send> sends;
    } rows[] = {
        {"the other client's packet between two copies", {{'a', 0, &x, true}, {'b', 0, &y, true}, {'a', 1, &x, false}}},
        {"the same payload from both clients", {{'a', 0, &x, true}, {'b', 0, &x, true}, {'b', 0, &x, false}}},
        {"both clients' copies after both originals",
         {{'a', 0, &x, true}, {'b', 0, &y, true}, {'b', 0, &y, false}, {'a', 1, &x, false}}},
    };
    uint16_t seq = 300;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        seq += 10;
        for (size_t i = 0; i < r.sends.size(); i++) {
            const Send &s = r.sends[i];
            SCOPED_TRACE(i);
            Hdr h;
            h.sq_raid = seq;  // the same number from both
            IP_ETH_INFO in = s.who == 'a' ? outer(s.link) : from_b;
            recv(tunnel_pkt(h, *s.payload), s.link, 0, &in);
            auto out = tun_out();
            EXPECT_EQ(out.size(), s.delivered ? 1u : 0u);
            if (s.delivered && !out.empty()) {
                EXPECT_EQ(out[0], *s.payload);
            }
        }
    }
}

TEST_F(DataRecvTest, GlobalSequenceZeroIsNeverADuplicate) {
    Hdr h;
    h.sq_raid = 0;  // widens to 0 against the client's starting reference 1
    Bytes p = tunnel_pkt(h, filler(64));
    recv(p, 0);
    recv(p, 1);
    EXPECT_EQ(c->remote_sq_not_raid, 0u);
    EXPECT_EQ(tun_out().size(), 2u);
}

TEST_F(DataRecvTest, DuplicateCheckHashesWholeWords) {
    Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b = {5, 6, 7, 8, 1, 2, 3, 4, 0xEE};  // same words, other tail byte
    DUP_TABLE t;
    EXPECT_EQ(Check_DUP(&t, a.data(), (int)a.size(), 9, T0), 1);
    EXPECT_EQ(Check_DUP(&t, b.data(), (int)b.size(), 9, T0 + 1), 0);
    EXPECT_EQ(t.slots[9].ts, T0);  // a duplicate leaves the slot as it was
    EXPECT_EQ(Check_DUP(&t, a.data(), (int)a.size(), 9 + MAX_DUP_CHECK, T0 + 2), 0);  // same slot after a wrap
    EXPECT_EQ(Check_DUP(&t, a.data(), 0, 10, T0), 1);
    EXPECT_EQ(Check_DUP(&t, a.data(), 3, 10, T0), 0);  // no whole word: both hash to 0
}

// The hash against a plain word-by-word XOR, for every length up to a few
// blocks of the wide loops (and full-size packets) at every alignment of the
// buffer, with the AVX2 loops and without them; the copying hash gives the
// same fingerprint and an exact copy, and writes nothing past the copy.
TEST_F(DataRecvTest, DuplicateHashMatchesWordByWordXor) {
    uint8_t raw[1604];
    for (int i = 0; i < (int)sizeof(raw); i++) raw[i] = (uint8_t)(i * 37 + (i >> 3) * 11 + 5);
    uint64_t gs = 1;
    DUP_TABLE t;
    for (int wide = 1; wide >= 0; wide--) {
        Dup_Allow_Wide_For_Test(wide);
        for (int off = 0; off < 4; off++) {
            for (int len = 0; len <= 1600; len += len < 300 ? 1 : 97, gs++) {
                const uint8_t *p = raw + off;
                uint32_t want = 0;
                for (int w = 0; w < len / 4; w++)
                    want ^= (uint32_t)p[4 * w] | (uint32_t)p[4 * w + 1] << 8 | (uint32_t)p[4 * w + 2] << 16 |
                            (uint32_t)p[4 * w + 3] << 24;
                ASSERT_EQ(Check_DUP(&t, p, len, gs, T0), 1) << "len " << len << " offset " << off << " wide " << wide;
                ASSERT_EQ(t.slots[gs & (MAX_DUP_CHECK - 1)].hash, want)
                    << "len " << len << " offset " << off << " wide " << wide;
                uint8_t copy[1604 + 8];
                memset(copy, 0xA5, sizeof(copy));
                ASSERT_EQ(Dup_Copy_Hash(copy + 3, p, len), want) << "len " << len << " offset " << off;
                ASSERT_EQ(memcmp(copy + 3, p, (size_t)len), 0) << "len " << len << " offset " << off;
                ASSERT_EQ(copy[3 + len], 0xA5) << "len " << len << " offset " << off;
                ASSERT_EQ(copy[2], 0xA5);
            }
        }
    }
    Dup_Allow_Wide_For_Test(1);
}

TEST_F(DataRecvTest, SequencedPacketsGoThroughTheReorderingBuffer) {
    Hdr h;
    h.thread_id = 3;
    h.sq_raid = 40;
    const uint16_t seqs[] = {10, 12, 11};
    for (uint16_t s : seqs) {
        h.sq_thread = s;
        h.sq_raid++;
        recv(tunnel_pkt(h, inner_udp(s)), 0, 2);  // came in on server uplink 2
    }
    auto out = tun_out();
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], inner_udp(10 + i));
    SORT_PACKETS::THREAD *t = c->sort_packets.threads[3];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sent_sort_seq, 12u);
    EXPECT_EQ(t->last_seq[2], 11u);  // recorded under the uplink, not the client's link 0
    EXPECT_EQ(t->last_seq[0], 0u);
    EXPECT_EQ(c->remote_sq_raid, 43u);
    EXPECT_EQ(c->remote_sq_not_raid, 1u);
}

// A sending time that the clock offset puts after the arrival is taken as
// the arrival: the next packet in order is delivered at once, not held
// until a moment that has not come, and the one-way delay reads 0.
TEST_F(DataRecvTest, SenderTimeAfterTheArrivalIsTheArrival) {
    c->ts_offset = -20000;  // the estimate puts the client 20 ms behind: its times land in our future
    Hdr h;
    h.thread_id = 5;
    h.sq_raid = 60;
    for (uint16_t s = 1; s <= 3; s++) {
        h.sq_thread = s;
        h.sq_raid++;
        h.ts_local = (uint16_t)(T0 >> 10);
        udp().ts_last_remote_ping = T0;
        recv(tunnel_pkt(h, inner_udp(s)));
        EXPECT_EQ(udp().delay, 0u);
        auto out = tun_out();
        ASSERT_EQ(out.size(), 1u) << "packet " << s;
        EXPECT_EQ(out[0], inner_udp(s));
    }
    EXPECT_EQ(c->sort_packets.threads[5]->cnt_sort, 0u);
}

TEST_F(DataRecvTest, ByteGapAndSenderTime) {
    struct Row {
        uint64_t expected, got;
        float drops;
    } rows[] = {
        {0, 5000, 5000 / 3.0f},         // counted even on a fresh connection
        {100000, 103000, 1000.0f},      // 3000 bytes never arrived
        {100000, 99000, -1000 / 3.0f},  // a late packet takes its bytes back
        {100000, 100000, 0.0f},
    };
    c->ts_offset = 3000000;  // the client's clock runs 3 s ahead
    for (const Row &r : rows) {
        SCOPED_TRACE(r.got);
        QLN_LINK &l = c->links[0];
        l.download_drops = 0;
        l.download_speed = 0;
        udp().remote_bytes_recv = r.expected;
        const uint64_t client_now = T0 + 3000000;
        udp().ts_last_remote_ping = client_now - 50000;  // as the last ping left it
        Hdr h;
        h.sq_raid++;
        h.sq_bytes = (uint32_t)(r.got & 0xFFFFFF);
        h.ts_local = (uint16_t)((client_now - 8000) >> 10);
        Bytes p = tunnel_pkt(h, filler(100));
        recv(p);
        EXPECT_EQ(udp().remote_bytes_recv, r.got + p.size() + 28);
        EXPECT_NEAR(l.download_drops, r.drops, 0.01);
        EXPECT_EQ(l.download_speed, (float)(p.size() + 28));
        EXPECT_EQ(udp().ts_last_remote_ping, ((client_now - 8000) >> 10) << 10);
        EXPECT_GE(udp().delay, 8000u);
        EXPECT_LT(udp().delay, 8000u + 1024u);
        EXPECT_EQ(udp().ts_last_delay, T0);
        tun_out();
    }
}

TEST_F(DataRecvTest, AcknowledgementRoundTripAndLossField) {
    const uint64_t ct = T0 + 123456;
    fake_clock_set(ct);
    struct Row {
        const char *what;
        uint32_t stamp;  // send time >> 10 recorded at the acknowledged position
        uint64_t prev_acked, last_data_pos, acked_sent;
        bool taken;
    } rows[] = {
        {"recent", (uint32_t)((ct - 30000) >> 10), 0, 4000000, 0, true},
        {"nothing recorded", 0, 0, 4000000, 0, false},
        {"older than 10 s", (uint32_t)((ct - 11000000) >> 10), 0, 4000000, 0, false},
        {"in the future", (uint32_t)((ct + 5000) >> 10), 0, 4000000, 0, false},
        // Named again: no data came since, so "now - then" is no round trip.
        {"same position again", (uint32_t)((ct - 30000) >> 10), 4000000, 4000000, 0, false},
        // Beyond the latest data packet the ring holds a time from an earlier pass.
        {"past the latest data packet", (uint32_t)((ct - 30000) >> 10), 0, 3999000, 0, false},
        {"sent before the last position taken", (uint32_t)((ct - 30000) >> 10), 0, 4000000, ct - 20000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        udp().local_bytes_sent = 5000000;
        udp().local_bytes_recv = r.prev_acked;
        udp().last_data_pos = r.last_data_pos;
        udp().ts_acked_sent = r.acked_sent;
        udp().ping_time = 777;
        udp().need_send_ack = 0;
        ASSERT_TRUE(Connection_Take_Ring(&udp()));
        memset(udp().ts_data, 0, sizeof(uint32_t) * MAX_TS_DATA);
        udp().ts_data[(4000000 >> 5) & 0xFFFF] = r.stamp;
        Hdr h;
        h.cmd = QLN_CMD_DATA_ACK;
        h.sq_remote = 4000000;
        float drops = 1234.5f;
        memcpy(h.loss, &drops, 4);
        recv(tunnel_pkt(h, {}));
        EXPECT_EQ(udp().local_bytes_recv, 4000000u);
        if (r.taken) {
            EXPECT_GE(udp().ping_time, 30000u);
            EXPECT_LT(udp().ping_time, 30000u + 1024u);
        } else {
            EXPECT_EQ(udp().ping_time, 777u);
        }
        EXPECT_FLOAT_EQ(c->links[0].upload_drops, 1234.5f);
        EXPECT_EQ(udp().need_send_ack, 0);  // a pure acknowledgement raises nothing
        EXPECT_TRUE(tun_out().empty());
    }
    // Clients of the newer protocol send drops / 100 and speed / 1000 as two u16.
    c->links[0].use_download_var = 1;
    Hdr h;
    h.cmd = QLN_CMD_DATA_ACK;
    h.sq_remote = 4000000;  // the position already confirmed: still a plausible acknowledgement
    h.loss[0] = 12;
    h.loss[2] = 34;
    recv(tunnel_pkt(h, {}));
    EXPECT_FLOAT_EQ(c->links[0].upload_drops, 1200.0f);
    EXPECT_FLOAT_EQ(c->links[0].upload_real_speed, 34000.0f);
}

// The client's parity block, built as a client builds it.
Bytes parity_block(const std::vector<Bytes> &pkts, const std::vector<uint16_t> &sq_thread, uint8_t thread_id,
                   uint16_t ts_local, uint8_t is_tap = 0) {
    size_t longest = 0;
    for (auto &p : pkts) longest = std::max(longest, p.size());
    Bytes block(8 + longest, 0);
    for (size_t k = 0; k < pkts.size(); k++) {
        uint8_t hdr[8] = {(uint8_t)sq_thread[k],
                          (uint8_t)(sq_thread[k] >> 8),
                          (uint8_t)pkts[k].size(),
                          (uint8_t)(pkts[k].size() >> 8),
                          thread_id,
                          is_tap,
                          (uint8_t)ts_local,
                          (uint8_t)(ts_local >> 8)};
        for (int i = 0; i < 8; i++) block[i] ^= hdr[i];
        for (size_t i = 0; i < pkts[k].size(); i++) block[8 + i] ^= pkts[k][i];
    }
    return block;
}

TEST_F(DataRecvTest, LostPacketRebuiltFromParityAndDeliveredOnce) {
    for (int lost_count : {1, 2}) {
        SCOPED_TRACE(lost_count);
        const uint16_t base = (uint16_t)(32 + 64 * lost_count);
        const uint8_t thread = (uint8_t)(4 + lost_count);
        std::vector<Bytes> pkts;
        std::vector<uint16_t> seqs;
        for (int i = 0; i < 15; i++) {
            pkts.push_back(inner_udp(100 * lost_count + i, pb::ip4(192, 168, 50, 7), 40 + 37 * i));
            seqs.push_back((uint16_t)(i + 1));
        }
        Hdr h;
        h.thread_id = thread;
        h.ts_local = 0x1234;
        for (int i = 0; i < 15; i++) {
            if (i == 5 || (lost_count == 2 && i == 9)) continue;
            h.sq_raid = (uint16_t)(base + i);
            h.sq_thread = seqs[i];
            recv(tunnel_pkt(h, pkts[i]), i % 2);
        }
        h.cmd = QLN_CMD_DATA_RAID;
        h.sq_raid = (uint16_t)(base + 15);
        h.sq_thread = 15;
        recv(tunnel_pkt(h, parity_block(pkts, seqs, thread, 0x1234)), 1);
        auto early = tun_out();
        ASSERT_EQ(early.size(), 5u);  // 0..4; 6.. wait behind the gap
        recovery_raid_packets = 0;
        fake_clock_advance(10000);
        c->Flush_Raid(microtime());
        auto out = tun_out();
        if (lost_count == 1) {
            ASSERT_EQ(out.size(), 10u);
            for (int i = 0; i < 10; i++) EXPECT_EQ(out[i], pkts[5 + i]) << i;
            EXPECT_EQ(recovery_raid_packets, 1);
            // The original turns up after all: the duplicate table knows it.
            h.cmd = QLN_CMD_DATA;
            h.sq_raid = (uint16_t)(base + 5);
            h.sq_thread = seqs[5];
            recv(tunnel_pkt(h, pkts[5]), 0);
            EXPECT_TRUE(tun_out().empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(recovery_raid_packets, 0);
        }
    }
}

// A TAP client with a VLAN: its parity covers the frames as it sent them, so
// a lost frame is rebuilt from untagged copies, then tagged like the others;
// the original arriving afterwards is still known as a duplicate.
TEST_F(DataRecvTest, VlanClientsLostFrameRebuiltAndTagged) {
    c->vlan_id = 100;
    pb::Mac dst = {2, 0, 0, 0, 0, 1}, src = {2, 0, 0, 0, 0, 2};
    std::vector<Bytes> frames, tagged;
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 15; i++) {
        Bytes ip = inner_udp(i, pb::ip4(192, 168, 50, 7), 30 + 11 * i);
        frames.push_back(pb::eth(dst, src, 0x0800, ip));
        tagged.push_back(pb::eth_tags(dst, src, {{0x8100, 100}}, 0x0800, ip));
        seqs.push_back((uint16_t)(200 + i));
    }
    Hdr h;
    h.tap = true;
    h.thread_id = 7;
    for (int i = 0; i < 15; i++) {
        if (i == 4) continue;
        h.sq_raid = (uint16_t)(64 + i);
        h.sq_thread = seqs[i];
        recv(tunnel_pkt(h, frames[i]));
    }
    h.tap = false;  // parity blocks carry no frame bit
    h.cmd = QLN_CMD_DATA_RAID;
    h.sq_raid = 64 + 15;
    recv(tunnel_pkt(h, parity_block(frames, seqs, 7, 0, 1)));
    EXPECT_EQ(cap.take_tap().size(), 4u);
    c->Flush_Raid(microtime());
    auto out = cap.take_tap();
    ASSERT_EQ(out.size(), 11u);
    for (int i = 0; i < 11; i++) EXPECT_EQ(out[i], tagged[4 + i]) << i;
    h.tap = true;
    h.cmd = QLN_CMD_DATA;
    h.sq_raid = 64 + 4;
    h.sq_thread = seqs[4];
    recv(tunnel_pkt(h, frames[4]));
    EXPECT_TRUE(cap.take_tap().empty());
}

TEST_F(DataRecvTest, VlanTagInsertedForTapClients) {
    c->vlan_id = 100;
    pb::Mac dst = {2, 0, 0, 0, 0, 1}, src = {2, 0, 0, 0, 0, 2};
    Bytes frame = pb::eth(dst, src, 0x0800, inner_udp(1));
    struct Row {
        const char *what;
        int vlan_a, vlan_b;
        Bytes in, want;
    } rows[] = {
        {"untagged uplink", 0, 0, frame, pb::eth_tags(dst, src, {{0x8100, 100}}, 0x0800, inner_udp(1))},
        {"tagged uplink", 7, 0, frame, pb::eth_tags(dst, src, {{0x88A8, 100}}, 0x0800, inner_udp(1))},
        // Behind a double-tagged uplink the frame brings its own tag: only the id is set.
        {"double-tagged uplink", 7, 9, pb::eth_vlan(dst, src, 5, 0x0800, inner_udp(1)),
         pb::eth_vlan(dst, src, 100, 0x0800, inner_udp(1))},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Hdr h;
        h.tap = true;
        h.sq_raid = (uint16_t)(500 + r.vlan_a + r.vlan_b);
        IP_ETH_INFO i = outer(0);
        i.vlan_a = r.vlan_a;
        i.vlan_b = r.vlan_b;
        recv(tunnel_pkt(h, r.in), 0, 0, &i);
        auto out = cap.take_tap();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], r.want);
        EXPECT_TRUE(tun_out().empty());
    }
    // The header is read before the tag moves the addresses over it.
    Hdr h;
    h.tap = true;
    h.thread_id = 6;
    h.sq_thread = 700;
    h.sq_raid = 900;
    recv(tunnel_pkt(h, frame));
    ASSERT_NE(c->sort_packets.threads[6], nullptr);
    EXPECT_EQ(c->sort_packets.threads[6]->sent_sort_seq, 700u);
    EXPECT_EQ(c->remote_sq_raid, 900u);
    auto out = cap.take_tap();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], rows[0].want);
    // A runt too short for the addresses goes on as it came.
    h.cmd = QLN_CMD_DATA_ACK;
    h.thread_id = INVALID_THREAD_ID;
    h.sq_raid = 901;
    Bytes runt = {1, 2, 3, 4, 5};
    recv(tunnel_pkt(h, runt));
    out = cap.take_tap();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], runt);
}

TEST_F(DataRecvTest, RoutesAndFlowsLearntOnlyWithAutoRoutes) {
    const uint32_t behind = pb::ip4(192, 168, 50, 7);
    Bytes pkt = inner_udp(1, behind);
    Hdr h;
    recv(tunnel_pkt(h, pkt));
    EXPECT_EQ(Get_IP_Route(behind), -1);
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) EXPECT_EQ(c->sessions.download[i], 0.0f);

    DISABLE_AUTO_ROUTE = 0;
    h.sq_raid++;
    recv(tunnel_pkt(h, pkt));
    EXPECT_EQ(Get_IP_Route(behind), slot);
    uint32_t x = behind ^ pb::ip4(10, 99, 0, 1) ^ 3333 ^ 4444;
    int s = rnd16[(x & 0xFFFF) ^ (x >> 16)] % MAX_HASH_SESSIONS;
    EXPECT_FLOAT_EQ(c->sessions.download[s], pkt.size() / 3.0f);
    EXPECT_EQ(tun_out().size(), 2u);
}

TEST_F(DataRecvTest, MacAddressesLearntFromFrames) {
    const pb::Mac bcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, peer = {2, 0, 0, 0, 0, 1};
    enum Kind { ARP_REQUEST, IP_BROADCAST, ICMP, UNICAST, UNICAST_TRACKED, BROADCAST_SOURCE };
    struct Row {
        const char *what;
        Kind kind;
        bool mac_learnt, ip_learnt;
    } rows[] = {
        {"ARP request", ARP_REQUEST, true, true},
        {"IPv4 broadcast", IP_BROADCAST, true, false},
        {"ICMP", ICMP, true, false},
        {"unicast UDP", UNICAST, false, false},
        {"unicast UDP, tracking on", UNICAST_TRACKED, true, false},
        {"broadcast source", BROADCAST_SOURCE, false, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        n++;
        pb::Mac me = {2, 0, 0, 0, 0, (uint8_t)(0x10 + n)};  // fresh addresses for every row
        const uint32_t my_ip = pb::ip4(192, 168, 60, (uint8_t)(10 + n));
        pb::Ip icmp_ip;
        icmp_ip.src = my_ip;
        icmp_ip.dst = pb::ip4(192, 168, 60, 1);
        icmp_ip.proto = 1;
        Bytes frame;
        switch (r.kind) {
            case ARP_REQUEST:
                frame = pb::eth(bcast, me, 0x0806, pb::arp(1, me, my_ip, {0, 0, 0, 0, 0, 0}, 0));
                break;
            case IP_BROADCAST:
                frame = pb::eth(bcast, me, 0x0800, inner_udp(1, my_ip));
                break;
            case ICMP:
                frame = pb::eth(peer, me, 0x0800, pb::icmp_echo(icmp_ip, 8, 1, 1, {}));
                break;
            case UNICAST:
            case UNICAST_TRACKED:
                frame = pb::eth(peer, me, 0x0800, inner_udp(1, my_ip));
                break;
            case BROADCAST_SOURCE:
                frame = pb::eth(peer, bcast, 0x0800, inner_udp(1, my_ip));
                break;
        }
        TRACK_MAC = r.kind == UNICAST_TRACKED || r.kind == BROADCAST_SOURCE;
        Hdr h;
        h.tap = true;
        h.sq_raid = (uint16_t)(1000 + n);
        recv(tunnel_pkt(h, frame));
        EXPECT_EQ(Find_ID_by_ARP(pb::mac_value(me)) == ID, r.mac_learnt);
        EXPECT_EQ(Find_ID_by_ARP((uint64_t)my_ip + ARP_IP_KEY_BIT) == ID, r.ip_learnt);
        EXPECT_EQ(Find_ID_by_ARP(pb::mac_value(bcast)), 0u);
        EXPECT_EQ(cap.take_tap().size(), 1u);
    }
}

TEST_F(DataRecvTest, SynAnsweredWithSynAck) {
    INTERFACE_MTU = 1500;
    struct Row {
        const char *what;
        bool ack;
        int mss;
        bool answered;
        int mtu_after;
    } rows[] = {
        {"SYN with MSS 1200", false, 1200, true, 1176},
        {"SYN with a small MSS", false, 400, true, 1176},
        {"SYN+ACK is not answered", true, 1000, false, 976},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        IP_ETH_INFO i = outer(0, 6);
        i.syn = 1;
        i.ack = r.ack;
        i.sid = 0x11223344;
        i.max_segm_len = r.mss;
        Process_Incoming_Data(0, &i, nullptr, 0, 60);
        EXPECT_EQ(INTERFACE_MTU, r.mtu_after);
        auto out = uplink_out();
        ASSERT_EQ(out.size(), r.answered ? 1u : 0u);
        if (!r.answered) continue;
        const uint8_t *ip = out[0].data();
        ASSERT_GE(out[0].size(), 40u);
        EXPECT_EQ(ip[9], 6);
        EXPECT_EQ(memcmp(ip + 12, &SRV, 4), 0);
        EXPECT_EQ(memcmp(ip + 16, &CL[0], 4), 0);
        const uint8_t *tcp = ip + (ip[0] & 15) * 4;
        EXPECT_EQ(pb::be16(tcp), SRV_PORT);
        EXPECT_EQ(pb::be16(tcp + 2), 40000);
        EXPECT_EQ(pb::be32(tcp + 8), 0x11223345u);
        EXPECT_EQ(tcp[13], 0x12);
        EXPECT_TRUE(pb::ref_l4_checksum_ok(ip));
    }
}

TEST_F(DataRecvTest, DataOverTheEmulatedTcpConnection) {
    IP_ETH_INFO i = outer(0, 6);
    Update_IP_Info(slot, 0, &i);
    i.sid = 0xABCD0001;
    i.ack = 1;
    Hdr h;
    h.sq_bytes = 900;
    recv(tunnel_pkt(h, filler(50)), 0, 0, &i);
    EXPECT_EQ(tun_out().size(), 1u);
    EXPECT_EQ(c->links[0].tcp_did, 0xABCD0001u);
    EXPECT_EQ(c->links[0].conn_tcp.remote_bytes_recv, 900u + 61 + 28);
    EXPECT_EQ(c->links[0].conn_tcp.need_send_ack, 1);
    EXPECT_EQ(udp().remote_bytes_recv, 0u);
}

TEST_F(DataRecvTest, StandAloneAcknowledgement) {
    QLN_LINK &l = c->links[0];
    l.tun = 0;
    l.link_type = LINK_TYPE_TUN;
    l.local_address = SRV;
    l.download_drops = -5.0f;  // goes out as 0
    udp().local_port = SRV_PORT;
    udp().remote_port = 40000;
    udp().local_bytes_sent = 1000;
    udp().remote_bytes_recv = 0x123456789ULL;
    udp().need_send_ack = 1;

    udp().current_remote_address = 0;  // nowhere to send it
    Send_Ack(&l, 17);
    EXPECT_TRUE(uplink_out().empty());
    EXPECT_EQ(udp().need_send_ack, 1);

    udp().current_remote_address = CL[0];
    Send_Ack(&l, 17);
    auto out = uplink_out();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 28u + 19u);
    const uint8_t *a = out[0].data() + 28;
    EXPECT_EQ(a[0], QLN_CMD_DATA_ACK);
    EXPECT_EQ(a[1] | a[2] | a[3] | a[4], 0);  // sq_raid, sq_thread
    EXPECT_EQ(a[5] | a[6] << 8 | a[7] << 16, 1000);
    EXPECT_EQ(a[8], INVALID_THREAD_ID);
    EXPECT_EQ(a[9] | a[10] << 8, (int)((T0 >> 10) & 0xFFFF));
    EXPECT_EQ(a[11] | a[12] << 8 | a[13] << 16 | (uint32_t)a[14] << 24, 0x23456789u);
    float drops;
    memcpy(&drops, a + 15, 4);
    EXPECT_EQ(drops, 0.0f);
    EXPECT_EQ(udp().need_send_ack, 0);
    EXPECT_EQ(udp().ts_last_ack_sent, T0);
    EXPECT_EQ(udp().local_bytes_sent, 1000u + 47u);
    EXPECT_FLOAT_EQ(l.upload_speed, 47.0f);
    EXPECT_TRUE(pb::ref_ipv4_header_ok(out[0].data()));
    const uint8_t *u = out[0].data() + 20;
    EXPECT_EQ(pb::be16(u), SRV_PORT);
    EXPECT_EQ(pb::be16(u + 2), 40000);
    EXPECT_EQ(pb::be16(u + 4), 8 + 19);  // UDP length
    EXPECT_EQ(pb::be16(u + 6), 0);       // no UDP checksum

    // An Ethernet-type link whose gateway MAC is not known yet sends nothing.
    l.link_type = LINK_TYPE_TAP;
    l.gw_mac = 0;
    udp().need_send_ack = 1;
    Send_Ack(&l, 17);
    EXPECT_TRUE(uplink_out().empty());
    EXPECT_EQ(udp().need_send_ack, 1);
}

TEST_F(DataRecvTest, PingsAreHandedToTheHandshake) {
    Bytes ping(68, 0);
    ping[0] = QLN_CMD_PING;
    ping[1] = 0;  // link
    const uint64_t id = 0x99;
    memcpy(&ping[4], &id, 8);
    const uint64_t version = PROTOCOL_VERSION_CURR;
    memcpy(&ping[60], &version, 8);
    IP_ETH_INFO i = outer(0);
    i.src_port = 41000;                                   // a new client's connection
    recv(Bytes(ping.begin(), ping.end() - 1), 0, 0, &i);  // one byte short
    EXPECT_LT(Find_Client_By_ID(id), 0);
    recv(ping, 0, 0, &i);
    EXPECT_GE(Find_Client_By_ID(id), 0);
    auto out = uplink_out();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_GT(out[0].size(), 28u);
    EXPECT_EQ(out[0][28], QLN_CMD_PING_ECHO);
}

}  // namespace

// Client to client: with peer-to-peer on, a packet for another client's
// address goes out to that client instead of the local device; one for the
// server's own tunnel address is delivered here.
TEST_F(DataRecvTest, PeerToPeerGoesToTheOtherClient) {
    ENABLE_PEER_TO_PEER = 1;
    DISABLE_AUTO_ROUTE = 0;  // the payload is dissected only then
    main_tun_addr = pb::ip4(10, 99, 0, 1);
    int other = Create_Client(0x5555, 0);
    ASSERT_GE(other, 0);
    QLN_CLIENT *b = qln_clients[other];
    b->user_id = 0;
    b->ecc_authorized = 1;
    b->protocol_version = PROTOCOL_VERSION_CURR;
    b->modem_ip_addr = pb::ip4(172, 16, 0, 77);
    b->max_links = 1;
    QLN_LINK &l = b->links[0];
    l.tun = 0;
    l.link_type = LINK_TYPE_TUN;
    l.local_address = SRV;
    l.udp_state = LINK_ESTABLISHED;
    l.upload_speed_limit = 1e6f;
    l.conn_udp.current_remote_address = pb::ip4(10, 0, 9, 2);
    l.conn_udp.local_port = SRV_PORT;
    l.conn_udp.remote_port = 41234;
    l.conn_udp.ts_last_ping_recv = T0;

    pb::Ip ip;
    ip.src = pb::ip4(192, 168, 50, 7);
    ip.dst = b->modem_ip_addr;
    Bytes to_peer = pb::udp(ip, 1000, 2000, pb::payload_bytes(80, 4));
    ip.dst = main_tun_addr;
    Bytes to_server = pb::udp(ip, 1000, 2000, pb::payload_bytes(80, 5));

    Hdr h;
    h.sq_raid = 10;
    recv(tunnel_pkt(h, to_peer));
    EXPECT_TRUE(tun_out().empty());
    auto out = uplink_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(memcmp(out[0].data() + 16, &l.conn_udp.current_remote_address, 4), 0);
    ASSERT_GE(out[0].size(), to_peer.size());
    EXPECT_EQ(Bytes(out[0].end() - to_peer.size(), out[0].end()), to_peer);

    h.sq_raid = 11;
    recv(tunnel_pkt(h, to_server));
    EXPECT_TRUE(uplink_out().empty());
    auto local = tun_out();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0], to_server);
}

// ---------------------------------------------------------------------------
// Through a real TUN uplink in a namespace of the test's own: the kernel
// routes what a local socket sends to the uplink's subnet out through the
// device, the receive loop hands it to data reception, and the answers come
// back through the device to the socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include "config/link_decl.h"
#include "devices/uplinks.h"
#include "devices_fixture.h"

namespace {

struct TunUplink {
    int index = -1;
    bool up() {
        testing::internal::CaptureStdout();
        index = Set_TUN("bhdr0", "10.82.0.1", "255.255.255.0");
        int ok = index >= 0 ? Set_Link(index, "", nullptr, "", "0.0.0.0", "0", "", "", "bhdr0") : 0;
        testing::internal::GetCapturedStdout();
        if (ok != 1) return false;
        start_receive_thread(index);
        return true;
    }
};

TEST(DataRecvUplink, PingOverUdpIsAnsweredWithAnEcho) {
    REQUIRE_PRIVATE_NETNS();
    TunUplink t;
    ASSERT_TRUE(t.up());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = inet_addr("10.82.0.9");
    uint8_t ping[68] = {0};
    ping[0] = QLN_CMD_PING;
    const uint64_t id = 0xC0FFEE, version = PROTOCOL_VERSION_CURR, sent_at = 123456789;
    memcpy(ping + 4, &id, 8);
    memcpy(ping + 12, &sent_at, 8);
    memcpy(ping + 60, &version, 8);
    ASSERT_EQ(sendto(s, ping, sizeof(ping), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(ping));
    struct pollfd pf = {s, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "no echo within 3 s";
    uint8_t echo[256];
    struct sockaddr_in from = {};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(s, echo, sizeof(echo), 0, (struct sockaddr *)&from, &fl);
    EXPECT_EQ(n, 68 + 40);  // with the challenge: the device is not proven yet
    EXPECT_EQ(echo[0], QLN_CMD_PING_ECHO);
    uint64_t ts_recv;
    memcpy(&ts_recv, echo + 20, 8);
    EXPECT_EQ(ts_recv, sent_at);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.82.0.9"));
    EXPECT_EQ(ntohs(from.sin_port), 5000);
    close(s);
}

TEST(DataRecvUplink, TcpSynIsAnsweredAndTheKernelConnects) {
    REQUIRE_PRIVATE_NETNS();
    TunUplink t;
    ASSERT_TRUE(t.up());
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5001);
    to.sin_addr.s_addr = inet_addr("10.82.0.9");
    int r = connect(s, (struct sockaddr *)&to, sizeof(to));
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    // The SYN+ACK completes the kernel's handshake: the socket becomes writable
    // without error.
    struct pollfd pf = {s, POLLOUT, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "no SYN+ACK within 3 s";
    int err = -1;
    socklen_t el = sizeof(err);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el), 0);
    EXPECT_EQ(err, 0);
    close(s);
}

}  // namespace

// Packets forged on the client's own 5-tuple carry numbers the client's own
// packets cannot: a byte position far ahead of or behind the connection's
// count, a thread number that does not exist, an acknowledgement of bytes
// never sent or older than the last one.  None of them moves the count, the
// loss told to the client, the confirmed position or the round trip (a
// packet with a thread that does not exist is dropped; the others may be the
// client's after all and are delivered), and the client's next packet is
// handled as if they never came.
TEST_F(DataRecvTest, ForgedNumbersMoveNothing) {
    udp().remote_bytes_recv = 10000000;
    udp().local_bytes_sent = 5000000;
    udp().local_bytes_recv = 4000000;
    udp().ping_time = 40000;
    ASSERT_TRUE(Connection_Take_Ring(&udp()));
    udp().ts_data[(4500000 >> 5) & 0xFFFF] = (uint32_t)((T0 - 7000000) >> 10);  // a long round trip, were it taken
    udp().last_data_pos = 4600000;                                              // the latest data packet sent
    c->remote_sq_not_raid = 1000;
    c->links[0].use_download_var = 1;
    const uint32_t pos = 10000000 & 0xFFFFFF;
    struct Row {
        const char *what;
        uint32_t sq_bytes;
        uint8_t thread;
        bool delivered;
    } rows[] = {
        {"bytes 300 KB ahead", (pos + 300000) & 0xFFFFFF, 255, true},
        {"bytes 5 MB ahead", (pos + 5000000) & 0xFFFFFF, 255, true},
        {"bytes 300 KB behind", (pos - 300000) & 0xFFFFFF, 255, true},
        {"thread 40", pos, 40, false},
    };
    uint16_t sq = 1000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Hdr h;
        h.sq_bytes = r.sq_bytes;
        h.sq_raid = ++sq;
        h.thread_id = r.thread;
        recv(tunnel_pkt(h, inner_udp(sq)));
        EXPECT_EQ(tun_out().size(), r.delivered ? 1u : 0u);
        EXPECT_EQ(udp().remote_bytes_recv, 10000000u);
        EXPECT_FLOAT_EQ(c->links[0].download_drops, 0.0f);
        udp().need_send_ack = 0;
    }
    // Acknowledgements at the client's byte position whose confirmation is not.
    struct Ack {
        const char *what;
        uint32_t sq_remote;
    } acks[] = {{"bytes never sent", 5000000 + 100000}, {"older than the last one", 3000000}};
    for (const Ack &a : acks) {
        SCOPED_TRACE(a.what);
        Hdr h;
        h.cmd = QLN_CMD_DATA_ACK;
        h.sq_bytes = (uint32_t)(udp().remote_bytes_recv & 0xFFFFFF);
        h.sq_raid = ++sq;
        h.sq_remote = a.sq_remote;
        h.loss[0] = 200;
        h.loss[2] = 1;
        recv(tunnel_pkt(h, {}));
        EXPECT_EQ(udp().local_bytes_recv, 4000000u);
        EXPECT_EQ(udp().ping_time, 40000u);
        EXPECT_FLOAT_EQ(c->links[0].upload_drops, 0.0f);
        EXPECT_FLOAT_EQ(c->links[0].upload_real_speed, 0.0f);
    }
    // The client's own next packet, 1000 bytes on, and its acknowledgement.
    Hdr h;
    h.cmd = QLN_CMD_DATA_ACK;
    h.sq_bytes = (uint32_t)((udp().remote_bytes_recv + 1000) & 0xFFFFFF);
    h.sq_raid = ++sq;
    h.sq_remote = 4500000;
    recv(tunnel_pkt(h, inner_udp(2)));
    EXPECT_EQ(tun_out().size(), 1u);
    EXPECT_GT(udp().remote_bytes_recv, 10001000u);
    EXPECT_FLOAT_EQ(c->links[0].download_drops, 1000.0f / DROPS_FADE);
    EXPECT_EQ(udp().local_bytes_recv, 4500000u);
    EXPECT_GT(udp().ping_time, 6000000u);  // the round trip of the recorded send time
}

// A send time in the future (a forged stamp, or the client's own widened
// against one) does not hold a packet in the reordering buffer: with a gap in
// front of it, it is released by the hold time like any other.
TEST_F(DataRecvTest, FutureSendTimeHoldsNothing) {
    const uint64_t ct = T0 + 5000000;
    fake_clock_set(ct);
    c->ts_offset = 0;
    udp().ts_last_remote_ping = ct;
    Hdr h;
    h.thread_id = 3;
    h.ts_local = (uint16_t)(ct >> 10);
    for (uint16_t s : {1, 2}) {
        h.sq_thread = s;
        h.sq_raid = (uint16_t)(1 + s);
        recv(tunnel_pkt(h, inner_udp(s)));
    }
    EXPECT_EQ(tun_out().size(), 2u);
    h.sq_thread = 4;  // 3 is missing
    h.sq_raid = 5;
    h.ts_local = (uint16_t)((ct + 30000000) >> 10);
    recv(tunnel_pkt(h, inner_udp(4)));
    EXPECT_TRUE(tun_out().empty());
    fake_clock_set(ct + FLUSH_SORT_DELAY_MAX + 1000);
    main_lock();
    c->flush_tap_expired();
    main_unlock();
    EXPECT_EQ(tun_out().size(), 1u);
}
