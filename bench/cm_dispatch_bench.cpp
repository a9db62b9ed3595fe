// One dispatch cycle of the default scheduler over synthetic clusters: cycle time and steps started.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/SyntheticCluster.h"
#include "log/Printer.h"

namespace {

using bench_cluster::Cluster;

void BM_HoldAndDeferCycle(benchmark::State& state) {
    Printer::disablePrint();
    const int machines = static_cast<int>(state.range(0));
    const int steps = static_cast<int>(state.range(1));
    int started = 0, considered = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(machines, steps);
        Scheduler* sched = cluster->process().scheduler;
        sched->steps_started = 0;
        sched->steps_considered = 0;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        sched->do_dispatching();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        started = sched->steps_started;
        considered = sched->steps_considered;
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["steps_started"] = started;
    state.counters["steps_considered"] = considered;
    // The cycle's cost follows what it starts: the same per start at every size.
    state.counters["us_per_start"] = started > 0 ? 1e6 * seconds / state.iterations() / started : 0;
}

// A cycle of a full cluster in which nothing changed since the last: every
// machine runs 4 steps, one step waits. Its cost per machine is what a
// cycle pays for the machines it cannot use.
void BM_HoldAndDeferSettledCycle(benchmark::State& state) {
    Printer::disablePrint();
    const int machines = static_cast<int>(state.range(0));
    Cluster cluster(machines, 4 * machines + 1);
    Scheduler* sched = cluster.process().scheduler;
    for (int i = 0; i < 64; ++i) {
        sched->steps_started = 0;
        sched->do_dispatching();
        if (sched->steps_started == 0 && i > 8) break;
    }
    for (auto _ : state) sched->do_dispatching();
    state.counters["machines"] = machines;
    state.counters["per_machine_ns"] =
        benchmark::Counter(static_cast<double>(machines), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_HoldAndDeferSettledCycle)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// 100 and 1,000 machines with ten idle steps each; the large case (10,000 x
// 100,000) takes minutes to set up: scripts/bench can leave it out with a
// filter such as --benchmark_filter=-Large. At 100 machines the records fit
// the processor's cache, at 10,000 they do not: a cost per start that stays
// the same across the three is the start's own work, not its memory.
BENCHMARK(BM_HoldAndDeferCycle)->Args({100, 1000})->Args({1000, 10000})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoldAndDeferCycle)->Name("BM_HoldAndDeferCycleLarge")->Args({10000, 100000})->Iterations(1)->Unit(benchmark::kMillisecond);
