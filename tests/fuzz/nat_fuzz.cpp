// Fuzz target: the NAT engine as the NAT and TUN threads and the receive loop
// drive it.  The input is a sequence of records
//   [op][len lo][len hi][len packet bytes]
// op bit 7: a reply received on an uplink (reverse look-up), else a packet
// from a local device (forward look-up and creation); bits 0-1: the device
// (NAT, TUN, a driver id); bits 2-4: the uplink mask.
//
// The bucket table is folded to eight buckets so that full buckets, port
// searches and reuse of lapsed entries happen all the time.  Invariants
// checked after every step:
// - a translation names a declared uplink, carries its address, keeps the
//   destination, and a new one is found at once by the reply it expects;
// - Perform_NAT either leaves the packet untouched (0) or leaves a valid IP
//   header checksum, the requested addresses and, for whole TCP segments, a
//   valid TCP checksum; whole UDP datagrams get the ports and checksum 0;
// - nothing is read or written outside the packet (AddressSanitizer, with
//   every packet in a buffer of exactly its own size).
#include <string.h>

#include <vector>

#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "local/nat.h"
#include "packet_fuzz_common.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

static int ctrl_calls = 0;
static int fake_ctrl(int, unsigned long, void *buf) {
    CHECK(((uint8_t *)buf)[0] == sizeof(QLN_IFACE_NAT));
    ctrl_calls++;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (int i = 0; i < 65536; i++) rnd16[i] = (uint16_t)(i & 7);
    for (int i = 0; i < 256; i++) nat_session_expire[i] = 60;
    nat_session_expire[6] = 180;
    nat_session_expire[17] = 180;
    nat_session_expire[1] = 30;
    PING_TIMEOUT = 1ULL << 62;  // the uplinks stay alive for the whole run
    qln_ctrl_call = fake_ctrl;
    tun_pool[0].quillon_id = 4;
    max_tun = 1;
    const struct {
        uint32_t addr;
        int lo, hi, tun;
    } links[3] = {{0x0151510A, 40000, 40012, 0}, {0x0251510A, 5000, 5000, -1}, {0x0351510A, 0, 0, -1}};
    for (int i = 0; i < 3; i++) {
        QLN_LINK &l = qln_links[i];
        l.local_address = links[i].addr;
        l.local_port_min = links[i].lo;
        l.local_port_max = links[i].hi;
        l.tun = links[i].tun;
        l.link_type = LINK_TYPE_TUN;
        l.icmp_last_ping_recv = microtime();
        l.icmp_ping_time = 1000 * (i + 1);
        l.nat_priority = 0;
    }
    max_links = 3;
    return 0;
}

static void check_rewrite(const std::vector<uint8_t> &before, std::vector<uint8_t> &p, uint32_t s, uint32_t d,
                          uint16_t sp, uint16_t dp) {
    IP_ETH_INFO pi;
    int r = Perform_NAT(&pi, p.data(), (int)p.size(), s, d, sp, dp);
    if (r == 0) {
        CHECK(p == before);
        return;
    }
    CHECK(r == 1);
    CHECK(fz_ip_ok(p.data()));
    CHECK(memcmp(p.data() + 12, &s, 4) == 0 && memcmp(p.data() + 16, &d, 4) == 0);
    const size_t ihl = (size_t)(p[0] & 15) * 4;
    const bool whole = ((p[6] << 8 | p[7]) & 0x3FFF) == 0;
    if (!whole) return;
    if (p[9] == 6) {
        CHECK(fz_tcp_ok(p.data()));
        CHECK((p[ihl] << 8 | p[ihl + 1]) == sp && (p[ihl + 2] << 8 | p[ihl + 3]) == dp);
    } else if (p[9] == 17) {
        CHECK((p[ihl] << 8 | p[ihl + 1]) == sp && (p[ihl + 2] << 8 | p[ihl + 3]) == dp);
        CHECK(p[ihl + 6] == 0 && p[ihl + 7] == 0);
    } else {
        CHECK(memcmp(p.data() + ihl, before.data() + ihl, p.size() - ihl) == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Only buckets 0-7 are in use: clearing them makes every input start alike.
    memset(static_cast<void *>(nat_sessions_forward), 0, 8 * NAT_SESSION_DELIMITER * sizeof(NAT_SESSION));
    memset(static_cast<void *>(nat_sessions_backward), 0, 8 * NAT_SESSION_DELIMITER * sizeof(NAT_SESSION));
    static const int masks[8] = {0, 1, 2, 4, 3, 7, 255, 0xFFFF};
    static const int devices[4] = {-1, -2, 0, 9};

    for (int steps = 0; size >= 3 && steps < 64; steps++) {
        const uint8_t op = data[0];
        size_t len = (size_t)(data[1] | data[2] << 8);
        data += 3;
        size -= 3;
        if (len > size) len = size;
        std::vector<uint8_t> pkt(data, data + len);
        data += len;
        size -= len;

        // The rewrite on its own, on whatever bytes came.
        {
            std::vector<uint8_t> raw = pkt, before = pkt;
            check_rewrite(before, raw, 0x0A0A0A0A, 0x0B0B0B0B, (uint16_t)(op * 257), 0x1234);
        }

        IP_ETH_INFO pi;
        if (len < 20 || process_ip_pkt(pkt.data(), (int)len, &pi, 0) == 0) continue;
        uint32_t s = 0, d = 0;
        uint16_t sp = 0, dp = 0;
        if (op & 0x80) {
            int nat_id = 123;
            int link = Find_Reverse_NAT_Session(&pi, &s, &d, &sp, &dp, &nat_id);
            if (link < 0) {
                CHECK(nat_id == -1);
                continue;
            }
            CHECK(link >= 0 && link < max_links);
            CHECK(s == pi.src_addr && sp == pi.src_port);
            std::vector<uint8_t> before = pkt;
            check_rewrite(before, pkt, s, d, sp, dp);
            continue;
        }

        const int nat_id = devices[op & 3];
        const int mask = masks[(op >> 2) & 7];
        uint32_t s0, d0;
        uint16_t sp0, dp0;
        const bool existed = Find_Forward_NAT_Session(&pi, &s0, &d0, &sp0, &dp0, nat_id, 0) >= 0;
        const int calls_before = ctrl_calls;
        int link = Find_Forward_NAT_Session(&pi, &s, &d, &sp, &dp, nat_id, mask);
        if (link < 0) {
            CHECK(!existed);
            continue;
        }
        CHECK(link < max_links);
        CHECK(s == qln_links[link].local_address);
        CHECK(d == pi.dst_addr && dp == pi.dst_port);
        if (existed) {
            CHECK(s == s0 && sp == sp0 && ctrl_calls == calls_before);
        } else {
            CHECK(mask & (1 << link));
            const int lo = qln_links[link].local_port_min, hi = qln_links[link].local_port_max;
            CHECK(sp == pi.src_port || (sp >= lo && sp < hi));
            // The reply the new translation expects finds it at once.
            IP_ETH_INFO reply = pi;
            reply.src_addr = d;
            reply.dst_addr = s;
            reply.src_port = dp;
            reply.dst_port = sp;
            uint32_t rs, rd;
            uint16_t rsp, rdp;
            int rid;
            CHECK(Find_Reverse_NAT_Session(&reply, &rs, &rd, &rsp, &rdp, &rid) == link);
            CHECK(rd == pi.src_addr && rdp == pi.src_port && rid == nat_id);
            const bool announced = ctrl_calls == calls_before + 1;
            CHECK(announced == (nat_id >= 0 && link == 0 && (pi.ip_proto == 6 || pi.ip_proto == 17)));
        }
        std::vector<uint8_t> before = pkt;
        check_rewrite(before, pkt, s, d, sp, dp);
    }
    return 0;
}
