// Flow sessions of one client: 197 slots indexed by flow hash, each with a
// smoothed rate in both directions and the link the flow is bound to.  Under
// the main lock.
#pragma once

#include <stdint.h>

#define MAX_HASH_SESSIONS 197

struct ACTIVE_SESSIONS {
    uint64_t ct;                                   // us: last fade, 0 before the first
    uint64_t last_switch_time[MAX_HASH_SESSIONS];  // us: slot last bound or released
    float upload[MAX_HASH_SESSIONS];               // bytes/s the server sends to the client
    float download[MAX_HASH_SESSIONS];             // bytes/s the server receives from the client
    int bind_link[MAX_HASH_SESSIONS];              // -1 when not bound

    ACTIVE_SESSIONS();

    // Slot hash % 197 gains len / DROPS_FADE in each direction.
    void Update_Session(unsigned int hash, int len_upload, int len_download);
    // Ages every rate by the time since the previous call (at most 1 s); the first call only records the time.
    void Fade_Sessions();
    // Slots whose upload rate exceeds ACTIVE_UPLOAD_START.
    int Count_Active_Sessions();
};
