// Prometheus metrics: snapshot of the client table under the main lock,
// exposition text formatted from the snapshot outside it, and the listener
// that serves GET /metrics.  Names carry the prefix braidhub_, values are in
// base units (seconds, bytes, bytes per second), counters end in _total.
#include "monitor/metrics.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/create_and_bind.h"
#include "devices/qln_link.h"
#include "monitor/http_server.h"
#include "runtime/definitions.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"
#include "runtime/version.h"
#include "tunnel/server.h"

namespace {

// Copy of one link a client has used. Unused links are left out, so the position in
// SNAP_CLIENT::links is not the link number; `index` keeps that number for the labels.
struct SNAP_LINK {
    int index;
    int udp_up, tcp_up;         // LINK_ESTABLISHED set
    uint64_t rtt_udp, rtt_tcp;  // us, last round trip
    // tx counts what the server sent to the client, rx what it received from it.
    uint64_t tx_packets, tx_bytes, rx_packets, rx_bytes;
    float up_lim, up_real, up_drops, down_drops, down_real;
};

// Copy of one client record by value, without a pointer into the live table, so the text can be
// formatted after the main lock is released while the record itself goes on changing.
struct SNAP_CLIENT {
    uint64_t id, version;
    uint32_t ip;  // network order
    // Together these give the client's state in write_all: ecc 0 is unproven, ecc set with a
    // negative user_id is proven, ecc set with a user_id from 0 up is admitted.
    int user_id, ecc;
    float upload;      // bytes per second, all links
    uint64_t idle_us;  // since the last accepted ping or response
    uint64_t rebuilt, late, late_drops, out_of_order_drops, overwritten_drops, released_late, skipped;
    uint64_t protect_copies;
    // Entries of links[] from n_links on are leftovers of earlier snapshots and must not be read.
    int n_links;
    SNAP_LINK links[MAX_LINKS];
};

// One scrape at a time (the listener, or a test): the snapshot and the text
// buffer are static, 0.8 MB and 64 KB.
pthread_mutex_t metrics_mutex = PTHREAD_MUTEX_INITIALIZER;
// Valid from 0 to n_snap - 1, packed without gaps, so an index here is not a slot number of the
// client table.
SNAP_CLIENT snap[MAX_CLIENTS];
int n_snap = 0;
// Used directly by put() and flush(), while the fill level sits in OUT::len; two OUTs in use at
// once would overwrite each other's text.
char text_buf[METRICS_BUFFER_SIZE];

// Deadlines in this file are absolute values of this clock, so setting the wall clock neither
// shortens nor extends them.
uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The copy under the main lock: plain field reads, no allocation, no output.
void take_snapshot() {
    // Held until the end of the loop; an early return added in between would have to unlock first.
    main_lock();
    // Read once, so the idle times of all clients refer to the same moment.
    uint64_t ct = microtime();
    // Keeps n_snap within snap[] even if max_clients is larger than the array.
    int slots = max_clients < MAX_CLIENTS ? max_clients : MAX_CLIENTS;
    n_snap = 0;
    for (int j = 0; j < slots; j++) {
        QLN_CLIENT *c = qln_clients[j];
        if (c == nullptr || c->client_id == 0) continue;
        SNAP_CLIENT &s = snap[n_snap++];
        s.id = c->client_id;
        s.version = c->protocol_version;
        s.ip = c->modem_ip_addr;
        s.user_id = c->user_id;
        s.ecc = c->ecc_authorized;
        s.upload = c->total_upload_speed;
        // The difference is unsigned: an activity time later than ct would wrap to a huge idle
        // time, so it counts as 0. With ct 5000000 and last activity 3500000 the result is 1500000
        // us, exported as 1.5 seconds.
        s.idle_us = ct > c->last_activity_time ? ct - c->last_activity_time : 0;
        s.rebuilt = c->raid_rebuilt;
        s.protect_copies = c->protect_copies;
        s.late = c->sort_packets.late_packets;
        s.late_drops = c->sort_packets.late_drops;
        s.out_of_order_drops = c->sort_packets.out_of_order_drops;
        s.overwritten_drops = c->sort_packets.overwritten_drops;
        s.released_late = c->sort_packets.released_late;
        s.skipped = c->sort_packets.skipped;
        s.n_links = 0;
        // Bounded by the size of both SNAP_CLIENT::links and the loop's use of it, like the slots
        // above.
        int links = c->max_links < MAX_LINKS ? c->max_links : MAX_LINKS;
        for (int k = 0; k < links; k++) {
            const QLN_LINK &l = c->links[k];
            // A link that is down now but has received packets stays in, so its counters do not
            // vanish from the output when it disconnects.
            if ((l.udp_state | l.tcp_state) == 0 && l.rx_packets == 0) continue;  // never used
            SNAP_LINK &d = s.links[s.n_links++];
            // With only links 0 and 2 in use, links[1].index is 2.
            d.index = k;
            // Reduced to exactly 0 or 1, because write_all adds these values up to count
            // connections.
            d.udp_up = (l.udp_state & LINK_ESTABLISHED) != 0;
            d.tcp_up = (l.tcp_state & LINK_ESTABLISHED) != 0;
            d.rtt_udp = l.conn_udp.ping_time;
            d.rtt_tcp = l.conn_tcp.ping_time;
            d.tx_packets = l.tx_packets;
            d.tx_bytes = l.tx_bytes;
            d.rx_packets = l.rx_packets;
            d.rx_bytes = l.rx_bytes;
            d.up_lim = l.upload_speed_limit;
            d.up_real = l.upload_real_speed;
            d.up_drops = l.upload_drops;
            d.down_drops = l.download_drops;
            d.down_real = l.download_speed;
        }
    }
    main_unlock();
}

// Seconds since the process started, from the kernel's own accounting.
double process_uptime() {
    // One byte is kept back for the terminating zero, which fread does not write.
    char buf[1024];
    FILE *f = fopen("/proc/self/stat", "r");
    if (f == nullptr) return 0;
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // Searched from the end, since the command name may itself contain a closing parenthesis.
    const char *p = strrchr(buf, ')');  // the command name may hold blanks
    if (p == nullptr) return 0;
    // Start time in clock ticks since boot.
    unsigned long long start_ticks = 0;
    // Field 22 (starttime) is the 20th after the name.
    for (int field = 0; field < 20 && p; field++) p = strchr(p + 1, ' ');
    // p now stands on the blank before the field: the first blank after the name precedes field 3,
    // so the 20th precedes field 22.
    if (p == nullptr || sscanf(p + 1, "%llu", &start_ticks) != 1) return 0;
    double up = 0;
    f = fopen("/proc/uptime", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%lf", &up) != 1) up = 0;
    fclose(f);
    // Both values count from boot, one in seconds, the other in ticks. With an uptime of 5000 s, a
    // start at tick 120000 and 100 ticks per second, the process is 5000 - 1200 = 3800 s old.
    double t = up - (double)start_ticks / (double)sysconf(_SC_CLK_TCK);
    // A failure anywhere above also yields 0, so a scrape still goes through without the proc
    // files.
    return t > 0 ? t : 0;
}

// Text output in pieces: put() formats into the buffer, which is sent
// whenever the next piece would not fit.
struct OUT {
    int fd;
    // Bytes of text_buf filled and not yet sent.
    size_t len;
    // Absolute time on the mono_ms clock; 0 means no time limit.
    uint64_t deadline_ms;
    // 1 until a send fails. After that put() and flush() send nothing more, so callers need not
    // check after each line.
    int ok;
};

// Sends all n bytes or reports failure: 1 when everything went out (also for n = 0), 0 on an error
// or when the deadline passes. Part of the data may already be sent when it returns 0.
int send_all(int fd, const char *p, size_t n, uint64_t deadline_ms) {
    while (n > 0) {
        // MSG_DONTWAIT keeps the call from blocking even on a blocking socket, so all waiting
        // happens in the poll below, where the deadline applies. MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Lets fd be a pipe or a file as well; errno then comes from write and is judged by the
        // same test below.
        if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        // A full send buffer or an interruption is no failure and goes on to the wait.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        // Without a deadline, poll waits as long as it takes.
        int ms = -1;
        if (deadline_ms) {
            // Worked out anew on each round, so interruptions and small partial sends cannot
            // stretch the total. A deadline of 12000 at time 11400 leaves 600 ms.
            uint64_t now = mono_ms();
            if (now >= deadline_ms) return 0;
            ms = (int)(deadline_ms - now);
        }
        struct pollfd pf = {fd, POLLOUT, 0};
        // Only a time-out ends here. After an interrupted poll or an error on the descriptor the
        // loop tries to send again, and that call reports a lasting error.
        if (poll(&pf, 1, ms) == 0) return 0;
    }
    return 1;
}

// Empties the buffer whether or not the send worked; text that could not be sent is dropped.
// Needed once after the last put(), which by itself sends only when the buffer runs full.
void flush(OUT *o) {
    if (o->ok && o->len) o->ok = send_all(o->fd, text_buf, o->len, o->deadline_ms);
    o->len = 0;
}

// Appends one formatted piece, whole or not at all. The first attempt uses the space left; if that
// is too small, the buffer is flushed and the second attempt starts at its beginning. The
// attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void put(OUT *o, const char *format, ...) {
    for (int attempt = 0; attempt < 2 && o->ok; attempt++) {
        // Started afresh for each attempt, because vsnprintf uses up the argument list.
        va_list ap;
        va_start(ap, format);
        size_t room = sizeof(text_buf) - o->len;
        int n = vsnprintf(text_buf + o->len, room, format, ap);
        va_end(ap);
        if (n < 0) return;
        // n leaves out the terminating zero, so n equal to room already means a cut text: 100
        // bytes of room take at most 99 characters. A cut piece is not sent, since len does not
        // move past it.
        if ((size_t)n < room) {
            o->len += (size_t)n;
            return;
        }
        flush(o);  // and format again into the emptied buffer; a line never nears its size
    }
}

// Has to come directly before the samples of its metric: the Prometheus text format wants the
// lines of one metric in one group. That is why the callers loop over the whole snapshot once per
// metric, not once per client.
void family(OUT *o, const char *name, const char *type, const char *help) {
    put(o, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value: backslash, double quote and line feed escaped.
const char *label_text(const char *s, char *buf, size_t size) {
    size_t n = 0;
    // A round writes up to two bytes and the zero must still fit. With size 64 the last round
    // starts at n = 60 and the zero lands at 62 at the latest. Longer text is cut, but never in
    // the middle of an escape.
    for (; *s && n + 3 < size; s++) {
        if (*s == '\\' || *s == '"') buf[n++] = '\\';
        if (*s == '\n') {
            buf[n++] = '\\';
            buf[n++] = 'n';
            continue;
        }
        // For a backslash or a quote this is the second byte, after the backslash written above.
        buf[n++] = *s;
    }
    buf[n] = 0;
    return buf;
}

// Gives the label without braces, so that callers can append further labels such as kind.
void client_labels(const SNAP_CLIENT &c, char *buf, size_t size) {
    snprintf(buf, size, "client=\"%016llx\"", (unsigned long long)c.id);
}

void link_labels(const SNAP_CLIENT &c, const SNAP_LINK &l, char *buf, size_t size) {
    // At most 118 characters of name survive the escaping, which keeps the full label list below
    // the 256 bytes callers provide.
    char name[120];
    // A client's link number can lie beyond the server's own link table; the label is then empty
    // instead of read from past the configured entries.
    const char *uplink = l.index < max_links ? qln_links[l.index].tun_if_name : "";
    snprintf(buf, size, "client=\"%016llx\",link=\"%d\",uplink=\"%s\"", (unsigned long long)c.id, l.index,
             label_text(uplink, name, sizeof(name)));
}

// One sample per client link of a number taken from the link.
typedef double (*LINK_VALUE)(const SNAP_LINK &);
// Writes a whole metric, heading included. `v` is a plain function pointer, so the lambdas passed
// in must not capture anything. With an empty snapshot only the heading comes out.
void link_family(OUT *o, const char *name, const char *type, const char *help, LINK_VALUE v) {
    family(o, name, type, help);
    char labels[256];
    for (int i = 0; i < n_snap; i++)
        for (int k = 0; k < snap[i].n_links; k++) {
            link_labels(snap[i], snap[i].links[k], labels, sizeof(labels));
            // 17 significant digits reproduce any double exactly, and whole numbers appear without
            // a fraction. Counters pass through double, so they are exact up to 2^53.
            put(o, "%s{%s} %.17g\n", name, labels, v(snap[i].links[k]));
        }
}

typedef double (*CLIENT_VALUE)(const SNAP_CLIENT &);
void client_family(OUT *o, const char *name, const char *type, const char *help, CLIENT_VALUE v) {
    family(o, name, type, help);
    char labels[128];
    for (int i = 0; i < n_snap; i++) {
        client_labels(snap[i], labels, sizeof(labels));
        put(o, "%s{%s} %.17g\n", name, labels, v(snap[i]));
    }
}

// Formats the complete document. The caller must hold metrics_mutex, as both the snapshot and
// text_buf are used here. Uptime, drop counts and status server counters are read live and may be
// slightly newer than the client data.
void write_all(OUT *o) {
    char a[64], b[256];
    family(o, "braidhub_build_info", "gauge", "Version and git description of this build (value 1).");
    // Two separate buffers, because both escaped texts must exist at the same time when put()
    // formats them.
    put(o, "braidhub_build_info{version=\"%s\",build=\"%s\"} 1\n", label_text(SOFT_VERSION, a, sizeof(a)),
        label_text(BUILD_DESCRIPTION, b, sizeof(b)));
    family(o, "braidhub_uptime_seconds", "gauge", "Seconds since the process started.");
    put(o, "braidhub_uptime_seconds %.3f\n", process_uptime());

    int unproven = 0, proven = 0, admitted = 0, udp_up = 0, tcp_up = 0;
    for (int i = 0; i < n_snap; i++) {
        const SNAP_CLIENT &c = snap[i];
        if (!c.ecc)
            unproven++;
        else if (c.user_id < 0)
            proven++;
        else
            admitted++;
        for (int k = 0; k < c.n_links; k++) {
            // A link with both transports up counts once in each total.
            udp_up += c.links[k].udp_up;
            tcp_up += c.links[k].tcp_up;
        }
    }
    family(o, "braidhub_clients", "gauge",
           "Client records by state: unproven (no device signature yet), proven (signature, key proof "
           "outstanding), admitted.");
    put(o, "braidhub_clients{state=\"unproven\"} %d\nbraidhub_clients{state=\"proven\"} %d\n", unproven, proven);
    put(o, "braidhub_clients{state=\"admitted\"} %d\n", admitted);
    family(o, "braidhub_established_connections", "gauge", "Client link connections carrying traffic, by transport.");
    put(o, "braidhub_established_connections{transport=\"udp\"} %d\n", udp_up);
    put(o, "braidhub_established_connections{transport=\"tcp\"} %d\n", tcp_up);
    family(o, "braidhub_drops_total", "counter", "Packets dropped on the data path, by reason.");
    // Reasons with a count of 0 are written too, so each series exists before its first drop.
    for (int r = 0; r < DROP_REASON_COUNT; r++)
        put(o, "braidhub_drops_total{reason=\"%s\"} %llu\n", drop_name((DROP_REASON)r),
            (unsigned long long)drop_count((DROP_REASON)r));
    family(o, "braidhub_http_connections_open", "gauge", "Connections the status server holds now.");
    put(o, "braidhub_http_connections_open %d\n", http_connections_open());
    family(o, "braidhub_http_connections_refused_total", "counter",
           "Status server connections closed unserved because a limit was reached (per address or in all).");
    put(o, "braidhub_http_connections_refused_total %llu\n", (unsigned long long)http_connections_refused());

    family(o, "braidhub_client_info", "gauge",
           "One series per client record with its tunnel address, protocol "
           "version and user number (-1 until admitted); value 1.");
    for (int i = 0; i < n_snap; i++) {
        const uint8_t *ip = (const uint8_t *)&snap[i].ip;
        put(o, "braidhub_client_info{client=\"%016llx\",ip=\"%d.%d.%d.%d\",version=\"%016llx\",user=\"%d\"} 1\n",
            (unsigned long long)snap[i].id, ip[0], ip[1], ip[2], ip[3], (unsigned long long)snap[i].version,
            snap[i].user_id);
    }
    client_family(o, "braidhub_client_upload_bytes_per_second", "gauge",
                  "Sum of the client's link upload speeds (upload in get?list).",
                  [](const SNAP_CLIENT &c) { return (double)c.upload; });
    client_family(o, "braidhub_client_idle_seconds", "gauge",
                  "Seconds since the client's last accepted ping or response (last_time in get?list).",
                  [](const SNAP_CLIENT &c) { return (double)c.idle_us / 1e6; });
    client_family(o, "braidhub_client_parity_rebuilds_total", "counter", "Packets rebuilt from parity blocks.",
                  [](const SNAP_CLIENT &c) { return (double)c.rebuilt; });
    client_family(o, "braidhub_client_protect_copies_total", "counter",
                  "Second copies sent on a protected lossy link (DOWNSTREAM_PROTECT).",
                  [](const SNAP_CLIENT &c) { return (double)c.protect_copies; });
    client_family(o, "braidhub_client_reorder_late_packets_total", "counter",
                  "Packets that reached the reordering buffer after their place had passed.",
                  [](const SNAP_CLIENT &c) { return (double)c.late; });
    client_family(o, "braidhub_client_reorder_released_late_total", "counter",
                  "Packets the reordering buffer released ahead of a missing one (hold time over, or every "
                  "link past the gap).",
                  [](const SNAP_CLIENT &c) { return (double)c.released_late; });
    client_family(o, "braidhub_client_reorder_skipped_total", "counter",
                  "Sequence numbers the reordering buffer gave up in the gaps those releases closed.",
                  [](const SNAP_CLIENT &c) { return (double)c.skipped; });
    family(o, "braidhub_client_reorder_drops_total", "counter",
           "Packets the reordering buffer dropped: late (arrived after their place, DROP_OUT_OF_ORDER_*), "
           "out_of_order (released out of order, DROP_OUT_OF_ORDER_*), overwritten (displaced in their slot).");
    // The kinds share one metric name and differ by label, so a query can sum them or pick one.
    for (int i = 0; i < n_snap; i++) {
        char l[128];
        client_labels(snap[i], l, sizeof(l));
        put(o, "braidhub_client_reorder_drops_total{%s,kind=\"late\"} %llu\n", l,
            (unsigned long long)snap[i].late_drops);
        put(o, "braidhub_client_reorder_drops_total{%s,kind=\"out_of_order\"} %llu\n", l,
            (unsigned long long)snap[i].out_of_order_drops);
        put(o, "braidhub_client_reorder_drops_total{%s,kind=\"overwritten\"} %llu\n", l,
            (unsigned long long)snap[i].overwritten_drops);
    }

    link_family(o, "braidhub_link_sent_packets_total", "counter", "Tunnel packets sent to the client on this link.",
                [](const SNAP_LINK &l) { return (double)l.tx_packets; });
    link_family(o, "braidhub_link_sent_bytes_total", "counter",
                "Bytes of tunnel packets (IP length) sent to the client on this link.",
                [](const SNAP_LINK &l) { return (double)l.tx_bytes; });
    link_family(o, "braidhub_link_received_packets_total", "counter",
                "Tunnel packets (pings, responses, data, parity) received from the client on this link.",
                [](const SNAP_LINK &l) { return (double)l.rx_packets; });
    link_family(o, "braidhub_link_received_bytes_total", "counter",
                "Bytes of tunnel packets (IP length) received from the client on this link.",
                [](const SNAP_LINK &l) { return (double)l.rx_bytes; });
    // Per transport: the link's labels and a transport label.
    char labels[256];
    family(o, "braidhub_link_established", "gauge", "1 while the link's connection of this transport carries traffic.");
    for (int i = 0; i < n_snap; i++)
        for (int k = 0; k < snap[i].n_links; k++) {
            const SNAP_LINK &l = snap[i].links[k];
            link_labels(snap[i], l, labels, sizeof(labels));
            // Written for both transports even when down: here 0 is a meaningful value.
            put(o, "braidhub_link_established{%s,transport=\"udp\"} %d\n", labels, l.udp_up);
            put(o, "braidhub_link_established{%s,transport=\"tcp\"} %d\n", labels, l.tcp_up);
        }
    family(o, "braidhub_link_round_trip_seconds", "gauge",
           "Last measured round trip of the link's established connection of this transport (ping in get?list).");
    for (int i = 0; i < n_snap; i++)
        for (int k = 0; k < snap[i].n_links; k++) {
            const SNAP_LINK &l = snap[i].links[k];
            link_labels(snap[i], l, labels, sizeof(labels));
            // A transport that is down gets no sample, so an old round trip is not shown as
            // current. 23500 us appears as 0.023500.
            if (l.udp_up)
                put(o, "braidhub_link_round_trip_seconds{%s,transport=\"udp\"} %.6f\n", labels,
                    (double)l.rtt_udp / 1e6);
            if (l.tcp_up)
                put(o, "braidhub_link_round_trip_seconds{%s,transport=\"tcp\"} %.6f\n", labels,
                    (double)l.rtt_tcp / 1e6);
        }
    link_family(o, "braidhub_link_upload_speed_limit_bytes_per_second", "gauge",
                "Rate the server allows itself towards the client on this link (up_lim in get?list).",
                [](const SNAP_LINK &l) { return (double)l.up_lim; });
    link_family(o, "braidhub_link_upload_real_bytes_per_second", "gauge",
                "Rate at which the client reports receiving on this link (up_real in get?list).",
                [](const SNAP_LINK &l) { return (double)l.up_real; });
    // The two loss measures grow by the bytes found missing (the server's own
    // by a third of them, fading three times slower) and fade with the rate
    // measures: both read as bytes lost per second.
    link_family(o, "braidhub_link_reported_drop_bytes_per_second", "gauge",
                "Loss the client reports for its traffic from the server on this link, faded, in bytes per second "
                "(up_drops in get?list).",
                [](const SNAP_LINK &l) { return (double)l.up_drops; });
    link_family(o, "braidhub_link_download_bytes_per_second", "gauge",
                "Rate of the client's traffic received on this link (down_real in get?list).",
                [](const SNAP_LINK &l) { return (double)l.down_real; });
    link_family(o, "braidhub_link_download_drop_bytes_per_second", "gauge",
                "Loss of the client's traffic on this link, from the byte gaps the server sees, faded, in bytes per "
                "second (down_drops in get?list).",
                [](const SNAP_LINK &l) { return (double)l.down_drops; });
}

}  // namespace

// Sends the metrics text without any HTTP header and leaves fd open for the caller to close.
// Returns 1 when all of it was sent; a deadline of 0 means no time limit.
int Write_Metrics(int fd, unsigned long long deadline_ms) {
    // Held during the sending too, because text_buf is refilled as it drains; a second scrape
    // waits here. The main lock is taken inside it, only for the copy, so a slow reader does not
    // hold up the tunnel. Calling this with the main lock held would reverse that order and could
    // deadlock.
    pthread_mutex_lock(&metrics_mutex);
    take_snapshot();
    OUT o = {fd, 0, deadline_ms, 1};
    write_all(&o);
    flush(&o);
    pthread_mutex_unlock(&metrics_mutex);
    return o.ok;
}

namespace {

// Reads the request head (up to the blank line, METRICS_REQUEST_MAX bytes,
// or the deadline).  Its length, or -1 when nothing usable arrived.
int read_request(int fd, char *req, size_t size, uint64_t deadline_ms) {
    size_t n = 0;
    // Leaves one byte for the terminating zero, so at most size - 1 bytes are read.
    while (n + 1 < size) {
        uint64_t now = mono_ms();
        if (now >= deadline_ms) break;
        struct pollfd pf = {fd, POLLIN, 0};
        int r = poll(&pf, 1, (int)(deadline_ms - now));
        // Goes back to compute the remaining time anew; the deadline itself stays put.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t got = recv(fd, req + n, size - 1 - n, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) break;
        n += (size_t)got;
        // Terminated after each piece, since the searches below need a string.
        req[n] = 0;
        // The whole head is searched again each time, so a blank line split between two receives
        // is still found. Bare line feeds are accepted as well.
        if (strstr(req, "\r\n\r\n") || strstr(req, "\n\n")) return (int)n;
    }
    // Reached when the time is up, the peer stopped sending, the buffer is full or an error came.
    // A peer that sends "GET /metrics HTTP/1.0\n" and then shuts down its sending side still gets
    // its answer.
    req[n] = 0;
    return strchr(req, '\n') ? (int)n : -1;  // a whole request line at least
}

// Sends a short error reply; a failed send needs no handling, as the caller closes the connection
// next. `status` has to be short enough for the header to fit in head, because n is used as the
// length to send.
void answer(int fd, const char *status, const char *body, uint64_t deadline_ms) {
    char head[256];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.0 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", status);
    if (send_all(fd, head, (size_t)n, deadline_ms)) send_all(fd, body, strlen(body), deadline_ms);
}

// The outer loop builds the listening socket, the inner one serves connections one after another
// on this thread. A slow peer therefore delays the next one, which is why each connection has a
// deadline.
void *Thread_Metrics_Listen(void *) {
    int reported = 0;
    for (;;) {
        int sock = -1;
        if (CreateAndBind(SERVER_METRICS_ADDR, SERVER_METRICS_PORT, &sock, SOCK_STREAM) != 0 ||
            listen(sock, METRICS_LISTEN_BACKLOG) != 0) {
            // Saved first, because close may overwrite errno before the messages use it.
            int err = errno;
            if (sock >= 0) close(sock);
            // Standard error gets one line per run of failures, the log one per attempt. A
            // successful listen resets the flag, so a later outage is announced again.
            if (!reported) {
                const uint8_t *a = (const uint8_t *)&SERVER_METRICS_ADDR;
                fprintf(stderr, "braidhub: SERVER_METRICS %d.%d.%d.%d:%d: cannot listen: %s; retrying every 2 s\n",
                        a[0], a[1], a[2], a[3], SERVER_METRICS_PORT, strerror(err));
                reported = 1;
            }
            Log(1, "metrics: can't listen - %s\n", strerror(err));
            sleep(2);
            continue;
        }
        reported = 0;
        for (;;) {
            int fd = accept(sock, nullptr, nullptr);
            if (fd < 0) {
                // These concern a signal or the one connection being accepted; the listening
                // socket is still good.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                Log(1, "metrics: accept failed - %s\n", strerror(errno));
                // After other errors the socket is given up, and the outer loop builds a new one
                // after a second's pause.
                close(sock);
                break;
            }
            Serve_Metrics_Connection(fd);
        }
        sleep(1);
    }
    return nullptr;
}

}  // namespace

// Takes over fd and closes it on each path, so the caller must not use it afterwards.
void Serve_Metrics_Connection(int fd) {
    // One deadline covers both the request and the answer: time spent on a slow request is missing
    // for the sending.
    uint64_t deadline = mono_ms() + METRICS_DEADLINE_MS;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char req[METRICS_REQUEST_MAX];
    // Without a complete request line there is nothing to answer, so the connection is closed
    // silently.
    if (read_request(fd, req, sizeof(req), deadline) < 0) {
        close(fd);
        return;
    }
    // In the path test below, req[12] is the character right after "GET /metrics" (4 + 8
    // characters). It must end the path: "/metrics?x=1" is served, "/metricsfoo" gets 404.
    if (strncmp(req, "GET ", 4) != 0) {
        answer(fd, "400 Bad Request", "only GET /metrics is served here\n", deadline);
    } else if (strncmp(req + 4, "/metrics", 8) != 0 ||
               (req[12] != ' ' && req[12] != '?' && req[12] != '\r' && req[12] != '\n')) {
        answer(fd, "404 Not Found", "only GET /metrics is served here\n", deadline);
    } else {
        // Carries no Content-Length, since the text is formatted while it is being sent; the close
        // of the connection marks its end.
        static const char head[] =
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n\r\n";
        // sizeof counts the terminating zero, which must not go out. Once this header is sent the
        // status can no longer change, so the result of Write_Metrics is not used.
        if (send_all(fd, head, sizeof(head) - 1, deadline)) Write_Metrics(fd, deadline);
    }
    close(fd);
}

void Start_Metrics_Server() {
    // A port outside 1 to 65535 turns the metrics listener off.
    if (SERVER_METRICS_PORT <= 0 || SERVER_METRICS_PORT > 65535) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins the thread, so it is detached and runs until the process ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, Thread_Metrics_Listen, nullptr) != 0) Log(1, "metrics: can't start thread\n");
    pthread_attr_destroy(&attr);
}
