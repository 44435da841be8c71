// Loss, delay and jitter per link and direction.
#include "peer_impair.h"

#include <stdlib.h>
#include <string.h>

// Loses or delays packets: a submitted packet is dropped by a random draw, passed straight on, or
// copied into a ring and popped from its head once due. Due times never decrease from head to
// tail, so checking the head alone is enough.
static uint64_t next_rand(PEER_IMPAIR_QUEUE *q) {
    uint64_t x = q->rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    q->rng = x;
    return x;
}

void Impair_Init(PEER_IMPAIR_QUEUE *q, uint64_t seed) {
    memset(q, 0, sizeof(*q));
    // Xorshift maps zero to zero, so a zero seed would make every draw 0.
    q->rng = seed ? seed : 0x9E3779B97F4A7C15ULL;
}

int Impair_Submit(PEER_IMPAIR_QUEUE *q, const PEER_IMPAIR_CFG *cfg, uint64_t now, const uint8_t *buf, int len) {
    // Loss in parts per million, so fractions of a percent work.
    if (cfg->loss_pct > 0 && (next_rand(q) % 1000000) < (uint64_t)(cfg->loss_pct * 10000.0f)) return IMPAIR_DROP;
    uint64_t delay = cfg->delay_us;
    if (cfg->jitter_us) delay += next_rand(q) % (cfg->jitter_us + 1);
    // Even without delay, a packet must queue behind waiting ones or it would overtake them.
    if (delay == 0 && q->count == 0) return IMPAIR_PASS;
    return Impair_Hold(q, now + delay, buf, len);
}

uint64_t Impair_Leaves_At(const PEER_IMPAIR_QUEUE *q, uint64_t due) {
    return q->count && due < q->last_due ? q->last_due : due;
}

int Impair_Hold(PEER_IMPAIR_QUEUE *q, uint64_t due, const uint8_t *buf, int len) {
    if (q->count >= PEER_IMPAIR_MAX) return IMPAIR_FULL;
    // malloc(0) may return null, which would look like a full queue.
    uint8_t *copy = (uint8_t *)malloc(len > 0 ? len : 1);
    if (!copy) return IMPAIR_FULL;
    memcpy(copy, buf, len);
    // With last_due 25000, a packet drawn for 22000 also leaves at 25000.
    if (due < q->last_due) due = q->last_due;
    q->last_due = due;
    PEER_DELAYED &d = q->ring[(q->head + q->count) % PEER_IMPAIR_MAX];
    d.due = due;
    d.len = len;
    d.buf = copy;
    q->count++;
    return IMPAIR_QUEUED;
}

uint8_t *Impair_Pop_Due(PEER_IMPAIR_QUEUE *q, uint64_t now, int *len) {
    if (!q->count) return nullptr;
    PEER_DELAYED &d = q->ring[q->head];
    if (d.due > now) return nullptr;
    // The check above ensures due <= now, so this unsigned difference cannot wrap.
    if (now - d.due >= PEER_IMPAIR_LATE_US) q->late++;
    uint8_t *b = d.buf;
    *len = d.len;
    d.buf = nullptr;
    q->head = (q->head + 1) % PEER_IMPAIR_MAX;
    q->count--;
    return b;
}

uint64_t Impair_Next_Due(const PEER_IMPAIR_QUEUE *q) { return q->count ? q->ring[q->head].due : 0; }

void Impair_Clear(PEER_IMPAIR_QUEUE *q) {
    while (q->count) {
        free(q->ring[q->head].buf);
        q->ring[q->head].buf = nullptr;
        q->head = (q->head + 1) % PEER_IMPAIR_MAX;
        q->count--;
    }
}
