// DHCP replies on the uplinks: OFFER answered with a REQUEST, ACK applied to
// the device's server links.  No state is kept between messages.
#include "devices/dhcp.h"

#include <string.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "packet/transport.h"
#include "runtime/functions.h"

static const uint8_t DHCP_COOKIE[4] = {99, 130, 83, 99};

namespace {

// What the handler takes from one reply.  Addresses and xid as received.
struct DHCP_REPLY {
    int type = 0;
    uint32_t xid = 0, yiaddr = 0, siaddr = 0, server_id = 0;
    int lease = 600, renewal = 600;
    uint32_t subnet = 0, router = 0, dns = 0;
};

// A value of up to 4 bytes, placed at the start of a zeroed word, big-endian.
int short_be32(const uint8_t *d, int l) {
    uint8_t w[4] = {0, 0, 0, 0};
    memcpy(w, d, l);
    return (int)get_u32_net(w);
}

// Parses a BOOTP reply of mlen bytes; 0 when it is not one we follow.
int parse_reply(const uint8_t *m, int mlen, DHCP_REPLY *r) {
    if (mlen <= DHCP_OPTIONS_OFFSET) return 0;
    if (m[0] != 2 || m[1] != 1 || m[2] != 6) return 0;
    if (memcmp(m + DHCP_MAGIC_OFFSET, DHCP_COOKIE, 4) != 0) return 0;
    memcpy(&r->xid, m + 4, 4);
    memcpy(&r->yiaddr, m + 16, 4);
    memcpy(&r->siaddr, m + 20, 4);
    int i = DHCP_OPTIONS_OFFSET;
    while (i < mlen) {
        int code = m[i++];
        if (code == 255) break;
        // Every other code, pad (0) included, carries a length byte.
        if (i >= mlen) break;
        int l = m[i++];
        if (i + l > mlen) break;
        const uint8_t *d = m + i;
        switch (code) {
            case 53:
                if (l >= 1) r->type = d[0];
                break;
            case 54:
                if (l == 4) memcpy(&r->server_id, d, 4);
                break;
            case 51:
                if (l <= 4) r->lease = short_be32(d, l);
                break;
            case 58:
                if (l <= 4) r->renewal = short_be32(d, l);
                break;
            case 1:
                if (l == 4) memcpy(&r->subnet, d, 4);
                break;
            case 3:  // a list of several routers is not taken
                if (l == 4) memcpy(&r->router, d, 4);
                break;
            case 6:
                if (l == 4) memcpy(&r->dns, d, 4);
                break;
            default:
                break;
        }
        i += l;
    }
    return 1;
}

}  // namespace

int Fill_DHCP_Request(uint64_t MAC, uint8_t *buf, uint32_t tid, uint32_t dhcp_server, uint32_t requested_ip) {
    memset(buf, 0, DHCP_OPTIONS_OFFSET);
    buf[0] = 1;  // request
    buf[1] = 1;  // Ethernet
    buf[2] = 6;
    memcpy(buf + 4, &tid, 4);
    memcpy(buf + 28, &MAC, 6);  // chaddr: the six address bytes of the MAC value
    memcpy(buf + DHCP_MAGIC_OFFSET, DHCP_COOKIE, 4);
    uint8_t *o = buf + DHCP_OPTIONS_OFFSET;
    *o++ = 53, *o++ = 1, *o++ = 3;  // DHCPREQUEST
    if (dhcp_server) {
        *o++ = 54, *o++ = 4;
        memcpy(o, &dhcp_server, 4);
        o += 4;
    }
    if (requested_ip) {
        *o++ = 50, *o++ = 4;
        memcpy(o, &requested_ip, 4);
        o += 4;
    }
    *o++ = 55, *o++ = 3, *o++ = 1, *o++ = 3, *o++ = 6;  // mask, router, name server
    *o++ = 255;
    return (int)(o - buf);
}

void Apply_DHCP_Request(int tun_index, uint32_t my_ip_addr, uint32_t router_ip) {
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        QLN_LINK &l = qln_links[i];
        if (l.tun != tun_index || l.link_type == LINK_TYPE_TUN) continue;
        l.local_address = my_ip_addr;
        l.tap_gw_addr = router_ip;
        CHECK_CONN++;
    }
}

// Answers an OFFER from the device's own address: broadcast, to the
// offering server's MAC.
static void send_request(int tun_index, const IP_ETH_INFO *pi, const DHCP_REPLY &r) {
    uint8_t frame[LINK_HEADROOM + UDP_HEADERS_LEN + 300];
    memcpy(frame, &pi->src, 6);
    memcpy(frame + 6, &pi->dst, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + LINK_HEADROOM;
    int n = Fill_DHCP_Request(tun_pool[tun_index].mac, ip + UDP_HEADERS_LEN, r.xid, r.server_id, r.yiaddr);
    int total = Fill_UDP_Header_IP(0, 0xFFFFFFFFu, DHCP_CLIENT_PORT, DHCP_SERVER_PORT, ip, n);
    tun_pool[tun_index].write_tun(frame, LINK_HEADROOM + total);
}

void Process_DHCP_Pkt(int tun_index, IP_ETH_INFO *pi, uint8_t *buf_raw, int frame_len) {
    if (tun_index < 0 || tun_index >= MAX_TUN) return;
    long start = (long)pi->eth_offset + pi->offset;
    if (pi->len <= 0 || start < 0 || start + pi->len > frame_len) return;
    DHCP_REPLY r;
    if (!parse_reply(buf_raw + start, pi->len, &r)) return;
    Log(4,
        "got DHCP answer cmd=%d addrs=%08x next=%08x, tid=%08x dhcp=%08x lease=%d renewal=%d subnet=%08x router=%08x "
        "dns=%08x\n",
        r.type, r.yiaddr, r.siaddr, r.xid, r.server_id, r.lease, r.renewal, r.subnet, r.router, r.dns);
    if (r.type == DHCP_OFFER) {
        send_request(tun_index, pi, r);
    } else if (r.type == DHCP_ACK) {
        Log(3,
            "DHCP answer confirmed addrs=%08x next=%08x, tid=%08x dhcp=%08x lease=%d renewal=%d subnet=%08x "
            "router=%08x dns=%08x\n",
            r.yiaddr, r.siaddr, r.xid, r.server_id, r.lease, r.renewal, r.subnet, r.router, r.dns);
        Apply_DHCP_Request(tun_index, r.yiaddr, r.router);
    }
}
