// Deferred device writes.  A thread that handles packets in bursts (read
// several, handle each under the main lock, read again) opens a write batch
// of its own.  From then on, in the whole process and while AIO_MODE is set,
// every short device write made through write_tap, QLN_TUN::write_fd (in
// place of their relay pipe and ring) or braidpeer's link writes is copied
// into the write queue of its
// descriptor: one FIFO per descriptor, filled in the order the writers make
// them (they hold the main lock, which orders them).  Whoever drains a queue
// writes its packets in that order: a burst thread once its burst is done
// (Write_Batch_Flush, outside the main lock and without handing the packets
// to another thread), any other writer right after adding its packet, or the
// queue's own drainer thread where one runs (Write_Queue_Start_Drainer).  So the
// packets of one device keep the order in which they were made, whichever
// thread made them, and the kernel's work for a write (for a TUN device,
// delivering the packet) is done in bursts.
//
// A write longer than a slot is left to the caller, which first drains the
// descriptor's queue so that the long packet does not overtake.  A full queue
// is drained at once, so nothing is dropped for lack of room.  Nothing is
// allocated per packet: a descriptor's queue is made on its first use.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define WRITE_QUEUE_SLOTS 256      // packets a descriptor's queue holds before it drains by itself
#define WRITE_BATCH_SLOT_LEN 2048  // longest write a slot holds
#define WRITE_BATCH_BURST 32       // packets a burst loop handles before it flushes
#define WRITE_QUEUE_MAX_FD 4096    // descriptors from this number on are never queued
#define WRITE_BATCH_TOUCHED 32     // queues a batch remembers; more drain at once
#define WRITE_ROOM_WAITS 10        // waits for room on a full device before a packet is given up
#define WRITE_ROOM_WAIT_MS 10      // longest single wait for room
#define WRITE_DRAINER_MIN_BURST 8  // fewest packets a sleeping drainer thread is woken for

// One burst thread's record of the queues it added to since its last flush.
struct WRITE_BATCH {
    int n_touched;
    int touched[WRITE_BATCH_TOUCHED];  // descriptors
    uint64_t flushes;                  // flushes that drained at least one queue
};

// Makes b (zeroed by the caller, or left from an earlier use) the calling
// thread's open batch and puts the write queues in use; nullptr closes it
// after flushing.
void Write_Batch_Open(WRITE_BATCH *b);
// The calling thread's open batch, nullptr when none.
WRITE_BATCH *Write_Batch_Current();
// 1 while the write queues are in use: a batch has been opened in this
// process and AIO_MODE is set.
int Write_Queues_In_Use();
// Queues one write on descriptor fd's queue: 1 when taken (the bytes are
// copied; a caller without an open batch has drained the queue on return, or
// woken the queue's drainer thread),
// 0 when the caller must write itself (queues not in use, fd outside
// 0 .. WRITE_QUEUE_MAX_FD - 1, or len outside 1 .. WRITE_BATCH_SLOT_LEN).
// pkts/bytes, when not nullptr, are added to atomically once the write
// has succeeded.
int Write_Batch_Add(int fd, const uint8_t *buf, int len, uint64_t *pkts = nullptr, uint64_t *bytes = nullptr);
// Writes everything queued so far on fd, oldest first.  One drainer per
// queue at a time.  Returns the number of writes made.
int Write_Queue_Drain(int fd);
// Drains every queue the calling thread's batch added to, the packets of all
// of them in the order they were added (so a burst spread over several
// devices leaves in the order it was made); returns the number of writes
// made.  No batch open: 0.  When the batch added to one queue only and
// another thread is draining that queue, the flush does not wait for it: it
// leaves its packets to that thread, which drains once more when it is done
// (they still leave in the order they were made), and returns at once.  A device without room for now is waited for
// (WRITE_ROOM_WAITS times WRITE_ROOM_WAIT_MS at most) before a packet is
// given up; a failed write is not counted.
int Write_Batch_Flush();
// A descriptor whose packets the kernel takes in another form than one plain
// write each (a TUN device with a virtio-net header in front) drains through a
// writer of its own: it gets the queued packets, oldest first, in slots it may
// rewrite until it returns, and writes them all.  Packets queued with
// counters are counted as written.  nullptr: plain writes again.
typedef void (*WRITE_QUEUE_WRITER)(int fd, uint8_t *const *pkt, const int *len, int n);
void Write_Queue_Set_Writer(int fd, WRITE_QUEUE_WRITER w);
// Starts a thread of its own that drains fd's queue, so that the kernel's
// work for its writes (for a TUN device, delivering each packet) runs beside
// the thread that makes them: from then on a flush, or an add made without an
// open batch, only wakes that thread.  A full queue is still drained by the
// adder, so nothing waits for room longer than a write takes, and so is a
// queue whose thread has not yet started on the previous wake-up (it waits
// for a core), so that the writes never lag far behind.  Fewer than
// WRITE_DRAINER_MIN_BURST packets for a sleeping thread (acknowledgements,
// pings) are written by the caller too: they are not worth a wake-up.  name: the
// thread's name (at most 15 bytes), or nullptr.  Returns 1 when the thread
// runs, 0 when it could not start or fd has one already (fd's writes then stay
// as they were).  Start it before the first packet is queued.
int Write_Queue_Start_Drainer(int fd, const char *name);
// Ends fd's drainer thread once it has written what was queued, then drains
// what is left itself; fd's queue is drained by the flushes again.
void Write_Queue_Stop_Drainer(int fd);
// Empties fd's queue without writing (benchmarks that leave the system calls out).
void Write_Queue_Discard(int fd);
