// Packet dissection and checksums.
//
// Bounds: every dissector reads only the l bytes it was given.  The length
// fields of the packet are trusted only after they were checked against l:
// the IP total length must fit l, IHL*4 must be 20..total, a TCP header must
// fit the datagram before any of its fields beyond the ports is read.  A field
// that points past those limits makes the input "not usable" (result 0).
#include "packet/ip_processing.h"

#include <stdint.h>
#include <string.h>

#define IP_MF 0x20
#define IP_DF 0x40

uint16_t get_u16_net(const uint8_t *bytes) { return (uint16_t)((bytes[0] << 8) | bytes[1]); }

uint32_t get_u32_net(const uint8_t *bytes) {
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | (uint32_t)bytes[3];
}

// A host-order 16-bit checksum as the two bytes the packet carries.
static inline uint16_t to_net16(uint16_t v) {
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    uint16_t r;
    memcpy(&r, b, 2);
    return r;
}

// The bulk of a sum, 64 bytes a step through 32-byte vectors, on x86-64
// processors with AVX2 (chosen when the program runs): the lane scheme of the
// 16-byte loop in Ones_Sum_Native at twice its width.
#if defined(__GNUC__) && defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ONES_SUM_AVX2 1
__attribute__((target("avx2"))) static uint64_t sum_bulk_avx2(const uint8_t *p, int n, int *done) {
    typedef uint32_t v8u32 __attribute__((vector_size(32)));
    const v8u32 low = {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
    uint64_t acc = 0;
    int i = 0;
    while (i + 64 <= n) {
        v8u32 a = {0, 0, 0, 0, 0, 0, 0, 0}, b = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int steps = 0; steps < 8192 && i + 64 <= n; steps++, i += 64) {
            v8u32 x, y;
            memcpy(&x, p + i, 32);
            memcpy(&y, p + i + 32, 32);
            a += (x & low) + (x >> 16);
            b += (y & low) + (y >> 16);
        }
        a += b;  // at most 4 * 0xffff * 8192 < 2^32
        acc += (uint64_t)a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
    }
    *done = i;
    return acc;
}

static int wide_sum_allowed = 1;  // tests turn the AVX2 loop off to check the other one

static bool use_avx2() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has && wide_sum_allowed;
}
#endif

void Ones_Sum_Allow_Wide_For_Test(int allow) {
#ifdef ONES_SUM_AVX2
    wide_sum_allowed = allow;
#else
    (void)allow;
#endif
}

// The sum does not depend on byte order (RFC 1071).  On little-endian hosts
// the bulk goes 32 bytes a step through 16-byte vectors (SSE2 / NEON), or 64
// through AVX2's: each 32-bit lane adds its two 16-bit halves, which is the
// same sum modulo 0xffff as adding the 32-bit words.
uint64_t Ones_Sum_Native(const uint8_t *p, int n) {
    uint64_t acc = 0;
    int i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
#ifdef ONES_SUM_AVX2
    if (n >= 128 && use_avx2()) {
        // Loads that do not cross a cache line: up to 30 leading bytes are
        // summed on their own first (an even number keeps the words whole).
        const int lead = (int)(-(uintptr_t)p & 31);
        if (!(lead & 1)) {
            for (; i + 4 <= lead; i += 4) {
                uint32_t w;
                memcpy(&w, p + i, 4);
                acc += (w & 0xffff) + (w >> 16);
            }
            if (i < lead) {
                uint16_t w;
                memcpy(&w, p + i, 2);
                acc += w;
                i += 2;
            }
        }
        int done = 0;
        acc += sum_bulk_avx2(p + i, n - i, &done);
        i += done;
    }
#endif
    typedef uint32_t v4u32 __attribute__((vector_size(16)));
    const v4u32 low = {0xffff, 0xffff, 0xffff, 0xffff};
    // A lane takes at most 2 * 0xffff per vector, so a run of up to 8192
    // steps (256 KB) cannot overflow it; the lanes are emptied after each run.
    while (i + 32 <= n) {
        v4u32 a = {0, 0, 0, 0}, b = {0, 0, 0, 0};
        for (int steps = 0; steps < 8192 && i + 32 <= n; steps++, i += 32) {
            v4u32 x, y;
            memcpy(&x, p + i, 16);
            memcpy(&y, p + i + 16, 16);
            a += (x & low) + (x >> 16);
            b += (y & low) + (y >> 16);
        }
        a += b;  // at most 4 * 0xffff * 8192 < 2^32
        acc += (uint64_t)a[0] + a[1] + a[2] + a[3];
    }
#endif
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        acc += (w & 0xffff) + (w >> 16);
    }
    if (i + 2 <= n) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        acc += w;
        i += 2;
    }
    if (i < n) {
        const uint8_t b[2] = {p[i], 0};  // a last odd byte is the first byte of its word
        uint16_t w;
        memcpy(&w, b, 2);
        acc += w;
    }
    return acc;
}

uint16_t Ones_Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return (uint16_t)sum;
}

// The folded sum of n bytes read as network-order 16-bit words, in host order.
static uint32_t sum_words_net(const uint8_t *p, int n) {
    const uint16_t s = Ones_Fold(Ones_Sum_Native(p, n));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(s);
#else
    return s;
#endif
}

uint16_t calc_ip_crc(const uint8_t *buf) {
    const int h = (buf[0] & 0x0f) * 4;  // a multiple of 4
    uint64_t acc = 0;
    for (int i = 0; i < h; i += 4) {
        uint32_t w;
        memcpy(&w, buf + i, 4);
        if (i == 8) {
            // Bytes 10-11 are the checksum itself: only bytes 8-9 count.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            w &= 0xffff;
#else
            w &= 0xffff0000u;
#endif
        }
        acc += w;
    }
    uint16_t sum = Ones_Fold(acc);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    sum = __builtin_bswap16(sum);
#endif
    return to_net16((uint16_t)~sum);
}

uint16_t calc_tcp_crc(const uint8_t *buf, int len) {
    (void)len;  // the segment length is the IP header's
    int h = (buf[0] & 0x0f) * 4;
    int t = get_u16_net(buf + 2) - h;
    const uint8_t *tcp = buf + h;
    uint32_t sum = 0;
    sum += get_u16_net(buf + 12) + get_u16_net(buf + 14);  // source
    sum += get_u16_net(buf + 16) + get_u16_net(buf + 18);  // destination
    sum += 0x0006 + (uint32_t)(t & 0xffff);
    for (int i = 0; i < 16; i += 2) sum += get_u16_net(tcp + i);
    // Word 8 is the checksum itself; the rest of the segment is the bulk of
    // the work on the send path, so it is summed 32 bits at a time.
    if (t > 18) sum += sum_words_net(tcp + 18, t - 18);
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return to_net16((uint16_t)~sum);
}

// Walks the option list to kind opt.  Returns its position and length, or -1.
// The walk ends at end-of-list, at an option whose length byte is missing,
// below 2 (it could not advance or carries no length) or runs past len.
static int find_tcp_option(const uint8_t *options, int len, int opt, int *opt_len) {
    int i = 0;
    while (i < len) {
        int kind = options[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= len) break;
        int l = options[i + 1];
        if (l < 2 || i + l > len) break;
        if (kind == opt) {
            *opt_len = l;
            return i;
        }
        i += l;
    }
    return -1;
}

// Big-endian value of the data bytes; keeps the low 32 bits of longer ones.
static uint32_t option_value(const uint8_t *o, int l) {
    uint32_t v = 0;
    for (int k = 2; k < l; k++) v = (v << 8) | o[k];
    return v;
}

int32_t get_tcp_option(const uint8_t *options, int len, int opt) {
    int l = 0;
    int i = find_tcp_option(options, len, opt, &l);
    if (i < 0) return -1;
    return (int32_t)option_value(options + i, l);
}

int32_t upd_tcp_option(uint8_t *options, int len, int opt, uint32_t max_data, uint32_t min_data) {
    int l = 0;
    int i = find_tcp_option(options, len, opt, &l);
    if (i < 0) return -1;
    uint8_t *o = options + i;
    uint32_t v = option_value(o, l);
    if (v <= max_data && v >= min_data) return -1;
    uint32_t nv = v < max_data ? v : max_data;
    if (nv < min_data) nv = min_data;
    int data = l - 2;
    if (data < 4 && (data <= 0 || nv >= (1u << (8 * data)))) return -1;  // does not fit
    uint32_t w = nv;
    for (int k = l - 1; k >= 2; k--) {
        o[k] = (uint8_t)w;
        w >>= 8;
    }
    return (int32_t)(v & 0x7fffffff);
}

// MSS clamping of the TCP segment at ip + h with header length t (h + t bytes
// present).  bound > 0 only when clamping was asked for.
static void clamp_mss(uint8_t *ip, int h, int t, IP_ETH_INFO *pi, int MSS, int bound) {
    uint8_t *tcp = ip + h;
    if (tcp[12] < 0x60) return;  // no options
    pi->max_segm_len = get_tcp_option(tcp + 20, t - 20, 2);
    if (pi->max_segm_len < 0 || MSS <= 0 || bound >= pi->max_segm_len) return;
    int32_t old = upd_tcp_option(tcp + 20, t - 20, 2, (uint32_t)bound, 0);
    pi->max_segm_len = old;
    if (old < 0) return;  // not rewritten: the checksums still hold
    uint16_t c = calc_tcp_crc(ip, 0);
    memcpy(tcp + 16, &c, 2);
    c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
}

// Steps shared by process_ip_pkt and process_eth_pkt_ext: the IPv4 header at
// buf with l bytes available; offsets relative to buf.  pi is not cleared.
static int32_t dissect_ipv4(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS, bool record_df) {
    if (l < 20) return 0;  // no room for a header: nothing below can be read
    if ((buf[0] >> 4) != 4) return 0;
    int total = get_u16_net(buf + 2);
    if (total > l) return 0;
    if (record_df) pi->df = buf[6] & IP_DF;
    memcpy(&pi->id, buf + 4, 2);
    if (total < 20) return 0;

    pi->ip_proto = buf[9];
    memcpy(&pi->ip_crc, buf + 10, 2);
    memcpy(&pi->src_addr, buf + 12, 4);
    memcpy(&pi->dst_addr, buf + 16, 4);
    pi->len = total - 20;
    pi->offset = 20;

    int frag = get_u16_net(buf + 6) & 0x1fff;
    if ((buf[6] & IP_MF) || frag) {
        pi->fragm = (buf[6] & IP_MF) ? 1 : 2;
        pi->fragm_offset = frag * 8;
        return 256;
    }

    int h = (buf[0] & 0x0f) * 4;
    if (h < 20) return 0;
    if (total < h + 8) return 0;
    const uint8_t *l4 = buf + h;

    if (pi->ip_proto == 1) {
        pi->src_port = pi->dst_port = get_u16_net(l4 + 6);
        return 1;
    }
    if (pi->ip_proto == 17) {
        int ulen = get_u16_net(l4 + 4);
        pi->src_port = get_u16_net(l4);
        pi->dst_port = get_u16_net(l4 + 2);
        pi->len = ulen - 8;
        pi->offset = h + 8;
        if (total < ulen + h) return 0;
        if (ulen < 8) return 0;  // a length shorter than its own header
        return 17;
    }
    if (pi->ip_proto != 6) return 256;

    if (total < h + 20) return 0;  // the TCP header does not fit
    int t = (l4[12] >> 4) * 4;
    if (t < 20 || h + t > total) return 0;
    pi->src_port = get_u16_net(l4);
    pi->dst_port = get_u16_net(l4 + 2);
    pi->sid = get_u32_net(l4 + 4);
    pi->did = get_u32_net(l4 + 8);
    pi->offset = h + t;
    pi->len = total - h - t;
    uint8_t f = l4[13];
    pi->ack = (f >> 4) & 1;
    pi->psh = (f >> 3) & 1;
    pi->rst = (f >> 2) & 1;
    pi->syn = (f >> 1) & 1;
    pi->fin = f & 1;
    pi->win_size = get_u16_net(l4 + 14);
    pi->max_segm_len = -1;
    clamp_mss(buf, h, t, pi, MSS, MSS);
    return 6;
}

static inline int round_mss(int MSS) { return MSS > 0 ? (MSS & 0xfff8) : MSS; }

int32_t process_ip_pkt(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS) {
    MSS = round_mss(MSS);
    pi->clear();
    return dissect_ipv4(buf, l, pi, MSS, true);
}

// Steps common to both Ethernet dissectors: MAC addresses, VLAN tags, link
// header length, EtherType and ARP.  Returns 1 when an IPv4 packet follows
// (pi->eth_offset set), 0 otherwise.
static int dissect_link(const uint8_t *buf, int l, IP_ETH_INFO *pi) {
    if (l >= 12) {
        memcpy(&pi->dst, buf, 6);
        memcpy(&pi->src, buf + 6, 6);
    }
    if (l <= 13) return 0;
    int type = get_u16_net(buf + 12), hdr;
    if (type == ETH_P_8021AD) {
        if (l < 22) return 0;
        if (get_u16_net(buf + 16) != ETH_P_8021Q) return 0;
        pi->vlan_a = get_u16_net(buf + 14);
        pi->vlan_b = get_u16_net(buf + 18);
        type = get_u16_net(buf + 20);
        hdr = 22;
    } else if (type == ETH_P_8021Q) {
        if (l < 18) return 0;
        pi->vlan_a = get_u16_net(buf + 14);
        type = get_u16_net(buf + 16);
        hdr = 18;
    } else {
        hdr = 14;
    }
    pi->eth_offset = hdr;
    pi->eth_proto = type;
    if (type == ETH_P_ARP && l >= hdr + 28) {
        const uint8_t *a = buf + hdr;
        memcpy(&pi->src_addr, a + 14, 4);
        memcpy(&pi->dst_addr, a + 24, 4);
        pi->ip_proto = a[7];
    }
    return type == ETH_P_IP;
}

int32_t process_eth_pkt(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS) {
    MSS = round_mss(MSS);
    pi->clear();
    if (!dissect_link(buf, l, pi)) return 0;
    int eo = pi->eth_offset;
    if (l < eo + 20) return 256;
    uint8_t *ip = buf + eo;
    int total = get_u16_net(ip + 2);
    if (total > l - eo) return 0;

    pi->df = ip[6] & IP_DF;
    memcpy(&pi->id, ip + 4, 2);
    pi->ip_proto = ip[9];
    memcpy(&pi->ip_crc, ip + 10, 2);
    memcpy(&pi->src_addr, ip + 12, 4);
    memcpy(&pi->dst_addr, ip + 16, 4);
    pi->len = total - 20;
    pi->offset = eo + 20;

    int frag = get_u16_net(ip + 6) & 0x1fff;
    if ((ip[6] & IP_MF) || frag) {
        pi->fragm = (ip[6] & IP_MF) ? 1 : 2;
        pi->fragm_offset = frag * 8;
        return 256;
    }

    int h = (ip[0] & 0x0f) * 4;
    if (h < 20) return 0;
    if (total < h + 8) return pi->ip_proto;
    const uint8_t *l4 = ip + h;
    if (pi->ip_proto == 1) {
        pi->src_port = pi->dst_port = get_u16_net(l4 + 6);
    } else if (pi->ip_proto == 17) {
        pi->src_port = get_u16_net(l4);
        pi->dst_port = get_u16_net(l4 + 2);
    } else if (pi->ip_proto != 6) {
        return 256;
    } else {
        if (total < h + 20) return 0;  // the TCP header does not fit
        int t = (l4[12] >> 4) * 4;
        if (t < 20 || h + t > total) return 0;
        pi->src_port = get_u16_net(l4);
        pi->dst_port = get_u16_net(l4 + 2);
        uint8_t f = l4[13];
        pi->ack = (f >> 4) & 1;
        pi->rst = (f >> 2) & 1;
        pi->syn = (f >> 1) & 1;
        pi->fin = f & 1;
        pi->win_size = get_u16_net(l4 + 14);
        clamp_mss(ip, h, t, pi, MSS, MSS - eo);
    }
    return pi->ip_proto;
}

int32_t process_eth_pkt_ext(uint8_t *buf, int l, IP_ETH_INFO *pi, int MSS) {
    MSS = round_mss(MSS);
    pi->clear();
    if (!dissect_link(buf, l, pi)) return 0;
    return dissect_ipv4(buf + pi->eth_offset, l - pi->eth_offset, pi, MSS, false);
}

void Tag_Client_Frame(uint8_t **frame, int *len, int vlan_id, int insert, uint16_t tpid) {
    uint8_t *p = *frame;
    int n = *len;
    if (insert) {
        if (n < 12) return;  // not even the addresses: leave it as it came
        memmove(p - 4, p, 12);
        p -= 4;
        n += 4;
        p[12] = (uint8_t)(tpid >> 8);
        p[13] = (uint8_t)tpid;
    }
    if (n >= 16) {
        p[14] = (uint8_t)(vlan_id >> 8);
        p[15] = (uint8_t)vlan_id;
    }
    *frame = p;
    *len = n;
}
