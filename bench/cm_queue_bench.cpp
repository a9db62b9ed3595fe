// Filing steps through the queues: a dequeue and an enqueue of one idle step among many, per operation.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/SyntheticCluster.h"
#include "log/Printer.h"

namespace {

using bench_cluster::Cluster;
using bench_cluster::machine_name;

// Re-files random idle steps of a negotiator that holds `steps` of them: the
// cost of one pair must stay logarithmic in the number of steps.
void BM_RefileIdleStep(benchmark::State& state) {
    Printer::disablePrint();
    const int steps = static_cast<int>(state.range(0));
    auto cluster = std::make_unique<Cluster>(4, steps);
    cm& p = cluster->process();
    std::vector<cmStep*> idle;
    for (int j = 0; j < steps; ++j) {
        string key = string::format("%s.%d.0", machine_name(0).c_str(), j);
        if (cmStep* s = p.global_steppath.find_r(&key)) {
            s->rel_ref(nullptr);
            idle.push_back(s);
        }
    }
    if (idle.empty()) {
        state.SkipWithError("no step was filed");
        return;
    }
    unsigned seed = 12345;
    for (auto _ : state) {
        seed = seed * 1103515245u + 12345u;
        cmStep* s = idle[seed % idle.size()];
        UpdateQueuesGuard q("bench");
        StepWriteGuard g(s, "bench", __LINE__);
        p.dequeue_step(s);
        p.enqueue_step(s);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["steps"] = static_cast<double>(idle.size());
}

}  // namespace

BENCHMARK(BM_RefileIdleStep)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
