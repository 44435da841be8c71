// Encoding of the loss and rate field shared by pings and acknowledgements.
#include <math.h>
#include <string.h>

#include "runtime/definitions.h"

// Cuts off both ends before the cast, since converting a float outside the uint16_t range is
// undefined; fractions are dropped.
static uint16_t hold_u16(float v) {
    if (!(v > 0)) return 0;  // negative and NaN
    if (v >= 65535.0f) return 65535;
    return (uint16_t)v;
}

void Put_Loss_Rate(void *out, int use_download_var, float download_drops, float download_speed, int clamp_float) {
    QLN_LOSS_RATE f;
    if (use_download_var) {
        // Drops travel in hundreds: 12345 is sent as 123 and read back as 12300; from 6553500 up
        // it stays at 65535.
        f.remote_drops_16 = hold_u16(download_drops / 100);
        f.remote_upload_16 = hold_u16(download_speed / 1000);
    } else {
        f.remote_drops_float = download_drops;
        if (clamp_float && (download_drops < 0 || isnan(download_drops))) f.remote_drops_float = 0;
    }
    memcpy(out, &f, sizeof(f));
}

// use_download_var must match the writer's choice; in the float form *upload_real_speed is left
// untouched.
void Get_Loss_Rate(const void *in, int use_download_var, float *upload_drops, float *upload_real_speed) {
    QLN_LOSS_RATE f;
    memcpy(&f, in, sizeof(f));
    if (use_download_var) {
        *upload_drops = f.remote_drops_16 * 100.0f;
        *upload_real_speed = f.remote_upload_16 * 1000.0f;
    } else {
        *upload_drops = f.remote_drops_float;
    }
}
