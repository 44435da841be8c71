// Downstream dispatch: client look-up and route lists (Process_Packet), the
// tunnel data packet built in the headroom in front of the payload
// (QLN_CLIENT::Send_Remote), and the send side of the parity groups.
//
// Buffer layout of one copy, all written in front of the untouched payload:
//   [14 Ethernet][IPv4 + UDP 28 | IPv4 + TCP 40][DATA_PKT 11 | DATA_ACK 19][payload]
// Nothing is allocated per packet; the parity block is built in place in the
// client's RAID record, which has its own header room in front.
#include "bonding/dispatch.h"

#include <stddef.h>
#include <string.h>

#include "bonding/link_sched.h"
#include "bonding/raid_adapt.h"
#include "bonding/route_select.h"
#include "config/settings.h"
#include "packet/transport.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/server.h"

DISPATCH_CALLS dispatch_calls;

#define RAID_SEQ_MASK (RAID_NUMBER - 1)
#define RAID_GROUP_DATA (RAID_NUMBER - 1)  // data packets per group; the 16th number is the block
// Words of RAID::data cleared when a group starts: word 0 and the payload
// words of the longest packet a group takes (MAX_RAID_MTU bytes).
#define RAID_CLEAR_WORDS (1 + MAX_RAID_MTU / 8)

static_assert(offsetof(RAID, data) == offsetof(RAID, header) + sizeof(((RAID *)nullptr)->header),
              "the parity block's header room lies directly in front of it");
static_assert(sizeof(((RAID *)nullptr)->header) >= LINK_HEADROOM + TCP_HEADERS_LEN + DATA_HDR_LEN,
              "room for every header of a parity packet");
static_assert(RAID_CLEAR_WORDS <= (int)(sizeof(((RAID *)nullptr)->data) / 8), "cleared words fit the block");

int Route_List_Length(const int *n_link) {
    int n = 0;
    while (n < MAX_LINKS && n_link[n] >= 0) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Parity send side

// XORs len bytes into the words starting at dst, the last word zero-padded.
static void xor_words(uint64_t *dst, const uint8_t *src, int len) {
    int full = len / 8;
    for (int w = 0; w < full; w++) {
        uint64_t v;
        memcpy(&v, src + 8 * w, 8);
        dst[w] ^= v;
    }
    int rest = len - 8 * full;
    if (rest > 0) {
        uint64_t v = 0;
        memcpy(&v, src + 8 * full, (size_t)rest);
        dst[full] ^= v;
    }
}

static uint64_t raid_hdr_word(uint16_t sq_thread, int len, int thread_id, int is_tap, uint64_t ct) {
    RAID_HDR h;
    h.sq_thread = sq_thread;
    h.len = (uint16_t)len;
    h.thread_id = (uint8_t)thread_id;
    h.is_tap = is_tap ? 1 : 0;
    h.ts_local = (uint16_t)((ct >> 10) & 0xFFFF);
    uint64_t w;
    memcpy(&w, &h, sizeof(w));
    return w;
}

// The connection a link sends on: emulated TCP when the packet is TCP and that
// connection is usable, or when UDP is not usable; otherwise UDP.
static inline bool use_tcp_for(int ip_proto, int state_tcp, int state_udp) {
    return (ip_proto == 6 && state_tcp) || !state_udp;
}

// Parity_Loss_Look for link i of the client: the split of its reported loss
// into random loss and loss at a full queue, made a lag after the report came
// (Parity_Lagged_Drops), once the queue measure of the time of the loss is in.
// Loss reported within PARITY_FULL_RECENT of the link's coming back from
// silence is the outage's (what was sent into it before the silence showed),
// not loss the link keeps having, and is taken as a full queue's: after a
// blackhole the first report carried some 30 % of loss, which cut the link's
// share for the 3 s it took to fade.
static int loss_look(QLN_CLIENT *c, int i, uint64_t ct) {
    const QLN_LINK &l = c->links[i];
    PARITY_LOSS &pl = c->raid.loss[i];
    if (c->sched[i].ts_back > pl.ts_full) pl.ts_full = c->sched[i].ts_back;
    const float drops =
        Parity_Lagged_Drops(&c->raid.loss_lag[i], l.upload_drops, Sched_Path_Rtt(&c->sched[i], 0), DROPS_FADE, ct);
    return Parity_Loss_Look(&pl, drops, l.upload_speed, c->sched[i].rate, c->sched[i].qdelay, c->sched[i].ts_qdelay,
                            DROPS_FADE, ct);
}

// Bytes of loss-free traffic added to what a link was sent over the report's
// span (DROPS_FADE) when its loss share is taken: one packet lost among the
// few a little-used link carried is no measure of the link, and the share
// would cut its rate for as long as the report lasts.
#define SCHED_LOSS_PRIOR 300000.0f

// Share of the bytes sent on link i that the client reports lost at random:
// the random part of its loss report (Parity_Loss_Look: loss that came while
// the link's queue was not full) against what was sent over the same span
// (upload_requested_speed fades as the report does).  Loss at a full queue is
// the senders' own congestion, answered by them; counted here it cut a clean
// link's rate to a tenth after one overflow, and with the link given little
// the old loss stayed a large share of what it carried.
static float sched_loss_share(QLN_CLIENT *c, int i, uint64_t ct) {
    const QLN_LINK &l = c->links[i];
    PARITY_LOSS &pl = c->raid.loss[i];
    loss_look(c, i, ct);
    const float random = pl.random > 0 ? pl.random : 0.0f;
    const float sent = l.upload_requested_speed > 0 ? l.upload_requested_speed : 0.0f;
    const float prior = SCHED_LOSS_PRIOR / (DROPS_FADE > 0 ? DROPS_FADE : 1.0f);
    return random / (random + sent + prior);
}

// What the choice knows of link i of the client besides its estimate, and the
// usability of its two connections.
static void sched_view(QLN_CLIENT *c, int i, uint64_t ct, SCHED_LINK_VIEW *v, int *st, int *su) {
    QLN_LINK &l = c->links[i];
    *st = Connection_Usable(l.tcp_state, l.conn_tcp, ct);
    *su = Connection_Usable(l.udp_state, l.conn_udp, ct);
    v->usable = *st || *su;
    v->in_flight = Sched_Link_In_Flight(&l);
    v->ping_time = l.conn_udp.ping_time > l.conn_tcp.ping_time ? l.conn_udp.ping_time : l.conn_tcp.ping_time;
    v->held = c->hold[i].bytes;
    v->hold = 0;
}

// The earliest-arrival choice (DOWNSTREAM_SCHEDULER 1) over the client's
// links, skipping those in `exclusion`; writes the usability of the chosen
// link's two connections.  *p_usable (when given) receives the number of
// links that can carry data.  -1 when none can.
static int sched_route(QLN_CLIENT *c, int bytes, int short_pkt, const int *exclusion, int *pstate_tcp, int *pstate_udp,
                       int *p_usable, uint64_t ct, uint64_t *p_hold = nullptr) {
    SCHED_LINK_VIEW v[MAX_LINKS];
    int st[MAX_LINKS], su[MAX_LINKS];
    int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links), usable = 0;
    for (int i = 0; i < n; i++) {
        sched_view(c, i, ct, &v[i], &st[i], &su[i]);
        c->sched[i].loss = sched_loss_share(c, i, ct);
        if (v[i].usable && !Sched_Silent(&c->sched[i], ct)) usable++;
    }
    if (p_usable) *p_usable = usable;
    // Equalized: a bulk packet on a faster link waits to arrive with the
    // slowest link's (see bonding/link_hold.h).
    const bool equalize = DOWNSTREAM_EQUALIZE && DOWNSTREAM_SCHEDULER == 1 && !short_pkt && p_hold;
    if (equalize) {
        uint64_t h[MAX_LINKS];
        Sched_Holds(c->sched, v, n, exclusion, ct, h);
        for (int i = 0; i < n; i++) v[i].hold = h[i];
    }
    int li = DOWNSTREAM_SCHEDULER == 2 && !short_pkt ? Sched_Pick_Spread(c->sched, v, n, exclusion, ct)
                                                     : Sched_Pick(c->sched, v, n, bytes, short_pkt, exclusion, ct);
    if (li < 0) return -1;
    if (p_hold) *p_hold = equalize ? v[li].hold : 0;
    *pstate_tcp = st[li];
    *pstate_udp = su[li];
    return li;
}

// PARITY_MODE 1 with the earliest-arrival choice: li, the link chosen for the
// packet that takes global sequence gs, unless li is lossy and already
// carries its share of gs's group (Parity_Group_Cap); then the choice
// without it, when there is one (*pstate_tcp / *pstate_udp follow).  Counts
// the packet on the link it goes to.
static int parity_spread(QLN_CLIENT *c, int li, uint64_t gs, int bytes, int *pstate_tcp, int *pstate_udp, uint64_t ct) {
    if (PARITY_MODE != PARITY_ADAPTIVE || li < 0 || li >= MAX_LINKS) return li;
    RAID &r = c->raid;
    const uint64_t group = gs / RAID_NUMBER;
    if (r.cap_group != group) {
        r.cap_group = group;
        memset(r.cap_count, 0, sizeof(r.cap_count));
    }
    if (loss_look(c, li, ct)) {
        const int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
        float total = 0;
        for (int i = 0; i < n; i++) {
            const QLN_LINK &k = c->links[i];
            if (Connection_Usable(k.tcp_state, k.conn_tcp, ct) || Connection_Usable(k.udp_state, k.conn_udp, ct))
                total += Sched_Rate(&c->sched[i]);
        }
        if (r.cap_count[li] >= Parity_Group_Cap(Sched_Rate(&c->sched[li]), total)) {
            int exclusion[MAX_LINKS + 1] = {li, -1, -1, -1, -1, -1, -1, -1, -1};
            int st = 0, su = 0;
            const int alt = sched_route(c, bytes, 0, exclusion, &st, &su, nullptr, ct);
            if (alt >= 0 && alt < MAX_LINKS) {
                li = alt;
                *pstate_tcp = st;
                *pstate_udp = su;
            }
        }
    }
    if (r.cap_count[li] < 255) r.cap_count[li]++;
    return li;
}

// Share of its estimated rate below which a link counts as idle.
#define SCHED_IDLE_SHARE 0.25f
// Share of the client's rate from which a flow is a transfer of its own, not
// one of many sharing the links.
#define SCHED_SOLE_SHARE 0.4f

// Whether the flow of session slot carries SCHED_SOLE_SHARE of what the client is sent.
static bool sole_flow(const ACTIVE_SESSIONS *s, int slot) {
    float total = 0;
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) total += s->upload[i];
    return s->upload[slot] >= SCHED_SOLE_SHARE * total;
}

// Whether one of the client's usable links other than b carries less than
// SCHED_IDLE_SHARE of its estimated rate.
static bool other_link_idle(QLN_CLIENT *c, int b, uint64_t ct) {
    const int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
    for (int k = 0; k < n; k++) {
        if (k == b) continue;
        const QLN_LINK &l = c->links[k];
        if (!Connection_Usable(l.tcp_state, l.conn_tcp, ct) && !Connection_Usable(l.udp_state, l.conn_udp, ct))
            continue;
        if (Sched_Silent(&c->sched[k], ct)) continue;
        if (l.upload_speed < SCHED_IDLE_SHARE * Sched_Rate(&c->sched[k])) return true;
    }
    return false;
}

// Equalized (DOWNSTREAM_EQUALIZE), the hold of a bulk packet that goes on
// link li outside the choice -- a bound flow's: the same as the choice gives
// a packet on that link (Sched_Holds).  A flow is bound and released as the
// session maintenance and the rules below decide, and the round trip it meets
// must not change with that: bound to the fastest link it would learn that
// link's round trip, and once spread again its window, sized from it (BBR's),
// could not fill the slower links; spread first and then bound, a packet that
// left early on the fast link acknowledged it alike.
static uint64_t bound_hold(QLN_CLIENT *c, int li, uint64_t ct) {
    if (!DOWNSTREAM_EQUALIZE || DOWNSTREAM_SCHEDULER != 1) return 0;
    SCHED_LINK_VIEW v[MAX_LINKS];
    int st, su;
    const int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
    if (li < 0 || li >= n) return 0;
    for (int i = 0; i < n; i++) sched_view(c, i, ct, &v[i], &st, &su);
    uint64_t h[MAX_LINKS];
    Sched_Holds(c->sched, v, n, nullptr, ct, h);
    return h[li];
}

// The link the session maintenance bound the packet's flow to, when the
// earliest-arrival choice is to keep it there: the link can carry data, its
// acknowledgements have not stopped and it reports no loss.  A flow kept to
// one link arrives in order, where a flow spread over links of unequal delay
// is held at the client for its slowest link and, with many flows filling
// every link, given up on there often enough to cost its sender.  On a link
// with random loss the flow is left to the choice, which sends it with parity
// and fills that link less.
// Binding is for many flows sharing every link.  A flow whose link holds a
// standing queue while another link stands idle is not sharing, nor is one
// that carries SCHED_SOLE_SHARE of what the client is sent while another link
// stands idle: its binding outlived the flows it was made with (finished
// flows count as active until their rates have faded, some 14 s, and the
// maintenance releases bindings only then), and kept there a single transfer
// would get one link's rate.  Its binding is released and the choice spreads
// it.  (Waiting for its link to show a standing queue kept one transfer on a
// 150 ms link for good: a long link's queue is seldom measured standing, and
// a BBR flow keeps little queue.  An idle link alone is no sign: eight BBR
// flows, each a small share, lost a third of their rate when they were
// released so.)  -1 when the flow is not kept.
static int sched_bound_link(QLN_CLIENT *c, const IP_ETH_INFO *info, unsigned int hash, int *pstate_tcp, int *pstate_udp,
                            uint64_t ct) {
    if (info->ip_proto != 6 && info->ip_proto != 17) return -1;
    const int slot = (int)(hash % MAX_HASH_SESSIONS);
    const int b = c->sessions.bind_link[slot];
    if (b < 0 || b >= MAX_LINKS || b >= c->max_links) return -1;
    QLN_LINK &l = c->links[b];
    const int st = Connection_Usable(l.tcp_state, l.conn_tcp, ct);
    const int su = Connection_Usable(l.udp_state, l.conn_udp, ct);
    if (!st && !su) return -1;
    if (Sched_Silent(&c->sched[b], ct)) return -1;
    // Only loss that came while the link's queue was not full: a full queue
    // overflowing is the flows' own congestion, which their senders answer;
    // spreading them then would only add the slower links' delay to their
    // reordering at the client, and every packet given up on there is one
    // more loss for them.
    if (loss_look(c, b, ct)) return -1;
    if (other_link_idle(c, b, ct) && (c->sched[b].backlogged || sole_flow(&c->sessions, slot))) {
        c->Unbind_Session(slot);
        return -1;
    }
    *pstate_tcp = st;
    *pstate_udp = su;
    return b;
}

// Lossy-link protection (DOWNSTREAM_PROTECT, earliest-arrival choice): link
// li is protected while the client reports random loss on it
// (Parity_Loss_Look: loss not at a full queue nor on an overrun link) and
// another usable link is clean; it then sends packets of the client's large
// flows twice (copies_on_link).  One block per group rebuilds one lost packet
// only; a link that loses 2 % and carries 4 or 5 packets of every group
// loses two of the same group about once in 270 groups, which at tens of
// Mbit/s is a loss every second for the receiving TCP.  Both copies are lost
// in 0.04 % of cases.  The copies count in the link's load (Sched_Sent), so
// the choice gives the link fewer distinct packets.
static int link_lossy(QLN_CLIENT *c, int i, uint64_t ct) { return loss_look(c, i, ct); }

// The protection holds PARITY_LOSS_HOLD of traffic after the loss was last
// seen, as the adaptive blocks do: a transfer that starts after a pause is
// protected from its first packet, before the loss is measured again.
static bool link_protected(QLN_CLIENT *c, int li, uint64_t ct) {
    const int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
    if (!DOWNSTREAM_PROTECT || DOWNSTREAM_SCHEDULER != 1 || li < 0 || li >= n) return false;
    RAID &r = c->raid;
    if (!Parity_Block_Due(PARITY_ADAPTIVE, link_lossy(c, li, ct), &r.protect_ts_loss[li], &r.protect_ts_active[li], ct))
        return false;
    for (int i = 0; i < n; i++) {
        const QLN_LINK &l = c->links[i];
        if (i == li || Sched_Silent(&c->sched[i], ct) ||
            (!Connection_Usable(l.tcp_state, l.conn_tcp, ct) && !Connection_Usable(l.udp_state, l.conn_udp, ct)))
            continue;
        if (!link_lossy(c, i, ct)) return true;
    }
    return false;
}

// Copies of a sequenced packet of global sequence gs on its first link li:
// more than one only while li is protected and the packet's flow carries a
// large share of what the client is sent (Protect_Flow); then 2, or 1 for the
// group's one packet its block is left to rebuild (Protect_Copies).
static int copies_on_link(QLN_CLIENT *c, int li, unsigned int hash, uint64_t gs, int len, uint64_t ct) {
    if (!DOWNSTREAM_PROTECT || DOWNSTREAM_SCHEDULER != 1) return 1;
    RAID &r = c->raid;
    PROTECT_RATE &flow = r.protect_flow[hash & (MAX_SORT_THREADS - 1)];
    Protect_Rate_Add(&flow, len, ct);
    Protect_Rate_Add(&r.protect_total, len, ct);
    if (!link_protected(c, li, ct)) return 1;
    if (!Protect_Flow(Protect_Rate_Now(&flow, ct), Protect_Rate_Now(&r.protect_total, ct))) return 1;
    return Protect_Copies(&c->raid.protect_group, gs, len >= 0 && len <= MAX_RAID_MTU - (int)sizeof(RAID_HDR));
}

// Sends the finished block of the client's current group on a link chosen for
// it.  1 when it went out, 0 when there was no link (or no peer address) for it.
// The earliest-arrival choice sends it as it sends short packets, on the link
// of least delay, without the floor: a block rebuilds a lost packet only once
// it is there, and the client gives up a gap once every link it used lately
// has carried 16 sequences past it.  Sent to land by the floor on the slowest
// link, the block came after the group's last packets, often after the gap
// had been given up.
static int send_parity_block(QLN_CLIENT *c, IP_ETH_INFO *info, uint16_t sq_thread, int thread_id, int selector,
                             unsigned int hash, int alg_type, uint64_t ct) {
    int st = 0, su = 0;
    const int body_len = DATA_HDR_LEN + c->raid.len + (int)sizeof(RAID_HDR);
    int li = DOWNSTREAM_SCHEDULER >= 1 && alg_type == ROUTE_ALG_CURRENT
                 ? parity_spread(c, sched_route(c, body_len, 1, nullptr, &st, &su, nullptr, ct), c->sq_raid + 1,
                                 body_len, &st, &su, ct)
                 : c->Find_Best_Route(info, &st, &su, nullptr, selector, hash, alg_type, nullptr);
    if (li < 0 || li >= MAX_LINKS) return 0;
    QLN_LINK &link = c->links[li];
    const bool tcp = use_tcp_for(info->ip_proto, st, su);
    QLN_CONNECTION &conn = tcp ? link.conn_tcp : link.conn_udp;
    // Without a peer nothing can be sent; the sequence the block would have
    // had then goes to the next data packet.
    if (conn.current_remote_address == 0) return 0;

    RAID &r = c->raid;
    const uint64_t gs = ++c->sq_raid;
    const int copies = link_protected(c, li, ct) ? Protect_Block_Copies(&r.protect_group, gs) : 1;
    for (int copy = 0; copy < copies; copy++) {
        DATA_PKT d;
        d.cmd = QLN_CMD_DATA_RAID;
        d.sq_raid = (uint16_t)gs;
        d.sq_thread = sq_thread;
        d.sq_bytes = (uint32_t)(conn.local_bytes_sent & 0xFFFFFF);
        d.thread_id = (uint8_t)thread_id;
        d.ts_local = (uint16_t)(ct >> 10);
        conn.note_data_sent(ct);

        uint8_t *block = reinterpret_cast<uint8_t *>(r.data);
        uint8_t *hdr = block - DATA_HDR_LEN;
        memcpy(hdr, &d, sizeof(d));
        const int body = DATA_HDR_LEN + r.len + (int)sizeof(RAID_HDR);
        const int th = tcp ? TCP_HEADERS_LEN : UDP_HEADERS_LEN;
        uint8_t *ip = hdr - th;
        // A device that completes TCP checksums itself is left the sum.
        const int partial = tcp && Link_Csum_Offload(&link);
        int total = tcp ? Fill_TCP_Header(&link, ip, body, TCP_FLAG_PSH | TCP_FLAG_ACK, partial)
                        : Fill_UDP_Header(&link, ip, body);
        link.write(ip - LINK_HEADROOM, total + LINK_HEADROOM, partial);
        link.upload_speed += total;
        link.upload_requested_speed += total / DROPS_FADE;
        conn.ts_last_data_sent = ct;
        conn.local_bytes_sent += total;
        Sched_Sent(&c->sched[li], total, ct);
        if (copy) c->protect_copies++;
    }
    return 1;
}

// Whether the client reports loss on one of its links that calls for parity:
// loss that came while that link's queue was not full (Parity_Loss_Look).
static int client_lossy(QLN_CLIENT *c, uint64_t ct) {
    const int n = c->max_links < 0 ? 0 : (c->max_links > MAX_LINKS ? MAX_LINKS : c->max_links);
    int lossy = 0;
    for (int i = 0; i < n; i++) lossy |= loss_look(c, i, ct);
    return lossy;
}

// Adds the first copy of a sequenced packet to the client's running parity
// block; sends the block when it completes the group.  1 when the block was
// sent (the caller's route list then ends), else 0.
static int raid_send_add(QLN_CLIENT *c, IP_ETH_INFO *info, const uint8_t *buf, int len, uint64_t gs, int thread_id,
                         uint16_t sq_thread, int is_tap, int selector, unsigned int hash, int alg_type, uint64_t ct) {
    RAID &r = c->raid;
    const int raid_seq = (int)(gs & RAID_SEQ_MASK);
    // The receiver stores data packets of up to MAX_RAID_MTU - 8 bytes and
    // blocks of up to MAX_RAID_MTU, so a longer packet could never be
    // rebuilt (and would not fit the cleared words): it is left out, and its
    // group then gets no block.
    if (len < 0 || len > MAX_RAID_MTU - (int)sizeof(RAID_HDR)) {
        if (raid_seq == 0) r.counter = 0;
        return 0;
    }
    bool added = false;
    if (raid_seq == 0) {
        memset(r.data, 0, RAID_CLEAR_WORDS * sizeof(uint64_t));
        memcpy(&r.data[1], buf, (size_t)len);
        r.len = len;
        r.data[0] = raid_hdr_word(sq_thread, len, thread_id, is_tap, ct);
        r.counter = 1;
        added = true;
    } else {
        if (len > r.len) r.len = len;
        if (raid_seq == r.counter) {
            xor_words(&r.data[1], buf, len);
            r.counter++;
            r.data[0] ^= raid_hdr_word(sq_thread, len, thread_id, is_tap, ct);
            added = true;
        }
    }
    if (!added || r.counter != RAID_GROUP_DATA) return 0;
    if (PARITY_MODE == PARITY_ADAPTIVE) Parity_Start(&r.ts_loss, r.ts_group, ct);
    if (PARITY_MODE == PARITY_ADAPTIVE &&
        !Parity_Block_Due(PARITY_MODE, client_lossy(c, ct), &r.ts_loss, &r.ts_group, ct)) {
        // No loss lately: the block is left out, and its number with it, so
        // the next group starts where it would have.
        ++c->sq_raid;
        return 0;
    }
    return send_parity_block(c, info, sq_thread, thread_id, selector, hash, alg_type, ct);
}

// ---------------------------------------------------------------------------
// Send_Remote

static inline void put_le32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

// The 11 bytes of a DATA_PKT header (fields little-endian, sq_bytes its low
// 24 bits) written straight into the packet: two stores of whole words.  A
// record built field by field and then copied would be read back at once,
// before its narrow stores could be forwarded to the wide loads of the copy.
static inline void put_data_hdr(uint8_t *hdr, uint8_t cmd, uint16_t sq_raid, uint16_t sq_thread, uint32_t sq_bytes,
                                uint8_t thread_id, uint16_t ts_local) {
    uint64_t w =
        (uint64_t)cmd | (uint64_t)sq_raid << 8 | (uint64_t)sq_thread << 24 | (uint64_t)(sq_bytes & 0xFFFFFF) << 40;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    memcpy(hdr, &w, 8);
    hdr[8] = thread_id;
    hdr[9] = (uint8_t)ts_local;
    hdr[10] = (uint8_t)(ts_local >> 8);
}
static_assert(offsetof(DATA_PKT, thread_id) == 8 && offsetof(DATA_PKT, ts_local) == 9 && sizeof(DATA_PKT) == 11,
              "put_data_hdr writes this layout");

// One copy of the packet on one link.  1 when it was handed to the device.
static int send_copy(QLN_LINK &link, bool tcp, uint8_t *buf, int len, uint8_t l2_bit, uint64_t gs, uint16_t sq_thread,
                     int thread_id, bool inner_push, uint64_t ct) {
    QLN_CONNECTION &conn = tcp ? link.conn_tcp : link.conn_udp;
    if (conn.current_remote_address == 0) return 0;  // no peer on this connection: nothing is sent

    const bool with_ack = ct >= conn.ts_last_ack_sent && ct - conn.ts_last_ack_sent > ACK_INTERVAL_FAST;
    const int hlen = with_ack ? ACK_HDR_LEN : DATA_HDR_LEN;
    const int th = tcp ? Fill_TCP_Header(&link, nullptr, 0, 0) : Fill_UDP_Header(&link, nullptr, 0);
    uint8_t *hdr = buf - hlen;
    uint8_t *ip = hdr - th;

    put_data_hdr(hdr, (uint8_t)((with_ack ? QLN_CMD_DATA_ACK : QLN_CMD_DATA) | l2_bit), (uint16_t)gs, sq_thread,
                 (uint32_t)conn.local_bytes_sent, (uint8_t)thread_id, (uint16_t)(ct >> 10));
    conn.note_data_sent(ct);
    if (with_ack) {
        put_le32(hdr + offsetof(DATA_ACK, sq_remote), (uint32_t)conn.remote_bytes_recv);
        Put_Loss_Rate(hdr + offsetof(DATA_ACK, remote_drops_float), link.use_download_var, link.download_drops,
                      link.download_speed, 0);
        conn.need_send_ack = 0;
        conn.ts_last_ack_sent = ct;
    }

    int flags = TCP_FLAG_ACK;
    if (with_ack || inner_push) flags |= TCP_FLAG_PSH;
    // A device that completes TCP checksums itself is left the sum.
    const int partial = tcp && Link_Csum_Offload(&link);
    int total = tcp ? Fill_TCP_Header(&link, ip, hlen + len, flags, partial) : Fill_UDP_Header(&link, ip, hlen + len);
    link.upload_speed += total;
    link.upload_requested_speed += total / DROPS_FADE;
    conn.ts_last_data_sent = ct;
    conn.local_bytes_sent += total;
    link.write(ip - LINK_HEADROOM, total + LINK_HEADROOM, partial);
    return 1;
}

// A held packet leaves now: its tunnel packet is made as for one sent at once.
static void send_held(QLN_CLIENT *c, int li, HELD_PKT *e, uint64_t ct) {
    if (send_copy(c->links[li], e->tcp != 0, e->data + HOLD_HEADROOM, e->len, e->l2_bit, e->gs, e->sq_thread,
                  e->thread_id, e->inner_push != 0, ct))
        Sched_Sent(&c->sched[li], e->len, ct);
}

// Holds the copy for link li until `due`; a packet that cannot be held goes
// at once.  1 when it was held or sent.
static int hold_copy(QLN_CLIENT *c, int li, bool tcp, const uint8_t *buf, int len, uint8_t l2_bit, uint64_t gs,
                     uint16_t sq_thread, int thread_id, bool inner_push, uint64_t due, uint64_t ct) {
    HELD_PKT evicted;
    int was_evicted = 0;
    HELD_PKT *e = Hold_Push(&c->hold[li], due, len, &evicted, &was_evicted);
    if (was_evicted) send_held(c, li, &evicted, ct);
    if (!e) {
        const int ok = send_copy(c->links[li], tcp, const_cast<uint8_t *>(buf), len, l2_bit, gs, sq_thread, thread_id,
                                 inner_push, ct);
        if (ok) Sched_Sent(&c->sched[li], len, ct);
        return ok;
    }
    memcpy(e->data + HOLD_HEADROOM, buf, (size_t)len);
    e->gs = gs;
    e->sq_thread = sq_thread;
    e->thread_id = (uint8_t)thread_id;
    e->l2_bit = l2_bit;
    e->tcp = tcp ? 1 : 0;
    e->inner_push = inner_push ? 1 : 0;
    return 1;
}

int QLN_CLIENT::Send_Remote(int *n_link_, uint8_t *buf, int len, IP_ETH_INFO *info, int *state_tcp_, int *state_udp_,
                            int selector, unsigned int hash, int alg_type, uint64_t now) {
    if (!n_link_ || !buf || !info || len <= 0) return 0;
    const int is_tap = info->eth_offset != 0;
    const uint8_t l2_bit = is_tap ? QLN_CMD_TAP_FLAG : 0;

    // A client with its own VLAN gets its frames untagged: the addresses move
    // over the tag, and the caller's bytes are put back before returning.
    uint8_t saved[16];
    uint8_t *const orig = buf;
    bool untagged = false;
    if (is_tap && vlan_id > 0 && info->vlan_a != 0 && len >= 18) {
        memcpy(saved, buf, sizeof(saved));
        memmove(buf + 4, buf, 12);
        buf += 4;
        len -= 4;
        untagged = true;
    }

    const uint64_t ct = now ? now : microtime();
    const uint64_t hold_due = hold_next;  // for this packet's first copy only
    hold_next = 0;
    int thread_id = (int)(hash & (MAX_SORT_THREADS - 1));
    if (selector == SELECT_HASH || info->ip_proto == 1) thread_id = INVALID_THREAD_ID;
    SORT_PACKETS::THREAD *t = nullptr;
    if (thread_id != INVALID_THREAD_ID) {
        t = sort_packets.get_thread(thread_id);
        // No memory for the thread: the packet goes out unsequenced rather than
        // with a thread sequence the client could not place.
        if (!t) thread_id = INVALID_THREAD_ID;
    }
    const uint64_t gs = thread_id == INVALID_THREAD_ID ? ++sq_not_raid : ++sq_raid;
    uint16_t sq_thread = 0;
    if (t) {
        sq_thread = (uint16_t)t->remote_seq;
        t->remote_seq++;
        t->last_ts = ct;
    }
    if (info->ip_proto == 6 || info->ip_proto == 17) sessions.Update_Session(hash, len, 0);

    const bool inner_push = info->ip_proto == 6 && (info->psh || info->rst || info->syn || info->fin);
    int sent = 0;
    for (int n = 0; n < MAX_LINKS && n_link_[n] >= 0; n++) {
        const int li = n_link_[n];
        if (li >= MAX_LINKS) break;
        const int st = state_tcp_ ? state_tcp_[n] : 0;
        const int su = state_udp_ ? state_udp_[n] : 0;
        const bool tcp = use_tcp_for(info->ip_proto, st, su);
        int ok = 0;
        const bool held = n == 0 && hold_due > ct;
        // The first link of a sequenced packet, when protected, may take it twice.
        const int copies = n == 0 && thread_id != INVALID_THREAD_ID ? copies_on_link(this, li, hash, gs, len, ct) : 1;
        for (int copy = 0; copy < copies; copy++) {
            int one;
            if (held)
                one = hold_copy(this, li, tcp, buf, len, l2_bit, gs, sq_thread, thread_id, inner_push, hold_due, ct);
            else
                one = send_copy(links[li], tcp, buf, len, l2_bit, gs, sq_thread, thread_id, inner_push, ct);
            if (one && !held) Sched_Sent(&sched[li], len, ct);  // a held copy counts when it leaves
            if (one && copy) protect_copies++;
            ok |= one;
        }
        sent += ok;
        if (n == 0 && thread_id != INVALID_THREAD_ID &&
            raid_send_add(this, info, buf, len, gs, thread_id, sq_thread, is_tap, selector, hash, alg_type, ct))
            break;
    }

    if (untagged) memcpy(orig, saved, sizeof(saved));
    return sent;
}

void Dispatch_Release_Held(QLN_CLIENT *c, uint64_t ct) {
    for (int li = 0; li < MAX_LINKS; li++) {
        LINK_HOLD &h = c->hold[li];
        for (int k = 0; k < HOLD_SLOTS; k++) {
            HELD_PKT *e = Hold_Due(&h, ct);
            if (!e) break;
            send_held(c, li, e, ct);
            Hold_Pop(&h);
        }
    }
}

// ---------------------------------------------------------------------------
// Process_Packet

// The UDP payload of the IPv4 packet at ip (avail bytes), or null.
static const uint8_t *udp_payload(const uint8_t *ip, int avail, int *plen) {
    if (avail < 20) return nullptr;
    const int h = (ip[0] & 0x0f) * 4;
    const int total = get_u16_net(ip + 2);
    if (h < 20 || total > avail || total < h + 8) return nullptr;
    const int ulen = get_u16_net(ip + h + 4);
    if (ulen < 8 || h + ulen > total) return nullptr;
    *plen = ulen - 8;
    return ip + h + 8;
}

// Route list and send for one client.  1 when the packet was handed over.
// ct: the clock, read once for the whole packet.
static int dispatch_to(QLN_CLIENT *c, uint8_t *buf, int len, IP_ETH_INFO *info, uint64_t ct) {
    int n_link[MAX_LINKS + 1], st[MAX_LINKS + 1], su[MAX_LINKS + 1];
    for (int i = 0; i <= MAX_LINKS; i++) {
        n_link[i] = -1;
        st[i] = su[i] = 0;
    }
    const unsigned int hash = flow_hash(info->src_addr, info->dst_addr, info->src_port, info->dst_port);
    int selector = (len >= MAX_SHORT_PKT_LEN && info->ip_proto == 6 && c->split_state == SPLIT_SESSIONS_ON)
                       ? SELECT_HASH
                       : SELECT_RANDOMLY;

    if (c->protocol_version >= PROTOCOL_VERSION_ROUTE_ALG && DOWNSTREAM_SCHEDULER >= 1) {
        // Earliest arrival: short and ICMP packets on the least-delay link,
        // a second copy of a short packet on the next one; one usable link
        // sends unsequenced, as the spare-capacity selection does.
        Dispatch_Release_Held(c, ct);
        // A TCP SYN goes as the flow's data will: the handshake's round trip
        // is the first its sender learns.
        const int short_pkt =
            (len < MAX_SHORT_PKT_LEN || info->ip_proto == 1) && !(info->ip_proto == 6 && info->syn && !info->fragm);
        // A bound flow goes unsequenced on its link, as the spare-capacity
        // selection sends it: it needs no reordering at the client.
        const int bound = short_pkt ? -1 : sched_bound_link(c, info, hash, &st[0], &su[0], ct);
        if (bound >= 0) {
            n_link[0] = bound;
            const uint64_t hold = bound_hold(c, bound, ct);
            if (hold > 0) c->hold_next = ct + hold;
            c->Send_Remote(n_link, buf, len, info, st, su, SELECT_HASH, hash, ROUTE_ALG_CURRENT, ct);
            return 1;
        }
        int usable = 0;
        uint64_t hold = 0;
        n_link[0] = sched_route(c, len, short_pkt, nullptr, &st[0], &su[0], &usable, ct, &hold);
        if (usable == 1) selector = SELECT_HASH;
        // A sequenced bulk packet takes the next global sequence.
        const int chosen = n_link[0];
        if (!short_pkt && selector != SELECT_HASH)
            n_link[0] = parity_spread(c, n_link[0], c->sq_raid + 1, len, &st[0], &su[0], ct);
        // The hold was the chosen link's; a packet moved off a lossy link goes at once.
        if (hold > 0 && selector != SELECT_HASH && n_link[0] == chosen) c->hold_next = ct + hold;
        if (short_pkt && selector != SELECT_HASH && n_link[0] >= 0)
            for (int i = 1; i < MULTI_COUNT && i < max_links && i < MAX_LINKS; i++) {
                n_link[i] = sched_route(c, len, 1, n_link, &st[i], &su[i], nullptr, ct);
                if (n_link[i] < 0) break;
            }
        c->Send_Remote(n_link, buf, len, info, st, su, selector, hash, ROUTE_ALG_CURRENT, ct);
        return 1;
    }
    if (c->protocol_version >= PROTOCOL_VERSION_ROUTE_ALG) {
        int amount = 0;
        n_link[0] = c->Find_Best_Route(info, &st[0], &su[0], n_link, selector, hash, ROUTE_ALG_CURRENT, &amount, ct);
        if (amount == 1) selector = SELECT_HASH;
        if (selector != SELECT_HASH) {
            const int s = len < MAX_SHORT_PKT_LEN ? SELECT_RANDOMLY : SELECT_LOAD;
            for (int i = n_link[0] < 0 ? 0 : 1; i < MULTI_COUNT && i < max_links && i < MAX_LINKS; i++) {
                n_link[i] = c->Find_Best_Route(info, &st[i], &su[i], n_link, s, hash, ROUTE_ALG_CURRENT, nullptr, ct);
                if (n_link[i] < 0) break;
            }
        }
        // Sent also without a link: the sequence counters still advance.
        c->Send_Remote(n_link, buf, len, info, st, su, selector, hash, ROUTE_ALG_CURRENT, ct);
        return 1;
    }

    n_link[0] = c->Find_Best_Route(info, &st[0], &su[0], n_link, selector, hash, ROUTE_ALG_OLD, nullptr, ct);
    if (n_link[0] < 0) return drop(DROP_NO_USABLE_LINK, 0);
    if (len < MAX_SHORT_PKT_LEN || c->total_upload_speed < MAX_MULTI_SPEED) {
        for (int i = 1; i < MULTI_COUNT && i < c->max_links && i < MAX_LINKS; i++) {
            n_link[i] =
                c->Find_Best_Route(info, &st[i], &su[i], n_link, SELECT_MIN_DELAY, hash, ROUTE_ALG_OLD, nullptr, ct);
            if (n_link[i] < 0) break;
        }
    }
    c->Send_Remote(n_link, buf, len, info, st, su, selector, hash, ROUTE_ALG_OLD, ct);
    return 1;
}

int Process_Packet(uint8_t *buf, int len, IP_ETH_INFO *info, int n_client_exclude) {
    if (!buf || !info || len <= 0) return 0;
    const bool framed = info->eth_offset != 0;
    const bool broadcast = ENABLE_IP_BROADCAST && framed && info->dst == MAC_VALUE_BROADCAST &&
                           (info->eth_proto == ETH_P_IP || (info->eth_proto == ETH_P_ARP && info->src != 0));
    if (framed && info->eth_proto != ETH_P_IP && info->eth_proto != ETH_P_ARP) return drop(DROP_UNUSABLE, 0);

    // The per-address records and the DNS rules keep their own lock: counted
    // before the main lock, which then covers the client's part alone.
    if (DNS_STAT_FNAME[0]) {
        dispatch_calls.count_ip(info->src_addr, len, 'A', 'R', microtime());
        if (info->ip_proto == 17 && info->src_port == DNS_PORT && (!framed || info->eth_proto == ETH_P_IP)) {
            const int eo = framed ? info->eth_offset : 0;
            int plen = 0;
            const uint8_t *p = eo >= 0 && eo < len ? udp_payload(buf + eo, len - eo, &plen) : nullptr;
            if (p) dispatch_calls.dns_answers(const_cast<uint8_t *>(p), plen);
        }
    }

    main_lock();
    // One clock reading for the packet's whole handling (it is a coarse
    // clock: the calls below would all read the same tick).
    const uint64_t ct = microtime();
    int handed = 0;
    if (!broadcast) {
        int slot = Find_Client(info, ct);
        if (slot >= 0 && slot < MAX_CLIENTS && slot != n_client_exclude && qln_clients[slot])
            handed = dispatch_to(qln_clients[slot], buf, len, info, ct);
        else
            drop(DROP_NO_CLIENT);
    } else {
        for (int i = 0; i < max_clients && i < MAX_CLIENTS; i++) {
            if (i == n_client_exclude || !qln_clients[i]) continue;
            dispatch_to(qln_clients[i], buf, len, info, ct);
        }
    }
    main_unlock();
    return handed;
}
