// Configuration loader.  One line per setting, words separated by blanks:
// the key (compared without regard to case) and up to ten values.  Lines are
// acted on in file order; `include` reads another file in place.
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_check.h"
#include "config/link_decl.h"
#include "config/settings.h"
#include "devices/uplinks.h"
#include "runtime/definitions.h"
#include "runtime/functions.h"

// Turns configuration text into stored settings, devices and links, and offers one table of known
// keys to other code. Load_Config at depth 0 opens a report, and load_file then splits each line
// into words, reports it and acts on it. On the first load a line goes to first_load_key and, if
// not taken there, to every_load_key; on later loads only the second is asked. An include line
// calls Load_Config again one level deeper, so nested files share the same report. Because link
// lines open devices at once, the first load runs read_ahead over the same files before anything
// else.
CONFIG_CALLS config_calls;

namespace {

// The pointer carries no type, so form alone decides how store_plain writes through it: int for
// F_INT, float for F_FLOAT, u64s for F_US and F_S_US, and a char buffer of PATH_LEN bytes for
// F_PATH. A row whose form does not fit its variable still compiles and overwrites the wrong
// number of bytes.
struct PLAIN_KEY {
    const char *key;
    CONFIG_FORM form;  // F_INT ... F_PATH
    void *value;
};

// Plain keys that are stored on every load but whose value at start-up is the
// one that takes effect.
const char *const plain_start_only[] = {"PIPE_MODE", "TUN_OFFLOAD", "TUN_QUEUES", "UPLINK_OFFLOAD"};

// Keys with their own action (first_load_key, every_load_key below).
const CONFIG_KEY_INFO action_keys[] = {
    {"link", F_LINK_TUN, 1},
    {"link_tun", F_LINK_TUN, 1},
    {"link_tap", F_LINK_TAP, 1},
    {"dev", F_LINK_DEV, 1},
    {"link_dev", F_LINK_DEV, 1},
    {"tap", F_DEVICE, 1},
    {"tun", F_DEVICE, 1},
    {"nat", F_DEVICE, 1},
    {"SERVER_HTTP", F_ENDPOINT, 1},
    {"SERVER_METRICS", F_ENDPOINT, 1},
    {"LOCAL_ID", F_HEX64, 1},
    {"USERS", F_PATH, 1},
    {"INTERFACE_MTU", F_INT, 1},
    {"DEBUG_FNAME", F_PATH, 1},
    {"ifup", F_WORDS, 1},
    {"ECC_PUBLIC_KEY", F_ECC_KEY, 1},
    {"SERVERS", F_SERVERS, 1},
    {"link_servers", F_LINK_SERVERS, 0},
    {"link_nat_priority", F_LINK_INT, 0},
    {"link_dns", F_LINK_DNS, 0},
    {"dns", F_ADDRS, 0},
    {"ICMP_SERVERS", F_ADDRS, 0},
    {"include", F_PATH, 0},
    {"AUTH", F_WORDS, 0},
    {"ALLOWED_DELAY_SPREAD", F_US, 0},
    {"FLUSH_SORT_ADD_TIME", F_US, 0},
    {"CHECK_SERVERS_INTERVAL", F_INT, 0},
    {"LOSS_SERVER_TIMEOUT", F_INT, 0},
    {"DNS_STAT_INTERVAL", F_INT, 0},
    {"ARP_EXPIRE_TIME", F_INT, 0},
    {"core_dump", F_NONE, 0},
    {"connect_script", F_WORDS, 0},
    {"disconnect_script", F_WORDS, 0},
};

// Settings that are stored as converted, on every load.
const PLAIN_KEY plain_keys[] = {
    {"SPLIT_TCP_SESSIONS", F_INT, &SPLIT_TCP_SESSIONS},
    {"RELOAD_CONFIG_INTERVAL", F_INT, &RELOAD_CONFIG_INTERVAL},
    {"GAP_DIVIDER", F_FLOAT, &GAP_DIVIDER},
    {"CLIENTS_LOG_FNAME", F_PATH, CLIENTS_LOG_FNAME},
    {"DNS_STAT_FNAME", F_PATH, DNS_STAT_FNAME},
    {"ALLOWED_DELAY_SPREAD_TCP", F_US, &ALLOWED_DELAY_SPREAD_TCP},
    {"ALLOWED_DELAY_SPREAD_UDP", F_US, &ALLOWED_DELAY_SPREAD_UDP},
    {"IGNORE_DF", F_INT, &IGNORE_DF},
    {"CONTROL_SLEEP_INTERVAL", F_INT, &CONTROL_SLEEP_INTERVAL},
    {"FLUSH_SORT_ADD_TIME_TCP", F_US, &FLUSH_SORT_ADD_TIME_TCP},
    {"FLUSH_SORT_ADD_K", F_FLOAT, &FLUSH_SORT_ADD_K},
    {"FLUSH_SORT_ADD_TIME_UDP", F_US, &FLUSH_SORT_ADD_TIME_UDP},
    {"SESSION_SWITCH_INTERVAL", F_US, &SESSION_SWITCH_INTERVAL},
    {"DISABLE_AUTO_ROUTE", F_INT, &DISABLE_AUTO_ROUTE},
    {"DROP_OUT_OF_ORDER_TCP", F_INT, &DROP_OUT_OF_ORDER_TCP},
    {"DROP_OUT_OF_ORDER_UDP", F_INT, &DROP_OUT_OF_ORDER_UDP},
    {"RAID_FLUSH_TIMEOUT", F_US, &RAID_FLUSH_TIMEOUT},
    {"PARITY_MODE", F_INT, &PARITY_MODE},
    {"FLUSH_SORT_DELAY_MAX", F_US, &FLUSH_SORT_DELAY_MAX},
    {"FLUSH_SORT_DELAY_MIN", F_US, &FLUSH_SORT_DELAY_MIN},
    {"LOG_LEVEL", F_INT, &LOG_LEVEL},
    {"ARP_TIMEOUT", F_INT, &ARP_TIMEOUT},
    {"USE_DHCP_DNS", F_INT, &USE_DHCP_DNS},
    {"NAT_EXPIRE_DEFAULT", F_INT, &NAT_EXPIRE_DEFAULT},
    {"NAT_EXPIRE_TCP", F_INT, &NAT_EXPIRE_TCP},
    {"NAT_EXPIRE_TCP_SYN", F_INT, &NAT_EXPIRE_TCP_SYN},
    {"NAT_EXPIRE_UDP", F_INT, &NAT_EXPIRE_UDP},
    {"NAT_EXPIRE_ICMP", F_INT, &NAT_EXPIRE_ICMP},
    {"LOG_NAME", F_PATH, LOG_NAME},
    {"DROPS_FADE", F_FLOAT, &DROPS_FADE},
    {"ACTIVE_UPLOAD_START", F_FLOAT, &ACTIVE_UPLOAD_START},
    {"SPARE_SESSIONS", F_INT, &SPARE_SESSIONS},
    {"ACTIVE_UPLOAD_STOP", F_FLOAT, &ACTIVE_UPLOAD_STOP},
    {"ALLOWED_DROP_RATIO", F_FLOAT, &ALLOWED_DROP_RATIO},
    {"WATCHDOG_TIMER", F_INT, &WATCHDOG_TIMER},
    {"SWITCH_MODE_SPEED", F_FLOAT, &SWITCH_MODE_SPEED},
    {"SESSION_DELIMITER", F_FLOAT, &SESSION_DELIMITER},
    {"SESSION_UNI_VALUE", F_FLOAT, &SESSION_UNI_VALUE},
    {"SWITCH_MODE_THRESHOLD", F_FLOAT, &SWITCH_MODE_THRESHOLD},
    {"MAX_MULTI_SPEED", F_FLOAT, &MAX_MULTI_SPEED},
    {"DROP_SPEED_DECREASE", F_FLOAT, &DROP_SPEED_DECREASE},
    {"DROP_SPEED_INCREASE", F_FLOAT, &DROP_SPEED_INCREASE},
    {"PREFERRED_RATIO", F_FLOAT, &PREFERRED_RATIO},
    {"PREFERRED_SPEED", F_INT, &PREFERRED_SPEED},
    {"DROPS_SINGLE_DECREASE", F_FLOAT, &DROPS_SINGLE_DECREASE},
    {"DROP_RATIO_THRESHOLD", F_FLOAT, &DROP_RATIO_THRESHOLD},
    {"DROP_RATIO_THRESHOLD_OFF", F_FLOAT, &DROP_RATIO_THRESHOLD_OFF},
    {"SKIP_SORT_BLOCKS", F_INT, &SKIP_SORT_BLOCKS},
    {"MAX_TCP_MSS", F_INT, &MAX_TCP_MSS},
    {"PING_TIMEOUT", F_US, &PING_TIMEOUT},
    {"UNPROVEN_TIMEOUT", F_US, &UNPROVEN_TIMEOUT},
    {"REBIND_HOLD", F_US, &REBIND_HOLD},
    {"AIO_MODE", F_INT, &AIO_MODE},
    {"PIPE_MODE", F_INT, &PIPE_MODE},
    {"TUN_OFFLOAD", F_INT, &TUN_OFFLOAD},
    {"TUN_QUEUES", F_INT, &TUN_QUEUES},
    {"UPLINK_OFFLOAD", F_INT, &UPLINK_OFFLOAD},
    {"MAX_SORT_PACKETS", F_INT, &MAX_SORT_PACKETS},
    {"MAX_ALLOWED_GAP", F_INT, &MAX_ALLOWED_GAP},
    {"TRACK_MAC", F_INT, &TRACK_MAC},
    {"PING_TCP_INTERVAL", F_US, &PING_TCP_INTERVAL},
    {"PING_UDP_INTERVAL", F_US, &PING_UDP_INTERVAL},
    {"PING_ICMP_INTERVAL", F_US, &PING_ICMP_INTERVAL},
    {"MAX_SHORT_PKT_LEN", F_INT, &MAX_SHORT_PKT_LEN},
    {"ENABLE_PEER_TO_PEER", F_INT, &ENABLE_PEER_TO_PEER},
    {"RELOAD_CUSTOMERS_INTERVAL", F_S_US, &RELOAD_CUSTOMERS_INTERVAL},
    {"MULTI_COUNT", F_INT, &MULTI_COUNT},
    {"DOWNSTREAM_SCHEDULER", F_INT, &DOWNSTREAM_SCHEDULER},
    {"DOWNSTREAM_EQUALIZE", F_INT, &DOWNSTREAM_EQUALIZE},
    {"DOWNSTREAM_PROTECT", F_INT, &DOWNSTREAM_PROTECT},
    {"PRINT_INFO", F_INT, &PRINT_INFO},
    {"SERVERS_ROUND_ROBIN", F_INT, &SERVERS_ROUND_ROBIN},
    {"STAT_INFO_INTERVAL", F_S_US, &STAT_INFO_INTERVAL},
    {"TCP_SYN_RETRY_INTERVAL", F_US, &TCP_SYN_RETRY_INTERVAL},
    {"ip_stat_fname", F_PATH, IP_STAT_FNAME},
    {"IP_RULES_FNAME", F_PATH, IP_RULES_FNAME},
    {"link_file_prefix", F_PATH, LINK_FILE_PREFIX},
    {"ip_stat_fname_inc", F_PATH, IP_STAT_FNAME_INC},
    {"TCP_RECONNECT_RETRY_INTERVAL", F_US, &TCP_RECONNECT_RETRY_INTERVAL},
    {"ACK_INTERVAL", F_US, &ACK_INTERVAL},
    {"ENABLE_IP_BROADCAST", F_INT, &ENABLE_IP_BROADCAST},
    {"RETRY_DO", F_INT, &RETRY_DO},
    {"ACK_INTERVAL_FAST", F_US, &ACK_INTERVAL_FAST},
    {"TIME_CORRECTION_INTERVAL", F_US, &TIME_CORRECTION_INTERVAL},
    {"TIME_CORRECTION_TIMEOUT", F_S_US, &TIME_CORRECTION_TIMEOUT},
    {"MAX_SESSIONS_THRESHOLD", F_INT, &MAX_SESSIONS_THRESHOLD},
    {"MIN_SESSIONS_THRESHOLD", F_INT, &MIN_SESSIONS_THRESHOLD},
    {"PACKETS_MANDATORY_DELAY", F_US, &PACKETS_MANDATORY_DELAY},
    {"DISABLE_TCP_SEQ_INCREMENT", F_INT, &DISABLE_TCP_SEQ_INCREMENT},
    {"BLOCK_RETRY_DELAY", F_US, &BLOCK_RETRY_DELAY},
    {"LOG_SYSLOG", F_INT, &LOG_SYSLOG},  // 1: log records also go to syslog(3)
};

// Used as the snprintf bound, so each destination must really have 1000 bytes; longer text is cut
// to 999 characters and a null.
const size_t PATH_LEN = 1000;  // every path and script buffer

// A signed 32-bit count widened by sign extension: a negative value becomes a huge one.
u64s as_us(const char *s) { return (u64s)(long long)atoi(s); }

// Converts without a range check. A key given without a value arrives here as an empty word, which
// stores 0 in a number and an empty string in a path.
void store_plain(const PLAIN_KEY &k, const char *p1) {
    switch (k.form) {
        // atoi stops at the first character that is no digit, so "12abc" stores 12 and "abc"
        // stores 0.
        case F_INT:
            *(int *)k.value = atoi(p1);
            break;
        case F_FLOAT:
            *(float *)k.value = (float)atof(p1);
            break;
        case F_US:
            *(u64s *)k.value = as_us(p1);
            break;
        // The line gives seconds and the variable holds microseconds: 5 is stored as 5000000.
        case F_S_US:
            *(u64s *)k.value = as_us(p1) * 1000000ULL;
            break;
        case F_PATH:
            snprintf((char *)k.value, PATH_LEN, "%s", p1);
            break;
        default:
            break;
    }
}

// Joins nine value words with single blanks, so the spacing of the line is not kept. Absent words
// are empty but their separators stay: "ifup a.sh x" stores "a.sh x" followed by seven blanks, and
// a key without values stores eight blanks, not an empty string.
void store_script(char *dst, char w[][CONFIG_LINE_MAX + 2]) {
    snprintf(dst, PATH_LEN, "%s %s %s %s %s %s %s %s %s", w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
}

// inet_addr of a dotted quad, 0 for an empty word.
uint32_t addr_or_zero(const char *s) { return s[0] ? inet_addr(s) : 0; }

// The name buffer must have 100 bytes. Address and mask are kept in network byte order as
// inet_addr returns them, and a word left out gives 0.
void set_local_device(char *name_dst, uint32_t *addr, uint32_t *mask, char w[][CONFIG_LINE_MAX + 2]) {
    snprintf(name_dst, 100, "%s", w[1]);
    *addr = addr_or_zero(w[2]);
    *mask = addr_or_zero(w[3]);
}

bool key_is(const char *key, const char *name) { return strcasecmp(key, name) == 0; }

// Link lines (first load only).  0: the line failed and its message is printed.
int declare_link(const char *line, char w[][CONFIG_LINE_MAX + 2]) {
    const char *key = w[0];
    char *name = w[1];
    // Cuts the name to 49 characters inside the word buffer itself, before its first use, so the
    // device call and Set_Link below are given the same shortened name.
    name[49] = 0;
    if (key_is(key, "link") || key_is(key, "link_tun")) {
        // The device comes first because Set_Link needs its number; a negative result ends the
        // line before any link is declared.
        int dev = Set_TUN(name, w[2], w[3]);
        if (dev < 0) {
            printf("can't init tun dev '%s'\n", line);
            return 0;
        }
        // A tun line has no word for the third argument, so nullptr stands there and the remaining
        // values start at w[5]. The tap form below fills that argument from w[5] and therefore
        // reads everything after it one word later, up to w[10].
        if (!Set_Link(dev, w[4], nullptr, w[5], w[6], w[7], w[8], w[9], name)) {
            printf("can't init link %s\n", line);
            return 0;
        }
    } else if (key_is(key, "link_tap")) {
        int dev = Set_TAP(name, w[2], w[3]);
        if (dev < 0) {
            printf("can't init tap dev '%s'\n", line);
            return 0;
        }
        if (!Set_Link(dev, w[4], w[5], w[6], w[7], w[8], w[9], w[10], name)) {
            printf("can't init link %s\n", line);
            return 0;
        }
    } else {  // dev, link_dev
        int dev = Set_RAW(name);
        if (dev < 0) {
            printf("can't init raw dev '%s'\n", line);
            return 0;
        }
        // A raw device line carries only the name and four more values. The arguments that tun and
        // tap lines take from the file are fixed here, so the words from w[2] on go straight to
        // the last parameters.
        if (!Set_Link(dev, "0.0.0.0", "0.0.0.0", "1025:65500", w[2], w[3], w[4], w[5], name)) {
            printf("can't init link %s\n", line);
            return 0;
        }
    }
    return 1;
}

// The value words of a list key, ended by a null pointer.
void value_list(char w[][CONFIG_LINE_MAX + 2], char *list[CONFIG_WORDS]) {
    // The entries point into w and are not copies, so they hold only until the next line is split.
    // Words missing from the line appear as empty strings, not as null pointers; the null comes
    // only after the last possible value.
    for (int i = 1; i < CONFIG_WORDS; i++) list[i - 1] = w[i];
    list[CONFIG_WORDS - 1] = nullptr;
}

// First-load keys.  Returns 1 when the key is one of them (result in *ok).
int first_load_key(const char *line, char w[][CONFIG_LINE_MAX + 2], int *ok) {
    // The return value and *ok answer different questions: the first says whether the key belongs
    // here, the second whether its action worked. Only link lines and ECC_PUBLIC_KEY can clear
    // *ok, and load_file then gives up the file.
    const char *key = w[0];
    *ok = 1;
    if (key_is(key, "link") || key_is(key, "link_tun") || key_is(key, "link_tap") || key_is(key, "dev") ||
        key_is(key, "link_dev")) {
        *ok = declare_link(line, w);
    } else if (key_is(key, "tap")) {
        set_local_device(tap_interface, &TAP_ADDR, &TAP_MASK, w);
    } else if (key_is(key, "tun")) {
        set_local_device(tun_interface, &main_tun_addr, &main_tun_mask, w);
    } else if (key_is(key, "nat")) {
        set_local_device(nat_interface, &nat_tun_addr, &nat_tun_mask, w);
    } else if (key_is(key, "SERVER_HTTP")) {
        SERVER_HTTP_ADDR = inet_addr(w[1]);
        SERVER_HTTP_PORT = atoi(w[2]);
    } else if (key_is(key, "SERVER_METRICS")) {
        SERVER_METRICS_ADDR = inet_addr(w[1]);
        SERVER_METRICS_PORT = atoi(w[2]);
    } else if (key_is(key, "LOCAL_ID")) {
        // Reads at most 16 hexadecimal digits, which is 64 bits. A word that does not start as a
        // hexadecimal number leaves LOCAL_ID as it was.
        sscanf(w[1], "%016llx", &LOCAL_ID);
    } else if (key_is(key, "USERS")) {
        snprintf(HASH_AUTH_FILE, PATH_LEN, "%s", w[1]);
        HASH_AUTH_LEN = 8;
    } else if (key_is(key, "INTERFACE_MTU")) {
        // Naming an MTU also sets DISABLE_MTU_CORRECTION, whatever the number is.
        INTERFACE_MTU = atoi(w[1]);
        DISABLE_MTU_CORRECTION = 1;
    } else if (key_is(key, "DEBUG_FNAME")) {
        snprintf(DEBUG_FNAME, PATH_LEN, "%s", w[1]);
        // Opened once, and mode "w" empties an existing file. A second DEBUG_FNAME line changes
        // the stored name but not the open file; if the open failed, DEBUG_F stays null and such a
        // line tries again.
        if (DEBUG_F == nullptr) DEBUG_F = fopen(DEBUG_FNAME, "w");
    } else if (key_is(key, "ifup")) {
        store_script(STARTUP_SCRIPT, w);
    } else if (key_is(key, "ECC_PUBLIC_KEY")) {
        *ok = config_calls.set_ecc_public_key(w[1], 1);  // a refused key fails the first load
    } else if (key_is(key, "SERVERS")) {
        char *list[CONFIG_WORDS];
        value_list(w, list);
        Set_Servers(list);
    } else {
        // Not a first-load key: the caller goes on to every_load_key and does not look at *ok.
        return 0;
    }
    return 1;
}

// Also covers words that are no number, since atoi makes them 0: "0", "-5" and "abc" all become 1.
int at_least_1(int v) { return v < 1 ? 1 : v; }

// Every-load keys.  Returns 1 when the key matched.
int every_load_key(char w[][CONFIG_LINE_MAX + 2], int n_rec) {
    // Keys with an action of their own are compared first and the plain table last, so a name
    // present in both would never reach its plain row.
    const char *key = w[0];
    if (key_is(key, "link_servers")) {
        Set_Link_Servers(w[1], w[2]);
    } else if (key_is(key, "link_nat_priority")) {
        Set_Link_NAT(w[1], w[2]);
    } else if (key_is(key, "link_dns")) {
        Set_Link_DNS(w[1], w[2], w[3]);
    } else if (key_is(key, "dns")) {
        // Set_Link_DNS takes the link as text, as it stands in a link_dns line, so each index is
        // printed first. The buffer holds three digits and the null, enough for indices up to 999.
        for (int i = 0; i < MAX_LINKS; i++) {
            char link[4];
            snprintf(link, sizeof(link), "%d", i);
            Set_Link_DNS(link, w[1], w[2]);
        }
        // Giving servers by hand switches USE_DHCP_DNS off; a USE_DHCP_DNS line further down sets
        // it again.
        USE_DHCP_DNS = 0;
    } else if (key_is(key, "ICMP_SERVERS")) {
        char *list[CONFIG_WORDS];
        value_list(w, list);
        Set_ICMP_Servers(list);
    } else if (key_is(key, "include")) {
        // The depth passed is at least 1, so the call goes straight to load_file and starts
        // neither a new report nor another read-ahead.
        Load_Config(w[1], n_rec + 1);  // a missing or failing include does not stop this file
    } else if (key_is(key, "AUTH")) {
        HASH_AUTH_LEN = 8;
    } else if (key_is(key, "ALLOWED_DELAY_SPREAD")) {
        // Sets both protocols at once. As lines act in order, a line for ALLOWED_DELAY_SPREAD_TCP
        // or _UDP must stand below this one to keep its own value; the same holds for
        // FLUSH_SORT_ADD_TIME.
        ALLOWED_DELAY_SPREAD_TCP = ALLOWED_DELAY_SPREAD_UDP = as_us(w[1]);
    } else if (key_is(key, "FLUSH_SORT_ADD_TIME")) {
        FLUSH_SORT_ADD_TIME_TCP = FLUSH_SORT_ADD_TIME_UDP = as_us(w[1]);
    } else if (key_is(key, "CHECK_SERVERS_INTERVAL")) {
        CHECK_SERVERS_INTERVAL = at_least_1(atoi(w[1]));
    } else if (key_is(key, "LOSS_SERVER_TIMEOUT")) {
        LOSS_SERVER_TIMEOUT = at_least_1(atoi(w[1]));
    } else if (key_is(key, "DNS_STAT_INTERVAL")) {
        DNS_STAT_INTERVAL = at_least_1(atoi(w[1]));
    } else if (key_is(key, "ARP_EXPIRE_TIME")) {
        // Held between ARP_RENEW_TIME and 600: 1000 becomes 600, and 0 or a word that is no number
        // becomes ARP_RENEW_TIME. The upper bound is applied last and wins if the two ever cross.
        int v = atoi(w[1]);
        if (v < ARP_RENEW_TIME) v = ARP_RENEW_TIME;
        if (v > 600) v = 600;
        ARP_EXPIRE_TIME = v;
    } else if (key_is(key, "core_dump")) {
        // The file size limit is raised too because it also bounds a core file. Raising a hard
        // limit needs privilege; a refused call changes nothing and the load goes on.
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        setrlimit(RLIMIT_FSIZE, &unlimited);
    } else if (key_is(key, "connect_script")) {
        store_script(CONNECT_SCRIPT, w);
    } else if (key_is(key, "disconnect_script")) {
        store_script(DISCONNECT_SCRIPT, w);
    } else {
        // The first row with a matching key is used, and only the first value word is looked at.
        for (const PLAIN_KEY &k : plain_keys)
            if (key_is(key, k.key)) {
                store_plain(k, w[1]);
                return 1;
            }
        return 0;
    }
    return 1;
}

// Splits at bytes <= 32 into at most CONFIG_WORDS words; the rest is ignored.
void split_words(const char *line, char w[][CONFIG_LINE_MAX + 2]) {
    // Every word is emptied first, so one missing from this line reads as "" and not as what the
    // previous line left there. The code that uses w[1] to w[10] without a count depends on this.
    for (int i = 0; i < CONFIG_WORDS; i++) w[i][0] = 0;
    // Unsigned, because with a signed char the bytes from 128 up, as in UTF-8 text, would be
    // negative and count as blanks.
    const unsigned char *p = (const unsigned char *)line;
    for (int i = 0; i < CONFIG_WORDS; i++) {
        while (*p != 0 && *p <= 32) p++;
        if (*p == 0) break;
        int n = 0;
        while (*p > 32) w[i][n++] = (char)*p++;  // a line holds at most CONFIG_LINE_MAX bytes
        // The newline kept by fgets is below 32 and ends a word like a blank does, so it never
        // becomes part of a value.
        w[i][n] = 0;
    }
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold pointers into
// it and must not free them. A count of 0 doubles as the mark that it is not built yet. The size
// is the sum of both source tables, so new rows there need no change here.
const CONFIG_KEY_INFO *Config_Key_Table(int *n) {
    static CONFIG_KEY_INFO
        table[sizeof(action_keys) / sizeof(action_keys[0]) + sizeof(plain_keys) / sizeof(plain_keys[0])];
    static int count = 0;
    if (count == 0) {
        for (const CONFIG_KEY_INFO &k : action_keys) table[count++] = k;
        for (const PLAIN_KEY &k : plain_keys) {
            int start_only = 0;
            // This comparison respects case, unlike key lookup, so a name in plain_start_only must
            // be spelled exactly as in plain_keys.
            for (const char *name : plain_start_only) start_only |= strcmp(name, k.key) == 0;
            table[count++] = {k.key, k.form, start_only};
        }
    }
    *n = count;
    return table;
}

// Finds a key in any case and returns its row in the shared table, or nullptr when the key is
// unknown.
const CONFIG_KEY_INFO *Config_Key_Info(const char *key) {
    int n;
    const CONFIG_KEY_INFO *t = Config_Key_Table(&n);
    for (int i = 0; i < n; i++)
        if (key_is(key, t[i].key)) return &t[i];
    return nullptr;
}

namespace {

// Reads one file of the load; the top level (Load_Config at depth 0) reports
// what this load found once the whole configuration is read.
int load_file(const char *fname, int n_rec) {
    // Ends include loops: a file that includes itself is read at depths 0 to MAX_INCLUDE_REC and
    // refused at the next one.
    if (n_rec > MAX_INCLUDE_REC) return 0;
    FILE *f = open_text_file(fname, "configuration file");
    if (f == nullptr) return 0;

    char line[CONFIG_LINE_MAX + 2];
    // Each word has room for a whole line, since one word may fill it; fgets below hands over at
    // most CONFIG_LINE_MAX bytes.
    char w[CONFIG_WORDS][CONFIG_LINE_MAX + 2];
    int line_no = 0;
    while (fgets(line, CONFIG_LINE_MAX + 1, f) != nullptr) {
        line_no++;
        split_words(line, w);
        // Only a # at the start of the first word makes a comment. After a key it is an ordinary
        // value, so in a script line it would become part of the stored command.
        if (w[0][0] == 0 || w[0][0] == '#') continue;
        // Reported before it is acted on, so unknown keys and first-load keys met on a reload are
        // in the report too, and an include line precedes the lines of its file.
        Config_Report_Line(fname, line_no, w);

        if (CONFIG_FIRST_TIME) {
            int ok;
            if (first_load_key(line, w, &ok)) {
                // Lines already acted on stay in force. In an included file this ends that file
                // only, because the include line ignores the result.
                if (!ok) {
                    fclose(f);
                    return 0;
                }
                continue;
            }
        }
        if (every_load_key(w, n_rec)) continue;
        // Silent on later loads, because first-load keys also end up here then and are not
        // unknown.
        if (CONFIG_FIRST_TIME) printf("unrecognized string %s\n", line);
    }
    fclose(f);
    return 1;
}

// Keys that the first load reads ahead of all other lines, wherever they
// stand: the link lines open their devices as the file is read, and the
// number of queues and the offloads such a device gets cannot change after
// it is made.
const char *const read_ahead_keys[] = {"TUN_QUEUES", "UPLINK_OFFLOAD"};

// Stores the read-ahead keys of fname and of the files it includes, nothing
// else, without a message (the load that follows reports every line).
void read_ahead(const char *fname, int n_rec) {
    // Same bound as in load_file, so an include loop ends here as well.
    if (n_rec > MAX_INCLUDE_REC) return;
    // Only a regular file of bounded size, opened without waiting (a FIFO or
    // a device could block or never end); the load that follows refuses
    // the others with its message.
    const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Checks the open descriptor and not the name, so the file examined is the one that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TEXT_FILE_MAX) {
        close(fd);
        return;
    }
    // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
    // it be closed by hand.
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return;
    }
    char line[CONFIG_LINE_MAX + 2];
    char w[CONFIG_WORDS][CONFIG_LINE_MAX + 2];
    while (fgets(line, CONFIG_LINE_MAX + 1, f) != nullptr) {
        split_words(line, w);
        // Followed at its place in the file, so when a key is set several times the last one in
        // reading order remains, as in the full load. A commented "#include" is a different word
        // and does not match.
        if (key_is(w[0], "include")) read_ahead(w[1], n_rec + 1);
        // Goes through the plain_keys row so that the value is converted exactly as in the full
        // load. A name listed in read_ahead_keys without such a row would be passed over silently.
        for (const char *key : read_ahead_keys)
            if (key_is(w[0], key))
                for (const PLAIN_KEY &k : plain_keys)
                    if (key_is(k.key, key)) store_plain(k, w[1]);
    }
    fclose(f);
}

}  // namespace

int Load_Config(const char *fname, int n_rec) {
    // Nested calls from an include line stop here; the steps below belong to the whole load and
    // must run once.
    if (n_rec > 0) return load_file(fname, n_rec);
    if (CONFIG_FIRST_TIME) read_ahead(fname, 0);
    Config_Report_Begin();
    // On a reload the failing return for a refused line cannot be reached, as it sits under
    // CONFIG_FIRST_TIME. A 0 then means the main file was not read at all, which the test below
    // relies on.
    int r = load_file(fname, 0);
    // A main file that cannot be opened leaves everything as it was: nothing to report.
    if (r || CONFIG_FIRST_TIME) Config_Report_End(CONFIG_FIRST_TIME);
    return r;
}
