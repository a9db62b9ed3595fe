// The negotiator's heap before and after 10,000 jobs have come and gone: arrival, start, the schedd's reports, the end.
//
// The negotiator is the synthetic 1,000-machine cluster in this process.
// Jobs arrive in rounds of 1,000 as a schedd sends them; dispatch cycles
// start them; each step's JobStarted and JobCompleted reports go through
// the listener's handlers; the cycles apply them and let the ended jobs go.
// One round runs before the first figure, so that what is made once (user
// records, the trees' first pages, the allocator's arenas) is not counted
// as kept per job. The figures are malloc's bytes in use (all arenas) and
// the resident size, which also counts what the allocator keeps of freed
// memory: in rounds of 1,000 jobs and with all 10,000 queued at once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <vector>

#include "bench/JobTurnover.h"
#include "log/Printer.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kRound = 1000;
constexpr int kJobs = 10000;

double heap_in_use() {
    struct mallinfo2 mi = ::mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// The process's resident memory: what the heap in use leaves out is what
// the allocator keeps of freed memory.
double resident() {
    long pages = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// `count` jobs from `first` arrive, start as the machines allow, run and end.
void jobs_come_and_go(bench_cluster::Cluster& c, Machine* schedd, int first, int count) {
    cm& p = c.process();
    c.submit(count, first);
    for (int done = 0, idle = 0; done < count && idle < 10;) {
        bench_cluster::dispatch_cycle(p);
        auto started = bench_cluster::started_steps(p, first, count);
        idle = started.empty() ? idle + 1 : 0;
        bench_cluster::run_to_completion(p, schedd, started);
        done += static_cast<int>(started.size());
    }
    // Ended jobs leave on the inactive queue's thread; the next cycle lets
    // them go.
    for (int i = 0; i < 2000 && p.inactivequeue.count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bench_cluster::dispatch_cycle(p);
}

// `batch`: jobs that arrive together, so up to that many are queued at once.
void run(benchmark::State& state, int batch) {
    Printer::disablePrint();
    double before = 0, after = 0, rss_before = 0, rss_after = 0;
    int left = 0;
    for (auto _ : state) {
        bench_cluster::Cluster c(kMachines, 0);
        cm& p = c.process();
        Machine* schedd = Machine::find_machine(bench_cluster::machine_name(0).c_str());
        jobs_come_and_go(c, schedd, 0, kRound);
        before = heap_in_use();
        rss_before = resident();
        for (int first = kRound; first < kRound + kJobs; first += batch) jobs_come_and_go(c, schedd, first, batch);
        after = heap_in_use();
        rss_after = resident();
        left = p.global_steppath.count() + p.jobpath.count();
        if (schedd) schedd->rel_ref("bench");
    }
    state.counters["heap_before_KiB"] = before / 1024;
    state.counters["heap_after_KiB"] = after / 1024;
    state.counters["heap_kept_per_job_B"] = (after - before) / kJobs;
    state.counters["heap_growth_pct"] = before > 0 ? 100.0 * (after - before) / before : 0;
    state.counters["rss_before_KiB"] = rss_before / 1024;
    state.counters["rss_after_KiB"] = rss_after / 1024;
    state.counters["rss_growth_pct"] = rss_before > 0 ? 100.0 * (rss_after - rss_before) / rss_before : 0;
    state.counters["jobs_and_steps_left"] = left;
}

void BM_JobsInRoundsOf1000(benchmark::State& state) { run(state, kRound); }
void BM_JobsAllQueuedAtOnce(benchmark::State& state) { run(state, kJobs); }

}  // namespace

BENCHMARK(BM_JobsInRoundsOf1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobsAllQueuedAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
