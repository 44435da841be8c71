// Deferred device writes of one thread.  A thread that handles packets in
// bursts (read several, handle them under a lock, read again) opens a batch
// of its own; every plain blocking device write it makes while the batch is
// open (write_tap and QLN_TUN::write_fd without their ring, braidpeer's link
// writes) is copied into a slot of the batch instead, and the thread makes
// them all with Write_Batch_Flush once it has released its locks.  So the
// kernel's work for a write (which for a TUN device includes delivering the
// packet to its receiver) is done outside the lock, and in bursts.
//
// Writes to one descriptor leave in the order they were made.  A write that
// does not fit a slot, or one made with no batch open, is left to the caller.
// A full batch is flushed at once, so nothing is ever dropped for lack of room.
// Nothing is allocated per packet: the slots belong to the batch.
#pragma once

#include <stdint.h>

#define WRITE_BATCH_SLOTS 128      // writes held before the batch flushes by itself
#define WRITE_BATCH_SLOT_LEN 2048  // longest write a slot holds

struct WRITE_BATCH {
    int n;  // slots in use
    int fd[WRITE_BATCH_SLOTS];
    int len[WRITE_BATCH_SLOTS];
    // Optional counters of a write that succeeded (packets and bytes), added
    // atomically when the batch is flushed; nullptr: not counted.
    uint64_t *pkts[WRITE_BATCH_SLOTS];
    uint64_t *bytes[WRITE_BATCH_SLOTS];
    uint64_t flushes;  // flushes that wrote at least one packet
    uint64_t written;  // writes made, successful or not
    uint8_t slot[WRITE_BATCH_SLOTS][WRITE_BATCH_SLOT_LEN];
};

// Makes b (zeroed by the caller, or left from an earlier use) the calling
// thread's open batch; nullptr closes it after flushing what it holds.
void Write_Batch_Open(WRITE_BATCH *b);
// The calling thread's open batch, nullptr when none.
WRITE_BATCH *Write_Batch_Current();
// Queues one write on the calling thread's open batch: 1 when taken (the
// bytes are copied), 0 when the caller must write itself (no open batch, or
// len outside 1 .. WRITE_BATCH_SLOT_LEN).  pkts/bytes may be nullptr.
int Write_Batch_Add(int fd, const uint8_t *buf, int len, uint64_t *pkts = nullptr, uint64_t *bytes = nullptr);
// Makes the queued writes of the calling thread's batch, in order; returns
// how many were made.  No batch open: 0.
int Write_Batch_Flush();
