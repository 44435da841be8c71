// The client record QLN_CLIENT: one admitted or admitting router with its
// links, reordering buffer, parity store and flow sessions.  The registry
// that holds the records is tunnel/server.h.
//
// Memory: the record itself is small (about 12 KB), which is all that a
// client that has not proven its device costs.  The heavy parts come with use:
// each connection's send-time ring when it is established, the parity
// store's ring at the first sequenced packet and its group blocks while they
// wait, the duplicate table (1 MB) at the first data packet, reordering
// threads per flow.
//
// Locking: a record is read and written under the main lock.
#pragma once

#include <stdint.h>
#include <time.h>

#include "bonding/duplicates.h"
#include "bonding/link_hold.h"
#include "bonding/link_sched.h"
#include "bonding/raid.h"
#include "bonding/sessions.h"
#include "bonding/sort_packets.h"
#include "devices/qln_link.h"
#include "packet/ip_processing.h"
#include "runtime/definitions.h"

struct QLN_CLIENT {
    uint64_t client_id;           // 0 only while the record is being built
    uint64_t protocol_version;    // requested in the latest QLN_CMD_PING
    uint64_t RND;                 // sent in every echo; 0 when authentication is off
    uint64_t last_activity_time;  // creation, then latest accepted ping / response
    int user_id;                  // -1 until admitted; users-file number, or 0 without authentication
    int vlan_id;                  // -1 for none
    QLN_LINK links[MAX_LINKS];    // indexed by the client's link number
    uint32_t modem_ip_addr;       // the client's tunnel address (network order)
    uint64_t min_round_time;      // smallest round trip since the last clock correction
    uint64_t ts_last_round_time;  // when ts_offset was last corrected
    int64_t ts_offset;            // client clock minus server clock
    int ecc_authorized;           // 1 once the device signature checked; never cleared
    uint64_t sq_raid;             // our sequenced global counter towards the client
    uint64_t remote_sq_raid;      // widening reference of the client's sequenced counter
    uint64_t sq_not_raid;         // our unsequenced global counter
    uint64_t remote_sq_not_raid;  // widening reference of the client's unsequenced counter
    int split_state;              // flow-splitting mode in force
    time_t T;                     // second of the last status line
    int max_links;                // one more than the highest link number seen
    ACTIVE_SESSIONS sessions;
    SORT_PACKETS sort_packets;
    float total_upload_speed;  // sum of the links' upload speeds, per control cycle
    RAID raid;
    DUP_TABLE dup_check;          // fingerprints of the client's delivered payloads
    LINK_SCHED sched[MAX_LINKS];  // per link: delivery estimates of the downstream scheduler
    LINK_HOLD hold[MAX_LINKS];    // per link: bulk packets held to arrive with the slowest link's (equalize)
    uint64_t hold_next;           // us: when the next Send_Remote's first copy is to leave, 0 = at once
    uint64_t raid_rebuilt;        // packets rebuilt from parity since the record was made (metrics)
    uint64_t protect_copies;      // second copies sent on protected lossy links (DOWNSTREAM_PROTECT; metrics)
    uint64_t ts_created;          // us: when the record was made (UNPROVEN_TIMEOUT runs from here)

    QLN_CLIENT();
    ~QLN_CLIENT();
    QLN_CLIENT(const QLN_CLIENT &) = delete;
    QLN_CLIENT &operator=(const QLN_CLIENT &) = delete;

    // Reordering (bonding/sort_packets.h).
    int write_tap_sort(uint8_t *buf, int len, int thread_id, uint16_t thread_seq, uint64_t ts, int is_tap, int proto,
                       int link_index, uint64_t gsq, uint64_t now = 0);
    int flush_tap_sort(int thread_id, int max_pkts);
    void flush_tap_expired();
    // Parity recovery pass of one control cycle (bonding/raid.h).
    void Flush_Raid(uint64_t ct);
    // Downstream route selection and flow sessions.
    // now: the caller's clock reading (us), 0 to read the clock here.
    int Find_Best_Route(IP_ETH_INFO *info, int *pstate_tcp, int *pstate_udp, int *exclusion, int selector,
                        unsigned int hash, int alg_type, int *p_amount_available_links, uint64_t now = 0);
    void Unbind_Session(int n);
    void Bind_Session(int n, int link);
    // active_links: the MAX_LINKS bind weights of this cycle (bonding/route_select.h).
    void Bind_Sessions(float *active_links, float total_upload_speed);
    // Rate control of one link per control cycle.
    void Update_Link(QLN_LINK *link, float diff_time);
    // Downstream send of one packet over the route list n_link_ (ends at the first negative entry);
    // now as for Find_Best_Route.
    int Send_Remote(int *n_link_, uint8_t *buf, int len, IP_ETH_INFO *info, int *state_tcp_, int *state_udp_,
                    int selector, unsigned int hash, int alg_type, uint64_t now = 0);
};

// Connection of a link for an outer transport: 6 -> conn_tcp, else conn_udp.
static inline QLN_CONNECTION *Link_Connection(QLN_LINK *link, int proto) {
    return proto == 6 ? &link->conn_tcp : &link->conn_udp;
}
