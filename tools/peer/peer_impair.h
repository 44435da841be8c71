// Impairment of one direction of one link: random loss and an added delay
// with jitter.  Delayed packets wait in a bounded FIFO; a packet never leaves
// before the one queued ahead of it (jitter varies the delay, it does not
// reorder a link, as on a real path).
#pragma once

#include <stdint.h>

#include "peer_options.h"

#define PEER_IMPAIR_MAX 4096       // packets waiting per link and direction
#define PEER_IMPAIR_LATE_US 20000  // a packet leaving this long after its due time is counted late

struct PEER_DELAYED {
    uint64_t due;  // us: earliest time to pass the packet on
    int len;
    uint8_t *buf;  // owned copy (malloc)
};

struct PEER_IMPAIR_QUEUE {
    PEER_DELAYED ring[PEER_IMPAIR_MAX];
    int head, count;
    uint64_t last_due;  // due time of the newest entry, keeps the FIFO order
    uint64_t rng;       // xorshift state for loss and jitter draws
    // Packets that left PEER_IMPAIR_LATE_US or more after their due time: the
    // releasing thread woke late (a loaded machine), so the link's delay was
    // not the one configured.
    uint64_t late;
};

enum { IMPAIR_DROP = 0, IMPAIR_PASS = 1, IMPAIR_QUEUED = 2, IMPAIR_FULL = 3 };

void Impair_Init(PEER_IMPAIR_QUEUE *q, uint64_t seed);
// Decides the fate of one packet at time now: IMPAIR_DROP (lost),
// IMPAIR_PASS (no delay and nothing waiting: send it now, buf untouched),
// IMPAIR_QUEUED (copied, to be popped later) or IMPAIR_FULL (queue full,
// dropped).
int Impair_Submit(PEER_IMPAIR_QUEUE *q, const PEER_IMPAIR_CFG *cfg, uint64_t now, const uint8_t *buf, int len);
// Queues a copy of the packet to leave at `due` (not before the one queued
// ahead of it): IMPAIR_QUEUED, or IMPAIR_FULL (dropped).
int Impair_Hold(PEER_IMPAIR_QUEUE *q, uint64_t due, const uint8_t *buf, int len);
// The time a packet queued now for `due` would leave: due, or later when
// the packet ahead of it leaves later.
uint64_t Impair_Leaves_At(const PEER_IMPAIR_QUEUE *q, uint64_t due);
// The oldest packet if it is due at now: its buffer (the caller frees it) and
// length; nullptr otherwise.  Counts it in late when now is late for it.
uint8_t *Impair_Pop_Due(PEER_IMPAIR_QUEUE *q, uint64_t now, int *len);
// us of the oldest waiting packet's due time, 0 when none waits.
uint64_t Impair_Next_Due(const PEER_IMPAIR_QUEUE *q);
// Frees everything that waits.
void Impair_Clear(PEER_IMPAIR_QUEUE *q);
