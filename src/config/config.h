// The configuration file: grammar, includes and the key table.
#pragma once

// Reads fname at include depth n_rec (0 for the main file).  1 when the file
// was read to its end; 0 when n_rec > MAX_INCLUDE_REC, when the file cannot
// be opened, or when a link line of the first load fails (after its message).
// While CONFIG_FIRST_TIME is set the first-load keys (devices, links,
// servers, endpoints) apply and unknown keys are reported; afterwards only
// the tunable settings are applied again and everything else is ignored.
int Load_Config(const char *fname, int n_rec);

// Calls out of the loader into the folders above, filled by the composition root.
struct CONFIG_CALLS {
    // ECC_PUBLIC_KEY: 1 when the key was taken (tunnel: Set_ECC_Public_Key).
    int (*set_ecc_public_key)(const char *hex, int first_load);
};
extern CONFIG_CALLS config_calls;

#define CONFIG_LINE_MAX 498  // longer lines are cut here; the rest is read as a further line
#define CONFIG_WORDS 11      // the key and up to 10 values
