// Per-address traffic records: one IP_RECORD per remote IPv4 address that the
// server's traffic touches (bytes and packets through the tunnel and through
// the NAT uplinks, first and last seen, the host name and the domain-rule
// groups of the latest DNS answer for it), and their export as JSON lines.
//
// Every access to the table goes through ip_rule_lock()/ip_rule_unlock()
// (ip_rules.h), held for one record or one bucket copy at a time.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "policy/ip_rules.h"

#define IP_RECORDS_HASH 100000   // buckets: addr (as held, network order) mod IP_RECORDS_HASH
#define MAX_IP_RECORDS 32000     // no new record once this many exist
#define MAX_STAT_REC 128         // records of one bucket written per export
#define STAT_PAUSE_BUCKETS 2001  // buckets visited between the export's 1 ms pauses

struct IP_RECORD {
    uint32_t addr;                        // network order
    uint64_t ts_start;                    // us: when the record was made
    uint64_t ts_last;                     // us: when traffic was last counted
    char *host_name;                      // owned; null when no DNS answer gave a name
    uint64_t a_rx, a_tx, n_rx, n_tx;      // bytes: tunnel from / to, NAT uplinks from / to the address
    uint64_t a_rc, a_tc, n_rc, n_tc;      // the packet counts that go with them
    int8_t groups[IP_RULES_GROUPS_SIZE];  // learnt from a domain rule; all DIRECTION_NONE when none
    IP_RECORD *next;                      // next in the bucket

    IP_RECORD();  // counters 0, ts_start = ts_last = now, no name, no groups
    // Copies every field with its own copy of the host name (none when that
    // copy cannot be made); next is copied as it stands.
    IP_RECORD(const IP_RECORD &o);
    IP_RECORD &operator=(const IP_RECORD &o);
    ~IP_RECORD();  // frees the host name

    // Zeroes the eight counters; ts_start = ts_last = now.
    void Clear_Stat();
    // Writes the record's JSON line to out (nothing when out is null); ts and
    // te are whole seconds since ts_start and ts_last at the moment of writing.
    void Write_Info(FILE *out);
};

struct IP_RECORDS_DB {
    IP_RECORD *ip_records[IP_RECORDS_HASH];  // bucket heads, newest first

    IP_RECORDS_DB();
    ~IP_RECORDS_DB();
    IP_RECORDS_DB(const IP_RECORDS_DB &) = delete;
    IP_RECORDS_DB &operator=(const IP_RECORDS_DB &) = delete;

    // Counts one packet of len bytes for addr at ts (us), making the record if
    // needed.  type 'A' tunnel, 'N' NAT uplinks, anything else only touches
    // ts_last; direction 'R' received from addr, anything else sent to it.
    void Update_IP_Counters(uint32_t addr, int len, char type, char direction, uint64_t ts);
    // A DNS answer gave addr for host, with the domain-rule groups (all
    // DIRECTION_NONE when no rule matched, which clears earlier groups).
    void Apply_DNS_Rule(uint32_t addr, const char *host, const int8_t *groups);
    // 1 with the learnt groups of addr copied into groups; 0 (groups
    // untouched) when addr has none.
    int Find_DNS_Rule(uint32_t addr, int8_t *groups);
    // Rewrites the statistics file fname: one JSON line per record, in bucket
    // order.  Skipped when the file cannot be opened.
    void Export_DNS_Stat(const char *fname);
    // Both with the lock held.  Add: the existing or a new record; null when
    // the table is full or memory runs out.
    IP_RECORD *Find_IP_Record(uint32_t addr);
    IP_RECORD *Add_IP_Record(uint32_t addr);
};

extern IP_RECORDS_DB ip_records_db;
// Records in ip_records_db.
extern int max_ip_records;

// Free-function forms for the callers in lower folders (receive loop, data
// reception, dispatch, local threads), which know only their declarations.
void Count_IP_Traffic(uint32_t addr, int len, char type, char direction, uint64_t ts);
int Find_DNS_Rule(uint32_t addr, int8_t *groups);
void Export_DNS_Stat(const char *fname);
