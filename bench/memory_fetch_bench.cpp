// How fast this machine brings in cache lines it has not seen: the bound under
// the cycle benchmarks, whose starts each read some hundred and fifty cold lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr size_t kBytes = size_t{256} << 20;   // far past the last-level cache
constexpr size_t kLines = kBytes / 64;

struct Arena {
    std::unique_ptr<char[]> mem{new char[kBytes]()};
    std::vector<uint32_t> order;   // random line numbers, a permutation
    Arena() {
        order.resize(kLines);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
    }
    static Arena& get() {
        static Arena a;
        return a;
    }
};

// Independent loads: the processor overlaps as many as it can hold open.
void BM_RandomLinesIndependent(benchmark::State& state) {
    Arena& a = Arena::get();
    size_t k = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (int j = 0; j < 1024; ++j, ++k) sum += static_cast<unsigned char>(a.mem[size_t{a.order[k % kLines]} * 64]);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ns_per_line"] =
        benchmark::Counter(1024.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each load's address comes from the load before: one line at a time, the
// latency a pointer chase through cold records pays per hop.
void BM_RandomLinesDependent(benchmark::State& state) {
    Arena& a = Arena::get();
    static const bool linked = [&a] {
        for (size_t i = 0; i < kLines; ++i) {
            const uint32_t next = a.order[(i + 1) % kLines];
            std::memcpy(&a.mem[size_t{a.order[i]} * 64], &next, sizeof next);
        }
        return true;
    }();
    benchmark::DoNotOptimize(linked);
    uint32_t at = a.order[0];
    for (auto _ : state) {
        for (int j = 0; j < 1024; ++j) std::memcpy(&at, &a.mem[size_t{at} * 64], sizeof at);
    }
    benchmark::DoNotOptimize(at);
    state.counters["ns_per_line"] =
        benchmark::Counter(1024.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_RandomLinesIndependent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomLinesDependent)->Unit(benchmark::kMicrosecond);
