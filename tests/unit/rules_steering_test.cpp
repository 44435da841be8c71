// Steering by the rules file, end to end: the TUN reader with its rules and
// translation step, the uplink receive loops with their reverse translation,
// the probe thread that keeps the uplinks' liveness, and dispatch reading the
// DNS answers it passes to a client, all on real TUN devices in three network
// namespaces this test process makes for itself:
//
//   server side (namespace S)           uplink wan0 (namespace A)
//   sockets on 10.83.0.1                 198.18.0.7, 198.18.0.9, 10.84.9.9 on lo,
//     | routes 10.85/16, 198.18/15         a TCP listener on port 80
//   bht0 (TUN, tun_fd)                   wan0 (uplink TUN 10.84.0.254/24; its
//     |                                    local address 10.84.0.1 routes into it)
//     +-> Thread_Main_TUN -- rule --> QLN_LINK::write --+    ^
//     |      replies: Thread_TUN_Recv(wan0) -> reverse translation -> tun_fd
//     +-> Process_Packet -> the client's link -> socket pair ("the tunnel")
//                                        uplink wan1 (namespace C)
//                                        wan1 (uplink TUN 10.84.1.254/24, local
//                                        address 10.84.1.1); nothing answers its
//                                        probes until a test puts 10.84.9.9 there
//
// The probe target 10.84.9.9 is the only ICMP server.  The clock stands
// still (each uplink is probed once) until a test moves it on.  The client is
// admitted in-process; its one link writes into a socket pair, and the
// addresses the tests send to are learnt routes of that client, so whatever no
// rule takes is seen arriving there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bonding/routes.h"
#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/uplinks.h"
#include "devices_fixture.h"
#include "local/icmp_probe.h"
#include "local/local_threads.h"
#include "local/nat.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "runtime/definitions.h"
#include "runtime/globals.h"
#include "runtime/startup.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "support/test_sockets.h"
#include "tunnel/server.h"
#include "tunnel_fixture.h"

namespace {

using pb::Bytes;

const uint64_t NOW = 3000000000000ULL;  // us
const uint64_t CLIENT_ID = 0x7373737373737373ULL;
const uint32_t CLIENT_WAN = pb::ip4(192, 168, 44, 2);
const uint32_t CLIENT_TUN = pb::ip4(10, 83, 0, 2);  // the client's tunnel address, behind bht0
const uint32_t WAN0_ADDR = pb::ip4(10, 84, 0, 1);
const uint32_t WAN1_ADDR = pb::ip4(10, 84, 1, 1);
const uint16_t UDP_DPORT = 9999;

const char RULES[] =
    "# steering rules of the test: destination, then up to four groups in order of preference\n"
    "%.example.com   wan0\n"
    "198.18.0.9      drop\n"
    "10.85.1.0/24    wan0\n"
    "10.85.2.0/24    wan1       wan0\n"
    "10.85.3.0/24    wan1       bht0\n"
    "10.85.4.0/24    wan1\n"
    "10.85.5.0/24    drop\n"
    "10.85.6.0/24    wan1       drop\n"
    "10.85.7.0/24    wan1,wan0\n"
    "10.85.9.0/24    bhn0\n";

uint32_t A(const char *s) { return inet_addr(s); }

int open_ns() { return open("/proc/self/ns/net", O_RDONLY); }

void start_detached(void *(*body)(void *), void *arg) {
    pthread_t t;
    pthread_create(&t, nullptr, body, arg);
    pthread_detach(t);
}

struct sockaddr_in sin_of(uint32_t addr, uint16_t port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

uint16_t local_port(int s) {
    struct sockaddr_in a = {};
    socklen_t l = sizeof(a);
    getsockname(s, (struct sockaddr *)&a, &l);
    return ntohs(a.sin_port);
}

// --- DNS responses ----------------------------------------------------------

Bytes dns_name(const std::string &name) {
    Bytes b;
    size_t at = 0;
    while (at < name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        b.push_back((uint8_t)(dot - at));
        b.insert(b.end(), name.begin() + at, name.begin() + dot);
        at = dot + 1;
    }
    b.push_back(0);
    return b;
}

struct Rr {
    std::string owner;
    uint16_t type;  // 1 A, 5 CNAME
    Bytes data;
};
Rr a_record(const std::string &owner, uint32_t addr) {
    Bytes d(4);
    memcpy(d.data(), &addr, 4);
    return {owner, 1, d};
}
Rr cname(const std::string &owner, const std::string &target) { return {owner, 5, dns_name(target)}; }

// A standard response (flags 0x8180) to one IN A question.  An answer owned
// by the question's name points back at it, as resolvers write them.
Bytes dns_response(uint16_t id, const std::string &question, const std::vector<Rr> &answers) {
    Bytes m(12, 0);
    pb::put16(&m[0], id);
    pb::put16(&m[2], 0x8180);
    pb::put16(&m[4], 1);
    pb::put16(&m[6], (uint16_t)answers.size());
    Bytes q = dns_name(question);
    m.insert(m.end(), q.begin(), q.end());
    m.insert(m.end(), {0, 1, 0, 1});
    for (const Rr &r : answers) {
        Bytes owner = r.owner == question ? Bytes{0xC0, 12} : dns_name(r.owner);
        m.insert(m.end(), owner.begin(), owner.end());
        uint8_t fixed[10];
        pb::put16(fixed, r.type);
        pb::put16(fixed + 2, 1);
        pb::put32(fixed + 4, 300);
        pb::put16(fixed + 8, (uint16_t)r.data.size());
        m.insert(m.end(), fixed, fixed + 10);
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

// --- where packets went ------------------------------------------------------

// Where a packet went; EITHER_UPLINK is only an expectation (wan0 or wan1).
enum Sink { WAN0, WAN1, TUNNEL, DROPPED, EITHER_UPLINK };
const char *sink_name(int s) {
    static const char *names[] = {"wan0", "wan1", "the tunnel", "nowhere", "wan0 or wan1"};
    return s >= 0 && s <= EITHER_UPLINK ? names[s] : "?";
}

// One IP packet seen leaving by an uplink or arriving at the client.
struct Seen {
    Sink at;
    Bytes ip;
    int proto() const { return ip.size() >= 20 ? ip[9] : -1; }
    int ihl() const { return (ip[0] & 15) * 4; }
    uint32_t src() const {
        uint32_t a;
        memcpy(&a, &ip[12], 4);
        return a;
    }
    uint32_t dst() const {
        uint32_t a;
        memcpy(&a, &ip[16], 4);
        return a;
    }
    uint16_t sport() const { return pb::be16(&ip[ihl()]); }
    uint16_t dport() const { return pb::be16(&ip[ihl() + 2]); }
    bool syn() const { return proto() == 6 && (ip[ihl() + 13] & 0x12) == 0x02; }
    std::string udp_payload() const { return std::string(ip.begin() + ihl() + 8, ip.end()); }
};

class SteeringTest : public ::testing::Test {
  protected:
    int ns_s = -1, ns_c = -1;  // handles of namespaces S and C, to step back into
    int cap[2] = {-1, -1};     // packet sockets on wan0 (in A) and wan1 (in C)
    int tunnel[2] = {-1, -1};
    int listener = -1;  // TCP port 80 on every address of A
    int client_slot = -1;
    tf::TempDir dir;
    std::vector<Seen> seen;
    bool capturing_stdout = false;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(Init_System(), 1);  // hash table, rule store, locks, as at start-up
        fake_clock_set(NOW);
        for (int i = 0; i < 256; i++) nat_session_expire[i] = NAT_EXPIRE_DEFAULT;
        nat_session_expire[6] = NAT_EXPIRE_TCP;
        nat_session_expire[17] = NAT_EXPIRE_UDP;
        nat_session_expire[1] = NAT_EXPIRE_ICMP;
        AIO_MODE = 0;
        ICMP_SERVERS[0] = A("10.84.9.9");  // the only probe target, inside namespace A
        ICMP_SERVERS[1] = 0;
        PING_ICMP_INTERVAL = 200000;
        DISABLE_AUTO_ROUTE = 0;  // local packets may go to addresses learnt behind a client
        testing::internal::CaptureStdout();
        capturing_stdout = true;

        // Namespace A: uplink wan0, the hosts behind it, and its probe target.
        REQUIRE_PRIVATE_NETNS();
        kernel_quiet();
        ASSERT_EQ(Set_TUN("wan0", "10.84.0.254", "255.255.255.0"), 0);
        ASSERT_EQ(Set_Link(0, "10.84.0.1", nullptr, "20000:30000", "0.0.0.0", "0", "both", "normal", "wan0"), 1);
        sh("sysctl -w net.ipv6.conf.wan0.disable_ipv6=1");
        for (const char *a : {"198.18.0.7", "198.18.0.9", "10.84.9.9"})
            ASSERT_EQ(sh(std::string("ip addr add ") + a + "/32 dev lo"), 0) << a;
        listener = bound_socket(SOCK_STREAM, "0.0.0.0", 80);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(listen(listener, 8), 0);
        cap[0] = open_capture("wan0");
        ASSERT_GE(cap[0], 0);

        // Namespace C: uplink wan1, whose probes nothing answers yet.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ns_c = open_ns();
        ASSERT_GE(ns_c, 0);
        sh("ip link set lo up");
        kernel_quiet();
        ASSERT_EQ(Set_TUN("wan1", "10.84.1.254", "255.255.255.0"), 1);
        ASSERT_EQ(Set_Link(1, "10.84.1.1", nullptr, "20000:30000", "0.0.0.0", "0", "both", "normal", "wan1"), 1);
        sh("sysctl -w net.ipv6.conf.wan1.disable_ipv6=1");
        cap[1] = open_capture("wan1");
        ASSERT_GE(cap[1], 0);
        ASSERT_EQ(max_links, 2);

        // Namespace S: the server's own TUN device and the hosts behind it.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ns_s = open_ns();
        ASSERT_GE(ns_s, 0);
        sh("ip link set lo up");
        kernel_quiet();
        snprintf(tun_interface, sizeof(tun_interface), "bht0");
        snprintf(nat_interface, sizeof(nat_interface), "bhn0");  // a name only: no NAT device is open
        tun_fd = OpenTUN("bht0");
        ASSERT_GE(tun_fd, 0);
        sh("sysctl -w net.ipv6.conf.bht0.disable_ipv6=1");
        ASSERT_EQ(sh("ip addr add 10.83.0.1/24 dev bht0 && ip link set bht0 up && "
                     "ip route add 10.85.0.0/16 dev bht0 && ip route add 198.18.0.0/15 dev bht0"),
                  0);

        admit_client();

        snprintf(DNS_STAT_FNAME, sizeof(DNS_STAT_FNAME), "%s", dir.file("dns-stat.json").c_str());
        snprintf(IP_RULES_FNAME, sizeof(IP_RULES_FNAME), "%s", dir.file("rules.txt").c_str());
        tf::write_file(IP_RULES_FNAME, RULES);
        Reload_IP_Rules(IP_RULES_FNAME);
        ASSERT_EQ(max_dns_rules, 1);
        ASSERT_EQ(max_ip_rules, 9);

        start_detached(Thread_TUN_Recv, (void *)0L);
        start_detached(Thread_TUN_Recv, (void *)1L);
        start_detached(Thread_ICMP_Probe, nullptr);
        start_detached(Thread_Main_TUN, nullptr);
        ASSERT_TRUE(eventually([] { return qln_links[0].icmp_last_ping_recv == NOW; }, 5000)) << "wan0 answers";
        ASSERT_TRUE(eventually([] { return qln_links[1].icmp_last_ping_sent == NOW; }, 2000)) << "wan1 probed";
        usleep(300000);  // time enough for an answer on wan1, if one came
        ASSERT_EQ(qln_links[1].icmp_last_ping_recv, 0u) << "nothing answers wan1's probes";
    }

    void TearDown() override {
        // The threads keep running on their devices until the process ends,
        // so the devices stay open.
        if (capturing_stdout) stdout_text();
        fake_clock_release();
    }

    // Ends the capture of standard output (where the code under test prints,
    // and gtest reports failures) and returns it; echoed when the test has
    // failed so far, so its reports are not lost.
    std::string stdout_text() {
        capturing_stdout = false;
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) fputs(out.c_str(), stdout);
        return out;
    }

    static void kernel_quiet() {
        sh("sysctl -w net.ipv4.conf.all.rp_filter=0");
        sh("sysctl -w net.ipv4.conf.default.rp_filter=0");
        sh("sysctl -w net.ipv6.conf.default.disable_ipv6=1");
    }

    // The client, admitted as the handshake leaves it: one link over UDP whose
    // device is a socket pair.
    void admit_client() {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tunnel));
        fcntl(tunnel[1], F_SETFL, fcntl(tunnel[1], F_GETFL) | O_NONBLOCK);
        const int dev = max_tun;
        ASSERT_EQ(dev, 2);
        tun_pool[dev].fd = tunnel[0];
        tun_pool[dev].link_type = LINK_TYPE_TUN;
        max_tun = dev + 1;
        main_lock();
        client_slot = Create_Client(CLIENT_ID, CLIENT_WAN);
        if (client_slot >= 0) {
            QLN_CLIENT *c = qln_clients[client_slot];
            c->protocol_version = 0x00010027;
            c->modem_ip_addr = CLIENT_TUN;
            c->user_id = 0;
            c->ecc_authorized = 1;
            c->max_links = 1;
            QLN_LINK &l = c->links[0];
            l.tun = dev;
            l.local_address = WAN0_ADDR;
            l.udp_state = LINK_ESTABLISHED;
            l.conn_udp.current_remote_address = CLIENT_WAN;
            l.conn_udp.local_port = 5000;
            l.conn_udp.remote_port = 40000;
            l.conn_udp.ts_last_ping_recv = NOW;
            l.conn_udp.ts_last_ack_sent = NOW;
            c->last_activity_time = NOW;
        }
        main_unlock();
        ASSERT_GE(client_slot, 0);
    }

    // The client's traffic sources: these addresses lie behind it.
    void learn_routes(const std::vector<const char *> &addrs) {
        main_lock();
        for (const char *a : addrs) Add_IP_Route(A(a), client_slot, NOW);
        main_unlock();
    }

    bool in_ns(int ns) { return setns(ns, CLONE_NEWNET) == 0; }

    // Reads whatever arrived at the three places for up to max_ms, returning
    // early once `want` TCP/UDP packets have been seen since the call.  Probes
    // and their answers, and tunnel packets other than data, are left out.
    void collect(size_t want, int max_ms) {
        const size_t start = seen.size();
        uint8_t b[65536];
        for (int waited = 0; waited < max_ms && seen.size() - start < want; waited += 20) {
            struct pollfd p[3] = {{cap[0], POLLIN, 0}, {cap[1], POLLIN, 0}, {tunnel[1], POLLIN, 0}};
            if (poll(p, 3, 20) <= 0) continue;
            for (int k = 0; k < 2; k++) {
                for (int i = 0; i < 1000; i++) {
                    struct sockaddr_ll from;
                    socklen_t fl = sizeof(from);
                    ssize_t n = recvfrom(cap[k], b, sizeof(b), MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
                    if (n < 0) break;
                    if (from.sll_pkttype == PACKET_OUTGOING || n < 20 || (b[9] != 6 && b[9] != 17)) continue;
                    seen.push_back({k == 0 ? WAN0 : WAN1, Bytes(b, b + n)});
                }
            }
            for (int i = 0; i < 1000; i++) {
                ssize_t n = recv(tunnel[1], b, sizeof(b), MSG_DONTWAIT);
                if (n < 0) break;
                if (n < 28 + 11) continue;
                const int cmd = b[28] & QLN_CMD_MASK;
                if (cmd != QLN_CMD_DATA && cmd != QLN_CMD_DATA_ACK) continue;  // parity blocks
                const int hlen = cmd == QLN_CMD_DATA_ACK ? 19 : 11;
                if (n < 28 + hlen + 20) continue;
                seen.push_back({TUNNEL, Bytes(b + 28 + hlen, b + n)});
            }
        }
    }

    // Where the packets matching pred went, one entry per copy.
    template <class F>
    std::vector<Sink> where(F pred) const {
        std::vector<Sink> at;
        for (const Seen &s : seen)
            if (pred(s)) at.push_back(s.at);
        return at;
    }

    // One DNS response from the resolver on the server's side to the client.
    void answer(const Bytes &msg) {
        int s = bound_socket(SOCK_DGRAM, "10.83.0.1", 53);
        ASSERT_GE(s, 0);
        struct sockaddr_in to = sin_of(CLIENT_TUN, 33333);
        ASSERT_EQ(sendto(s, msg.data(), msg.size(), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)msg.size());
        close(s);
        // It reaches the client unchanged, after dispatch has read it.
        collect(1, 3000);
        std::vector<Sink> at = where([&](const Seen &x) {
            return x.proto() == 17 && x.sport() == 53 && x.dst() == CLIENT_TUN &&
                   x.udp_payload() == std::string(msg.begin(), msg.end());
        });
        ASSERT_EQ(at, std::vector<Sink>{TUNNEL});
        seen.clear();
    }
};

// A non-blocking connection attempt from the server's side; its SYN is what
// the rules see.
int start_tcp(uint32_t dst) {
    int s = bound_socket(SOCK_STREAM, "10.83.0.1", 0);
    if (s < 0) return -1;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in to = sin_of(dst, 80);
    connect(s, (struct sockaddr *)&to, sizeof(to));
    return s;
}

bool connected_within(int s, int ms) {
    struct pollfd p = {s, POLLOUT, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    int err = -1;
    socklen_t l = sizeof(err);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l);
    return err == 0;
}

// --- domain rules through DNS answers -------------------------------------------

// A DNS answer that passes to the client and names a host matching
// "%.example.com wan0" makes later connections to the answered address leave
// by wan0, translated, and work both ways; addresses no answer named, or
// named for a host no domain rule matches, keep going to the client.  The
// address's latest answer counts: one for a host no rule matches sends new
// flows back to the tunnel while the connection made meanwhile keeps its
// translation.  Groups learnt from an answer come before an IP rule.
TEST_F(SteeringTest, DnsAnswerSteersLaterPacketsToTheAnsweredAddress) {
    learn_routes({"198.18.0.6", "198.18.0.7", "198.18.0.8", "198.18.0.9"});
    const uint32_t ADDR7 = A("198.18.0.7"), ADDR6 = A("198.18.0.6"), ADDR8 = A("198.18.0.8");

    // Before any answer the address is the client's like any other.
    int s = start_tcp(ADDR7);
    ASSERT_GE(s, 0);
    const uint16_t before_port = local_port(s);
    collect(1, 3000);
    close(s);
    EXPECT_EQ(where([&](const Seen &x) { return x.syn() && x.dst() == ADDR7 && x.sport() == before_port; }),
              std::vector<Sink>{TUNNEL});
    seen.clear();

    answer(dns_response(0x1001, "www.example.com", {a_record("www.example.com", ADDR7)}));
    answer(dns_response(0x1002, "other.org", {a_record("other.org", ADDR8)}));
    // Behind a CNAME chain the A record's owner is the name matched, not the
    // name asked for; 198.18.0.9 also has an IP rule that drops.
    answer(dns_response(0x1003, "img.example.org",
                        {cname("img.example.org", "cdn.example.com"), a_record("cdn.example.com", A("198.18.0.9"))}));

    // Translated out through wan0: the host behind it sees the uplink's
    // address and the port kept, and the handshake completes through the
    // reverse translation.
    struct Steered {
        const char *dst;
        int sock = -1, peer = -1;
        uint16_t port = 0;
    } steered[] = {{"198.18.0.7"}, {"198.18.0.9"}};
    for (Steered &st : steered) {
        SCOPED_TRACE(st.dst);
        st.sock = start_tcp(A(st.dst));
        ASSERT_GE(st.sock, 0);
        st.port = local_port(st.sock);
        ASSERT_TRUE(connected_within(st.sock, 3000));
        struct sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        st.peer = accept(listener, (struct sockaddr *)&from, &fl);
        ASSERT_GE(st.peer, 0);
        EXPECT_EQ(from.sin_addr.s_addr, WAN0_ADDR);
        EXPECT_EQ(ntohs(from.sin_port), st.port);
        struct sockaddr_in here = {};
        socklen_t hl = sizeof(here);
        getsockname(st.peer, (struct sockaddr *)&here, &hl);
        EXPECT_EQ(here.sin_addr.s_addr, A(st.dst));
    }
    // Not named by an answer, and named for a host no rule matches: the client.
    int s6 = start_tcp(ADDR6), s8 = start_tcp(ADDR8);
    ASSERT_TRUE(s6 >= 0 && s8 >= 0);
    const uint16_t p6 = local_port(s6), p8 = local_port(s8);
    collect(2, 3000);
    collect(100, 300);  // and nothing else turns up
    close(s6);
    close(s8);
    EXPECT_EQ(where([&](const Seen &x) { return x.syn() && x.dst() == ADDR6 && x.sport() == p6; }),
              std::vector<Sink>{TUNNEL});
    EXPECT_EQ(where([&](const Seen &x) { return x.syn() && x.dst() == ADDR8 && x.sport() == p8; }),
              std::vector<Sink>{TUNNEL});
    for (const Steered &st : steered) {
        // Every segment of the steered connections left by wan0, translated.
        EXPECT_TRUE(where([&](const Seen &x) { return x.dst() == A(st.dst) && x.at != WAN0; }).empty()) << st.dst;
        std::vector<Sink> syns = where([&](const Seen &x) { return x.syn() && x.dst() == A(st.dst); });
        EXPECT_EQ(syns, std::vector<Sink>{WAN0}) << st.dst;
        for (const Seen &x : seen)
            if (x.dst() == A(st.dst)) {
                EXPECT_EQ(x.src(), WAN0_ADDR);
                EXPECT_TRUE(pb::ref_ipv4_header_ok(x.ip.data()));
                EXPECT_TRUE(pb::ref_l4_checksum_ok(x.ip.data()));
            }
    }
    seen.clear();

    // A later answer gives 198.18.0.7 for a host no rule matches.
    answer(dns_response(0x1004, "www.example.net", {a_record("www.example.net", ADDR7)}));
    int again = start_tcp(ADDR7);
    ASSERT_GE(again, 0);
    const uint16_t again_port = local_port(again);
    collect(1, 3000);
    close(again);
    EXPECT_EQ(where([&](const Seen &x) { return x.syn() && x.dst() == ADDR7 && x.sport() == again_port; }),
              std::vector<Sink>{TUNNEL});
    // The connection made before still runs through its translation.
    const std::string up(2000, 'u'), down(3000, 'd');
    ASSERT_EQ(send(steered[0].sock, up.data(), up.size(), 0), (ssize_t)up.size());
    std::string got;
    char b[4096];
    for (int i = 0; i < 50 && got.size() < up.size(); i++) {
        ssize_t n = recv(steered[0].peer, b, sizeof(b), 0);
        if (n <= 0) break;
        got.append(b, (size_t)n);
    }
    EXPECT_EQ(got, up);
    ASSERT_EQ(send(steered[0].peer, down.data(), down.size(), 0), (ssize_t)down.size());
    got.clear();
    struct pollfd pf = {steered[0].sock, POLLIN, 0};
    for (int i = 0; i < 50 && got.size() < down.size() && poll(&pf, 1, 3000) > 0; i++) {
        ssize_t n = recv(steered[0].sock, b, sizeof(b), 0);
        if (n <= 0) break;
        got.append(b, (size_t)n);
    }
    EXPECT_EQ(got, down);
    for (Steered &st : steered) {
        close(st.sock);
        close(st.peer);
    }

    // Dispatch read each answer on its way to the client.
    const std::string out = stdout_text();
    for (const char *line :
         {"host www.example.com ttl=300 addr=198.18.0.7\n", "host other.org ttl=300 addr=198.18.0.8\n",
          "host cdn.example.com ttl=300 addr=198.18.0.9\n", "host www.example.net ttl=300 addr=198.18.0.7\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

// --- IP rules and uplink liveness -----------------------------------------------

struct Row {
    const char *dst;
    uint16_t sport;
    Sink want;
};

// UDP from the server's side to each row's destination, from each row's own
// source port: each datagram must arrive exactly once where its row says, and
// nowhere else.
class RulesFileTest : public SteeringTest {
  protected:
    void run(const std::vector<Row> &rows, int phase) {
        seen.clear();
        std::vector<int> socks;
        size_t expected = 0;
        std::vector<std::string> tags;
        for (const Row &r : rows) {
            int s = bound_socket(SOCK_DGRAM, "10.83.0.1", r.sport);
            ASSERT_GE(s, 0) << r.dst;
            socks.push_back(s);
            tags.push_back(std::string("phase ") + std::to_string(phase) + " to " + r.dst + " from " +
                           std::to_string(r.sport));
            struct sockaddr_in to = sin_of(A(r.dst), UDP_DPORT);
            ASSERT_EQ(sendto(s, tags.back().data(), tags.back().size(), 0, (struct sockaddr *)&to, sizeof(to)),
                      (ssize_t)tags.back().size());
            if (r.want != DROPPED) expected++;
        }
        collect(expected, 3000);
        collect(100, 300);  // strays, and what should have been dropped
        for (int s : socks) close(s);
        for (size_t i = 0; i < rows.size(); i++) {
            const Row &r = rows[i];
            SCOPED_TRACE(tags[i]);
            std::vector<Sink> at = where([&](const Seen &x) { return x.proto() == 17 && x.udp_payload() == tags[i]; });
            std::vector<Sink> want;
            if (r.want == EITHER_UPLINK && at.size() == 1 && (at[0] == WAN0 || at[0] == WAN1))
                want = at;
            else if (r.want != DROPPED)
                want.push_back(r.want);
            std::string got;
            for (Sink k : at) got += std::string(sink_name(k)) + " ";
            EXPECT_EQ(at, want) << "went to: " << got << "wanted: " << sink_name(r.want);
            for (const Seen &x : seen) {
                if (x.proto() != 17 || x.udp_payload() != tags[i]) continue;
                EXPECT_EQ(x.dst(), A(r.dst));
                EXPECT_EQ(x.dport(), UDP_DPORT);
                EXPECT_EQ(x.sport(), r.sport) << "the source port was free: kept";
                EXPECT_EQ(x.src(), x.at == WAN0 ? WAN0_ADDR : x.at == WAN1 ? WAN1_ADDR : A("10.83.0.1"));
                EXPECT_TRUE(pb::ref_ipv4_header_ok(x.ip.data()));
            }
        }
    }
};

// Rules read from the file, with uplink names as designators: a rule naming
// an alive uplink leaves through it, a group whose uplinks are not alive
// falls to the next group, the tunnel or drop, and a rule with no group left
// sends the packet to the tunnel.  Once wan1 answers its probes the same
// rules prefer it, while a flow translated before keeps its uplink.
TEST_F(RulesFileTest, RulesFollowUplinkLiveness) {
    learn_routes({"10.85.1.1", "10.85.2.1", "10.85.3.1", "10.85.4.1", "10.85.5.1", "10.85.6.1", "10.85.7.1",
                  "10.85.8.1", "10.85.9.1"});
    run(
        {
            {"10.85.1.1", 31001, WAN0},     // wan0
            {"10.85.2.1", 31002, WAN0},     // wan1 (silent), then wan0
            {"10.85.3.1", 31003, TUNNEL},   // wan1 (silent), then the TUN device's name
            {"10.85.4.1", 31004, TUNNEL},   // wan1 (silent), no other group
            {"10.85.5.1", 31005, DROPPED},  // drop
            {"10.85.6.1", 31006, DROPPED},  // wan1 (silent), then drop
            {"10.85.7.1", 31007, WAN0},     // one group of both: the alive one
            {"10.85.8.1", 31008, TUNNEL},   // no rule
            {"10.85.9.1", 31009, WAN0},     // the NAT device's name: any alive uplink
        },
        1);

    // wan1's probe target appears; the clock moves on to the next probes.
    ASSERT_TRUE(in_ns(ns_c));
    ASSERT_EQ(sh("ip addr add 10.84.9.9/32 dev lo"), 0);
    ASSERT_TRUE(in_ns(ns_s));
    fake_clock_advance(PING_ICMP_INTERVAL);
    const uint64_t later = NOW + PING_ICMP_INTERVAL;
    ASSERT_TRUE(eventually([&] { return qln_links[1].icmp_last_ping_recv == later; }, 5000)) << "wan1 answers";
    ASSERT_TRUE(eventually([&] { return qln_links[0].icmp_last_ping_recv == later; }, 5000)) << "wan0 still does";

    run(
        {
            {"10.85.2.1", 32002, WAN1},  // wan1 first
            {"10.85.2.1", 31002, WAN0},  // the flow translated before keeps wan0
            {"10.85.3.1", 32003, WAN1},
            {"10.85.4.1", 32004, WAN1},
            {"10.85.6.1", 32006, WAN1},
            {"10.85.1.1", 32001, WAN0},  // a rule naming only wan0 still uses it
            {"10.85.7.1", 32007, EITHER_UPLINK},
            {"10.85.9.1", 32009, EITHER_UPLINK},
            {"10.85.5.1", 32005, DROPPED},
            {"10.85.8.1", 32008, TUNNEL},
        },
        2);
}

}  // namespace
