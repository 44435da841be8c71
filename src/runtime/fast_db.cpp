// FAST_DB record store and the text hashes (see fast_db.h for the guard modes,
// the lock order and the ownership of record data).
#include "runtime/fast_db.h"

#include <stdio.h>
#include <stdlib.h>

#include "runtime/functions.h"

// Longest text the hashes read; a multiple of 4, so StringHash4 always ends on
// a whole group.
static const int STRING_HASH_MAX = 10000;

// One allocation per record: the record, then next[n], then prev[n].
static FAST_DB_REC *alloc_record(uint32_t n) {
    size_t bytes = sizeof(FAST_DB_REC) + 2 * (size_t)n * sizeof(FAST_DB_REC *);
    FAST_DB_REC *rec = (FAST_DB_REC *)calloc(1, bytes);
    if (rec == nullptr) return nullptr;
    rec->next = (FAST_DB_REC **)(rec + 1);
    rec->prev = rec->next + n;
    return rec;
}

FAST_DB::FAST_DB(uint32_t n, const uint32_t *sizes, void (*block)(void *), void (*unblock)(void *),
                 void (*destroy)(void *)) {
    construct(n, sizes, block, unblock, destroy, true);
}

FAST_DB::FAST_DB(uint32_t n, const uint32_t *sizes, void (*destroy)(void *)) {
    construct(n, sizes, nullptr, nullptr, destroy, false);
}

void FAST_DB::construct(uint32_t n, const uint32_t *sizes, void (*block)(void *), void (*unblock)(void *),
                        void (*destroy)(void *), bool with_mutexes) {
    index = nullptr;
    n_index = n;
    indexes = nullptr;
    indexes_last = nullptr;
    pBlock = block;
    pUnblock = unblock;
    pDestroyRecord = destroy;
    fast_db_mutex = nullptr;
    error = 0;
    n_objects = 0;
    default_fast_index = 0;
    busy = alloc_record(1);
    if (busy == nullptr) error = 1;

    // A store without indexes or with an empty index has nowhere to put a
    // record (and bucket = value mod 0 is undefined): refuse it like a store
    // that could not allocate.
    if (n == 0 || sizes == nullptr) {
        n_index = 0;
        error = 1;
        return;
    }
    index = (uint32_t *)calloc(n, sizeof(uint32_t));
    indexes = (FAST_DB_REC ***)calloc(n, sizeof(FAST_DB_REC **));
    indexes_last = (FAST_DB_REC ***)calloc(n, sizeof(FAST_DB_REC **));
    if (index == nullptr || indexes == nullptr || indexes_last == nullptr) {
        error = 1;
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        index[i] = sizes[i];
        if (sizes[i] == 0) error = 1;
        if (sizes[i] >= index[default_fast_index]) default_fast_index = i;
    }
    if (error) return;
    for (uint32_t i = 0; i < n; i++) {
        indexes[i] = (FAST_DB_REC **)calloc(index[i], sizeof(FAST_DB_REC *));
        indexes_last[i] = (FAST_DB_REC **)calloc(index[i], sizeof(FAST_DB_REC *));
        if (indexes[i] == nullptr || indexes_last[i] == nullptr) {
            error = 1;
            return;
        }
    }
    if (block == nullptr && unblock == nullptr && with_mutexes) {
        fast_db_mutex = (pthread_mutex_t **)calloc(n, sizeof(pthread_mutex_t *));
        if (fast_db_mutex == nullptr) {
            error = 1;
            return;
        }
        // An array is either null or wholly initialised: the destructor relies on it.
        for (uint32_t i = 0; i < n; i++) {
            pthread_mutex_t *m = (pthread_mutex_t *)calloc(index[i], sizeof(pthread_mutex_t));
            if (m == nullptr) {
                error = 1;
                return;
            }
            for (uint32_t b = 0; b < index[i]; b++) pmutex_init(&m[b]);
            fast_db_mutex[i] = m;
        }
    }
}

FAST_DB::~FAST_DB() {
    // Every record is in exactly one bucket of index 0, so walking index 0
    // reaches each once; nothing needs unlinking as all chains go.
    if (indexes != nullptr && indexes[0] != nullptr) {
        for (uint32_t b = 0; b < index[0]; b++) {
            FAST_DB_REC *rec = indexes[0][b];
            while (rec != nullptr) {
                FAST_DB_REC *next = rec->next[0];
                free_record(rec);
                rec = next;
            }
        }
    }
    for (uint32_t i = 0; i < n_index; i++) {
        if (indexes != nullptr) free(indexes[i]);
        if (indexes_last != nullptr) free(indexes_last[i]);
        if (fast_db_mutex != nullptr && fast_db_mutex[i] != nullptr) {
            for (uint32_t b = 0; b < index[i]; b++) pthread_mutex_destroy(&fast_db_mutex[i][b]);
            free(fast_db_mutex[i]);
        }
    }
    free(indexes);
    free(indexes_last);
    free(fast_db_mutex);
    free(index);
    free(busy);
}

void FAST_DB::free_record(FAST_DB_REC *rec) {
    if (pDestroyRecord != nullptr) pDestroyRecord(rec);
    if (rec->data != nullptr) delete[] static_cast<char *>(rec->data);
    free(rec);
}

// Mutex mode only: the lock guarding bucket b of index i.  With one index
// every bucket has its own.  With several, a find on one index may add or
// delete, which locks the record's buckets of the other indexes while its own
// is held; two such finds on different indexes (or one beside a whole-record
// operation, which locks in ascending index order) would then wait for each
// other for ever.  So a store of several indexes guards all its buckets with
// one recursive lock, the first bucket's, and no order between locks exists.
pthread_mutex_t *FAST_DB::bucket_lock(uint32_t i, uint32_t b) {
    return n_index > 1 ? &fast_db_mutex[0][0] : &fast_db_mutex[i][b];
}

// Mutex mode only.  Buckets are locked in ascending index order and unlocked in
// descending order; index `skip` (the find's own, or n_index for none) is left
// to the find that holds it.
void FAST_DB::lock_buckets(const uint32_t *idx, uint32_t skip) {
    for (uint32_t i = 0; i < n_index; i++) {
        if (i != skip) pthread_mutex_lock(bucket_lock(i, idx[i] % index[i]));
    }
}

void FAST_DB::unlock_buckets(const uint32_t *idx, uint32_t skip) {
    for (uint32_t i = n_index; i-- > 0;) {
        if (i != skip) pthread_mutex_unlock(bucket_lock(i, idx[i] % index[i]));
    }
}

// Links a new record in at the head of its bucket of every index; the caller
// holds whatever guard applies.
void FAST_DB::link_new(FAST_DB_REC *rec, const uint32_t *idx) {
    for (uint32_t i = 0; i < n_index; i++) {
        uint32_t b = idx[i] % index[i];
        FAST_DB_REC *head = indexes[i][b];
        rec->prev[i] = nullptr;
        rec->next[i] = head;
        indexes[i][b] = rec;
        if (indexes_last[i][b] == nullptr) indexes_last[i][b] = rec;
        if (head != nullptr) head->prev[i] = rec;
    }
    // In mutex mode threads working on different buckets update the count at
    // the same time, under different locks.
    if (fast_db_mutex != nullptr)
        __atomic_add_fetch(&n_objects, 1, __ATOMIC_RELAXED);
    else
        n_objects++;
}

// The record is allocated before any guard is taken, to keep lock hold times
// short; on failure nothing is locked or called and data stays the caller's.
FAST_DB_REC *FAST_DB::Add(void *data, const uint32_t *idx) {
    FAST_DB_REC *rec = alloc_record(n_index);
    if (rec == nullptr) return nullptr;
    rec->data = data;
    if (fast_db_mutex != nullptr) {
        lock_buckets(idx, n_index);
        link_new(rec, idx);
        unlock_buckets(idx, n_index);
    } else {
        if (pBlock != nullptr) pBlock(this);
        link_new(rec, idx);
        if (pUnblock != nullptr) pUnblock(this);
    }
    return rec;
}

FAST_DB_REC *FAST_DB::Add_(void *data, const uint32_t *idx) {
    if (pBlock == nullptr) {
        perror("Abort - add_ with mutex\n");
        exit(1);
    }
    FAST_DB_REC *rec = alloc_record(n_index);
    if (rec == nullptr) return nullptr;
    rec->data = data;
    link_new(rec, idx);
    return rec;
}

FAST_DB_REC *FAST_DB::Add_(void *data, const uint32_t *idx, uint32_t n_find) {
    FAST_DB_REC *rec = alloc_record(n_index);
    if (rec == nullptr) return nullptr;
    rec->data = data;
    if (fast_db_mutex == nullptr) {
        link_new(rec, idx);
    } else {
        lock_buckets(idx, n_find);
        link_new(rec, idx);
        unlock_buckets(idx, n_find);
    }
    return rec;
}

FAST_DB_REC *FAST_DB::find(uint32_t n_idx, uint32_t idx_value, bool last, bool try_only) {
    if (n_idx >= n_index) return nullptr;
    uint32_t b = idx_value % index[n_idx];
    if (fast_db_mutex != nullptr) {
        pthread_mutex_t *m = bucket_lock(n_idx, b);
        if (try_only) {
            if (pthread_mutex_trylock(m) != 0) return busy;
        } else {
            pthread_mutex_lock(m);
        }
    } else if (pBlock != nullptr) {
        pBlock(this);
    }
    return last ? indexes_last[n_idx][b] : indexes[n_idx][b];
}

FAST_DB_REC *FAST_DB::FindFirst(uint32_t n_idx, uint32_t idx_value) { return find(n_idx, idx_value, false, false); }
FAST_DB_REC *FAST_DB::FindLast(uint32_t n_idx, uint32_t idx_value) { return find(n_idx, idx_value, true, false); }
FAST_DB_REC *FAST_DB::FindFirst_async(uint32_t n_idx, uint32_t idx_value) {
    return find(n_idx, idx_value, false, true);
}
FAST_DB_REC *FAST_DB::FindLast_async(uint32_t n_idx, uint32_t idx_value) { return find(n_idx, idx_value, true, true); }

void FAST_DB::EndFind(uint32_t n_idx, uint32_t idx_value) {
    // A find on an index that does not exist took nothing, so there is nothing
    // to give back (and no mutex to name).
    if (n_idx >= n_index) return;
    if (fast_db_mutex != nullptr) {
        pthread_mutex_unlock(bucket_lock(n_idx, idx_value % index[n_idx]));
    } else if (pUnblock != nullptr) {
        pUnblock(this);
    }
}

void FAST_DB::EndFind() {
    if (pUnblock == nullptr) {
        perror("Abort - endfind with mutex\n");
        exit(1);
    }
    pUnblock(this);
}

void FAST_DB::Delete(FAST_DB_REC *rec, const uint32_t *idx_value, int mode, uint32_t n_find) {
    // The record is looked for in index n_find; without that index there is
    // nowhere to look.
    if (n_find >= n_index) return;
    uint32_t skip = mode == 0 ? n_find : n_index;
    if (fast_db_mutex != nullptr) {
        lock_buckets(idx_value, skip);
    } else if (mode != 0 && pBlock != nullptr) {
        pBlock(this);
    }

    FAST_DB_REC *r = indexes[n_find][idx_value[n_find] % index[n_find]];
    while (r != nullptr && r != rec) r = r->next[n_find];
    if (r != nullptr) {
        for (uint32_t i = 0; i < n_index; i++) {
            uint32_t b = idx_value[i] % index[i];
            FAST_DB_REC *next = rec->next[i];
            FAST_DB_REC *prev = rec->prev[i];
            if (next != nullptr) next->prev[i] = prev;
            if (prev != nullptr) prev->next[i] = next;
            if (indexes[i][b] == rec) indexes[i][b] = next;
            if (indexes_last[i][b] == rec) indexes_last[i][b] = prev;
        }
        free_record(rec);
        if (fast_db_mutex != nullptr)
            __atomic_sub_fetch(&n_objects, 1, __ATOMIC_RELAXED);
        else
            n_objects--;
    }

    if (fast_db_mutex != nullptr) {
        unlock_buckets(idx_value, skip);
    } else if (mode != 0 && pUnblock != nullptr) {
        pUnblock(this);
    }
}

void FAST_DB::Delete(FAST_DB_REC *rec, const uint32_t *idx_value, int mode) {
    Delete(rec, idx_value, mode, default_fast_index);
}

int FAST_DB::FullBlock(const uint32_t *idx) {
    if (fast_db_mutex == nullptr) return 0;
    lock_buckets(idx, n_index);
    return (int)n_index;
}

int FAST_DB::FullUnblock(const uint32_t *idx) {
    if (fast_db_mutex == nullptr) return 0;
    unlock_buckets(idx, n_index);
    return (int)n_index;
}

uint32_t StringHash(const char *s) {
    uint32_t len = 0, sum = 0, h = 0;
    if (s == nullptr) return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0 && len < (uint32_t)STRING_HASH_MAX; p++) {
        sum += *p;
        h = *p + h / 2;
        len++;
    }
    return sum + h + len;
}

// Decimal accumulation up to the end of the text or, with stop_at_mask, up to
// the first like-mask wildcard.
static uint32_t decimal_hash(const char *s, bool stop_at_mask) {
    uint32_t h = 0;
    if (s == nullptr) return 0;
    const unsigned char *p = (const unsigned char *)s;
    for (int n = 0; n < STRING_HASH_MAX && p[n] != 0; n++) {
        if (stop_at_mask && (p[n] == '_' || p[n] == '%')) break;
        h = h * 10 + (uint32_t)(p[n] - 48u);
    }
    return h;
}

uint32_t StringHash2(const char *s) { return decimal_hash(s, false); }
uint32_t StringHash3(const char *s) { return decimal_hash(s, true); }

uint32_t StringHash4(const char *s) {
    uint32_t hash = 0;
    if (s == nullptr) return 0;
    const unsigned char *p = (const unsigned char *)s;
    uint32_t used = 0;
    // The limit is checked only between groups; being a multiple of 4 it
    // never cuts a group short.
    while (used < (uint32_t)STRING_HASH_MAX && p[used] != 0) {
        uint32_t h = 0;
        for (int k = 0; k < 4 && p[used] != 0; k++) h = (h << 8) | p[used++];
        hash ^= h >> ((used / 4) % 8);
    }
    return hash;
}
