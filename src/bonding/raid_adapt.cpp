// The decision whether a completed parity group's block is sent.
#include "bonding/raid_adapt.h"

#include <math.h>

#include "runtime/definitions.h"

int Parity_Link_Lossy(float drops, float speed) {
    if (!(drops > 0)) return 0;  // none, negative or not a number
    if (!(speed > 0)) return 1;  // loss on a link that carries next to nothing
    return drops >= PARITY_LOSS_RATIO * speed;
}

int Parity_Random_Lossy(const PARITY_LOSS *pl, float speed) { return Parity_Link_Lossy(pl->random, speed); }

int Parity_Loss_Look(PARITY_LOSS *pl, float drops, float speed, float rate, uint64_t qdelay, uint64_t ts_qdelay,
                     float fade, uint64_t now) {
    if (!(drops > 0)) drops = 0;  // negative or not a number reads as none
    if (ts_qdelay && qdelay >= PARITY_QUEUE_FULL && ts_qdelay > pl->ts_full) pl->ts_full = ts_qdelay;
    if (rate > 0 && speed > PARITY_OVERRUN * rate && now > pl->ts_full) pl->ts_full = now;
    // The measure changes only when a report comes; looks between two reports
    // see nothing new.  Compared with its own fading, an unchanged measure
    // would read as new loss at every look and, summed over the looks, turn
    // the whole of an overflow's loss into random loss once the queue was
    // no longer full.
    if (pl->ts && drops == pl->last) return Parity_Random_Lossy(pl, speed);
    double keep = 1;
    if (pl->ts && now > pl->ts) {
        const double dt = (double)(now - pl->ts) / 1e6;
        keep = fade > 0 ? 1 - dt / fade : 0;
        if (keep < 0) keep = 0;
    }
    const bool full = pl->ts_full && (now < pl->ts_full || now - pl->ts_full <= PARITY_FULL_RECENT);
    const double rise = (double)drops - (double)pl->last * keep;
    double random = (double)pl->random * keep;
    // The first look has nothing to compare with: all it sees is new.
    if (rise > 0 && !full) random += rise;
    // A part of the measure is never more than the whole.
    if (random > drops) random = drops;
    pl->random = (float)random;
    pl->last = drops;
    pl->ts = now ? now : 1;
    return Parity_Random_Lossy(pl, speed);
}

float Parity_Lagged_Drops(PARITY_LAG *g, float drops, uint64_t path_rtt, float fade, uint64_t now) {
    if (!g->ts) {
        g->ts = g->ts_old = now ? now : 1;
        g->new_v = drops;
        g->old_v = 0;
        return 0;
    }
    // A link's queue reads full a round trip and a measuring interval (at
    // least one more) after it filled.
    const uint64_t lag = 2 * path_rtt > PARITY_LOSS_LAG ? 2 * path_rtt : PARITY_LOSS_LAG;
    if (now >= g->ts + lag) {
        g->old_v = g->new_v;
        g->ts_old = g->ts;
        g->new_v = drops;
        g->ts = now;
    }
    // Held between two takes, the value fades as the report would have: a
    // value that stood still would read as new loss at every look.
    const double age = now > g->ts_old ? (double)(now - g->ts_old) / 1e6 : 0.0;
    const double keep = fade > 0 ? 1.0 - age / fade : 0.0;
    return keep > 0 ? (float)(g->old_v * keep) : 0.0f;
}

void Parity_Start(uint64_t *ts_loss, uint64_t ts_group, uint64_t now) {
    if (ts_group != 0 && (now <= ts_group || now - ts_group <= PARITY_IDLE)) return;
    // Parity_Block_Due then moves the loss time on by the pause beyond
    // PARITY_IDLE; counted back by that, the hold has PARITY_START left.
    const uint64_t pause = ts_group != 0 ? now - ts_group - PARITY_IDLE : 0;
    const uint64_t back = pause + (PARITY_LOSS_HOLD - PARITY_START);
    const uint64_t start = now > back ? now - back : 1;
    if (*ts_loss < start) *ts_loss = start;
}

int Parity_Block_Due(int mode, int lossy, uint64_t *ts_loss, uint64_t *ts_group, uint64_t now) {
    if (mode != PARITY_ADAPTIVE) return 1;
    if (*ts_loss != 0 && *ts_group != 0 && now > *ts_group && now - *ts_group > PARITY_IDLE) {
        const uint64_t pause = now - *ts_group - PARITY_IDLE;
        *ts_loss = now - *ts_loss > pause ? *ts_loss + pause : now;
    }
    *ts_group = now;
    if (lossy) {
        *ts_loss = now ? now : 1;
        return 1;
    }
    // A clock that went back (or a stamp from the future) keeps the blocks on.
    return *ts_loss != 0 && (now < *ts_loss || now - *ts_loss < PARITY_LOSS_HOLD);
}

int Parity_Group_Cap(float rate, float total) {
    if (!(rate > 0) || !(total >= rate)) return RAID_NUMBER;
    const int cap = (int)ceilf((float)RAID_NUMBER * rate / total);
    return cap < 1 ? 1 : (cap > RAID_NUMBER ? RAID_NUMBER : cap);
}
