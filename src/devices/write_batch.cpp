// Per-descriptor write queues, drained in bursts by the threads that fill them.
#include "devices/write_batch.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/qln_tun.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

// A ring of WRITE_QUEUE_SLOTS packets.  Entries head .. head + count - 1 are
// waiting; a drainer takes the ones present when it starts and frees their
// slots only after writing them, so adders never overwrite a slot in flight.
struct WRITE_QUEUE {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;        // head, count and the slots' ownership
    pthread_mutex_t drain_m = PTHREAD_MUTEX_INITIALIZER;  // one drainer at a time: the order of the writes
    // Set (atomically) by a flush that found the queue being drained and left
    // its packets to the drainer; cleared by a drainer as it takes the
    // queue's packets.
    int more = 0;
    int head = 0, count = 0;
    int fd = -1;
    WRITE_QUEUE_WRITER writer = nullptr;      // set once, before the first packet is queued
    struct WRITE_DRAINER *drainer = nullptr;  // the queue's own drainer thread, if started
    int len[WRITE_QUEUE_SLOTS];
    uint64_t seq[WRITE_QUEUE_SLOTS];  // process-wide order of the adds, to merge several queues
    uint64_t *pkts[WRITE_QUEUE_SLOTS];
    uint64_t *bytes[WRITE_QUEUE_SLOTS];
    uint8_t slot[WRITE_QUEUE_SLOTS][WRITE_BATCH_SLOT_LEN];
};

static WRITE_QUEUE *queues[WRITE_QUEUE_MAX_FD];
static pthread_mutex_t queues_m = PTHREAD_MUTEX_INITIALIZER;  // making a queue
static int queues_on = 0;                                     // set once, by the first Write_Batch_Open
static thread_local WRITE_BATCH *current_batch = nullptr;
static uint64_t write_seq = 0;  // numbers the adds of the whole process

// AIO_MODE 0 asks for plain blocking writes, made at once.
int Write_Queues_In_Use() { return AIO_MODE && __atomic_load_n(&queues_on, __ATOMIC_ACQUIRE); }

static WRITE_QUEUE *queue_of(int fd, bool make) {
    if (fd < 0 || fd >= WRITE_QUEUE_MAX_FD) return nullptr;
    WRITE_QUEUE *q = __atomic_load_n(&queues[fd], __ATOMIC_ACQUIRE);
    if (q || !make) return q;
    pthread_mutex_lock(&queues_m);
    q = queues[fd];
    if (!q) {
        q = new WRITE_QUEUE();
        q->fd = fd;
        __atomic_store_n(&queues[fd], q, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&queues_m);
    return q;
}

// Is fd one of the local devices, whose write time is counted?
static bool local_device(int fd) { return fd == tun_fd || fd == tap_fd || fd == nat_fd; }

// Hands the n packets from slot head on to the queue's own writer, which
// writes them all; they count as written.
static void write_with(WRITE_QUEUE *q, WRITE_QUEUE_WRITER writer, int head, int n) {
    uint8_t *pkt[WRITE_QUEUE_SLOTS] = {};
    int len[WRITE_QUEUE_SLOTS] = {};
    for (int k = 0; k < n; k++) {
        const int i = (head + k) % WRITE_QUEUE_SLOTS;
        pkt[k] = q->slot[i];
        len[k] = q->len[i];
    }
    writer(q->fd, pkt, len, n);
    for (int k = 0; k < n; k++) {
        const int i = (head + k) % WRITE_QUEUE_SLOTS;
        if (q->pkts[i]) __atomic_add_fetch(q->pkts[i], 1, __ATOMIC_RELAXED);
        if (q->bytes[i]) __atomic_add_fetch(q->bytes[i], (uint64_t)q->len[i], __ATOMIC_RELAXED);
    }
}

// One queued packet onto its device.  A device that has no room for now
// (EAGAIN, ENOBUFS) is waited for, a bounded number of times, before the
// packet is given up; a signal is no failure.  A packet device takes a
// datagram whole or not at all, so a write is never resumed part way.
static bool write_slot(WRITE_QUEUE *q, int i) {
    for (int waits = 0;;) {
        ssize_t w = ::write(q->fd, q->slot[i], (size_t)q->len[i]);
        if (w == q->len[i]) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == ENOBUFS) && waits++ < WRITE_ROOM_WAITS) {
            struct pollfd p = {q->fd, POLLOUT, 0};
            poll(&p, 1, WRITE_ROOM_WAIT_MS);
            continue;
        }
        return false;
    }
    if (q->pkts[i]) __atomic_add_fetch(q->pkts[i], 1, __ATOMIC_RELAXED);
    if (q->bytes[i]) __atomic_add_fetch(q->bytes[i], (uint64_t)q->len[i], __ATOMIC_RELAXED);
    return true;
}

// Drains the n queues qs together: the packets present when it starts leave
// in the order they were added, across the queues (a burst spread over
// several links goes out in the order it was made, not link by link).  The
// drainers' locks are taken in descriptor order, so two threads draining
// overlapping sets cannot block each other for good.  Returns the writes made.
// try_only (one queue): -1 at once when another thread is draining it.
static int drain_set(WRITE_QUEUE **qs, int n, bool try_only = false) {
    for (int a = 1; a < n; a++)  // insertion sort by descriptor: n is small
        for (int b = a; b > 0 && qs[b - 1]->fd > qs[b]->fd; b--) {
            WRITE_QUEUE *x = qs[b];
            qs[b] = qs[b - 1];
            qs[b - 1] = x;
        }
    int head[WRITE_BATCH_TOUCHED], count[WRITE_BATCH_TOUCHED], done[WRITE_BATCH_TOUCHED];
    int total = 0;
    for (int k = 0; k < n; k++) {
        if (try_only && n == 1) {
            if (pthread_mutex_trylock(&qs[k]->drain_m) != 0) return -1;
        } else {
            pthread_mutex_lock(&qs[k]->drain_m);
        }
        // Whatever a flush left to us is in the queue by now: this pass takes it.
        __atomic_store_n(&qs[k]->more, 0, __ATOMIC_SEQ_CST);
        pthread_mutex_lock(&qs[k]->m);
        head[k] = qs[k]->head;
        count[k] = qs[k]->count;
        pthread_mutex_unlock(&qs[k]->m);
        done[k] = 0;
        total += count[k];
    }
    uint64_t local_us = 0;
    for (int w = 0; w < total;) {
        int pick = -1;
        uint64_t best = 0;
        for (int k = 0; k < n; k++) {
            if (done[k] == count[k]) continue;
            const uint64_t s = qs[k]->seq[(head[k] + done[k]) % WRITE_QUEUE_SLOTS];
            if (pick < 0 || s < best) pick = k, best = s;
        }
        WRITE_QUEUE *q = qs[pick];
        const int i = (head[pick] + done[pick]) % WRITE_QUEUE_SLOTS;
        // A queue with a writer of its own leaves as one run, where its
        // oldest packet comes in the order.
        WRITE_QUEUE_WRITER writer = __atomic_load_n(&q->writer, __ATOMIC_ACQUIRE);
        const int run = writer ? count[pick] - done[pick] : 1;
        const bool timed = local_device(q->fd);
        const uint64_t start = timed ? microtime() : 0;
        if (writer)
            write_with(q, writer, i, run);
        else
            write_slot(q, i);
        if (timed) local_us += microtime() - start;
        done[pick] += run;
        w += run;
    }
    for (int k = n - 1; k >= 0; k--) {
        WRITE_QUEUE *q = qs[k];
        if (count[k]) {
            pthread_mutex_lock(&q->m);
            q->head = (q->head + count[k]) % WRITE_QUEUE_SLOTS;
            q->count -= count[k];
            pthread_mutex_unlock(&q->m);
        }
        pthread_mutex_unlock(&q->drain_m);
    }
    if (local_us) Count_Local_Write_Time(local_us);
    return total;
}

// The passes a flush left to whoever drains q: while one was left, drain
// again, unless another thread has the queue by now (it takes them).
static int drain_left(WRITE_QUEUE *q) {
    int total = 0;
    while (__atomic_load_n(&q->more, __ATOMIC_SEQ_CST)) {
        const int r = drain_set(&q, 1, true);
        if (r < 0) break;
        total += r;
    }
    return total;
}

// Drains the queues qs, waiting for another drainer of any of them to finish,
// then whatever flushes left to this drainer meanwhile.
static int drain_all(WRITE_QUEUE **qs, int n) {
    int total = drain_set(qs, n);
    for (int k = 0; k < n; k++) total += drain_left(qs[k]);
    return total;
}

static int drain(WRITE_QUEUE *q) { return drain_all(&q, 1); }

// A flush of one queue does not wait for a thread that is draining it
// already: it leaves its packets (queued before the mark is set) to that
// thread, which drains once more when it is done, and goes back to its own
// work.  The packets keep their order; they leave one pass later.
static int drain_or_leave(WRITE_QUEUE *q) {
    __atomic_store_n(&q->more, 1, __ATOMIC_SEQ_CST);
    return drain_left(q);
}

int Write_Queue_Drain(int fd) {
    WRITE_QUEUE *q = queue_of(fd, false);
    return q ? drain(q) : 0;
}

void Write_Queue_Set_Writer(int fd, WRITE_QUEUE_WRITER w) {
    WRITE_QUEUE *q = queue_of(fd, true);
    if (q) __atomic_store_n(&q->writer, w, __ATOMIC_RELEASE);
}

// A queue's own drainer thread.  pending is set by whoever queued packets
// and cleared by the thread as it starts a drain, so a wake-up that comes
// during a drain brings another pass and none is missed.
struct WRITE_DRAINER {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    int pending = 0;  // under m
    int waiting = 0;  // under m: the thread sleeps on c
    int stop = 0;     // under m
    pthread_t thread;
    WRITE_QUEUE *q = nullptr;
};

static void *drainer_thread(void *arg) {
    WRITE_DRAINER *d = (WRITE_DRAINER *)arg;
    for (;;) {
        pthread_mutex_lock(&d->m);
        while (!d->pending && !d->stop) {
            d->waiting = 1;
            pthread_cond_wait(&d->c, &d->m);
            d->waiting = 0;
        }
        const int stop = d->stop;
        d->pending = 0;
        pthread_mutex_unlock(&d->m);
        drain(d->q);
        if (stop) return nullptr;  // what was queued before the stop has been written
    }
}

// Hands q to its drainer thread, if it has one: true when it did.  A thread
// that has not yet taken up the last wake-up (a loaded machine has not given
// it a core since) is not waited for: the caller drains itself, as without
// a drainer, so that packets do not pile up behind a sleeping thread and
// then leave in one rush that overflows the device's far end.
static bool wake_drainer(WRITE_QUEUE *q) {
    WRITE_DRAINER *d = __atomic_load_n(&q->drainer, __ATOMIC_ACQUIRE);
    if (!d) return false;
    pthread_mutex_lock(&q->m);
    const int queued = q->count;
    pthread_mutex_unlock(&q->m);
    pthread_mutex_lock(&d->m);
    const int behind = d->pending;
    // A few packets for a sleeping thread are not worth its wake-up.
    const bool hand_over = !behind && (!d->waiting || queued >= WRITE_DRAINER_MIN_BURST);
    if (hand_over) {
        d->pending = 1;
        if (d->waiting) pthread_cond_signal(&d->c);
    }
    pthread_mutex_unlock(&d->m);
    return hand_over;
}

int Write_Queue_Start_Drainer(int fd, const char *name) {
    WRITE_QUEUE *q = queue_of(fd, true);
    if (!q || q->drainer) return 0;
    WRITE_DRAINER *d = new WRITE_DRAINER();
    d->q = q;
    if (pthread_create(&d->thread, nullptr, drainer_thread, d) != 0) {
        delete d;
        return 0;
    }
    if (name) pthread_setname_np(d->thread, name);
    __atomic_store_n(&q->drainer, d, __ATOMIC_RELEASE);
    return 1;
}

void Write_Queue_Stop_Drainer(int fd) {
    WRITE_QUEUE *q = queue_of(fd, false);
    WRITE_DRAINER *d = q ? __atomic_exchange_n(&q->drainer, nullptr, __ATOMIC_ACQ_REL) : nullptr;
    if (!d) return;
    pthread_mutex_lock(&d->m);
    d->stop = 1;
    pthread_cond_signal(&d->c);
    pthread_mutex_unlock(&d->m);
    pthread_join(d->thread, nullptr);
    delete d;
    drain(q);  // anything queued while the thread was ending
}

void Write_Queue_Discard(int fd) {
    WRITE_QUEUE *q = queue_of(fd, false);
    if (!q) return;
    pthread_mutex_lock(&q->m);
    q->head = (q->head + q->count) % WRITE_QUEUE_SLOTS;
    q->count = 0;
    pthread_mutex_unlock(&q->m);
}

void Write_Batch_Open(WRITE_BATCH *b) {
    if (current_batch && current_batch != b) Write_Batch_Flush();
    current_batch = b;
    if (b) {
        b->n_touched = 0;
        __atomic_store_n(&queues_on, 1, __ATOMIC_RELEASE);
    }
}

WRITE_BATCH *Write_Batch_Current() { return current_batch; }

int Write_Batch_Add(int fd, const uint8_t *buf, int len, uint64_t *pkts, uint64_t *bytes) {
    if (!Write_Queues_In_Use() || len <= 0 || len > WRITE_BATCH_SLOT_LEN) return 0;
    WRITE_QUEUE *q = queue_of(fd, true);
    if (!q) return 0;
    pthread_mutex_lock(&q->m);
    while (q->count == WRITE_QUEUE_SLOTS) {
        pthread_mutex_unlock(&q->m);
        drain(q);
        pthread_mutex_lock(&q->m);
    }
    const int i = (q->head + q->count) % WRITE_QUEUE_SLOTS;
    q->len[i] = len;
    q->seq[i] = __atomic_add_fetch(&write_seq, 1, __ATOMIC_RELAXED);
    q->pkts[i] = pkts;
    q->bytes[i] = bytes;
    // memmove, not memcpy: knowing the length bounded by the slot, the
    // compiler inlines memcpy as a string instruction that is slower than the
    // library's copy for packets of a few hundred bytes and more.
    memmove(q->slot[i], buf, (size_t)len);
    q->count++;
    pthread_mutex_unlock(&q->m);

    WRITE_BATCH *b = current_batch;
    if (!b) {
        if (!wake_drainer(q)) drain(q);
        return 1;
    }
    for (int k = 0; k < b->n_touched; k++)
        if (b->touched[k] == fd) return 1;
    if (b->n_touched == WRITE_BATCH_TOUCHED) {
        if (!wake_drainer(q)) drain(q);
    } else
        b->touched[b->n_touched++] = fd;
    return 1;
}

int Write_Batch_Flush() {
    WRITE_BATCH *b = current_batch;
    if (!b) return 0;
    WRITE_QUEUE *qs[WRITE_BATCH_TOUCHED];
    int m = 0;
    for (int k = 0; k < b->n_touched; k++)
        if (WRITE_QUEUE *q = queue_of(b->touched[k], false))
            if (!wake_drainer(q)) qs[m++] = q;
    b->n_touched = 0;
    const int n = m == 1 ? drain_or_leave(qs[0]) : m ? drain_all(qs, m) : 0;
    if (n) b->flushes++;
    return n;
}
