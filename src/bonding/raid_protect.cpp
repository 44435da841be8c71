// Which packets a protected lossy link sends twice.
#include "bonding/raid_protect.h"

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
