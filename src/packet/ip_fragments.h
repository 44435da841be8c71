// Reassembly of IPv4 fragments read from the local TUN and TAP devices.  A
// datagram is rebuilt in the caller's receive buffer once its last missing
// fragment arrives; incomplete datagrams expire after IP_FRAGMENTS_EXPIRE.
#pragma once

#include <stdint.h>

#include "packet/ip_processing.h"

#define MAX_IP_FRAGMENTS 64                 // fragments per datagram
#define IP_FRAGMENTS_POOL_SIZE (65536 * 2)  // hash slots
#define IP_FRAGMENTS_MAX_PAYLOAD 65500      // largest reassembled payload
#define IP_FRAGMENTS_SWEEP 1024             // slots examined per Dump_Expired
#define IP_FRAGMENTS_EXPIRE 60000000ULL     // us an incomplete datagram is kept

// One datagram being reassembled.
struct IP_FRAGMENTS {
    IP_ETH_INFO info;                    // dissection of the first fragment seen
    uint16_t offsets[MAX_IP_FRAGMENTS];  // ascending byte offsets in the datagram
    uint16_t length[MAX_IP_FRAGMENTS];   // payload length of each fragment
    uint8_t *data[MAX_IP_FRAGMENTS];     // heap copies owned by this record
    int max_fragments;                   // fragments stored
    int total_len;                       // known once the last fragment arrived; 0 before
    uint64_t expiration_time;            // microtime() at creation + IP_FRAGMENTS_EXPIRE

    IP_FRAGMENTS();
    ~IP_FRAGMENTS();
    IP_FRAGMENTS(const IP_FRAGMENTS &) = delete;
    IP_FRAGMENTS &operator=(const IP_FRAGMENTS &) = delete;

    // Stores the fragment dissected into ip_info from buf.  Returns the sum of
    // the stored lengths, or 0 when the fragment was dropped or replaced a copy.
    int Insert(uint8_t *buf, IP_ETH_INFO &ip_info);
    // Opens a gap at position n (moves n.. up by one, max_fragments + 1).
    void Shift(int n);
};

struct IP_FRAGMENTS_POOL {
    IP_FRAGMENTS **pool;  // IP_FRAGMENTS_POOL_SIZE slots
    int index_clean;      // sweep position

    IP_FRAGMENTS_POOL();
    ~IP_FRAGMENTS_POOL();
    IP_FRAGMENTS_POOL(const IP_FRAGMENTS_POOL &) = delete;
    IP_FRAGMENTS_POOL &operator=(const IP_FRAGMENTS_POOL &) = delete;

    // buf holds a frame or packet whose dissection ip_info marks a fragment.
    // 0 while the datagram is incomplete (drop the packet); otherwise the whole
    // datagram is rebuilt in buf, re-dissected into ip_info, and its length
    // (link header included) returned.  buf must hold the link header, 20
    // bytes of IP header and IP_FRAGMENTS_MAX_PAYLOAD bytes.  Takes the main lock.
    int Assembly(uint8_t *buf, IP_ETH_INFO &ip_info);
    // Drops timed-out datagrams among the next IP_FRAGMENTS_SWEEP slots; once
    // per control cycle.
    void Dump_Expired();
};

extern IP_FRAGMENTS_POOL ip_fragments;
