// Reordering buffer: placement, in-order release, expiry and thread retirement.
// Every function runs under the main lock.
#include "bonding/sort_packets.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "runtime/drops.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

int max_sort_packets = 0;

#define SORT_MASK (MAX_SORT_DATA - 1)
static_assert((MAX_SORT_DATA & SORT_MASK) == 0, "ring size must be a power of two");
static_assert(MAX_SORT_THREADS == 32, "thread number is the low 5 bits");

typedef long long ll;

// Trace lines go to the debug file only while it is open; the macro keeps the
// call, and its arguments, off the path while it is not.
__attribute__((format(printf, 1, 2))) static void sort_trace_to_file(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(DEBUG_F, format, ap);
    va_end(ap);
}
#define sort_trace(...) (DEBUG_F ? sort_trace_to_file(__VA_ARGS__) : (void)0)

static inline void sort_deliver(uint8_t *buf, int len, int is_tap) { write_tap(is_tap ? tap_fd : tun_fd, buf, len); }

// TCP (6) and UDP (17) packets that lost their place may be dropped by setting;
// anything else (protocol 0: not dissected) is always delivered.
static inline int drop_out_of_order(int proto) {
    return (proto == 6 && DROP_OUT_OF_ORDER_TCP) || (proto == 17 && DROP_OUT_OF_ORDER_UDP);
}

SORT_PACKETS::THREAD::DATA::DATA()
    : seq(0), gsq(0), len(0), link(0), buf(nullptr), ts(0), send_time(0), is_tap(0), proto(0) {
    COUNT_SORT_DATA++;
}

SORT_PACKETS::THREAD::DATA::~DATA() {
    if (buf) {
        free(buf);
        buf = nullptr;
        COUNT_SORT_DATA_BUF--;
    }
    COUNT_SORT_DATA--;
}

SORT_PACKETS::THREAD::THREAD()
    : last_ts(microtime()), cnt_sort(0), sent_sort_seq(0), latest_sort_seq(0), remote_seq(0) {
    memset(last_seq, 0, sizeof(last_seq));
    memset(last_seq_ts, 0, sizeof(last_seq_ts));
    COUNT_SORT_THREADS++;
}

SORT_PACKETS::THREAD::~THREAD() {
    // Through del so that the stored packets leave max_sort_packets too.
    for (int i = 0; i < MAX_SORT_DATA; i++)
        if (data[i].buf) del(i);
    COUNT_SORT_THREADS--;
}

void SORT_PACKETS::THREAD::del(int index) {
    if (index < 0 || index > SORT_MASK) return;
    DATA &d = data[index];
    // Only an occupied slot is counted in cnt_sort and max_sort_packets.
    if (d.buf) {
        free(d.buf);
        COUNT_SORT_DATA_BUF--;
        if (cnt_sort) cnt_sort--;
        if (max_sort_packets > 0) max_sort_packets--;
    }
    d.len = 0;
    d.buf = nullptr;
}

SORT_PACKETS::SORT_PACKETS()
    : released_late(0), skipped(0), late_packets(0), late_drops(0), out_of_order_drops(0), overwritten_drops(0) {
    for (int i = 0; i < MAX_SORT_THREADS; i++) threads[i] = nullptr;
    COUNT_SORT++;
}

SORT_PACKETS::~SORT_PACKETS() {
    COUNT_SORT--;
    for (int i = 0; i < MAX_SORT_THREADS; i++) {
        delete threads[i];
        threads[i] = nullptr;
    }
}

SORT_PACKETS::THREAD *SORT_PACKETS::get_thread(int thread_id) {
    THREAD *&t = threads[thread_id & (MAX_SORT_THREADS - 1)];
    if (!t) t = new (std::nothrow) THREAD();
    return t;
}

int SORT_PACKETS::write_sort(uint8_t *buf, int len, int thread_id, uint16_t thread_seq, uint64_t ts, int is_tap,
                             int proto, int link_index, uint64_t gsq, uint64_t now) {
    if (len < 1) return 0;
    const uint64_t ct = now ? now : microtime();
    if (thread_id == INVALID_THREAD_ID || max_sort_packets > MAX_SORT_PACKETS) {
        sort_deliver(buf, len, is_tap);
        return len;
    }
    int tn = thread_id & (MAX_SORT_THREADS - 1);
    THREAD *t = get_thread(tn);
    if (!t) {
        sort_deliver(buf, len, is_tap);
        return len;
    }

    // A fresh thread takes its first sequence as it stands.  Widened against
    // the empty base 0, a first sequence of 32768 or more would land just
    // below 2^64, where widening against the base keeps wrapping (base + half
    // overflows) and the thread would fall out of order every 65536 packets.
    uint64_t sort_seq = (t->latest_sort_seq == 0 && t->sent_sort_seq == 0 && t->cnt_sort == 0)
                            ? (uint64_t)thread_seq
                            : apply_bits_16(thread_seq, t->latest_sort_seq);
    t->latest_sort_seq = sort_seq;
    t->last_ts = ct;
    if (link_index >= 0 && link_index < MAX_LINKS) {
        t->last_seq[link_index] = sort_seq;
        t->last_seq_ts[link_index] = ts;
    }
    sort_trace("got (%d) %lld / %lld / %lld\n", tn, (ll)sort_seq, (ll)t->sent_sort_seq, (ll)(ct - ts));

    // First packet of the thread, or the sender restarted far away from where
    // we are while nothing waits: take it as the new base.
    if (t->cnt_sort == 0 && (t->sent_sort_seq == 0 || sort_seq + MAX_SORT_DATA < t->sent_sort_seq ||
                             t->sent_sort_seq + MAX_SORT_DATA < sort_seq)) {
        sort_deliver(buf, len, is_tap);
        t->sent_sort_seq = sort_seq;
        sort_trace("set sort seq 1 (%lld)\n", (ll)t->sent_sort_seq);
        return len;
    }

    if (sort_seq == t->sent_sort_seq) return drop(DROP_SORT_REPEAT, len);  // second copy of the last delivered one

    uint64_t send_time = ts + PACKETS_MANDATORY_DELAY;
    if (sort_seq == t->sent_sort_seq + 1 && ct >= send_time) {
        sort_trace("write (%d) %lld inorder\n", tn, (ll)sort_seq);
        sort_deliver(buf, len, is_tap);
        t->sent_sort_seq = sort_seq;
        if (t->cnt_sort) flush_sort(tn, 0);
        return len;
    }

    if (sort_seq < t->sent_sort_seq) {  // late: its place has gone
        late_packets++;
        if (drop_out_of_order(proto)) {
            late_drops++;
            return drop(DROP_LATE, len);
        }
        sort_trace("write (%d) %lld old\n", tn, (ll)sort_seq);
        sort_deliver(buf, len, is_tap);
        return len;
    }

    // Ahead of a gap (or next in order but not yet due): store.
    int slot = (int)(sort_seq & SORT_MASK);
    THREAD::DATA &d = t->data[slot];
    if (d.buf) {
        sort_trace("drop old (%d) %lld\n", tn, (ll)d.seq);
        drop(DROP_SORT_OVERWRITTEN);
        t->del(slot);
        overwritten_drops++;
    }
    sort_trace("store (%d) %lld\n", tn, (ll)sort_seq);
    uint8_t *copy = (uint8_t *)malloc((size_t)len);
    if (!copy) {
        sort_deliver(buf, len, is_tap);
        return len;
    }
    memcpy(copy, buf, (size_t)len);
    d.buf = copy;
    d.len = len;
    d.seq = sort_seq;
    d.link = link_index;
    d.gsq = gsq;
    d.is_tap = (uint16_t)(is_tap ? 1 : 0);
    d.ts = ct + (proto == 6 ? FLUSH_SORT_ADD_TIME_TCP : FLUSH_SORT_ADD_TIME_UDP) + PACKETS_MANDATORY_DELAY;
    d.proto = (uint16_t)proto;
    d.send_time = send_time;
    COUNT_SORT_DATA_BUF++;
    t->cnt_sort++;
    max_sort_packets++;
    return 0;
}

int SORT_PACKETS::flush_sort(int thread_id, int max_pkts) {
    int n = max_pkts < 1 ? MAX_SORT_DATA : max_pkts;
    int tn = thread_id & (MAX_SORT_THREADS - 1);
    THREAD *t = threads[tn];
    if (!t) return 0;
    uint64_t now = microtime();
    int count = 0;
    for (;;) {
        int slot = (int)((t->sent_sort_seq + 1) & SORT_MASK);
        THREAD::DATA &d = t->data[slot];
        if (!d.buf || n <= 0 || d.seq != t->sent_sort_seq + 1 || d.send_time > now) break;
        sort_trace("write (%d) %lld flush\n", tn, (ll)d.seq);
        sort_deliver(d.buf, d.len, d.is_tap);
        t->sent_sort_seq = d.seq;
        t->del(slot);
        count++;
        n--;
    }
    return count;
}

void SORT_PACKETS::flush_expired(int n_links, const float *link_hold) {
    uint64_t now = microtime();
    if (n_links > MAX_LINKS) n_links = MAX_LINKS;
    if (!link_hold) n_links = 0;
    int r = rand() % MAX_SORT_THREADS;  // no thread always goes first
    for (int k = 0; k < MAX_SORT_THREADS; k++) {
        int tn = (r + k) & (MAX_SORT_THREADS - 1);
        THREAD *t = threads[tn];
        if (!t) continue;
        if (t->cnt_sort == 0) {
            if (t->last_ts + PING_TIMEOUT < now) {
                delete t;
                threads[tn] = nullptr;
            }
            continue;
        }

        // Hold time from the delays of the links this thread used lately, and
        // the sequence every one of them has moved (16 packets) past.
        uint64_t max_delay = FLUSH_SORT_DELAY_MIN;
        uint64_t seq_trim = 0;
        int have_trim = 0;
        for (int i = 0; i < n_links; i++) {
            if (t->last_seq_ts[i] + FLUSH_SORT_DELAY_MAX < now) continue;
            if (link_hold[i] > (float)max_delay) max_delay = (uint64_t)link_hold[i];
            if (!have_trim || t->last_seq[i] < seq_trim) seq_trim = t->last_seq[i];
            have_trim = 1;
        }
        // A thread's first sixteen sequences have no such margin below them:
        // a first flight spread over links of unequal delay would be handed
        // out at the fast link's sequence, ahead of the slow link's earlier
        // packets.  Until every link is 16 past the thread's start the hold
        // time alone releases.
        seq_trim = seq_trim > 16 ? seq_trim - 16 : 0;
        if (max_delay > FLUSH_SORT_DELAY_MAX) max_delay = FLUSH_SORT_DELAY_MAX;

        int min_slot = -1;
        for (int i = 0; i < MAX_SORT_DATA; i++)
            if (t->data[i].buf && (min_slot < 0 || t->data[i].seq < t->data[min_slot].seq)) min_slot = i;
        if (min_slot < 0) continue;
        uint64_t min_seq = t->data[min_slot].seq;
        const THREAD::DATA &first = t->data[min_seq & SORT_MASK];
        if (!first.buf || first.send_time > now) continue;

        // Released in sequence order only: the walk stops at the first stored
        // packet that may still wait.  Each packet's wait runs from its own
        // arrival, so one that came early over a fast link expires before
        // earlier ones that came later over a slower link; releasing it ahead
        // of them would hand the flow out of order, which the receiver's TCP
        // reads as loss.  It leaves with them once they are due too.
        for (int j = 0; j < MAX_SORT_DATA; j++) {
            int slot = (int)((min_seq + (uint64_t)j) & SORT_MASK);
            THREAD::DATA &d = t->data[slot];
            if (!d.buf) continue;
            if (d.send_time > now || !(d.seq < seq_trim || d.ts + max_delay < now)) break;
            released_late++;
            if (d.seq > t->sent_sort_seq + 1) skipped += d.seq - t->sent_sort_seq - 1;
            if (d.seq > t->sent_sort_seq) t->sent_sort_seq = d.seq;
            sort_trace("write (%d) %lld expired (%lld of %lld) (%lld/%lld)\n", tn, (ll)d.seq, (ll)(now - d.ts),
                       (ll)max_delay, (ll)d.seq, (ll)seq_trim);
            if (drop_out_of_order(d.proto)) {
                drop(DROP_OUT_OF_ORDER);
                out_of_order_drops++;
            } else {
                sort_deliver(d.buf, d.len, d.is_tap);
            }
            t->del(slot);
        }
        if (t->cnt_sort) flush_sort(tn, 0);
    }
}
