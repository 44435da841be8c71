// Client side of the tunnel protocol: handshake, upstream data with parity,
// downstream reception with duplicate removal, reordering and rebuilds.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "bonding/duplicates.h"
#include "bonding/raid_adapt.h"
#include "bonding/raid_protect.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices/tun_vnet.h"
#include "devices/write_batch.h"
#include "packet/ip_processing.h"
#include "packet/transport.h"
#include "peer.h"
#include "peer_sign.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "tunnel/data_recv.h"
#include "tunnel/server.h"

static uint64_t peer_rand(PEER *p) {
    uint64_t x = p->rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p->rng = x;
    return x;
}

int Peer_Init(PEER *p, const PEER_OPTIONS *opt) {
    p->opt = *opt;
    p->inner_fd = -1;
    p->wake_fd = -1;
    p->n_links = opt->n_links;
    p->sq_raid = p->sq_not_raid = 1;  // the first packet carries 2, as the server numbers
    p->remote_sq_raid = p->remote_sq_not_raid = 1;
    // Thread sequences start at PEER_THREAD_SEQ_FIRST, see peer.h.
    for (uint64_t &s : p->thread_seq) s = PEER_THREAD_SEQ_FIRST;
    p->min_rtt = ~0ULL;
    p->rng = opt->client_id ^ 0x2545F4914F6CDD1DULL;
    for (int i = 0; i < p->n_links; i++) {
        PEER_LINK *l = &p->links[i];
        const PEER_LINK_CFG &c = opt->links[i];
        l->index = i;
        l->cfg = c;
        l->fd = -1;
        l->up = 1;
        l->rec.tun = i;  // tun_pool entry of the link device (for the SYN)
        l->rec.link_type = LINK_TYPE_TUN;
        snprintf(l->rec.tun_if_name, sizeof(l->rec.tun_if_name), "%s", c.dev);
        l->rec.use_download_var = opt->version >= PROTOCOL_VERSION_WITH_DOWNLOAD_VAR;
        l->rec.local_address = c.src_addr;
        l->rec.priority = c.priority;
        l->rec.client_id = opt->client_id;
        QLN_CONNECTION *cs[2] = {&l->rec.conn_udp, &l->rec.conn_tcp};
        for (QLN_CONNECTION *cn : cs) {
            if (!Connection_Take_Ring(cn)) return 0;
            cn->current_remote_address = c.dst_addr;
            cn->local_port = c.src_port;
            cn->remote_port = c.dst_port;
        }
        l->udp.enabled = c.use_udp;
        l->tcp.enabled = c.use_tcp;
        l->udp.ts_next_ping = l->tcp.ts_next_ping = 0;
        l->rec.tcp_sid = (uint32_t)peer_rand(p);
        for (int d = 0; d < 2; d++) Impair_Init(&l->q[d], opt->client_id * 31 + (uint64_t)i * 2 + (uint64_t)d + 1);
        Impair_Init(&l->hold, 0);
    }
    if (opt->have_user_key) p->user_hash = md5_hash_64(opt->user_key, (int)strlen(opt->user_key));
    p->raid = new (std::nothrow) RAID();
    p->sort = new (std::nothrow) SORT_PACKETS();
    return p->raid && p->sort;
}

void Peer_Free(PEER *p) {
    for (int i = 0; i < p->n_links; i++) {
        for (int d = 0; d < 2; d++) Impair_Clear(&p->links[i].q[d]);
        Impair_Clear(&p->links[i].hold);
        Link_Release_Rings(&p->links[i].rec);
    }
    delete p->sort;
    delete p->raid;
    p->sort = nullptr;
    p->raid = nullptr;
}

int Peer_Conn_Usable(const PEER *p, const PEER_LINK *l, const PEER_CONN *c, uint64_t now) {
    if (!l->up || !c->enabled || !c->ts_last_echo) return 0;
    if (c == &l->tcp && !c->tcp_open) return 0;
    return c->ts_last_echo + p->opt.link_timeout_us >= now;
}

int Peer_Link_Usable(const PEER *p, const PEER_LINK *l, uint64_t now) {
    return Peer_Conn_Usable(p, l, &l->udp, now) || Peer_Conn_Usable(p, l, &l->tcp, now);
}

int Peer_Pick_Link(PEER *p, uint64_t now, int exclude, int copied) {
    int total = 0, best = -1;
    for (int i = 0; i < p->n_links; i++) {
        PEER_LINK *l = &p->links[i];
        if (i == exclude || !Peer_Link_Usable(p, l, now) || Sched_Silent(&l->sched, now)) continue;
        // A protected link sends a copied packet twice: half its capacity is
        // left for distinct packets.
        const int w = l->protect && copied ? (l->cfg.weight + 1) / 2 : l->cfg.weight;
        l->wrr += w;
        total += w;
        if (best < 0 || l->wrr > p->links[best].wrr) best = i;
    }
    if (best >= 0) p->links[best].wrr -= total;
    return best;
}

// Round trip of a link from its usable connections (echoes and
// acknowledgements), 0 when none is known.
static uint64_t link_rtt(const PEER *p, const PEER_LINK *l, uint64_t now) {
    uint64_t r = 0;
    if (Peer_Conn_Usable(p, l, &l->udp, now)) r = l->rec.conn_udp.ping_time;
    if (Peer_Conn_Usable(p, l, &l->tcp, now) && l->rec.conn_tcp.ping_time && (!r || l->rec.conn_tcp.ping_time < r))
        r = l->rec.conn_tcp.ping_time;
    return r;
}

uint64_t Peer_Equalize_Hold(PEER *p, PEER_LINK *l, uint64_t now) {
    if (!p->opt.equalize) return 0;
    // Least round trips: the paths without their queues (a queue differs
    // from packet to packet; the reordering buffer takes up what is left).
    const uint64_t own = Sched_Path_Rtt(&l->sched, link_rtt(p, l, now));
    if (!own) return 0;
    uint64_t most = own;
    for (int i = 0; i < p->n_links; i++) {
        PEER_LINK *o = &p->links[i];
        if (!Peer_Link_Usable(p, o, now) || Sched_Silent(&o->sched, now)) continue;
        const uint64_t r = Sched_Path_Rtt(&o->sched, link_rtt(p, o, now));
        if (r > most) most = r;
    }
    const uint64_t hold = (most - own) / 2;
    return hold > PEER_EQUALIZE_MAX ? PEER_EQUALIZE_MAX : hold;
}

int Peer_Fastest_Link(PEER *p, uint64_t now, int exclude) {
    int best = -1;
    uint64_t best_rtt = 0;
    for (int i = 0; i < p->n_links; i++) {
        PEER_LINK *l = &p->links[i];
        if (i == exclude || !Peer_Link_Usable(p, l, now) || Sched_Silent(&l->sched, now)) continue;
        uint64_t r = link_rtt(p, l, now);
        if (best < 0 || (r && (!best_rtt || r < best_rtt))) {
            best = i;
            best_rtt = r;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Output through the impairment of the up direction.

// The transmit counters are added atomically: a deferred write (see
// write_batch.h) counts itself when its thread flushes, outside the peer's lock.
static void link_write(PEER_LINK *l, const uint8_t *ip, int len) {
    if (l->fd < 0) return;
    if (Write_Batch_Add(l->fd, ip, len, &l->c.tx_pkts, &l->c.tx_bytes)) return;
    if ((l->vnet ? Vnet_Write_One(l->fd, ip, len) : (int)write(l->fd, ip, (size_t)len)) == len) {
        __atomic_add_fetch(&l->c.tx_pkts, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&l->c.tx_bytes, (uint64_t)len, __ATOMIC_RELAXED);
    }
}

void Peer_Link_Output(PEER *, PEER_LINK *l, const uint8_t *ip, int len, uint64_t now) {
    switch (Impair_Submit(&l->q[PEER_DIR_UP], &l->cfg.impair[PEER_DIR_UP], now, ip, len)) {
        case IMPAIR_PASS:
            link_write(l, ip, len);
            break;
        case IMPAIR_DROP:
            l->c.impair_drop[PEER_DIR_UP]++;
            break;
        case IMPAIR_FULL:
            l->c.queue_full[PEER_DIR_UP]++;
            break;
        default:
            break;
    }
}

// Builds the transport headers for a tunnel payload already placed at
// ip + 28 (UDP) or ip + 40 (TCP), counts the datagram on the connection and
// sends it.  Returns the IP length.
static int send_tunnel(PEER *p, PEER_LINK *l, int proto, uint8_t *ip, int payload_len, int tcp_flags, uint64_t now) {
    int total =
        proto == 6 ? Fill_TCP_Header(&l->rec, ip, payload_len, tcp_flags) : Fill_UDP_Header(&l->rec, ip, payload_len);
    if (proto == 6 && l->vnet) {
        // Counted one up on the connection, so that consecutive segments may
        // leave as one large one (Vnet_Link_Write_Burst) and are the same
        // packets whether the kernel splits them or not.
        put_u16_net(ip + 4, l->ip_id++);
        const uint16_t c = calc_ip_crc(ip);
        memcpy(ip + 10, &c, 2);
    }
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    conn->local_bytes_sent += (uint64_t)total;
    l->rec.upload_speed += (float)total;
    Peer_Link_Output(p, l, ip, total, now);
    return total;
}

static inline int hdr_len(int proto) { return proto == 6 ? TCP_HEADERS_LEN : UDP_HEADERS_LEN; }

// Byte position an acknowledgement names.  The server times its round trip
// from the send time it recorded at the named position, and it records send
// times only where its data packets start: a position behind its latest
// packet (pings and stand-alone acknowledgements advance its count without a
// record) would find a record left from a packet some megabytes earlier and
// yield a round trip of seconds.  So once data has come, the start of the
// latest data packet is named: one packet less than received, the freshest
// time the server has.
static uint32_t acked_position(const PEER_LINK *l, int proto) {
    const PEER_CONN &pc = proto == 6 ? l->tcp : l->udp;
    const QLN_CONNECTION &conn = proto == 6 ? l->rec.conn_tcp : l->rec.conn_udp;
    return (uint32_t)(pc.last_data_start ? pc.last_data_start : conn.remote_bytes_recv);
}

// ---------------------------------------------------------------------------
// Handshake.

static void send_syn(PEER *p, PEER_LINK *l, uint64_t now) {
    (void)p;
    // The SYN's sequence number is tcp_sid; the data that follows starts one
    // further, which is what the server's SYN+ACK acknowledges.
    Send_TCP_Pkt(&l->rec, TCP_FLAG_SYN, l->cfg.src_addr, (uint16_t)l->cfg.src_port, l->cfg.dst_addr,
                 (uint16_t)l->cfg.dst_port, l->rec.tcp_sid, 0);
    l->tcp.ts_syn_sent = now;
    __atomic_add_fetch(&l->c.tx_pkts, 1, __ATOMIC_RELAXED);  // see link_write
}

// When a bulk packet held now for `due` on link l leaves: then, or after the
// data held ahead of it (a link keeps its order).
static uint64_t leave_time(const PEER_LINK *l, uint64_t due) { return Impair_Leaves_At(&l->hold, due); }

static void send_ping(PEER *p, PEER_LINK *l, int proto, int cmd, uint64_t AUTH, const uint8_t *sig, uint64_t now) {
    const uint64_t tx = now;
    uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + QLN_LEN_PING_SIGNED];
    uint8_t *ip = frame + LINK_HEADROOM;
    PING_PKT *ping = (PING_PKT *)(ip + hdr_len(proto));
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    memset(ping, 0, sizeof(*ping));
    ping->cmd = (uint8_t)cmd;
    ping->link = (uint8_t)l->index;
    ping->priority = (uint8_t)l->cfg.priority;
    ping->client_id = p->opt.client_id;
    conn->ts_last_ping_sent = tx;
    ping->ts_send = tx;
    ping->ts_recv = conn->ts_last_remote_ping;
    ping->local_bytes_sent = conn->local_bytes_sent;
    ping->remote_bytes_recv = conn->remote_bytes_recv;
    ping->sq_raid = p->sq_raid;
    Put_Loss_Rate(&ping->remote_drops_float, l->rec.use_download_var, l->rec.download_drops, l->rec.download_speed, 1);
    ping->ip_addr = p->opt.tunnel_addr;
    ping->AUTH = AUTH;
    int len = QLN_MIN_LEN_PING;
    if (sig) {
        memcpy((uint8_t *)ping + QLN_MIN_LEN_PING, sig, RAND_SIGN_LEN);
        len = QLN_LEN_PING_SIGNED;
    }
    send_tunnel(p, l, proto, ip, len, TCP_FLAG_PSH | TCP_FLAG_ACK, now);
    if (cmd == QLN_CMD_PING) l->c.pings_tx++;
}

// The proof of the users-file key: md5_hash_64 of the key's own hash followed
// by the server's RND, both as 8 little-endian bytes.
static uint64_t auth_answer(const PEER *p) {
    if (!p->opt.have_user_key) return 0;
    uint8_t both[16];
    memcpy(both, &p->user_hash, 8);
    memcpy(both + 8, &p->RND, 8);
    return md5_hash_64(both, 16);
}

static void handle_echo(PEER *p, PEER_LINK *l, int proto, const uint8_t *b, int len, int total_len, uint64_t now) {
    PING_PKT e;
    memcpy(&e, b, sizeof(e));
    if (e.link != l->index) return;
    PEER_CONN *pc = proto == 6 ? &l->tcp : &l->udp;
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    uint64_t expected = conn->remote_bytes_recv;
    Update_Bytes_Recv(conn, e.local_bytes_sent, total_len);
    if (expected) Count_Byte_Gap(&l->rec, expected, e.local_bytes_sent, total_len);
    conn->ts_last_remote_ping = e.ts_send;
    conn->ts_last_ping_recv = now;
    const uint64_t prev_acked = conn->local_bytes_recv;
    conn->local_bytes_recv = e.remote_bytes_recv;
    Get_Loss_Rate(&e.remote_drops_float, l->rec.use_download_var, &l->rec.upload_drops, &l->rec.upload_real_speed);
    const int timed = e.ts_recv && e.ts_recv <= now && now - e.ts_recv < 10000000;
    Sched_Link_Acked(&l->sched, &l->rec, conn->local_bytes_recv > prev_acked ? conn->local_bytes_recv - prev_acked : 0,
                     timed ? now - e.ts_recv : 0, now, 1);
    // Round trip: the echo returns our ping's send time.
    if (timed) {
        uint64_t rtt = now - e.ts_recv;
        conn->ping_time = rtt;
        conn->delay = rtt / 2;
        conn->ts_last_delay = now;
        // Clock offset from the best round trip only: the server's clock at
        // mid-flight minus ours.  Links with long one-way delays would bias
        // it by half their round trip, so only a round trip within 2 ms of
        // the best seen (or a stale estimate) moves it.
        if (rtt <= p->min_rtt + 2000 || p->ts_offset_set + 600000000ULL < now) {
            if (rtt < p->min_rtt) p->min_rtt = rtt;
            p->ts_offset = (int64_t)(e.ts_send + rtt / 2) - (int64_t)now;
            p->ts_offset_set = now;
        }
    }
    p->RND = e.AUTH;
    p->remote_sq_raid = e.sq_raid;
    pc->ts_last_echo = now;
    l->c.echoes_rx++;
    if (p->opt.hostile_only) return;

    const uint8_t *sig = nullptr;
    if (len >= QLN_LEN_PING_SIGNED) {
        const uint8_t *challenge = b + QLN_MIN_LEN_PING;
        if (!p->have_signature || memcmp(challenge, p->challenge, RAND_SIGN_LEN) != 0) {
            memcpy(p->challenge, challenge, RAND_SIGN_LEN);
            p->have_signature = p->key && Peer_Sign(p->key, p->challenge, p->signature);
            if (p->opt.verbose) fprintf(stderr, "braidpeer: challenge signed: %d\n", p->have_signature);
        }
        if (p->have_signature) sig = p->signature;
    } else {
        p->t.proven_echoes++;
    }
    send_ping(p, l, proto, QLN_CMD_PING_RESP, auth_answer(p), sig, now);
}

// ---------------------------------------------------------------------------
// Downstream data.

static void send_ack(PEER *p, PEER_LINK *l, int proto, uint64_t now);

struct REBUILD_CTX {
    PEER *p;
    uint64_t now;
};

static int inner_proto(const uint8_t *b, int len, int is_tap) {
    if (is_tap || len < 20 || (b[0] >> 4) != 4) return 0;
    return b[9];
}

static void deliver(PEER *p, PEER_LINK *l, uint8_t *payload, int plen, int thread_id, uint16_t sq_thread,
                    uint64_t sent_time, int is_tap, uint64_t gs) {
    p->t.inner_tx++;
    if (thread_id == INVALID_THREAD_ID) {
        p->t.unsequenced++;
        Peer_Deliver(p, payload, plen);
        return;
    }
    int stored = p->sort->write_sort(payload, plen, thread_id, sq_thread, sent_time, is_tap,
                                     inner_proto(payload, plen, is_tap), l ? l->index : -1, gs) == 0;
    if (stored && l) l->c.reordered++;
}

static void on_rebuilt(void *ctx, const RAID_REBUILT &r) {
    REBUILD_CTX *c = (REBUILD_CTX *)ctx;
    if (!Check_DUP(&c->p->dup_check, r.payload, r.len, r.gs, c->now)) return;
    c->p->t.rebuilt++;
    deliver(c->p, nullptr, (uint8_t *)r.payload, r.len, r.thread_id, r.sq_thread, r.ts, r.is_tap, ~0ULL);
}

static void handle_data(PEER *p, PEER_LINK *l, int proto, uint8_t *b, int len, int total_len, uint64_t now) {
    int cmd = b[0] & QLN_CMD_MASK, is_tap = (b[0] & QLN_CMD_TAP_FLAG) ? 1 : 0;
    int hl = cmd == QLN_CMD_DATA_ACK ? (int)sizeof(DATA_ACK) : (int)sizeof(DATA_PKT);
    DATA_PKT h;
    memcpy(&h, b, sizeof(h));
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    uint64_t got = apply_bits_24(h.sq_bytes, conn->remote_bytes_recv);
    conn->ts_last_remote_ping = apply_bits_16(h.ts_local, conn->ts_last_remote_ping >> 10) << 10;
    uint64_t sent_time = conn->ts_last_remote_ping - (uint64_t)p->ts_offset;
    // An estimate of the server's clock can put a sending time after the
    // arrival; such a packet would wait in the reordering buffer for a time
    // that has not come, and others would overtake it.
    if (sent_time > now) sent_time = now;
    conn->delay = now - sent_time;
    conn->ts_last_delay = now;
    uint64_t *ref = h.thread_id != INVALID_THREAD_ID ? &p->remote_sq_raid : &p->remote_sq_not_raid;
    uint64_t gs = apply_bits_16(h.sq_raid, *ref);
    *ref = gs;
    uint64_t expected = conn->remote_bytes_recv;
    Update_Bytes_Recv(conn, got, total_len);
    Count_Byte_Gap(&l->rec, expected, got, total_len);
    if (len > hl) (proto == 6 ? l->tcp : l->udp).last_data_start = got;
    if (cmd == QLN_CMD_DATA_ACK) {
        DATA_ACK a;
        memcpy(&a, b, sizeof(a));
        Get_Loss_Rate(&a.remote_drops_float, l->rec.use_download_var, &l->rec.upload_drops, &l->rec.upload_real_speed);
        const uint64_t prev_acked = conn->local_bytes_recv;
        conn->local_bytes_recv = apply_bits_32(a.sq_remote, conn->local_bytes_sent);
        const int timed = conn->take_round_trip(prev_acked, now);
        Sched_Link_Acked(&l->sched, &l->rec,
                         conn->local_bytes_recv > prev_acked ? conn->local_bytes_recv - prev_acked : 0,
                         timed ? conn->ping_time : 0, now);
    }
    int plen = len - hl;
    if (plen <= 0) return;
    uint8_t *payload = b + hl;
    l->c.data_rx++;
    conn->need_send_ack = 1;
    // Acknowledged at once, at most every PEER_ACK_INTERVAL_FAST: the server
    // times its round trips and measures each link's delivery from these, and
    // an acknowledgement held back would read as queueing on the link.
    if (now - conn->ts_last_ack_sent > PEER_ACK_INTERVAL_FAST && !p->opt.hostile_only) send_ack(p, l, proto, now);
    if (h.thread_id != INVALID_THREAD_ID)
        p->raid->Add(payload, plen, gs, b[0], h.ts_local, h.thread_id, h.sq_thread, now);
    if (cmd == QLN_CMD_DATA_RAID) return;
    if (!Check_DUP(&p->dup_check, payload, plen, gs, now)) {
        l->c.dup_dropped++;
        p->t.dup_dropped++;
        // The copy still shows how far this link has come.  The buffer
        // releases a held packet early once every recently active link has
        // moved past it; a link that only ever brings second copies would
        // otherwise not count as active, and the only surviving copy of a
        // packet lost elsewhere could still be on its way over it.
        SORT_PACKETS::THREAD *t = h.thread_id != INVALID_THREAD_ID ? p->sort->threads[h.thread_id & 31] : nullptr;
        if (t) {
            t->last_seq[l->index] = apply_bits_16(h.sq_thread, t->latest_sort_seq);
            t->last_seq_ts[l->index] = sent_time;
        }
        return;
    }
    deliver(p, l, payload, plen, h.thread_id, h.sq_thread, sent_time, is_tap, gs);
}

void Peer_Link_Input(PEER *p, PEER_LINK *l, uint8_t *buf, int len, uint64_t now) {
    IP_ETH_INFO info;
    int r = process_ip_pkt(buf, len, &info, 0);
    if (r != 6 && r != 17) return;
    // Only what the server link sends to this link's own address and port.
    if (info.dst_addr != l->cfg.src_addr || info.src_addr != l->cfg.dst_addr) return;
    if (info.dst_port != l->cfg.src_port || info.src_port != l->cfg.dst_port) return;
    if (info.offset < 0 || info.len < 0 || info.offset + info.len > len) return;
    uint8_t *b = buf + info.offset;
    int n = info.len;
    if (r == 6) {
        if (!l->tcp.enabled) return;
        if (info.syn) {
            if (info.ack && !l->tcp.tcp_open) {
                l->rec.tcp_sid = info.did;
                l->rec.tcp_did = info.sid + 1;
                l->tcp.tcp_open = 1;
                l->tcp.ts_next_ping = 0;  // ping at once
            }
            return;
        }
        l->rec.tcp_did = info.sid + (uint32_t)n;
    } else if (!l->udp.enabled) {
        return;
    }
    if (n < 1) return;
    int cmd = b[0] & QLN_CMD_MASK;
    if (cmd == QLN_CMD_PING_ECHO && n >= QLN_MIN_LEN_PING) {
        handle_echo(p, l, r, b, n, len, now);
    } else if (((cmd == QLN_CMD_DATA || cmd == QLN_CMD_DATA_RAID) && n >= QLN_MIN_LEN_DATA) ||
               (cmd == QLN_CMD_DATA_ACK && n >= QLN_MIN_LEN_ACK)) {
        handle_data(p, l, r, b, n, len, now);
    }
}

void Peer_Deliver(PEER *p, const uint8_t *buf, int len) {
    (void)p;
    write_tap(tun_fd, (uint8_t *)buf, len);
}

// ---------------------------------------------------------------------------
// Upstream data.

// Adds one sequenced packet to the running parity block; returns 1 when the
// group of 15 is complete and its block is due.
static int parity_add(PEER *p, const uint8_t *pkt, int len, uint64_t gs, int thread_id, uint16_t sq_thread,
                      uint64_t now) {
    int raid_seq = (int)(gs & (RAID_NUMBER - 1));
    if (len > MAX_RAID_MTU - 8) return 0;
    RAID_HDR h;
    h.sq_thread = sq_thread;
    h.len = (uint16_t)len;
    h.thread_id = (uint8_t)thread_id;
    h.is_tap = 0;
    h.ts_local = (uint16_t)((now >> 10) & 0xFFFF);
    uint64_t hw;
    memcpy(&hw, &h, 8);
    int words = (len + 7) / 8;
    if (raid_seq == 0) {
        memset(p->par_data, 0, sizeof(p->par_data));
        memcpy(&p->par_data[1], pkt, (size_t)len);
        p->par_data[0] = hw;
        p->par_len = len;
        p->par_counter = 1;
        return 0;
    }
    if (raid_seq != p->par_counter) return 0;  // a packet of the group was skipped: no block
    if (len > p->par_len) p->par_len = len;
    for (int w = 0; w < words; w++) {
        uint64_t v = 0;
        memcpy(&v, pkt + w * 8, (size_t)(len - w * 8 >= 8 ? 8 : len - w * 8));
        p->par_data[1 + w] ^= v;
    }
    p->par_data[0] ^= hw;
    p->par_counter++;
    return p->par_counter == RAID_NUMBER - 1;
}

static int choose_proto(PEER *p, PEER_LINK *l, int inner_tcp, uint64_t now) {
    int tcp_ok = Peer_Conn_Usable(p, l, &l->tcp, now), udp_ok = Peer_Conn_Usable(p, l, &l->udp, now);
    return (inner_tcp && tcp_ok) || !udp_ok ? 6 : 17;
}

static void send_parity(PEER *p, int thread_id, uint16_t sq_thread, int inner_tcp, uint64_t now) {
    // Twice on a protected link when its group had packets sent twice.
    const int copied = Protect_Block_Copies(&p->protect_group, p->sq_raid + 1) == 2;
    int k = Peer_Pick_Link(p, now, -1, copied);
    if (k < 0) return;
    PEER_LINK *l = &p->links[k];
    // Never held: a block is no part of the flow whose round trips the hold
    // keeps alike, and it only has to come before the group is given up.
    const uint64_t tx = now;
    int proto = choose_proto(p, l, inner_tcp, now);
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + sizeof(DATA_PKT) + MAX_RAID_MTU + 8];
    uint8_t *ip = frame + LINK_HEADROOM;
    uint8_t *t = ip + hdr_len(proto);
    uint64_t gs = ++p->sq_raid;  // the group's 16th number
    DATA_PKT h;
    h.cmd = QLN_CMD_DATA_RAID;
    h.sq_raid = (uint16_t)gs;
    h.sq_thread = sq_thread;
    h.sq_bytes = (uint32_t)conn->local_bytes_sent;
    h.thread_id = (uint8_t)thread_id;
    h.ts_local = (uint16_t)(tx >> 10);
    int body = p->par_len + 8;
    memcpy(t + sizeof(h), p->par_data, (size_t)body);
    for (int copy = 0; copy <= (l->protect && copied ? 1 : 0); copy++) {
        // The second copy takes the connection's next byte position.
        h.sq_bytes = (uint32_t)conn->local_bytes_sent;
        memcpy(t, &h, sizeof(h));
        conn->note_data_sent(tx);
        Sched_Sent(&l->sched, send_tunnel(p, l, proto, ip, (int)sizeof(h) + body, TCP_FLAG_PSH | TCP_FLAG_ACK, now),
                   tx);
        if (copy) l->c.protect_copies++;
    }
    conn->ts_last_data_sent = now;
    p->t.parity_tx++;
}

float Peer_Lagged_Drops(PEER *p, int i, uint64_t now) {
    return Parity_Lagged_Drops(&p->loss_lag[i], p->links[i].rec.upload_drops, Sched_Path_Rtt(&p->links[i].sched, 0),
                               DROPS_FADE, now);
}

void Peer_Update_Protect(PEER *p, uint64_t now) {
    int held[MAX_LINKS] = {}, clean = 0;
    for (int i = 0; i < p->n_links && i < MAX_LINKS; i++) {
        PEER_LINK &l = p->links[i];
        if (!p->opt.parity || p->opt.no_protect || !Peer_Link_Usable(p, &l, now)) continue;
        const int lossy = Parity_Loss_Look(&p->par_loss[i], Peer_Lagged_Drops(p, i, now), l.rec.upload_speed,
                                           l.sched.rate, l.sched.qdelay, l.sched.ts_qdelay, DROPS_FADE, now);
        clean += !lossy;
        // The hold counts while the link carries data; an idle link keeps
        // its decision (the next look with traffic counts the pause).
        if (lossy || l.c.data_tx != l.protect_data_tx) {
            l.protect_data_tx = l.c.data_tx;
            held[i] = Parity_Block_Due(PARITY_ADAPTIVE, lossy, &l.protect_ts_loss, &l.protect_ts_active, now);
        } else {
            held[i] = l.protect_ts_loss != 0 && l.protect;
        }
    }
    for (int i = 0; i < p->n_links && i < MAX_LINKS; i++) p->links[i].protect = clean > 0 && held[i];
}

int Peer_Loss_Reported(PEER *p, uint64_t now) {
    int lossy = 0;
    for (int i = 0; i < p->n_links && i < MAX_LINKS; i++) {
        const PEER_LINK &l = p->links[i];
        lossy |= Parity_Loss_Look(&p->par_loss[i], Peer_Lagged_Drops(p, i, now), l.rec.upload_speed, l.sched.rate,
                                  l.sched.qdelay, l.sched.ts_qdelay, DROPS_FADE, now);
    }
    return lossy;
}

// What a held data packet needs to be made when it leaves (--equalize): the
// numbers it took when it was chosen, and the inner packet's flags.
struct PEER_HELD_DATA {
    uint64_t gs;
    int thread_id;
    uint16_t sq_thread;
    uint8_t inner_tcp, push;
};

// One copy of a data packet on link l, made and sent now; pkt has
// PEER_HEADROOM bytes in front.
static void send_data_now(PEER *p, PEER_LINK *l, uint8_t *pkt, int len, const PEER_HELD_DATA &d, uint64_t now) {
    int proto = choose_proto(p, l, d.inner_tcp, now);
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    int with_ack = now - conn->ts_last_ack_sent > PEER_ACK_INTERVAL_FAST;
    int hl = with_ack ? (int)sizeof(DATA_ACK) : (int)sizeof(DATA_PKT);
    uint8_t *t = pkt - hl;
    uint8_t *ip = t - hdr_len(proto);
    DATA_ACK a;
    memset(&a, 0, sizeof(a));
    a.data.cmd = with_ack ? QLN_CMD_DATA_ACK : QLN_CMD_DATA;
    a.data.sq_raid = (uint16_t)d.gs;
    a.data.sq_thread = d.sq_thread;
    a.data.sq_bytes = (uint32_t)conn->local_bytes_sent;
    a.data.thread_id = (uint8_t)d.thread_id;
    a.data.ts_local = (uint16_t)(now >> 10);
    conn->note_data_sent(now);
    if (with_ack) {
        a.sq_remote = acked_position(l, proto);
        Put_Loss_Rate(&a.remote_drops_float, l->rec.use_download_var, l->rec.download_drops, l->rec.download_speed, 0);
        conn->need_send_ack = 0;
        conn->ts_last_ack_sent = now;
    }
    memcpy(t, &a, (size_t)hl);
    int flags = TCP_FLAG_ACK;
    if (with_ack || d.push) flags |= TCP_FLAG_PSH;
    Sched_Sent(&l->sched, send_tunnel(p, l, proto, ip, hl + len, flags, now), now);
    conn->ts_last_data_sent = now;
    l->c.data_tx++;
}

// Layout of a held data packet: its PEER_HELD_DATA, then PEER_HEADROOM bytes
// of room for the tunnel headers, then the inner packet.
#define HELD_HDR ((int)sizeof(PEER_HELD_DATA) + PEER_HEADROOM)

// One copy of a data packet on link l; pkt has PEER_HEADROOM bytes in front.
// bulk: it goes behind the data held on the link (a flow's packets keep
// their order on a link), and hold more us (--equalize); otherwise at once.
// A held packet is made when it leaves: its byte position, send time and
// time stamp are those of that moment, so pings, acknowledgements and short
// packets made meanwhile go out at once without breaking the link's byte
// order, and the round trips both ends measure on the link stay its own.
static void send_data_copy(PEER *p, PEER_LINK *l, uint8_t *pkt, int len, const IP_ETH_INFO &info, int thread_id,
                           uint64_t gs, uint16_t sq_thread, uint64_t now, int bulk, uint64_t hold) {
    PEER_HELD_DATA d;
    memset(&d, 0, sizeof(d));
    d.gs = gs;
    d.thread_id = thread_id;
    d.sq_thread = sq_thread;
    d.inner_tcp = info.ip_proto == 6;
    d.push = d.inner_tcp && (info.psh || info.rst || info.syn || info.fin);
    const uint64_t tx = bulk ? leave_time(l, now + hold) : now;
    if (tx <= now) {
        send_data_now(p, l, pkt, len, d, now);
        return;
    }
    l->c.equalize_us = tx - now;
    uint8_t held[HELD_HDR + PEER_MAX_INNER];
    if (len > PEER_MAX_INNER) return;
    memcpy(held, &d, sizeof(d));
    memcpy(held + HELD_HDR, pkt, (size_t)len);
    const int was_empty = l->hold.count == 0;
    if (Impair_Hold(&l->hold, tx, held, HELD_HDR + len) == IMPAIR_FULL) {
        l->c.queue_full[PEER_DIR_UP]++;
    } else if (was_empty && p->wake_fd >= 0) {
        // The releasing thread may sleep past tx otherwise.
        uint64_t one = 1;
        if (write(p->wake_fd, &one, sizeof(one)) < 0) {
        }
    }
}

void Peer_Release_Due(PEER *p, PEER_LINK *l, uint64_t now) {
    int len = 0;
    uint8_t *b;
    // Held data is made and enters the link (and its impairment) when its
    // time comes.
    while ((b = Impair_Pop_Due(&l->hold, now, &len))) {
        if (len > HELD_HDR) {
            PEER_HELD_DATA d;
            memcpy(&d, b, sizeof(d));
            send_data_now(p, l, b + HELD_HDR, len - HELD_HDR, d, now);
        }
        free(b);
    }
    while ((b = Impair_Pop_Due(&l->q[PEER_DIR_UP], now, &len))) {
        link_write(l, b, len);
        free(b);
    }
    while ((b = Impair_Pop_Due(&l->q[PEER_DIR_DOWN], now, &len))) {
        // Received packets are handled from a private copy with headroom.
        uint8_t buf[PEER_BUF_SIZE];
        if (len <= (int)sizeof(buf) - PEER_HEADROOM) {
            memcpy(buf + PEER_HEADROOM, b, (size_t)len);
            if (l->up) Peer_Link_Input(p, l, buf + PEER_HEADROOM, len, now);
        }
        free(b);
    }
}

void Peer_Send_Inner(PEER *p, uint8_t *pkt, int len, uint64_t now) {
    p->t.inner_rx++;
    if (len < 20 || (pkt[0] >> 4) != 4) {
        p->t.not_ipv4++;
        return;
    }
    if (len > PEER_MAX_INNER) {
        p->t.too_big++;
        return;
    }
    IP_ETH_INFO info;
    process_ip_pkt(pkt, len, &info, 0);
    // Choose the link before numbering, so that a dropped packet leaves no
    // gap in the server's sequences.  Pings and short TCP segments (the
    // acknowledgements of a download, small requests) take the link of least
    // round trip: they add little to its load, and the weighted spread would
    // put most of them on slow links.  Short UDP datagrams keep the spread: a
    // stream of them can be as heavy as any bulk flow.  With --equalize only
    // bare acknowledgements count as short: a connection's opening SYN and
    // its small segments (a request, a greeting) are timed by the sender as
    // its data is, and the least round trip they give is the one it sizes
    // its window by, so they should meet the round trip the data will meet.
    const int short_pkt = info.ip_proto == 1 || (info.ip_proto == 6 && len < PEER_SHORT_PKT &&
                                                 !(p->opt.equalize && ((info.syn && !info.ack) || info.len > 0)));
    uint16_t hash = flow_hash(info.src_addr, info.dst_addr, info.src_port, info.dst_port);
    // ICMP goes unsequenced, as the server sends it.
    int sequenced = info.ip_proto != 1;
    int thread_id = sequenced ? (hash & (MAX_SORT_THREADS - 1)) : INVALID_THREAD_ID;
    const int fresh =
        sequenced && (!p->thread_ts[thread_id] || now - p->thread_ts[thread_id] > (uint64_t)PEER_THREAD_IDLE);
    // Whether a protected link would send it twice: a sequenced packet of a
    // flow with a large share of the upstream rate (counted with this one).
    int copied = 0;
    if (sequenced) {
        Protect_Rate_Add(&p->flow_rate[thread_id], len, now);
        Protect_Rate_Add(&p->flow_total, len, now);
        copied = Protect_Flow(Protect_Rate_Now(&p->flow_rate[thread_id], now), Protect_Rate_Now(&p->flow_total, now));
    }
    int k = short_pkt || fresh ? Peer_Fastest_Link(p, now, -1) : Peer_Pick_Link(p, now, -1, copied);
    if (k < 0) {
        p->t.no_link++;
        return;
    }
    if (sequenced) p->thread_ts[thread_id] = now;
    uint64_t gs = sequenced ? ++p->sq_raid : ++p->sq_not_raid;
    uint16_t sq_thread = sequenced ? (uint16_t)p->thread_seq[thread_id]++ : 0;
    // Bulk data waits on a faster link for the slowest one's (--equalize);
    // short packets go at once.
    uint64_t hold = short_pkt ? 0 : Peer_Equalize_Hold(p, &p->links[k], now);
    if (fresh) hold = hold > PEER_THREAD_LEAD ? hold - PEER_THREAD_LEAD : 0;
    send_data_copy(p, &p->links[k], pkt, len, info, thread_id, gs, sq_thread, now, !short_pkt, hold);
    // The group's block rebuilds one lost packet: the first the protected
    // link takes of a group goes once.
    if (p->links[k].protect && copied &&
        Protect_Copies(&p->protect_group, gs, p->opt.parity && len <= MAX_RAID_MTU - 8) == 2) {
        // A held copy is made when it leaves, so it takes its own byte position.
        send_data_copy(p, &p->links[k], pkt, len, info, thread_id, gs, sq_thread, now, !short_pkt, hold);
        p->links[k].c.protect_copies++;
    }
    if (p->opt.dup_small && len < p->opt.dup_small) {
        int k2 = short_pkt ? Peer_Fastest_Link(p, now, k) : Peer_Pick_Link(p, now, k);
        if (k2 >= 0)
            send_data_copy(p, &p->links[k2], pkt, len, info, thread_id, gs, sq_thread, now, !short_pkt,
                           short_pkt ? 0 : Peer_Equalize_Hold(p, &p->links[k2], now));
    }
    if (sequenced && p->opt.parity && parity_add(p, pkt, len, gs, thread_id, sq_thread, now)) {
        if (p->opt.parity_mode == PARITY_ADAPTIVE) Parity_Start(&p->par_ts_loss, p->par_ts_group, now);
        if (Parity_Block_Due(p->opt.parity_mode, Peer_Loss_Reported(p, now), &p->par_ts_loss, &p->par_ts_group, now)) {
            send_parity(p, thread_id, sq_thread, info.ip_proto == 6, now);
        } else {
            // Left out with its number: the next group starts where it would have.
            ++p->sq_raid;
            p->t.parity_skipped++;
        }
    }
}

// ---------------------------------------------------------------------------
// Malformed packets for robustness runs: each kind is one thing a broken or
// hostile client might send.

static void send_hostile(PEER *p, uint64_t now) {
    PEER_LINK *l = &p->links[0];
    if (!l->up) return;
    uint8_t frame[LINK_HEADROOM + UDP_HEADERS_LEN + 256];
    uint8_t *ip = frame + LINK_HEADROOM;
    uint8_t *t = ip + UDP_HEADERS_LEN;
    int len = 0;
    for (int i = 0; i < 256; i++) t[i] = (uint8_t)peer_rand(p);
    PING_PKT ping;
    memset(&ping, 0, sizeof(ping));
    ping.client_id = p->opt.client_id;
    ping.ts_send = now;
    ping.AUTH = p->opt.version;
    switch (peer_rand(p) % 10) {
        case 0:  // data one byte short of the minimum
            t[0] = QLN_CMD_DATA;
            len = QLN_MIN_LEN_DATA - 1;
            break;
        case 1:  // unknown command
            t[0] = 0x09;
            len = 80;
            break;
        case 2:  // retry command with the frame bit
            t[0] = 0x87;
            len = 30;
            break;
        case 3:  // link number above 7
            ping.cmd = QLN_CMD_PING;
            ping.link = (uint8_t)(8 + peer_rand(p) % 248);
            memcpy(t, &ping, sizeof(ping));
            len = QLN_MIN_LEN_PING;
            break;
        case 4:  // response with a garbage signature
            ping.cmd = QLN_CMD_PING_RESP;
            memcpy(t, &ping, sizeof(ping));
            len = QLN_LEN_PING_SIGNED;
            break;
        case 5:  // data before admission, well formed
            t[0] = QLN_CMD_DATA;
            len = 11 + 20 + (int)(peer_rand(p) % 200);
            break;
        case 6:  // unsupported protocol version
            ping.cmd = QLN_CMD_PING;
            ping.AUTH = PROTOCOL_VERSION_MAX + 1 + peer_rand(p) % 100;
            memcpy(t, &ping, sizeof(ping));
            len = QLN_MIN_LEN_PING;
            break;
        case 7:  // parity block of random length
            t[0] = QLN_CMD_DATA_RAID;
            len = QLN_MIN_LEN_DATA + (int)(peer_rand(p) % 200);
            break;
        case 8:  // acknowledgement naming bytes never sent
            t[0] = QLN_CMD_DATA_ACK;
            len = QLN_MIN_LEN_ACK;
            break;
        default:  // noise of any length
            len = 1 + (int)(peer_rand(p) % 255);
            break;
    }
    int total = Fill_UDP_Header(&l->rec, ip, len);
    Peer_Link_Output(p, l, ip, total, now);
    p->t.hostile_tx++;
}

// ---------------------------------------------------------------------------
// Periodic work.

static void send_ack(PEER *p, PEER_LINK *l, int proto, uint64_t now) {
    QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
    uint8_t frame[LINK_HEADROOM + TCP_HEADERS_LEN + sizeof(DATA_ACK)];
    uint8_t *ip = frame + LINK_HEADROOM;
    DATA_ACK a;
    memset(&a, 0, sizeof(a));
    a.data.cmd = QLN_CMD_DATA_ACK;
    a.data.sq_bytes = (uint32_t)conn->local_bytes_sent;
    a.data.thread_id = INVALID_THREAD_ID;
    conn->ts_last_ack_sent = now;
    a.data.ts_local = (uint16_t)(now >> 10);
    a.sq_remote = acked_position(l, proto);
    Put_Loss_Rate(&a.remote_drops_float, l->rec.use_download_var, l->rec.download_drops, l->rec.download_speed, 1);
    memcpy(ip + hdr_len(proto), &a, sizeof(a));
    conn->need_send_ack = 0;
    send_tunnel(p, l, proto, ip, (int)sizeof(a), TCP_FLAG_PSH | TCP_FLAG_ACK, now);
}

void Peer_Tick(PEER *p, uint64_t now, uint64_t elapsed_us) {
    // Loss and rate measures fade as the server's do: speeds with a time
    // constant of about a second, drops of about DROPS_FADE seconds.
    double dt = elapsed_us / 1e6;
    double diff_time = dt <= 1 ? 1 - dt : 0;
    double diff_drops = 1 - dt / DROPS_FADE;
    if (diff_drops < 0) diff_drops = 0;
    for (int i = 0; i < p->n_links; i++) {
        PEER_LINK *l = &p->links[i];
        double d = l->rec.download_drops * diff_drops - dt * 10.0;
        l->rec.download_drops = d > 0 ? (float)d : 0;
        l->rec.download_speed = (float)(l->rec.download_speed * diff_time);
        l->rec.upload_speed = (float)(l->rec.upload_speed * diff_time);
        if (!l->up) continue;
        PEER_CONN *pcs[2] = {&l->udp, &l->tcp};
        for (int k = 0; k < 2; k++) {
            PEER_CONN *c = pcs[k];
            int proto = k ? 6 : 17;
            if (!c->enabled) continue;
            if (proto == 6) {
                // A TCP connection silent for the link time-out starts over.
                if (c->tcp_open && c->ts_last_echo && c->ts_last_echo + p->opt.link_timeout_us < now &&
                    c->ts_syn_sent + p->opt.link_timeout_us < now)
                    c->tcp_open = 0;
                if (!c->tcp_open) {
                    if (now >= c->ts_syn_sent + PEER_SYN_RETRY || !c->ts_syn_sent) send_syn(p, l, now);
                    continue;
                }
            }
            if (now >= c->ts_next_ping) {
                send_ping(p, l, proto, QLN_CMD_PING, p->opt.version, nullptr, now);
                c->ts_next_ping = now + p->opt.ping_interval_us;
            }
            QLN_CONNECTION *conn = Link_Connection(&l->rec, proto);
            if (conn->need_send_ack && now - conn->ts_last_ack_sent > PEER_ACK_INTERVAL && !p->opt.hostile_only)
                send_ack(p, l, proto, now);
        }
    }
    Peer_Update_Protect(p, now);
    REBUILD_CTX ctx = {p, now};
    p->raid->Flush(now, on_rebuilt, &ctx);
    float hold[MAX_LINKS];
    for (int i = 0; i < MAX_LINKS; i++) {
        hold[i] = 0;
        if (i >= p->n_links) continue;
        PEER_LINK *l = &p->links[i];
        uint64_t d = 0;
        if (Peer_Conn_Usable(p, l, &l->tcp, now)) d = l->rec.conn_tcp.get_delay();
        if (Peer_Conn_Usable(p, l, &l->udp, now) && l->rec.conn_udp.get_delay() > d) d = l->rec.conn_udp.get_delay();
        hold[i] = FLUSH_SORT_ADD_K * (float)d;
        l->c.hold_us = (uint64_t)hold[i];
    }
    p->sort->flush_expired(p->n_links, hold);
    if (p->opt.hostile_rate) {
        uint64_t step = 1000000 / (uint64_t)p->opt.hostile_rate;
        if (!p->hostile_due) p->hostile_due = now;
        for (int n = 0; p->hostile_due <= now && n < 1000; n++) {
            send_hostile(p, now);
            p->hostile_due += step ? step : 1;
        }
        if (p->hostile_due < now) p->hostile_due = now;
    }
}

// ---------------------------------------------------------------------------
// Counters.

int Peer_Stats_Json(const PEER *p, uint64_t now, char *out, int size) {
    int n = 0;
    auto put = [&](const char *fmt, auto... args) {
        if (n >= size - 1) return;
        int w = snprintf(out + n, (size_t)(size - n), fmt, args...);
        if (w < 0) return;
        n += w;
        if (n > size - 1) n = size - 1;
    };
    typedef unsigned long long ull;
    put("{\"client_id\":\"%016llx\",\"uptime_ms\":%llu,\"links\":[", (ull)p->opt.client_id,
        (ull)((now - p->ts_start) / 1000));
    for (int i = 0; i < p->n_links; i++) {
        const PEER_LINK *l = &p->links[i];
        const PEER_LINK_COUNTERS &c = l->c;
        put("%s{\"link\":%d,\"dev\":\"%s\",\"up\":%d,\"udp\":%d,\"tcp\":%d,\"rtt_udp_us\":%llu,\"rtt_tcp_us\":%llu,",
            i ? "," : "", i, l->cfg.dev, l->up, Peer_Conn_Usable(p, l, &l->udp, now),
            Peer_Conn_Usable(p, l, &l->tcp, now), (ull)l->rec.conn_udp.ping_time, (ull)l->rec.conn_tcp.ping_time);
        put("\"sent\":%llu,\"sent_bytes\":%llu,\"received\":%llu,\"received_bytes\":%llu,\"data_sent\":%llu,"
            "\"data_received\":%llu,\"pings\":%llu,\"echoes\":%llu,",
            (ull)__atomic_load_n(&c.tx_pkts, __ATOMIC_RELAXED), (ull)__atomic_load_n(&c.tx_bytes, __ATOMIC_RELAXED),
            (ull)c.rx_pkts, (ull)c.rx_bytes, (ull)c.data_tx, (ull)c.data_rx, (ull)c.pings_tx, (ull)c.echoes_rx);
        put("\"lost_up\":%llu,\"lost_down\":%llu,\"queue_full_up\":%llu,\"queue_full_down\":%llu,"
            "\"reordered\":%llu,\"duplicates\":%llu,\"download_drops\":%.0f,\"upload_drops\":%.0f,\"hold_us\":%llu,"
            "\"equalize_us\":%llu,\"delayed_late\":%llu,\"protect\":%d,\"protect_copies\":%llu,",
            (ull)c.impair_drop[0], (ull)c.impair_drop[1], (ull)c.queue_full[0], (ull)c.queue_full[1], (ull)c.reordered,
            (ull)c.dup_dropped, (double)l->rec.download_drops, (double)l->rec.upload_drops, (ull)c.hold_us,
            (ull)c.equalize_us, (ull)(l->q[PEER_DIR_UP].late + l->q[PEER_DIR_DOWN].late), l->protect,
            (ull)c.protect_copies);
        // The link choice's own estimate of the link (upstream).
        put("\"sched_path_us\":%llu,\"sched_srtt_us\":%llu,\"sched_rate\":%.0f,\"sched_qdelay_us\":%llu,"
            "\"sched_in_flight\":%llu}",
            (ull)Sched_Path_Rtt(&l->sched, 0), (ull)l->sched.srtt, (double)l->sched.rate, (ull)l->sched.qdelay,
            (ull)Sched_Link_In_Flight(const_cast<QLN_LINK *>(&l->rec)));
    }
    const PEER_TOTALS &t = p->t;
    put("],\"inner_read\":%llu,\"inner_delivered\":%llu,\"no_link\":%llu,\"too_big\":%llu,\"not_ipv4\":%llu,"
        "\"parity_sent\":%llu,\"parity_skipped\":%llu,\"rebuilt\":%llu,\"unsequenced\":%llu,\"duplicates\":%llu,"
        "\"hostile_sent\":%llu,"
        "\"proven\":%d,",
        (ull)t.inner_rx, (ull)t.inner_tx, (ull)t.no_link, (ull)t.too_big, (ull)t.not_ipv4, (ull)t.parity_tx,
        (ull)t.parity_skipped, (ull)t.rebuilt, (ull)t.unsequenced, (ull)t.dup_dropped, (ull)t.hostile_tx,
        t.proven_echoes > 0);
    // The inner TUN's offloads (process-wide: there is one inner device).
    auto vs = [](const uint64_t &c) { return (ull)__atomic_load_n(&c, __ATOMIC_RELAXED); };
    put("\"inner_vnet\":%d,\"inner_offloads\":%u,\"inner_gso_reads\":%llu,\"inner_gso_segments\":%llu,\"inner_csum_"
        "completed\":%llu,"
        "\"inner_merged_writes\":%llu,\"inner_merged_packets\":%llu,\"inner_writes\":%llu,\"inner_bad_vnet\":%llu,",
        tun_vnet_len > 0, tun_offloads, vs(vnet_stats.gso_reads), vs(vnet_stats.gso_segments),
        vs(vnet_stats.csum_completed), vs(vnet_stats.merged_writes), vs(vnet_stats.merged_packets),
        vs(vnet_stats.writes), vs(vnet_stats.bad_headers));
    put("\"link_vnet\":%d,\"link_merged_writes\":%llu,\"link_merged_packets\":%llu,\"link_writes\":%llu,"
        "\"link_bad_vnet\":%llu,",
        p->n_links > 0 && p->links[0].vnet, vs(vnet_link_stats.merged_writes), vs(vnet_link_stats.merged_packets),
        vs(vnet_link_stats.writes), vs(vnet_link_stats.bad_headers));
    // The reordering buffer: packets waiting now, released past a gap, and
    // sequence numbers given up in those gaps.
    uint64_t waiting = 0;
    for (int i = 0; p->sort && i < MAX_SORT_THREADS; i++)
        if (p->sort->threads[i]) waiting += p->sort->threads[i]->cnt_sort;
    put("\"sort_waiting\":%llu,\"sort_released_late\":%llu,\"sort_skipped\":%llu}", (ull)waiting,
        (ull)(p->sort ? p->sort->released_late : 0), (ull)(p->sort ? p->sort->skipped : 0));
    out[n] = 0;
    return n;
}
