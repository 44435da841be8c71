// Record store speed on the IP rules' shape: one index of 99,999 buckets,
// records keyed by an address in host order, looked up by walking the bucket
// and comparing the key, as the rules lookup does.  Each benchmark reports
// "per_op", the time of one operation.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "runtime/definitions.h"
#include "runtime/fast_db.h"

namespace {

// Same shape as an IP rule: address, mask, 32 group bytes.
struct Rule {
    uint32_t addr;
    uint32_t mask;
    int8_t groups[32];
};

char *make_rule(uint32_t addr) {
    char *d = new char[sizeof(Rule)];
    Rule r{};
    r.addr = addr;
    r.mask = 0xFFFFFFFFu;
    memcpy(d, &r, sizeof r);
    return d;
}

std::vector<uint32_t> random_keys(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> keys(n);
    for (auto &k : keys) k = rng();
    return keys;
}

FAST_DB *make_store(bool mutexes) {
    uint32_t sizes[1] = {IP_RULES_INDEX_VALUE};
    return mutexes ? new FAST_DB(1, sizes, nullptr, nullptr, nullptr) : new FAST_DB(1, sizes, nullptr);
}

void fill(FAST_DB *db, const std::vector<uint32_t> &keys) {
    for (uint32_t k : keys) db->Add(make_rule(k), &k);
}

FAST_DB_REC *lookup(FAST_DB *db, uint32_t key) {
    FAST_DB_REC *r = db->FindFirst(0, key);
    while (r && ((Rule *)r->data)->addr != key) r = r->next[0];
    db->EndFind(0, key);
    return r;
}

benchmark::Counter per_op(double ops_per_iteration) {
    return benchmark::Counter(ops_per_iteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Lookup of a stored key; arg 0 = records in the store, arg 1 = bucket mutexes.
void BM_FindHit(benchmark::State &state) {
    FAST_DB *db = make_store(state.range(1) != 0);
    std::vector<uint32_t> keys = random_keys(state.range(0), 1);
    fill(db, keys);
    std::vector<uint32_t> probe = keys;
    std::shuffle(probe.begin(), probe.end(), std::mt19937(2));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(db, probe[i]));
        if (++i == probe.size()) i = 0;
    }
    state.counters["per_op"] = per_op(1);
    delete db;
}

// Lookup of a key that is not stored: the whole bucket is walked.
void BM_FindMiss(benchmark::State &state) {
    FAST_DB *db = make_store(state.range(1) != 0);
    fill(db, random_keys(state.range(0), 1));
    std::vector<uint32_t> probe = random_keys(65536, 3);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(db, probe[i]));
        i = (i + 1) & 65535;
    }
    state.counters["per_op"] = per_op(1);
    delete db;
}

// Insertion of a batch of 1000 records into a store already holding arg 0
// records; the batch is deleted again outside the timing.
void BM_Insert(benchmark::State &state) {
    const int batch = 1000;
    FAST_DB *db = make_store(state.range(1) != 0);
    fill(db, random_keys(state.range(0), 1));
    std::vector<uint32_t> keys = random_keys(batch, 4);
    std::vector<char *> data(batch);
    std::vector<FAST_DB_REC *> recs(batch);
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < batch; k++) data[k] = make_rule(keys[k]);
        state.ResumeTiming();
        for (int k = 0; k < batch; k++) recs[k] = db->Add(data[k], &keys[k]);
        state.PauseTiming();
        for (int k = 0; k < batch; k++) db->Delete(recs[k], &keys[k], 1);
        state.ResumeTiming();
    }
    state.counters["per_op"] = per_op(batch);
    delete db;
}

// Deletion (outside a find) of a batch of 1000 records from a store holding
// arg 0 further records; the batch is added outside the timing.  Includes
// freeing each record's data.
void BM_Delete(benchmark::State &state) {
    const int batch = 1000;
    FAST_DB *db = make_store(state.range(1) != 0);
    fill(db, random_keys(state.range(0), 1));
    std::vector<uint32_t> keys = random_keys(batch, 5);
    std::vector<FAST_DB_REC *> recs(batch);
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < batch; k++) recs[k] = db->Add(make_rule(keys[k]), &keys[k]);
        state.ResumeTiming();
        for (int k = 0; k < batch; k++) db->Delete(recs[k], &keys[k], 1);
    }
    state.counters["per_op"] = per_op(batch);
    delete db;
}

// The rules reload's removal pattern: find a bucket, delete its records from
// inside the find, end the find.  One record per bucket visited.
void BM_DeleteInsideFind(benchmark::State &state) {
    const int batch = 1000;
    FAST_DB *db = make_store(state.range(1) != 0);
    fill(db, random_keys(state.range(0), 1));
    std::vector<uint32_t> keys = random_keys(batch, 6);
    std::vector<FAST_DB_REC *> recs(batch);
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < batch; k++) recs[k] = db->Add(make_rule(keys[k]), &keys[k]);
        state.ResumeTiming();
        for (int k = 0; k < batch; k++) {
            db->FindFirst(0, keys[k]);
            db->Delete(recs[k], &keys[k], 0, 0);
            db->EndFind(0, keys[k]);
        }
    }
    state.counters["per_op"] = per_op(batch);
    delete db;
}

uint32_t text_hash_sink;
void BM_StringHash4(benchmark::State &state) {
    const char *host = "mirror.example-downloads.net";
    for (auto _ : state) {
        benchmark::DoNotOptimize(host);
        text_hash_sink ^= StringHash4(host);
    }
    state.counters["per_op"] = per_op(1);
}

// Records in the store: a small rules file, about one per bucket, ten per bucket.
void store_args(benchmark::internal::Benchmark *b) {
    for (int mutexes : {0, 1})
        for (int records : {1000, 100000, 1000000}) b->Args({records, mutexes});
    b->ArgNames({"records", "mutexes"});
}

}  // namespace

BENCHMARK(BM_FindHit)->Apply(store_args);
BENCHMARK(BM_FindMiss)->Apply(store_args);
BENCHMARK(BM_Insert)->Apply(store_args);
BENCHMARK(BM_Delete)->Apply(store_args);
BENCHMARK(BM_DeleteInsideFind)->Apply(store_args);
BENCHMARK(BM_StringHash4);
