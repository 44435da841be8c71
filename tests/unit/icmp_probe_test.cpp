// Uplink liveness probes: the echo request's bytes (checksums by the
// fixtures' own sum), the interval and the walk through ICMP_SERVERS, which
// answers count, the probe thread's gate, and a real round trip through a TUN
// uplink whose kernel answers inside the test's own namespace.
#include "local/icmp_probe.h"

#include <pthread.h>
#include <sys/socket.h>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/uplinks.h"
#include "devices_fixture.h"
#include "local/local_threads.h"
#include "local/nat.h"
#include "policy/ip_rules.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"

using pb::Bytes;

namespace {

const uint64_t T0 = 5000ULL * 1000000ULL;
uint32_t A(const char *s) { return inet_addr(s); }

// Uplink 0 on a socket pair: what it sends is read back from the other end.
class Probe : public ::testing::Test {
  protected:
    int sp[2] = {-1, -1};
    void SetUp() override {
        fake_clock_set(T0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
        tun_pool[0].fd = sp[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        max_tun = 1;
        AIO_MODE = 0;
        QLN_LINK &l = qln_links[0];
        l.tun = 0;
        l.link_type = LINK_TYPE_TUN;
        l.local_address = A("10.83.0.1");
        max_links = 1;
        ICMP_SERVERS[0] = A("10.99.0.9");
        ICMP_SERVERS[1] = A("10.99.0.10");
        ICMP_SERVERS[2] = 0;
        PING_ICMP_INTERVAL = 2000000;
    }
    void TearDown() override { fake_clock_release(); }
    // The next probe written to the uplink, or empty.
    Bytes sent(int timeout_ms = 200) {
        uint8_t b[2048];
        int n = read_within(sp[1], b, sizeof(b), timeout_ms);
        return n < 0 ? Bytes() : Bytes(b, b + n);
    }
};

// The answer a target gives to a probe: addresses swapped, type 0, same
// identifier, sequence number and payload.
Bytes answer_to(const Bytes &probe) {
    pb::Ip ip;
    memcpy(&ip.src, probe.data() + 16, 4);
    memcpy(&ip.dst, probe.data() + 12, 4);
    ip.proto = 1;
    Bytes payload(probe.begin() + 28, probe.end());
    return pb::icmp_echo(ip, 0, pb::be16(probe.data() + 24), pb::be16(probe.data() + 26), payload);
}

// Recomputes the ICMP checksum after a change.
void fix_icmp(Bytes &a) {
    a[22] = a[23] = 0;
    pb::put16(a.data() + 22, (uint16_t)~pb::ref_sum(a.data() + 20, a.size() - 20));
}

int take(int tun_index, Bytes pkt, uint64_t now) {
    IP_ETH_INFO info;
    process_ip_pkt(pkt.data(), (int)pkt.size(), &info, 0);
    return ICMP_Probe_Reply(tun_index, &info, pkt.data(), (int)pkt.size(), now);
}

}  // namespace

TEST_F(Probe, EchoRequestBytesIntervalAndServerWalk) {
    ASSERT_EQ(Send_ICMP_Probes(T0), 1);
    Bytes p = sent();
    ASSERT_EQ(p.size(), 36u);
    EXPECT_TRUE(pb::ref_ipv4_header_ok(p.data()));
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(pb::be16(p.data() + 2), 36);
    EXPECT_EQ(p[9], 1);
    EXPECT_EQ(p[8], 64);
    uint32_t src, dst;
    memcpy(&src, p.data() + 12, 4);
    memcpy(&dst, p.data() + 16, 4);
    EXPECT_EQ(src, A("10.83.0.1"));
    EXPECT_EQ(dst, A("10.99.0.9"));
    EXPECT_EQ(p[20], 8);  // echo request
    EXPECT_EQ(p[21], 0);
    EXPECT_EQ(pb::ref_sum(p.data() + 20, 16), 0xFFFFu) << "ICMP checksum";
    EXPECT_EQ(pb::be16(p.data() + 24), ICMP_PROBE_IDENT + 0);
    const uint16_t seq1 = pb::be16(p.data() + 26);
    uint64_t stamp = 0;
    for (int k = 0; k < 8; k++) stamp = (stamp << 8) | p[28 + k];
    EXPECT_EQ(stamp, T0);
    EXPECT_EQ(qln_links[0].icmp_last_ping_sent, T0);

    // Not due before PING_ICMP_INTERVAL; then the next server, and back to
    // the first at the end of the list.
    EXPECT_EQ(Send_ICMP_Probes(T0 + 1999999), 0);
    EXPECT_TRUE(sent(50).empty());
    const uint32_t expect[] = {A("10.99.0.10"), A("10.99.0.9"), A("10.99.0.10")};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Send_ICMP_Probes(T0 + 2000000ULL * (i + 1)), 1);
        Bytes q = sent();
        ASSERT_EQ(q.size(), 36u);
        memcpy(&dst, q.data() + 16, 4);
        EXPECT_EQ(dst, expect[i]);
        EXPECT_EQ(pb::be16(q.data() + 26), (uint16_t)(seq1 + i + 1));
    }

    // A full list of eight is walked whole before it starts again.
    for (int i = 0; i < 8; i++) ICMP_SERVERS[i] = pb::ip4(10, 99, 1, (uint8_t)(i + 1));
    icmp_probe_reset_for_test();
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(Send_ICMP_Probe(0, T0 + 100000000ULL + i), 1);
        Bytes q = sent();
        ASSERT_EQ(q.size(), 36u);
        EXPECT_EQ(q[19], (uint8_t)(i % 8 + 1)) << i;
    }
}

TEST_F(Probe, NothingSentWithoutTargetsOrFromAnUplinkThatCannotSend) {
    ICMP_SERVERS[0] = 0;
    EXPECT_EQ(Send_ICMP_Probes(T0), 0);
    ICMP_SERVERS[0] = A("10.99.0.9");
    qln_links[0].local_address = 0;
    EXPECT_EQ(Send_ICMP_Probes(T0), 0);
    qln_links[0].local_address = A("10.83.0.1");
    qln_links[0].link_type = LINK_TYPE_TAP;  // gateway MAC not known yet
    EXPECT_EQ(Send_ICMP_Probes(T0), 0);
    EXPECT_TRUE(sent(50).empty());
    EXPECT_EQ(Send_ICMP_Probe(1, T0), 0) << "no such uplink";
}

// Only the answer to the uplink's latest probe counts, once.
TEST_F(Probe, AnswersThatCountAndAnswersThatDoNot) {
    struct Row {
        const char *name;
        void (*spoil)(Bytes &ans, int *tun_index);
        bool counts;
    } rows[] = {
        {"the answer", [](Bytes &, int *) {}, true},
        {"other sequence number",
         [](Bytes &a, int *) {
             pb::put16(a.data() + 26, pb::be16(a.data() + 26) + 1);
             fix_icmp(a);
         },
         false},
        {"identifier of another uplink",
         [](Bytes &a, int *) {
             pb::put16(a.data() + 24, pb::be16(a.data() + 24) + 1);
             fix_icmp(a);
         },
         false},
        {"from another address",
         [](Bytes &a, int *) {
             a[15] ^= 1;
             pb::ref_fix_ipv4_checksum(a.data());
         },
         false},
        {"to another address",
         [](Bytes &a, int *) {
             a[19] ^= 1;
             pb::ref_fix_ipv4_checksum(a.data());
         },
         false},
        {"on another device", [](Bytes &, int *t) { *t = 1; }, false},
        {"an echo request",
         [](Bytes &a, int *) {
             a[20] = 8;
             fix_icmp(a);
         },
         false},
        {"bad ICMP checksum", [](Bytes &a, int *) { a[30] ^= 0xFF; }, false},
        {"cut short",
         [](Bytes &a, int *) {
             pb::put16(a.data() + 2, 24);
             pb::ref_fix_ipv4_checksum(a.data());
         },
         false},
        {"a fragment",
         [](Bytes &a, int *) {
             a[6] = 0x20;
             pb::ref_fix_ipv4_checksum(a.data());
         },
         false},
    };
    uint64_t t = T0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        t += 10000000;
        qln_links[0].icmp_last_ping_recv = 0;
        qln_links[0].icmp_ping_time = 0;
        ASSERT_EQ(Send_ICMP_Probe(0, t), 1);
        Bytes ans = answer_to(sent());
        int tun_index = 0;
        r.spoil(ans, &tun_index);
        EXPECT_EQ(take(tun_index, ans, t + 1500), r.counts ? 1 : 0);
        EXPECT_EQ(qln_links[0].icmp_last_ping_recv, r.counts ? t + 1500 : 0);
        EXPECT_EQ(qln_links[0].icmp_ping_time, r.counts ? 1500u : 0u);
    }

    // A second copy of the answer, and the answer to a probe that a newer one
    // has replaced, are not taken.
    t += 10000000;
    ASSERT_EQ(Send_ICMP_Probe(0, t), 1);
    Bytes first = answer_to(sent());
    EXPECT_EQ(take(0, first, t + 700), 1);
    EXPECT_EQ(take(0, first, t + 900), 0);
    EXPECT_EQ(qln_links[0].icmp_ping_time, 700u);
    ASSERT_EQ(Send_ICMP_Probe(0, t + 2000000), 1);
    Bytes second = answer_to(sent());
    EXPECT_EQ(take(0, first, t + 2000100), 0);
    EXPECT_EQ(take(0, second, t + 2000300), 1);
    EXPECT_EQ(qln_links[0].icmp_ping_time, 300u);
}

// The probe thread sends only while translations are in use: the NAT device
// is open or rules are loaded.
TEST_F(Probe, ThreadProbesOnlyWhileTranslationsAreInUse) {
    fake_clock_release();
    PING_ICMP_INTERVAL = 100000;
    nat_fd = -1;
    max_dns_rules = 0;
    max_ip_rules = 0;
    EXPECT_EQ(NAT_In_Use(), 0);
    pthread_t th;
    pthread_create(&th, nullptr, Thread_ICMP_Probe, nullptr);
    pthread_detach(th);
    EXPECT_TRUE(sent(400).empty());
    // Stores the probe thread reads: atomic, as its loads are.
    __atomic_store_n(&max_ip_rules, 1, __ATOMIC_RELAXED);  // one IP rule loaded
    EXPECT_EQ(NAT_In_Use(), 1);
    EXPECT_EQ(sent(1000).size(), 36u);
    __atomic_store_n(&max_ip_rules, 0, __ATOMIC_RELAXED);
    usleep(200000);
    for (int i = 0; i < 10 && !sent(0).empty(); i++) {
    }
    EXPECT_TRUE(sent(400).empty());
    __atomic_store_n(&max_dns_rules, 2, __ATOMIC_RELAXED);
    EXPECT_EQ(sent(1000).size(), 36u);
    __atomic_store_n(&max_dns_rules, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&nat_fd, 99, __ATOMIC_RELAXED);
    EXPECT_EQ(NAT_In_Use(), 1);
    EXPECT_EQ(sent(1000).size(), 36u);
}

// Through the kernel: a TUN uplink whose kernel side owns the probe target.
//
//   probe: uplink 10.83.0.1 --bhpw0--> kernel (10.83.0.254/24, 10.99.0.9 on lo)
//   answer: kernel --route 10.83.0.0/24--> bhpw0 --> Thread_TUN_Recv --> taken
TEST(ProbeKernel, RoundTripThroughATunUplinkMakesItAlive) {
    REQUIRE_PRIVATE_NETNS();
    sh("sysctl -w net.ipv4.conf.all.rp_filter=0");
    sh("sysctl -w net.ipv4.conf.default.rp_filter=0");
    ASSERT_EQ(sh("ip addr add 10.99.0.9/32 dev lo"), 0);
    testing::internal::CaptureStdout();
    int t = Set_TUN("bhpw0", "10.83.0.254", "255.255.255.0");
    ASSERT_GE(t, 0);
    ASSERT_EQ(Set_Link(t, "10.83.0.1", nullptr, "5000", "0.0.0.0", "0", "udp", "normal", "bhpw0"), 1);
    testing::internal::GetCapturedStdout();
    AIO_MODE = 0;
    // The first target does not exist in the namespace; the second is the kernel.
    ICMP_SERVERS[0] = A("10.99.0.77");
    ICMP_SERVERS[1] = A("10.99.0.9");
    ICMP_SERVERS[2] = 0;
    pthread_t th;
    pthread_create(&th, nullptr, Thread_TUN_Recv, (void *)(long)t);
    pthread_detach(th);
    usleep(100000);

    ASSERT_EQ(Send_ICMP_Probe(0, microtime()), 1);
    usleep(300000);
    EXPECT_EQ(qln_links[0].icmp_last_ping_recv, 0u) << "no answer from an absent target";
    if (microtime() > PING_TIMEOUT) {
        EXPECT_EQ(Check_Links_Availability(1), 0);
        EXPECT_EQ(Find_Best_NAT_Link(1), -1);
    }

    const uint64_t before = microtime();
    ASSERT_EQ(Send_ICMP_Probe(0, microtime()), 1);
    ASSERT_TRUE(eventually([] { return qln_links[0].icmp_last_ping_recv != 0; }, 3000));
    EXPECT_GE(qln_links[0].icmp_last_ping_recv, before);
    EXPECT_LT(qln_links[0].icmp_ping_time, 1000000u);
    EXPECT_EQ(Check_Links_Availability(1), 1);
    EXPECT_EQ(Find_Best_NAT_Link(1), 0);
}
