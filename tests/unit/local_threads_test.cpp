// Local TUN and TAP readers.  The per-packet steps are checked through the
// dispatch hook (what exactly would go to a client); the threads themselves
// run on real TUN and TAP devices in a network namespace of the test's own,
// fed by the kernel, with a client whose uplink device is a socket pair.
#include "local/local_threads.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bonding/dispatch.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/write_batch.h"
#include "local/nat.h"
#include "packet/gso.h"
#include "packet/ip_fragments.h"
#include "policy/ip_rules.h"
#include "runtime/fast_db.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "support/drop_watch.h"
#include "support/fake_clock.h"
#include "support/packet_builders.h"
#include "tunnel/server.h"

namespace {

using pb::Bytes;

const uint32_t HOST = pb::ip4(10, 77, 0, 1);
const uint32_t PEER = pb::ip4(10, 77, 0, 2);
const pb::Mac HOST_MAC = {0x02, 0, 0, 0, 0, 0x11};
const pb::Mac PEER_MAC = {0x02, 0, 0, 0, 0, 0x22};

struct Got {
    Bytes pkt;
    IP_ETH_INFO info;
    int exclude;
};
std::vector<Got> got;
int capture(uint8_t *buf, int len, IP_ETH_INFO *info, int exclude) {
    got.push_back({Bytes(buf, buf + len), *info, exclude});
    return 0;
}

// The two buffers of a reader, the packet placed at the headroom offset.
struct Reader {
    std::vector<uint8_t> mem, frag;
    IP_ETH_INFO info;
    Reader() : mem(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK), frag(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK) {}
    uint8_t *load(const Bytes &p) {
        memcpy(mem.data() + LOCAL_HEADROOM, p.data(), p.size());
        return mem.data() + LOCAL_HEADROOM;
    }
    void tun(const Bytes &p) { Process_TUN_Packet(load(p), (int)p.size(), frag.data() + LOCAL_HEADROOM, &info); }
    void tap(const Bytes &p) { Process_TAP_Frame(load(p), (int)p.size(), frag.data() + LOCAL_HEADROOM, &info); }
};

class LocalStepTest : public ::testing::Test {
  protected:
    Reader r;
    void SetUp() override {
        fake_clock_set(1000000000000ULL);
        got.clear();
        local_dispatch = capture;
        max_links = 0;
    }
    void TearDown() override {
        local_dispatch = Process_Packet;
        fake_clock_release();
    }
};

Bytes udp_to_peer(size_t payload, bool df = false, uint32_t src = HOST, uint16_t sport = 3000, uint32_t dst = PEER,
                  uint16_t dport = 4000) {
    pb::Ip ip;
    ip.src = src;
    ip.dst = dst;
    ip.df = df;
    return pb::udp(ip, sport, dport, pb::payload_bytes(payload, 3));
}

Bytes syn(uint16_t mss, uint8_t flags = 0x02) {
    pb::Ip ip;
    ip.src = HOST;
    ip.dst = PEER;
    ip.proto = 6;
    ip.df = true;
    pb::Tcp t;
    t.sport = 40000;
    t.dport = 80;
    t.seq = 7;
    t.flags = flags;
    t.options = pb::syn_options(mss);
    return pb::tcp(ip, t, {});
}

// MSS option value of the TCP segment behind the IPv4 header at ip.
int mss_of(const uint8_t *ip) {
    const uint8_t *t = ip + (ip[0] & 15) * 4;
    int hl = (t[12] >> 4) * 4;
    for (int i = 20; i + 3 < hl;) {
        if (t[i] == 0) break;
        if (t[i] == 1) {
            i++;
            continue;
        }
        if (t[i] == 2) return pb::be16(t + i + 2);
        i += t[i + 1] < 2 ? 2 : t[i + 1];
    }
    return -1;
}

// --- input checks and loop traffic -------------------------------------------

TEST_F(LocalStepTest, ShortAndMalformedInputIsIgnored) {
    Bytes ok = udp_to_peer(40);
    Bytes ihl4 = ok;
    ihl4[0] = 0x44;
    pb::ref_fix_ipv4_checksum(ihl4.data());
    Bytes too_long = ok;
    pb::put16(&too_long[2], (uint16_t)(ok.size() + 1));
    Bytes below_header = ok;
    pb::put16(&below_header[2], 19);
    Bytes v6 = ok;
    v6[0] = 0x60;
    Bytes bad_tcp = syn(1460);
    bad_tcp[20 + 12] = 0x40;  // data offset 16 bytes
    struct Row {
        const char *name;
        Bytes pkt;
        bool tap;
        const char *dropped;  // the drop counted for it
    } rows[] = {
        {"19-byte TUN read", Bytes(ok.begin(), ok.begin() + 19), false, "bad_length+1"},
        {"IHL below 5", ihl4, false, "unusable+1"},
        {"total length beyond the read", too_long, false, "unusable+1"},
        {"total length below the header", below_header, false, "unusable+1"},
        {"not IPv4", v6, false, "unusable+1"},
        {"TCP data offset below 20", bad_tcp, false, "unusable+1"},
        {"15-byte TAP read", Bytes(15, 0xAB), true, "bad_length+1"},
        {"IPv6 frame", pb::eth(PEER_MAC, HOST_MAC, 0x86DD, pb::payload_bytes(60)), true, "unusable+1"},
        {"two stacked 802.1Q tags", pb::eth_tags(PEER_MAC, HOST_MAC, {{0x8100, 5}, {0x8100, 6}}, 0x0800, ok), true,
         "unusable+1"},
        {"frame whose IP length runs past it", pb::eth(PEER_MAC, HOST_MAC, 0x0800, too_long), true, "unusable+1"},
    };
    DropWatch drops;
    for (const Row &row : rows) {
        if (row.tap)
            r.tap(row.pkt);
        else
            r.tun(row.pkt);
        EXPECT_TRUE(got.empty()) << row.name;
        EXPECT_EQ(drops.take(), row.dropped) << row.name;
        got.clear();
    }
    // The same packets whole go on, and ARP frames too.
    r.tun(ok);
    r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0800, ok));
    r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0806, pb::arp(1, HOST_MAC, HOST, {0, 0, 0, 0, 0, 0}, PEER)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pkt, ok);
    EXPECT_EQ(got[0].exclude, -1);
    EXPECT_EQ(got[2].info.eth_proto, 0x0806);
}

TEST_F(LocalStepTest, ServerOwnTunnelTrafficIsNotLoopedBack) {
    const uint32_t UPLINK = pb::ip4(10, 0, 0, 1), UDP_PEER = pb::ip4(192, 168, 5, 5),
                   TCP_PEER = pb::ip4(192, 168, 6, 6);
    max_links = 1;
    QLN_LINK &l = qln_links[0];
    l.local_address = UPLINK;
    l.local_port_min = 5000;
    l.local_port_max = 5010;
    l.conn_udp.current_remote_address = UDP_PEER;
    l.conn_udp.remote_port = 7000;
    l.conn_tcp.current_remote_address = TCP_PEER;
    l.conn_tcp.remote_port = 443;
    auto tcp = [](uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
        pb::Ip ip;
        ip.src = src;
        ip.dst = dst;
        ip.proto = 6;
        pb::Tcp t;
        t.sport = sport;
        t.dport = dport;
        t.flags = 0x10;
        return pb::tcp(ip, t, pb::payload_bytes(10));
    };
    pb::Ip icmp_ip;
    icmp_ip.src = UPLINK;
    icmp_ip.dst = PEER;
    icmp_ip.proto = 1;
    struct Row {
        const char *name;
        Bytes pkt;
        bool forwarded;
    } rows[] = {
        {"UDP from the uplink inside its port range", udp_to_peer(20, false, UPLINK, 5005), false},
        {"UDP from the uplink at the range's top", udp_to_peer(20, false, UPLINK, 5010), false},
        {"UDP from the uplink above the range", udp_to_peer(20, false, UPLINK, 5011), true},
        {"UDP from the uplink below the range", udp_to_peer(20, false, UPLINK, 4999), true},
        {"TCP from the uplink inside the range", tcp(UPLINK, 5000, PEER, 80), false},
        {"UDP to the UDP peer", udp_to_peer(20, false, HOST, 3000, UDP_PEER, 7000), false},
        {"UDP to the UDP peer, other port", udp_to_peer(20, false, HOST, 3000, UDP_PEER, 7001), true},
        {"TCP to the TCP peer", tcp(HOST, 3000, TCP_PEER, 443), false},
        {"UDP to the TCP peer's port", udp_to_peer(20, false, HOST, 3000, TCP_PEER, 443), true},
        {"TCP to the UDP peer's port", tcp(HOST, 3000, UDP_PEER, 7000), true},
        {"ICMP from the uplink is not examined", pb::icmp_echo(icmp_ip, 8, 1, 1, {}), true},
    };
    DropWatch drops;
    for (const Row &row : rows) {
        got.clear();
        r.tun(row.pkt);
        EXPECT_EQ(got.size(), row.forwarded ? 1u : 0u) << row.name;
        got.clear();
        r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0800, row.pkt));
        EXPECT_EQ(got.size(), row.forwarded ? 1u : 0u) << "frame: " << row.name;
        EXPECT_EQ(drops.take(), row.forwarded ? "" : "loop+2") << row.name;
    }
}

// --- splitting and the DF drop -----------------------------------------------------

// Fragments handed on for one oversized packet: checks each one's IP fields
// and that their payloads put together give the original payload.
std::vector<int> check_fragments(const Bytes &orig, int e) {
    std::vector<int> sizes;
    Bytes joined;
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes &f = got[i].pkt;
        const uint8_t *ip = f.data() + e;
        int payload = (int)f.size() - e - 20;
        sizes.push_back(payload);
        EXPECT_EQ(memcmp(f.data(), orig.data(), (size_t)e), 0) << "link header of fragment " << i;
        EXPECT_EQ(pb::be16(ip + 2), payload + 20) << i;
        const bool last = i + 1 == got.size();
        EXPECT_EQ(pb::be16(ip + 6), (uint16_t)(joined.size() / 8 | (last ? 0 : 0x2000))) << i;
        EXPECT_TRUE(pb::ref_ipv4_header_ok(ip)) << i;
        EXPECT_EQ(memcmp(ip + 8, orig.data() + e + 8, 2), 0);    // TTL and protocol as they were
        EXPECT_EQ(memcmp(ip + 12, orig.data() + e + 12, 8), 0);  // addresses
        EXPECT_EQ(got[i].info.len, payload) << i;
        EXPECT_EQ(got[i].info.offset, e + 20) << i;
        joined.insert(joined.end(), f.begin() + e + 20, f.end());
    }
    EXPECT_EQ(joined, Bytes(orig.begin() + e + 20, orig.end()));
    return sizes;
}

TEST_F(LocalStepTest, TunSplitsAboveTheInterfaceMtu) {
    struct Row {
        int total;
        int mtu;
        std::vector<int> want;
    } rows[] = {
        {2000, 1500, {1008, 972}},                                   // n 2, 1000 + 8
        {1501, 1500, {752, 729}},                                    // n 2, 744 + 8
        {2990, 1500, {1488, 1482}},                                  // 1488 is not below 1473: no 8 added
        {4000, 1500, {1336, 1336, 1308}}, {1401, 1400, {704, 677}},  // mtu 1400: n 2, 696 + 8
    };
    for (const Row &row : rows) {
        INTERFACE_MTU = row.mtu;
        got.clear();
        Bytes p = udp_to_peer((size_t)row.total - 28);
        r.tun(p);
        EXPECT_EQ(check_fragments(p, 0), row.want) << row.total;
    }
    INTERFACE_MTU = 1500;
    // A packet exactly at the MTU goes whole.
    got.clear();
    r.tun(udp_to_peer(1500 - 28, true));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pkt.size(), 1500u);
}

// A read with a virtio-net header: the header in front of the packet, in the
// headroom, as the reader thread reads it.
void tun_vnet_read(Reader &r, const VNET_HDR &h, const Bytes &p) {
    static std::vector<uint8_t> seg(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK);
    uint8_t *at = r.load(p);
    Vnet_Write(at - VNET_HDR_LEN, h);
    Process_TUN_Read_Vnet(at, (int)p.size(), seg.data() + LOCAL_HEADROOM, r.frag.data() + LOCAL_HEADROOM, &r.info);
}

TEST_F(LocalStepTest, TunLargeSegmentsAreSplitBeforeAnythingElseSeesThem) {
    pb::Ip ip;
    ip.src = HOST;
    ip.dst = PEER;
    ip.df = true;
    pb::Tcp t;
    t.sport = 5201;
    t.dport = 40000;
    t.seq = 100;
    t.flags = 0x18;
    Bytes pl = pb::payload_bytes(4000, 5);
    Bytes big = pb::tcp(ip, t, pl);
    DropWatch drops;
    tun_vnet_read(r, {VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 40, 1400, 20, 16}, big);
    ASSERT_EQ(got.size(), 3u);
    Bytes joined;
    for (size_t k = 0; k < got.size(); k++) {
        const Bytes &s = got[k].pkt;
        EXPECT_TRUE(pb::ref_packet_ok(s)) << k;
        EXPECT_EQ(got[k].info.sid, 100 + 1400 * k);  // dissected as the packet it is
        EXPECT_EQ(got[k].info.psh, k == 2 ? 1 : 0);
        joined.insert(joined.end(), s.begin() + 40, s.end());
    }
    EXPECT_EQ(joined, pl);
    EXPECT_EQ(drops.take(), "");

    // A packet whose checksum the kernel left partial goes on completed.
    got.clear();
    Bytes partial = udp_to_peer(200);
    // The kernel leaves the pseudo header's sum in the field.
    const size_t l4 = partial.size() - 20;
    Bytes ph(partial.begin() + 12, partial.begin() + 20);
    ph.insert(ph.end(), {0, 17, (uint8_t)(l4 >> 8), (uint8_t)l4});
    pb::put16(&partial[26], (uint16_t)pb::ref_sum(ph.data(), ph.size()));
    ASSERT_FALSE(pb::ref_packet_ok(partial));
    tun_vnet_read(r, {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 20, 6}, partial);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(pb::ref_packet_ok(got[0].pkt));

    // Headers that do not fit their packet: dropped, counted, nothing read past the packet.
    got.clear();
    const VNET_HDR bad[] = {{VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 40, 0, 20, 16},
                            {VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 60000, 1400, 20, 16},
                            {VNET_F_NEEDS_CSUM, VNET_GSO_UDP, 28, 1400, 20, 6},
                            {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 20, 60000}};
    for (const VNET_HDR &h : bad) tun_vnet_read(r, h, big);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(drops.take(), "bad_vnet_hdr+4");
}

TEST_F(LocalStepTest, TapSplitsTheIpPayloadBehindItsLinkHeader) {
    Bytes p = udp_to_peer(2000 - 28);
    struct Row {
        const char *name;
        Bytes frame;
        int e;
        std::vector<int> want;
    } rows[] = {
        {"untagged", pb::eth(PEER_MAC, HOST_MAC, 0x0800, p), 14, {1000, 980}},  // p 1980: 990 up to 992, + 8
        {"one tag", pb::eth_vlan(PEER_MAC, HOST_MAC, 9, 0x0800, p), 18, {1000, 980}},
        {"at the MTU: whole", pb::eth(PEER_MAC, HOST_MAC, 0x0800, udp_to_peer(1500 - 28)), 14, {}},
    };
    for (const Row &row : rows) {
        got.clear();
        r.tap(row.frame);
        if (row.want.empty()) {
            ASSERT_EQ(got.size(), 1u) << row.name;
            EXPECT_EQ(got[0].pkt, row.frame);
            continue;
        }
        EXPECT_EQ(check_fragments(row.frame, row.e), row.want) << row.name;
    }
}

std::string read_logs(const std::string &dir) {
    std::string all;
    DIR *d = opendir(dir.c_str());
    if (!d) return all;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((dir + "/" + e->d_name).c_str(), "r");
        if (!f) continue;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof(b), f)) > 0) all.append(b, n);
        fclose(f);
    }
    closedir(d);
    return all;
}

struct LogDir {
    std::string path;
    bool reset_level;  // false while a reader thread may still be logging
    explicit LogDir(bool reset = true) : reset_level(reset) {
        char t[] = "/tmp/braidhub-local-XXXXXX";
        if (mkdtemp(t)) path = t;
        snprintf(LOG_NAME, sizeof(LOG_NAME), "%s/bh", path.c_str());
        LOG_LEVEL = 6;
    }
    ~LogDir() {
        if (reset_level) LOG_LEVEL = 0;
        if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0) {
        }
    }
};

TEST_F(LocalStepTest, OversizedWithDfIsDroppedAndLoggedUnlessIgnored) {
    LogDir logs;
    ASSERT_FALSE(logs.path.empty());
    testing::internal::CaptureStderr();  // log records above level 1 are copied there
    DropWatch drops;
    r.tun(udp_to_peer(2000 - 28, true));
    r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0800, udp_to_peer(2000 - 28, true)));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(drops.take(), "df_too_big+2");
    std::string log = read_logs(logs.path);
    EXPECT_NE(log.find("Drop DF packet (1500 2000)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Drop DF packet (1500 2014)\n"), std::string::npos) << log;

    IGNORE_DF = 1;
    Bytes p = udp_to_peer(2000 - 28, true);
    r.tun(p);
    EXPECT_EQ(check_fragments(p, 0), (std::vector<int>{1008, 972}));
    IGNORE_DF = 0;
}

// --- MSS clamping -------------------------------------------------------------------

TEST_F(LocalStepTest, SynMssIsClamped) {
    struct Row {
        const char *name;
        bool tap;
        int vlan;
        int mtu;
        uint16_t mss;
        uint8_t flags;
        int want;
    } rows[] = {
        {"TUN 1460 to 1440", false, 0, 1500, 1460, 0x02, 1440},
        {"TUN SYN+ACK too", false, 0, 1500, 1460, 0x12, 1440},
        {"TUN 1400 stays", false, 0, 1500, 1400, 0x02, 1400},
        {"TUN not a SYN: untouched", false, 0, 1500, 1460, 0x10, 1460},
        {"TUN mtu 1400: 1336", false, 0, 1400, 1460, 0x02, 1336},
        {"TAP untagged: 1408 less 14", true, 0, 1500, 1460, 0x02, 1394},
        {"TAP tagged: 1408 less 18", true, 7, 1500, 1460, 0x02, 1390},
        {"TAP 1400 is below 1408: stays", true, 0, 1500, 1400, 0x02, 1400},
    };
    for (const Row &row : rows) {
        INTERFACE_MTU = row.mtu;
        got.clear();
        Bytes p = syn(row.mss, row.flags);
        int e = 0;
        if (!row.tap) {
            r.tun(p);
        } else if (row.vlan) {
            r.tap(pb::eth_vlan(PEER_MAC, HOST_MAC, (uint16_t)row.vlan, 0x0800, p));
            e = 18;
        } else {
            r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0800, p));
            e = 14;
        }
        ASSERT_EQ(got.size(), 1u) << row.name;
        const uint8_t *ip = got[0].pkt.data() + e;
        EXPECT_EQ(mss_of(ip), row.want) << row.name;
        EXPECT_TRUE(pb::ref_ipv4_header_ok(ip)) << row.name;
        EXPECT_TRUE(pb::ref_l4_checksum_ok(ip)) << row.name;
    }
    INTERFACE_MTU = 1500;
}

// --- fragments in --------------------------------------------------------------------

TEST_F(LocalStepTest, FragmentsAreReassembledBeforeDispatch) {
    Bytes whole = udp_to_peer(1200);
    std::vector<Bytes> parts = pb::fragment(whole, 512);
    ASSERT_EQ(parts.size(), 3u);
    // Out of order, through both readers.
    r.tun(parts[2]);
    r.tun(parts[0]);
    EXPECT_TRUE(got.empty());
    r.tun(parts[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pkt, whole);
    EXPECT_EQ(got[0].info.ip_proto, 17);
    EXPECT_EQ(got[0].info.dst_port, 4000);

    got.clear();
    for (const Bytes &f : parts) r.tap(pb::eth(PEER_MAC, HOST_MAC, 0x0800, f));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pkt, pb::eth(PEER_MAC, HOST_MAC, 0x0800, whole));

    // A reassembled datagram above the MTU is split again.
    got.clear();
    Bytes big = udp_to_peer(3000);
    for (const Bytes &f : pb::fragment(big, 1400)) r.tun(f);
    EXPECT_EQ(check_fragments(big, 0), (std::vector<int>{1016, 1016, 976}));  // 3028 bytes: n 3
}

// --- rules: group choice and uplink liveness ------------------------------------------

TEST_F(LocalStepTest, RuleGroupChoice) {
    const uint64_t now = microtime();
    max_links = 3;
    qln_links[0].icmp_last_ping_recv = now - PING_TIMEOUT - 1;  // silent too long
    qln_links[1].icmp_last_ping_recv = now - PING_TIMEOUT;      // just in time
    qln_links[2].icmp_last_ping_recv = 0;
    const int8_t N = DIRECTION_NONE;
    struct Row {
        const char *name;
        std::vector<int8_t> g;  // group entries, 8 per group; the rest DIRECTION_NONE
        int want;
    } rows[] = {
        {"dead uplink, then drop", {0, N, N, N, N, N, N, N, DIRECTION_DROP}, DIRECTION_DROP},
        {"live uplink first", {1, 0, N, N, N, N, N, N, DIRECTION_DROP}, 0x3},
        {"tunnel", {DIRECTION_TUN}, DIRECTION_TUN},
        {"any uplink", {DIRECTION_NAT, 0}, 0xFFFF},
        {"entries after NONE are not read", {0, N, 1}, DIRECTION_NONE},
        {"uplink numbers beyond the declared ones are ignored", {5, 7}, DIRECTION_NONE},
        {"drop ends its group", {DIRECTION_DROP, 1}, DIRECTION_DROP},
        {"fourth group", {0, N, N, N, N, N, N, N, 2, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, 1}, 0x2},
        {"nothing applies", {}, DIRECTION_NONE},
    };
    for (const Row &row : rows) {
        int8_t groups[32];
        memset(groups, (uint8_t)N, sizeof(groups));
        for (size_t i = 0; i < row.g.size() && i < 32; i++) groups[i] = row.g[i];
        EXPECT_EQ(Choose_Rule_Group(groups), row.want) << row.name;
    }
    EXPECT_EQ(Check_Links_Availability(0x1), 0);
    EXPECT_EQ(Check_Links_Availability(0x2), 1);
    EXPECT_EQ(Check_Links_Availability(0x5), 0);
    EXPECT_EQ(Check_Links_Availability(0x0), 0);
    max_links = 1;  // uplink 1 no longer declared
    EXPECT_EQ(Check_Links_Availability(0x2), 0);
}

// --- the rules and translation step of the TUN reader ---------------------------------

// Two uplinks on socket-pair devices: uplink 0 answers probes, uplink 1 does
// not.  Rules: 10.60/16 any uplink, 10.61/16 uplink 1 then drop, 10.62/16
// uplink 1 then the tunnel.
class RulesPathTest : public LocalStepTest {
  protected:
    int sv[2][2];
    const uint32_t UPLINK0 = pb::ip4(10, 0, 0, 1);
    void SetUp() override {
        LocalStepTest::SetUp();
        if (p_ip_rules_db == nullptr) {
            static const uint32_t idx[1] = {IP_RULES_INDEX_VALUE};
            p_ip_rules_db = new FAST_DB(1, idx, nullptr);
        }
        snprintf(IP_RULES_FNAME, sizeof(IP_RULES_FNAME), "rules.txt");
        AIO_MODE = 0;
        max_links = 2;
        max_tun = 2;
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv[k]));
            fcntl(sv[k][1], F_SETFL, fcntl(sv[k][1], F_GETFL) | O_NONBLOCK);
            tun_pool[k].fd = sv[k][0];
            tun_pool[k].link_type = LINK_TYPE_TUN;
            QLN_LINK &l = qln_links[k];
            l.tun = k;
            l.link_type = LINK_TYPE_TUN;
            l.local_address = pb::ip4(10, 0, 0, (uint8_t)(1 + k));
            l.local_port_min = 20000;
            l.local_port_max = 30000;
            l.icmp_last_ping_recv = 0;
        }
        qln_links[0].icmp_last_ping_recv = microtime();
        add_rule("10.60.0.0/16", {DIRECTION_NAT});
        add_rule("10.61.0.0/16", {1, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE,
                                  DIRECTION_NONE, DIRECTION_NONE, DIRECTION_DROP});
        add_rule("10.62.0.0/16", {1, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE, DIRECTION_NONE,
                                  DIRECTION_NONE, DIRECTION_NONE, DIRECTION_TUN});
    }
    void TearDown() override {
        IP_RULES_FNAME[0] = 0;
        for (int k = 0; k < 2; k++) {
            tun_pool[k].fd = -1;
            close(sv[k][0]);
            close(sv[k][1]);
        }
        LocalStepTest::TearDown();
    }
    static void add_rule(const char *dst, std::vector<int8_t> entries) {
        int8_t g[32];
        memset(g, (uint8_t)(int8_t)DIRECTION_NONE, sizeof(g));
        for (size_t i = 0; i < entries.size(); i++) g[i] = entries[i];
        Add_IP_Rule(dst, g);
    }
    std::vector<Bytes> uplink(int k) {
        std::vector<Bytes> out;
        uint8_t b[65536];
        for (int i = 0; i < 1000; i++) {
            ssize_t n = recv(sv[k][1], b, sizeof(b), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(b, b + n);
        }
        return out;
    }
};

TEST_F(RulesPathTest, TranslatedOutAnUplinkAndTheTranslationReused) {
    const uint32_t dst = pb::ip4(10, 60, 3, 4);
    Bytes p = udp_to_peer(80, false, HOST, 3456, dst, 53);
    r.tun(p);
    EXPECT_TRUE(got.empty());
    std::vector<Bytes> out = uplink(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(uplink(1).empty());
    EXPECT_EQ(out[0].size(), p.size());
    EXPECT_EQ(memcmp(&out[0][12], &UPLINK0, 4), 0);  // source: the uplink's address
    EXPECT_EQ(memcmp(&out[0][16], &dst, 4), 0);
    EXPECT_EQ(pb::be16(&out[0][20]), 3456);  // the port was free: kept
    EXPECT_TRUE(pb::ref_ipv4_header_ok(out[0].data()));
    EXPECT_EQ(Bytes(out[0].begin() + 28, out[0].end()), Bytes(p.begin() + 28, p.end()));
    EXPECT_FLOAT_EQ(qln_links[0].upload_speed, (float)p.size());
    EXPECT_FLOAT_EQ(qln_links[0].upload_requested_speed, p.size() / 3.0f);

    // With the uplink silent no group applies any more; only the existing
    // translation can send the next packet of the flow out.
    qln_links[0].icmp_last_ping_recv = 0;
    r.tun(udp_to_peer(90, false, HOST, 3456, dst, 53));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(uplink(0).size(), 1u);
    // Another flow to the same place now has nowhere to go but the tunnel.
    r.tun(udp_to_peer(90, false, HOST, 3457, dst, 53));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(uplink(0).empty());
}

TEST_F(RulesPathTest, GroupOutcomes) {
    auto tcp_to = [](uint32_t dst, uint8_t flags) {
        pb::Ip ip;
        ip.src = HOST;
        ip.dst = dst;
        ip.proto = 6;
        pb::Tcp t;
        t.sport = 41000;
        t.dport = 443;
        t.flags = flags;
        return pb::tcp(ip, t, {});
    };
    struct Row {
        const char *name;
        Bytes pkt;
        bool rules;  // IP_RULES_FNAME set
        int want_tunnel, want_uplink0;
    } rows[] = {
        {"dead uplink then drop: dropped", udp_to_peer(20, false, HOST, 1, pb::ip4(10, 61, 0, 9)), true, 0, 0},
        {"dead uplink then tunnel", udp_to_peer(20, false, HOST, 1, pb::ip4(10, 62, 0, 9)), true, 1, 0},
        {"no rule: tunnel", udp_to_peer(20, false, HOST, 1, pb::ip4(10, 70, 0, 9)), true, 1, 0},
        {"TCP other than a SYN makes no translation: tunnel", tcp_to(pb::ip4(10, 60, 0, 9), 0x10), true, 1, 0},
        {"TCP SYN is translated", tcp_to(pb::ip4(10, 60, 0, 9), 0x02), true, 0, 1},
        {"without a rules file every packet goes to the tunnel", udp_to_peer(20, false, HOST, 2, pb::ip4(10, 60, 0, 9)),
         false, 1, 0},
    };
    for (const Row &row : rows) {
        if (!row.rules) IP_RULES_FNAME[0] = 0;
        got.clear();
        r.tun(row.pkt);
        EXPECT_EQ((int)got.size(), row.want_tunnel) << row.name;
        EXPECT_EQ((int)uplink(0).size(), row.want_uplink0) << row.name;
        EXPECT_TRUE(uplink(1).empty()) << row.name;
    }
}

TEST(UplinkCounters, ConcurrentAdditionsAreNotLost) {
    static QLN_LINK link;
    const int THREADS = 4, EACH = 100000;
    pthread_t t[THREADS];
    for (pthread_t &x : t)
        pthread_create(
            &x, nullptr,
            [](void *) -> void * {
                for (int i = 0; i < EACH; i++) Uplink_Count_Upload(&link, 3);
                return nullptr;
            },
            nullptr);
    for (pthread_t &x : t) pthread_join(x, nullptr);
    EXPECT_EQ(link.upload_speed, (float)(THREADS * EACH * 3));  // exact: integers below 2^24
    EXPECT_EQ(link.upload_requested_speed, (float)(THREADS * EACH));
}

TEST(LocalThreadDeath, ReadFailureEndsTheProcessWithStatusZero) {
    EXPECT_EXIT(
        {
            tun_fd = -1;
            Thread_Main_TUN(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            tap_fd = -1;
            Thread_Main_TAP(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- the threads on real devices --------------------------------------------------------

const uint64_t CLIENT_ID = 0x5151515151515151ULL;
const uint32_t CLIENT_WAN = pb::ip4(192, 168, 9, 2);
const uint64_t DEVICE_NOW = 2000000000000ULL;  // us; the clock stands still while the threads run

// A namespace of the test's own with a client whose one link writes into a
// socket pair; the client is reached at PEER (TUN) or PEER_MAC (TAP).
class DeviceTest : public ::testing::Test {
  protected:
    int sv[2] = {-1, -1};
    void SetUp() override {
        fake_clock_set(DEVICE_NOW);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("ip link set lo up"), 0);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
        AIO_MODE = 0;
        tun_pool[0].fd = sv[0];
        tun_pool[0].link_type = LINK_TYPE_TUN;
        max_tun = 1;
        max_links = 1;
        qln_links[0].tun = 0;
        qln_links[0].local_address = pb::ip4(10, 0, 0, 1);
        for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i * 2654435761u >> 7);
        main_lock();
        int s = Create_Client(CLIENT_ID, CLIENT_WAN);
        ASSERT_GE(s, 0);
        QLN_CLIENT *c = qln_clients[s];
        c->protocol_version = 0x00010027;
        c->modem_ip_addr = PEER;
        c->user_id = 0;
        c->ecc_authorized = 1;
        c->max_links = 1;
        QLN_LINK &l = c->links[0];
        l.tun = 0;
        l.local_address = pb::ip4(10, 0, 0, 1);
        l.udp_state = LINK_ESTABLISHED;
        l.conn_udp.current_remote_address = CLIENT_WAN;
        l.conn_udp.local_port = 5000;
        l.conn_udp.remote_port = 40000;
        l.conn_udp.ts_last_ping_recv = DEVICE_NOW;
        c->last_activity_time = DEVICE_NOW;
        Add_ARP(pb::mac_value(PEER_MAC), CLIENT_ID);
        main_unlock();
    }
    // Inner packets of the tunnel packets that arrive within wait_ms.
    std::vector<Bytes> inner(int want, int wait_ms = 3000) {
        std::vector<Bytes> out;
        uint8_t b[65536];
        for (int waited = 0; (int)out.size() < want && waited < wait_ms; waited += 50) {
            struct pollfd p = {sv[1], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(sv[1], b, sizeof(b), MSG_DONTWAIT);
            if (n < 28 + 11) continue;
            int hlen = (b[28] & 0x7f) == QLN_CMD_DATA_ACK ? 19 : 11;
            out.emplace_back(b + 28 + hlen, b + n);
        }
        return out;
    }
    static void start(void *(*body)(void *)) {
        pthread_t t;
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        pthread_create(&t, &a, body, nullptr);
        pthread_attr_destroy(&a);
    }
    void tun_device(int mtu) {
        tun_fd = OpenTUN("bdt0");
        ASSERT_GE(tun_fd, 0);
        std::string cmd = "ip addr add 10.77.0.1/24 dev bdt0 && ip link set bdt0 mtu " + std::to_string(mtu) + " up";
        ASSERT_EQ(system(cmd.c_str()), 0);
        testing::internal::CaptureStdout();
        start(Thread_Main_TUN);
    }
    void tap_device() {
        tap_fd = OpenTAP("bdp0");
        ASSERT_GE(tap_fd, 0);
        ASSERT_EQ(system("ip addr add 10.78.0.1/24 dev bdp0 && ip link set bdp0 up && "
                         "ip neigh replace 10.78.0.2 lladdr 02:00:00:00:00:22 dev bdp0 nud permanent"),
                  0);
        testing::internal::CaptureStdout();
        start(Thread_Main_TAP);
    }
};

// Sends one UDP datagram of `payload` bytes from the namespace's stack.
void send_udp(const char *dst, size_t payload, bool df, uint16_t sport = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int mode = df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
    if (sport) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(sport);
        bind(s, (struct sockaddr *)&a, sizeof(a));
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, dst, &to.sin_addr);
    Bytes data = pb::payload_bytes(payload, 5);
    EXPECT_EQ(sendto(s, data.data(), data.size(), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)payload);
    close(s);
}

// Starts a TCP connection (its SYN is what the test looks at).
int start_tcp(const char *dst) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, dst, &to.sin_addr);
    connect(s, (struct sockaddr *)&to, sizeof(to));
    return s;
}

TEST_F(DeviceTest, TunPacketWithoutDfLeavesAsTwoFragments) {
    tun_device(9000);
    send_udp("10.77.0.2", 2000 - 28, false);
    std::vector<Bytes> in = inner(2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].size(), 20u + 1008);
    EXPECT_EQ(in[1].size(), 20u + 972);
    EXPECT_EQ(pb::be16(&in[0][6]), 0x2000);
    EXPECT_EQ(pb::be16(&in[1][6]), 1008 / 8);
    EXPECT_TRUE(pb::ref_ipv4_header_ok(in[0].data()));
    EXPECT_TRUE(pb::ref_ipv4_header_ok(in[1].data()));
    Bytes data = pb::payload_bytes(2000 - 28, 5);
    EXPECT_EQ(Bytes(in[0].begin() + 28, in[0].end()), Bytes(data.begin(), data.begin() + 1000));
    EXPECT_EQ(Bytes(in[1].begin() + 20, in[1].end()), Bytes(data.begin() + 1000, data.end()));
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceTest, TunPacketWithDfIsDroppedWithTheMessage) {
    LogDir logs(false);  // the reader thread outlives the test body
    testing::internal::CaptureStderr();
    tun_device(9000);
    send_udp("10.77.0.2", 2000 - 28, true);
    std::string log;
    for (int i = 0; i < 60 && log.find("Drop DF packet") == std::string::npos; i++) {
        usleep(50000);
        log = read_logs(logs.path);
    }
    EXPECT_NE(log.find("Drop DF packet (1500 2000)\n"), std::string::npos) << log;
    EXPECT_TRUE(inner(1, 200).empty());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(DeviceTest, TunSynMssClampedTo1440) {
    tun_device(1500);
    int s = start_tcp("10.77.0.2");
    std::vector<Bytes> in = inner(1);
    close(s);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0][9], 6);
    EXPECT_EQ(in[0][20 + 13] & 0x02, 0x02);
    EXPECT_EQ(mss_of(in[0].data()), 1440);
    EXPECT_TRUE(pb::ref_l4_checksum_ok(in[0].data()));
    testing::internal::GetCapturedStdout();
}

// With the write queues in use the reader's writes to the links wait in its
// batch: they leave after WRITE_BATCH_BURST packets and whenever the device
// has nothing more to read, before the reader waits (nothing else flushes
// here), in the order the packets were read.
TEST_F(DeviceTest, TunReaderFlushesEachBurstAndBeforeItWaits) {
    AIO_MODE = 1;
    tun_device(1500);
    const int n = WRITE_BATCH_BURST + 8;
    std::vector<size_t> want;
    for (int round = 0; round < 2; round++) {  // the second after the reader has waited
        for (int i = 0; i < n; i++) {
            send_udp("10.77.0.2", 100 + (size_t)i, false);
            want.push_back(20 + 8 + 100 + (size_t)i);
        }
        std::vector<Bytes> in = inner(n);
        std::vector<size_t> got;
        for (const Bytes &p : in) got.push_back(p.size());
        EXPECT_EQ(got, std::vector<size_t>(want.end() - n, want.end())) << "round " << round;
        usleep(20000);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceTest, TapSynMssClampedTo1394) {
    tap_device();
    int s = start_tcp("10.78.0.2");
    std::vector<Bytes> in;
    // Frames the kernel sends on its own (IPv6 neighbour discovery) never
    // reach the client; the first frame that does is the SYN.
    in = inner(1);
    close(s);
    ASSERT_EQ(in.size(), 1u);
    const Bytes &f = in[0];
    ASSERT_GE(f.size(), 14u + 40);
    EXPECT_EQ(pb::be16(&f[12]), 0x0800);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(PEER_MAC.begin(), PEER_MAC.end()));
    EXPECT_EQ(mss_of(f.data() + 14), 1394);
    EXPECT_TRUE(pb::ref_l4_checksum_ok(f.data() + 14));
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceTest, OwnTunnelTrafficIsNotLoopedBack) {
    qln_links[0].local_address = HOST;  // the uplink's address is the device's
    qln_links[0].local_port_min = 5000;
    qln_links[0].local_port_max = 5010;
    tun_device(1500);
    send_udp("10.77.0.2", 100, false, 5005);  // the server's own: dropped
    send_udp("10.77.0.2", 101, false, 6000);  // ordinary traffic
    std::vector<Bytes> in = inner(2, 1000);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(pb::be16(&in[0][20]), 6000);
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceTest, FragmentsFromTheDeviceAreReassembledBeforeDispatch) {
    tun_device(9000);
    ASSERT_EQ(system("ip route replace 10.77.0.2/32 dev bdt0 mtu 1000"), 0);
    send_udp("10.77.0.2", 1400, false);  // 1428 bytes: two fragments on the device
    std::vector<Bytes> in = inner(1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].size(), 1428u);
    EXPECT_EQ(pb::be16(&in[0][6]) & 0x3FFF, 0);  // neither MF nor an offset
    EXPECT_EQ(Bytes(in[0].begin() + 28, in[0].end()), pb::payload_bytes(1400, 5));
    EXPECT_TRUE(pb::ref_ipv4_header_ok(in[0].data()));
    EXPECT_TRUE(inner(1, 200).empty());
    testing::internal::GetCapturedStdout();
}

// --- answers taken by the delivering thread ---------------------------------------------

// An echo request from the client's side to the device's address: the kernel
// answers it while the request is being written into the device.
Bytes echo_request(uint16_t seq) {
    pb::Ip ip;
    ip.src = PEER;
    ip.dst = HOST;
    return pb::icmp_echo(ip, 8, 0x77, seq, pb::payload_bytes(56, (uint8_t)seq));
}

// Echo sequence numbers of the echo replies among tunnel packets' inner packets.
std::vector<int> echo_replies(const std::vector<Bytes> &in) {
    std::vector<int> seqs;
    for (const Bytes &p : in)
        if (p.size() >= 28 && p[9] == 1 && p[20] == 0) seqs.push_back(pb::be16(&p[26]));
    return seqs;
}

void tun_device_without_reader() {
    tun_fd = OpenTUN("bdt0");
    ASSERT_GE(tun_fd, 0);
    ASSERT_EQ(system("ip addr add 10.77.0.1/24 dev bdt0 && ip link set bdt0 up"), 0);
}

TEST_F(DeviceTest, AnswersToTheThreadsDeliveriesAreHandledByItOnlyOnceItsReadsCannotBlock) {
    tun_device_without_reader();
    // Before the device's reader has made its reads non-blocking, nothing is
    // read (a read could wait for ever): the answer stays for the reader.
    write_tap(tun_fd, echo_request(1).data(), (int)echo_request(1).size());
    EXPECT_EQ(Local_TUN_Take_Answers(), 0);
    EXPECT_TRUE(inner(1, 200).empty());
    ASSERT_EQ(fcntl(tun_fd, F_SETFL, fcntl(tun_fd, F_GETFL) | O_NONBLOCK), 0);
    // No delivery since the last call: the device is not looked at.
    EXPECT_EQ(Local_TUN_Take_Answers(), 0);
    EXPECT_TRUE(inner(1, 200).empty());
    // After a delivery, everything the device holds for its readers is
    // handled, oldest first: the answer left behind, then the new one (and
    // whatever the kernel sent of its own, such as IPv6 neighbour discovery).
    write_tap(tun_fd, echo_request(2).data(), (int)echo_request(2).size());
    EXPECT_GE(Local_TUN_Take_Answers(), 2);
    EXPECT_EQ(echo_replies(inner(2)), (std::vector<int>{1, 2}));
    EXPECT_EQ(Local_TUN_Take_Answers(), 0);
}

// With the write queues in use, the answers' writes to the links have left
// by the time the call returns: they do not wait for the caller's next flush,
// nor for the queue's turn to be handed to its reader first.
TEST_F(DeviceTest, AnswersHaveLeftWhenTheyAreTaken) {
    AIO_MODE = 1;
    WRITE_BATCH wb{};
    Write_Batch_Open(&wb);
    tun_device_without_reader();
    ASSERT_EQ(fcntl(tun_fd, F_SETFL, fcntl(tun_fd, F_GETFL) | O_NONBLOCK), 0);
    Bytes req = echo_request(7);
    write_tap(tun_fd, req.data(), (int)req.size());
    Write_Batch_Flush();  // the request is delivered; the kernel answers it at once
    EXPECT_GE(Local_TUN_Take_Answers(), 1);
    EXPECT_EQ(echo_replies(inner(1, 500)), (std::vector<int>{7}));
    Write_Batch_Open(nullptr);
}

TEST_F(DeviceTest, AnswersKeepTheirOrderWhenTheDeviceReaderTakesPartOfThem) {
    tun_device(1500);  // its reader thread competes for every answer
    const int rounds = 20, per_round = 40;
    std::vector<int> all;
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < per_round; k++) {
            const int seq = r * per_round + k;
            Bytes req = echo_request((uint16_t)seq);
            write_tap(tun_fd, req.data(), (int)req.size());
            if (k % 4 == 3) Local_TUN_Take_Answers();
        }
        Local_TUN_Take_Answers();
        std::vector<int> got_round = echo_replies(inner(per_round));
        all.insert(all.end(), got_round.begin(), got_round.end());
    }
    testing::internal::GetCapturedStdout();  // before the checks, so that their messages show
    std::vector<int> want(rounds * per_round);
    for (int i = 0; i < rounds * per_round; i++) want[i] = i;
    EXPECT_EQ(all, want);
}

}  // namespace
