// The startd's run journal: the cost of one change with N runs journaled, appended against written whole.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "startd/RunJournal.h"

namespace {

std::vector<JournalRun> runs(int n) {
    std::vector<JournalRun> v;
    for (int i = 0; i < n; ++i) {
        JournalRun r;
        r.key = "node" + std::to_string(i % 1000) + "\thost.1." + std::to_string(i);
        r.step_id = "host.1." + std::to_string(i) + ".0";
        r.machine = "node" + std::to_string(i % 1000);
        r.schedd_host = "host";
        r.job_class = "mix";
        r.simulated = true;
        r.hard_deadline_ms = 1700000000000 + i;
        r.simulated_end_ms = 1700000000500 + i;
        v.push_back(r);
    }
    return v;
}

std::string scratch() {
    char tmpl[] = "/tmp/qx-journal-bench-XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp") + "/startd.bench.runs";
}

// Each change written as the journal whole, as every change once was.
void BM_JournalChangeRewrite(benchmark::State& state) {
    const std::vector<JournalRun> all = runs(static_cast<int>(state.range(0)));
    const std::string path = scratch();
    RunJournalFile j(path);
    std::string error;
    for (auto _ : state)
        if (!j.rewrite(all, error)) state.SkipWithError(error.c_str());
    std::system(("rm -rf \"$(dirname '" + path + "')\"").c_str());
}

// Each change appended as one record, with the rewrites it brings on now and then.
void BM_JournalChangeAppend(benchmark::State& state) {
    const std::vector<JournalRun> all = runs(static_cast<int>(state.range(0)));
    const std::string path = scratch();
    RunJournalFile j(path);
    std::string error;
    if (!j.rewrite(all, error)) state.SkipWithError(error.c_str());
    size_t i = 0;
    for (auto _ : state) {
        const bool ok = j.wants_rewrite(all.size()) ? j.rewrite(all, error)
                                                    : j.append({all[i++ % all.size()]}, {}, error);
        if (!ok) state.SkipWithError(error.c_str());
    }
    std::system(("rm -rf \"$(dirname '" + path + "')\"").c_str());
}

}  // namespace

// 4,000 runs: a startd standing for 1,000 machines of 4 CPUs, all busy.
BENCHMARK(BM_JournalChangeRewrite)->Arg(400)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalChangeAppend)->Arg(400)->Arg(4000)->Unit(benchmark::kMicrosecond);
