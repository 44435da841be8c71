// Data reception: duplicate detection.
#include "tunnel/data_recv.h"

#include <string.h>

#include "config/settings.h"

DUP_CHECK dup_check[MAX_DUP_CHECK];

int Check_DUP(const uint8_t *buf, int len, uint64_t gs, uint64_t ct) {
    if (gs == 0) return 1;
    uint32_t hash = 0;
    int words = len > 0 ? len / 4 : 0;
    for (int i = 0; i < words; i++) {
        uint32_t w;
        memcpy(&w, buf + 4 * i, 4);  // little-endian host (definitions.h insists)
        hash ^= w;
    }
    DUP_CHECK &slot = dup_check[gs & (MAX_DUP_CHECK - 1)];
    if (ct < slot.ts + DUP_CHECK_TIMEOUT && slot.hash == hash) return 0;
    slot.ts = ct;
    slot.hash = hash;
    return 1;
}
