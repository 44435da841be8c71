// The client's side of reordering and parity recovery: delivery through the
// client's SORT_PACKETS, hold times from the client's links, and rebuilt
// packets fed back into the reordering buffer.  Main lock held throughout.
#include "bonding/duplicates.h"
#include "bonding/raid.h"
#include "bonding/sort_packets.h"
#include "config/settings.h"
#include "packet/ip_processing.h"
#include "tunnel/client.h"

int QLN_CLIENT::write_tap_sort(uint8_t *buf, int len, int thread_id, uint16_t thread_seq, uint64_t ts, int is_tap,
                               int proto, int link_index, uint64_t gsq, uint64_t now) {
    return sort_packets.write_sort(buf, len, thread_id, thread_seq, ts, is_tap, proto, link_index, gsq, now);
}

int QLN_CLIENT::flush_tap_sort(int thread_id, int max_pkts) { return sort_packets.flush_sort(thread_id, max_pkts); }

void QLN_CLIENT::flush_tap_expired() {
    // Per link: FLUSH_SORT_ADD_K times the larger delay of its established
    // connections, in single precision (0 when neither is established).
    float hold[MAX_LINKS];
    int n = max_links < 0 ? 0 : (max_links > MAX_LINKS ? MAX_LINKS : max_links);
    for (int i = 0; i < n; i++) {
        QLN_LINK &l = links[i];
        float h = 0.0f;
        if (l.tcp_state & LINK_ESTABLISHED) {
            float v = FLUSH_SORT_ADD_K * (float)l.conn_tcp.get_delay();
            if (v > h) h = v;
        }
        if (l.udp_state & LINK_ESTABLISHED) {
            float v = FLUSH_SORT_ADD_K * (float)l.conn_udp.get_delay();
            if (v > h) h = v;
        }
        hold[i] = h;
    }
    sort_packets.flush_expired(n, hold);
}

struct raid_flush_ctx {
    QLN_CLIENT *client;
    uint64_t ct;
};

static void deliver_rebuilt(void *ctx, const RAID_REBUILT &r) {
    raid_flush_ctx *x = (raid_flush_ctx *)ctx;
    if (!Check_DUP(&x->client->dup_check, r.payload, r.len, r.gs, x->ct)) return;  // the original came in after all
    uint8_t *p = r.payload;
    int len = r.len;
    // Rebuilt frames of a TAP client with a VLAN are tagged as received ones
    // are (the uplink's own tags are not known here: 802.1Q).
    if (r.is_tap && x->client->vlan_id > 0) Tag_Client_Frame(&p, &len, x->client->vlan_id, 1, ETH_P_8021Q);
    IP_ETH_INFO e;
    e.clear();
    if (r.is_tap)
        process_eth_pkt_ext(p, len, &e, 0);
    else
        process_ip_pkt(p, len, &e, 0);
    x->client->write_tap_sort(p, len, r.thread_id, r.sq_thread, r.ts, r.is_tap, e.ip_proto, -1, ~0ULL);
    recovery_raid_packets++;
    x->client->raid_rebuilt++;
}

void QLN_CLIENT::Flush_Raid(uint64_t ct) {
    raid_flush_ctx x = {this, ct};
    raid.Flush(ct, deliver_rebuilt, &x);
}
