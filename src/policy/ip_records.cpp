// Per-address traffic records and the DNS statistics export.
#include "policy/ip_records.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "runtime/functions.h"

IP_RECORDS_DB ip_records_db;
int max_ip_records = 0;

static char *copy_text(const char *s) { return s ? strdup(s) : nullptr; }

IP_RECORD::IP_RECORD() : addr(0), host_name(nullptr), next(nullptr) {
    Clear_Stat();
    memset(groups, (uint8_t)(int8_t)DIRECTION_NONE, sizeof(groups));
}

IP_RECORD::IP_RECORD(const IP_RECORD &o) : host_name(nullptr) { *this = o; }

IP_RECORD &IP_RECORD::operator=(const IP_RECORD &o) {
    if (this == &o) return *this;
    char *name = copy_text(o.host_name);  // null when the copy fails: the record keeps no name
    free(host_name);
    addr = o.addr;
    ts_start = o.ts_start;
    ts_last = o.ts_last;
    host_name = name;
    a_rx = o.a_rx, a_tx = o.a_tx, n_rx = o.n_rx, n_tx = o.n_tx;
    a_rc = o.a_rc, a_tc = o.a_tc, n_rc = o.n_rc, n_tc = o.n_tc;
    memcpy(groups, o.groups, sizeof(groups));
    next = o.next;
    return *this;
}

IP_RECORD::~IP_RECORD() { free(host_name); }

void IP_RECORD::Clear_Stat() {
    a_rx = a_tx = n_rx = n_tx = 0;
    a_rc = a_tc = n_rc = n_tc = 0;
    ts_start = ts_last = microtime();
}

// The name as the inside of a JSON string (RFC 8259): quote and backslash
// escaped, control characters as \u00XX.  Bytes from 0x80 up are escaped the
// same way, so a name that is not UTF-8 still gives a valid line.  out holds
// at least 6 * strlen(s) + 1 bytes.
static void json_escape(const char *s, char *out) {
    static const char hex[] = "0123456789abcdef";
    char *o = out;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            *o++ = '\\';
            *o++ = (char)c;
        } else if (c < 0x20 || c >= 0x80) {
            *o++ = '\\', *o++ = 'u', *o++ = '0', *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = (char)c;
        }
    }
    *o = 0;
}

static long long whole_seconds_since(uint64_t now, uint64_t then) {
    return now > then ? (long long)((now - then) / 1000000) : 0;
}

void IP_RECORD::Write_Info(FILE *out) {
    if (out == nullptr) return;
    const char *name = host_name ? host_name : "";
    const size_t n = strlen(name);
    char small[1024];
    char *esc = n * 6 + 1 <= sizeof(small) ? small : (char *)malloc(n * 6 + 1);
    if (esc == nullptr)
        esc = small, small[0] = 0;  // no memory for a long name: written empty
    else
        json_escape(name, esc);
    const uint8_t *a = (const uint8_t *)&addr;
    const uint64_t now = microtime();
    fprintf(out,
            "{\"ip\":\"%d.%d.%d.%d\",\"host\":\"%s\",\"ts\":\"%lld\",\"te\":\"%lld\",\"nat\":{\"rx\":%" PRIu64
            ",\"tx\":%" PRIu64 ",\"rc\":%" PRIu64 ",\"tc\":%" PRIu64 "},\"tun\":{\"rx\":%" PRIu64 ",\"tx\":%" PRIu64
            ",\"rc\":%" PRIu64 ",\"tc\":%" PRIu64 "}}\n",
            a[0], a[1], a[2], a[3], esc, whole_seconds_since(now, ts_start), whole_seconds_since(now, ts_last), n_rx,
            n_tx, n_rc, n_tc, a_rx, a_tx, a_rc, a_tc);
    if (esc != small) free(esc);
}

IP_RECORDS_DB::IP_RECORDS_DB() { memset(ip_records, 0, sizeof(ip_records)); }

// Runs at process exit; other threads may still count, so each bucket is
// emptied under the lock.
IP_RECORDS_DB::~IP_RECORDS_DB() {
    for (uint32_t b = 0; b < IP_RECORDS_HASH; b++) {
        if (ip_records[b] == nullptr) continue;
        ip_rule_lock();
        IP_RECORD *r = ip_records[b];
        ip_records[b] = nullptr;
        int n = 0;
        IP_RECORD *chain = r;
        for (; r; r = r->next) n++;
        max_ip_records -= n;
        ip_rule_unlock();
        while (chain) {
            IP_RECORD *next = chain->next;
            delete chain;
            chain = next;
        }
    }
}

IP_RECORD *IP_RECORDS_DB::Find_IP_Record(uint32_t addr) {
    for (IP_RECORD *r = ip_records[addr % IP_RECORDS_HASH]; r; r = r->next)
        if (r->addr == addr) return r;
    return nullptr;
}

IP_RECORD *IP_RECORDS_DB::Add_IP_Record(uint32_t addr) {
    IP_RECORD *r = Find_IP_Record(addr);
    if (r) return r;
    if (max_ip_records >= MAX_IP_RECORDS) return nullptr;
    r = new (std::nothrow) IP_RECORD();
    if (r == nullptr) return nullptr;
    r->addr = addr;
    IP_RECORD **head = &ip_records[addr % IP_RECORDS_HASH];
    r->next = *head;
    *head = r;
    max_ip_records++;
    return r;
}

void IP_RECORDS_DB::Update_IP_Counters(uint32_t addr, int len, char type, char direction, uint64_t ts) {
    const uint64_t bytes = len > 0 ? (uint64_t)len : 0;
    ip_rule_lock();
    IP_RECORD *r = Add_IP_Record(addr);
    if (r) {
        const bool rx = direction == 'R';
        if (type == 'A') {
            if (rx)
                r->a_rc++, r->a_rx += bytes;
            else
                r->a_tc++, r->a_tx += bytes;
        } else if (type == 'N') {
            if (rx)
                r->n_rc++, r->n_rx += bytes;
            else
                r->n_tc++, r->n_tx += bytes;
        }
        r->ts_last = ts;
    }
    ip_rule_unlock();
}

void IP_RECORDS_DB::Apply_DNS_Rule(uint32_t addr, const char *host, const int8_t *groups) {
    // Answers mostly repeat the name an address already has: then only the
    // groups change and nothing is allocated.
    ip_rule_lock();
    IP_RECORD *known = Find_IP_Record(addr);
    if (known && host && known->host_name && strcmp(known->host_name, host) == 0) {
        memcpy(known->groups, groups, sizeof(known->groups));
        ip_rule_unlock();
        return;
    }
    ip_rule_unlock();

    // A new name is copied before and the old one freed after the lock, so
    // the spin lock never waits on the allocator.
    char *name = copy_text(host);
    char *old = nullptr;
    ip_rule_lock();
    IP_RECORD *r = Add_IP_Record(addr);
    if (r) {
        old = r->host_name;
        r->host_name = name;
        name = nullptr;
        memcpy(r->groups, groups, sizeof(r->groups));
    }
    ip_rule_unlock();
    free(old);
    free(name);  // only when no record could be had
}

int IP_RECORDS_DB::Find_DNS_Rule(uint32_t addr, int8_t *groups) {
    int found = 0;
    ip_rule_lock();
    IP_RECORD *r = Find_IP_Record(addr);
    if (r && r->groups[0] != DIRECTION_NONE) {
        memcpy(groups, r->groups, sizeof(r->groups));
        found = 1;
    }
    ip_rule_unlock();
    return found;
}

void IP_RECORDS_DB::Export_DNS_Stat(const char *fname) {
    if (fname == nullptr || fname[0] == 0) return;
    FILE *out = fopen(fname, "w");
    if (out == nullptr) return;
    // Main thread only; static so that 128 copies do not sit on its stack.
    static IP_RECORD copies[MAX_STAT_REC];
    for (uint32_t b = 0; b < IP_RECORDS_HASH; b++) {
        if (b > 0 && b % STAT_PAUSE_BUCKETS == 0) usleep(1000);  // leave the lock and the CPU to the packet threads
        int n = 0;
        ip_rule_lock();
        for (IP_RECORD *r = ip_records[b]; r && n < MAX_STAT_REC; r = r->next) copies[n++] = *r;
        ip_rule_unlock();
        for (int i = 0; i < n; i++) {
            copies[i].Write_Info(out);
            free(copies[i].host_name);
            copies[i].host_name = nullptr;
        }
    }
    fclose(out);
}

void Count_IP_Traffic(uint32_t addr, int len, char type, char direction, uint64_t ts) {
    ip_records_db.Update_IP_Counters(addr, len, type, direction, ts);
}
int Find_DNS_Rule(uint32_t addr, int8_t *groups) { return ip_records_db.Find_DNS_Rule(addr, groups); }
void Export_DNS_Stat(const char *fname) { ip_records_db.Export_DNS_Stat(fname); }
