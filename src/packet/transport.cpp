// Outer IPv4 / UDP / TCP headers of tunnel packets and the SYN, SYN+ACK
// segments of the emulated TCP connection, from addresses and ports.
#include "packet/transport.h"

#include <stdlib.h>
#include <string.h>

#include "packet/ip_processing.h"

// 20-byte IPv4 header without options, DF clear, fresh identification.  The
// checksum is left to the caller, which computes it last.
static void put_ipv4(uint8_t *b, int total, uint8_t proto, uint32_t src, uint32_t dst) {
    b[0] = 0x45;
    b[1] = 0;
    put_u16_net(b + 2, (uint32_t)total);
    put_u16_net(b + 4, (uint32_t)rand());
    b[6] = b[7] = 0;
    b[8] = DEFAULT_IP_TTL;
    b[9] = proto;
    b[10] = b[11] = 0;
    memcpy(b + 12, &src, 4);  // both already in network order
    memcpy(b + 16, &dst, 4);
}

static void store_ip_crc(uint8_t *b) {
    uint16_t c = calc_ip_crc(b);
    memcpy(b + 10, &c, 2);
}

static void store_tcp_crc(uint8_t *b) {
    uint16_t c = calc_tcp_crc(b, 0);
    memcpy(b + 20 + 16, &c, 2);
}

// The pseudo header's sum of the TCP segment behind the 20-byte IPv4 header
// at b, folded, in network order: what the checksum field holds for a device
// that completes the sum over the segment itself.
static void store_tcp_pseudo(uint8_t *b) {
    uint32_t sum = get_u16_net(b + 12) + get_u16_net(b + 14) + get_u16_net(b + 16) + get_u16_net(b + 18);
    sum += 6 + ((get_u16_net(b + 2) - 20) & 0xffff);
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    put_u16_net(b + 20 + 16, sum);
}

// TCP header behind the IPv4 header at b; header length hlen (20 or 32).
static void put_tcp(uint8_t *b, int hlen, uint16_t sport, uint16_t dport, uint32_t sid, uint32_t did, int flags) {
    uint8_t *t = b + 20;
    put_u16_net(t, sport);
    put_u16_net(t + 2, dport);
    put_u32_net(t + 4, sid);
    put_u32_net(t + 8, did);
    t[12] = (uint8_t)((hlen / 4) << 4);
    t[13] = (uint8_t)flags;
    put_u16_net(t + 14, DEFAULT_TCP_WINDOW_SIZE);
    t[16] = t[17] = 0;
    t[18] = t[19] = 0;  // urgent pointer
}

int Fill_UDP_Header_IP(uint32_t ip_src, uint32_t ip_dst, uint16_t src_port, uint16_t dst_port, uint8_t *b, int len) {
    if (len <= 0) return UDP_HEADERS_LEN;
    put_ipv4(b, len + UDP_HEADERS_LEN, 17, ip_src, ip_dst);
    uint8_t *u = b + 20;
    put_u16_net(u, src_port);
    put_u16_net(u + 2, dst_port);
    put_u16_net(u + 4, (uint32_t)(len + 8));
    u[6] = u[7] = 0;  // no UDP checksum
    store_ip_crc(b);
    return len + UDP_HEADERS_LEN;
}

int Fill_TCP_Header_IP(uint32_t ip_src, uint32_t ip_dst, uint16_t src_port, uint16_t dst_port, uint32_t sid,
                       uint32_t did, int flags, uint8_t *b, int len, int csum_partial) {
    if (len <= 0) return TCP_HEADERS_LEN;
    put_ipv4(b, len + TCP_HEADERS_LEN, 6, ip_src, ip_dst);
    put_tcp(b, 20, src_port, dst_port, sid, did, flags);
    store_ip_crc(b);
    if (csum_partial)
        store_tcp_pseudo(b);
    else
        store_tcp_crc(b);
    return len + TCP_HEADERS_LEN;
}

int Fill_TCP_Control(uint8_t *b, int flags, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                     uint32_t sid, uint32_t did) {
    static const uint8_t MSS_HI = (DEFAULT_TCP_MSS_LEN >> 8) & 0xff, MSS_LO = DEFAULT_TCP_MSS_LEN & 0xff;
    // SYN: MSS, NOP, window scale, NOP, NOP, SACK permitted.
    static const uint8_t syn_opts[12] = {2, 4, MSS_HI, MSS_LO, 1, 3, 3, DEFAULT_TCP_WINDOW_SCALE, 1, 1, 4, 2};
    // SYN+ACK: MSS, NOP, NOP, SACK permitted, NOP, window scale.
    static const uint8_t synack_opts[12] = {2, 4, MSS_HI, MSS_LO, 1, 1, 4, 2, 1, 3, 3, DEFAULT_TCP_WINDOW_SCALE};

    const uint8_t *opts = nullptr;
    if (flags == TCP_FLAG_SYN)
        opts = syn_opts;
    else if (flags == (TCP_FLAG_SYN | TCP_FLAG_ACK))
        opts = synack_opts;
    int hlen = opts ? 32 : 20;
    int total = 20 + hlen;
    put_ipv4(b, total, 6, src_addr, dst_addr);
    put_tcp(b, hlen, src_port, dst_port, sid, did, flags);
    if (opts) memcpy(b + 40, opts, 12);
    store_ip_crc(b);
    store_tcp_crc(b);
    return total;
}
