// IP and domain rules: the rules file reader, the IP rule store (longest
// prefix first over p_ip_rules_db), the domain rule list and the reading of
// DNS answers that attaches domain-rule groups to the answered addresses.
//
// A rule's result is a group array of MAX_IP_RULES_GROUPS groups of
// IP_RULES_GROUP_LEN signed entries: an uplink index (0 ... 7, into
// qln_links), DIRECTION_NAT (any uplink), DIRECTION_TUN (the tunnel),
// DIRECTION_DROP, or DIRECTION_NONE (empty; ends its group).
//
// Locking: ip_rule_lock()/ip_rule_unlock() (the spin lock counters_spinlock)
// guard p_ip_rules_db, ip_rules_counters, dns_rules and the per-address
// records.  Never held across file I/O or a sleep; never taken recursively.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "runtime/definitions.h"

#define IP_RULES_GROUP_LEN 8
#define IP_RULES_GROUPS_SIZE (MAX_IP_RULES_GROUPS * IP_RULES_GROUP_LEN)  // 32 bytes

#define MAX_MASK_LEN 100       // a domain pattern holds at most 99 characters
#define MAX_DNS_ANSWERS 128    // addresses taken from one DNS message
#define MAX_RULE_LINE_LEN 499  // characters of a rules-file line that are read
#define DNS_HOST_LEN 254       // host buffer of dns_hostname's callers

// One IP rule, owned by p_ip_rules_db (index value: addr in host order).
struct IP_RULE_REC {
    uint32_t addr;  // network order, already masked
    uint32_t mask;  // network order
    int8_t groups[IP_RULES_GROUPS_SIZE];
};

struct DNS_RULE {
    char mask[MAX_MASK_LEN];  // Check_Like_Mask pattern: '%' any run, '_' any one character
    int8_t groups[IP_RULES_GROUPS_SIZE];
    DNS_RULE();  // empty mask, all groups DIRECTION_NONE
};

extern DNS_RULE dns_rules[MAX_DNS_RULES];
// Domain rules in force: the first max_dns_rules entries of dns_rules.
extern int max_dns_rules;
// IP rules in p_ip_rules_db.  Set at the end of a reload (until then it keeps
// counting the old rules as well, so that it never drops to 0 in between) and
// raised by each new rule.
extern int max_ip_rules;

// 1 when any IP or domain rule is loaded.  Lock-free read, for per-packet
// decisions on other threads (a reload may be under way).
static inline int Rules_Loaded() {
    return __atomic_load_n(&max_ip_rules, __ATOMIC_RELAXED) > 0 ||
           __atomic_load_n(&max_dns_rules, __ATOMIC_RELAXED) > 0;
}

void ip_rule_lock();
void ip_rule_unlock();

// Replaces both rule stores from the rules file; a file that cannot be opened
// keeps the rules in force.
void Reload_IP_Rules(const char *fname);
// braidhub --check: one line per problem of the rules file on out (prefixes
// that do not parse, patterns too long to keep, designators that name none of
// the n_names devices and are read as the tunnel); how many.
int Check_IP_Rules_File(const char *fname, const char (*names)[50], int n_names, FILE *out);
// 1 when an IP rule covers addr (network order), its groups copied into
// groups; 0 otherwise, groups untouched.  Takes the lock.
int Get_IP_Rule(uint32_t addr, int8_t *groups);
// The rule with exactly this addr and mask (network order), or null.  The
// caller holds the lock.
IP_RULE_REC *Find_IP_Rule(uint32_t addr, uint32_t mask);
// Adds or replaces one IP rule from its destination text "a.b.c.d[/n]".
void Add_IP_Rule(const char *mask, const int8_t *groups);
// Turns the four group texts pa[0 ... 3] (null: empty) into a group array.
void interfaces_to_links(char **pa, int8_t *groups);
// 1 when a domain rule matches host, its groups copied into groups; 0 with
// groups all DIRECTION_NONE.  Takes the lock; addr is not used.
int Check_DNS_Rule(const char *host, uint32_t addr, int8_t *groups);
// Reads one DNS message (buf at its first byte, len bytes) and records the
// name and domain-rule groups of every A answer on its address's record; the
// number of addresses taken.
int Process_All_DNS_Answers(uint8_t *buf, int len);
// Decodes the domain name at offset index of the len-byte message buf into
// host (at most maxlen - 4 characters, terminated): the offset just behind the
// name, or -1 when the name runs outside the message or its compression
// pointers loop (host then holds what was decoded so far).
int dns_hostname(const uint8_t *buf, int index, char *host, int maxlen, int len);
