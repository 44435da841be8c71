// FAST_DB record store: bucket chains against a naive model, the three guard
// modes, the bucket locks under several threads, ownership of record data, and
// the text hashes.
#include "runtime/fast_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Watching record data.  The store frees record data with delete[]; every
// new[] in this executable carries a small header, so delete[] can tell the
// buffers made by make_data() and count how often each was freed.

namespace {
const uint64_t HDR_PLAIN = 0x504c41494e484452ull;
const uint64_t HDR_WATCHED = 0x5741544348454421ull;
const int MAX_WATCHED = 20000;
std::atomic<int> freed_count[MAX_WATCHED];

struct Payload {
    int id;
    uint32_t vals[3];
};
}  // namespace

// Set by make_data() around its own allocation (per thread: the concurrency
// test makes data in several threads at once).
static thread_local bool watch_next_allocation = false;

void *operator new[](size_t size) {
    void *p = malloc(size + 16);
    if (p == nullptr) throw std::bad_alloc();
    memcpy(p, watch_next_allocation ? &HDR_WATCHED : &HDR_PLAIN, 8);
    return (char *)p + 16;
}
// Not inlined: at call sites the compiler would see the header read as out of bounds.
__attribute__((noinline)) void operator delete[](void *p) noexcept {
    if (p == nullptr) return;
    char *base = (char *)p - 16;
    uint64_t tag;
    memcpy(&tag, base, 8);
    if (tag == HDR_WATCHED) {
        int id = ((Payload *)p)->id;
        if (id >= 0 && id < MAX_WATCHED) freed_count[id]++;
    }
    free(base);
}
void operator delete[](void *p, size_t) noexcept { operator delete[](p); }
// The nothrow forms too, so that every array of the process (the fragment
// pool's among them) carries the header: a sanitizer's own nothrow new[]
// would otherwise hand out arrays that the delete[] above cannot free.
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    void *p = malloc(size + 16);
    if (p == nullptr) return nullptr;
    memcpy(p, &HDR_PLAIN, 8);
    return (char *)p + 16;
}
void operator delete[](void *p, const std::nothrow_t &) noexcept { operator delete[](p); }

// A data buffer the way callers hand them to the store (new char[]), marked
// with an id so that its release is counted in freed_count[id].
static char *make_data(int id, const uint32_t *vals = nullptr, int n = 0) {
    watch_next_allocation = true;
    char *d = new char[sizeof(Payload)];
    watch_next_allocation = false;
    Payload pl{};
    pl.id = id;
    for (int i = 0; i < n; i++) pl.vals[i] = vals[i];
    memcpy(d, &pl, sizeof pl);
    freed_count[id] = 0;
    return d;
}

static int data_id(const FAST_DB_REC *r) { return ((const Payload *)r->data)->id; }

// Destroy-callback record: which records were destroyed, and whether their
// data was still readable at that moment.
static std::vector<int> destroyed_ids;
static void record_destroyed(void *rec) {
    FAST_DB_REC *r = (FAST_DB_REC *)rec;
    destroyed_ids.push_back(r->data ? data_id(r) : -1);
}

// Chain structure of every bucket of every index: head has no prev, tail has
// no next, next/prev agree, tails match, and every index holds n_objects.
static void expect_chains_sound(FAST_DB &db) {
    for (uint32_t i = 0; i < db.n_index; i++) {
        int total = 0;
        for (uint32_t b = 0; b < db.index[i]; b++) {
            FAST_DB_REC *head = db.indexes[i][b];
            FAST_DB_REC *last = nullptr;
            if (head) {
                EXPECT_EQ(head->prev[i], nullptr) << "index " << i << " bucket " << b;
            }
            for (FAST_DB_REC *r = head; r; r = r->next[i]) {
                if (r->next[i]) {
                    EXPECT_EQ(r->next[i]->prev[i], r);
                }
                last = r;
                total++;
                ASSERT_LT(total, 1000000) << "cycle in index " << i;
            }
            EXPECT_EQ(db.indexes_last[i][b], last) << "index " << i << " bucket " << b;
        }
        EXPECT_EQ(total, db.n_objects) << "index " << i;
    }
}

static std::vector<int> chain_ids(FAST_DB_REC *head, uint32_t i) {
    std::vector<int> ids;
    for (FAST_DB_REC *r = head; r && ids.size() < 100000; r = r->next[i]) ids.push_back(data_id(r));
    return ids;
}

// True when a thread other than the caller finds the bucket locked.
static bool held_by_other(FAST_DB &db, uint32_t n, uint32_t v) {
    bool held = false;
    std::thread t([&] {
        FAST_DB_REC *r = db.FindFirst_async(n, v);
        held = (r == db.busy);
        if (!held) db.EndFind(n, v);
    });
    t.join();
    return held;
}

// ---------------------------------------------------------------------------
// Bucket placement and chain order

TEST(FastDb, ValuesSharingABucketChainNewestFirst) {
    uint32_t sizes[1] = {99999};
    FAST_DB db(1, sizes, nullptr);
    ASSERT_EQ(db.error, 0);
    uint32_t v5[1] = {5}, v100004[1] = {100004};
    FAST_DB_REC *older = db.Add(make_data(1), v5);
    FAST_DB_REC *newer = db.Add(make_data(2), v100004);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);

    EXPECT_EQ(db.FindFirst(0, 5), newer);
    db.EndFind(0, 5);
    EXPECT_EQ(newer->next[0], older);
    EXPECT_EQ(older->prev[0], newer);
    EXPECT_EQ(db.FindLast(0, 100004), older);
    db.EndFind(0, 100004);
    EXPECT_EQ(db.FindFirst(0, 6), nullptr);
    db.EndFind(0, 6);
    EXPECT_EQ(db.n_objects, 2);
    expect_chains_sound(db);
}

TEST(FastDb, DefaultFastIndexIsTheLargestLaterOnTies) {
    struct Row {
        std::vector<uint32_t> sizes;
        uint32_t expected;
    } rows[] = {
        {{10, 50, 50}, 2}, {{50, 10}, 0}, {{7}, 0}, {{1, 2, 3}, 2}, {{3, 3, 3}, 2}, {{9, 99999, 5}, 1},
    };
    for (const Row &row : rows) {
        FAST_DB db((uint32_t)row.sizes.size(), row.sizes.data(), nullptr);
        EXPECT_EQ(db.error, 0);
        EXPECT_EQ(db.default_fast_index, row.expected) << "first size " << row.sizes[0];
        for (size_t i = 0; i < row.sizes.size(); i++) EXPECT_EQ(db.index[i], row.sizes[i]);
    }
}

TEST(FastDb, StoresWithNoIndexOrAnEmptyIndexReportAnError) {
    uint32_t with_zero[2] = {10, 0};
    uint32_t fine[1] = {10};
    FAST_DB a(2, with_zero, nullptr);
    FAST_DB b(0, fine, nullptr);
    FAST_DB c(2, with_zero, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.error, 1);
    EXPECT_EQ(b.error, 1);
    EXPECT_EQ(c.error, 1);
    EXPECT_EQ(c.fast_db_mutex, nullptr);
    // Destroying them must be safe (checked under the sanitizer build).
}

TEST(FastDb, FindOnAMissingIndexReturnsNullWithoutGuard) {
    static int blocks;
    blocks = 0;
    uint32_t sizes[2] = {10, 20};
    FAST_DB cb(
        2, sizes, [](void *) { blocks++; }, [](void *) { blocks--; }, nullptr);
    FAST_DB mx(2, sizes, nullptr, nullptr, nullptr);
    uint32_t v[2] = {3, 3};
    cb.Add(make_data(1), v);
    mx.Add(make_data(2), v);
    EXPECT_EQ(cb.FindFirst(2, 3), nullptr);
    EXPECT_EQ(cb.FindLast(7, 3), nullptr);
    EXPECT_EQ(cb.FindFirst_async(2, 3), nullptr);
    EXPECT_EQ(blocks, 0);
    EXPECT_EQ(mx.FindFirst(2, 3), nullptr);
    EXPECT_EQ(mx.FindLast_async(2, 3), nullptr);
    // Nothing is held: a stray EndFind on the missing index gives back nothing.
    cb.EndFind(2, 3);
    EXPECT_EQ(blocks, 0);
    mx.EndFind(2, 3);
    EXPECT_FALSE(held_by_other(mx, 0, 3));
    EXPECT_FALSE(held_by_other(mx, 1, 3));
}

// ---------------------------------------------------------------------------
// Deletion and ownership of record data

TEST(FastDb, DeletingTheOnlyRecordEmptiesTheBucketAndFreesItsData) {
    uint32_t sizes[2] = {99999, 7};
    FAST_DB db(2, sizes, record_destroyed);
    destroyed_ids.clear();
    uint32_t v[2] = {42, 42};
    FAST_DB_REC *r = db.Add(make_data(7), v);
    db.Delete(r, v, 1);
    EXPECT_EQ(db.indexes[0][42], nullptr);
    EXPECT_EQ(db.indexes_last[0][42], nullptr);
    EXPECT_EQ(db.indexes[1][0], nullptr);
    EXPECT_EQ(db.indexes_last[1][0], nullptr);
    EXPECT_EQ(db.n_objects, 0);
    EXPECT_EQ(freed_count[7], 1);
    // The destroy callback ran before the data went away.
    EXPECT_EQ(destroyed_ids, std::vector<int>{7});
}

TEST(FastDb, DeletingARecordNotInTheNamedBucketChangesNothing) {
    uint32_t sizes[2] = {11, 13};
    FAST_DB db(2, sizes, record_destroyed);
    destroyed_ids.clear();
    uint32_t va[2] = {1, 2}, vb[2] = {1, 5};
    FAST_DB_REC *a = db.Add(make_data(1, va, 2), va);
    FAST_DB_REC *b = db.Add(make_data(2, vb, 2), vb);

    struct Row {
        uint32_t vals[2];
        uint32_t n_find;
        int mode;
    } rows[] = {
        {{3, 2}, 0, 1},  // wrong bucket of the searched index
        {{1, 6}, 1, 1},  // wrong bucket of index 1, searched there
        {{1, 5}, 1, 0},  // b's bucket of index 1, but a is not in it
        {{1, 2}, 5, 1},  // no such index to search
    };
    for (const Row &row : rows) {
        db.Delete(a, row.vals, row.mode, row.n_find);
        EXPECT_EQ(db.n_objects, 2);
        EXPECT_EQ(freed_count[1], 0);
        EXPECT_TRUE(destroyed_ids.empty());
        EXPECT_EQ(chain_ids(db.indexes[0][1], 0), (std::vector<int>{2, 1}));
        EXPECT_EQ(db.indexes[1][2], a);
        EXPECT_EQ(db.indexes[1][5], b);
        expect_chains_sound(db);
    }
    db.Delete(a, va, 1, 1);
    EXPECT_EQ(freed_count[1], 1);
    EXPECT_EQ(chain_ids(db.indexes[0][1], 0), std::vector<int>{2});
}

TEST(FastDb, DataSetToNullIsNotFreedByTheStore) {
    uint32_t sizes[1] = {5};
    FAST_DB db(1, sizes, record_destroyed);
    destroyed_ids.clear();
    uint32_t v[1] = {3};
    char *d = make_data(9);
    FAST_DB_REC *r = db.Add(d, v);
    r->data = nullptr;
    db.Delete(r, v, 1);
    EXPECT_EQ(db.n_objects, 0);
    EXPECT_EQ(freed_count[9], 0);
    EXPECT_EQ(destroyed_ids, std::vector<int>{-1});
    EXPECT_EQ(((Payload *)d)->id, 9);  // still ours and intact
    delete[] d;
    EXPECT_EQ(freed_count[9], 1);
}

TEST(FastDb, DestructionFreesEveryRecordOnce) {
    destroyed_ids.clear();
    const int n = 300;
    char *taken_back = nullptr;
    {
        uint32_t sizes[3] = {17, 5, 1};
        FAST_DB db(3, sizes, record_destroyed);
        for (int id = 0; id < n; id++) {
            uint32_t v[3] = {(uint32_t)id * 7u, (uint32_t)id, 0};
            ASSERT_NE(db.Add(make_data(id), v), nullptr);
        }
        FAST_DB_REC *zero = db.FindFirst(0, 0);
        db.EndFind(0, 0);
        while (zero && data_id(zero) != 0) zero = zero->next[0];
        ASSERT_NE(zero, nullptr);
        taken_back = (char *)zero->data;
        zero->data = nullptr;  // taken back by the caller
    }
    ASSERT_EQ(destroyed_ids.size(), (size_t)n);
    std::vector<int> seen(n, 0);
    for (int id : destroyed_ids)
        if (id >= 0) seen[id]++;
    for (int id = 1; id < n; id++) {
        EXPECT_EQ(seen[id], 1) << id;
        EXPECT_EQ(freed_count[id], 1) << id;
    }
    EXPECT_EQ(freed_count[0], 0);
    delete[] taken_back;
}

// ---------------------------------------------------------------------------
// Against a naive model: per index and bucket, a list of record ids, newest
// first.  Runs a seeded random mix of adds, deletes outside and inside finds,
// inserts inside finds and deletes that name the wrong bucket, in each guard
// mode, comparing every bucket after every step.

enum Guard { UNGUARDED, CALLBACKS, MUTEXES };

static int cb_depth, cb_max_depth, cb_negative;
static void *cb_last_arg;
static void cb_block(void *db) {
    cb_last_arg = db;
    if (++cb_depth > cb_max_depth) cb_max_depth = cb_depth;
}
static void cb_unblock(void *db) {
    cb_last_arg = db;
    if (--cb_depth < 0) cb_negative++;
}

class FastDbModel : public ::testing::TestWithParam<Guard> {};

TEST_P(FastDbModel, RandomOperationsMatchTheModel) {
    const uint32_t N = 3;
    uint32_t sizes[N] = {7, 13, 5};
    FAST_DB *pdb = nullptr;
    switch (GetParam()) {
        case UNGUARDED:
            pdb = new FAST_DB(N, sizes, record_destroyed);
            break;
        case CALLBACKS:
            pdb = new FAST_DB(N, sizes, cb_block, cb_unblock, record_destroyed);
            break;
        case MUTEXES:
            pdb = new FAST_DB(N, sizes, nullptr, nullptr, record_destroyed);
            break;
    }
    FAST_DB &db = *pdb;
    ASSERT_EQ(db.error, 0);
    EXPECT_EQ(db.fast_db_mutex != nullptr, GetParam() == MUTEXES);
    EXPECT_EQ(db.default_fast_index, 1u);
    cb_depth = cb_max_depth = cb_negative = 0;
    destroyed_ids.clear();

    struct Live {
        FAST_DB_REC *rec;
        uint32_t vals[N];
    };
    std::map<int, Live> live;
    std::vector<std::vector<std::list<int>>> model(N);
    for (uint32_t i = 0; i < N; i++) model[i].resize(sizes[i]);
    std::vector<int> expect_destroyed;

    std::mt19937 rng(20261220u + (unsigned)GetParam());
    auto pick_live = [&]() -> std::map<int, Live>::iterator {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        return it;
    };
    auto model_add = [&](int id, const uint32_t *v) {
        for (uint32_t i = 0; i < N; i++) model[i][v[i] % sizes[i]].push_front(id);
    };
    auto model_remove = [&](int id, const uint32_t *v) {
        for (uint32_t i = 0; i < N; i++) model[i][v[i] % sizes[i]].remove(id);
        expect_destroyed.push_back(id);
        live.erase(id);
    };

    int next_id = 0;
    const int steps = 4000;
    for (int step = 0; step < steps && next_id < MAX_WATCHED; step++) {
        unsigned op = rng() % 100;
        if (live.empty()) op = 0;
        if (op < 35) {  // Add
            Live l;
            for (uint32_t i = 0; i < N; i++) l.vals[i] = rng() % 1000;
            int id = next_id++;
            l.rec = db.Add(make_data(id), l.vals);
            ASSERT_NE(l.rec, nullptr);
            live[id] = l;
            model_add(id, l.vals);
        } else if (op < 50) {  // Add_ from inside a find on index n
            uint32_t n = rng() % N;
            Live l;
            for (uint32_t i = 0; i < N; i++) l.vals[i] = rng() % 1000;
            int id = next_id++;
            db.FindFirst(n, l.vals[n]);
            l.rec = db.Add_(make_data(id), l.vals, n);
            db.EndFind(n, l.vals[n]);
            ASSERT_NE(l.rec, nullptr);
            live[id] = l;
            model_add(id, l.vals);
        } else if (op < 70) {  // Delete outside any find
            auto it = pick_live();
            int id = it->first;
            Live l = it->second;
            if (rng() % 2)
                db.Delete(l.rec, l.vals, 1);
            else
                db.Delete(l.rec, l.vals, 1, rng() % N);
            model_remove(id, l.vals);
        } else if (op < 90) {  // walk a bucket and delete from inside the find
            auto it = pick_live();
            int id = it->first;
            Live l = it->second;
            uint32_t n = rng() % N;
            FAST_DB_REC *r = (rng() % 2) ? db.FindFirst(n, l.vals[n]) : db.FindFirst_async(n, l.vals[n]);
            ASSERT_NE(r, db.busy);
            while (r && r != l.rec) r = r->next[n];
            ASSERT_EQ(r, l.rec) << "record " << id << " not reachable in index " << n;
            db.Delete(r, l.vals, 0, n);
            db.EndFind(n, l.vals[n]);
            model_remove(id, l.vals);
        } else {  // Delete naming a bucket the record is not in
            auto it = pick_live();
            Live l = it->second;
            uint32_t n = rng() % N;
            uint32_t wrong[N];
            memcpy(wrong, l.vals, sizeof wrong);
            wrong[n] = l.vals[n] + 1 + rng() % (sizes[n] - 1);
            db.Delete(l.rec, wrong, 1, n);
            EXPECT_EQ(freed_count[it->first], 0);
        }

        ASSERT_EQ(db.n_objects, (int)live.size()) << "step " << step;
        for (uint32_t i = 0; i < N; i++) {
            for (uint32_t b = 0; b < sizes[i]; b++) {
                std::vector<int> want(model[i][b].begin(), model[i][b].end());
                ASSERT_EQ(chain_ids(db.indexes[i][b], i), want) << "step " << step << " index " << i;
                std::vector<int> back;
                for (FAST_DB_REC *r = db.FindLast(i, b); r && back.size() <= want.size(); r = r->prev[i])
                    back.insert(back.begin(), data_id(r));
                db.EndFind(i, b);
                ASSERT_EQ(back, want) << "step " << step << " index " << i << " walking back";
            }
        }
        ASSERT_EQ(destroyed_ids, expect_destroyed) << "step " << step;
    }
    EXPECT_GT(next_id, 1000);
    for (int id : expect_destroyed) EXPECT_EQ(freed_count[id], 1) << id;
    expect_chains_sound(db);

    if (GetParam() == CALLBACKS) {
        EXPECT_EQ(cb_depth, 0);
        EXPECT_EQ(cb_negative, 0);
        EXPECT_EQ(cb_max_depth, 1);
        EXPECT_EQ(cb_last_arg, &db);
    }
    if (GetParam() == MUTEXES) {
        // Every lock taken was given back.
        for (uint32_t i = 0; i < N; i++)
            for (uint32_t b = 0; b < sizes[i]; b++) ASSERT_FALSE(held_by_other(db, i, b)) << i << "/" << b;
    }

    size_t before = destroyed_ids.size();
    delete pdb;
    EXPECT_EQ(destroyed_ids.size() - before, live.size());
    for (auto &kv : live) EXPECT_EQ(freed_count[kv.first], 1) << kv.first;
}

static std::string guard_name(const ::testing::TestParamInfo<Guard> &info) {
    static const char *const names[] = {"Unguarded", "Callbacks", "Mutexes"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(AllGuards, FastDbModel, ::testing::Values(UNGUARDED, CALLBACKS, MUTEXES), guard_name);

// ---------------------------------------------------------------------------
// Callback mode: which operations call which callback

TEST(FastDbCallbacks, EachOperationCallsTheRightCallbacks) {
    static int blocks, unblocks;
    static void *arg;
    uint32_t sizes[2] = {10, 20};
    FAST_DB db(
        2, sizes,
        [](void *p) {
            blocks++;
            arg = p;
        },
        [](void *p) {
            unblocks++;
            arg = p;
        },
        nullptr);
    ASSERT_EQ(db.error, 0);
    EXPECT_EQ(db.fast_db_mutex, nullptr);
    uint32_t v[2] = {4, 4};
    FAST_DB_REC *keep = db.Add(make_data(100), v);

    struct Row {
        const char *what;
        std::function<void()> op;
        int blocks, unblocks;
    } rows[] = {
        {"Add", [&] { db.Add(make_data(101), v); }, 1, 1},
        {"FindFirst", [&] { EXPECT_NE(db.FindFirst(0, 4), nullptr); }, 1, 0},
        {"EndFind(n, v)", [&] { db.EndFind(0, 4); }, 0, 1},
        {"FindLast", [&] { EXPECT_EQ(db.FindLast(1, 4), keep); }, 1, 0},
        {"EndFind()", [&] { db.EndFind(); }, 0, 1},
        {"FindFirst_async", [&] { EXPECT_NE(db.FindFirst_async(0, 4), db.busy); }, 1, 0},
        {"Add_ holding the block", [&] { db.Add_(make_data(102), v); }, 0, 0},
        {"Add_ inside a find", [&] { db.Add_(make_data(103), v, 0); }, 0, 0},
        {"Delete inside a find", [&] { db.Delete(db.indexes[0][4], v, 0, 0); }, 0, 0},
        {"EndFind of the async find", [&] { db.EndFind(0, 4); }, 0, 1},
        {"FindLast_async", [&] { EXPECT_EQ(db.FindLast_async(1, 4), keep); }, 1, 0},
        {"EndFind after it", [&] { db.EndFind(1, 4); }, 0, 1},
        {"Delete outside a find", [&] { db.Delete(db.indexes[0][4], v, 1); }, 1, 1},
        {"FullBlock", [&] { EXPECT_EQ(db.FullBlock(v), 0); }, 0, 0},
        {"FullUnblock", [&] { EXPECT_EQ(db.FullUnblock(v), 0); }, 0, 0},
    };
    for (Row &row : rows) {
        blocks = unblocks = 0;
        arg = nullptr;
        row.op();
        EXPECT_EQ(blocks, row.blocks) << row.what;
        EXPECT_EQ(unblocks, row.unblocks) << row.what;
        if (row.blocks + row.unblocks) {
            EXPECT_EQ(arg, &db) << row.what;
        }
    }
    EXPECT_EQ(db.n_objects, 2);  // 100 to 103 added, the two newest deleted
    EXPECT_EQ(chain_ids(db.indexes[0][4], 0), (std::vector<int>{101, 100}));
    expect_chains_sound(db);
}

TEST(FastDbCallbacks, OneCallbackIsEnoughForCallbackMode) {
    static int unblocks;
    unblocks = 0;
    uint32_t sizes[1] = {10};
    FAST_DB db(
        1, sizes, nullptr, [](void *) { unblocks++; }, nullptr);
    EXPECT_EQ(db.fast_db_mutex, nullptr);
    uint32_t v[1] = {1};
    db.Add(make_data(1), v);
    EXPECT_EQ(unblocks, 1);
    db.FindFirst(0, 1);
    db.EndFind();
    EXPECT_EQ(unblocks, 2);
}

TEST(FastDbDeathTest, BlockCallFormsAbortWithoutTheCallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t sizes[1] = {10};
    uint32_t v[1] = {1};
    struct Row {
        const char *what;
        std::function<void()> op;
        const char *message;
    } rows[] = {
        {"Add_ unguarded",
         [&] {
             FAST_DB db(1, sizes, nullptr);
             db.Add_(nullptr, v);
         },
         "Abort - add_ with mutex\n: "},
        {"Add_ mutexes",
         [&] {
             FAST_DB db(1, sizes, nullptr, nullptr, nullptr);
             db.Add_(nullptr, v);
         },
         "Abort - add_ with mutex\n: "},
        {"Add_ unblock callback only",
         [&] {
             FAST_DB db(
                 1, sizes, nullptr, [](void *) {}, nullptr);
             db.Add_(nullptr, v);
         },
         "Abort - add_ with mutex\n: "},
        {"EndFind unguarded",
         [&] {
             FAST_DB db(1, sizes, nullptr);
             db.EndFind();
         },
         "Abort - endfind with mutex\n: "},
        {"EndFind mutexes",
         [&] {
             FAST_DB db(1, sizes, nullptr, nullptr, nullptr);
             db.EndFind();
         },
         "Abort - endfind with mutex\n: "},
        {"EndFind block callback only",
         [&] {
             FAST_DB db(
                 1, sizes, [](void *) {}, nullptr, nullptr);
             db.EndFind();
         },
         "Abort - endfind with mutex\n: "},
    };
    for (Row &row : rows) EXPECT_EXIT(row.op(), ::testing::ExitedWithCode(1), row.message) << row.what;
}

// ---------------------------------------------------------------------------
// Mutex mode: which buckets are held, and that every lock is given back

TEST(FastDbMutexes, FindsHoldTheirBucketUntilEndFind) {
    uint32_t sizes[1] = {10};
    FAST_DB db(1, sizes, nullptr, nullptr, nullptr);
    ASSERT_NE(db.fast_db_mutex, nullptr);
    uint32_t v[1] = {5};
    db.Add(make_data(1), v);

    EXPECT_NE(db.FindFirst(0, 5), nullptr);
    EXPECT_TRUE(held_by_other(db, 0, 5));
    EXPECT_TRUE(held_by_other(db, 0, 15));  // same bucket
    EXPECT_FALSE(held_by_other(db, 0, 6));
    // The holder itself may look again (the bucket mutexes are recursive).
    EXPECT_NE(db.FindLast_async(0, 5), db.busy);
    db.EndFind(0, 5);
    EXPECT_TRUE(held_by_other(db, 0, 5));
    db.EndFind(0, 5);
    EXPECT_FALSE(held_by_other(db, 0, 5));

    EXPECT_EQ(db.FindLast(0, 26), nullptr);  // an empty bucket is held as well
    EXPECT_TRUE(held_by_other(db, 0, 6));
    EXPECT_FALSE(held_by_other(db, 0, 5));
    db.EndFind(0, 26);
    EXPECT_FALSE(held_by_other(db, 0, 6));
}

// With several indexes a find, FullBlock and the inside-a-find forms hold the
// whole store, so that no two of them can wait for each other.
TEST(FastDbMutexes, StoreOfSeveralIndexesIsHeldWhole) {
    uint32_t sizes[3] = {10, 20, 30};
    FAST_DB db(3, sizes, nullptr, nullptr, nullptr);
    uint32_t v[3] = {1, 2, 3};
    EXPECT_EQ(db.FullBlock(v), 3);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_TRUE(held_by_other(db, i, v[i]));
        EXPECT_TRUE(held_by_other(db, i, v[i] + 1));
    }
    EXPECT_EQ(db.FullUnblock(v), 3);
    for (uint32_t i = 0; i < 3; i++) EXPECT_FALSE(held_by_other(db, i, v[i]));

    EXPECT_EQ(db.FindFirst(1, 7), nullptr);
    EXPECT_TRUE(held_by_other(db, 0, 4));
    EXPECT_TRUE(held_by_other(db, 2, 9));
    FAST_DB_REC *r = db.Add_(make_data(1), v, 1);
    EXPECT_TRUE(held_by_other(db, 0, 4));
    db.EndFind(1, 7);
    EXPECT_FALSE(held_by_other(db, 0, 4));
    db.Delete(r, v, 1);
    EXPECT_EQ(db.n_objects, 0);

    FAST_DB plain(3, sizes, nullptr);
    EXPECT_EQ(plain.FullBlock(v), 0);
    EXPECT_EQ(plain.FullUnblock(v), 0);
}

TEST(FastDbMutexes, InsideAFindFormsLeaveTheFindsBucketHeld) {
    uint32_t sizes[2] = {10, 20};
    FAST_DB db(2, sizes, nullptr, nullptr, nullptr);
    uint32_t v[2] = {5, 7};
    FAST_DB_REC *a = db.Add(make_data(1), v);

    db.FindFirst(0, 5);
    FAST_DB_REC *b = db.Add_(make_data(2), v, 0);
    EXPECT_TRUE(held_by_other(db, 0, 5));
    db.Delete(a, v, 0, 0);
    EXPECT_TRUE(held_by_other(db, 0, 5));
    db.EndFind(0, 5);
    EXPECT_FALSE(held_by_other(db, 0, 5));

    db.Delete(b, v, 1);
    EXPECT_EQ(db.n_objects, 0);
    EXPECT_FALSE(held_by_other(db, 0, 5));
    EXPECT_FALSE(held_by_other(db, 1, 7));
}

// Finds on different indexes that add and delete from inside the find, beside
// whole-record operations: with a lock per bucket of each index these wait
// for each other for ever.  Run in a child process that an alarm ends if
// they do.
static void finds_on_both_indexes() {
    alarm(20);
    uint32_t sizes[2] = {7, 5};
    FAST_DB db(2, sizes, nullptr, nullptr, nullptr);
    auto body = [&](uint32_t n_find, unsigned seed) {
        std::mt19937 rng(seed);
        for (int it = 0; it < 20000; it++) {
            uint32_t v[2] = {(uint32_t)(rng() % 50), (uint32_t)(rng() % 50)};
            if (n_find == 2) {  // whole-record add and delete
                FAST_DB_REC *r = db.Add(make_data(it), v);
                db.Delete(r, v, 1);
                continue;
            }
            db.FindFirst(n_find, v[n_find]);
            FAST_DB_REC *r = db.Add_(make_data(it), v, n_find);
            db.Delete(r, v, 0, n_find);
            db.EndFind(n_find, v[n_find]);
        }
    };
    std::thread a(body, 0, 1u), b(body, 1, 2u), c(body, 2, 3u);
    a.join();
    b.join();
    c.join();
    exit(db.n_objects == 0 ? 0 : 3);
}

TEST(FastDbMutexes, FindsOnDifferentIndexesThatAddAndDeleteNeverDeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finds_on_both_indexes(), ::testing::ExitedWithCode(0), "");
}

// Several threads adding, finding, walking and deleting at once: whole-record
// operations, finds on index 0 with inside-a-find adds and deletes, readers on
// index 1.  At the end
// the count, the chains and every thread's own records must all agree.
TEST(FastDbMutexes, ConcurrentThreadsKeepTheStoreConsistent) {
    const uint32_t N = 2;
    uint32_t sizes[N] = {31, 17};
    FAST_DB db(N, sizes, nullptr, nullptr, nullptr);
    ASSERT_EQ(db.error, 0);
    const int threads = 4, iterations = 3000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<int> faults{0}, busy_seen{0}, next_id{0};

    struct Mine {
        FAST_DB_REC *rec;
        uint32_t vals[N];
        int id;
    };
    std::vector<std::vector<Mine>> mine(threads);

    auto body = [&](int t) {
        std::mt19937 rng(777u + t);
        std::vector<Mine> &own = mine[t];
        for (int it = 0; it < iterations && std::chrono::steady_clock::now() < deadline; it++) {
            unsigned op = rng() % 100;
            if (own.empty() && op >= 15) op = 0;
            if (op < 30) {  // whole-record add
                Mine m;
                for (uint32_t i = 0; i < N; i++) m.vals[i] = rng() % 200;
                m.id = next_id++;
                m.rec = db.Add(make_data(m.id, m.vals, N), m.vals);
                own.push_back(m);
            } else if (op < 40) {  // add from inside a find on index 0
                Mine m;
                for (uint32_t i = 0; i < N; i++) m.vals[i] = rng() % 200;
                m.id = next_id++;
                db.FindFirst(0, m.vals[0]);
                m.rec = db.Add_(make_data(m.id, m.vals, N), m.vals, 0);
                db.EndFind(0, m.vals[0]);
                own.push_back(m);
            } else if (op < 55) {  // whole-record delete
                size_t k = rng() % own.size();
                db.Delete(own[k].rec, own[k].vals, 1);
                own[k] = own.back();
                own.pop_back();
            } else if (op < 70) {  // find on index 0, walk to own record, delete inside the find
                size_t k = rng() % own.size();
                FAST_DB_REC *r = db.FindFirst(0, own[k].vals[0]);
                while (r && r != own[k].rec) r = r->next[0];
                if (r == nullptr) faults++;
                db.Delete(own[k].rec, own[k].vals, 0, 0);
                db.EndFind(0, own[k].vals[0]);
                own[k] = own.back();
                own.pop_back();
            } else if (op < 90) {  // reader on index 1: every record in the chain belongs there
                uint32_t v = rng() % 200;
                FAST_DB_REC *r = db.FindFirst(1, v);
                int n = 0;
                for (; r && n < 100000; r = r->next[1], n++) {
                    const Payload *pl = (const Payload *)r->data;
                    if (pl->vals[1] % sizes[1] != v % sizes[1]) faults++;
                    if (r->next[1] && r->next[1]->prev[1] != r) faults++;
                }
                db.EndFind(1, v);
            } else {  // non-blocking look at index 0
                uint32_t v = rng() % 200;
                FAST_DB_REC *r = db.FindLast_async(0, v);
                if (r == db.busy) {
                    busy_seen++;
                    continue;
                }
                for (int n = 0; r && n < 100000; r = r->prev[0], n++)
                    if (((const Payload *)r->data)->vals[0] % sizes[0] != v % sizes[0]) faults++;
                db.EndFind(0, v);
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(body, t);
    for (auto &th : pool) th.join();

    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "threads ran out of time";
    EXPECT_EQ(faults.load(), 0);
    int remaining = 0;
    for (auto &own : mine) remaining += (int)own.size();
    EXPECT_EQ(db.n_objects, remaining);
    expect_chains_sound(db);
    for (auto &own : mine) {
        for (const Mine &m : own) {
            for (uint32_t i = 0; i < N; i++) {
                FAST_DB_REC *r = db.indexes[i][m.vals[i] % sizes[i]];
                while (r && r != m.rec) r = r->next[i];
                EXPECT_EQ(r, m.rec) << "record " << m.id << " lost from index " << i;
            }
        }
    }
    for (uint32_t i = 0; i < N; i++)
        for (uint32_t b = 0; b < sizes[i]; b++) ASSERT_FALSE(held_by_other(db, i, b));
    printf("busy buckets skipped: %d\n", busy_seen.load());
}

// ---------------------------------------------------------------------------
// Text hashes

TEST(StringHashes, KnownValues) {
    struct Row {
        uint32_t (*fn)(const char *);
        const char *name;
        const char *text;
        uint32_t expected;
    } rows[] = {
        {StringHash, "StringHash", "", 0},
        {StringHash, "StringHash", "a", 195},   // 97 + 97 + 1
        {StringHash, "StringHash", "ab", 343},  // 195 + (98 + 48) + 2
        {StringHash, "StringHash", "abcde", 694},
        {StringHash, "StringHash", "\xff", 511},  // bytes are unsigned
        {StringHash, "StringHash", "example.com", 1332},
        {StringHash2, "StringHash2", "", 0},
        {StringHash2, "StringHash2", "123", 123},
        {StringHash2, "StringHash2", "4294967295", 4294967295u},
        {StringHash2, "StringHash2", "4294967296", 0},   // modulo 2^32
        {StringHash2, "StringHash2", "/", 0xFFFFFFFFu},  // '/' - '0' = -1
        {StringHash2, "StringHash2", "1a", 59},          // 10 + 49
        {StringHash2, "StringHash2", "12_3", 1673},      // wildcards are just bytes here
        {StringHash2, "StringHash2", "%1", 4294967187u},
        {StringHash3, "StringHash3", "12_3", 12},
        {StringHash3, "StringHash3", "7%", 7},
        {StringHash3, "StringHash3", "%1", 0},
        {StringHash3, "StringHash3", "10.0.0.1", 9797981},
        {StringHash3, "StringHash3", "4294967296", 0},
        {StringHash4, "StringHash4", "", 0},
        {StringHash4, "StringHash4", "a", 0x61},  // short group right-aligned, P/4 = 0
        {StringHash4, "StringHash4", "ab", 0x6162},
        {StringHash4, "StringHash4", "abcd", 0x30B131B2},   // 0x61626364 >> 1
        {StringHash4, "StringHash4", "abcde", 0x30B13180},  // ^ (0x65 >> 1)
        {StringHash4, "StringHash4", "\xff\xff\xff\xff", 0x7FFFFFFF},
        {StringHash4, "StringHash4", "example.com", 0x2EBFF226},
        // nine groups: the shift returns to 0 at 32 bytes
        {StringHash4, "StringHash4", "0123456789abcdef0123456789abcdef0123", 0x6E796D1A},
    };
    for (const Row &row : rows) EXPECT_EQ(row.fn(row.text), row.expected) << row.name << "(\"" << row.text << "\")";
    for (auto fn : {StringHash, StringHash2, StringHash3, StringHash4}) EXPECT_EQ(fn(nullptr), 0u);
}

TEST(StringHashes, ReadAtMostTenThousandBytes) {
    std::string big(12000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(1 + (i * 7 + 1) % 255);
    std::string first = big.substr(0, 10000);
    std::string shorter = big.substr(0, 9999);
    for (auto fn : {StringHash, StringHash2, StringHash4}) {
        EXPECT_EQ(fn(big.c_str()), fn(first.c_str()));
        EXPECT_NE(fn(first.c_str()), fn(shorter.c_str()));
    }
    EXPECT_EQ(StringHash(big.c_str()), 1289111u);
    std::string digits(12000, '7');
    EXPECT_EQ(StringHash3(digits.c_str()), StringHash3(digits.substr(0, 10000).c_str()));
}
