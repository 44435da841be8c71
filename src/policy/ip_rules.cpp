// IP and domain rules: the rules file, the IP rule store, the domain rule
// list and the reading of DNS answers on their way to a client.
#include "policy/ip_rules.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config/settings.h"
#include "devices/qln_link.h"
#include "packet/ip_processing.h"
#include "policy/ip_records.h"
#include "runtime/fast_db.h"
#include "runtime/functions.h"
#include "runtime/globals.h"

DNS_RULE dns_rules[MAX_DNS_RULES];
int max_dns_rules = 0;
int max_ip_rules = 0;

// Labels and pointers followed for one name before it counts as looping.  A
// name of at most 255 bytes has at most 127 labels, each reached by at most
// one pointer.
#define DNS_NAME_MAX_STEPS 256
#define DNS_HEADER_LEN 12

DNS_RULE::DNS_RULE() {
    mask[0] = 0;
    memset(groups, (uint8_t)(int8_t)DIRECTION_NONE, sizeof(groups));
}

void ip_rule_lock() { pthread_spin_lock(&counters_spinlock); }
void ip_rule_unlock() { pthread_spin_unlock(&counters_spinlock); }

// Network-order mask leaving h host bits (h in 0 ... 32).
static uint32_t mask_of_host_bits(int h) { return h >= 32 ? 0 : htonl(0xFFFFFFFFu << h); }

static void clear_groups(int8_t *groups) { memset(groups, (uint8_t)(int8_t)DIRECTION_NONE, IP_RULES_GROUPS_SIZE); }

// ---------------------------------------------------------------------------
// IP rules

IP_RULE_REC *Find_IP_Rule(uint32_t addr, uint32_t mask) {
    if (p_ip_rules_db == nullptr) return nullptr;
    const uint32_t v = ntohl(addr);
    IP_RULE_REC *found = nullptr;
    for (FAST_DB_REC *r = p_ip_rules_db->FindFirst(0, v); r; r = r->next[0]) {
        IP_RULE_REC *d = (IP_RULE_REC *)r->data;
        if (d && d->addr == addr && d->mask == mask) {
            found = d;
            break;
        }
    }
    p_ip_rules_db->EndFind(0, v);
    return found;
}

void Add_IP_Rule(const char *mask, const int8_t *groups) {
    if (mask == nullptr || p_ip_rules_db == nullptr) return;
    char text[MAX_RULE_LINE_LEN + 1];
    snprintf(text, sizeof(text), "%s", mask);
    long prefix = 32;
    char *slash = strchr(text, '/');
    if (slash) {
        *slash = 0;
        prefix = strtol(slash + 1, nullptr, 10);  // saturates; anything outside 0 ... 32 is held below
    }
    const long h_long = 32 - (prefix < -64 ? -64 : prefix > 64 ? 64 : prefix);
    const int h = h_long < 0 ? 0 : h_long > 32 ? 32 : (int)h_long;
    const uint32_t m = mask_of_host_bits(h);
    const uint32_t addr = inet_addr(text) & m;  // not an address: 255.255.255.255, masked

    // Made before taking the spin lock; freed after it when not needed.
    IP_RULE_REC *rec = (IP_RULE_REC *)new (std::nothrow) uint8_t[sizeof(IP_RULE_REC)];
    if (rec) {
        rec->addr = addr;
        rec->mask = m;
        memcpy(rec->groups, groups, sizeof(rec->groups));
    }
    ip_rule_lock();
    IP_RULE_REC *old = Find_IP_Rule(addr, m);
    if (old) {
        memcpy(old->groups, groups, sizeof(old->groups));
    } else if (rec) {
        const uint32_t idx[1] = {ntohl(addr)};
        if (p_ip_rules_db->Add(rec, idx)) {
            ip_rules_counters[h]++;
            __atomic_store_n(&max_ip_rules, max_ip_rules + 1, __ATOMIC_RELAXED);
            rec = nullptr;  // the store owns it now
        }
    }
    ip_rule_unlock();
    delete[](uint8_t *) rec;
}

int Get_IP_Rule(uint32_t addr, int8_t *groups) {
    int found = 0;
    ip_rule_lock();
    for (int h = 0; h <= 32 && !found; h++) {
        if (ip_rules_counters[h] == 0) continue;
        const uint32_t m = mask_of_host_bits(h);
        IP_RULE_REC *r = Find_IP_Rule(addr & m, m);
        if (r) {
            memcpy(groups, r->groups, IP_RULES_GROUPS_SIZE);
            found = 1;
        }
    }
    ip_rule_unlock();
    return found;
}

// Empties the IP rule store one bucket at a time, so that the lock is never
// held for long; stops at the bucket that held the last rule.
static void remove_all_ip_rules() {
    if (p_ip_rules_db == nullptr) return;
    for (uint32_t j = 0; j < IP_RULES_INDEX_VALUE; j++) {
        const uint32_t idx[1] = {j};  // every record of bucket j has an index value of j mod the bucket count
        ip_rule_lock();
        FAST_DB_REC *r = p_ip_rules_db->FindFirst(0, j);
        while (r) {
            FAST_DB_REC *next = r->next[0];
            delete[](uint8_t *) r->data;
            r->data = nullptr;
            p_ip_rules_db->Delete(r, idx, 0, 0);
            r = next;
        }
        p_ip_rules_db->EndFind(0, j);
        const bool empty = p_ip_rules_db->n_objects == 0;  // the rest of the buckets are empty too
        ip_rule_unlock();
        if (empty) break;
    }
    ip_rule_lock();
    memset(ip_rules_counters, 0, sizeof(ip_rules_counters));
    ip_rule_unlock();
}

// ---------------------------------------------------------------------------
// Rules file

// Entry value of one uplink designator.  The checks run in this order and a
// later one that applies wins.
static int designator_value(const char *d) {
    int v = DIRECTION_TUN;  // anything not recognised goes through the tunnel
    if (strcmp(d, "drop") == 0) v = DIRECTION_DROP;
    if (strcmp(d, tun_interface) == 0) v = DIRECTION_TUN;
    if (strcmp(d, nat_interface) == 0) v = DIRECTION_NAT;
    if ((d[0] >= '0' && d[0] <= '9') || d[0] == '-') {
        const long n = strtol(d, nullptr, 10);
        // An entry is one signed byte: a number below its range cannot name
        // anything and is taken as an unknown word.
        v = n < INT8_MIN ? DIRECTION_TUN : n > MAX_LINKS + 1 ? MAX_LINKS + 1 : (int)n;
    }
    for (int k = 0; k < max_links && k < MAX_LINKS; k++) {
        if (qln_links[k].tun_if_name[0] && strcmp(d, qln_links[k].tun_if_name) == 0) {
            v = k;
            break;
        }
    }
    if (v > max_links) v = DIRECTION_NAT;  // max_links itself stays: ignored when the rule is applied
    return v;
}

void interfaces_to_links(char **pa, int8_t *groups) {
    clear_groups(groups);
    for (int g = 0; g < MAX_IP_RULES_GROUPS; g++) {
        if (pa == nullptr || pa[g] == nullptr) continue;
        char list[MAX_RULE_LINE_LEN + 1], word[MAX_RULE_LINE_LEN + 1];
        snprintf(list, sizeof(list), "%s", pa[g]);
        for (char *c = list; *c; c++)
            if (*c == ',') *c = ' ';
        char *p = list;
        for (int n = 0; n < IP_RULES_GROUP_LEN; n++) {
            p = ParseStringValue(p, word);
            if (word[0] == 0) break;
            groups[g * IP_RULES_GROUP_LEN + n] = (int8_t)designator_value(word);
        }
    }
}

void Reload_IP_Rules(const char *fname) {
    if (fname == nullptr || fname[0] == 0) return;
    FILE *f = open_text_file(fname, "rules file");
    if (f == nullptr) return;  // the rules in force stay
    remove_all_ip_rules();

    static char line[5000];  // main thread only
    char values[5][MAX_RULE_LINE_LEN + 1];
    int n = 0;
    while (GetString(line, f)) {
        line[MAX_RULE_LINE_LEN] = 0;
        if (line[0] == 0 || line[0] == '#') continue;
        char *p = line;
        for (int i = 0; i < 5; i++) p = ParseStringValue(p, values[i]);
        char *pa[MAX_IP_RULES_GROUPS] = {values[1], values[2], values[3], values[4]};
        int8_t groups[IP_RULES_GROUPS_SIZE];
        interfaces_to_links(pa, groups);

        const char *dest = values[0];
        if (dest[0] >= '0' && dest[0] <= '9') {
            Add_IP_Rule(dest, groups);
        } else if (n < MAX_DNS_RULES) {
            // A cut pattern would match other names than the one written, so a
            // pattern that does not fit is left out.
            if (strlen(dest) >= MAX_MASK_LEN) {
                Log(3, "rules file %s: domain pattern of %zu characters skipped\n", fname, strlen(dest));
                continue;
            }
            ip_rule_lock();
            memcpy(dns_rules[n].mask, dest, strlen(dest) + 1);
            memcpy(dns_rules[n].groups, groups, sizeof(groups));
            ip_rule_unlock();
            n++;
        }
    }
    fclose(f);

    ip_rule_lock();
    __atomic_store_n(&max_dns_rules, n, __ATOMIC_RELAXED);
    int ip_count = 0;
    for (int h = 0; h <= 32; h++) ip_count += (int)ip_rules_counters[h];
    __atomic_store_n(&max_ip_rules, ip_count, __ATOMIC_RELAXED);
    ip_rule_unlock();
}

// One destination of the rules file: a.b.c.d or a.b.c.d/n, or a domain pattern.
static const char *rule_destination_fault(const char *dest) {
    if (!(dest[0] >= '0' && dest[0] <= '9'))
        return strlen(dest) >= MAX_MASK_LEN ? "domain pattern longer than 99 characters; skipped" : nullptr;
    char text[MAX_RULE_LINE_LEN + 1];
    snprintf(text, sizeof(text), "%s", dest);
    char *slash = strchr(text, '/');
    if (slash) {
        *slash = 0;
        char *end;
        long bits = strtol(slash + 1, &end, 10);
        if (slash[1] == 0 || *end != 0 || bits < 0 || bits > 32) return "prefix length is not 0..32";
    }
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return "destination is not an IPv4 address or prefix";
    return nullptr;
}

int Check_IP_Rules_File(const char *fname, const char (*names)[50], int n_names, FILE *out) {
    FILE *f = fopen(fname, "r");
    if (f == nullptr) {
        fprintf(out, "%s: cannot read: %s\n", fname, strerror(errno));
        return 1;
    }
    static char line[5000];  // main thread only
    char values[5][MAX_RULE_LINE_LEN + 1];
    int problems = 0, line_no = 0;
    while (GetString(line, f)) {
        line_no++;
        line[MAX_RULE_LINE_LEN] = 0;
        if (line[0] == 0 || line[0] == '#') continue;
        char *p = line;
        for (int i = 0; i < 5; i++) p = ParseStringValue(p, values[i]);
        const char *fault = rule_destination_fault(values[0]);
        if (fault) {
            fprintf(out, "%s:%d: %s\n", fname, line_no, fault);
            problems++;
        }
        for (int g = 1; g < 5; g++) {
            char list[MAX_RULE_LINE_LEN + 1], word[MAX_RULE_LINE_LEN + 1];
            snprintf(list, sizeof(list), "%s", values[g]);
            for (char *c = list; *c; c++)
                if (*c == ',') *c = ' ';
            char *q = list;
            for (int n = 0; n < IP_RULES_GROUP_LEN; n++) {
                q = ParseStringValue(q, word);
                if (word[0] == 0) break;
                bool known = strcmp(word, "drop") == 0 || (word[0] >= '0' && word[0] <= '9') || word[0] == '-';
                for (int k = 0; k < n_names && !known; k++) known = strcmp(word, names[k]) == 0;
                if (!known) {
                    fprintf(out, "%s:%d: '%s' names no uplink or device; read as the tunnel\n", fname, line_no, word);
                    problems++;
                }
            }
        }
    }
    fclose(f);
    return problems;
}

// ---------------------------------------------------------------------------
// Domain rules and DNS answers

int Check_DNS_Rule(const char *host, uint32_t addr, int8_t *groups) {
    (void)addr;
    clear_groups(groups);
    int found = 0;
    ip_rule_lock();
    for (int i = 0; i < max_dns_rules && i < MAX_DNS_RULES; i++) {
        if (Check_Like_Mask(dns_rules[i].mask, host)) {
            memcpy(groups, dns_rules[i].groups, IP_RULES_GROUPS_SIZE);
            found = 1;
            break;
        }
    }
    ip_rule_unlock();
    return found;
}

int dns_hostname(const uint8_t *buf, int index, char *host, int maxlen, int len) {
    if (maxlen <= 0) return -1;
    const int room = maxlen > 4 ? maxlen - 4 : 0;
    int out = 0, ret = -1, pos = index;
    bool ok = false;
    host[0] = 0;
    for (int step = 0; step < DNS_NAME_MAX_STEPS; step++) {
        if (pos < 0 || pos >= len) break;
        const int c = buf[pos];
        if (c == 0) {
            if (ret < 0) ret = pos + 1;
            ok = true;
            break;
        }
        if (c >= 192) {
            if (pos + 1 >= len) break;
            if (ret < 0) ret = pos + 2;  // the name ends, for the caller, behind its first pointer
            pos = ((c & 0x3f) << 8) | buf[pos + 1];
            continue;
        }
        if (pos + 1 + c > len) break;
        const int take = c < room - out ? c : room - out;
        memcpy(host + out, buf + pos + 1, take);
        out += take;
        if (out < room) host[out++] = '.';
        pos += 1 + c;
    }
    if (out > 0 && host[out - 1] == '.') out--;
    host[out] = 0;
    return ok ? ret : -1;
}

int Process_All_DNS_Answers(uint8_t *buf, int len) {
    if (buf == nullptr || len < DNS_HEADER_LEN) return 0;
    if (buf[2] < 0x80 || buf[2] > 0x87) return 0;  // a response to a standard query
    const int questions = get_u16_net(buf + 4);
    const int answers = get_u16_net(buf + 6);
    if (answers < 1) return 0;

    char host[DNS_HOST_LEN];
    int pos = DNS_HEADER_LEN;
    // Every question takes at least 5 bytes and every answer 11, so both
    // loops end at the end of the message whatever the counts say.
    for (int i = 0; i < questions; i++) {
        pos = dns_hostname(buf, pos, host, DNS_HOST_LEN, len);
        if (pos < 0) return 0;
        pos += 4;  // type, class
        if (pos > len) return 0;
    }

    int taken = 0;
    for (int i = 0; i < answers; i++) {
        pos = dns_hostname(buf, pos, host, DNS_HOST_LEN, len);
        if (pos < 0 || pos + 10 > len) break;
        const int type = get_u16_net(buf + pos);
        const int cls = get_u16_net(buf + pos + 2);
        const uint32_t ttl = get_u32_net(buf + pos + 4);
        const int rdlen = get_u16_net(buf + pos + 8);
        pos += 10;
        if (rdlen > len - pos) break;
        if (type == 1 && cls == 1 && rdlen == 4) {
            if (taken >= MAX_DNS_ANSWERS) break;
            const uint8_t *a = buf + pos;
            printf("%d host %s ttl=%d addr=%d.%d.%d.%d\n", taken, host, (int)ttl, a[0], a[1], a[2], a[3]);
            uint32_t addr;
            memcpy(&addr, a, 4);
            int8_t groups[IP_RULES_GROUPS_SIZE];
            Check_DNS_Rule(host, addr, groups);
            ip_records_db.Apply_DNS_Rule(addr, host, groups);
            taken++;
        }
        pos += rdlen;
    }
    return taken;
}
