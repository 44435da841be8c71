// The local TUN and TAP reader threads and their per-packet steps.
#include "local/local_threads.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "bonding/dispatch.h"
#include "config/settings.h"
#include "devices/qln_tun.h"
#include "devices/tun_queues.h"
#include "devices/tun_vnet.h"
#include "devices/write_batch.h"
#include "local/nat.h"
#include "packet/gso.h"
#include "packet/ip_fragments.h"
#include "packet/transport.h"
#include "policy/ip_records.h"
#include "policy/ip_rules.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

#define IP_HDR 20
#define IP_FLAG_MF 0x2000
#define RULE_GROUP_ENTRIES 8
#define RULE_GROUPS_LEN (MAX_IP_RULES_GROUPS * RULE_GROUP_ENTRIES)
#define ALL_UPLINKS_MASK 0xFFFF

int (*local_dispatch)(uint8_t *, int, IP_ETH_INFO *, int) = Process_Packet;

int Check_Loop(IP_ETH_INFO *info) {
    const int proto = info->ip_proto;
    if (proto != 6 && proto != 17) return 1;
    const int n = max_links < MAX_LINKS ? max_links : MAX_LINKS;
    for (int i = 0; i < n; i++) {
        const QLN_LINK &l = qln_links[i];
        if (info->src_addr == l.local_address && info->src_port >= l.local_port_min &&
            info->src_port <= l.local_port_max)
            return 0;
        const QLN_CONNECTION &c = proto == 6 ? l.conn_tcp : l.conn_udp;
        if (info->dst_addr == c.current_remote_address && (int)info->dst_port == c.remote_port) return 0;
    }
    return 1;
}

int Check_Links_Availability(int link_mask) {
    const uint64_t now = microtime();
    const int n = max_links < MAX_LINKS ? max_links : MAX_LINKS;
    for (int i = 0; i < n; i++) {
        if (!((link_mask >> i) & 1)) continue;
        if (qln_links[i].icmp_last_ping_recv + PING_TIMEOUT >= now) return 1;
    }
    return 0;
}

static void atomic_add_float(float *p, float v) {
    float old, upd;
    __atomic_load(p, &old, __ATOMIC_RELAXED);
    do {
        upd = old + v;
    } while (!__atomic_compare_exchange(p, &old, &upd, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

void Uplink_Count_Upload(QLN_LINK *link, int len) {
    atomic_add_float(&link->upload_speed, (float)len);
    atomic_add_float(&link->upload_requested_speed, (float)len / DROPS_FADE);
}

// ---------------------------------------------------------------------------
// Rules and translation (TUN path only)

static void send_via_uplink(int li, uint8_t *buf, int len, IP_ETH_INFO *info, uint32_t s, uint32_t d, uint16_t sp,
                            uint16_t dp) {
    QLN_LINK &l = qln_links[li];
    Perform_NAT(info, buf, len, s, d, sp, dp);
    Uplink_Count_Upload(&l, len);
    l.write(buf - LINK_HEADROOM, len + LINK_HEADROOM);
    Count_IP_Traffic(info->dst_addr, len, 'N', 'T', microtime());
}

int Choose_Rule_Group(const int8_t *groups) {
    for (int g = 0; g < MAX_IP_RULES_GROUPS; g++) {
        int mask = 0;
        for (int e = 0; e < RULE_GROUP_ENTRIES; e++) {
            const int v = groups[g * RULE_GROUP_ENTRIES + e];
            if (v == DIRECTION_NONE) break;
            if (v >= 0) {
                if (v < max_links) mask |= 1 << v;
            } else if (v == DIRECTION_NAT) {
                mask = ALL_UPLINKS_MASK;
                break;
            } else if (v == DIRECTION_TUN || v == DIRECTION_DROP) {
                mask = v;
                break;
            }
        }
        if (mask < 0 || Check_Links_Availability(mask)) return mask;
    }
    return DIRECTION_NONE;
}

// 1 when the rules took the packet (sent through an uplink, or dropped);
// 0 when it goes on towards the tunnel.
static int apply_rules(uint8_t *buf, int len, IP_ETH_INFO *info) {
    uint32_t s = 0, d = 0;
    uint16_t sp = 0, dp = 0;
    int li = Find_Forward_NAT_Session(info, &s, &d, &sp, &dp, quillon_tun_id, 0);
    if (li >= 0 && NAT_Link_Can_Send(li)) {
        send_via_uplink(li, buf, len, info, s, d, sp, dp);
        return 1;
    }
    int8_t groups[RULE_GROUPS_LEN];
    memset(groups, (uint8_t)(int8_t)DIRECTION_NONE, sizeof(groups));
    if (!Find_DNS_Rule(info->dst_addr, groups) && !Get_IP_Rule(info->dst_addr, groups)) return 0;

    const int mask = Choose_Rule_Group(groups);
    if (mask == DIRECTION_DROP) return drop(DROP_RULE, 1);
    if (mask > 0) {
        li = Find_Forward_NAT_Session(info, &s, &d, &sp, &dp, quillon_tun_id, mask);
        if (li >= 0 && NAT_Link_Can_Send(li)) {
            send_via_uplink(li, buf, len, info, s, d, sp, dp);
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Fragments out

static void put16(uint8_t *p, int v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Builds one fragment in buf_frag: the hdr bytes in front (link header, if
// any, and the 20-byte IP header, ip_at bytes in), then payload bytes of the
// datagram from src, with the IP fields of fragment offset foff (bytes).
static int build_fragment(uint8_t *buf_frag, const uint8_t *buf, int hdr, int ip_at, const uint8_t *src, int payload,
                          int foff, bool last) {
    memcpy(buf_frag, buf, (size_t)hdr);
    memcpy(buf_frag + hdr, src, (size_t)payload);
    uint8_t *ip = buf_frag + ip_at;
    put16(ip + 2, payload + IP_HDR);
    put16(ip + 6, (foff / 8) | (last ? 0 : IP_FLAG_MF));
    uint16_t c = calc_ip_crc(ip);
    memcpy(ip + 10, &c, 2);
    return hdr + payload;
}

static void split_and_dispatch(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info, int e, int frag_len) {
    const int start = e + IP_HDR;
    for (int frag = start; frag < len; frag += frag_len) {
        const int payload = frag_len < len - frag ? frag_len : len - frag;
        const bool last = frag + payload >= len;
        int n = build_fragment(buf_frag, buf, start, e, buf + frag, payload, frag - start, last);
        info->len = payload;
        info->offset = start;
        local_dispatch(buf_frag, n, info, -1);
    }
}

static inline int round_down8(int v) { return v & ~7; }

// MSS a SYN may announce: the interface MTU less headers (hdr_room), in
// multiples of 8, at most MAX_TCP_MSS.
static int mss_limit(int hdr_room) {
    int mss = round_down8(INTERFACE_MTU - hdr_room);
    return mss < MAX_TCP_MSS ? mss : MAX_TCP_MSS;
}

// ---------------------------------------------------------------------------
// Per-packet steps

// Fragment payload size for splitting a bare IPv4 packet of len bytes; 0
// when the MTU leaves no size to split by.
static int tun_fragment_len(int len) {
    const int mtu = round_down8(INTERFACE_MTU);
    if (mtu < 8) return 0;
    const int n = (len + mtu - 1) / mtu;
    int frag_len = round_down8(len / n);
    if (frag_len < INTERFACE_MTU - 27) frag_len += 8;
    return frag_len;
}

// The same for a frame's IP payload of p bytes.
static int tap_fragment_len(int p) {
    const int mtu = round_down8(INTERFACE_MTU - IP_HDR);
    if (mtu < 8 || p <= 0) return 0;
    const int n = (p + mtu - 1) / mtu;
    int frag_len = (p / n + 7) & ~7;
    if (frag_len < INTERFACE_MTU - 27) frag_len += 8;
    return frag_len;
}

// What both readers do once a packet passed their own checks: reassembly,
// MSS clamping, then dispatch, or a split into fragments when it is longer
// than the interface MTU.  tap: buf is an Ethernet frame, else an IP packet.
static void reassemble_and_dispatch(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info, bool tap) {
    if (info->fragm) {
        len = ip_fragments.Assembly(buf, *info);
        if (len <= 0) return;  // held until its datagram is complete
    }

    const bool ipv4 = !tap || info->eth_proto == ETH_P_IP;
    if (ipv4 && info->ip_proto == 6 && info->syn && info->max_segm_len > 0) {
        const int mss = mss_limit(tap ? 85 : 59);
        if (info->max_segm_len > mss) {
            if (tap)
                process_eth_pkt(buf, len, info, mss);
            else
                process_ip_pkt(buf, len, info, mss);
        }
    }

    const int e = info->eth_offset;  // 0 for a bare IP packet
    if (len - e <= INTERFACE_MTU) {
        local_dispatch(buf, len, info, -1);
        return;
    }
    if (!ipv4) return drop(DROP_CANNOT_SPLIT);  // only IPv4 can be split
    if (info->df && !IGNORE_DF) {
        Log(6, "Drop DF packet (%d %d)\n", INTERFACE_MTU, len);
        return drop(DROP_DF_TOO_BIG);
    }
    const int frag_len = tap ? tap_fragment_len(len - e - IP_HDR) : tun_fragment_len(len);
    if (frag_len < 8) return drop(DROP_CANNOT_SPLIT);
    split_and_dispatch(buf, len, buf_frag, info, e, frag_len);
}

void Process_TUN_Packet(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info) {
    if (len < IP_HDR || len > LOCAL_READ_MAX) return drop(DROP_BAD_LENGTH);
    if (process_ip_pkt(buf, len, info, 0) == 0) return drop(DROP_UNUSABLE);  // not usable IPv4
    if (!Check_Loop(info)) return drop(DROP_LOOP);
    if (IP_RULES_FNAME[0] && apply_rules(buf, len, info)) return;
    reassemble_and_dispatch(buf, len, buf_frag, info, false);
}

void Process_TUN_Read_Vnet(uint8_t *buf, int len, uint8_t *buf_seg, uint8_t *buf_frag, IP_ETH_INFO *info) {
    if (len < 0) return drop(DROP_BAD_LENGTH);  // not even the header
    VNET_HDR h;
    Vnet_Read(buf - VNET_HDR_LEN, &h);
    if (h.gso_type == VNET_GSO_NONE) {
        // Longer than a plain read: dropped by the packet's own checks.
        if ((h.flags & VNET_F_NEEDS_CSUM) && len <= LOCAL_READ_MAX) {
            if (Vnet_Complete_Csum(h, buf, len) != GSO_OK) return drop(DROP_BAD_VNET_HDR);
            __atomic_add_fetch(&vnet_stats.csum_completed, 1, __ATOMIC_RELAXED);
        }
        return Process_TUN_Packet(buf, len, buf_frag, info);
    }
    GSO_PLAN plan;
    if (Gso_Plan(h, buf, len, &plan) != GSO_OK) return drop(DROP_BAD_VNET_HDR);
    __atomic_add_fetch(&vnet_stats.gso_reads, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&vnet_stats.gso_segments, (uint64_t)plan.count, __ATOMIC_RELAXED);
    for (int k = 0; k < plan.count; k++) {
        const int n = Gso_Segment(buf, plan, k, buf_seg);
        Process_TUN_Packet(buf_seg, n, buf_frag, info);
    }
}

void Process_TAP_Frame(uint8_t *buf, int len, uint8_t *buf_frag, IP_ETH_INFO *info) {
    if (len < 16 || len > LOCAL_READ_MAX) return drop(DROP_BAD_LENGTH);
    // ARP (result 0 with its EtherType) goes on; anything else the dissector
    // cannot use is dropped here.
    if (process_eth_pkt(buf, len, info, 0) == 0 && info->eth_proto != ETH_P_ARP) return drop(DROP_UNUSABLE);
    if (!Check_Loop(info)) return drop(DROP_LOOP);
    reassemble_and_dispatch(buf, len, buf_frag, info, true);
}

// ---------------------------------------------------------------------------
// Threads

// One thread's buffers; packets are read, and fragments and segments built,
// LOCAL_HEADROOM in.
struct LOCAL_BUFFERS {
    uint8_t buf[LOCAL_BUF_SIZE + LOCAL_BUF_SLACK];
    uint8_t buf_frag[LOCAL_BUF_SIZE + LOCAL_BUF_SLACK];
    uint8_t buf_seg[LOCAL_BUF_SIZE + LOCAL_BUF_SLACK];  // split segments (TUN with offloads)
};

// The turn of the readers of one local TUN queue: its reader thread holds it
// from the first read of a burst to the end of the burst's last packet's
// handling (the read that finds the queue empty, or WRITE_BATCH_BURST
// packets), and an uplink reader that takes answers from the queue
// (Local_TUN_Take_Answers) holds it likewise, so the packets of a queue are
// handled one at a time in the order they were read, whichever thread reads
// them.  The reader lets it go before each flush and each wait, which is
// when an answer taker (who only tries the turn) may find it free; holding it
// per burst rather than per packet spares the busy reader a lock and an
// unlock per packet.
struct TUN_TURN {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int nonblocking = 0;  // 1 once the queue's reads are known not to block (set once, atomically)
};
static TUN_TURN tun_turns[MAX_TUN_QUEUES];

// One read of the device into b and its handling; the read's result.
static ssize_t read_and_handle(int fd, bool tap, LOCAL_BUFFERS &b, IP_ETH_INFO *info) {
    uint8_t *buf = b.buf + LOCAL_HEADROOM;
    // With offloads the header is read in front of the packet, into the
    // headroom, and a read may bring a segment of up to 64 KB behind it.
    const int vnet = !tap && tun_vnet_len ? VNET_HDR_LEN : 0;
    const size_t read_max = vnet ? (size_t)(LOCAL_BUF_SIZE + LOCAL_BUF_SLACK - LOCAL_HEADROOM + vnet) : LOCAL_READ_MAX;
    ssize_t n = read(fd, buf - vnet, read_max);
    if (n < 0) return n;
    uint8_t *frag = b.buf_frag + LOCAL_HEADROOM;
    if (vnet)
        Process_TUN_Read_Vnet(buf, (int)n - vnet, b.buf_seg + LOCAL_HEADROOM, frag, info);
    else if (tap)
        Process_TAP_Frame(buf, (int)n, frag, info);
    else
        Process_TUN_Packet(buf, (int)n, frag, info);
    return n;
}

// Reads the device without blocking and leaves the writes of each burst of
// packets (to the clients' links) to this thread's write batch, which goes
// out after WRITE_BATCH_BURST packets and whenever the device has nothing
// more to read: no hand-off to another thread and no write under the main
// lock.  turn: the queue's turn (TUN queues), or nullptr.
static void reader_loop(int fd, bool tap, const char *failure, TUN_TURN *turn) {
    LOCAL_BUFFERS &b = *new LOCAL_BUFFERS();  // the thread's own, for as long as the process lives
    IP_ETH_INFO info;
    Write_Batch_Open(new WRITE_BATCH());  // once per thread, which lives as long as the process
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && turn)
        __atomic_store_n(&turn->nonblocking, 1, __ATOMIC_RELEASE);
    bool held = false;  // this thread holds the turn
    for (int burst = 0;;) {
        if (turn && !held) pthread_mutex_lock(&turn->m), held = true;
        const ssize_t n = read_and_handle(fd, tap, b, &info);
        const int err = errno;
        if (n >= 0) {
            if (++burst >= WRITE_BATCH_BURST) {
                if (held) pthread_mutex_unlock(&turn->m), held = false;
                Write_Batch_Flush();
                burst = 0;
            }
            continue;
        }
        if (err == EINTR) continue;
        if (held) pthread_mutex_unlock(&turn->m), held = false;
        if (err != EAGAIN) {
            fputs(failure, stdout);
            fflush(stdout);
            exit(0);
        }
        Write_Batch_Flush();
        burst = 0;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, -1);  // an error shows in the next read
    }
}

// The turn of local TUN queue fd when its reads do not block; nullptr for a
// descriptor that is no queue of the device, or one that may still block
// (its reader thread, which makes it non-blocking, has not started yet).
static TUN_TURN *answer_turn(int fd) {
    const int n = Tun_Queues_Count(tun_fd);
    for (int q = 0; q < n && q < MAX_TUN_QUEUES; q++) {
        if (Tun_Queue_Fd(tun_fd, q) != fd) continue;
        TUN_TURN *t = &tun_turns[q];
        if (!__atomic_load_n(&t->nonblocking, __ATOMIC_ACQUIRE)) {
            const int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || !(fl & O_NONBLOCK)) return nullptr;
            __atomic_store_n(&t->nonblocking, 1, __ATOMIC_RELEASE);
        }
        return t;
    }
    return nullptr;
}

int Local_TUN_Take_Answers() {
    int fds[MAX_TUN_QUEUES];
    const int n = Local_TUN_Written_Take(fds, MAX_TUN_QUEUES);
    static thread_local LOCAL_BUFFERS *b = nullptr;  // the calling thread's own, made on first use
    static thread_local IP_ETH_INFO info;
    int taken = 0;
    for (int k = 0; k < n; k++) {
        TUN_TURN *turn = answer_turn(fds[k]);
        // A queue whose reader is at work hands its packets on itself.
        if (!turn || pthread_mutex_trylock(&turn->m) != 0) continue;
        if (!b) b = new (std::nothrow) LOCAL_BUFFERS();
        int got = 0;
        for (int r = 0; b && r < WRITE_BATCH_BURST; r++, got++)
            if (read_and_handle(fds[k], false, *b, &info) < 0) break;  // empty, or an error its reader sees
        // The answers leave before the turn is let go: the queue's reader,
        // woken by the same answers, may be waiting for the turn, and handing
        // it over (a wake-up) would otherwise come first on their way out.
        if (got) Write_Batch_Flush();
        pthread_mutex_unlock(&turn->m);
        taken += got;
    }
    return taken;
}

void *Thread_Main_TUN(void *p) {
    const int q = (int)(long)p;
    if (q == 0) {
        printf("start main tun recv thread");  // the texts carry no line feed of their own
        fflush(stdout);
    }
    Log(2, "start main tun thread %d\n", (int)syscall(SYS_gettid));
    reader_loop(Tun_Queue_Fd(tun_fd, q), false, "main tun thread failure, exit",
                q >= 0 && q < MAX_TUN_QUEUES ? &tun_turns[q] : nullptr);
    return nullptr;
}

void *Thread_Main_TAP(void *) {
    printf("start main tap recv thread");
    fflush(stdout);
    Log(2, "start main tap thread %d\n", (int)syscall(SYS_gettid));
    reader_loop(tap_fd, true, "main tap thread failure, exit", nullptr);
    return nullptr;
}
