// Parity state of one client.  Receive side: the last 4096 sequenced packets
// and parity blocks, indexed by global sequence, from which one lost data
// packet per 16-packet group is rebuilt.  Send side: the running XOR block of
// the group being sent, with header room in front so it leaves without a copy.
// All of it runs under the main lock.
#pragma once

#include <stdint.h>

#include "runtime/definitions.h"

#define RAID_BUF_QUEUE_SIZE 4096  // a power of two (slot = gs & (RAID_BUF_QUEUE_SIZE - 1))
#define MAX_RAID_MTU 1600         // bytes one slot holds: a parity block, or 8-byte header + data packet
#define RAID_BUF_WORDS (MAX_RAID_MTU / 8)
#define RAID_BUF_TYPE_EMPTY 0
#define RAID_BUF_TYPE_REGULAR 1
#define RAID_BUF_TYPE_XOR 2

// Packets rebuilt from parity since the control loop last printed and reset it.
extern int recovery_raid_packets;

// A packet rebuilt by RAID::Flush, handed to the caller before the next group
// is looked at.  hdr_* come from the rebuilt 8-byte header; payload/len is the
// packet itself (len bytes, never more than the slot holds).
struct RAID_REBUILT {
    uint64_t gs;  // global sequence of the lost packet
    uint64_t ts;  // us: arrival time of a neighbour in its group
    uint16_t sq_thread;
    uint8_t thread_id;
    uint8_t is_tap;
    uint16_t ts_local;
    uint8_t *payload;  // writable, with 8 writable bytes in front (room for a VLAN tag)
    int len;
};
typedef void (*RAID_REBUILT_FN)(void *ctx, const RAID_REBUILT &pkt);

struct RAID {
    struct BUF {
        uint64_t gs;                    // global sequence of the stored packet
        int len;                        // 8-byte words of data in use
        int type;                       // RAID_BUF_TYPE_...
        uint64_t ts;                    // us: arrival time
        uint64_t data[RAID_BUF_WORDS];  // RAID_HDR + payload (data packet) or the parity block as received
    };

    BUF queue[RAID_BUF_QUEUE_SIZE];  // receive side
    uint64_t header[128];            // send side: room for link, IP, transport and tunnel headers
    uint64_t data[264];              // send side: word 0 XOR of headers, words 1.. XOR of payloads
    int counter;                     // send side: packets XORed into the current group (0..15)
    int len;                         // send side: longest packet of the current group (bytes)
    int used;                        // receive side: slots of queue not empty (lets an idle pass return at once)

    RAID();

    // Stores one received packet (payload after the tunnel header).  type is the
    // command byte (bit 0x80 = Ethernet frame; low 7 bits QLN_CMD_DATA_RAID, 6,
    // for a parity block); ct_10 the header's ts_local; ct the arrival time (us).
    void Add(const uint8_t *data, int len, uint64_t sq_global, int type, uint16_t ct_10, int thread_id,
             uint16_t sq_thread, uint64_t ct);

    // The recovery pass over the ring (QLN_CLIENT::Flush_Raid): expires old
    // slots, frees resolved groups, and calls fn for each packet rebuilt from a
    // group missing exactly one data packet.  Returns the number rebuilt.
    int Flush(uint64_t ct, RAID_REBUILT_FN fn, void *ctx);

  private:
    void empty_slot(BUF &b);
    void empty_group(int index_start);
};
