// Segmentation offload in user space: virtio-net header, split of large
// segments, checksum completion and merge of in-order TCP segments.
//
// Checksums are one's complement sums taken over native loads: the sum does
// not depend on byte order (RFC 1071), so a folded sum stored back with a
// native store is the field as the packet carries it.
#include "packet/gso.h"

#include <string.h>

#include "packet/ip_processing.h"

#define TCP_FIN 0x01
#define TCP_PSH 0x08
#define TCP_ACK 0x10
#define TCP_CWR 0x80
#define IP_DF 0x40

void Vnet_Read(const uint8_t *p, VNET_HDR *h) {
    h->flags = p[0];
    h->gso_type = p[1];
    memcpy(&h->hdr_len, p + 2, 2);
    memcpy(&h->gso_size, p + 4, 2);
    memcpy(&h->csum_start, p + 6, 2);
    memcpy(&h->csum_offset, p + 8, 2);
}

void Vnet_Write(uint8_t *p, const VNET_HDR &h) {
    p[0] = h.flags;
    p[1] = h.gso_type;
    memcpy(p + 2, &h.hdr_len, 2);
    memcpy(p + 4, &h.gso_size, 2);
    memcpy(p + 6, &h.csum_start, 2);
    memcpy(p + 8, &h.csum_offset, 2);
}

// ---------------------------------------------------------------------------
// Checksums

// One's complement sums in the host's byte order, added to acc (ip_processing.h).
static uint64_t sum_native(const uint8_t *p, int n, uint64_t acc) { return acc + Ones_Sum_Native(p, n); }

static uint16_t fold(uint64_t acc) { return Ones_Fold(acc); }

// Pseudo header of the transport segment of l4_len bytes behind the IP
// header at ip.
static uint64_t pseudo_sum(const uint8_t *ip, int v6, int proto, int l4_len) {
    uint64_t acc = v6 ? sum_native(ip + 8, 32, 0) : sum_native(ip + 12, 8, 0);
    const uint8_t b[4] = {0, (uint8_t)proto, (uint8_t)(l4_len >> 8), (uint8_t)l4_len};
    return sum_native(b, 4, acc);
}

static void store_sum(uint8_t *field, uint16_t v) { memcpy(field, &v, 2); }

static void fill_ipv4_csum(uint8_t *ip, int ihl) {
    ip[10] = ip[11] = 0;
    store_sum(ip + 10, (uint16_t)~fold(sum_native(ip, ihl, 0)));
}

// Full transport checksum of the l4_len bytes at ip + l3 (field at csum_at
// within them).  A result of 0 is sent as 0xffff, its other form, which UDP
// needs (0 there means "none") and TCP reads the same.
static void fill_l4_csum(uint8_t *ip, int l3, int v6, int proto, int l4_len, int csum_at) {
    uint8_t *l4 = ip + l3;
    l4[csum_at] = l4[csum_at + 1] = 0;
    uint16_t c = (uint16_t)~fold(sum_native(l4, l4_len, pseudo_sum(ip, v6, proto, l4_len)));
    store_sum(l4 + csum_at, c ? c : 0xffff);
}

int Packet_Checksums_Ok(const uint8_t *pkt, int len) {
    if (len < 1) return 0;
    const int v6 = (pkt[0] >> 4) == 6;
    int l3, proto;
    if (v6) {
        if (len < 40) return 0;
        l3 = 40;
        proto = pkt[6];
    } else {
        l3 = (pkt[0] & 15) * 4;
        if (l3 < 20 || l3 > len) return 0;
        if (fold(sum_native(pkt, l3, 0)) != 0xffff) return 0;
        proto = pkt[9];
    }
    const int l4_len = len - l3;
    if (proto == 17 && !v6 && l4_len >= 8 && pkt[l3 + 6] == 0 && pkt[l3 + 7] == 0) return 1;  // no UDP checksum
    if ((proto != 6 && proto != 17) || l4_len < (proto == 6 ? 20 : 8)) return 0;
    return fold(sum_native(pkt + l3, l4_len, pseudo_sum(pkt, v6, proto, l4_len))) == 0xffff;
}

GSO_FAULT Vnet_Complete_Csum(const VNET_HDR &h, uint8_t *pkt, int len) {
    const int start = h.csum_start, at = start + h.csum_offset;
    if (start >= len || at + 2 > len) return GSO_BAD_CSUM_POS;
    uint16_t c = (uint16_t)~fold(sum_native(pkt + start, len - start, 0));
    store_sum(pkt + at, c ? c : 0xffff);
    return GSO_OK;
}

// ---------------------------------------------------------------------------
// Split

GSO_FAULT Gso_Plan(const VNET_HDR &h, const uint8_t *pkt, int len, GSO_PLAN *plan) {
    const int type = h.gso_type & ~VNET_GSO_ECN;
    if (type != VNET_GSO_TCPV4 && type != VNET_GSO_TCPV6 && type != VNET_GSO_UDP_L4) return GSO_BAD_TYPE;
    if (h.hdr_len > len) return GSO_BAD_HDR_LEN;
    if (len < 20) return GSO_BAD_PACKET;
    const int version = pkt[0] >> 4;
    int l3, total, proto;
    if (version == 4) {
        if (type == VNET_GSO_TCPV6) return GSO_BAD_TYPE;
        l3 = (pkt[0] & 15) * 4;
        total = get_u16_net(pkt + 2);
        if (l3 < 20 || total > len || total < l3) return GSO_BAD_PACKET;
        if (get_u16_net(pkt + 6) & 0x3fff) return GSO_BAD_PACKET;  // a fragment
        proto = pkt[9];
    } else if (version == 6) {
        if (type == VNET_GSO_TCPV4) return GSO_BAD_TYPE;
        if (len < 40) return GSO_BAD_PACKET;
        l3 = 40;
        total = 40 + get_u16_net(pkt + 4);
        if (total > len) return GSO_BAD_PACKET;
        proto = pkt[6];  // extension headers are not split
    } else {
        return GSO_BAD_PACKET;
    }
    int l4;
    if (type == VNET_GSO_UDP_L4) {
        if (proto != 17) return proto == 6 ? GSO_BAD_TYPE : GSO_BAD_PACKET;
        l4 = 8;
        if (l3 + l4 > total) return GSO_BAD_PACKET;
    } else {
        if (proto != 6) return proto == 17 ? GSO_BAD_TYPE : GSO_BAD_PACKET;
        if (l3 + 20 > total) return GSO_BAD_PACKET;
        l4 = (pkt[l3 + 12] >> 4) * 4;
        if (l4 < 20 || l3 + l4 > total) return GSO_BAD_PACKET;
    }
    plan->l3 = l3;
    plan->hdr = l3 + l4;
    plan->payload = total - plan->hdr;
    if (h.gso_size == 0 || plan->payload <= 0) return GSO_BAD_SIZE;
    plan->seg = h.gso_size < plan->payload ? h.gso_size : plan->payload;
    plan->count = (plan->payload + plan->seg - 1) / plan->seg;
    plan->ipv6 = version == 6;
    plan->udp = type == VNET_GSO_UDP_L4;
    return GSO_OK;
}

int Gso_Segment(const uint8_t *pkt, const GSO_PLAN &p, int k, uint8_t *out) {
    const int from = k * p.seg;
    const int n = p.payload - from < p.seg ? p.payload - from : p.seg;
    const bool last = k == p.count - 1;
    memcpy(out, pkt, (size_t)p.hdr);
    memcpy(out + p.hdr, pkt + p.hdr + from, (size_t)n);
    if (p.ipv6) {
        put_u16_net(out + 4, (uint32_t)(p.hdr - 40 + n));
    } else {
        put_u16_net(out + 2, (uint32_t)(p.hdr + n));
        put_u16_net(out + 4, (uint32_t)(get_u16_net(pkt + 4) + k));
        fill_ipv4_csum(out, p.l3);
    }
    uint8_t *l4 = out + p.l3;
    const int l4_len = p.hdr - p.l3 + n;
    if (p.udp) {
        put_u16_net(l4 + 4, (uint32_t)l4_len);
        fill_l4_csum(out, p.l3, p.ipv6, 17, l4_len, 6);
    } else {
        put_u32_net(l4 + 4, get_u32_net(pkt + p.l3 + 4) + (uint32_t)from);
        uint8_t f = l4[13];
        if (!last) f &= (uint8_t) ~(TCP_FIN | TCP_PSH);
        if (k > 0) f &= (uint8_t)~TCP_CWR;
        l4[13] = f;
        fill_l4_csum(out, p.l3, p.ipv6, 6, l4_len, 16);
    }
    return p.hdr + n;
}

// ---------------------------------------------------------------------------
// Merge

// What the merge needs to know of one packet.
struct PKT_VIEW {
    int ip;  // the IP header could be read (version 4 or 6, lengths within the packet)
    int v6;
    int l3;     // IP header bytes
    int total;  // IP length
    int proto;
    int frag;  // an IPv4 fragment: no ports to tell its flow
    int tcp;   // a whole TCP header lies within total
    int hdr;   // l3 + TCP header
    int payload;
    uint8_t flags;
};

static void view_of(const uint8_t *p, int len, PKT_VIEW *v) {
    memset(v, 0, sizeof(*v));
    if (len < 20) return;
    const int version = p[0] >> 4;
    if (version == 4) {
        v->l3 = (p[0] & 15) * 4;
        v->total = get_u16_net(p + 2);
        if (v->l3 < 20 || v->total > len || v->total < v->l3) return;
        v->frag = (get_u16_net(p + 6) & 0x3fff) != 0;
        v->proto = p[9];
    } else if (version == 6) {
        if (len < 40) return;
        v->v6 = 1;
        v->l3 = 40;
        v->total = 40 + get_u16_net(p + 4);
        if (v->total > len) return;
        v->proto = p[6];
    } else {
        return;
    }
    v->ip = 1;
    if (v->proto != 6 || v->frag || v->l3 + 20 > v->total) return;
    const int doff = (p[v->l3 + 12] >> 4) * 4;
    if (doff < 20 || v->l3 + doff > v->total) return;
    v->tcp = 1;
    v->hdr = v->l3 + doff;
    v->payload = v->total - v->hdr;
    v->flags = p[v->l3 + 13];
}

struct GRO_GROUP {
    uint8_t *head;
    PKT_VIEW hv;  // the head's view
    int payload;  // of all members
    int n;        // members
    int verified;
    uint32_t next_seq;
    uint16_t next_id;
    uint8_t last_flags;
    uint64_t opened;  // order of opening, for choosing the oldest
    uint8_t vnet[VNET_HDR_LEN];
    struct iovec iov[GRO_MAX_SEGS + 1];  // header, head packet, the followers' payloads
};

struct GRO_STATE {
    GRO_GROUP g[GRO_MAX_FLOWS];
    int used[GRO_MAX_FLOWS];
    uint64_t opened;
    GRO_EMIT emit;
    void *ctx;
};

static int same_addrs(const uint8_t *a, const uint8_t *b, int v6) {
    return v6 ? memcmp(a + 8, b + 8, 32) == 0 : memcmp(a + 12, b + 12, 8) == 0;
}

// Must a packet with view v be written after group g?  Same addresses and
// protocol, and the same ports unless the packet has none to compare.
static int same_flow(const GRO_GROUP &g, const uint8_t *p, const PKT_VIEW &v) {
    if (!v.ip || v.v6 != g.hv.v6 || v.proto != g.hv.proto || !same_addrs(p, g.head, v.v6)) return 0;
    return !v.tcp || memcmp(p + v.l3, g.head + g.hv.l3, 4) == 0;
}

static void emit_alone(GRO_STATE *s, uint8_t *p, int len) {
    static const uint8_t zero[VNET_HDR_LEN] = {0};
    struct iovec iov[2] = {{(void *)zero, VNET_HDR_LEN}, {p, (size_t)len}};
    s->emit(s->ctx, iov, 2, 1);
}

// TCP options a head may carry: none, or NOP NOP timestamps as Linux sends them.
static int plain_options(const uint8_t *tcp, int doff) {
    return doff == 20 || (doff == 32 && tcp[20] == 1 && tcp[21] == 1 && tcp[22] == 8 && tcp[23] == 10);
}

static int can_head(const uint8_t *p, int len, const PKT_VIEW &v) {
    if (!v.tcp || v.total != len || v.payload <= 0 || v.flags != TCP_ACK) return 0;
    if (!v.v6 && v.l3 != 20) return 0;
    return plain_options(p + v.l3, v.hdr - v.l3);
}

static void open_group(GRO_STATE *s, int i, uint8_t *p, const PKT_VIEW &v) {
    GRO_GROUP &g = s->g[i];
    s->used[i] = 1;
    g.head = p;
    g.hv = v;
    g.payload = v.payload;
    g.n = 1;
    g.verified = 0;
    g.next_seq = get_u32_net(p + v.l3 + 4) + (uint32_t)v.payload;
    g.next_id = (uint16_t)(get_u16_net(p + 4) + 1);
    g.last_flags = v.flags;
    g.opened = s->opened++;
    g.iov[0] = {g.vnet, VNET_HDR_LEN};
    g.iov[1] = {p, (size_t)v.total};
}

static void flush_group(GRO_STATE *s, int i) {
    GRO_GROUP &g = s->g[i];
    s->used[i] = 0;
    if (g.n == 1) return emit_alone(s, g.head, g.hv.total);
    uint8_t *ip = g.head;
    const int l3 = g.hv.l3, hdr = g.hv.hdr;
    if (g.hv.v6) {
        put_u16_net(ip + 4, (uint32_t)(hdr - 40 + g.payload));
    } else {
        put_u16_net(ip + 2, (uint32_t)(hdr + g.payload));
        fill_ipv4_csum(ip, l3);
    }
    ip[l3 + 13] |= (uint8_t)(g.last_flags & TCP_PSH);
    // The field holds the pseudo header's sum for the kernel to complete.
    store_sum(ip + l3 + 16, fold(pseudo_sum(ip, g.hv.v6, 6, hdr - l3 + g.payload)));
    VNET_HDR h = {VNET_F_NEEDS_CSUM, (uint8_t)(g.hv.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4),
                  (uint16_t)hdr,     (uint16_t)g.hv.payload,
                  (uint16_t)l3,      16};
    Vnet_Write(g.vnet, h);
    s->emit(s->ctx, g.iov, g.n + 1, g.n);
}

// Does packet p (view v, same flow as g) continue g?  Checksums apart.
static int continues(const GRO_GROUP &g, const uint8_t *p, int len, const PKT_VIEW &v) {
    if (!v.tcp || v.total != len || v.payload <= 0 || v.payload > g.hv.payload) return 0;
    if (v.flags != TCP_ACK && v.flags != (TCP_ACK | TCP_PSH)) return 0;
    if (v.l3 != g.hv.l3 || v.hdr != g.hv.hdr || g.n >= GRO_MAX_SEGS) return 0;
    if (g.hv.hdr - (g.hv.v6 ? 40 : 0) + g.payload + v.payload > 65535) return 0;
    const uint8_t *h = g.head;
    if (g.hv.v6) {
        if (memcmp(p, h, 4) != 0 || p[7] != h[7]) return 0;  // traffic class, flow label; hop limit
    } else {
        if (p[1] != h[1] || p[8] != h[8] || (p[6] & IP_DF) != (h[6] & IP_DF)) return 0;
        if (get_u16_net(p + 4) != g.next_id) return 0;
    }
    const uint8_t *t = p + v.l3, *ht = h + g.hv.l3;
    if (get_u32_net(t + 4) != g.next_seq) return 0;
    if (memcmp(t + 8, ht + 8, 4) != 0 || memcmp(t + 14, ht + 14, 2) != 0 || memcmp(t + 18, ht + 18, 2) != 0) return 0;
    return memcmp(t + 20, ht + 20, (size_t)(v.hdr - v.l3 - 20)) == 0;
}

static void join(GRO_GROUP &g, uint8_t *p, const PKT_VIEW &v) {
    g.iov[g.n + 1] = {p + v.hdr, (size_t)v.payload};
    g.n++;
    g.payload += v.payload;
    g.next_seq += (uint32_t)v.payload;
    g.next_id++;
    g.last_flags = v.flags;
}

static int free_slot(GRO_STATE *s) {
    int oldest = 0;
    for (int i = 0; i < GRO_MAX_FLOWS; i++) {
        if (!s->used[i]) return i;
        if (s->g[i].opened < s->g[oldest].opened) oldest = i;
    }
    flush_group(s, oldest);
    return oldest;
}

static void start_or_emit(GRO_STATE *s, uint8_t *p, int len, const PKT_VIEW &v) {
    if (can_head(p, len, v))
        open_group(s, free_slot(s), p, v);
    else
        emit_alone(s, p, len);
}

static void gro_one(GRO_STATE *s, uint8_t *p, int len) {
    PKT_VIEW v;
    view_of(p, len, &v);
    int gi = -1;
    for (int i = 0; i < GRO_MAX_FLOWS; i++) {
        if (!s->used[i] || !same_flow(s->g[i], p, v)) continue;
        if (v.tcp) {
            gi = i;  // one open group per flow
            break;
        }
        flush_group(s, i);  // a fragment: every group of its address pair goes first
    }
    if (gi < 0) return start_or_emit(s, p, len, v);
    GRO_GROUP &g = s->g[gi];
    if (!continues(g, p, len, v)) {
        flush_group(s, gi);
        return start_or_emit(s, p, len, v);
    }
    if (!g.verified) {
        if (!Packet_Checksums_Ok(g.head, g.hv.total)) {
            flush_group(s, gi);  // the kernel checks and drops it on its own
            return start_or_emit(s, p, len, v);
        }
        g.verified = 1;
    }
    if (!Packet_Checksums_Ok(p, len)) {
        flush_group(s, gi);
        return emit_alone(s, p, len);
    }
    join(g, p, v);
    if (v.payload < g.hv.payload || (v.flags & TCP_PSH)) flush_group(s, gi);
}

void Gro_Burst(uint8_t *const *pkt, const int *len, int n, GRO_EMIT emit, void *ctx) {
    GRO_STATE s;
    memset(s.used, 0, sizeof(s.used));
    s.opened = 0;
    s.emit = emit;
    s.ctx = ctx;
    for (int k = 0; k < n; k++) gro_one(&s, pkt[k], len[k]);
    for (;;) {
        int oldest = -1;
        for (int i = 0; i < GRO_MAX_FLOWS; i++)
            if (s.used[i] && (oldest < 0 || s.g[i].opened < s.g[oldest].opened)) oldest = i;
        if (oldest < 0) break;
        flush_group(&s, oldest);
    }
}
