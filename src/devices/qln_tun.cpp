// Uplink device writes, the local write path with its relay pipes and shared
// ring, the relay thread, the MTU correction and the MAC generator.
#include "devices/qln_tun.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/tun_open.h"
#include "devices/tun_queues.h"
#include "devices/tun_vnet.h"
#include "devices/write_batch.h"
#include "packet/gso.h"
#include "packet/ip_processing.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

QLN_TUN tun_pool[MAX_TUN];
int max_tun = 0;
UPLINK_VNET uplink_vnet[MAX_TUN];

static_assert(TUN_VNET_HDR_LEN == VNET_HDR_LEN, "one virtio-net header size");
static_assert(VNET_HDR_LEN <= LINK_HEADROOM, "the header fits the Ethernet header's room");

int Uplink_Csum_Offload(int tun_index) {
    if (tun_index < 0 || tun_index >= MAX_TUN) return 0;
    const UPLINK_VNET &v = uplink_vnet[tun_index];
    return tun_pool[tun_index].link_type == LINK_TYPE_TUN && v.len == VNET_HDR_LEN && (v.offloads & 0x01) != 0;
}

uint8_t tap_aio_buf[MAX_AIO_QUEUE][MAX_AIO_BUF];
struct aiocb tap_aio[MAX_AIO_QUEUE];
const struct aiocb *tap_aio_list[1];
int aio_index = -1;
pthread_mutex_t aio_tap_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void reset_aiocb(struct aiocb *cb, uint8_t *slot) {
    memset(cb, 0, sizeof(*cb));
    cb->aio_fildes = -1;
    cb->aio_buf = slot;
    cb->aio_nbytes = 0;
    cb->aio_offset = 0;
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
}

QLN_TUN::QLN_TUN() {
    fd = -1;
    if_index = 0;
    link_type = LINK_TYPE_TUN;
    tun_name[0] = 0;
    mac = 0;
    quillon_id = -1;
    pmutex_init(&fd_mutex);
    for (int i = 0; i < TUN_AIO_QUEUE; i++) reset_aiocb(&tun_aio[i], tun_aio_buf[i]);
    tun_aio_list[0] = nullptr;
    tun_aio_index = 0;
}

// glibc runs each request on a helper thread and ends a helper that wakes to
// find its work taken by another; with several descriptors busy it starts and
// ends hundreds of helpers a second.  One helper that stays alive serves every
// descriptor in turn and never loses a race, so none is started again.  The
// price: writes to different devices are made one after another, so a write
// that blocks (a packet socket with a full send buffer) holds up the others.
#ifndef AIO_HELPER_THREADS
#define AIO_HELPER_THREADS 1
#endif
#define AIO_HELPER_IDLE_S 3600  // seconds a helper waits for work before it ends

static pthread_once_t aio_setup_once = PTHREAD_ONCE_INIT;

static void aio_setup() {
    struct aioinit init;
    memset(&init, 0, sizeof(init));
    init.aio_threads = AIO_HELPER_THREADS;
    init.aio_num = TUN_AIO_QUEUE;
    init.aio_idle_time = AIO_HELPER_IDLE_S;
    aio_init(&init);
}

// Waits until the request last issued from this slot has finished.  A slot
// never used reports no request in progress and does not wait.
static void wait_slot(struct aiocb *cb, const struct aiocb **list) {
    list[0] = cb;
    while (aio_error(cb) == EINPROGRESS) aio_suspend(list, 1, nullptr);
}

// Slots a full ring is left to drain before the writer goes on.
#define AIO_DRAIN_SLOTS 64

// Waits for slot i of a ring of n slots.  Slot i holds the oldest request, so
// when it is still in progress the ring is full; waking for every single
// completion would then cost the writer and the helper a sleep and a wake-up
// per packet.  The writer waits instead for the request AIO_DRAIN_SLOTS - 1
// slots further on: a descriptor's requests complete in the order issued, so
// by then the requests before it are done as well (and are each still
// checked, should they be for another descriptor).
static void wait_ring_slot(struct aiocb *ring, int n, int i, const struct aiocb **list) {
    if (aio_error(&ring[i]) != EINPROGRESS) return;
    wait_slot(&ring[(i + AIO_DRAIN_SLOTS - 1) % n], list);
    wait_slot(&ring[i], list);
}

// Copies the packet into the slot and hands it to asynchronous I/O.  The
// outcome of the write is never examined (fire and forget).
static void issue_slot(struct aiocb *cb, uint8_t *slot, int fd, const uint8_t *buf, int len) {
    pthread_once(&aio_setup_once, aio_setup);
    memcpy(slot, buf, len);
    cb->aio_buf = slot;
    cb->aio_nbytes = len;
    cb->aio_fildes = fd;
    cb->aio_offset = 0;
    aio_write(cb);
}

// The write of len bytes at buf on queue descriptor qfd of device t, as
// write_fd describes it.
static int write_queue_fd(QLN_TUN &t, int qfd, uint8_t *buf, int len) {
    const int fd = t.fd;
    if (len < TUN_AIO_BUF && Write_Batch_Add(qfd, buf, len)) return len;
    if (Write_Queues_In_Use()) Write_Queue_Drain(qfd);
    if (len >= TUN_AIO_BUF || !AIO_MODE) return (int)::write(qfd, buf, len);
    pthread_mutex_lock(&t.fd_mutex);
    int i = t.tun_aio_index;
    wait_ring_slot(t.tun_aio, TUN_AIO_QUEUE, i, t.tun_aio_list);
    issue_slot(&t.tun_aio[i], t.tun_aio_buf[i], fd, buf, len);
    t.tun_aio_index = (i + 1) % TUN_AIO_QUEUE;
    pthread_mutex_unlock(&t.fd_mutex);
    return len;
}

int QLN_TUN::write_fd(uint8_t *buf, int len) {
    if (len < 0) return 0;
    // Once threads handle packets in bursts, writes keep one order per device
    // through its write queue (write_batch.h) instead of the ring; a long
    // packet leaves after the ones queued before it.
    // On a TUN uplink with several queues each tunnel connection keeps to
    // one queue (its outer addresses and ports), so its packets leave in the
    // order they were made while other connections leave from other threads.
    const int qfd = link_type == LINK_TYPE_TUN ? Tun_Queue_For_Packet(fd, buf, len, true) : fd;
    return write_queue_fd(*this, qfd, buf, len);
}

// Completes the TCP checksum of the IPv4 packet ip, whose field holds its
// pseudo header's sum: the full sum over header and payload (calc_tcp_crc
// leaves the field itself out).
static void complete_tcp_csum(uint8_t *ip, int len) {
    const int ihl = (ip[0] & 0x0f) * 4;
    if (len < ihl + 20) return;
    const uint16_t c = calc_tcp_crc(ip, len);
    memcpy(ip + ihl + 16, &c, 2);
}

// A TUN uplink with a virtio-net header: the header goes in front of the IP
// packet, into the room the Ethernet header leaves (written over), so that
// one write, one queue slot or one ring slot carries both.
static int write_vnet_tun(QLN_TUN &t, uint8_t *buf, int len, int csum_partial) {
    uint8_t *ip = buf + LINK_HEADROOM;
    const int ip_len = len - LINK_HEADROOM;
    VNET_HDR h = {0, VNET_GSO_NONE, 0, 0, 0, 0};
    if (csum_partial) {
        h.flags = VNET_F_NEEDS_CSUM;
        h.csum_start = (uint16_t)((ip[0] & 0x0f) * 4);
        h.csum_offset = 16;  // the TCP checksum field
    }
    uint8_t *v = ip - VNET_HDR_LEN;
    Vnet_Write(v, h);
    const int qfd = Tun_Queue_For_Packet(t.fd, ip, ip_len, true);
    const int n = write_queue_fd(t, qfd, v, ip_len + VNET_HDR_LEN);
    return n > VNET_HDR_LEN ? n - VNET_HDR_LEN : (n < 0 ? n : 0);
}

int QLN_TUN::write_raw(uint8_t *buf, int len) {
    if (len < LINK_HEADROOM) return 0;
    if (len >= TUN_AIO_BUF || !AIO_MODE) {
        if (Write_Queues_In_Use()) Write_Queue_Drain(fd);  // after the frames queued before it
        struct sockaddr_ll to;
        memset(&to, 0, sizeof(to));
        to.sll_family = AF_PACKET;
        memcpy(&to.sll_protocol, buf + 12, 2);  // EtherType as it stands (network order)
        to.sll_ifindex = if_index;
        to.sll_hatype = ARPHRD_ETHER;
        to.sll_pkttype = PACKET_OUTGOING;
        to.sll_halen = 6;
        memcpy(to.sll_addr, buf + 6, 6);
        return (int)sendto(fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to));
    }
    // The socket is bound to its interface, so a plain write of the frame
    // through the ring reaches the same place as the sendto above.
    return write_fd(buf, len);
}

int QLN_TUN::write_tun(uint8_t *buf, int len, int csum_partial) {
    if (fd < 0 || len < LINK_HEADROOM) return 0;
    const int index = (int)(this - tun_pool);
    const bool vnet = link_type == LINK_TYPE_TUN && index >= 0 && index < MAX_TUN && uplink_vnet[index].len;
    const bool kernel_sums = vnet && Uplink_Csum_Offload(index);
    if (csum_partial && !kernel_sums) complete_tcp_csum(buf + LINK_HEADROOM, len - LINK_HEADROOM);
    if (vnet) return write_vnet_tun(*this, buf, len, csum_partial && kernel_sums);
    switch (link_type) {
        case LINK_TYPE_TUN:
        case LINK_TYPE_RAW_PTP:
            return write_fd(buf + LINK_HEADROOM, len - LINK_HEADROOM);
        case LINK_TYPE_TAP:
            return write_fd(buf, len);
        case LINK_TYPE_RAW_ETH:
            return write_raw(buf, len);
        default:
            return 0;
    }
}

static void add_time(volatile uint64_t *counter, uint64_t us, int pipe_delta) {
    pthread_spin_lock(&tun_spinlock);
    *counter += us;
    COUNT_PIPE_BUF += pipe_delta;
    pthread_spin_unlock(&tun_spinlock);
}

// A pipe in packet mode splits a write longer than PIPE_BUF into several
// packets, and the relay would pass them on as separate, broken packets.
// Such packets go to the device directly instead.
// The relay thread publishes its pipe's ends once they are set up (release),
// and writers on other threads take them with acquire loads, so that a writer
// that sees a descriptor also sees the pipe behind it.
static int relay_into(int *p, int fd, const uint8_t *buf, int len) {
    if (__atomic_load_n(&p[2], __ATOMIC_ACQUIRE) != fd) return -1;
    int w = __atomic_load_n(&p[1], __ATOMIC_ACQUIRE);
    if (w <= 0) return -1;
    if (len > PIPE_BUF) return 0;
    return (int)::write(w, buf, len);
}

void Count_Local_Write_Time(uint64_t us) { add_time(&TAP_USED_TIME_CURR, us, 0); }

// The local TUN queues this thread has written to since it last asked (each
// once, in the order first written).
struct TUN_WRITTEN {
    int n;
    int fd[MAX_TUN_QUEUES];
};
static thread_local TUN_WRITTEN tun_written;

static void note_tun_written(int qfd) {
    TUN_WRITTEN &w = tun_written;
    if (w.n && w.fd[w.n - 1] == qfd) return;  // the common case: one queue, burst after burst
    for (int k = 0; k < w.n; k++)
        if (w.fd[k] == qfd) return;
    if (w.n < MAX_TUN_QUEUES) w.fd[w.n++] = qfd;
}

int Local_TUN_Written_Take(int *fds, int max) {
    TUN_WRITTEN &w = tun_written;
    const int n = w.n < max ? w.n : max;
    for (int k = 0; k < n; k++) fds[k] = w.fd[k];
    w.n = 0;
    return n;
}

void write_tap(int fd, uint8_t *buf, int len) {
    if (len <= 0) return;
    // Once threads handle packets in bursts, local writes keep one order per
    // device through its write queue (write_batch.h), without the relay's or
    // the ring's hand-off; the drain counts their time.  A long packet leaves
    // after the ones queued before it.
    // A local TUN device with several queues takes each pair of addresses
    // (the flows between two hosts) on one queue: their packets keep their
    // order, and other pairs are delivered by other threads at the same time.
    // Fragments of one datagram share their addresses, so they share a queue.
    const int qfd = Tun_Queue_For_Packet(fd, buf, len, false);
    if (fd == tun_fd) note_tun_written(qfd);
    if (len < MAX_AIO_BUF && Write_Batch_Add(qfd, buf, len)) return;
    if (Write_Queues_In_Use()) Write_Queue_Drain(qfd);
    uint64_t start = microtime();
    if (tun_vnet_len && fd == tun_fd) {
        // The relay and the ring would write the bare packet; the device
        // takes nothing without its header in front.
        Vnet_Write_One(fd, buf, len);
        add_time(&TAP_USED_TIME_CURR, microtime() - start, 0);
        return;
    }
    int r = relay_into(fd_pipe_tap, fd, buf, len);
    if (r < 0) r = relay_into(fd_pipe_tun, fd, buf, len);
    if (r < 0) r = relay_into(fd_pipe_nat, fd, buf, len);
    if (r > 0) {
        add_time(&PIPE_USED_TIME_CURR, microtime() - start, 1);
        return;
    }
    if (len < MAX_AIO_BUF && AIO_MODE) {
        pthread_mutex_lock(&aio_tap_mutex);
        if (aio_index < 0) {
            // First use: set the ring up once, under its mutex, so two
            // threads writing for the first time together cannot both do it.
            for (int i = 0; i < MAX_AIO_QUEUE; i++) reset_aiocb(&tap_aio[i], tap_aio_buf[i]);
            aio_index = 0;
        }
        int i = aio_index;
        wait_ring_slot(tap_aio, MAX_AIO_QUEUE, i, tap_aio_list);
        issue_slot(&tap_aio[i], tap_aio_buf[i], fd, buf, len);
        aio_index = (i + 1) % MAX_AIO_QUEUE;
        pthread_mutex_unlock(&aio_tap_mutex);
    } else {
        ssize_t ignored = ::write(fd, buf, len);
        (void)ignored;
    }
    add_time(&TAP_USED_TIME_CURR, microtime() - start, 0);
}

void *Thread_Pipe(void *arg) {
    int *p = (int *)arg;
    int ends[2];
    if (pipe2(ends, O_DIRECT) < 0) {
        __atomic_store_n(&p[0], -1, __ATOMIC_RELEASE);
        __atomic_store_n(&p[1], -1, __ATOMIC_RELEASE);
        return nullptr;
    }
    fcntl(ends[0], F_SETPIPE_SZ, PIPE_REQUESTED_SIZE);
    fcntl(ends[1], F_SETPIPE_SZ, PIPE_REQUESTED_SIZE);
    int dev = __atomic_load_n(&p[2], __ATOMIC_ACQUIRE);
    __atomic_store_n(&p[0], ends[0], __ATOMIC_RELEASE);
    __atomic_store_n(&p[1], ends[1], __ATOMIC_RELEASE);
    Log(2, "Start pipe thread\n");
    uint8_t buf[65536];  // on the thread's own (4 MB) stack
    for (;;) {
        ssize_t n = read(ends[0], buf, 65535);
        if (n <= 0) break;
        uint64_t start = microtime();
        ssize_t ignored = ::write(dev, buf, n);
        (void)ignored;
        add_time(&TAP_USED_TIME_CURR, microtime() - start, -1);
    }
    __atomic_store_n(&p[0], -1, __ATOMIC_RELEASE);
    __atomic_store_n(&p[1], -1, __ATOMIC_RELEASE);
    close(ends[0]);
    close(ends[1]);
    return nullptr;
}

void Set_Interface_MTU(int mtu) {
    int m = (uint16_t)mtu;
    int b = m & ~7;
    if (!(m > 503 && m < 1504 && b < INTERFACE_MTU)) return;
    if (PRINT_INFO) printf("set MTU=%d\n", b);
    INTERFACE_MTU = b;
    if (DISABLE_MTU_CORRECTION) return;
    if (tun_fd > 0) Set_MTU(tun_interface, b);
    if (tap_fd > 0) Set_MTU(tap_interface, b - 16);
}

uint64_t Generate_MAC() {
    uint8_t b[8] = {0};
    for (int i = 0; i < 6; i++) b[i] = (uint8_t)rand();
    b[0] = (uint8_t)((b[0] & ~1) | 2);  // unicast, locally administered
    uint64_t mac;
    memcpy(&mac, b, 8);
    return mac;
}
