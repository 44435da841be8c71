// delay_bridge: joins two Ethernet interfaces (normally one end of each of two
// veth pairs, inside a namespace of their own) and forwards every frame each
// way after a fixed one-way delay, with random loss and an optional rate limit
// per direction.  It stands in for a network emulator on kernels without one.
//
//   delay_bridge IF_A IF_B [--delay MS] [--loss PCT] [--rate MBIT] [--limit MS]
//                [--queue N] [--ctl PATH] [--seed N]
//   (each of --delay/--loss/--rate/--limit also as -ab / -ba for one direction:
//    ab = frames read on IF_A and written to IF_B)
//   delay_bridge ctl PATH 'set delay-ab=5 loss-ba=100' | stats
//
// Timing: one thread, a FIFO per direction (release times never decrease, so
// a FIFO is already sorted), an absolute CLOCK_MONOTONIC timerfd armed at the
// earliest release and a timer slack of 1 ns, so frames leave within tens of
// microseconds of their due time; the lateness is measured and reported.
// Rate: a frame's departure is max(arrival, previous departure) plus its
// serialisation time at the rate; a frame whose queueing before departure
// would exceed --limit is dropped (tail drop, like a shaper's queue).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

#define SLOT_SIZE 2048      // longest frame carried (Ethernet header included)
#define DEFAULT_QUEUE 8192  // frames waiting per direction
#define LATE_BUCKET_US 10   // lateness histogram resolution
#define LATE_BUCKETS 1000   // up to 10 ms; later frames count in the last bucket
#define READ_BATCH 64       // frames read from one socket per wake-up
#define CTL_MAX 4096

static uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// Settings of one direction; changed at run time through the control socket.
struct DIR_CFG {
    uint64_t delay_ns = 0;
    double loss = 0;               // probability 0..1
    double rate_bps = 0;           // 0: no rate limit
    uint64_t limit_ns = 50000000;  // longest wait for the rate limit
};

struct DIR_STATS {
    uint64_t frames = 0, bytes = 0;  // written to the far side
    uint64_t lost = 0;               // dropped by the configured loss
    uint64_t queue_full = 0;         // no slot, or the rate limit's queue too long
    uint64_t oversize = 0;           // longer than SLOT_SIZE
    uint64_t send_errors = 0;
    uint64_t late_max_ns = 0, late_sum_ns = 0;
    uint64_t late_hist[LATE_BUCKETS] = {};
};

struct SLOT {
    uint64_t due_ns;
    uint32_t len;
    uint8_t data[SLOT_SIZE];
};

struct DIRECTION {
    const char *name;
    int in_fd = -1, out_fd = -1;
    DIR_CFG cfg;
    DIR_STATS st;
    SLOT *ring = nullptr;
    uint32_t cap = 0, head = 0, count = 0;
    uint64_t last_due_ns = 0;     // release times never go backwards (FIFO order)
    uint64_t last_depart_ns = 0;  // rate limit: when the previous frame finished leaving
};

static uint64_t rng_state = 0x9e3779b97f4a7c15ULL;
static double rng_unit() {  // xorshift64*, uniform in [0, 1)
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return (double)((rng_state * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

static int open_packet(const char *ifname) {
    unsigned idx = if_nametoindex(ifname);
    if (!idx) {
        fprintf(stderr, "delay_bridge: no interface %s\n", ifname);
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("delay_bridge: packet socket");
        return -1;
    }
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)idx;
    if (bind(fd, (struct sockaddr *)&sll, sizeof(sll)) < 0) {
        perror("delay_bridge: bind");
        close(fd);
        return -1;
    }
    // Frames we write ourselves must not come back as input.
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) < 0) {
        perror("delay_bridge: PACKET_IGNORE_OUTGOING");
        close(fd);
        return -1;
    }
    // Frames addressed to the far side's MAC address.
    struct packet_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.mr_ifindex = (int)idx;
    mr.mr_type = PACKET_MR_PROMISC;
    setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr));
    int buf = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) < 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    return fd;
}

// Reads what waits on d's input and queues it.  now: arrival time.
static void take_input(DIRECTION *d, uint64_t now) {
    for (int n = 0; n < READ_BATCH; n++) {
        SLOT *s = d->count < d->cap ? &d->ring[(d->head + d->count) % d->cap] : nullptr;
        static uint8_t spill[SLOT_SIZE];
        uint8_t *into = s ? s->data : spill;
        ssize_t r = recv(d->in_fd, into, SLOT_SIZE, MSG_TRUNC);
        if (r < 0) return;  // EAGAIN: nothing more
        if (r > SLOT_SIZE) {
            d->st.oversize++;
            continue;
        }
        if (!s) {
            d->st.queue_full++;
            continue;
        }
        if (d->cfg.loss > 0 && rng_unit() < d->cfg.loss) {
            d->st.lost++;
            continue;
        }
        uint64_t leave = now;
        if (d->cfg.rate_bps > 0) {
            uint64_t start = d->last_depart_ns > now ? d->last_depart_ns : now;
            if (start - now > d->cfg.limit_ns) {
                d->st.queue_full++;
                continue;
            }
            leave = start + (uint64_t)((double)r * 8e9 / d->cfg.rate_bps);
            d->last_depart_ns = leave;
        }
        uint64_t due = leave + d->cfg.delay_ns;
        if (due < d->last_due_ns) due = d->last_due_ns;
        d->last_due_ns = due;
        s->due_ns = due;
        s->len = (uint32_t)r;
        d->count++;
    }
}

// Writes the frames whose time has come.
static void release_due(DIRECTION *d, uint64_t now) {
    while (d->count) {
        SLOT *s = &d->ring[d->head];
        if (s->due_ns > now) return;
        if (send(d->out_fd, s->data, s->len, 0) < 0) {
            d->st.send_errors++;
        } else {
            d->st.frames++;
            d->st.bytes += s->len;
        }
        uint64_t late = now - s->due_ns;
        if (late > d->st.late_max_ns) d->st.late_max_ns = late;
        d->st.late_sum_ns += late;
        uint64_t b = late / (LATE_BUCKET_US * 1000ULL);
        d->st.late_hist[b < LATE_BUCKETS ? b : LATE_BUCKETS - 1]++;
        d->head = (d->head + 1) % d->cap;
        d->count--;
    }
}

static uint64_t late_quantile_us(const DIR_STATS &st, double q) {
    uint64_t total = 0;
    for (int i = 0; i < LATE_BUCKETS; i++) total += st.late_hist[i];
    if (!total) return 0;
    uint64_t want = (uint64_t)(q * (double)total), seen = 0;
    for (int i = 0; i < LATE_BUCKETS; i++) {
        seen += st.late_hist[i];
        if (seen > want) return (uint64_t)(i + 1) * LATE_BUCKET_US;
    }
    return (uint64_t)LATE_BUCKETS * LATE_BUCKET_US;
}

static int stats_json(const DIRECTION *dirs, char *out, int size) {
    int n = snprintf(out, (size_t)size, "{");
    for (int i = 0; i < 2 && n < size; i++) {
        const DIRECTION &d = dirs[i];
        const DIR_STATS &s = d.st;
        uint64_t handled = s.frames + s.send_errors;
        int w = snprintf(out + n, (size_t)(size - n),
                         "%s\"%s\":{\"frames\":%llu,\"bytes\":%llu,\"lost\":%llu,\"queue_full\":%llu,"
                         "\"oversize\":%llu,\"send_errors\":%llu,\"queued\":%u,\"delay_ms\":%.3f,\"loss_pct\":%.3f,"
                         "\"rate_mbit\":%.3f,\"late_mean_us\":%.1f,\"late_p99_us\":%llu,\"late_max_us\":%.1f}",
                         i ? "," : "", d.name, (unsigned long long)s.frames, (unsigned long long)s.bytes,
                         (unsigned long long)s.lost, (unsigned long long)s.queue_full, (unsigned long long)s.oversize,
                         (unsigned long long)s.send_errors, d.count, (double)d.cfg.delay_ns / 1e6, d.cfg.loss * 100,
                         d.cfg.rate_bps / 1e6, handled ? (double)s.late_sum_ns / (double)handled / 1e3 : 0.0,
                         (unsigned long long)late_quantile_us(s, 0.99), (double)s.late_max_ns / 1e3);
        if (w < 0) break;
        n += w;
    }
    if (n >= size - 1) n = size - 2;
    out[n++] = '}';
    out[n] = 0;
    return n;
}

// One "key=value" setting: delay, loss, rate, limit, each optionally with -ab
// or -ba.  Returns 1 when understood and in range.
static int apply_setting(DIRECTION *dirs, const char *key, const char *val) {
    char k[32];
    snprintf(k, sizeof(k), "%s", key);
    int which = 3;  // bit 0: ab, bit 1: ba
    size_t kl = strlen(k);
    if (kl > 3 && (!strcmp(k + kl - 3, "-ab") || !strcmp(k + kl - 3, "-ba"))) {
        which = k[kl - 2] == 'a' ? 1 : 2;
        k[kl - 3] = 0;
    }
    char *end = nullptr;
    double v = strtod(val, &end);
    if (end == val || *end || v < 0) return 0;
    for (int i = 0; i < 2; i++) {
        if (!(which & (1 << i))) continue;
        DIR_CFG &c = dirs[i].cfg;
        if (!strcmp(k, "delay") && v <= 10000) {
            c.delay_ns = (uint64_t)(v * 1e6);
        } else if (!strcmp(k, "loss") && v <= 100) {
            c.loss = v / 100;
        } else if (!strcmp(k, "rate")) {
            c.rate_bps = v * 1e6;
        } else if (!strcmp(k, "limit") && v <= 10000) {
            c.limit_ns = (uint64_t)(v * 1e6);
        } else {
            return 0;
        }
    }
    return 1;
}

static void usage() {
    fprintf(stderr,
            "usage: delay_bridge IF_A IF_B [options]\n"
            "  --delay MS     one-way delay (fractions allowed)\n"
            "  --loss PCT     random loss, 0..100\n"
            "  --rate MBIT    rate limit (0: none)\n"
            "  --limit MS     longest queueing before the rate limit drops (default 50)\n"
            "                 each also as --delay-ab, --delay-ba, ...: ab = read on IF_A, written to IF_B\n"
            "  --queue N      frames waiting per direction (default %d)\n"
            "  --ctl PATH     control socket: delay_bridge ctl PATH 'set loss-ab=100 delay=5' | stats\n"
            "  --seed N       seed of the loss draws\n"
            "  --realtime 0|1 run at a real-time priority where allowed (default 1)\n",
            DEFAULT_QUEUE);
}

static int ctl_client(const char *path, int argc, char **argv) {
    char cmd[CTL_MAX] = "";
    for (int i = 0; i < argc; i++) {
        if (strlen(cmd) + strlen(argv[i]) + 2 >= sizeof(cmd)) return 2;
        if (i) strcat(cmd, " ");
        strcat(cmd, argv[i]);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return 2;
    struct sockaddr_un me, to;
    memset(&me, 0, sizeof(me));
    me.sun_family = AF_UNIX;
    int w = snprintf(me.sun_path, sizeof(me.sun_path), "%s.%d", path, (int)getpid());
    if (w < 0 || w >= (int)sizeof(me.sun_path)) return 2;
    unlink(me.sun_path);
    if (bind(fd, (struct sockaddr *)&me, sizeof(me)) < 0) return 2;
    memset(&to, 0, sizeof(to));
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof(to.sun_path), "%s", path);
    static char reply[CTL_MAX + 1];
    ssize_t n = -1;
    struct pollfd pf = {fd, POLLIN, 0};
    if (sendto(fd, cmd, strlen(cmd), 0, (struct sockaddr *)&to, sizeof(to)) < 0)
        fprintf(stderr, "delay_bridge ctl: %s: %s\n", path, strerror(errno));
    else if (poll(&pf, 1, 3000) != 1)
        fprintf(stderr, "delay_bridge ctl: no answer\n");
    else
        n = recv(fd, reply, CTL_MAX, 0);
    unlink(me.sun_path);
    close(fd);
    if (n < 0) return 2;
    reply[n] = 0;
    printf("%s\n", reply);
    return strncmp(reply, "error", 5) == 0 ? 1 : 0;
}

static void ctl_command(DIRECTION *dirs, char *cmd, char *reply, int size) {
    char *save = nullptr;
    char *word = strtok_r(cmd, " \t\n", &save);
    if (word && !strcmp(word, "stats")) {
        stats_json(dirs, reply, size);
        return;
    }
    if (word && !strcmp(word, "set")) {
        DIRECTION trial[2];
        trial[0].cfg = dirs[0].cfg;
        trial[1].cfg = dirs[1].cfg;
        int any = 0;
        for (char *kv = strtok_r(nullptr, " \t\n", &save); kv; kv = strtok_r(nullptr, " \t\n", &save)) {
            char *eq = strchr(kv, '=');
            if (!eq) {
                snprintf(reply, (size_t)size, "error: %s is not key=value", kv);
                return;
            }
            *eq = 0;
            if (!apply_setting(trial, kv, eq + 1)) {
                snprintf(reply, (size_t)size, "error: bad setting %s", kv);
                return;
            }
            any = 1;
        }
        if (!any) {
            snprintf(reply, (size_t)size, "error: nothing to set");
            return;
        }
        // All or nothing: a command with one bad word changes nothing.
        dirs[0].cfg = trial[0].cfg;
        dirs[1].cfg = trial[1].cfg;
        snprintf(reply, (size_t)size, "ok");
        return;
    }
    snprintf(reply, (size_t)size, "error: commands are: stats | set key=value ...");
}

static int open_ctl(const char *path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(a.sun_path)) {
        close(fd);
        return -1;
    }
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
    unlink(path);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void arm(int tfd, uint64_t at_ns) {
    struct itimerspec its;
    memset(&its, 0, sizeof(its));
    if (at_ns) {
        its.it_value.tv_sec = (time_t)(at_ns / 1000000000ULL);
        its.it_value.tv_nsec = (long)(at_ns % 1000000000ULL);
    }
    timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "ctl")) return ctl_client(argv[2], argc - 3, argv + 3);
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
        usage();
        return 2;
    }
    static DIRECTION dirs[2];
    dirs[0].name = "ab";
    dirs[1].name = "ba";
    const char *ctl_path = nullptr;
    long queue = DEFAULT_QUEUE;
    int realtime = 1;
    for (int i = 3; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "--", 2) || i + 1 >= argc) {
            usage();
            return 2;
        }
        const char *v = argv[++i];
        if (!strcmp(a, "--ctl")) {
            ctl_path = v;
        } else if (!strcmp(a, "--queue")) {
            queue = strtol(v, nullptr, 0);
            if (queue < 1 || queue > 1000000) {
                usage();
                return 2;
            }
        } else if (!strcmp(a, "--realtime")) {
            realtime = atoi(v);
        } else if (!strcmp(a, "--seed")) {
            rng_state = strtoull(v, nullptr, 0) | 1;
        } else if (!apply_setting(dirs, a + 2, v)) {
            fprintf(stderr, "delay_bridge: bad option %s %s\n", a, v);
            usage();
            return 2;
        }
    }
    int fd_a = open_packet(argv[1]), fd_b = open_packet(argv[2]);
    if (fd_a < 0 || fd_b < 0) return 1;
    dirs[0].in_fd = fd_a, dirs[0].out_fd = fd_b;
    dirs[1].in_fd = fd_b, dirs[1].out_fd = fd_a;
    for (auto &d : dirs) {
        d.cap = (uint32_t)queue;
        // Pages are touched only as the queue actually fills.
        d.ring = (SLOT *)malloc(sizeof(SLOT) * d.cap);
        if (!d.ring) {
            fprintf(stderr, "delay_bridge: out of memory\n");
            return 1;
        }
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // A real-time priority keeps the release times even on a busy machine; the
    // bridge itself needs little CPU.  Without the privilege it runs as it is.
    if (realtime) {
        struct sched_param sp;
        memset(&sp, 0, sizeof(sp));
        sp.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
            fprintf(stderr, "delay_bridge: no real-time priority (%s)\n", strerror(errno));
    }
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    int ctl_fd = ctl_path ? open_ctl(ctl_path) : -1;
    if (ctl_path && ctl_fd < 0) {
        fprintf(stderr, "delay_bridge: cannot bind control socket %s\n", ctl_path);
        return 1;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sig_fd = signalfd(-1, &mask, SFD_NONBLOCK);

    int ep = epoll_create1(0);
    int fds[5] = {fd_a, fd_b, tfd, sig_fd, ctl_fd};
    for (int i = 0; i < 5; i++) {
        if (fds[i] < 0) continue;
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.fd = fds[i];
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    static char ctl_in[CTL_MAX], ctl_out[CTL_MAX];
    uint64_t armed = 0;
    int running = 1;
    while (running) {
        struct epoll_event evs[8];
        int n = epoll_wait(ep, evs, 8, -1);
        if (n < 0 && errno != EINTR) break;
        uint64_t now = now_ns();
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == fd_a) {
                take_input(&dirs[0], now);
            } else if (fd == fd_b) {
                take_input(&dirs[1], now);
            } else if (fd == tfd) {
                uint64_t ticks;
                ssize_t r = read(tfd, &ticks, sizeof(ticks));
                (void)r;
                armed = 0;
            } else if (fd == sig_fd) {
                running = 0;
            } else if (fd == ctl_fd) {
                for (int k = 0; k < 16; k++) {
                    struct sockaddr_un from;
                    socklen_t fl = sizeof(from);
                    ssize_t r = recvfrom(ctl_fd, ctl_in, sizeof(ctl_in) - 1, 0, (struct sockaddr *)&from, &fl);
                    if (r <= 0) break;
                    ctl_in[r] = 0;
                    ctl_command(dirs, ctl_in, ctl_out, sizeof(ctl_out));
                    sendto(ctl_fd, ctl_out, strlen(ctl_out), 0, (struct sockaddr *)&from, fl);
                }
            }
        }
        now = now_ns();
        uint64_t next = 0;
        for (auto &d : dirs) {
            release_due(&d, now);
            if (d.count) {
                uint64_t due = d.ring[d.head].due_ns;
                if (!next || due < next) next = due;
            }
        }
        if (next != armed) {
            arm(tfd, next);
            armed = next;
        }
    }
    char out[CTL_MAX];
    stats_json(dirs, out, sizeof(out));
    fprintf(stderr, "%s\n", out);
    if (ctl_path) unlink(ctl_path);
    return 0;
}
