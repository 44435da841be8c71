// Parity state of one client.  Receive side: the last 4096 sequenced packets
// and parity blocks, indexed by global sequence, from which one lost data
// packet per 16-packet group is rebuilt.  Send side: the running XOR block of
// the group being sent, with header room in front so it leaves without a copy.
// All of it runs under the main lock.
//
// Memory: the receive ring is allocated at the first stored packet, and the
// packet bytes of each 16-slot group live in a block of their own that exists
// only while a slot of the group is occupied (a few spare blocks are kept for
// reuse).  A client that sends no sequenced data costs the send side only
// (about 3 KB); a streaming one costs the ring's bookkeeping (128 KB) and the
// groups still waiting to be resolved, not the whole 6.5 MB the ring could hold.
#pragma once

#include <stdint.h>

#include "bonding/raid_adapt.h"
#include "bonding/raid_protect.h"
#include "runtime/definitions.h"

#define RAID_BUF_QUEUE_SIZE 4096  // a power of two (slot = gs & (RAID_BUF_QUEUE_SIZE - 1))
#define MAX_RAID_MTU 1600         // bytes one slot holds: a parity block, or 8-byte header + data packet
#define RAID_BUF_WORDS (MAX_RAID_MTU / 8)
#define RAID_BUF_TYPE_EMPTY 0
#define RAID_BUF_TYPE_REGULAR 1
#define RAID_BUF_TYPE_XOR 2
#define RAID_GROUPS (RAID_BUF_QUEUE_SIZE / RAID_NUMBER)
#define RAID_SPARE_BLOCKS 4  // emptied group blocks kept for the next groups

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
        uint64_t gs;  // global sequence of the stored packet
        int len;      // 8-byte words of data in use
        int type;     // RAID_BUF_TYPE_...
        uint64_t ts;  // us: arrival time
        // RAID_BUF_WORDS words in the group's block: RAID_HDR + payload (data
        // packet) or the parity block as received.  Valid while occupied.
        uint64_t *data;
    };

    // Receive side: RAID_BUF_QUEUE_SIZE slots, null until the first packet is
    // stored (slot() reads an empty slot then).
    BUF *queue;
    uint64_t *blocks[RAID_GROUPS];       // packet bytes of group g's 16 slots; null while all are empty
    uint8_t group_used[RAID_GROUPS];     // occupied slots of each group
    uint64_t *spare[RAID_SPARE_BLOCKS];  // emptied blocks ready for reuse
    int n_spare;
    uint64_t header[128];                   // send side: room for link, IP, transport and tunnel headers
    uint64_t data[264];                     // send side: word 0 XOR of headers, words 1.. XOR of payloads
    int counter;                            // send side: packets XORed into the current group (0..15)
    int len;                                // send side: longest packet of the current group (bytes)
    uint64_t ts_loss;                       // send side: us when loss last called for blocks (PARITY_MODE 1), 0 = never
    uint64_t ts_group;                      // send side: us when the previous group completed (PARITY_MODE 1), 0 = none
    uint64_t cap_group;                     // send side: the group (gs / 16) that cap_count counts
    uint8_t cap_count[MAX_LINKS];           // send side: its packets sent on each link (PARITY_MODE 1 spread)
    PARITY_LOSS loss[MAX_LINKS];            // send side: per link, the random part of the loss the client reports
    PARITY_LAG loss_lag[MAX_LINKS];         // send side: per link, the client's loss report a lag back
    uint64_t protect_ts_loss[MAX_LINKS];    // send side: per link, the hold of its protection (DOWNSTREAM_PROTECT)
    uint64_t protect_ts_active[MAX_LINKS];  //   (Parity_Block_Due's two times)
    PROTECT_GROUP protect_group;            // send side: the group whose one single copy went (DOWNSTREAM_PROTECT)
    PROTECT_RATE protect_flow[MAX_SORT_THREADS];  // send side: per flow thread, its rate (DOWNSTREAM_PROTECT)
    PROTECT_RATE protect_total;                   //   and the client's
    int used;  // receive side: slots of queue not empty (lets an idle pass return at once)

    RAID();
    ~RAID();
    RAID(const RAID &) = delete;
    RAID &operator=(const RAID &) = delete;

    // Slot i of the receive ring (i below RAID_BUF_QUEUE_SIZE); an empty slot
    // with gs 0 while nothing was ever stored.
    const BUF &slot(int i) const;
    // Group blocks held now (occupied groups and spares).
    int blocks_held() const;

    // Stores one received packet (payload after the tunnel header).  type is the
    // command byte (bit 0x80 = Ethernet frame; low 7 bits QLN_CMD_DATA_RAID, 6,
    // for a parity block); ct_10 the header's ts_local; ct the arrival time (us).
    // dup_hash, when not null: a data packet that is stored is fingerprinted
    // for the duplicate check as it is copied (Dup_Copy_Hash), into
    // *dup_hash, and 1 is returned; otherwise 0.
    int Add(const uint8_t *data, int len, uint64_t sq_global, int type, uint16_t ct_10, int thread_id,
            uint16_t sq_thread, uint64_t ct, uint32_t *dup_hash = nullptr);

    // The recovery pass over the ring (QLN_CLIENT::Flush_Raid): expires old
    // slots, frees resolved groups, and calls fn for each packet rebuilt from a
    // group missing exactly one data packet.  Returns the number rebuilt.
    int Flush(uint64_t ct, RAID_REBUILT_FN fn, void *ctx);

  private:
    uint64_t *take_block(int group);
    void empty_slot(BUF &b);
    void empty_group(int index_start);
};
