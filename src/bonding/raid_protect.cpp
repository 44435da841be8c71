// Which packets a protected lossy link sends twice.
#include "bonding/raid_protect.h"

#include <math.h>

int Protect_Flow(float flow, float total) {
    if (!(total > 0)) return 1;
    return flow >= PROTECT_FLOW_SHARE * total;
}

int Protect_Copies(PROTECT_GROUP *g, uint64_t gs, int in_group) {
    // The block's own number (the group's 16th) is never a data packet's.
    const uint64_t group = gs / RAID_NUMBER + 1;
    if (!in_group || (gs & (RAID_NUMBER - 1)) == RAID_NUMBER - 1 || g->single == group) {
        g->copied = group;
        return 2;
    }
    g->single = group;
    return 1;
}

int Protect_Block_Copies(const PROTECT_GROUP *g, uint64_t gs) { return g->copied == gs / RAID_NUMBER + 1 ? 2 : 1; }

float Protect_Rate_Now(const PROTECT_RATE *r, uint64_t now) {
    if (!r->ts || now <= r->ts) return r->rate;
    return (float)(r->rate * exp(-(double)(now - r->ts) / (PROTECT_RATE_FADE * 1e6)));
}

void Protect_Rate_Add(PROTECT_RATE *r, int bytes, uint64_t now) {
    r->rate = Protect_Rate_Now(r, now) + (float)(bytes / PROTECT_RATE_FADE);
    if (now > r->ts) r->ts = now;
}
