// Rules-file reader under arbitrary file contents: the domain table stays in
// its bounds with terminated patterns that fit, every group entry is a value
// the rules can hold, the IP rule counts agree with the store, and look-ups
// over the result terminate.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "policy/ip_rules.h"
#include "runtime/fast_db.h"
#include "runtime/globals.h"

static char path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    snprintf(path, sizeof(path), "/tmp/braidhub-rules-fuzz-%d", (int)getpid());
    static const uint32_t idx[1] = {IP_RULES_INDEX_VALUE};
    p_ip_rules_db = new FAST_DB(1, idx, nullptr);
    snprintf(tun_interface, sizeof(tun_interface), "tun0");
    snprintf(nat_interface, sizeof(nat_interface), "nat0");
    max_links = 3;
    for (int k = 0; k < 3; k++) snprintf(qln_links[k].tun_if_name, sizeof(qln_links[k].tun_if_name), "wan%d", k);
    return 0;
}

static void check_groups(const int8_t *g) {
    for (int i = 0; i < IP_RULES_GROUPS_SIZE; i++)
        if (g[i] > max_links) abort();  // numbers above the uplink count became DIRECTION_NAT
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    Reload_IP_Rules(path);
    unlink(path);

    if (max_dns_rules < 0 || max_dns_rules > MAX_DNS_RULES) abort();
    for (int i = 0; i < max_dns_rules; i++) {
        if (strnlen(dns_rules[i].mask, MAX_MASK_LEN) >= MAX_MASK_LEN) abort();
        check_groups(dns_rules[i].groups);
    }
    uint32_t total = 0;
    for (int h = 0; h <= 32; h++) total += ip_rules_counters[h];
    if ((int)total != max_ip_rules || max_ip_rules != p_ip_rules_db->n_objects) abort();

    // Look-ups at addresses taken from the input, and at the two ends.
    int8_t g[IP_RULES_GROUPS_SIZE];
    for (size_t off = 0; off + 4 <= size && off < 64; off += 4) {
        uint32_t a;
        memcpy(&a, data + off, 4);
        if (Get_IP_Rule(a, g)) check_groups(g);
    }
    if (Get_IP_Rule(0, g)) check_groups(g);
    if (Get_IP_Rule(0xFFFFFFFFu, g)) check_groups(g);
    if (total > 0) {
        // A rule for 0.0.0.0/0 or 255.255.255.255 exists exactly when its look-up says so.
        ip_rule_lock();
        IP_RULE_REC *all = Find_IP_Rule(0, 0);
        ip_rule_unlock();
        if (all && (!Get_IP_Rule(htonl(0x7f000001), g) || !Get_IP_Rule(0, g))) abort();
    }
    return 0;
}
