// Index costs per operation: insert, find and ordered walk for BTreeManager and Hashtable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "util/BTreeManager.h"
#include "util/Hashtable.h"

namespace {

struct Item {
    // Each key is unique and equals the item's position in Data::items.
    int key = 0;
    // A bare count: reaching zero frees nothing, because Data owns the items. It is not atomic, so
    // an item must not be shared between threads.
    int refs = 1;
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
};

// Comparisons made, so the find benchmarks can show the count per lookup
// growing with log N whatever the memory hierarchy does to the time.
uint64_t g_compares = 0;

// The element comes first and the key second, both untyped, so the casts must match Index's
// template arguments. The result is -1, 0 or 1: element 3 against key 7 gives 0 - 1 = -1. Unlike a
// - b, this cannot overflow.
int item_compare(void* e, void* k) {
    ++g_compares;
    int a = static_cast<Item*>(e)->key;
    int b = *static_cast<int*>(k);
    return (a > b) - (a < b);
}

using Index = BTreeManager<Item, int>;
using Table = Hashtable<int, Item*>;

// N items with keys 0 .. N-1 and an insertion order shuffled once.
struct Data {
    // Requires n > 0, as the probes are taken modulo n. The fixed seeds make the order and the
    // probes repeat from run to run with the same library.
    explicit Data(int n) : items(static_cast<size_t>(n)), order(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) items[static_cast<size_t>(i)].key = i;
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        std::mt19937 rng(7);
        // 65536 entries, so that the find benchmarks can wrap their position with & 0xffff instead
        // of a division. A change of size must change those masks too.
        probes.resize(1 << 16);
        // The remainder lies in 0 .. n-1, so each probe is a key that was inserted. The B-tree
        // find benchmarks use the result without a null check and depend on this.
        for (int& p : probes) p = static_cast<int>(rng() % static_cast<unsigned>(n));
    }
    // Must not be resized once an index is filled: the indexes keep pointers to these items.
    std::vector<Item> items;
    std::vector<int> order;
    std::vector<int> probes;   // random present keys for lookups
};

Data& data(int n) {
    // Held through unique_ptr so that growing the vector does not move a Data that an earlier
    // caller still refers to.
    static std::vector<std::unique_ptr<Data>> cache;
    for (auto& d : cache)
        if (static_cast<int>(d->items.size()) == n) return *d;
    cache.push_back(std::make_unique<Data>(n));
    return *cache.back();
}

// Reports the time of a single operation. The rate flag multiplies by the iterations and divides
// by the time, and kInvert turns operations per second into seconds per operation: 1000 operations
// in a 2 ms iteration are 500,000 per second, shown as 2 microseconds.
void per_op(benchmark::State& state, int64_t ops_per_iteration) {
    state.SetItemsProcessed(state.iterations() * ops_per_iteration);
    state.counters["per_op"] = benchmark::Counter(static_cast<double>(ops_per_iteration),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

std::unique_ptr<Index> filled_index(Data& d) {
    auto idx = std::make_unique<Index>(item_compare);
    auto& items = d.items;
    // The key pointer points into the item itself, so it lives as long as the item does.
    for (int k : d.order) idx->enqueue(&items[static_cast<size_t>(k)], &items[static_cast<size_t>(k)].key);
    return idx;
}

std::unique_ptr<Table> filled_table(Data& d) {
    // The same constructor arguments as in BM_HashtableInsert, so finds and walks run on a table
    // built as the one timed there.
    auto t = std::make_unique<Table>(19, 0.75f);
    auto& items = d.items;
    for (int k : d.order) t->insert(k, &items[static_cast<size_t>(k)]);
    return t;
}

void BM_BTreeInsert(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto& items = d.items;
    for (auto _ : state) {
        auto idx = std::make_unique<Index>(item_compare);
        for (int k : d.order) idx->enqueue(&items[static_cast<size_t>(k)], &items[static_cast<size_t>(k)].key);
        benchmark::DoNotOptimize(idx->count());
        // Destroying the index is kept out of the time, while constructing the empty one is part
        // of it.
        state.PauseTiming();
        idx.reset();
        state.ResumeTiming();
    }
    per_op(state, state.range(0));
}

void BM_BTreeFind(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto idx = filled_index(d);
    size_t i = 0;
    // Reset after the fill, whose inserts also go through item_compare and would otherwise be
    // counted as lookups.
    g_compares = 0;
    for (auto _ : state) {
        int key = d.probes[i++ & 0xffff];
        Item* it = idx->find(&key);
        benchmark::DoNotOptimize(it);
        // Gives back a reference for each lookup, so that refs does not climb over millions of
        // iterations.
        it->rel_ref(nullptr);
    }
    per_op(state, 1);
    state.counters["compares"] = benchmark::Counter(
        static_cast<double>(g_compares) / static_cast<double>(state.iterations()));
}

void BM_BTreeFindShared(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto idx = filled_index(d);
    // The caller's own path, made once and reused, so its construction is not charged to the
    // lookups.
    Index::PathVector pv(0, 5);
    size_t i = 0;
    g_compares = 0;
    for (auto _ : state) {
        int key = d.probes[i++ & 0xffff];
        Item* it = idx->find(pv, &key);
        benchmark::DoNotOptimize(it);
        it->rel_ref(nullptr);
    }
    per_op(state, 1);
    state.counters["compares"] = benchmark::Counter(
        static_cast<double>(g_compares) / static_cast<double>(state.iterations()));
}

void BM_BTreeWalk(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto idx = filled_index(d);
    Index::PathVector pv(0, 5);
    for (auto _ : state) {
        // This walk goes to the path directly instead of through a method of the manager, so it
        // takes the lock itself and holds it from locate_first until the last locate_next. The
        // position between steps is kept in pv.
        idx->lock.pr();
        // 64 bits are needed: the keys 0 .. 999,999 add up to 499,999,500,000.
        int64_t sum = 0;
        for (void* e = idx->path.locate_first(pv); e; e = idx->path.locate_next(pv))
            sum += static_cast<Item*>(e)->key;
        idx->lock.v();
        benchmark::DoNotOptimize(sum);
    }
    per_op(state, state.range(0));
}

void BM_HashtableInsert(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto& items = d.items;
    for (auto _ : state) {
        auto t = std::make_unique<Table>(19, 0.75f);
        for (int k : d.order) t->insert(k, &items[static_cast<size_t>(k)]);
        benchmark::DoNotOptimize(t->size());
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    per_op(state, state.range(0));
}

void BM_HashtableFind(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto t = filled_table(d);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(t->find(d.probes[i++ & 0xffff]));
    per_op(state, 1);
}

void BM_HashtableWalk(benchmark::State& state) {
    Data& d = data(static_cast<int>(state.range(0)));
    auto t = filled_table(d);
    for (auto _ : state) {
        int64_t sum = 0;
        // Adds the keys held by the iterator and does not follow the Item pointers, so the items'
        // memory stays out of the measurement. BM_BTreeWalk does read each item.
        for (auto it = t->begin(); it != t->end(); ++it) sum += it.key();
        benchmark::DoNotOptimize(sum);
    }
    per_op(state, state.range(0));
}

// Expands to a chain of calls on the registered benchmark, so it must directly follow
// BENCHMARK(...), and a further ->Unit may follow it. Without a unit the times are in nanoseconds.
#define QX_SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)

BENCHMARK(BM_BTreeInsert) QX_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeFind) QX_SIZES;
BENCHMARK(BM_BTreeFindShared) QX_SIZES;
BENCHMARK(BM_BTreeWalk) QX_SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashtableInsert) QX_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashtableFind) QX_SIZES;
BENCHMARK(BM_HashtableWalk) QX_SIZES->Unit(benchmark::kMicrosecond);

}  // namespace
