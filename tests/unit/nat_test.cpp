// NAT engine: bucket hash, uplink choice, creation rules, lifetimes, port
// choice, full buckets, the ICMP case, reverse look-ups, the driver
// announcement, the in-place rewrite with checksums checked by an independent
// sum, a naive reference model driven by a random workload, concurrent use,
// the NAT device reader, and translated traffic through real TUN devices
// between two network namespaces made by the test.
#include "local/nat.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/uplinks.h"
#include "devices_fixture.h"
#include "local/icmp_probe.h"
#include "policy/ip_rules.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "support/test_sockets.h"

using pb::Bytes;

namespace {

const uint64_t T0 = 1000000ULL * 1000000ULL;  // second 1,000,000
const uint32_t NAT_ADDR = pb::ip4(10, 81, 0, 1);
const uint32_t REMOTE = pb::ip4(10, 99, 0, 9);

uint32_t A(const char *s) { return inet_addr(s); }
uint32_t now_s() { return (uint32_t)sectime(); }

void fill_expiry_table() {
    for (int i = 0; i < 256; i++) nat_session_expire[i] = 60;
    nat_session_expire[6] = 180;
    nat_session_expire[17] = 180;
    nat_session_expire[1] = 30;
    NAT_EXPIRE_TCP_SYN = 10;
}

// Moves the clock on; the uplinks keep answering their probes meanwhile.
void advance_s(uint64_t seconds) {
    fake_clock_advance(seconds * 1000000ULL);
    for (int i = 0; i < max_links; i++) qln_links[i].icmp_last_ping_recv = microtime();
}

void set_link(int i, uint32_t addr, int port_min, int port_max) {
    QLN_LINK &l = qln_links[i];
    l.local_address = addr;
    l.local_port_min = port_min;
    l.local_port_max = port_max;
    l.link_type = LINK_TYPE_TUN;
    l.icmp_last_ping_recv = microtime();
    l.icmp_ping_time = 1000;
    if (max_links < i + 1) max_links = i + 1;
}

// A packet with its dissection.
struct Pkt {
    Bytes b;
    IP_ETH_INFO pi;
};

Pkt dissect(Bytes b) {
    Pkt p{std::move(b), IP_ETH_INFO()};
    process_ip_pkt(p.b.data(), (int)p.b.size(), &p.pi, 0);
    return p;
}

enum { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 0x10 };

Pkt udp(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp, size_t n = 11) {
    pb::Ip ip;
    ip.src = s;
    ip.dst = d;
    return dissect(pb::udp(ip, sp, dp, pb::payload_bytes(n)));
}
Pkt tcp(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp, uint8_t flags, size_t n = 0) {
    pb::Ip ip;
    ip.src = s;
    ip.dst = d;
    ip.proto = 6;
    pb::Tcp t;
    t.sport = sp;
    t.dport = dp;
    t.flags = flags;
    t.seq = 1000;
    t.ack = flags & ACK ? 2000 : 0;
    return dissect(pb::tcp(ip, t, pb::payload_bytes(n)));
}
Pkt icmp(uint32_t s, uint32_t d, uint16_t seq, uint8_t type = 8) {
    pb::Ip ip;
    ip.src = s;
    ip.dst = d;
    ip.proto = 1;
    return dissect(pb::icmp_echo(ip, type, 0x77, seq, pb::payload_bytes(8)));
}
Pkt other(uint32_t s, uint32_t d, uint8_t proto) {
    pb::Ip ip;
    ip.src = s;
    ip.dst = d;
    ip.proto = proto;
    return dissect(pb::ipv4(ip, pb::payload_bytes(12)));
}

struct Out {
    int link = -2;
    uint32_t s = 0, d = 0;
    uint16_t sp = 0, dp = 0;
    int nat_id = -7;
};

Out fwd(Pkt &p, int nat_id = -1, int mask = 255) {
    Out o;
    o.link = Find_Forward_NAT_Session(&p.pi, &o.s, &o.d, &o.sp, &o.dp, nat_id, mask);
    return o;
}
Out rev(Pkt &p) {
    Out o;
    o.link = Find_Reverse_NAT_Session(&p.pi, &o.s, &o.d, &o.sp, &o.dp, &o.nat_id);
    return o;
}

// The table entry of a flow, or null.
NAT_SESSION *forward_entry(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp) {
    NAT_SESSION *b = nat_sessions_forward + (size_t)get_hash(s, d, sp, dp) * NAT_SESSION_DELIMITER;
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++)
        if (b[k].ip_src_orig == s && b[k].ip_dst == d && b[k].port_src_orig == sp && b[k].port_dst == dp) return &b[k];
    return nullptr;
}
NAT_SESSION *backward_entry(uint32_t nat, uint16_t np, uint32_t d, uint16_t dp) {
    NAT_SESSION *b = nat_sessions_backward + (size_t)get_hash(nat, d, np, dp) * NAT_SESSION_DELIMITER;
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++)
        if (b[k].ip_src_nat == nat && b[k].ip_dst == d && b[k].port_src_nat == np && b[k].port_dst == dp) return &b[k];
    return nullptr;
}

class Nat : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_clock_set(T0);
        fill_expiry_table();
        // Identity table: a bucket is the folded index itself, so tests can
        // place flows into chosen buckets.
        for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)i;
        srand(12345);
        set_link(0, NAT_ADDR, 40000, 40100);
    }
    void TearDown() override { fake_clock_release(); }
};

// Independent fold of the hash's index.
uint32_t fold_index(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2) {
    return ((a1 >> 16) ^ a1 ^ a2 ^ (a2 >> 16) ^ (uint32_t)(p1 + p2)) & 0xFFFF;
}

}  // namespace

TEST_F(Nat, HashIsTheRandomTableAtTheFoldedIndexAndRepliesHashToTheBackwardBucket) {
    std::mt19937 g(3);
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)g();
    struct Row {
        uint32_t a1, a2;
        uint16_t p1, p2;
    } rows[] = {{0, 0, 0, 0},
                {A("10.82.0.1"), A("10.99.0.9"), 5555, 7000},
                {A("255.255.255.255"), A("1.2.3.4"), 65535, 65535},  // the port sum carries past 16 bits
                {A("192.168.1.1"), A("192.168.1.1"), 1, 65535}};
    for (const Row &r : rows) {
        EXPECT_EQ(get_hash(r.a1, r.a2, r.p1, r.p2), rnd16[fold_index(r.a1, r.a2, r.p1, r.p2)]);
    }
    // The translated tuple and the reply that answers it share a bucket in
    // the table: create, then find the backward entry exactly where a reply looks.
    Pkt p = udp(A("10.82.0.1"), 5555, REMOTE, 7000);
    Out o = fwd(p);
    ASSERT_EQ(o.link, 0);
    Pkt reply = udp(REMOTE, 7000, o.s, o.sp);
    uint16_t reply_bucket = get_hash(reply.pi.dst_addr, reply.pi.src_addr, reply.pi.dst_port, reply.pi.src_port);
    NAT_SESSION *b = nat_sessions_backward + (size_t)reply_bucket * NAT_SESSION_DELIMITER;
    bool found = false;
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++)
        found |= b[k].ip_src_orig == A("10.82.0.1") && b[k].port_dst == 7000;
    EXPECT_TRUE(found);
}

// Which first packets may create a translation, and what a created one gives.
TEST_F(Nat, CreationRulesByProtocolFlagsDeviceAndMask) {
    struct Row {
        const char *name;
        Pkt pkt;
        int nat_id, mask;
        bool created;
    } rows[] = {
        {"udp from the NAT device", udp(A("10.82.0.1"), 5001, REMOTE, 7000), -1, 255, true},
        {"udp from the TUN device", udp(A("10.82.0.1"), 5002, REMOTE, 7000), -2, 0xFFFF, true},
        {"icmp echo", icmp(A("10.82.0.1"), REMOTE, 5003), -1, 255, true},
        {"tcp pure SYN", tcp(A("10.82.0.1"), 5004, REMOTE, 80, SYN), -1, 255, true},
        {"tcp SYN+ACK", tcp(A("10.82.0.1"), 5005, REMOTE, 80, SYN | ACK), -1, 255, false},
        {"tcp ACK", tcp(A("10.82.0.1"), 5006, REMOTE, 80, ACK), -1, 255, false},
        {"tcp ACK+PSH with data", tcp(A("10.82.0.1"), 5007, REMOTE, 80, ACK | PSH, 100), -1, 255, false},
        {"tcp FIN", tcp(A("10.82.0.1"), 5008, REMOTE, 80, FIN | ACK), -1, 255, false},
        {"tcp RST", tcp(A("10.82.0.1"), 5009, REMOTE, 80, RST), -1, 255, false},
        {"tcp SYN+FIN", tcp(A("10.82.0.1"), 5010, REMOTE, 80, SYN | FIN), -1, 255, false},
        {"gre from the NAT device", other(A("10.82.0.11"), REMOTE, 47), -1, 255, true},
        {"gre from the TUN device", other(A("10.82.0.12"), REMOTE, 47), -2, 255, false},
        {"all-zero addresses and ports: the key of unused entries", other(0, 0, 47), -1, 255, false},
        {"udp, look-up only", udp(A("10.82.0.1"), 5013, REMOTE, 7000), -1, 0, false},
        {"udp, mask names only an undeclared uplink", udp(A("10.82.0.1"), 5014, REMOTE, 7000), -1, 2, false},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Out o = fwd(r.pkt, r.nat_id, r.mask);
        if (!r.created) {
            EXPECT_EQ(o.link, -1);
            if (r.pkt.pi.src_addr) {  // (an all-zero key matches every unused entry of the table itself)
                EXPECT_EQ(forward_entry(r.pkt.pi.src_addr, r.pkt.pi.src_port, r.pkt.pi.dst_addr, r.pkt.pi.dst_port),
                          nullptr);
            }
            continue;
        }
        EXPECT_EQ(o.link, 0);
        EXPECT_EQ(o.s, NAT_ADDR);
        EXPECT_EQ(o.d, REMOTE);
        EXPECT_EQ(o.sp, r.pkt.pi.src_port);
        EXPECT_EQ(o.dp, r.pkt.pi.dst_port);
        // Found again by a look-up that may not create.
        Out again = fwd(r.pkt, r.nat_id, 0);
        EXPECT_EQ(again.link, 0);
        EXPECT_EQ(again.sp, o.sp);
        // The reply maps back to the untranslated source and to the device.
        Pkt reply = udp(REMOTE, r.pkt.pi.dst_port, NAT_ADDR, o.sp);
        reply.pi.ip_proto = r.pkt.pi.ip_proto;
        Out back = rev(reply);
        EXPECT_EQ(back.link, 0);
        EXPECT_EQ(back.d, r.pkt.pi.src_addr);
        EXPECT_EQ(back.dp, r.pkt.pi.src_port);
        EXPECT_EQ(back.s, REMOTE);
        EXPECT_EQ(back.sp, r.pkt.pi.dst_port);
        EXPECT_EQ(back.nat_id, r.nat_id);
    }
}

// A connection's ACK finds nothing, its SYN creates the translation, and from
// then on every segment of it, and of the same 4-tuple in another protocol,
// uses that translation.
TEST_F(Nat, TcpAckRefusedSynCreatesLaterSegmentsFollow) {
    Pkt ack = tcp(A("10.82.0.1"), 6000, REMOTE, 443, ACK);
    EXPECT_EQ(fwd(ack).link, -1);
    Pkt syn = tcp(A("10.82.0.1"), 6000, REMOTE, 443, SYN);
    Out o = fwd(syn);
    ASSERT_EQ(o.link, 0);
    EXPECT_EQ(fwd(ack).link, 0);
    Pkt fin = tcp(A("10.82.0.1"), 6000, REMOTE, 443, FIN | ACK);
    EXPECT_EQ(fwd(fin).sp, o.sp);
    Pkt same_tuple_udp = udp(A("10.82.0.1"), 6000, REMOTE, 443);  // the protocol is not part of the key
    EXPECT_EQ(fwd(same_tuple_udp, -1, 0).link, 0);
}

// Expiry values written by creation and refresh, in both tables.
TEST_F(Nat, LifetimesByProtocolAndTcpControlFlags) {
    const uint32_t t = now_s();
    struct Row {
        const char *name;
        Pkt pkt;
        uint32_t fwd_ts, bwd_ts;
    } rows[] = {
        {"udp", udp(A("10.82.0.1"), 7001, REMOTE, 53), t + 180, t + 180},
        {"tcp SYN", tcp(A("10.82.0.1"), 7002, REMOTE, 80, SYN), t + 10, t + 10},
        {"icmp: forward free at once", icmp(A("10.82.0.1"), REMOTE, 7003), 0, t + 30},
        {"other protocol", other(A("10.82.0.5"), REMOTE, 132), t + 60, t + 60},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Out o = fwd(r.pkt);
        ASSERT_EQ(o.link, 0);
        NAT_SESSION *f = forward_entry(r.pkt.pi.src_addr, r.pkt.pi.src_port, REMOTE, r.pkt.pi.dst_port);
        NAT_SESSION *b = backward_entry(NAT_ADDR, o.sp, REMOTE, o.dp);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(f->ts, r.fwd_ts);
        EXPECT_EQ(b->ts, r.bwd_ts);
        EXPECT_EQ(b->ip_src_orig, r.pkt.pi.src_addr);
        EXPECT_EQ(b->link, 0);
        EXPECT_EQ(b->nat_id, -1);
    }

    // Refreshes of one TCP connection: each packet sets now + its lifetime.
    Pkt syn = tcp(A("10.82.0.2"), 7100, REMOTE, 80, SYN);
    Out o = fwd(syn);
    ASSERT_EQ(o.link, 0);
    NAT_SESSION *f = forward_entry(A("10.82.0.2"), 7100, REMOTE, 80);
    NAT_SESSION *b = backward_entry(NAT_ADDR, o.sp, REMOTE, 80);
    ASSERT_TRUE(f && b);
    struct Step {
        const char *name;
        bool reply;
        uint8_t flags;
        uint32_t advance;
        uint32_t fwd_after, bwd_after;  // offsets from the step's second; 0 = unchanged
    } steps[] = {
        {"ACK refreshes to 180", false, ACK, 5, 180, 0},
        {"reply SYN+ACK shortens the backward entry", true, SYN | ACK, 1, 0, 10},
        {"reply ACK", true, ACK, 1, 0, 180},
        {"FIN shortens to 10", false, FIN | ACK, 1, 10, 0},
        {"RST shortens to 10", false, RST, 1, 10, 0},
        {"reply RST", true, RST, 1, 0, 10},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        advance_s(s.advance);
        uint32_t fb = f->ts, bb = b->ts;
        if (s.reply) {
            Pkt r = tcp(REMOTE, 80, NAT_ADDR, o.sp, s.flags);
            EXPECT_EQ(rev(r).link, 0);
        } else {
            Pkt p = tcp(A("10.82.0.2"), 7100, REMOTE, 80, s.flags);
            EXPECT_EQ(fwd(p).link, 0);
        }
        EXPECT_EQ(f->ts, s.fwd_after ? now_s() + s.fwd_after : fb);
        EXPECT_EQ(b->ts, s.bwd_after ? now_s() + s.bwd_after : bb);
    }
    // NAT_EXPIRE_TCP_SYN is read at each use.
    NAT_EXPIRE_TCP_SYN = 3;
    Pkt fin = tcp(A("10.82.0.2"), 7100, REMOTE, 80, FIN);
    fwd(fin);
    EXPECT_EQ(f->ts, now_s() + 3);
}

// The source port is kept while no live translation uses it towards the same
// destination address and port; otherwise a port from [min, max) is drawn.
TEST_F(Nat, PortKeptWhenFreeDrawnFromTheRangeWhenTaken) {
    Pkt a = udp(A("10.82.0.1"), 5555, REMOTE, 7000);
    Out oa = fwd(a);
    ASSERT_EQ(oa.link, 0);
    EXPECT_EQ(oa.sp, 5555);

    // Other destination port or other destination address: the port is free there.
    Pkt c = udp(A("10.82.0.2"), 5555, REMOTE, 7001);
    EXPECT_EQ(fwd(c).sp, 5555);
    Pkt d = udp(A("10.82.0.2"), 5555, A("10.99.0.10"), 7000);
    EXPECT_EQ(fwd(d).sp, 5555);

    // Twenty more hosts with the same port to the same destination: each gets
    // its own port from the range, and each reply finds its own host.
    std::set<uint16_t> ports = {5555};
    for (int h = 2; h < 22; h++) {
        uint32_t src = pb::ip4(10, 82, 1, (uint8_t)h);
        Pkt p = udp(src, 5555, REMOTE, 7000);
        Out o = fwd(p);
        ASSERT_EQ(o.link, 0);
        EXPECT_GE(o.sp, 40000);
        EXPECT_LT(o.sp, 40100);
        EXPECT_TRUE(ports.insert(o.sp).second) << "port " << o.sp << " given twice";
        EXPECT_EQ(fwd(p).sp, o.sp) << "stable while live";
    }
    for (uint16_t port : ports) {
        Pkt reply = udp(REMOTE, 7000, NAT_ADDR, port);
        Out back = rev(reply);
        ASSERT_EQ(back.link, 0);
        EXPECT_EQ(back.dp, 5555);
        if (port == 5555) {
            EXPECT_EQ(back.d, A("10.82.0.1"));
        }
    }
}

// An uplink without a range to draw from (a single port, or 0 for any) keeps
// the source port or refuses the translation; it never draws a port outside
// what it declares, and never divides by an empty range.
TEST_F(Nat, UplinkWithoutPortRangeKeepsThePortOrRefuses) {
    struct Row {
        int lo, hi;
        bool second_created;
    } rows[] = {{5000, 5000, false}, {0, 0, false}, {40000, 40001, true}};
    uint8_t net = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.lo);
        set_link(0, NAT_ADDR, r.lo, r.hi);
        uint32_t dst = pb::ip4(10, 98, net++, 1);
        Pkt a = udp(A("10.82.0.1"), 5555, dst, 7000);
        Pkt b = udp(A("10.82.0.2"), 5555, dst, 7000);
        Out oa = fwd(a);
        EXPECT_EQ(oa.link, 0);
        EXPECT_EQ(oa.sp, 5555);
        Out ob = fwd(b);
        if (r.second_created) {
            EXPECT_EQ(ob.link, 0);
            EXPECT_EQ(ob.sp, 40000);  // the only port of [40000, 40001)
        } else {
            EXPECT_EQ(ob.link, -1);
        }
    }
}

// A UDP translation holds its translated tuple for 180 s after its last
// packet; from the 181st second a new flow may take the tuple.
TEST_F(Nat, UdpTupleReusedOnlyAfterItsLifetime) {
    Pkt a = udp(A("10.82.0.1"), 5555, REMOTE, 7000);
    ASSERT_EQ(fwd(a).sp, 5555);
    Pkt reply = udp(REMOTE, 7000, NAT_ADDR, 5555);
    ASSERT_EQ(rev(reply).link, 0);  // the reply sets the backward entry to now + 180
    advance_s(180);
    Pkt b = udp(A("10.82.0.2"), 5555, REMOTE, 7000);
    Out ob = fwd(b);
    ASSERT_EQ(ob.link, 0);
    EXPECT_NE(ob.sp, 5555) << "still live in its 180th second";
    advance_s(1);
    Pkt c = udp(A("10.82.0.3"), 5555, REMOTE, 7000);
    EXPECT_EQ(fwd(c).sp, 5555);
    EXPECT_EQ(rev(reply).d, A("10.82.0.3"));
}

namespace {
// Nine flows from distinct hosts whose forward hash falls into one bucket
// (searched with the identity table), each with its own backward bucket.
std::vector<Pkt> flows_in_one_forward_bucket(uint16_t bucket, int n, int first_kind_tcp_syn) {
    std::vector<Pkt> v;
    for (int h = 0; h < n; h++) {
        uint32_t src = pb::ip4(10, 82, 2, (uint8_t)(10 + h));
        for (uint32_t sp = 1024; sp < 65536; sp++) {
            if (get_hash(src, REMOTE, (uint16_t)sp, 7000) != bucket) continue;
            v.push_back(h == 0 && first_kind_tcp_syn ? tcp(src, (uint16_t)sp, REMOTE, 7000, SYN)
                                                     : udp(src, (uint16_t)sp, REMOTE, 7000));
            break;
        }
    }
    return v;
}
}  // namespace

TEST_F(Nat, FullBucketOfEightRefusesTheNinthUntilAnEntryLapses) {
    std::vector<Pkt> f = flows_in_one_forward_bucket(0x1234, 9, 1);
    ASSERT_EQ(f.size(), 9u);
    for (int i = 0; i < 8; i++) ASSERT_EQ(fwd(f[i]).link, 0) << i;
    for (int i = 0; i < 8; i++) {
        NAT_SESSION *e = forward_entry(f[i].pi.src_addr, f[i].pi.src_port, REMOTE, 7000);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((e - nat_sessions_forward) / NAT_SESSION_DELIMITER, 0x1234) << "all eight in bucket 0x1234";
    }
    EXPECT_EQ(fwd(f[8]).link, -1);
    EXPECT_EQ(fwd(f[8]).link, -1);
    // The first flow was a SYN (10 s): after 11 s its entry is free for the ninth.
    advance_s(11);
    EXPECT_EQ(fwd(f[8]).link, 0);
    // Its old flow, now overwritten, is no longer known and a bare ACK cannot make it again.
    Pkt ack = tcp(f[0].pi.src_addr, f[0].pi.src_port, REMOTE, 7000, ACK);
    EXPECT_EQ(fwd(ack).link, -1);
    // The seven others are still found.
    for (int i = 1; i < 8; i++) EXPECT_EQ(fwd(f[i], -1, 0).link, 0) << i;
}

// An ICMP flow's forward entry counts as free at once: another flow of the
// bucket may take it while the echo reply still finds its backward entry.
TEST_F(Nat, IcmpForwardEntryIsFreeAtOnceReplyStillTranslated) {
    const uint16_t bucket = 0x0F0F;
    std::vector<Pkt> f = flows_in_one_forward_bucket(bucket, 8, 0);
    ASSERT_EQ(f.size(), 8u);
    // The ICMP flow in the same bucket: its "ports" are the echo sequence number.
    Pkt ping;
    bool placed = false;
    for (uint32_t seq = 1; seq < 65536 && !placed; seq++) {
        if (get_hash(A("10.82.3.1"), REMOTE, (uint16_t)seq, (uint16_t)seq) != bucket) continue;
        ping = icmp(A("10.82.3.1"), REMOTE, (uint16_t)seq);
        placed = true;
    }
    ASSERT_TRUE(placed);
    Out op = fwd(ping);
    ASSERT_EQ(op.link, 0);
    for (int i = 0; i < 7; i++) ASSERT_EQ(fwd(f[i]).link, 0) << i;
    // Eight entries hold the bucket, but the ICMP one is free: the eighth UDP flow gets in.
    EXPECT_EQ(fwd(f[7]).link, 0);
    EXPECT_EQ(forward_entry(ping.pi.src_addr, ping.pi.src_port, REMOTE, ping.pi.dst_port), nullptr);

    Pkt echo_reply = icmp(REMOTE, NAT_ADDR, op.sp, 0);
    Out back = rev(echo_reply);
    EXPECT_EQ(back.link, 0);
    EXPECT_EQ(back.d, A("10.82.3.1"));
    // The reply leaves the backward entry lapsing at the end of this second:
    // in the next one another host's echo may take the same translated tuple.
    NAT_SESSION *b = backward_entry(NAT_ADDR, op.sp, REMOTE, op.dp);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ts, now_s());
    advance_s(1);
    Pkt other_ping = icmp(A("10.82.3.2"), REMOTE, ping.pi.src_port);
    EXPECT_EQ(fwd(other_ping).sp, op.sp);
    EXPECT_EQ(rev(echo_reply).d, A("10.82.3.2"));
}

// A reply whose translated tuple matches no backward entry is not translated.
TEST_F(Nat, ReplyWithoutBackwardEntryIsNotTranslated) {
    Pkt a = udp(A("10.82.0.1"), 5555, REMOTE, 7000);
    ASSERT_EQ(fwd(a).link, 0);
    struct Row {
        const char *name;
        Pkt reply;
    } rows[] = {
        {"other translated port", udp(REMOTE, 7000, NAT_ADDR, 5556)},
        {"other remote port", udp(REMOTE, 7001, NAT_ADDR, 5555)},
        {"other remote address", udp(A("10.99.0.10"), 7000, NAT_ADDR, 5555)},
        {"other uplink address", udp(REMOTE, 7000, A("10.81.0.2"), 5555)},
        {"the original source as destination", udp(REMOTE, 7000, A("10.82.0.1"), 5555)},
        {"all zero, as every unused entry", other(0, 0, 47)},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Out o = rev(r.reply);
        EXPECT_EQ(o.link, -1);
        EXPECT_EQ(o.nat_id, -1);
        EXPECT_EQ(o.s, 0u) << "out-parameters untouched";
    }
}

// Uplink choice over a table of uplink states.
TEST_F(Nat, BestLinkByLivenessPriorityDelayAndWeight) {
    struct L {
        bool alive;
        uint64_t ping_us;
        int prio;
        float up, down;
    };
    struct Row {
        const char *name;
        std::vector<L> links;
        int mask;
        std::set<int> expected;  // every draw lies in it and each appears; empty: -1
    } rows[] = {
        {"nothing alive", {{false, 1000, 0, 1, 1}, {false, 1000, 0, 1, 1}}, 255, {}},
        {"the alive one is masked out", {{true, 1000, 0, 1, 1}, {false, 1000, 0, 1, 1}}, 2, {}},
        {"one alive", {{false, 1000, 0, 1, 1}, {true, 1000, 0, 1, 1}}, 255, {1}},
        {"higher priority wins", {{true, 1000, 0, 100, 100}, {true, 50000, 1, 1, 1}}, 255, {1}},
        {"beyond the delay spread", {{true, 10000, 0, 1, 1}, {true, 300000, 0, 1000, 1000}}, 255, {0}},
        {"within the delay spread", {{true, 10000, 0, 1, 1}, {true, 150000, 0, 1, 1}}, 255, {0, 1}},
        {"best priority only beyond spread: delay ignored",
         {{true, 500000, 1, 1, 1}, {true, 10000, 0, 1, 1}},
         255,
         {0}},
        {"no weights: any candidate",
         {{true, 1000, 0, 0, 0}, {true, 1000, 0, 0, 0}, {true, 1000, 0, 0, 0}},
         255,
         {0, 1, 2}},
        {"a weightless candidate loses to a weighted one", {{true, 1000, 0, 0, 0}, {true, 1000, 0, 50, 50}}, 255, {1}},
        {"weighted candidates", {{true, 1000, 0, 100, 0}, {true, 1000, 0, 200, 100}}, 255, {0, 1}},
        {"mask selects among alive", {{true, 1000, 0, 1, 1}, {true, 1000, 0, 1, 1}, {true, 1000, 0, 1, 1}}, 5, {0, 2}},
    };
    const uint64_t now = microtime();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        max_links = (int)r.links.size();
        for (size_t i = 0; i < r.links.size(); i++) {
            QLN_LINK &l = qln_links[i];
            l.icmp_last_ping_recv = r.links[i].alive ? now - 1000 : now - PING_TIMEOUT - 1;
            l.icmp_ping_time = r.links[i].ping_us;
            l.nat_priority = r.links[i].prio;
            l.upload_speed_limit = r.links[i].up;
            l.download_speed_limit = r.links[i].down;
        }
        std::set<int> seen;
        for (int k = 0; k < 200; k++) seen.insert(Find_Best_NAT_Link(r.mask));
        if (r.expected.empty())
            EXPECT_EQ(seen, std::set<int>{-1});
        else
            EXPECT_EQ(seen, r.expected);
    }
    // Alive up to exactly PING_TIMEOUT after the last answer.
    max_links = 1;
    qln_links[0].icmp_last_ping_recv = now - PING_TIMEOUT;
    EXPECT_EQ(Find_Best_NAT_Link(1), 0);
    qln_links[0].icmp_last_ping_recv = now - PING_TIMEOUT - 1;
    EXPECT_EQ(Find_Best_NAT_Link(1), -1);
}

// Only the alive uplink admitted by the mask carries new translations.
TEST_F(Nat, CreationUsesTheChosenUplinksAddress) {
    set_link(1, A("10.81.1.1"), 41000, 41100);
    qln_links[0].icmp_last_ping_recv = microtime() - PING_TIMEOUT - 1;  // uplink 0 silent
    Pkt p = udp(A("10.82.0.1"), 5555, REMOTE, 7000);
    EXPECT_EQ(fwd(p, -2, 1).link, -1);
    Out o = fwd(p, -2, 3);
    EXPECT_EQ(o.link, 1);
    EXPECT_EQ(o.s, A("10.81.1.1"));
}

namespace {
struct CtrlCall {
    int fd;
    unsigned long request;
    uint8_t buf[QLN_CTRL_BUF_LEN];
};
std::vector<CtrlCall> ctrl_calls;
int record_ctrl(int fd, unsigned long request, void *buf) {
    CtrlCall c{fd, request, {}};
    memcpy(c.buf, buf, QLN_CTRL_BUF_LEN);
    ctrl_calls.push_back(c);
    return 0;
}
}  // namespace

// A new TCP or UDP translation over an uplink of the maker's driver, for a
// flow from a driver device, is announced once with the reply tuple.
TEST_F(Nat, DriverAnnouncementOfNewTranslations) {
    const QLN_CTRL_CALL saved = qln_ctrl_call;
    qln_ctrl_call = record_ctrl;
    tun_fd = 42;
    tun_pool[0].quillon_id = 5;
    qln_links[0].tun = 0;

    Pkt syn = tcp(A("10.82.0.1"), 6000, REMOTE, 443, SYN);
    Out o = fwd(syn, 3, 255);
    ASSERT_EQ(o.link, 0);
    ASSERT_EQ(ctrl_calls.size(), 1u);
    const CtrlCall &c = ctrl_calls[0];
    EXPECT_EQ(c.fd, 42);
    EXPECT_EQ(c.request, (unsigned long)QLN_IOCTL_CTRL);
    const uint8_t *r = c.buf + 1;
    EXPECT_EQ(c.buf[0], 34);
    EXPECT_EQ(r[0], QLN_IFACE_CMD_SET_NAT_REQ);
    EXPECT_EQ(r[1], 3);  // id_src: the flow's device
    EXPECT_EQ(r[2], 5);  // id_dst: the uplink's device
    EXPECT_EQ(r[3], 6);
    uint32_t a[4];
    memcpy(a, r + 4, 16);
    EXPECT_EQ(a[0], A("10.82.0.1"));
    EXPECT_EQ(a[1], REMOTE);
    EXPECT_EQ(a[2], REMOTE);
    EXPECT_EQ(a[3], NAT_ADDR);
    uint16_t p[7];
    memcpy(p, r + 20, 14);  // little-endian fields
    EXPECT_EQ(p[0], 6000);
    EXPECT_EQ(p[1], 443);
    EXPECT_EQ(p[2], 443);
    EXPECT_EQ(p[3], o.sp);
    EXPECT_EQ(p[4], 10);  // exp_ts: the SYN's lifetime
    EXPECT_EQ(p[5], 10);  // extend_ts
    EXPECT_EQ(p[6], 1);   // inform_ts

    // Not announced: an existing translation, ICMP, other protocols, a flow
    // from a device of the ordinary driver, an uplink without a driver id.
    Pkt ack = tcp(A("10.82.0.1"), 6000, REMOTE, 443, ACK);
    fwd(ack, 3, 255);
    Pkt ping = icmp(A("10.82.0.1"), REMOTE, 9);
    ASSERT_EQ(fwd(ping, 3, 255).link, 0);
    Pkt gre = other(A("10.82.0.1"), REMOTE, 47);
    ASSERT_EQ(fwd(gre, 3, 255).link, 0);
    Pkt u1 = udp(A("10.82.0.1"), 6001, REMOTE, 53);
    ASSERT_EQ(fwd(u1, -1, 255).link, 0);
    EXPECT_EQ(ctrl_calls.size(), 1u);
    tun_pool[0].quillon_id = -1;
    Pkt u2 = udp(A("10.82.0.1"), 6002, REMOTE, 53);
    ASSERT_EQ(fwd(u2, 3, 255).link, 0);
    EXPECT_EQ(ctrl_calls.size(), 1u);
    // A UDP flow is announced with its own lifetime.
    tun_pool[0].quillon_id = 5;
    Pkt u3 = udp(A("10.82.0.1"), 6003, REMOTE, 53);
    ASSERT_EQ(fwd(u3, 0, 255).link, 0);
    ASSERT_EQ(ctrl_calls.size(), 2u);
    EXPECT_EQ(ctrl_calls[1].buf[1 + 3], 17);
    uint16_t exp;
    memcpy(&exp, ctrl_calls[1].buf + 1 + 28, 2);
    EXPECT_EQ(exp, 180);
    qln_ctrl_call = saved;
}

// ---------------------------------------------------------------------------
// Rewrite.  Checksums are verified with the fixtures' own RFC 1071 sum.

namespace {
Bytes tcp_bytes(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp, size_t n, Bytes ip_options = {},
                Bytes tcp_options = {}) {
    pb::Ip ip;
    ip.src = s;
    ip.dst = d;
    ip.proto = 6;
    ip.options = std::move(ip_options);
    pb::Tcp t;
    t.sport = sp;
    t.dport = dp;
    t.flags = ACK | PSH;
    t.seq = 0x01020304;
    t.ack = 0x0A0B0C0D;
    t.options = std::move(tcp_options);
    return pb::tcp(ip, t, pb::payload_bytes(n, 7));
}
}  // namespace

TEST(PerformNat, RewritesAddressesPortsAndChecksums) {
    struct Row {
        const char *name;
        Bytes pkt;
    } rows[] = {
        {"tcp, no payload", tcp_bytes(A("10.82.0.1"), 5555, REMOTE, 80, 0)},
        {"tcp, odd payload", tcp_bytes(A("10.82.0.1"), 5555, REMOTE, 80, 1001)},
        {"tcp, even payload, options", tcp_bytes(A("10.82.0.1"), 5555, REMOTE, 80, 1400, {}, pb::syn_options(1460))},
        {"tcp behind IP options", tcp_bytes(A("10.82.0.1"), 5555, REMOTE, 80, 33, {1, 1, 1, 0})},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b = r.pkt;
        b.resize(b.size() + 5, 0xEE);  // bytes behind the packet are not part of it
        IP_ETH_INFO pi;
        ASSERT_EQ(process_ip_pkt(b.data(), (int)b.size(), &pi, 0), 6);
        ASSERT_EQ(Perform_NAT(&pi, b.data(), (int)b.size(), NAT_ADDR, A("10.99.0.77"), 40017, 8080), 1);
        int ihl = (b[0] & 15) * 4;
        EXPECT_TRUE(pb::ref_ipv4_header_ok(b.data()));
        EXPECT_TRUE(pb::ref_l4_checksum_ok(b.data()));
        EXPECT_EQ(pb::be32(b.data() + 12), pb::be32((const uint8_t *)&NAT_ADDR));
        uint32_t d = A("10.99.0.77");
        EXPECT_EQ(pb::be32(b.data() + 16), pb::be32((const uint8_t *)&d));
        EXPECT_EQ(pb::be16(b.data() + ihl), 40017);
        EXPECT_EQ(pb::be16(b.data() + ihl + 2), 8080);
        // Everything else is as it was.
        Bytes expect = r.pkt;
        memcpy(expect.data() + 10, b.data() + 10, 10);             // checksum and addresses
        memcpy(expect.data() + ihl, b.data() + ihl, 4);            // ports
        memcpy(expect.data() + ihl + 16, b.data() + ihl + 16, 2);  // TCP checksum
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), b.begin()));
        EXPECT_EQ(b.back(), 0xEE);
    }

    // UDP: ports written, checksum 0 (none).
    pb::Ip ip;
    ip.src = A("10.82.0.1");
    ip.dst = REMOTE;
    Bytes u = pb::udp(ip, 5555, 53, pb::payload_bytes(40));
    IP_ETH_INFO pi;
    process_ip_pkt(u.data(), (int)u.size(), &pi, 0);
    ASSERT_EQ(Perform_NAT(&pi, u.data(), (int)u.size(), NAT_ADDR, REMOTE, 40001, 53), 1);
    EXPECT_TRUE(pb::ref_ipv4_header_ok(u.data()));
    EXPECT_EQ(pb::be16(u.data() + 20), 40001);
    EXPECT_EQ(pb::be16(u.data() + 22), 53);
    EXPECT_EQ(pb::be16(u.data() + 26), 0);

    // ICMP and other protocols: addresses only, the rest untouched.
    struct Other {
        const char *name;
        Bytes pkt;
    } others[] = {
        {"icmp echo", pb::icmp_echo(
                          [] {
                              pb::Ip i;
                              i.src = A("10.82.0.1");
                              i.dst = REMOTE;
                              i.proto = 1;
                              return i;
                          }(),
                          8, 0x77, 3, pb::payload_bytes(16))},
        {"gre", pb::ipv4(
                    [] {
                        pb::Ip i;
                        i.src = A("10.82.0.1");
                        i.dst = REMOTE;
                        i.proto = 47;
                        return i;
                    }(),
                    pb::payload_bytes(24))},
    };
    for (Other &o : others) {
        SCOPED_TRACE(o.name);
        Bytes b = o.pkt;
        process_ip_pkt(b.data(), (int)b.size(), &pi, 0);
        ASSERT_EQ(Perform_NAT(&pi, b.data(), (int)b.size(), NAT_ADDR, REMOTE, 1, 2), 1);
        EXPECT_TRUE(pb::ref_ipv4_header_ok(b.data()));
        EXPECT_TRUE(std::equal(o.pkt.begin() + 20, o.pkt.end(), b.begin() + 20));
        EXPECT_EQ(memcmp(b.data() + 12, &NAT_ADDR, 4), 0);
    }
}

// Fragments: the ports of a fragment are not known to the look-up and later
// fragments carry none, so only the IP header is rewritten; the first
// fragment of a UDP datagram says "no checksum".
TEST(PerformNat, FragmentsGetTheirAddressesOnly) {
    pb::Ip ip;
    ip.src = A("10.82.0.1");
    ip.dst = REMOTE;
    std::vector<Bytes> frags = pb::fragment(pb::udp(ip, 5555, 7000, pb::payload_bytes(100)), 48);
    ASSERT_GE(frags.size(), 2u);
    for (size_t i = 0; i < frags.size(); i++) {
        SCOPED_TRACE(i);
        Bytes b = frags[i];
        IP_ETH_INFO pi;
        EXPECT_EQ(process_ip_pkt(b.data(), (int)b.size(), &pi, 0), 256);
        ASSERT_EQ(Perform_NAT(&pi, b.data(), (int)b.size(), NAT_ADDR, REMOTE, 0, 0), 1);
        EXPECT_TRUE(pb::ref_ipv4_header_ok(b.data()));
        EXPECT_EQ(memcmp(b.data() + 12, &NAT_ADDR, 4), 0);
        if (i == 0) {
            EXPECT_EQ(pb::be16(b.data() + 20), 5555) << "ports kept";
            EXPECT_EQ(pb::be16(b.data() + 22), 7000);
            EXPECT_EQ(pb::be16(b.data() + 26), 0);
            EXPECT_TRUE(std::equal(frags[i].begin() + 28, frags[i].end(), b.begin() + 28));
        } else {
            EXPECT_TRUE(std::equal(frags[i].begin() + 20, frags[i].end(), b.begin() + 20)) << "payload untouched";
        }
    }
}

// Packets too short for their own headers are left as they are.
TEST(PerformNat, MalformedPacketsAreNotTouched) {
    Bytes good = tcp_bytes(A("10.82.0.1"), 5555, REMOTE, 80, 10);
    struct Row {
        const char *name;
        Bytes pkt;
        int len;  // -1: the whole vector
    } rows[] = {
        {"shorter than an IP header", Bytes(good.begin(), good.begin() + 19), -1},
        {"IHL below 5",
         [&] {
             Bytes b = good;
             b[0] = 0x44;
             return b;
         }(),
         -1},
        {"IHL beyond the length",
         [&] {
             Bytes b = good;
             b[0] = 0x4F;
             return b;
         }(),
         40},
        {"total length beyond the buffer", good, (int)good.size() - 1},
        {"tcp header cut",
         [&] {
             Bytes b = good;
             pb::put16(b.data() + 2, 20 + 12);
             return b;
         }(),
         -1},
        {"udp header cut",
         [&] {
             pb::Ip ip;
             ip.src = A("10.82.0.1");
             ip.dst = REMOTE;
             Bytes b = pb::udp(ip, 1, 2, {});
             pb::put16(b.data() + 2, 20 + 4);
             return b;
         }(),
         -1},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b = r.pkt;
        int len = r.len < 0 ? (int)b.size() : r.len;
        IP_ETH_INFO pi;
        EXPECT_EQ(Perform_NAT(&pi, b.data(), len, NAT_ADDR, REMOTE, 1, 2), 0);
        EXPECT_EQ(b, r.pkt);
    }
}

// ---------------------------------------------------------------------------
// Against a naive reference: a flat list of every translation ever made with
// its two expiry times, scanned linearly.  A random workload of forward
// packets, replies and clock jumps runs through both, in epochs that start
// both from empty tables.
//
// The workload's flows sit in distinct forward buckets (chosen so), so the
// engine never overwrites one flow's entry with another's; the model then
// predicts exactly: which packets create, the translated tuple of every known
// flow, when the source port is kept, which replies are translated and to
// which host and device.  A drawn port is checked to lie in the range and to
// be unused by any live translation towards the same destination.

namespace {
struct MFlow {
    uint32_t src, dst;
    uint16_t sp, dp;
};
struct MTrans {
    MFlow f;
    uint16_t port_nat;
    uint32_t fwd_ts, bwd_ts;
    int nat_id;
};
}  // namespace

TEST_F(Nat, AgreesWithNaiveReferenceOnRandomWorkload) {
    std::mt19937 g(2024);
    std::vector<uint16_t> perm(65536);
    for (int i = 0; i < 65536; i++) perm[i] = (uint16_t)i;
    std::shuffle(perm.begin(), perm.end(), g);
    for (int i = 0; i < 65536; i++) rnd16[i] = perm[i];
    // Candidates whose forward bucket is already taken by an earlier one are left out.
    std::vector<MFlow> flows;
    std::set<uint16_t> buckets;
    for (uint8_t h = 1; h <= 8; h++)
        for (uint16_t sp : {5555, 5556, 6000, 6001})
            for (uint32_t dst : {REMOTE, A("10.99.0.10")})
                for (uint16_t dp : {7000, 53}) {
                    MFlow f = {pb::ip4(10, 82, 0, h), dst, sp, dp};
                    if (buckets.insert(get_hash(f.src, f.dst, f.sp, f.dp)).second) flows.push_back(f);
                }
    ASSERT_GE(flows.size(), 64u);

    std::vector<MTrans> model;
    auto find_flow = [&](const MFlow &f) -> MTrans * {
        for (MTrans &t : model)
            if (t.f.src == f.src && t.f.dst == f.dst && t.f.sp == f.sp && t.f.dp == f.dp) return &t;
        return nullptr;
    };
    auto live_tuple = [&](uint32_t dst, uint16_t port, uint16_t dp) {
        for (const MTrans &t : model)
            if (t.bwd_ts >= now_s() && t.f.dst == dst && t.port_nat == port && t.f.dp == dp) return true;
        return false;
    };
    const uint8_t kinds[] = {0, SYN, ACK, FIN | ACK, RST, ACK | PSH};  // 0: UDP
    auto make = [&](uint32_t s, uint16_t sp, uint32_t d, uint16_t dp, uint8_t kind) {
        return kind == 0 ? udp(s, sp, d, dp) : tcp(s, sp, d, dp, kind);
    };
    auto lifetime = [](uint8_t kind) { return (kind & (SYN | FIN | RST)) ? 10u : 180u; };

    int created = 0, refused = 0, kept = 0, drawn = 0, replies = 0, unknown_replies = 0;
    for (int step = 0; step < 20000; step++) {
        // Epochs: both start empty again, so every flow is created many times.
        if (step % 2000 == 0) {
            nat_reset_for_test();
            model.clear();
        }
        // No two live translations share a translated tuple.
        std::set<std::tuple<uint32_t, uint16_t, uint16_t>> live;
        for (const MTrans &t : model)
            if (t.bwd_ts >= now_s()) {
                ASSERT_TRUE(live.insert({t.f.dst, t.port_nat, t.f.dp}).second) << step;
            }

        const uint32_t op = g() % 100;
        if (op < 10) {
            advance_s(g() % 200);
            continue;
        }
        if (op < 60) {
            const MFlow &f = flows[g() % flows.size()];
            const uint8_t kind = kinds[g() % 6];
            const int nat_id = (g() & 1) ? -1 : -2;
            Pkt p = make(f.src, f.sp, f.dst, f.dp, kind);
            Out o = fwd(p, nat_id, 255);
            MTrans *m = find_flow(f);
            if (m) {
                ASSERT_EQ(o.link, 0) << step;
                ASSERT_EQ(o.sp, m->port_nat) << step;
                m->fwd_ts = now_s() + lifetime(kind);
            } else if (kind != 0 && kind != SYN) {
                ASSERT_EQ(o.link, -1) << step;
                refused++;
            } else {
                ASSERT_EQ(o.link, 0) << step;
                if (!live_tuple(f.dst, f.sp, f.dp)) {
                    ASSERT_EQ(o.sp, f.sp) << step << ": a free port is kept";
                    kept++;
                } else {
                    ASSERT_GE(o.sp, 40000) << step;
                    ASSERT_LT(o.sp, 40100) << step;
                    ASSERT_FALSE(live_tuple(f.dst, o.sp, f.dp)) << step << ": drawn port already in use";
                    drawn++;
                }
                model.push_back({f, o.sp, now_s() + lifetime(kind), now_s() + lifetime(kind), nat_id});
                created++;
            }
            if (o.link == 0) {
                ASSERT_EQ(o.s, NAT_ADDR);
                ASSERT_EQ(o.d, f.dst);
                ASSERT_EQ(o.dp, f.dp);
            }
            continue;
        }
        // A reply: mostly to a translated tuple, sometimes to a random one.
        const uint8_t kind = kinds[g() % 6];
        uint32_t rsrc;
        uint16_t rsp, rdp;
        if (!model.empty() && op < 92) {
            const MTrans &t = model[g() % model.size()];
            rsrc = t.f.dst;
            rsp = t.f.dp;
            rdp = t.port_nat;
        } else {
            rsrc = (g() & 1) ? REMOTE : A("10.99.0.10");
            rsp = (g() & 1) ? 7000 : 53;
            rdp = (uint16_t)(40000 + g() % 100);
        }
        Pkt r = make(rsrc, rsp, NAT_ADDR, rdp, kind);
        Out o = rev(r);
        // While the newest translation of this tuple is live, a reply must
        // find exactly it.  Once it has lapsed its entry may have been reused
        // by another tuple: the reply then finds nothing or an older
        // translation of the same tuple.
        MTrans *newest = nullptr;
        for (MTrans &t : model)
            if (t.f.dst == rsrc && t.f.dp == rsp && t.port_nat == rdp) newest = &t;
        if (!newest) {
            ASSERT_EQ(o.link, -1) << step;
            ASSERT_EQ(o.nat_id, -1) << step;
            unknown_replies++;
            continue;
        }
        MTrans *hit = newest;
        if (newest->bwd_ts < now_s()) {
            if (o.link == -1) continue;
            hit = nullptr;
            for (MTrans &t : model)
                if (t.f.dst == rsrc && t.f.dp == rsp && t.port_nat == rdp && t.f.src == o.d && t.f.sp == o.dp) hit = &t;
            ASSERT_NE(hit, nullptr) << step;
        }
        ASSERT_EQ(o.link, 0) << step;
        ASSERT_EQ(o.d, hit->f.src) << step;
        ASSERT_EQ(o.dp, hit->f.sp) << step;
        ASSERT_EQ(o.s, rsrc) << step;
        ASSERT_EQ(o.sp, rsp) << step;
        ASSERT_EQ(o.nat_id, hit->nat_id) << step;
        hit->bwd_ts = now_s() + lifetime(kind);
        replies++;
    }
    // The workload exercised every branch.
    EXPECT_GT(created, 500);
    EXPECT_GT(refused, 50);
    EXPECT_GT(kept, 200);
    EXPECT_GT(drawn, 100);
    EXPECT_GT(replies, 200);
    EXPECT_GT(unknown_replies, 20);
}

// Two threads creating and looking up flows that compete for the same
// translated tuples: every answer stays consistent with the tables.
TEST_F(Nat, ConcurrentCreationKeepsTranslatedTuplesDistinct) {
    std::mt19937 g(9);
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)g();
    struct Arg {
        int base;
        std::vector<std::pair<uint32_t, uint16_t>> made;  // original host, translated port
    } args[2] = {{0, {}}, {1, {}}};
    auto body = [](void *p) -> void * {
        Arg *a = (Arg *)p;
        for (int h = 0; h < 200; h++) {
            uint32_t src = pb::ip4(10, 82, (uint8_t)(10 + a->base), (uint8_t)h);
            Pkt pk = udp(src, 5555, REMOTE, 7000);
            Out o = fwd(pk);
            if (o.link == 0) a->made.push_back({src, o.sp});
        }
        return nullptr;
    };
    pthread_t t[2];
    for (int i = 0; i < 2; i++) pthread_create(&t[i], nullptr, body, &args[i]);
    for (int i = 0; i < 2; i++) pthread_join(t[i], nullptr);
    std::set<uint16_t> ports;
    size_t made = 0;
    for (Arg &a : args)
        for (auto &m : a.made) {
            made++;
            EXPECT_TRUE(ports.insert(m.second).second) << "port " << m.second << " given twice";
            Pkt reply = udp(REMOTE, 7000, NAT_ADDR, m.second);
            EXPECT_EQ(rev(reply).d, m.first);
        }
    // The range holds 100 ports plus the kept one; every one of them was handed out once.
    EXPECT_GE(made, 90u);
    EXPECT_LE(made, 101u);
}

// ---------------------------------------------------------------------------
// The NAT device reader's per-packet step, with a socket pair as the uplink.

TEST_F(Nat, NatDevicePacketIsTranslatedAndWrittenToTheUplink) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
    tun_pool[0].fd = sp[0];
    tun_pool[0].link_type = LINK_TYPE_TUN;
    max_tun = 1;
    qln_links[0].tun = 0;
    AIO_MODE = 0;

    uint8_t storage[2048];
    auto run = [&](const Bytes &pkt) {
        memcpy(storage + 14, pkt.data(), pkt.size());
        IP_ETH_INFO pi;
        return Process_NAT_Packet(storage + 14, (int)pkt.size(), &pi);
    };
    pb::Ip ip;
    ip.src = A("10.82.0.1");
    ip.dst = REMOTE;
    Bytes pkt = pb::udp(ip, 5555, 7000, pb::payload_bytes(30));
    float up0 = qln_links[0].upload_speed;
    ASSERT_EQ(run(pkt), 1);
    uint8_t got[2048];
    int n = read_within(sp[1], got, sizeof(got));
    ASSERT_EQ(n, (int)pkt.size());
    EXPECT_TRUE(pb::ref_ipv4_header_ok(got));
    EXPECT_EQ(memcmp(got + 12, &NAT_ADDR, 4), 0);
    EXPECT_EQ(pb::be16(got + 20), 5555);
    EXPECT_TRUE(std::equal(pkt.begin() + 28, pkt.end(), got + 28));
    EXPECT_FLOAT_EQ(qln_links[0].upload_speed, up0 + pkt.size());

    // Dropped: a 19-byte read, something that is not IPv4, a TCP segment
    // without translation, an uplink that cannot send.
    Bytes v6(60, 0);
    v6[0] = 0x60;
    EXPECT_EQ(run(Bytes(pkt.begin(), pkt.begin() + 19)), 0);
    EXPECT_EQ(run(v6), 0);
    EXPECT_EQ(run(tcp(A("10.82.0.1"), 6000, REMOTE, 80, ACK).b), 0);
    qln_links[0].link_type = LINK_TYPE_TAP;  // no gateway MAC known
    EXPECT_EQ(run(udp(A("10.82.0.1"), 5556, REMOTE, 7000).b), 0);
    qln_links[0].gw_mac = 0x112233445566ULL;
    qln_links[0].link_type = LINK_TYPE_TUN;
    qln_links[0].local_address = 0;
    EXPECT_EQ(run(udp(A("10.82.0.1"), 5557, REMOTE, 7000).b), 0);
    EXPECT_EQ(read_within(sp[1], got, sizeof(got), 100), -1);
}

// ---------------------------------------------------------------------------
// Through the kernel.  Two network namespaces made by this test process:
//
//   local side (namespace B)                 uplink side (namespace A)
//   client sockets 10.82.0.1, .2             server sockets on 10.99.0.9 (lo)
//        | route 10.99.0.0/24                     ^ the kernel answers probes too
//   bhnat0 (TUN) == nat_fd                   bhnw0 (TUN uplink, 10.81.0.254/24)
//        |                                        ^ 10.81.0.1 (the uplink's local
//        +--> Thread_Main_NAT --> QLN_LINK::write-+   address) routes into bhnw0
//   replies: Thread_TUN_Recv(bhnw0) --> reverse translation --> nat_fd
//
// The uplink is made alive by the real probe thread.  The kernel checks
// every checksum of what braidhub writes, in both directions.

namespace {
int open_ns() { return open("/proc/self/ns/net", O_RDONLY); }

struct sockaddr_in sin_of(const char *addr, uint16_t port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(addr);
    return a;
}

void start_detached(void *(*body)(void *), void *arg) {
    pthread_t t;
    pthread_create(&t, nullptr, body, arg);
    pthread_detach(t);
}
}  // namespace

TEST(NatEndToEnd, NatDeviceTrafficLeavesTranslatedAndRepliesComeBack) {
    REQUIRE_PRIVATE_NETNS();  // namespace A: the uplink side
    const int ns_a = open_ns();
    ASSERT_GE(ns_a, 0);
    fill_expiry_table();
    sh("sysctl -w net.ipv4.conf.all.rp_filter=0");
    sh("sysctl -w net.ipv4.conf.default.rp_filter=0");
    ASSERT_EQ(sh("ip addr add 10.99.0.9/32 dev lo"), 0);
    testing::internal::CaptureStdout();
    const int t = Set_TUN("bhnw0", "10.81.0.254", "255.255.255.0");
    ASSERT_GE(t, 0);
    char local_ports[] = "40000:40100";
    ASSERT_EQ(Set_Link(t, "10.81.0.1", nullptr, local_ports, "0.0.0.0", "0", "both", "normal", "bhnw0"), 1);
    testing::internal::GetCapturedStdout();
    ICMP_SERVERS[0] = A("10.99.0.9");
    ICMP_SERVERS[1] = 0;
    PING_ICMP_INTERVAL = 200000;
    AIO_MODE = 0;

    // Namespace B: the local side behind the NAT device.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    const int ns_b = open_ns();
    ASSERT_GE(ns_b, 0);
    sh("ip link set lo up");
    sh("sysctl -w net.ipv4.conf.all.rp_filter=0");
    sh("sysctl -w net.ipv4.conf.default.rp_filter=0");
    nat_fd = test_open_tuntap("bhnat0", false);
    ASSERT_GE(nat_fd, 0);
    ASSERT_EQ(sh("ip addr add 10.82.0.1/24 dev bhnat0"), 0);
    ASSERT_EQ(sh("ip addr add 10.82.0.2/24 dev bhnat0"), 0);
    ASSERT_EQ(sh("ip link set bhnat0 up"), 0);
    ASSERT_EQ(sh("ip route add 10.99.0.0/24 dev bhnat0"), 0);
    int c1 = bound_socket(SOCK_DGRAM, "10.82.0.1", 5555);
    int c2 = bound_socket(SOCK_DGRAM, "10.82.0.2", 5555);
    int ct = bound_socket(SOCK_STREAM, "10.82.0.1", 6001);
    ASSERT_TRUE(c1 >= 0 && c2 >= 0 && ct >= 0);

    ASSERT_EQ(setns(ns_a, CLONE_NEWNET), 0);
    int su = bound_socket(SOCK_DGRAM, "10.99.0.9", 7000);
    int sl = bound_socket(SOCK_STREAM, "10.99.0.9", 7001);
    ASSERT_TRUE(su >= 0 && sl >= 0);
    ASSERT_EQ(listen(sl, 4), 0);

    start_detached(Thread_TUN_Recv, (void *)(long)t);
    start_detached(Thread_Main_NAT, nullptr);
    start_detached(Thread_ICMP_Probe, nullptr);
    ASSERT_TRUE(eventually([] { return qln_links[0].icmp_last_ping_recv != 0; }, 5000)) << "probe answered";
    EXPECT_LT(qln_links[0].icmp_ping_time, 1000000u);

    // UDP: the first host keeps its port, the second gets one from the range;
    // each reply reaches the host that sent the request.
    struct Row {
        int sock;
        const char *msg;
        bool port_kept;
    } rows[] = {{c1, "from host one", true}, {c2, "from host two", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.msg);
        struct sockaddr_in dst = sin_of("10.99.0.9", 7000);
        ASSERT_EQ(sendto(r.sock, r.msg, strlen(r.msg), 0, (struct sockaddr *)&dst, sizeof(dst)),
                  (ssize_t)strlen(r.msg));
        char b[256];
        struct sockaddr_in from;
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(su, b, sizeof(b), 0, (struct sockaddr *)&from, &fl);
        ASSERT_EQ(n, (ssize_t)strlen(r.msg));
        EXPECT_EQ(std::string(b, n), r.msg);
        EXPECT_EQ(from.sin_addr.s_addr, A("10.81.0.1")) << "source translated to the uplink's address";
        uint16_t port = ntohs(from.sin_port);
        if (r.port_kept) {
            EXPECT_EQ(port, 5555);
        } else {
            EXPECT_GE(port, 40000);
            EXPECT_LT(port, 40100);
        }
        std::string answer = std::string("re: ") + r.msg;
        ASSERT_EQ(sendto(su, answer.data(), answer.size(), 0, (struct sockaddr *)&from, fl), (ssize_t)answer.size());
        n = recvfrom(r.sock, b, sizeof(b), 0, (struct sockaddr *)&from, &fl);
        ASSERT_EQ(n, (ssize_t)answer.size());
        EXPECT_EQ(std::string(b, n), answer);
        EXPECT_EQ(from.sin_addr.s_addr, A("10.99.0.9"));
        EXPECT_EQ(ntohs(from.sin_port), 7000);
    }

    // TCP: the handshake and data both ways pass the kernel's checksum checks.
    struct sockaddr_in dst = sin_of("10.99.0.9", 7001);
    ASSERT_EQ(connect(ct, (struct sockaddr *)&dst, sizeof(dst)), 0) << strerror(errno);
    struct sockaddr_in peer;
    socklen_t pl = sizeof(peer);
    int sa = accept(sl, (struct sockaddr *)&peer, &pl);
    ASSERT_GE(sa, 0);
    EXPECT_EQ(peer.sin_addr.s_addr, A("10.81.0.1"));
    EXPECT_EQ(ntohs(peer.sin_port), 6001);
    std::string up(3000, 'u'), down(5000, 'd');
    ASSERT_EQ(send(ct, up.data(), up.size(), 0), (ssize_t)up.size());
    std::string got;
    char b[8192];
    for (int i = 0; i < 50 && got.size() < up.size(); i++) {
        ssize_t n = recv(sa, b, sizeof(b), 0);
        if (n <= 0) break;
        got.append(b, n);
    }
    EXPECT_EQ(got, up);
    ASSERT_EQ(send(sa, down.data(), down.size(), 0), (ssize_t)down.size());
    got.clear();
    for (int i = 0; i < 50 && got.size() < down.size(); i++) {
        ssize_t n = recv(ct, b, sizeof(b), 0);
        if (n <= 0) break;
        got.append(b, n);
    }
    EXPECT_EQ(got, down);
    EXPECT_GT(qln_links[0].upload_speed, 3000.0f);
    EXPECT_GT(qln_links[0].download_speed, 5000.0f);
    close(sa);
    close(ct);
}

// The receive loop translates replies back whenever translations may exist:
// with IP rules alone (no NAT device, no domain rules) the reply to a flow a
// rule sent out through an uplink reaches the TUN device; with no rules and
// no NAT device it is not looked up at all.
//
//   kernel 10.81.0.254:7000 --route 10.81.0.0/24--> bhnr0 (uplink 10.81.0.1)
//     --> Thread_TUN_Recv --> reverse translation --> tun_fd (a socket pair)
TEST(NatReceiveLoop, RepliesTranslatedWithIpRulesAlone) {
    REQUIRE_PRIVATE_NETNS();
    fill_expiry_table();
    sh("sysctl -w net.ipv4.conf.all.rp_filter=0");
    testing::internal::CaptureStdout();
    const int t = Set_TUN("bhnr0", "10.81.0.254", "255.255.255.0");
    ASSERT_GE(t, 0);
    ASSERT_EQ(Set_Link(t, "10.81.0.1", nullptr, "40000:40100", "0.0.0.0", "0", "both", "normal", "bhnr0"), 1);
    testing::internal::GetCapturedStdout();
    qln_links[0].icmp_last_ping_recv = microtime();
    AIO_MODE = 0;
    int tp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tp), 0);
    tun_fd = tp[0];
    nat_fd = -1;
    max_dns_rules = 0;
    max_ip_rules = 0;
    start_detached(Thread_TUN_Recv, (void *)(long)t);

    // The flow a rule would have sent out: from the TUN device, via uplink 0.
    Pkt p = udp(A("10.82.0.1"), 5555, A("10.81.0.254"), 7000);
    Out o = fwd(p, quillon_tun_id, 1);
    ASSERT_EQ(o.link, 0);
    ASSERT_EQ(o.sp, 5555);
    int s = bound_socket(SOCK_DGRAM, "10.81.0.254", 7000);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = sin_of("10.81.0.1", 5555);

    struct Row {
        const char *name;
        uint32_t ip_rules;
        bool translated;
    } rows[] = {{"no rules, no NAT device", 0, false}, {"one IP rule", 1, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        __atomic_store_n(&max_ip_rules, (int)r.ip_rules, __ATOMIC_RELAXED);  // read on the receive thread
        ASSERT_EQ(sendto(s, "answer", 6, 0, (struct sockaddr *)&to, sizeof(to)), 6);
        uint8_t b[2048];
        int n = read_within(tp[1], b, sizeof(b), r.translated ? 2000 : 300);
        if (!r.translated) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, 20 + 8 + 6);
        EXPECT_TRUE(pb::ref_ipv4_header_ok(b));
        uint32_t src, dst;
        memcpy(&src, b + 12, 4);
        memcpy(&dst, b + 16, 4);
        EXPECT_EQ(src, A("10.81.0.254"));
        EXPECT_EQ(dst, A("10.82.0.1"));
        EXPECT_EQ(pb::be16(b + 20), 7000);
        EXPECT_EQ(pb::be16(b + 22), 5555);
        EXPECT_EQ(memcmp(b + 28, "answer", 6), 0);
    }
    close(s);
}
