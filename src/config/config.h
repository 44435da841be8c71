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

// What a key's value is, for the key table and the configuration check.  The
// first five are the forms of the plain settings; the rest name the values of
// keys with their own action.
enum CONFIG_FORM {
    F_INT,           // atoi: a whole number
    F_FLOAT,         // atof: a number
    F_US,            // atoi microseconds, sign-extended to 64 bits
    F_S_US,          // atoi seconds, stored as microseconds
    F_PATH,          // a file name
    F_NONE,          // no value (core_dump)
    F_WORDS,         // free words (scripts, AUTH)
    F_LINK_TUN,      // link, link_tun
    F_LINK_TAP,      // link_tap
    F_LINK_DEV,      // dev, link_dev
    F_DEVICE,        // tun, tap, nat: name, address, mask
    F_ENDPOINT,      // address and port of a listener
    F_HEX64,         // LOCAL_ID
    F_ECC_KEY,       // ECC_PUBLIC_KEY
    F_SERVERS,       // SERVERS: up to 8 address[:port] words
    F_LINK_SERVERS,  // link_servers: link, address list
    F_LINK_INT,      // link_nat_priority: link, number
    F_LINK_DNS,      // link_dns: link, 1 or 2 addresses
    F_ADDRS,         // dns, ICMP_SERVERS: addresses
};

struct CONFIG_KEY_INFO {
    const char *key;  // as written in the table; matched without regard to case
    CONFIG_FORM form;
    int start_only;  // 1: read at start-up only (or stored on reload but never applied again)
};
// The key table entry of key, or null for a key the loader does not know.
const CONFIG_KEY_INFO *Config_Key_Info(const char *key);
// Every key, in table order; *n gets the count.
const CONFIG_KEY_INFO *Config_Key_Table(int *n);
