// FAST_DB: an in-memory record store reachable through one or more hash
// indexes, plus the text hashes that turn names and numbers into index values.
//
// Each record carries one opaque data pointer and sits in one bucket chain per
// index.  The caller supplies one 32-bit index value per index; the record goes
// into bucket (value mod bucket count) of that index, always at the head.  A
// find returns the head or tail of one bucket; the caller walks the chain and
// compares keys itself, then ends the find with EndFind.
//
// Guard modes, fixed at construction:
//   callback  pBlock or pUnblock given: the callbacks are called with the store
//             around whole-record operations and finds;
//   mutex     five-argument constructor, both block callbacks null: one
//             recursive mutex per bucket of every index;
//   none      three-argument constructor: the caller's own lock covers every use.
//
// Lock order in mutex mode: a whole-record operation locks the record's bucket
// of every index in ascending index order and unlocks in descending order, so
// two whole-record operations never deadlock.  The inside-a-find forms skip the
// bucket of the find's index, which the find already holds; they keep that order
// only for finds on index 0 (a find on index k > 0 that adds or deletes locks
// indexes below k while holding k).  They also assume that the record's value
// for the find's index falls into the bucket the find holds.
//
// Ownership: record data handed to Add belongs to the store and is released
// with delete[] as a byte array (allocate it with new char[n] / new uint8_t[n]),
// when the record is deleted or the store destroyed, unless the caller has set
// rec->data to null first.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct FAST_DB_REC {
    void *data;
    FAST_DB_REC **next;  // per index: next record toward the tail of the bucket
    FAST_DB_REC **prev;  // per index: previous record toward the head
};

struct FAST_DB {
    uint32_t *index;                  // bucket count of each index
    uint32_t n_index;                 // number of indexes
    FAST_DB_REC ***indexes;           // per index: bucket heads
    FAST_DB_REC ***indexes_last;      // per index: bucket tails
    void (*pBlock)(void *);           // called with the store; may be null
    void (*pUnblock)(void *);         // called with the store; may be null
    void (*pDestroyRecord)(void *);   // called with the record before it is freed
    pthread_mutex_t **fast_db_mutex;  // per index, one recursive mutex per bucket (a store of several
                                      // indexes uses only the first: bucket_lock()); null unless mutex mode
    int error;                        // 1: tables not allocated, or no index / an index of 0 buckets; do not use
    int n_objects;                    // records in the store; updated atomically in mutex mode
    uint32_t default_fast_index;      // index with the most buckets (later one on a tie)
    FAST_DB_REC *busy;                // sentinel returned by the non-blocking finds; never in a chain

    // Callback mode when pBlock or pUnblock is given, else mutex mode.
    FAST_DB(uint32_t n_index, const uint32_t *sizes, void (*pBlock)(void *), void (*pUnblock)(void *),
            void (*pDestroyRecord)(void *));
    // Unguarded: no callbacks, no mutexes.
    FAST_DB(uint32_t n_index, const uint32_t *sizes, void (*pDestroyRecord)(void *));
    ~FAST_DB();
    FAST_DB(const FAST_DB &) = delete;
    FAST_DB &operator=(const FAST_DB &) = delete;

    // Inserts data with one index value per index; takes and releases the guard.
    // Null when the record cannot be allocated (data then stays the caller's).
    FAST_DB_REC *Add(void *data, const uint32_t *idx);
    // Insert while the caller holds the block (callback mode with pBlock only);
    // any other store ends the process.
    FAST_DB_REC *Add_(void *data, const uint32_t *idx);
    // Insert from inside a find on index n_find.
    FAST_DB_REC *Add_(void *data, const uint32_t *idx, uint32_t n_find);

    // Guard the bucket, then return its head (tail).  May return null; either
    // way exactly one EndFind(n_idx, idx_value) must follow.  With n_idx >=
    // n_index: null, no guard taken, no EndFind needed.
    FAST_DB_REC *FindFirst(uint32_t n_idx, uint32_t idx_value);
    FAST_DB_REC *FindLast(uint32_t n_idx, uint32_t idx_value);
    // As above, but in mutex mode only try the bucket lock: `busy` (nothing held,
    // no EndFind) when another thread holds it.
    FAST_DB_REC *FindFirst_async(uint32_t n_idx, uint32_t idx_value);
    FAST_DB_REC *FindLast_async(uint32_t n_idx, uint32_t idx_value);
    void EndFind(uint32_t n_idx, uint32_t idx_value);
    // pUnblock(store) in callback mode with pUnblock set; any other store ends the process.
    void EndFind();

    // Removes rec, whose index values are idx_value (the ones it was added
    // with).  mode 0: inside a find on index n_find; non-zero: outside any find.
    // The record is looked for in its bucket of index n_find; a record not found
    // there is left alone and nothing is freed.
    void Delete(FAST_DB_REC *rec, const uint32_t *idx_value, int mode, uint32_t n_find);
    void Delete(FAST_DB_REC *rec, const uint32_t *idx_value, int mode);

    // Mutex mode: lock (unlock) the bucket of idx[i] in every index; n_index.
    // Other modes: nothing, 0.
    int FullBlock(const uint32_t *idx);
    int FullUnblock(const uint32_t *idx);

  private:
    void construct(uint32_t n, const uint32_t *sizes, void (*block)(void *), void (*unblock)(void *),
                   void (*destroy)(void *), bool with_mutexes);
    FAST_DB_REC *find(uint32_t n_idx, uint32_t idx_value, bool last, bool try_only);
    pthread_mutex_t *bucket_lock(uint32_t i, uint32_t b);
    void lock_buckets(const uint32_t *idx, uint32_t skip);
    void unlock_buckets(const uint32_t *idx, uint32_t skip);
    void link_new(FAST_DB_REC *rec, const uint32_t *idx);
    void free_record(FAST_DB_REC *rec);
};

// Text hashes.  Each reads at most 10,000 bytes of s (null is the empty text);
// bytes are unsigned, arithmetic is modulo 2^32.
// Byte count + byte sum + H, with H = byte + H / 2 per byte.
uint32_t StringHash(const char *s);
// Decimal accumulation H = H * 10 + (byte - '0'), for every byte.
uint32_t StringHash2(const char *s);
// As StringHash2, stopping before the first '_' or '%' (the fixed numeric
// prefix of a like-mask).
uint32_t StringHash3(const char *s);
// Groups of up to 4 bytes packed big-endian into H; after each group, with P
// the bytes consumed so far, hash ^= H >> ((P / 4) mod 8).
uint32_t StringHash4(const char *s);
