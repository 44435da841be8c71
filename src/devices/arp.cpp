// ARP on the uplinks: gateway MACs from replies, answers to requests for the
// server links' addresses.
#include "devices/arp.h"

#include <string.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "runtime/functions.h"

// Server link i takes part in ARP on device tun_index.
static bool arp_link(int i, int tun_index) {
    return qln_links[i].tun == tun_index && qln_links[i].link_type != LINK_TYPE_TUN;
}

// A reply from a link's gateway address gives that gateway's MAC, whoever
// the reply was addressed to.  A link without a gateway address learns
// nothing (a sender address of 0.0.0.0 is no gateway).
static void learn_gateway(int tun_index, const uint8_t *body) {
    uint32_t spa;
    memcpy(&spa, body + 14, 4);
    if (spa == 0) return;
    uint64_t sha = 0;
    memcpy(&sha, body + 8, 6);
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        if (!arp_link(i, tun_index) || qln_links[i].tap_gw_addr != spa) continue;
        if (qln_links[i].gw_mac == 0) CHECK_CONN++;
        qln_links[i].gw_mac = sha;
        Log(4, "ARP resolved for link %d %s (%012llx)\n", i, qln_links[i].tun_if_name,
            (unsigned long long)qln_links[i].gw_mac);
    }
}

// One untagged 42-byte reply per server link that holds the requested
// address (a link without an address answers nothing).
static void answer_request(int tun_index, const IP_ETH_INFO *pi, const uint8_t *body) {
    uint32_t tpa;
    memcpy(&tpa, body + 24, 4);
    if (tpa == 0) return;
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        const QLN_LINK &l = qln_links[i];
        if (!arp_link(i, tun_index) || l.local_address != tpa) continue;
        uint8_t r[ARP_REPLY_LEN];
        memcpy(r, &pi->src, 6);
        memcpy(r + 6, &l.tap_mac, 6);
        r[12] = 0x08, r[13] = 0x06;
        r[14] = 0x00, r[15] = 0x01;  // Ethernet
        r[16] = 0x08, r[17] = 0x00;  // IPv4
        r[18] = 6, r[19] = 4;
        r[20] = 0x00, r[21] = 0x02;  // reply
        memcpy(r + 22, &l.tap_mac, 6);
        memcpy(r + 28, &l.local_address, 4);
        memcpy(r + 32, body + 8, 6);
        memcpy(r + 38, body + 14, 4);
        tun_pool[tun_index].write_tun(r, ARP_REPLY_LEN);
    }
}

void Process_ARP_Pkt(int tun_index, IP_ETH_INFO *pi, uint8_t *buf, int frame_len) {
    if (tun_index < 0 || tun_index >= MAX_TUN) return;
    if (pi->eth_offset <= 0 || frame_len < pi->eth_offset + ARP_BODY_LEN) return;
    const uint8_t *body = buf + pi->eth_offset;
    // Only the Ethernet/IPv4 layout has the addresses where they are read.
    if (body[0] != 0 || body[1] != 1 || body[2] != 0x08 || body[3] != 0x00 || body[4] != 6 || body[5] != 4) return;
    if (pi->ip_proto == 2)
        learn_gateway(tun_index, body);
    else if (pi->ip_proto == 1)
        answer_request(tun_index, pi, body);
}
