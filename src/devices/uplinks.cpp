// Uplink registration, matching of arriving packets to server links, and the
// per-device receive loop.
#include "devices/uplinks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/arp.h"
#include "devices/dhcp.h"
#include "devices/qln_interface.h"
#include "devices/qln_link.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/tun_queues.h"
#include "devices/write_batch.h"
#include "packet/gso.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

#define RECV_HEADROOM 1024                    // free bytes kept in front of every received frame
#define RECV_BUF_LEN (RECV_HEADROOM + 65536)  // 66560: a raw receive may fill 65536 bytes
#define RAW_REOPEN_INTERVAL_US 500000
#define MIN_FRAME_LEN 28
#define RAW_RECV_MAX 65536

UPLINK_CALLS uplink_calls;

static int find_device(const char *name) {
    for (int i = 0; i < max_tun; i++)
        if (strcmp(tun_pool[i].tun_name, name) == 0) return i;
    return -1;
}

static uint32_t quad_or_zero(const char *s) { return (s && s[0]) ? inet_addr(s) : 0; }

// The header and offloads of the device open_tun_offloaded opened last (the
// configuration's first load, on one thread).
static UPLINK_VNET opened_vnet;

// A TUN uplink with the queues TUN_QUEUES asks for and the kernel's checksum
// and TCP segmentation offloads (UPLINK_OFFLOADS; the plain device when the
// kernel refuses them).
static int open_tun_offloaded(const char *name) {
    int fds[MAX_TUN_QUEUES];
    UPLINK_VNET v = {0, 0};
    const int n = OpenTUN_Queues(name, Tun_Queues_Wanted(), fds, &v.len, &v.offloads, UPLINK_OFFLOADS);
    if (n < 1) return -1;
    Tun_Queues_Set(fds, n);
    opened_vnet = v;
    return fds[0];
}

// Shared by Set_TUN and Set_TAP.
static int register_tuntap(const char *name, const char *if_addr, const char *if_mask, bool tap) {
    printf(tap ? "init tap %s\n" : "init tun %s\n", name ? name : "");
    if (max_tun > MAX_TUN - 1) return -1;
    if (name == nullptr) return -1;
    int existing = find_device(name);
    if (existing >= 0) return existing;

    int qln_id = -1;
    opened_vnet = {0, 0};
    int (*open_plain)(const char *) = tap                       ? nullptr
                                      : UPLINK_OFFLOAD          ? open_tun_offloaded
                                      : Tun_Queues_Wanted() > 1 ? Open_TUN_With_Queues
                                                                : nullptr;
    int fd = Open_Device_With_Fallback(name, tap, &qln_id, open_plain);
    if (fd < 0) return -1;
    Set_IP_Addr(name, quad_or_zero(if_addr), quad_or_zero(if_mask));
    Raise_Tx_Queue_Len(name, DEVICE_TX_QUEUE_MIN);  // the receive loop's backlog (tun_open.h)

    int i = max_tun;
    QLN_TUN &t = tun_pool[i];
    snprintf(t.tun_name, sizeof(t.tun_name), "%s", name);
    t.fd = fd;
    t.link_type = tap ? LINK_TYPE_TAP : LINK_TYPE_TUN;
    t.mac = tap ? Generate_MAC() : 0;
    t.quillon_id = qln_id;
    uplink_vnet[i] = opened_vnet;  // still none when the maker's driver opened it
    max_tun++;
    return i;
}

int Set_TUN(const char *tun_name, const char *if_addr, const char *if_mask) {
    return register_tuntap(tun_name, if_addr, if_mask, false);
}

int Set_TAP(const char *tap_name, const char *if_addr, const char *if_mask) {
    return register_tuntap(tap_name, if_addr, if_mask, true);
}

// The cause of a raw device's failure is said once on standard error, not at
// every retry; it is said again after the device opened and failed anew.
static int raw_reported[MAX_TUN];

static void report_raw(QLN_TUN &t, const char *what, int err) {
    int i = (int)(&t - tun_pool);
    if (i < 0 || i >= MAX_TUN || raw_reported[i]) return;
    raw_reported[i] = 1;
    const char *hint = err == EPERM || err == EACCES ? " (needs CAP_NET_RAW and CAP_NET_ADMIN)"
                       : err == ENODEV               ? " (no interface of that name)"
                                                     : "";
    fprintf(stderr, "braidhub: link_dev %s: %s: %s%s; retrying every %d ms\n", t.tun_name, what, strerror(err), hint,
            RAW_REOPEN_INTERVAL_US / 1000);
}

// Opens the promiscuous packet socket of a raw entry; fd stays -1 on failure.
static void open_raw(QLN_TUN &t) {
    int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (s < 0) {
        report_raw(t, "cannot open a packet socket", errno);
        return;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", t.tun_name);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        report_raw(t, "cannot find the interface", errno);
        close(s);
        return;
    }
    int if_index = ifr.ifr_ifindex;
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = 0;  // keep the socket's ETH_P_ALL
    a.sll_ifindex = if_index;
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
        report_raw(t, "cannot bind to the interface", errno);
        close(s);
        return;
    }
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        report_raw(t, "cannot read the interface flags", errno);
        close(s);
        return;
    }
    ifr.ifr_flags |= IFF_PROMISC;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
        report_raw(t, "cannot set promiscuous mode", errno);
        close(s);
        return;
    }
    raw_reported[&t - tun_pool] = 0;
    t.if_index = if_index;
    t.mac = Fill_HW_address(t.tun_name);
    t.link_type = t.mac ? LINK_TYPE_RAW_ETH : LINK_TYPE_RAW_PTP;
    t.fd = s;
}

int Set_RAW(const char *dev) {
    if (dev == nullptr) return -1;
    int i = find_device(dev);
    if (i >= 0 && tun_pool[i].fd >= 0) return i;
    if (i < 0) {
        if (max_tun > MAX_TUN - 1) return -1;
        i = max_tun;
        QLN_TUN &t = tun_pool[i];
        snprintf(t.tun_name, sizeof(t.tun_name), "%s", dev);
        t.link_type = LINK_TYPE_RAW_ETH;
        t.fd = -1;
        max_tun++;
    }
    open_raw(tun_pool[i]);
    return i;
}

static bool in_range(int port, int lo, int hi) { return lo == 0 || (port >= lo && port <= hi); }

int Find_Base_Link(int tun_index, IP_ETH_INFO *info) {
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        const QLN_LINK &l = qln_links[i];
        if (l.tun != tun_index) continue;
        if (l.local_address != 0 && l.local_address != info->dst_addr) continue;
        if (!in_range(info->dst_port, l.local_port_min, l.local_port_max)) continue;
        if (max_qln_servers <= 1) {
            if (l.remote_address != 0 && l.remote_address != info->src_addr) continue;
            if (!in_range(info->src_port, l.remote_port_min, l.remote_port_max)) continue;
            return i;
        }
        int n = max_qln_servers < MAX_QLN_SERVERS ? max_qln_servers : MAX_QLN_SERVERS;
        for (int j = 0; j < n; j++)
            if (QLN_SERVERS_MAT[i + MAX_LINKS * j] == info->src_addr &&
                QLN_PORTS_MAT[i + MAX_LINKS * j] == (int)info->src_port)
                return i;
    }
    return -1;
}

// Receives one frame; fills *ll with the link-layer source address.
static int recv_frame(int socket, uint8_t *buf, int maxlen, struct sockaddr_ll *ll) {
    socklen_t sl = sizeof(*ll);
    memset(ll, 0, sizeof(*ll));
    // At most 65536 bytes; a smaller caller buffer, declared by maxlen, caps it.
    size_t cap = (maxlen > 0 && maxlen < RAW_RECV_MAX) ? (size_t)maxlen : RAW_RECV_MAX;
    ssize_t n;
    do {  // a signal (the reload request) is not a device failure
        sl = sizeof(*ll);
        n = recvfrom(socket, buf, cap, 0, (struct sockaddr *)ll, &sl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return (int)n;
}

static bool accepted_type(const struct sockaddr_ll *ll, int index) {
    switch (ll->sll_pkttype) {
        case PACKET_HOST:
        case PACKET_BROADCAST:
        case PACKET_MULTICAST:
        case PACKET_OTHERHOST:
            break;
        default:  // our own outgoing frames and anything else
            return false;
    }
    return ll->sll_family == AF_PACKET && ll->sll_ifindex == index;
}

// The frame of n bytes received from ll: n when it is taken, 0 when refused
// (another interface, our own outgoing frames, a bad Ethernet header).
static int raw_verdict(const struct sockaddr_ll *ll, int n, int index, bool ethernet) {
    if (!accepted_type(ll, index)) return 0;
    if (ethernet && (ll->sll_halen != ETH_ALEN || n < ETH_HLEN)) return 0;
    return n;
}

int32_t read_raw(int socket, uint8_t *buf, int maxlen, int index) {
    struct sockaddr_ll ll;
    int n = recv_frame(socket, buf, maxlen, &ll);
    if (n < 0) return -1;
    return raw_verdict(&ll, n, index, true);
}

int32_t read_raw_ptp(int socket, uint8_t *buf, int maxlen, int index) {
    struct sockaddr_ll ll;
    int n = recv_frame(socket, buf, maxlen, &ll);
    if (n < 0) return -1;
    return raw_verdict(&ll, n, index, false);
}

// Frames a raw uplink takes from its socket with one system call.
#define RAW_BATCH 16

// Receive slots of a raw uplink's thread, made once when it starts.
struct RAW_SLOTS {
    struct mmsghdr msg[RAW_BATCH];
    struct iovec iov[RAW_BATCH];
    struct sockaddr_ll from[RAW_BATCH];
    uint8_t storage[RAW_BATCH][RECV_BUF_LEN];  // RECV_HEADROOM free bytes in front of each frame
};

// Up to RAW_BATCH frames from the raw device without waiting: their number
// (frame k's length in msg[k].msg_len, its source in from[k]); 0 when none
// waits; -1 on a device error.
static int receive_raw_burst(QLN_TUN &t, RAW_SLOTS *r) {
    for (int k = 0; k < RAW_BATCH; k++) {
        r->iov[k] = {r->storage[k] + RECV_HEADROOM, RAW_RECV_MAX};
        memset(&r->msg[k], 0, sizeof(r->msg[k]));
        r->msg[k].msg_hdr.msg_iov = &r->iov[k];
        r->msg[k].msg_hdr.msg_iovlen = 1;
        r->msg[k].msg_hdr.msg_name = &r->from[k];
        r->msg[k].msg_hdr.msg_namelen = sizeof(r->from[k]);
    }
    for (;;) {
        int n = recvmmsg(t.fd, r->msg, RAW_BATCH, MSG_DONTWAIT, nullptr);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

static void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The raw device failed: close it, reopen it every 500 ms for as long as it
// takes, then reset the server links on it (their address and gateway come
// again from DHCP; a learnt gateway MAC is kept).
static void reopen_raw(int index) {
    QLN_TUN &t = tun_pool[index];
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
    while (t.fd < 0) {
        usleep(RAW_REOPEN_INTERVAL_US);
        Set_RAW(t.tun_name);
    }
    for (int i = 0; i < max_links && i < MAX_LINKS; i++) {
        QLN_LINK &l = qln_links[i];
        if (l.tun != index) continue;
        l.link_type = t.link_type;
        l.local_address = 0;
        l.tap_gw_addr = 0;
        l.tap_mac = t.mac;
        CHECK_CONN++;
    }
}

// A reply to a translated flow goes back to the local device the flow came
// from.  1 when the frame was taken.
static int reverse_nat(IP_ETH_INFO *info, uint8_t *ip, int ip_len, uint64_t now) {
    uint32_t s, d;
    uint16_t sp, dp;
    int nat_id = -1;
    int link = uplink_calls.find_reverse_nat(info, &s, &d, &sp, &dp, &nat_id);
    if (link < 0 || !uplink_calls.perform_nat(info, ip, ip_len, s, d, sp, dp)) return 0;
    if (link < MAX_LINKS) qln_links[link].download_speed += ip_len;
    if (nat_id == -1 || nat_id == quillon_nat_id) write_tap(nat_fd, ip, ip_len);
    if (nat_id == -2 || nat_id == quillon_tun_id) write_tap(tun_fd, ip, ip_len);
    if (DNS_STAT_FNAME[0] || uplink_calls.domain_rules() > 0)
        uplink_calls.count_ip(info->src_addr, ip_len, 'N', 'R', now);
    return 1;
}

// One frame of at least MIN_FRAME_LEN bytes from device index: handed to
// ARP, DHCP, the probe replies, reverse translation or the tunnel, or dropped.
static void take_frame(int index, QLN_TUN &t, uint8_t *buf, int n, IP_ETH_INFO &info) {
    const bool ethernet = t.link_type == LINK_TYPE_TAP || t.link_type == LINK_TYPE_RAW_ETH;
    int r = ethernet ? process_eth_pkt_ext(buf, n, &info, 0) : process_ip_pkt(buf, n, &info, 0);
    uint8_t *ip = buf + info.eth_offset;
    int ip_len = n - info.eth_offset;

    if (info.eth_proto == ETH_P_ARP) return Process_ARP_Pkt(index, &info, buf, n);
    if (info.eth_proto == ETH_P_IPV6) return drop(DROP_IPV6_OUTER);
    // A payload that the dissection places outside the packet is dropped.
    const bool transport = r == 6 || r == 17;
    if (transport && (info.offset < 0 || info.len < 0 || info.offset + info.len > ip_len)) return drop(DROP_BAD_BOUNDS);

    if (r == 17 && info.src_port == DHCP_SERVER_PORT && info.dst_port == DHCP_CLIENT_PORT &&
        (!ethernet || (info.dst == t.mac && info.eth_proto == ETH_P_IP)))
        return Process_DHCP_Pkt(index, &info, buf, n);
    uint64_t now = microtime();
    if (r == 1 && uplink_calls.icmp_probe_reply(index, &info, ip, ip_len, now)) return;
    if (uplink_calls.nat_in_use() && reverse_nat(&info, ip, ip_len, now)) return;
    if (!transport) return drop(DROP_NOT_TRANSPORT);
    int link = Find_Base_Link(index, &info);
    if (link < 0) return drop(DROP_NO_BASE_LINK);
    if (r == 17 && info.src_port == DNS_PORT) return drop(DROP_DNS_SOURCE);
    uplink_calls.incoming_data(link, &info, ip + info.offset, info.len, ip_len);
}

// A device read failed.  A TUN or TAP uplink ends the process; a raw one is
// reopened (for as long as it takes).
static void device_failed(int index, int *up) {
    QLN_TUN &t = tun_pool[index];
    if (__atomic_exchange_n(up, 0, __ATOMIC_RELAXED)) {
        Log(3, "Dev %s removed\n", t.tun_name);
        *up = 0;
    }
    if (t.link_type == LINK_TYPE_TUN || t.link_type == LINK_TYPE_TAP) {
        printf("tun thread %d failure, exit\n", index);
        fflush(stdout);
        exit(0);
    }
    reopen_raw(index);
}

// One frame of n bytes (or a receive result n of 0 or less) from device index.
static void handle_frame(int index, uint8_t *buf, int n, IP_ETH_INFO &info, int *up) {
    QLN_TUN &t = tun_pool[index];
    if (n < MIN_FRAME_LEN) {
        drop(n == 0 ? DROP_FOREIGN_FRAME : DROP_SHORT_FRAME);
        return;
    }
    if (!__atomic_load_n(up, __ATOMIC_RELAXED) && !__atomic_exchange_n(up, 1, __ATOMIC_RELAXED))
        Log(3, "Dev %s is up type = %d, mac = %012llx\n", t.tun_name, t.link_type, (unsigned long long)t.mac);
    take_frame(index, t, buf, n, info);
}

// The TUN and TAP uplinks are read by one thread: the first receive thread
// of such a device to start, which takes in the devices of the others as
// they start (those threads then end).  Reading them all in one place keeps
// the packets of a client that spreads its traffic over several links in
// nearly the order it sent them (one frame from each ready device in turn),
// and the handling of a burst from several links takes the main lock from
// one thread instead of several that wait for each other.  A TUN uplink with
// several queues has its queue q > 0 read by the thread of queue q
// (Thread_Uplink_Queue), which serves that queue of every such device in the
// same way; the kernel keeps each tunnel connection on one queue.
struct UPLINK_READERS {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int n = 0;          // devices taken in (read by the serving threads with an acquire load)
    int dev[MAX_TUN];   // their tun_pool indices, in the order they joined
    int serving = 0;    // 1 once a thread serves queue 0 of them
    pid_t serving_pid;  // the process it runs in
    int wake_fd[MAX_TUN_QUEUES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // per serving thread (by queue): tells it that a device joined
};
static_assert(MAX_TUN_QUEUES == 16, "one initial wake descriptor per queue");
static UPLINK_READERS readers;
static int uplink_up[MAX_TUN];  // 1 while the device is known to be up (logged once, by any of its readers)

static void wake_servers() {
    for (int q = 0; q < MAX_TUN_QUEUES; q++) {
        if (readers.wake_fd[q] < 0) continue;
        uint64_t one = 1;
        ssize_t ignored = write(readers.wake_fd[q], &one, sizeof(one));
        (void)ignored;
    }
}

// Joins device index to the shared reader: 1 when the calling thread is to
// serve the devices, 0 when one already does.
static int join_readers(int index) {
    pthread_mutex_lock(&readers.m);
    if (readers.serving && readers.serving_pid != getpid()) {
        readers.serving = readers.n = 0;  // a forked child: the serving threads stayed behind
        for (int q = 0; q < MAX_TUN_QUEUES; q++) readers.wake_fd[q] = -1;
    }
    int serve = 0;
    bool known = false;
    for (int k = 0; k < readers.n; k++) known |= readers.dev[k] == index;
    if (!known && readers.n < MAX_TUN) {
        readers.dev[readers.n] = index;
        __atomic_store_n(&readers.n, readers.n + 1, __ATOMIC_RELEASE);
    }
    if (!readers.serving) {
        readers.serving = serve = 1;
        readers.serving_pid = getpid();
        readers.wake_fd[0] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    wake_servers();
    pthread_mutex_unlock(&readers.m);
    return serve;
}

// The descriptor that the reader of queue q reads device index through; -1
// when the device has no such queue.
static int queue_fd(int index, int q) {
    const int fd = tun_pool[index].fd;
    if (q == 0) return fd;
    return tun_pool[index].link_type == LINK_TYPE_TUN && q < Tun_Queues_Count(fd) ? Tun_Queue_Fd(fd, q) : -1;
}

// Light traffic: a round of at most ANSWERS_ROUND_FRAMES frames after a wait
// of at least ANSWERS_AFTER_WAIT_US for them (a ping, a request; not a
// transfer, whose acknowledgements would load the reader that carries its
// data).  Its reader handles the answers to the round's deliveries itself
// (take_answers).
#define ANSWERS_AFTER_WAIT_US 1000
#define ANSWERS_ROUND_FRAMES 2

// After a round of light traffic, once its writes have left: the answers
// that the local TUN device made to its deliveries while they were written
// (a ping of the server, a local socket's acknowledgement) are handled here
// and their writes leave at once, instead of waiting for the wake-up of the
// device's reader thread, a thread hand-off on the round trip's path.  Under
// load (long rounds, or a reader that hardly waits), the device's readers
// keep all of that work; they are at it anyway.
static void take_answers(uint64_t waited_us, int frames) {
    if (waited_us < ANSWERS_AFTER_WAIT_US || frames > ANSWERS_ROUND_FRAMES || !uplink_calls.local_answers) return;
    if (uplink_calls.local_answers() > 0) Write_Batch_Flush();
}

// A read of device index that came with a virtio-net header (the len bytes
// at buf, the header in front of them): a packet, whose checksum is completed
// when the kernel left it partial, or a large TCP segment, split back at its
// segment size into the packets it was made of (each built in seg, which has
// RECV_HEADROOM bytes in front and room for 65535).  A header that does not
// fit its packet drops the read.  Returns the frames handed on.
static int handle_vnet_read(int index, uint8_t *buf, int len, uint8_t *seg, IP_ETH_INFO &info) {
    if (len < 0) {  // not even the header
        drop(DROP_BAD_VNET_HDR);
        return 0;
    }
    VNET_HDR h;
    Vnet_Read(buf - VNET_HDR_LEN, &h);
    if (h.gso_type == VNET_GSO_NONE) {
        if ((h.flags & VNET_F_NEEDS_CSUM) && Vnet_Complete_Csum(h, buf, len) != GSO_OK) {
            drop(DROP_BAD_VNET_HDR);
            return 0;
        }
        handle_frame(index, buf, len, info, &uplink_up[index]);
        return 1;
    }
    GSO_PLAN plan;
    if (Gso_Plan(h, buf, len, &plan) != GSO_OK) {
        drop(DROP_BAD_VNET_HDR);
        return 0;
    }
    for (int k = 0; k < plan.count; k++) {
        const int n = Gso_Segment(buf, plan, k, seg);
        handle_frame(index, seg, n, info, &uplink_up[index]);
    }
    return plan.count;
}

// A shared reader, of queue q of the devices.  Each round reads one frame
// from every device that may hold one, until all of them are empty (so a
// burst spread over several devices is taken in turn, one frame from each);
// the writes of the burst (deliveries to the local devices, answers on the
// links) leave after at most WRITE_BATCH_BURST frames and whenever the
// devices are empty, outside the main lock and without a hand-off to another
// thread.  Then it waits for any of them.
static void serve_readers(uint8_t *buf, uint8_t *seg, int q) {
    Write_Batch_Open(new WRITE_BATCH());  // once per thread, which lives as long as the process
    IP_ETH_INFO info;
    struct pollfd pf[MAX_TUN + 1];
    int ready[MAX_TUN];
    int fds[MAX_TUN];
    int n = 0, burst = 0;
    uint64_t waited_us = 0;  // how long the last wait for frames took
    int round_frames = 0;    // frames read since that wait
    for (int k = 0; k < MAX_TUN; k++) ready[k] = 1;
    for (;;) {
        const int now_n = __atomic_load_n(&readers.n, __ATOMIC_ACQUIRE);
        for (int k = n; k < now_n; k++) {
            fds[k] = queue_fd(readers.dev[k], q);
            if (fds[k] >= 0 && q > 0) set_nonblocking(fds[k]);  // queue 0 was, by the thread that joined it
            ready[k] = fds[k] >= 0;                             // a device that joined may hold frames already
        }
        n = now_n;
        int pending = 0;
        for (int k = 0; k < n; k++) pending += ready[k];
        while (pending) {
            for (int k = 0; k < n; k++) {
                if (!ready[k]) continue;
                const int index = readers.dev[k];
                const int vnet = uplink_vnet[index].len;
                ssize_t r = read(fds[k], buf - vnet, 65535 + vnet);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN) {
                        ready[k] = 0;
                        pending--;
                        continue;
                    }
                    device_failed(index, &uplink_up[index]);  // a TUN or TAP uplink: the process ends
                    continue;
                }
                const int frames = vnet ? handle_vnet_read(index, buf, (int)r - vnet, seg, info)
                                        : (handle_frame(index, buf, (int)r, info, &uplink_up[index]), 1);
                round_frames += frames;
                burst += frames;
                if (burst >= WRITE_BATCH_BURST) {
                    Write_Batch_Flush();
                    burst = 0;
                    // A device found empty earlier in a long burst is looked
                    // at again, so that it does not wait for the others.
                    for (int j = 0; j < n; j++)
                        if (!ready[j] && fds[j] >= 0) ready[j] = 1, pending++;
                }
            }
        }
        Write_Batch_Flush();
        burst = 0;
        take_answers(waited_us, round_frames);
        round_frames = 0;
        int m = 0;
        for (int k = 0; k < n; k++)
            if (fds[k] >= 0) pf[m++] = {fds[k], POLLIN, 0};
        pf[m] = {readers.wake_fd[q], POLLIN, 0};
        const uint64_t wait_start = microtime();
        const int polled = poll(pf, (nfds_t)m + 1, -1);
        waited_us = microtime() - wait_start;
        if (polled < 0) continue;
        // Every device is read again, not only those that woke the thread:
        // one that was empty a moment ago may hold the next packets of the
        // same burst by now.  An error or hang-up shows in the read.
        for (int k = 0; k < n; k++) ready[k] = fds[k] >= 0;
        if (pf[m].revents) {
            uint64_t v;
            ssize_t ignored = read(readers.wake_fd[q], &v, sizeof(v));
            (void)ignored;
        }
    }
}

// Reader of queue q >= 1 (p carries q) of every TUN uplink that has that
// many queues; it serves the devices as they join.  Ends at once when queue q
// has its reader already.
static void *Thread_Uplink_Queue(void *p) {
    const int q = (int)(long)p;
    if (q < 1 || q >= MAX_TUN_QUEUES) return nullptr;
    Log(2, "start uplink queue %d thread %d\n", q, (int)syscall(SYS_gettid));
    pthread_mutex_lock(&readers.m);
    const bool first = readers.wake_fd[q] < 0;
    if (first) readers.wake_fd[q] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pthread_mutex_unlock(&readers.m);
    if (!first) return nullptr;  // queue q has its reader already
    // On the thread's own stack: nothing is allocated per frame.
    uint8_t storage[RECV_BUF_LEN], seg[RECV_BUF_LEN];
    serve_readers(storage + RECV_HEADROOM, seg + RECV_HEADROOM, q);
    return nullptr;
}

// Started by the reader of queue 0 when it begins to serve: one reader for
// each further queue that some TUN uplink has (they are all registered by
// then, by the link lines).
static void start_queue_readers() {
    int n = 1;
    for (int i = 0; i < max_tun; i++)
        if (tun_pool[i].link_type == LINK_TYPE_TUN && Tun_Queues_Count(tun_pool[i].fd) > n)
            n = Tun_Queues_Count(tun_pool[i].fd);
    for (long q = 1; q < n; q++) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        if (pthread_create(&t, &attr, Thread_Uplink_Queue, (void *)q) == 0) {
            char name[16];
            snprintf(name, sizeof(name), "bh-recv-q%d", (int)q % MAX_TUN_QUEUES);
            pthread_setname_np(t, name);
        }
        pthread_attr_destroy(&attr);
    }
}

void *Thread_TUN_Recv(void *p) {
    const int index = (int)(long)p;
    Log(2, "start tun recv %d thread %d\n", index, (int)syscall(SYS_gettid));
    printf("start tun/tap/raw recv thread %d\n", index);
    if (index < 0 || index >= MAX_TUN) return nullptr;
    QLN_TUN &t = tun_pool[index];
    if (t.link_type == LINK_TYPE_TUN || t.link_type == LINK_TYPE_TAP) {
        set_nonblocking(t.fd);
        // On the thread's own stack: nothing is allocated per frame.
        uint8_t storage[RECV_BUF_LEN], seg[RECV_BUF_LEN];
        if (join_readers(index)) {
            start_queue_readers();
            serve_readers(storage + RECV_HEADROOM, seg + RECV_HEADROOM, 0);
        }
        return nullptr;  // another thread reads this device from now on
    }
    // A raw uplink takes its frames several at a time, without waiting; the
    // writes its burst made (answers on the links, deliveries to the local
    // devices) leave once the socket is empty, as on the TUN uplinks.
    Write_Batch_Open(new WRITE_BATCH());  // once per thread, which lives as long as the process
    RAW_SLOTS *slots = new RAW_SLOTS();   // likewise: nothing is allocated per frame
    IP_ETH_INFO info;
    int up = 0;
    uint64_t waited_us = 0;
    int round_frames = 0;
    for (;;) {
        int n = t.fd < 0 ? -1 : receive_raw_burst(t, slots);
        if (n < 0) {
            Write_Batch_Flush();
            device_failed(index, &up);
            continue;
        }
        if (n == 0) {
            Write_Batch_Flush();
            take_answers(waited_us, round_frames);
            round_frames = 0;
            struct pollfd pf = {t.fd, POLLIN, 0};
            const uint64_t wait_start = microtime();
            poll(&pf, 1, -1);  // an error shows in the next receive
            waited_us = microtime() - wait_start;
            continue;
        }
        const bool ethernet = t.link_type == LINK_TYPE_RAW_ETH;
        round_frames += n;
        for (int k = 0; k < n; k++) {
            int len = raw_verdict(&slots->from[k], (int)slots->msg[k].msg_len, t.if_index, ethernet);
            handle_frame(index, slots->storage[k] + RECV_HEADROOM, len, info, &up);
        }
    }
}
