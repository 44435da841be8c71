// Flow-session rates: accounting per packet, ageing per control cycle.
#include "bonding/sessions.h"

#include <string.h>

#include "config/settings.h"
#include "runtime/functions.h"

ACTIVE_SESSIONS::ACTIVE_SESSIONS() : ct(0) {
    memset(last_switch_time, 0, sizeof(last_switch_time));
    memset(upload, 0, sizeof(upload));
    memset(download, 0, sizeof(download));
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) bind_link[i] = -1;
}

void ACTIVE_SESSIONS::Update_Session(unsigned int hash, int len_upload, int len_download) {
    unsigned int slot = hash % MAX_HASH_SESSIONS;
    upload[slot] += (float)len_upload / DROPS_FADE;
    download[slot] += (float)len_download / DROPS_FADE;
}

// Each byte adds 1/DROPS_FADE and the value decays by dt/DROPS_FADE per second,
// so the steady value is the rate in bytes per second over about DROPS_FADE s.
void ACTIVE_SESSIONS::Fade_Sessions() {
    uint64_t now = microtime();
    if (ct == 0) {
        ct = now;
        return;
    }
    float dt = now > ct ? (float)(now - ct) / 1000000.0f : 0.0f;
    if (dt > 1.0f) dt = 1.0f;
    ct = now;
    float k = 1.0f - dt / DROPS_FADE;
    for (int i = 0; i < MAX_HASH_SESSIONS; i++) {
        upload[i] *= k;
        download[i] *= k;
    }
}

int ACTIVE_SESSIONS::Count_Active_Sessions() {
    int n = 0;
    for (int i = 0; i < MAX_HASH_SESSIONS; i++)
        if (upload[i] > ACTIVE_UPLOAD_START) n++;
    return n;
}
