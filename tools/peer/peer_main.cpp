// braidpeer: the reference client device.  One process over the inner TUN
// device, one TUN device per link, a control socket, signals and a short
// timer, run by three threads under one lock and a writer thread per link
// (see "the loops" below).
// "braidpeer ctl PATH COMMAND" talks to a running peer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "config/settings.h"
#include "demo_key.h"
#include "devices/qln_tun.h"
#include "devices/tun_open.h"
#include "devices/tun_vnet.h"
#include "devices/write_batch.h"
#include "packet/gso.h"
#include "peer.h"
#include "peer_sign.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

#define PEER_TICK_US 10000  // periodic work this often (as the server's control cycle)
#define PEER_READ_BATCH 64  // packets read from one device per wake-up
#define PEER_CTL_MAX 65536  // longest control reply

static int set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// --- control client -------------------------------------------------------

static int ctl_client(const char *path, int argc, char **argv) {
    char cmd[512] = "";
    for (int i = 0; i < argc; i++) {
        if (strlen(cmd) + strlen(argv[i]) + 2 >= sizeof(cmd)) return 2;
        if (i) strcat(cmd, " ");
        strcat(cmd, argv[i]);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return 2;
    // The answer comes back to a path beside the control socket: an abstract
    // name would not reach a peer running in another network namespace.
    struct sockaddr_un me;
    memset(&me, 0, sizeof(me));
    me.sun_family = AF_UNIX;
    int w = snprintf(me.sun_path, sizeof(me.sun_path), "%s.%d", path, (int)getpid());
    if (w < 0 || w >= (int)sizeof(me.sun_path)) return 2;
    unlink(me.sun_path);
    if (bind(fd, (struct sockaddr *)&me, sizeof(me)) < 0) return 2;
    struct sockaddr_un to;
    memset(&to, 0, sizeof(to));
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof(to.sun_path), "%s", path);
    int rc = 2;
    static char reply[PEER_CTL_MAX + 1];
    ssize_t n = -1;
    struct pollfd pf = {fd, POLLIN, 0};
    if (sendto(fd, cmd, strlen(cmd), 0, (struct sockaddr *)&to, sizeof(to)) < 0)
        fprintf(stderr, "braidpeer ctl: %s: %s\n", path, strerror(errno));
    else if (poll(&pf, 1, 3000) != 1)
        fprintf(stderr, "braidpeer ctl: no answer\n");
    else
        n = recv(fd, reply, PEER_CTL_MAX, 0);
    unlink(me.sun_path);
    close(fd);
    if (n < 0) return rc;
    reply[n] = 0;
    printf("%s\n", reply);
    return strncmp(reply, "error", 5) == 0 ? 1 : 0;
}

// --- the peer -------------------------------------------------------------

static PEER *peer;
static char stats_buf[PEER_CTL_MAX];

static void write_stats(const char *path, uint64_t now) {
    int n = Peer_Stats_Json(peer, now, stats_buf, sizeof(stats_buf));
    if (!path || !*path) {
        printf("%s\n", stats_buf);
        fflush(stdout);
        return;
    }
    // Written aside and renamed, so a reader never sees half a document.
    char tmp[1100];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    if (!f) return;
    fwrite(stats_buf, 1, (size_t)n, f);
    fputc('\n', f);
    fclose(f);
    rename(tmp, path);
}

// One command from the control socket; the answer goes into reply.
static void ctl_command(char *cmd, uint64_t now, char *reply, int size) {
    char word[32] = "";
    int k = -1;
    int n = sscanf(cmd, "%31s %d", word, &k);
    if (n >= 1 && !strcmp(word, "stats")) {
        Peer_Stats_Json(peer, now, reply, size);
        return;
    }
    if (n == 2 && (!strcmp(word, "down") || !strcmp(word, "up"))) {
        if (k < 0 || k >= peer->n_links) {
            snprintf(reply, (size_t)size, "error: no link %d", k);
            return;
        }
        PEER_LINK *l = &peer->links[k];
        l->up = !strcmp(word, "up");
        if (!l->up) {
            // Whatever waits on a link that goes down is lost with it.
            for (int d = 0; d < 2; d++) Impair_Clear(&l->q[d]);
            Impair_Clear(&l->hold);
            l->tcp.tcp_open = 0;
            l->udp.ts_last_echo = l->tcp.ts_last_echo = 0;
        } else {
            l->sched.ts_unacked = 0;  // nothing sent while down waits for an answer
            l->udp.ts_next_ping = l->tcp.ts_next_ping = 0;
            l->tcp.ts_syn_sent = 0;
        }
        snprintf(reply, (size_t)size, "ok link %d %s", k, word);
        return;
    }
    int port = 0;
    if (sscanf(cmd, "%31s %d %d", word, &k, &port) == 3 && !strcmp(word, "port")) {
        // "port K P": link K's packets leave from port P from now on, as when a
        // NAT on the way gives the link a new mapping.  Answers to the old port
        // are lost; the emulated TCP connection opens again from the new one.
        if (k < 0 || k >= peer->n_links || port < 1 || port > 65535) {
            snprintf(reply, (size_t)size, "error: port K P with a link K and a port 1..65535");
            return;
        }
        PEER_LINK *l = &peer->links[k];
        l->cfg.src_port = port;
        l->rec.conn_udp.local_port = l->rec.conn_tcp.local_port = port;
        l->tcp.tcp_open = 0;
        l->tcp.ts_syn_sent = 0;
        snprintf(reply, (size_t)size, "ok link %d port %d", k, port);
        return;
    }
    if (n >= 1 && !strcmp(word, "impair")) {
        // "impair link=K,dir=...,loss=...": same syntax as the option.
        const char *spec = cmd + strlen("impair");
        while (*spec == ' ') spec++;
        if (Peer_Parse_Impair(spec, &peer->opt)) {
            for (int i = 0; i < peer->n_links; i++) {
                peer->links[i].cfg.impair[0] = peer->opt.links[i].impair[0];
                peer->links[i].cfg.impair[1] = peer->opt.links[i].impair[1];
            }
            snprintf(reply, (size_t)size, "ok");
        } else {
            snprintf(reply, (size_t)size, "error: bad impairment");
        }
        return;
    }
    snprintf(reply, (size_t)size, "error: commands are: stats | down K | up K | port K P | impair SPEC");
}

static int open_ctl(const char *path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
    unlink(path);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void fill_random(void *buf, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY);
    size_t got = 0;
    while (fd >= 0 && got < n) {
        ssize_t r = read(fd, (uint8_t *)buf + got, n - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    if (fd >= 0) close(fd);
    if (got < n) {
        srand((unsigned)time(nullptr) ^ (unsigned)getpid());
        for (size_t i = got; i < n; i++) ((uint8_t *)buf)[i] = (uint8_t)rand();
    }
}

// --- the loops ------------------------------------------------------------
//
// Three threads share the peer: the upstream reader (inner TUN), the
// downstream reader (the link TUNs) and the housekeeping loop (timer, delayed
// packets, signals, control socket).  All protocol state is touched only under
// peer_mutex; the reads happen before it is taken and the writes, collected in
// each thread's write batch, after it is released, so the kernel's work for a
// packet (for a TUN write, its delivery) never holds up another thread's
// protocol step.  The inner TUN's writes are made by the thread that queued
// them; each link's by that link's writer thread.

static pthread_mutex_t peer_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<int> running{1};

#define PEER_POLL_MS 100  // longest wait of a reader, so it notices the end in time

// A packet sent after a quiet spell (a ping, a request) is likely answered
// within a round trip.  The downstream reader, asleep since then, would wake
// for the answer only once it came, and a thread's wake-up on an idle core
// costs tens of microseconds.  So the upstream reader wakes it as it sends,
// and it then watches the links without sleeping for a short while: its
// wake-up runs beside the packet's way to the server and back instead of
// after it.  Under load the downstream reader hardly sleeps and is not woken.
#define PEER_WATCH_AFTER_IDLE_US 1000  // the downstream reader has slept this long: worth a wake
#define PEER_WATCH_US 500              // longest watch for an answer without sleeping

static int down_wake_fd = -1;                 // eventfd the downstream reader also waits on
static std::atomic<uint64_t> down_asleep{0};  // us: when the downstream reader last went to sleep; 0 awake

// The fine monotonic clock (us): these spans are far below the coarse clock's tick.
static uint64_t fine_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

// After the upstream reader's sends: wakes the downstream reader to watch for
// the answer when it has been asleep since a quiet spell (once per spell).
static void wake_down_to_watch() {
    uint64_t since = down_asleep.load(std::memory_order_relaxed);
    if (down_wake_fd < 0 || since == 0 || fine_us() < since + PEER_WATCH_AFTER_IDLE_US) return;
    if (!down_asleep.compare_exchange_strong(since, 0, std::memory_order_relaxed)) return;
    const uint64_t one = 1;
    if (write(down_wake_fd, &one, sizeof(one)) < 0) {
    }
}

// Packets of one wake-up, read before the lock is taken.
struct READ_SET {
    uint8_t buf[PEER_READ_BATCH][PEER_BUF_SIZE];
    int len[PEER_READ_BATCH];
};

// Reads from the non-blocking fd into rs, starting at slot from, until the
// device is empty, `limit` slots are filled or the set is full; returns the
// new number of slots filled.
static int read_burst(int fd, READ_SET *rs, int from, int limit) {
    int n = from;
    const int end = from + limit < PEER_READ_BATCH ? from + limit : PEER_READ_BATCH;
    while (n < end) {
        ssize_t r = read(fd, rs->buf[n] + PEER_HEADROOM, PEER_BUF_SIZE - PEER_HEADROOM);
        if (r <= 0) break;
        rs->len[n++] = (int)r;
    }
    return n;
}

// The inner TUN with offloads: each read brings a virtio-net header and a
// packet of up to 64 KB.  A packet that fits a slot is read into it; a large
// segment is read on into `big` and split into slots, and what does not fit
// this burst's slots waits for the next one.
struct INNER_READER {
    uint8_t big[65600 + PEER_BUF_SIZE];
    GSO_PLAN plan;
    int next;  // segment of `plan` to build next; plan.count when none waits
};

static int inner_split(INNER_READER *ir, READ_SET *rs, int n) {
    const int room = PEER_BUF_SIZE - PEER_HEADROOM;
    for (; ir->next < ir->plan.count && n < PEER_READ_BATCH; ir->next++) {
        // A segment longer than a slot is far too long to send: the sender
        // counts it as too big from its length alone.
        if (ir->plan.hdr + ir->plan.seg > room)
            rs->len[n] = room + 1;
        else
            rs->len[n] = Gso_Segment(ir->big, ir->plan, ir->next, rs->buf[n] + PEER_HEADROOM);
        n++;
    }
    return n;
}

static int read_inner_burst(INNER_READER *ir, READ_SET *rs) {
    const int fd = peer->inner_fd;
    if (!tun_vnet_len) return read_burst(fd, rs, 0, PEER_READ_BATCH);
    const int room = PEER_BUF_SIZE - PEER_HEADROOM;
    int n = inner_split(ir, rs, 0);
    while (n < PEER_READ_BATCH) {
        uint8_t vh[VNET_HDR_LEN];
        uint8_t *slot = rs->buf[n] + PEER_HEADROOM;
        struct iovec iov[3] = {{vh, VNET_HDR_LEN}, {slot, (size_t)room}, {ir->big + room, sizeof(ir->big) - room}};
        ssize_t r = readv(fd, iov, 3);
        if (r <= 0) break;
        const int len = (int)r - VNET_HDR_LEN;
        VNET_HDR h;
        if (len < 0) continue;
        Vnet_Read(vh, &h);
        if (h.gso_type == VNET_GSO_NONE) {
            if (len > room) {
                rs->len[n++] = room + 1;  // the rest went past the slot: counted as too big, never read
            } else if (!(h.flags & VNET_F_NEEDS_CSUM)) {
                rs->len[n++] = len;
            } else if (Vnet_Complete_Csum(h, slot, len) == GSO_OK) {
                __atomic_add_fetch(&vnet_stats.csum_completed, 1, __ATOMIC_RELAXED);
                rs->len[n++] = len;
            } else {
                __atomic_add_fetch(&vnet_stats.bad_headers, 1, __ATOMIC_RELAXED);
            }
            continue;
        }
        memcpy(ir->big, slot, (size_t)(len < room ? len : room));  // the packet's head, in front of its rest
        if (Gso_Plan(h, ir->big, len, &ir->plan) != GSO_OK) {
            __atomic_add_fetch(&vnet_stats.bad_headers, 1, __ATOMIC_RELAXED);
            ir->plan.count = ir->next = 0;
            continue;
        }
        __atomic_add_fetch(&vnet_stats.gso_reads, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&vnet_stats.gso_segments, (uint64_t)ir->plan.count, __ATOMIC_RELAXED);
        ir->next = 0;
        n = inner_split(ir, rs, n);
    }
    return n;
}

static void *upstream_thread(void *) {
    static READ_SET rs;
    static WRITE_BATCH wb;
    static INNER_READER ir;
    Write_Batch_Open(&wb);
    while (running.load(std::memory_order_relaxed)) {
        struct pollfd pf = {peer->inner_fd, POLLIN, 0};
        // Segments of a large read still waiting are sent without a wait.
        if (ir.next >= ir.plan.count && poll(&pf, 1, PEER_POLL_MS) <= 0) continue;
        int n = read_inner_burst(&ir, &rs);
        if (n == 0) continue;
        pthread_mutex_lock(&peer_mutex);
        uint64_t now = microtime();
        for (int k = 0; k < n; k++) Peer_Send_Inner(peer, rs.buf[k] + PEER_HEADROOM, rs.len[k], now);
        pthread_mutex_unlock(&peer_mutex);
        Write_Batch_Flush();
        wake_down_to_watch();
    }
    Write_Batch_Open(nullptr);
    return nullptr;
}

// One packet read from link l, under peer_mutex: counted, then through the
// down-direction impairment into the protocol.
static void link_packet(PEER_LINK *l, uint8_t *pkt, int len, uint64_t now) {
    l->c.rx_pkts++;
    l->c.rx_bytes += (uint64_t)len;
    if (!l->up) return;
    switch (Impair_Submit(&l->q[PEER_DIR_DOWN], &l->cfg.impair[PEER_DIR_DOWN], now, pkt, len)) {
        case IMPAIR_PASS:
            Peer_Link_Input(peer, l, pkt, len, now);
            break;
        case IMPAIR_DROP:
            l->c.impair_drop[PEER_DIR_DOWN]++;
            break;
        case IMPAIR_FULL:
            l->c.queue_full[PEER_DIR_DOWN]++;
            break;
        default:
            break;
    }
}

// A packet of len bytes at slot read from a link TUN with a virtio-net
// header (in front of it): 1 when it can be taken as it is, its checksum
// completed if the kernel left it partial.  A large segment cannot come (the
// device takes no offloads) and is refused, as is a header that does not fit.
static int link_vnet_packet(uint8_t *slot, int len) {
    if (len < 0) return 0;
    VNET_HDR h;
    Vnet_Read(slot - VNET_HDR_LEN, &h);
    if (h.gso_type != VNET_GSO_NONE) return 0;
    return !(h.flags & VNET_F_NEEDS_CSUM) || Vnet_Complete_Csum(h, slot, len) == GSO_OK;
}

// Reads one frame at a time from each ready link in turn, until all of them
// are empty or the set is full: a server that spreads a burst over several
// links gets it handled in about the order it was sent, not link by link.
// Returns the number of slots filled; link[k] tells slot k's link.
static int read_links(const struct pollfd *pf, READ_SET *rs, int *link) {
    int ready[MAX_LINKS], pending = 0, n = 0;
    for (int i = 0; i < peer->n_links; i++) pending += ready[i] = (pf[i].revents & POLLIN) != 0;
    while (pending && n < PEER_READ_BATCH)
        for (int i = 0; i < peer->n_links && n < PEER_READ_BATCH; i++) {
            if (!ready[i]) continue;
            const int vnet = peer->links[i].vnet ? VNET_HDR_LEN : 0;
            uint8_t *slot = rs->buf[n] + PEER_HEADROOM;
            ssize_t r = read(peer->links[i].fd, slot - vnet, PEER_BUF_SIZE - PEER_HEADROOM + vnet);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                ready[i] = 0;
                pending--;
                continue;
            }
            if (vnet && !link_vnet_packet(slot, (int)r - vnet)) {
                __atomic_add_fetch(&vnet_link_stats.bad_headers, 1, __ATOMIC_RELAXED);
                continue;
            }
            rs->len[n] = (int)r - vnet;
            link[n++] = i;
        }
    return n;
}

static void *downstream_thread(void *) {
    static READ_SET rs;
    static WRITE_BATCH wb;
    int link[PEER_READ_BATCH];
    Write_Batch_Open(&wb);
    uint64_t watch_until = 0;  // us: watching the links without sleeping until then
    while (running.load(std::memory_order_relaxed)) {
        struct pollfd pf[MAX_LINKS + 1];
        const int nl = peer->n_links;
        for (int i = 0; i < nl; i++) pf[i] = {peer->links[i].fd, POLLIN, 0};
        pf[nl] = {down_wake_fd, POLLIN, 0};
        int ready = 0;
        if (watch_until) {  // watching: a look without sleeping, again until the watch ends
            ready = poll(pf, (nfds_t)nl, 0);
            if (ready == 0 && fine_us() < watch_until) continue;
            watch_until = 0;
        }
        if (ready == 0) {
            down_asleep.store(fine_us(), std::memory_order_relaxed);
            ready = poll(pf, (nfds_t)nl + 1, PEER_POLL_MS);
            down_asleep.store(0, std::memory_order_relaxed);
            if (ready > 0 && (pf[nl].revents & POLLIN)) {
                uint64_t v;
                if (read(down_wake_fd, &v, sizeof(v)) < 0) {
                }
                watch_until = fine_us() + PEER_WATCH_US;
                ready--;
            }
        }
        if (ready <= 0) continue;
        int n = read_links(pf, &rs, link);
        if (n == 0) continue;
        pthread_mutex_lock(&peer_mutex);
        uint64_t now = microtime();
        for (int k = 0; k < n; k++) link_packet(&peer->links[link[k]], rs.buf[k] + PEER_HEADROOM, rs.len[k], now);
        pthread_mutex_unlock(&peer_mutex);
        Write_Batch_Flush();
    }
    Write_Batch_Open(nullptr);
    return nullptr;
}

// Timer, delayed packets, signals and control commands, until a signal or
// the configured duration ends the peer.
static void housekeeping_loop(int sig_fd, int ctl_fd) {
    static WRITE_BATCH wb;
    static char ctl_in[1024], ctl_out[PEER_CTL_MAX];
    Write_Batch_Open(&wb);
    uint64_t last_tick = microtime();
    int go_on = 1;
    while (go_on) {
        uint64_t now = microtime();
        // Sleep until the next tick or the next delayed packet, whichever first.
        uint64_t wake = last_tick + PEER_TICK_US;
        pthread_mutex_lock(&peer_mutex);
        for (int i = 0; i < peer->n_links; i++) {
            for (int d = 0; d < 2; d++) {
                uint64_t due = Impair_Next_Due(&peer->links[i].q[d]);
                if (due && due < wake) wake = due;
            }
            uint64_t due = Impair_Next_Due(&peer->links[i].hold);
            if (due && due < wake) wake = due;
        }
        pthread_mutex_unlock(&peer_mutex);
        // Microsecond wake-ups: a delayed packet leaves when it is due, not at
        // the next whole millisecond.
        uint64_t wait_us = wake > now ? wake - now : 0;
        struct timespec timeout = {(time_t)(wait_us / 1000000), (long)(wait_us % 1000000) * 1000};
        // The senders wake us when they hold a packet on an empty queue.
        struct pollfd pf[3] = {{sig_fd, POLLIN, 0}, {ctl_fd, POLLIN, 0}, {peer->wake_fd, POLLIN, 0}};
        if (ppoll(pf, 3, &timeout, nullptr) < 0 && errno != EINTR) break;
        if (pf[2].revents & POLLIN) {
            uint64_t n;
            if (read(peer->wake_fd, &n, sizeof(n)) < 0) {
            }
        }

        pthread_mutex_lock(&peer_mutex);
        now = microtime();
        for (int i = 0; i < peer->n_links; i++) Peer_Release_Due(peer, &peer->links[i], now);
        if (now - last_tick >= PEER_TICK_US) {
            Peer_Tick(peer, now, now - last_tick);
            last_tick = now;
        }
        if (sig_fd >= 0 && (pf[0].revents & POLLIN)) {
            struct signalfd_siginfo si;
            while (read(sig_fd, &si, sizeof(si)) == (ssize_t)sizeof(si)) {
                if (si.ssi_signo == SIGUSR1)
                    write_stats(peer->opt.stats_path, now);
                else
                    go_on = 0;
            }
        }
        if (ctl_fd >= 0 && (pf[1].revents & POLLIN)) {
            for (int k = 0; k < 16; k++) {
                struct sockaddr_un from;
                socklen_t fl = sizeof(from);
                ssize_t r = recvfrom(ctl_fd, ctl_in, sizeof(ctl_in) - 1, 0, (struct sockaddr *)&from, &fl);
                if (r <= 0) break;
                ctl_in[r] = 0;
                ctl_command(ctl_in, now, ctl_out, sizeof(ctl_out));
                sendto(ctl_fd, ctl_out, strlen(ctl_out), 0, (struct sockaddr *)&from, fl);
            }
        }
        if (peer->opt.duration_s && now - peer->ts_start >= (uint64_t)peer->opt.duration_s * 1000000ULL) go_on = 0;
        pthread_mutex_unlock(&peer_mutex);
        Write_Batch_Flush();
    }
    Write_Batch_Open(nullptr);
}

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "ctl")) return ctl_client(argv[2], argc - 3, argv + 3);
    static PEER_OPTIONS opt;
    if (!Peer_Parse_Options(argc, argv, &opt)) {
        if (opt.help) {
            Peer_Usage(stdout);
            return 0;
        }
        if (argc > 1) Peer_Usage(stderr);
        return 2;
    }
    fill_random(rnd16, sizeof(rnd16));
    unsigned seed;
    fill_random(&seed, sizeof(seed));
    srand(seed);
    // Device writes go through the write queues that the peer's threads
    // drain after each burst (write_batch.h), which AIO_MODE enables.
    AIO_MODE = 1;

    if (opt.trace_path[0]) DEBUG_F = fopen(opt.trace_path, "w");
    peer = new (std::nothrow) PEER();
    if (!peer || !Peer_Init(peer, &opt)) {
        fprintf(stderr, "braidpeer: out of memory\n");
        return 1;
    }
    peer->key = opt.key_file[0] ? Peer_Key_From_File(opt.key_file)
                                : Peer_Key_From_Scalar(DEMO_ECC_PRIVATE_KEY, sizeof(DEMO_ECC_PRIVATE_KEY));
    if (!peer->key) {
        fprintf(stderr, "braidpeer: cannot load the device key %s\n", opt.key_file[0] ? opt.key_file : "(demo)");
        return 1;
    }

    int vnet_len = 0;
    unsigned offloads = 0;
    peer->inner_fd = opt.no_offload ? OpenTUN(opt.inner_dev) : OpenTUN_Offload(opt.inner_dev, &vnet_len, &offloads);
    if (peer->inner_fd < 0) {
        fprintf(stderr, "braidpeer: cannot open TUN %s\n", opt.inner_dev);
        return 1;
    }
    set_nonblock(peer->inner_fd);
    tun_fd = peer->inner_fd;  // downstream delivery (write_tap) goes here
    Vnet_Use_Device(tun_fd, vnet_len, offloads);
    for (int i = 0; i < peer->n_links; i++) {
        PEER_LINK *l = &peer->links[i];
        // With the virtio-net header but no offloads for what the kernel
        // hands us: reads bring whole packets with their checksums filled in,
        // as on a plain device, while writes may be large segments.
        int link_vnet = 0;
        unsigned link_offloads = 0;
        l->fd = opt.no_link_offload ? OpenTUN(l->cfg.dev) : OpenTUN_Offload(l->cfg.dev, &link_vnet, &link_offloads, 0);
        if (l->fd < 0) {
            fprintf(stderr, "braidpeer: cannot open TUN %s\n", l->cfg.dev);
            return 1;
        }
        l->vnet = link_vnet == VNET_HDR_LEN;
        l->ip_id = (uint16_t)rand();
        if (l->vnet) Write_Queue_Set_Writer(l->fd, Vnet_Link_Write_Burst);
        set_nonblock(l->fd);
        // The device pool entry lets the shared TCP segment builder send the SYN.
        tun_pool[i].fd = l->fd;
        tun_pool[i].link_type = LINK_TYPE_TUN;
        snprintf(tun_pool[i].tun_name, sizeof(tun_pool[i].tun_name), "%s", l->cfg.dev);
    }
    max_tun = peer->n_links;

    int ctl_fd = -1;
    if (opt.ctl_path[0]) {
        ctl_fd = open_ctl(opt.ctl_path);
        if (ctl_fd < 0) {
            fprintf(stderr, "braidpeer: cannot bind control socket %s\n", opt.ctl_path);
            return 1;
        }
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sig_fd = signalfd(-1, &mask, SFD_NONBLOCK);
    peer->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    down_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    uint64_t now = microtime();
    peer->ts_start = now;
    fprintf(stderr, "braidpeer: client %016llx, %d link(s), inner %s\n", (unsigned long long)opt.client_id,
            peer->n_links, opt.inner_dev);

    // Each link's writes are made by a thread of its own.  A write on a link
    // TUN runs the kernel's whole delivery of the packet inside the call
    // (forwarding, the link's veth, the far end's device and its reader's
    // wake-up), most of what sending upstream costs; with its own thread that
    // work runs beside the inner reader's instead of after each of its bursts.
    // One drainer per queue keeps each link's packets in the order they were made.
    for (int i = 0; i < peer->n_links; i++) {
        char name[16];
        snprintf(name, sizeof(name), "bp-link-%u", (unsigned)i % MAX_LINKS);
        if (!Write_Queue_Start_Drainer(peer->links[i].fd, name)) {
            fprintf(stderr, "braidpeer: cannot start the link writer threads\n");
            return 1;
        }
    }
    pthread_t up_thread, down_thread;
    int up_ok = pthread_create(&up_thread, nullptr, upstream_thread, nullptr) == 0;
    int down_ok = pthread_create(&down_thread, nullptr, downstream_thread, nullptr) == 0;
    if (!up_ok || !down_ok) {
        fprintf(stderr, "braidpeer: cannot start the reader threads\n");
        return 1;
    }
    // Named by role, so that per-thread figures and profiles tell them apart.
    pthread_setname_np(up_thread, "bp-up");
    pthread_setname_np(down_thread, "bp-down");
    housekeeping_loop(sig_fd, ctl_fd);
    running.store(0);
    pthread_join(up_thread, nullptr);
    pthread_join(down_thread, nullptr);
    for (int i = 0; i < peer->n_links; i++) Write_Queue_Stop_Drainer(peer->links[i].fd);
    write_stats(opt.stats_path, microtime());
    if (opt.ctl_path[0]) unlink(opt.ctl_path);
    Peer_Free(peer);
    Peer_Key_Free(peer->key);
    return 0;
}
