// Operations of the link records (QLN_LINK, QLN_CONNECTION) and the table of
// the server's declared links.
#include "devices/qln_link.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "packet/transport.h"

QLN_LINK qln_links[MAX_LINKS];
int max_links = 0;

#define RING_BYTES (sizeof(uint32_t) * MAX_TS_DATA)
#define RING_STOCK 32  // 8 MB of address space, nothing resident until used

int RING_FAIL_FOR_TEST = 0;
static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t *ring_stock[RING_STOCK];
static int ring_count = 0;

static uint32_t *ring_map() {
    if (RING_FAIL_FOR_TEST) return nullptr;
    void *p = mmap(nullptr, RING_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (uint32_t *)p;
}

// Drops the pages of a ring: it reads as zeros again and holds no memory.
static void ring_empty(uint32_t *ring) { madvise(ring, RING_BYTES, MADV_DONTNEED); }

uint32_t *Ring_Take() {
    uint32_t *r = nullptr;
    pthread_mutex_lock(&ring_lock);
    if (ring_count > 0 && !RING_FAIL_FOR_TEST) r = ring_stock[--ring_count];
    pthread_mutex_unlock(&ring_lock);
    return r ? r : ring_map();
}

void Ring_Put(uint32_t *ring) {
    if (ring == nullptr) return;
    ring_empty(ring);
    pthread_mutex_lock(&ring_lock);
    if (ring_count < RING_STOCK) {
        ring_stock[ring_count++] = ring;
        ring = nullptr;
    }
    pthread_mutex_unlock(&ring_lock);
    if (ring) munmap(ring, RING_BYTES);
}

int Ring_Refill() {
    for (;;) {
        pthread_mutex_lock(&ring_lock);
        int n = ring_count;
        pthread_mutex_unlock(&ring_lock);
        if (n >= RING_STOCK) return n;
        uint32_t *r = ring_map();  // outside every lock
        if (r == nullptr) return n;
        pthread_mutex_lock(&ring_lock);
        if (ring_count < RING_STOCK) {
            ring_stock[ring_count++] = r;
            r = nullptr;
        }
        pthread_mutex_unlock(&ring_lock);
        if (r) munmap(r, RING_BYTES);
    }
}

int Connection_Take_Ring(QLN_CONNECTION *conn) {
    if (conn->ts_data == nullptr) conn->ts_data = Ring_Take();
    return conn->ts_data != nullptr;
}

void Link_Release_Rings(QLN_LINK *link) {
    Ring_Put(link->conn_tcp.ts_data);
    Ring_Put(link->conn_udp.ts_data);
    link->conn_tcp.ts_data = link->conn_udp.ts_data = nullptr;
}

QLN_CONNECTION::QLN_CONNECTION() {
    ts_data = nullptr;
    Clear();
}

void QLN_CONNECTION::Clear() {
    memset(_start_clear, 0, (size_t)(_end_clear - _start_clear));
    if (ts_data) ring_empty(ts_data);
}

uint64_t QLN_CONNECTION::get_delay() { return ping_time >> 1; }

uint64_t QLN_CONNECTION::get_gap() {
    return local_bytes_sent > local_bytes_recv ? local_bytes_sent - local_bytes_recv : 0;
}

#define ROUND_TRIP_WINDOW 10000000ULL  // us: older send times are not taken for a round trip
#define TS_DATA_BITS 42                // ts_data holds bits 10..41 of the send time

void QLN_CONNECTION::note_data_sent(uint64_t ct) {
    if (ts_data == nullptr) return;
    ts_data[(local_bytes_sent >> TS_DATA_SHIFT) & (MAX_TS_DATA - 1)] = (uint32_t)(ct >> 10);
    last_data_pos = local_bytes_sent;
}

int QLN_CONNECTION::take_round_trip(uint64_t prev_acked, uint64_t ct) {
    const uint64_t acked = local_bytes_recv;
    if (ts_data == nullptr || acked <= prev_acked || acked > last_data_pos) return 0;
    uint32_t b = ts_data[(acked >> TS_DATA_SHIFT) & (MAX_TS_DATA - 1)];
    if (b == 0) return 0;
    const uint64_t low = (1ULL << TS_DATA_BITS) - 1;
    uint64_t r = (ct & ~low) | ((uint64_t)b << 10);
    if (r > ct) r -= 1ULL << TS_DATA_BITS;
    if (!(r < ct && r + ROUND_TRIP_WINDOW > ct) || r < ts_acked_sent) return 0;
    ts_acked_sent = r;
    ping_time = ct - r;
    return 1;
}

QLN_LINK::QLN_LINK() {
    memset(static_cast<void *>(this), 0, sizeof(*this));
    tun = -1;
}

void QLN_LINK::Cleanup_TCP() {
    conn_tcp.current_remote_address = 0;
    conn_tcp.remote_port = 0;
    conn_tcp.local_port = 0;
    tcp_state = LINK_INACTIVE;
}

void QLN_LINK::Cleanup_UDP() {
    conn_udp.current_remote_address = 0;
    conn_udp.remote_port = 0;
    conn_udp.local_port = 0;
    udp_state = LINK_INACTIVE;
}

void QLN_LINK::Fill_Remote_Info(uint16_t drops, uint16_t upload) {
    upload_drops = drops * 100.0f;
    upload_real_speed = upload * 1000.0f;
}

// Clamped into the 16-bit field; a negative value or NaN becomes 0.
static uint16_t clamp_u16(float v) {
    if (!(v > 0)) return 0;
    if (v > 65535.0f) return 65535;
    return (uint16_t)v;
}

void QLN_LINK::Fill_Remote_Info(uint16_t *drops, uint16_t *upload) {
    *drops = clamp_u16(download_drops / 100);
    *upload = clamp_u16(download_speed / 1000);
}

static bool is_server_link(const QLN_LINK *link) { return link >= qln_links && link < qln_links + MAX_LINKS; }

// A client's link carries only the device index and local address of the
// server link its ping arrived on; its own link type, tap_mac and gw_mac stay
// 0.  On an Ethernet-type device it sends with the MAC values of the server
// link on that device (the one with the same local address, else the first
// one), read at each write so that a gateway MAC learnt or changed later
// applies at once.  Server links use their own fields.
static const QLN_LINK *mac_source(const QLN_LINK *link, int *type) {
    *type = link->link_type;
    if (is_server_link(link) || link->tun < 0 || link->tun >= MAX_TUN) return link;
    if (*type == LINK_TYPE_TUN) *type = tun_pool[link->tun].link_type;
    if (*type != LINK_TYPE_TAP && *type != LINK_TYPE_RAW_ETH) return link;
    const QLN_LINK *first = nullptr;
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        const QLN_LINK *s = &qln_links[i];
        if (s->tun != link->tun) continue;
        if (s->local_address == link->local_address) return s;
        if (!first || (first->gw_mac == 0 && s->gw_mac != 0)) first = s;
    }
    return first ? first : link;
}

int Fill_Link_MAC(QLN_LINK *link, uint8_t *buf) {
    int type;
    const QLN_LINK *src = mac_source(link, &type);
    if (type != LINK_TYPE_TAP && type != LINK_TYPE_RAW_ETH) return 1;
    uint64_t gw = src->gw_mac, own = src->tap_mac;
    memcpy(buf, &gw, 6);
    memcpy(buf + 6, &own, 6);
    buf[12] = 0x08;
    buf[13] = 0x00;
    return gw != 0;
}

int QLN_LINK::write(uint8_t *buf, int len, int csum_partial) {
    if (tun < 0 || tun >= MAX_TUN) return 0;
    if (!Fill_Link_MAC(this, buf)) return 0;
    int n = tun_pool[tun].write_tun(buf, len, csum_partial);
    if (n > 0) {
        tx_packets++;
        tx_bytes += (uint64_t)(len - 14);
    }
    return n;
}

int Link_Can_Send(const QLN_LINK *link) {
    return link->link_type == LINK_TYPE_TUN || link->link_type == LINK_TYPE_RAW_PTP || link->gw_mac != 0;
}

int Fill_UDP_Header(QLN_LINK *link, uint8_t *b, int len) {
    const QLN_CONNECTION &c = link->conn_udp;
    return Fill_UDP_Header_IP(link->local_address, c.current_remote_address, (uint16_t)c.local_port,
                              (uint16_t)c.remote_port, b, len);
}

int Link_Csum_Offload(const QLN_LINK *link) { return Uplink_Csum_Offload(link->tun); }

int Fill_TCP_Header(QLN_LINK *link, uint8_t *b, int len, int flags, int csum_partial) {
    if (len <= 0) return TCP_HEADERS_LEN;
    const QLN_CONNECTION &c = link->conn_tcp;
    int n = Fill_TCP_Header_IP(link->local_address, c.current_remote_address, (uint16_t)c.local_port,
                               (uint16_t)c.remote_port, link->tcp_sid, link->tcp_did, flags, b, len, csum_partial);
    // Sequence numbers follow the bytes sent unless the operator froze them;
    // a SYN always advances.
    if (!DISABLE_TCP_SEQ_INCREMENT || (flags & TCP_FLAG_SYN)) link->tcp_sid += (uint32_t)len;
    return n;
}

void Send_TCP_Pkt(QLN_LINK *link, int flags, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                  uint32_t sid, uint32_t did) {
    if (dst_addr == 0) return;
    uint8_t pkt[LINK_HEADROOM + TCP_CONTROL_MAX_LEN];
    memset(pkt, 0, sizeof pkt);
    int total = Fill_TCP_Control(pkt + LINK_HEADROOM, flags, src_addr, src_port, dst_addr, dst_port, sid, did);
    link->write(pkt, LINK_HEADROOM + total);
}
