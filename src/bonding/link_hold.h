// Timed hold of a client's bulk packets on its faster links, so that they
// arrive together with those of its slowest link (DOWNSTREAM_EQUALIZE).
//
// A flow spread over links of unequal delay is delivered in order, at the
// pace of its slowest link; a packet sent on a faster link only waits at the
// client.  Its sender, though, times the round trip from the latest packet
// an acknowledgement covers, and a packet that went late on a fast link
// shows a round trip shorter than the flow's: a congestion control that sizes
// its window from the least round trip it saw (BBR) then cannot fill the
// slower links, and a fast link holds that wait in its own queue, which may
// be shorter than the delay difference.  Holding the packet here for the
// difference instead makes every round trip of the flow alike.
//
// What is held is the inner packet and its numbering; its tunnel packet is
// built when it leaves, so the connection's byte positions, send times and
// time stamps are those of the moment it really goes.  Packets held on a link
// leave in the order they came.  No locking of its own: the main lock.
#pragma once

#include <stdint.h>

#define HOLD_SLOTS 256     // packets a link holds at most; a new one past that sends the oldest at once
#define HOLD_HEADROOM 128  // bytes in front of a held packet for the headers it gets when it leaves
#define HOLD_MAX_PKT 1600  // longest packet that is held (longer ones are sent at once)

struct HELD_PKT {
    uint64_t due;        // us: when it leaves
    uint64_t gs;         // its global sequence
    int len;             // bytes of the packet at data + HOLD_HEADROOM
    uint16_t sq_thread;  // its thread sequence
    uint8_t thread_id;   // its thread, or INVALID_THREAD_ID
    uint8_t l2_bit;      // the command's TAP flag
    uint8_t tcp;         // it goes on the emulated TCP connection
    uint8_t inner_push;  // the inner TCP segment asks for a push
    uint8_t data[HOLD_HEADROOM + HOLD_MAX_PKT];
};

struct LINK_HOLD {
    HELD_PKT *ring;  // HOLD_SLOTS entries, allocated when first needed
    int head;        // oldest entry
    int count;       // entries held
    uint64_t bytes;  // bytes of the packets held
};

// The entry for a new packet due at `due` (never before the last one held)
// with room for len bytes, or null when there is no memory or the packet is
// too long.  With the ring full, *evicted receives a copy of the oldest entry
// to be sent at once by the caller (evicted_out set to 1).
HELD_PKT *Hold_Push(LINK_HOLD *h, uint64_t due, int len, HELD_PKT *evicted, int *evicted_out);
// The oldest entry if it is due by ct, else null.
HELD_PKT *Hold_Due(LINK_HOLD *h, uint64_t ct);
// Drops the oldest entry (after it was sent).
void Hold_Pop(LINK_HOLD *h);
// us until the last packet held leaves (0 when none waits).
uint64_t Hold_Wait(const LINK_HOLD *h, uint64_t ct);
// Frees the ring.
void Hold_Free(LINK_HOLD *h);
