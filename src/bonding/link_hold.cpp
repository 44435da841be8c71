// Per-link store of held packets: a ring in arrival order.
#include "bonding/link_hold.h"

#include <stdlib.h>
#include <string.h>

// Packets enter at the tail and leave at the head: Hold_Push sets only due and len in the slot it
// returns, Hold_Due peeks without removing, and Hold_Pop advances. The ring pointer must start out
// null, as it decides whether to allocate.
HELD_PKT *Hold_Push(LINK_HOLD *h, uint64_t due, int len, HELD_PKT *evicted, int *evicted_out) {
    *evicted_out = 0;
    if (len <= 0 || len > HOLD_MAX_PKT) return nullptr;
    if (!h->ring) {
        h->ring = static_cast<HELD_PKT *>(malloc(sizeof(HELD_PKT) * HOLD_SLOTS));
        if (!h->ring) return nullptr;
        h->head = h->count = 0;
        h->bytes = 0;
    }
    if (h->count == HOLD_SLOTS) {
        // Copied out because the new packet reuses this very slot: with head 5, popping gives head
        // 6, count 255, and (6 + 255) % 256 is 5.
        memcpy(evicted, &h->ring[h->head], sizeof(*evicted));
        *evicted_out = 1;
        Hold_Pop(h);
    }
    if (h->count > 0) {
        const HELD_PKT &last = h->ring[(h->head + h->count - 1) % HOLD_SLOTS];
        // With the last due at 5000, a new 4200 becomes 5000, so due times never fall from head to
        // tail.
        if (due < last.due) due = last.due;  // in order: never ahead of one held before
    }
    HELD_PKT *e = &h->ring[(h->head + h->count) % HOLD_SLOTS];
    e->due = due;
    e->len = len;
    h->count++;
    h->bytes += (uint64_t)len;
    return e;
}

HELD_PKT *Hold_Due(LINK_HOLD *h, uint64_t ct) {
    if (!h->ring || h->count == 0) return nullptr;
    HELD_PKT *e = &h->ring[h->head];
    // Checking the head suffices, since no later entry is due sooner.
    return e->due <= ct ? e : nullptr;
}

void Hold_Pop(LINK_HOLD *h) {
    if (!h->ring || h->count == 0) return;
    const int len = h->ring[h->head].len;
    // Stops at 0, as the unsigned subtraction would otherwise wrap.
    h->bytes = h->bytes > (uint64_t)len ? h->bytes - (uint64_t)len : 0;
    h->head = (h->head + 1) % HOLD_SLOTS;
    h->count--;
}

uint64_t Hold_Wait(const LINK_HOLD *h, uint64_t ct) {
    if (!h->ring || h->count == 0) return 0;
    // The newest entry has the latest due time.
    const uint64_t due = h->ring[(h->head + h->count - 1) % HOLD_SLOTS].due;
    return due > ct ? due - ct : 0;
}

void Hold_Free(LINK_HOLD *h) {
    free(h->ring);
    // Null makes the other calls see an empty store and the next Hold_Push allocate again.
    h->ring = nullptr;
    h->head = h->count = 0;
    h->bytes = 0;
}
