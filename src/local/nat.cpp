// Port-address translation: tables, uplink choice, look-ups, rewrite and the
// NAT device reader.
#include "local/nat.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "local/local_threads.h"
#include "packet/transport.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

NAT_SESSION nat_sessions_forward[NAT_TABLE_ENTRIES];
NAT_SESSION nat_sessions_backward[NAT_TABLE_ENTRIES];
pthread_mutex_t nat_mutex = PTHREAD_MUTEX_INITIALIZER;

#define NAT_READ_BUF_LEN 66560
#define NAT_MAX_READ 65535

uint16_t get_hash(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2) {
    uint32_t x = (addr1 >> 16) ^ addr1 ^ addr2 ^ (addr2 >> 16) ^ (uint32_t)(port1 + port2);
    return rnd16[x & 0xFFFF];
}

static inline NAT_SESSION *bucket_of(NAT_SESSION *table, uint16_t hash) {
    return table + (size_t)hash * NAT_SESSION_DELIMITER;
}

static inline bool tcp_control(const IP_ETH_INFO *pi) { return pi->ip_proto == 6 && (pi->rst || pi->syn || pi->fin); }

// Seconds a packet of this kind keeps its translation alive.  A negative
// setting counts as 0: the entry then lapses at the end of the second.
static uint32_t lifetime_of(const IP_ETH_INFO *pi) {
    int v = tcp_control(pi) ? NAT_EXPIRE_TCP_SYN : nat_session_expire[pi->ip_proto & 0xFF];
    return v > 0 ? (uint32_t)v : 0;
}

static inline bool alive(const QLN_LINK &l, uint64_t ct) { return ct <= l.icmp_last_ping_recv + PING_TIMEOUT; }

int Find_Best_NAT_Link(int link_mask) {
    const uint64_t ct = microtime();
    const int n_links = max_links < MAX_LINKS ? max_links : MAX_LINKS;
    int highest = -1;
    uint64_t min_delay = PING_TIMEOUT;
    for (int i = 0; i < n_links; i++) {
        if (!(link_mask & (1 << i)) || !alive(qln_links[i], ct)) continue;
        if (qln_links[i].icmp_ping_time < min_delay) min_delay = qln_links[i].icmp_ping_time;
        if (qln_links[i].nat_priority > highest) highest = qln_links[i].nat_priority;
    }
    if (highest == -1) return -1;
    min_delay += ALLOWED_DELAY_SPREAD_TCP;

    int cand[MAX_LINKS];
    float weight[MAX_LINKS];
    int n = 0;
    // First pass: within the delay spread of the fastest; second: any delay.
    for (int pass = 0; pass < 2 && n == 0; pass++) {
        for (int i = 0; i < n_links; i++) {
            const QLN_LINK &l = qln_links[i];
            if (!(link_mask & (1 << i)) || !alive(l, ct) || l.nat_priority < highest) continue;
            if (pass == 0 && l.icmp_ping_time >= min_delay) continue;
            cand[n] = i;
            weight[n] = l.upload_speed_limit + l.download_speed_limit;
            n++;
        }
    }
    if (n == 0) return -1;
    float sum = 0;
    for (int k = 0; k < n; k++) sum += weight[k];
    if (sum > 0) {
        float r = (float)((rand() % 1000000) / 1000000.0) * sum;
        float run = 0;
        for (int k = 0; k < n; k++) {
            run += weight[k];
            if (run > r) return cand[k];
        }
    }
    return cand[rand() % n];
}

// A live backward entry already carries this translated tuple.
static bool tuple_taken(const NAT_SESSION *b, uint32_t now, uint32_t ip_nat, uint32_t dst, uint16_t port_nat,
                        uint16_t port_dst) {
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++)
        if (b[k].ts >= now && b[k].ip_src_nat == ip_nat && b[k].ip_dst == dst && b[k].port_src_nat == port_nat &&
            b[k].port_dst == port_dst)
            return true;
    return false;
}

static NAT_SESSION *first_free(NAT_SESSION *b, uint32_t now) {
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++)
        if (b[k].ts < now) return &b[k];
    return nullptr;
}

// Announces a new translation to the maker's driver: the inside tuple and the
// reply as it will arrive.  Sent outside nat_mutex; the answer is not read.
static void announce(const NAT_SESSION &e, int ip_proto, int driver_id, uint32_t lifetime) {
    QLN_IFACE_NAT rec;
    memset(&rec, 0, sizeof(rec));
    rec.cmd = QLN_IFACE_CMD_SET_NAT_REQ;
    rec.id_src = (uint8_t)e.nat_id;
    rec.id_dst = (uint8_t)driver_id;
    rec.ip_proto = (uint8_t)ip_proto;
    rec.src_addr = e.ip_src_orig;
    rec.dst_addr = e.ip_dst;
    rec.src_addr_ = e.ip_dst;
    rec.dst_addr_ = e.ip_src_nat;
    rec.src_port = e.port_src_orig;
    rec.dst_port = e.port_dst;
    rec.src_port_ = e.port_dst;
    rec.dst_port_ = e.port_src_nat;
    rec.exp_ts = rec.extend_ts = (uint16_t)(lifetime > 0xFFFF ? 0xFFFF : lifetime);
    rec.inform_ts = 1;
    Send_Qln_Record(tun_fd, &rec, sizeof(rec));
}

int Find_Forward_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int nat_id, int mask_links) {
    const uint32_t lifetime = lifetime_of(pi);
    const uint32_t now = (uint32_t)sectime();
    const uint32_t src = pi->src_addr, dst = pi->dst_addr;
    const uint16_t sport = pi->src_port, dport = pi->dst_port;
    // The all-zero key is that of every unused entry: it names no flow.
    if (!src && !dst && !sport && !dport) return -1;

    pthread_mutex_lock(&nat_mutex);
    NAT_SESSION *fb = bucket_of(nat_sessions_forward, get_hash(src, dst, sport, dport));
    NAT_SESSION *slot = nullptr;
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++) {
        NAT_SESSION &e = fb[k];
        // An expired entry still matches: it is refreshed in place.
        if (e.ip_src_orig == src && e.ip_dst == dst && e.port_src_orig == sport && e.port_dst == dport) {
            e.ts = now + lifetime;
            *ip_src = e.ip_src_nat;
            *ip_dst = e.ip_dst;
            *port_src = e.port_src_nat;
            *port_dst = e.port_dst;
            int link = e.link;
            pthread_mutex_unlock(&nat_mutex);
            return link;
        }
        if (!slot && e.ts < now) slot = &e;
    }

    int n_link = -1;
    NAT_SESSION *bslot = nullptr;
    uint32_t ip_nat = 0;
    uint16_t port_nat = sport;
    const bool pure_syn = pi->syn && !pi->ack && !pi->rst && !pi->fin;
    const bool tun_proto_ok = pi->ip_proto == 6 || pi->ip_proto == 17 || pi->ip_proto == 1;
    if (!slot || mask_links == 0 || (pi->ip_proto == 6 && !pure_syn) || (nat_id == quillon_tun_id && !tun_proto_ok))
        goto refused;
    n_link = Find_Best_NAT_Link(mask_links);
    if (n_link < 0) goto refused;
    ip_nat = qln_links[n_link].local_address;

    {
        // Keep the source port when its translated tuple is unused; otherwise
        // draw from the uplink's local port range [min, max).  An uplink
        // without a range (max <= min, a single port or "any") has nothing to
        // draw from: only the flow's own port is tried.
        const int lo = qln_links[n_link].local_port_min;
        const int hi = qln_links[n_link].local_port_max > 65536 ? 65536 : qln_links[n_link].local_port_max;
        for (int attempt = 0; attempt < NAT_RETRIES; attempt++) {
            NAT_SESSION *bb = bucket_of(nat_sessions_backward, get_hash(ip_nat, dst, port_nat, dport));
            if (!tuple_taken(bb, now, ip_nat, dst, port_nat, dport)) {
                bslot = first_free(bb, now);
                if (bslot) break;
            }
            if (hi <= lo) break;
            port_nat = (uint16_t)(lo + rand() % (hi - lo));
        }
    }
    if (!bslot) goto refused;

    {
        NAT_SESSION &e = *slot;
        e.ip_src_orig = src;
        e.ip_src_nat = ip_nat;
        e.ip_dst = dst;
        e.port_src_orig = sport;
        e.port_src_nat = port_nat;
        e.port_dst = dport;
        e.ts = now + lifetime;
        e.link = n_link;
        e.nat_id = nat_id;
        *bslot = e;
        // ICMP: the forward entry is free at once (a later packet that still
        // finds it refreshes it); the backward entry waits for the reply.
        if (pi->ip_proto == 1) e.ts = 0;
        NAT_SESSION made = *bslot;
        pthread_mutex_unlock(&nat_mutex);

        const int tun = qln_links[n_link].tun;
        const int driver_id = (tun >= 0 && tun < MAX_TUN) ? tun_pool[tun].quillon_id : -1;
        if (nat_id >= 0 && driver_id >= 0 && (pi->ip_proto == 6 || pi->ip_proto == 17))
            announce(made, pi->ip_proto, driver_id, lifetime);
        *ip_src = made.ip_src_nat;
        *ip_dst = made.ip_dst;
        *port_src = made.port_src_nat;
        *port_dst = made.port_dst;
        return n_link;
    }

refused:
    pthread_mutex_unlock(&nat_mutex);
    return -1;
}

int Find_Reverse_NAT_Session(IP_ETH_INFO *pi, uint32_t *ip_src, uint32_t *ip_dst, uint16_t *port_src,
                             uint16_t *port_dst, int *nat_id) {
    *nat_id = -1;
    const uint32_t lifetime = pi->ip_proto == 1 ? 0 : lifetime_of(pi);
    const uint32_t now = (uint32_t)sectime();
    // The reply's destination is the translated source.
    const uint32_t ip_nat = pi->dst_addr, remote = pi->src_addr;
    const uint16_t port_nat = pi->dst_port, port_remote = pi->src_port;
    if (!ip_nat && !remote && !port_nat && !port_remote) return -1;  // the key of every unused entry

    pthread_mutex_lock(&nat_mutex);
    NAT_SESSION *bb = bucket_of(nat_sessions_backward, get_hash(ip_nat, remote, port_nat, port_remote));
    for (int k = 0; k < NAT_SESSION_DELIMITER; k++) {
        NAT_SESSION &e = bb[k];
        if (e.ip_src_nat != ip_nat || e.ip_dst != remote || e.port_src_nat != port_nat || e.port_dst != port_remote)
            continue;
        e.ts = now + lifetime;
        *ip_src = e.ip_dst;
        *port_src = e.port_dst;
        *ip_dst = e.ip_src_orig;
        *port_dst = e.port_src_orig;
        *nat_id = e.nat_id;
        int link = e.link;
        pthread_mutex_unlock(&nat_mutex);
        return link;
    }
    pthread_mutex_unlock(&nat_mutex);
    return -1;
}

static inline void put_net16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

int Perform_NAT(IP_ETH_INFO *, uint8_t *buf, int len, uint32_t ip_src, uint32_t ip_dst, uint16_t port_src,
                uint16_t port_dst) {
    // Everything is taken from the bytes being rewritten, checked against len.
    if (len < 20) return 0;
    const int ihl = (buf[0] & 0x0F) * 4;
    const int total = get_u16_net(buf + 2);
    if (ihl < 20 || total < ihl || total > len) return 0;
    const int proto = buf[9];
    const int frag = get_u16_net(buf + 6) & 0x3FFF;  // MF and offset
    const bool first_fragment = frag == 0x2000;
    if (!frag && ((proto == 6 && total < ihl + 20) || (proto == 17 && total < ihl + 8))) return 0;

    memcpy(buf + 12, &ip_src, 4);
    memcpy(buf + 16, &ip_dst, 4);
    uint16_t c = calc_ip_crc(buf);
    memcpy(buf + 10, &c, 2);

    uint8_t *l4 = buf + ihl;
    if (frag) {
        // The ports of a fragment are unknown to the look-up, and the UDP
        // checksum of the whole datagram cannot be redone from one fragment:
        // the first fragment says "no checksum" instead of a wrong one.
        if (first_fragment && proto == 17 && total >= ihl + 8) l4[6] = l4[7] = 0;
        return 1;
    }
    if (proto == 6) {
        put_net16(l4, port_src);
        put_net16(l4 + 2, port_dst);
        c = calc_tcp_crc(buf, len);
        memcpy(l4 + 16, &c, 2);
    } else if (proto == 17) {
        put_net16(l4, port_src);
        put_net16(l4 + 2, port_dst);
        l4[6] = l4[7] = 0;
    }
    return 1;
}

int NAT_Link_Can_Send(int i) {
    if (i < 0 || i >= max_links || i >= MAX_LINKS) return 0;
    const QLN_LINK &l = qln_links[i];
    return l.local_address != 0 && Link_Can_Send(&l);
}

// Asked by the probe thread; the descriptor is set at start-up (tests set it
// later), so it is read as a relaxed atomic.
int NAT_In_Use() { return __atomic_load_n(&nat_fd, __ATOMIC_RELAXED) >= 0 || Rules_Loaded(); }

int Process_NAT_Packet(uint8_t *buf, int len, IP_ETH_INFO *pi) {
    if (len < 20) return drop(DROP_BAD_LENGTH, 0);
    if (process_ip_pkt(buf, len, pi, 0) == 0) return drop(DROP_UNUSABLE, 0);
    uint32_t s, d;
    uint16_t sp, dp;
    const int link = Find_Forward_NAT_Session(pi, &s, &d, &sp, &dp, quillon_nat_id, 255);
    if (link < 0 || !NAT_Link_Can_Send(link)) return drop(DROP_NO_USABLE_LINK, 0);
    if (DNS_STAT_FNAME[0] || max_dns_rules > 0) Count_IP_Traffic(pi->dst_addr, len, 'N', 'T', microtime());
    if (!Perform_NAT(pi, buf, len, s, d, sp, dp)) return drop(DROP_NAT_FAILED, 0);
    QLN_LINK &l = qln_links[link];
    Uplink_Count_Upload(&l, len);
    return l.write(buf - LINK_HEADROOM, len + LINK_HEADROOM) > 0;
}

void *Thread_Main_NAT(void *) {
    printf("start nat tun recv thread");  // the texts carry no line feed of their own
    fflush(stdout);
    Log(2, "start main nat thread %d\n", (int)syscall(SYS_gettid));
    static uint8_t storage[NAT_READ_BUF_LEN];  // one NAT thread per process
    uint8_t *buf = storage + LINK_HEADROOM;
    IP_ETH_INFO info;
    for (;;) {
        ssize_t n = read(nat_fd, buf, NAT_MAX_READ);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        Process_NAT_Packet(buf, (int)n, &info);
    }
    printf("nat tun thread failure, exit");
    fflush(stdout);
    exit(0);
}

void nat_reset_for_test() {
    pthread_mutex_lock(&nat_mutex);
    memset(static_cast<void *>(nat_sessions_forward), 0, sizeof(nat_sessions_forward));
    memset(static_cast<void *>(nat_sessions_backward), 0, sizeof(nat_sessions_backward));
    pthread_mutex_unlock(&nat_mutex);
}
