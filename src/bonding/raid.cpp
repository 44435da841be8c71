// Receive side of the parity groups: storing sequenced packets and parity
// blocks, and rebuilding the one lost data packet of a group.
#include "bonding/raid.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "bonding/duplicates.h"
#include "config/settings.h"

int recovery_raid_packets = 0;

#define RAID_MASK (RAID_BUF_QUEUE_SIZE - 1)
static_assert((RAID_BUF_QUEUE_SIZE & RAID_MASK) == 0, "ring size must be a power of two");
static_assert(RAID_BUF_QUEUE_SIZE % RAID_NUMBER == 0, "a group never wraps round the ring");
static_assert(sizeof(RAID_HDR) == 8, "the header takes word 0 of a slot");

RAID::RAID() { memset((void *)this, 0, sizeof(*this)); }

RAID::~RAID() {
    for (int g = 0; g < RAID_GROUPS; g++) free(blocks[g]);
    for (int i = 0; i < n_spare; i++) free(spare[i]);
    free(queue);
}

const RAID::BUF &RAID::slot(int i) const {
    static const BUF never_stored = {0, 0, RAID_BUF_TYPE_EMPTY, 0, nullptr};
    return queue ? queue[i & RAID_MASK] : never_stored;
}

int RAID::blocks_held() const {
    int n = n_spare;
    for (int g = 0; g < RAID_GROUPS; g++) n += blocks[g] != nullptr;
    return n;
}

// The block of a group's packet bytes, taken from the spares or allocated;
// null when there is no memory (the packet is then not stored).  Its words
// need no clearing: only the words below a slot's len are ever read.
uint64_t *RAID::take_block(int group) {
    if (blocks[group] == nullptr) {
        if (n_spare > 0)
            blocks[group] = spare[--n_spare];
        else
            blocks[group] = (uint64_t *)malloc(sizeof(uint64_t) * RAID_BUF_WORDS * RAID_NUMBER);
    }
    return blocks[group];
}

int RAID::Add(const uint8_t *data_, int len_, uint64_t sq_global, int type, uint16_t ct_10, int thread_id,
              uint16_t sq_thread, uint64_t ct, uint32_t *dup_hash) {
    int is_parity = (type & QLN_CMD_MASK) == QLN_CMD_DATA_RAID;
    int hashed = 0;
    // Refuse what the slot cannot hold before touching it, so the occupant stays.
    if (len_ < 0 || !data_ || len_ > (is_parity ? MAX_RAID_MTU : MAX_RAID_MTU - (int)sizeof(RAID_HDR))) return 0;
    if (queue == nullptr) {
        queue = (BUF *)calloc(RAID_BUF_QUEUE_SIZE, sizeof(BUF));
        if (queue == nullptr) return 0;
    }
    int index = (int)(sq_global & RAID_MASK);
    BUF &b = queue[index];
    if (b.gs == sq_global) return 0;  // second copy

    if (b.type == RAID_BUF_TYPE_EMPTY) {
        int group = index / RAID_NUMBER;
        uint64_t *block = take_block(group);
        if (block == nullptr) return 0;
        b.data = block + (size_t)(index % RAID_NUMBER) * RAID_BUF_WORDS;
        group_used[group]++;
        used++;
    }
    // Only the words below b.len are ever read (the rebuild XORs no further),
    // so only the last one, which the copy may fill in part, needs clearing;
    // words past it may keep an earlier occupant's bytes.
    b.gs = sq_global;
    b.ts = ct;
    if (is_parity) {
        b.type = RAID_BUF_TYPE_XOR;
        b.len = (len_ + 7) / 8;
        if (b.len > 0) b.data[b.len - 1] = 0;
        memmove(b.data, data_, (size_t)len_);  // memmove: see below
    } else {
        b.type = RAID_BUF_TYPE_REGULAR;
        RAID_HDR h;
        h.sq_thread = sq_thread;
        h.len = (uint16_t)len_;
        h.thread_id = (uint8_t)thread_id;
        // The sender XORs is_tap 1 for frames into the block; storing the same
        // value keeps the rebuilt flag right in groups that mix frames and IP.
        h.is_tap = (type & QLN_CMD_TAP_FLAG) ? 1 : 0;
        h.ts_local = ct_10;
        b.len = (len_ + 7) / 8 + 1;
        b.data[b.len - 1] = 0;
        memcpy(&b.data[0], &h, sizeof(h));
        // memmove, not memcpy: knowing the length bounded, the compiler inlines
        // memcpy as a string instruction, slower than the library's copy.
        if (dup_hash)
            *dup_hash = Dup_Copy_Hash((uint8_t *)&b.data[1], data_, len_), hashed = 1;
        else
            memmove(&b.data[1], data_, (size_t)len_);
    }
    // A group whose sixteen slots all hold its own packets, none of them
    // expired, has nothing to rebuild, so it is released now rather than at the next pass: its block
    // goes straight back to the spares and the next group fills it while it
    // is still in the cache.  The emptied slots keep their sequence, so a
    // second copy that comes later is still recognised.
    int group = index / RAID_NUMBER;
    if (group_used[group] == RAID_NUMBER) {
        const int start = group * RAID_NUMBER;
        const uint64_t base = sq_global & ~(uint64_t)(RAID_NUMBER - 1);
        int own = 0;
        for (int k = 0; k < RAID_NUMBER; k++) {
            const BUF &m = queue[start + k];
            own += (m.gs & ~(uint64_t)(RAID_NUMBER - 1)) == base && m.ts + RAID_FLUSH_TIMEOUT >= ct;
        }
        if (own == RAID_NUMBER) empty_group(start);
    }
    return hashed;
}

void RAID::empty_slot(BUF &b) {
    if (b.type == RAID_BUF_TYPE_EMPTY) return;
    b.type = RAID_BUF_TYPE_EMPTY;
    b.data = nullptr;
    used--;
    int group = (int)(&b - queue) / RAID_NUMBER;
    if (--group_used[group] == 0) {
        // The group is resolved: its bytes go back for the next groups.
        if (n_spare < RAID_SPARE_BLOCKS)
            spare[n_spare++] = blocks[group];
        else
            free(blocks[group]);
        blocks[group] = nullptr;
    }
}

void RAID::empty_group(int index_start) {
    for (int k = 0; k < RAID_NUMBER; k++) empty_slot(queue[(index_start + k) & RAID_MASK]);
}

int RAID::Flush(uint64_t ct, RAID_REBUILT_FN fn, void *ctx) {
    int rebuilt = 0;
    int index = 0;
    // The pass runs for every client every control cycle; an empty ring is the
    // common case and would otherwise cost one cache miss per slot.
    while (used > 0 && index < RAID_BUF_QUEUE_SIZE) {
        BUF &b = queue[index];
        if (b.type != RAID_BUF_TYPE_EMPTY && b.ts + RAID_FLUSH_TIMEOUT < ct) empty_slot(b);
        if (b.type == RAID_BUF_TYPE_EMPTY) {
            index++;
            continue;
        }

        int gs_num = (int)(b.gs & (RAID_NUMBER - 1));
        uint64_t gs_base = b.gs - (uint64_t)gs_num;
        int index_start = (index - gs_num) & RAID_MASK;
        int cnt = 0, missed = -1;
        for (int k = 0; k < RAID_NUMBER; k++) {
            const BUF &m = queue[(index_start + k) & RAID_MASK];
            if (m.type != RAID_BUF_TYPE_EMPTY && (m.gs & ~(uint64_t)(RAID_NUMBER - 1)) == gs_base)
                cnt++;
            else if (missed < 0)
                missed = k;
        }
        if (cnt < RAID_NUMBER - 1) {
            index++;
            continue;
        }
        // Groups are aligned in the ring (its size is a multiple of 16), so the
        // group never wraps and the slot after it is index_start + 16.
        int next = index_start + RAID_NUMBER;

        if (cnt == RAID_NUMBER - 1 && missed < RAID_NUMBER - 1) {
            // One data packet lost: XOR of the other fifteen slots.
            const BUF &neighbour = queue[(index_start + (missed == 0 ? 1 : missed - 1)) & RAID_MASK];
            uint64_t ts = neighbour.ts;
            uint64_t out[RAID_BUF_WORDS];
            memset(out, 0, sizeof(out));
            for (int k = 0; k < RAID_NUMBER; k++) {
                if (k == missed) continue;
                const BUF &m = queue[(index_start + k) & RAID_MASK];
                int words = m.len < 0 ? 0 : (m.len > RAID_BUF_WORDS ? RAID_BUF_WORDS : m.len);
                for (int w = 0; w < words; w++) out[w] ^= m.data[w];
            }
            empty_group(index_start);
            RAID_HDR h;
            memcpy(&h, &out[0], sizeof(h));
            if (h.len <= MAX_RAID_MTU - (int)sizeof(RAID_HDR)) {
                RAID_REBUILT p;
                p.gs = gs_base + (uint64_t)missed;
                p.ts = ts;
                p.sq_thread = h.sq_thread;
                p.thread_id = h.thread_id;
                p.is_tap = h.is_tap;
                p.ts_local = h.ts_local;
                p.payload = (uint8_t *)&out[1];
                p.len = h.len;
                rebuilt++;
                if (fn) fn(ctx, p);
            }
        } else {
            // Complete, or only the parity block lost: nothing to rebuild.
            empty_group(index_start);
        }
        if (next > RAID_BUF_QUEUE_SIZE - 1) break;
        index = next;
    }
    return rebuilt;
}
