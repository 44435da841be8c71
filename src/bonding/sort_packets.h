// Reordering buffer of one client: up to 32 flow threads, each a ring of 8192
// slots indexed by the low bits of the thread sequence.  Packets that arrive
// ahead of a gap wait here until the gap fills, every recently used uplink has
// moved past them, or their hold time has passed.
//
// Everything here runs under the main lock; the counters below are plain ints
// guarded by it.  The client record (tunnel/client.h) holds one SORT_PACKETS
// and carries the operations that deliver to the local devices:
//   int  QLN_CLIENT::write_tap_sort(uint8_t *buf, int len, int thread_id, uint16_t thread_seq,
//                                   uint64_t ts, int is_tap, int proto, int link_index, uint64_t gsq);
//   int  QLN_CLIENT::flush_tap_sort(int thread_id, int max_pkts);
//   void QLN_CLIENT::flush_tap_expired();
// They forward to the SORT_PACKETS operations declared here.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

// MAX_SORT_THREADS and INVALID_THREAD_ID (a packet not sequenced: delivered
// at once) are wire values, in runtime/definitions.h.
#define MAX_SORT_DATA 8192  // slots per thread; a power of two (slot = seq & (MAX_SORT_DATA - 1))

// Packets stored in all reordering buffers of all clients (compared with the
// setting MAX_SORT_PACKETS; reported by the status document).
extern int max_sort_packets;

struct SORT_PACKETS {
    struct THREAD {
        // One slot.  buf == nullptr means empty.
        struct DATA {
            uint64_t seq;        // widened thread sequence
            uint64_t gsq;        // global (parity) sequence; all ones when rebuilt from parity
            int32_t len;         // bytes
            int32_t link;        // uplink index on arrival, -1 when rebuilt
            uint8_t *buf;        // owned copy (malloc)
            uint64_t ts;         // us: expiry base = arrival + per-protocol add time + mandatory delay
            uint64_t send_time;  // us: earliest release = sender time + mandatory delay
            uint16_t is_tap;     // non-zero: Ethernet frame for the TAP device
            uint16_t proto;      // inner IP protocol (0 when not dissected)

            DATA();
            ~DATA();
            DATA(const DATA &) = delete;
            DATA &operator=(const DATA &) = delete;
        };

        DATA data[MAX_SORT_DATA];
        uint64_t last_ts;                 // us: last arrival or downstream send
        uint64_t last_seq[MAX_LINKS];     // per uplink index: widened sequence of the latest arrival
        uint64_t last_seq_ts[MAX_LINKS];  // per uplink index: sender time (us) of that arrival
        uint32_t cnt_sort;                // occupied slots
        uint64_t sent_sort_seq;           // last sequence delivered in order, 0 = none yet
        uint64_t latest_sort_seq;         // last widened arrival, the base of the next widening
        uint64_t remote_seq;              // next downstream sequence of this thread

        THREAD();
        ~THREAD();
        THREAD(const THREAD &) = delete;
        THREAD &operator=(const THREAD &) = delete;

        // Empties one slot; an index above MAX_SORT_DATA - 1 is ignored.
        void del(int index);
    };

    THREAD *threads[MAX_SORT_THREADS];  // created on first use, owned here
    // Releases forced by time or by every link having moved past a gap:
    // packets released (or dropped by setting) ahead of a missing one, and the
    // sequence numbers given up in the gaps they closed.
    uint64_t released_late;
    uint64_t skipped;
    // Packets since the buffer was made, for the metrics: arrived after their
    // place had passed (delivered anyway, or dropped under DROP_OUT_OF_ORDER_*),
    // dropped so when late, dropped so when released out of order by expiry,
    // and stored ones displaced by a newer packet for the same slot.
    uint64_t late_packets, late_drops, out_of_order_drops, overwritten_drops;

    SORT_PACKETS();
    ~SORT_PACKETS();
    SORT_PACKETS(const SORT_PACKETS &) = delete;
    SORT_PACKETS &operator=(const SORT_PACKETS &) = delete;

    // Thread thread_id & 31, created when absent; nullptr when it cannot be allocated.
    THREAD *get_thread(int thread_id);

    // The buffer's side of QLN_CLIENT::write_tap_sort: returns len when the
    // packet was written (or consumed) now, 0 when it was stored or len < 1.
    // now: the arrival time (us) when the caller has read the clock for this
    // packet already; 0 reads it here.
    int write_sort(uint8_t *buf, int len, int thread_id, uint16_t thread_seq, uint64_t ts, int is_tap, int proto,
                   int link_index, uint64_t gsq, uint64_t now = 0);
    // Delivers stored packets that continue the thread's order; max_pkts < 1
    // means up to MAX_SORT_DATA.  Returns the number delivered.
    int flush_sort(int thread_id, int max_pkts);
    // Releases packets that waited too long and retires idle threads.
    // link_hold[i] (us, single precision) is FLUSH_SORT_ADD_K times the delay of
    // uplink i's established connections (the larger one), 0 when it has none;
    // only indices below n_links are looked at.
    void flush_expired(int n_links, const float *link_hold);
};
