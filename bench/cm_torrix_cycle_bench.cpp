// The backfill cycle with 2,000 pending Torrix steps of mixed sizes on the
// simulated 8x8x16 Torrix machine (1,024 base partitions), and the
// per-cycle Torrix refresh alone. Goal: under 0.5 s a cycle.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/SyntheticCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/torrix/cmZbManager.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "support/TempDir.h"

namespace {

using bench_cluster::Cluster;

// 16 c-nodes to a quarter of the machine (131,072 c-nodes).
void torrixStep(Step* st, int j) {
    static const int kSizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 16384, 32768};
    st->mode = Step::TORRIX;
    st->stepVars()->zb_size = kSizes[(j * 37) % (sizeof kSizes / sizeof kSizes[0])];
}

// The simulator's state directory, in memory where the host has a memory
// file system: the stand-in syncs its partition table at every define and
// boot, and a shared disk's flushes would swamp the cycle's own figures.
class SimDir {
public:
    SimDir() {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) {
            std::string tmpl = "/dev/shm/qx-torrixcycle-XXXXXX";
            if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
        }
        if (dir_.empty()) {
            fallback_ = std::make_unique<qxtest::TempDir>("torrixcycle");
            dir_ = fallback_->dir();
        }
    }
    ~SimDir() {
        std::error_code ec;
        if (!fallback_ && !dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    SimDir(const SimDir&) = delete;
    SimDir& operator=(const SimDir&) = delete;
    const std::string& dir() const { return dir_; }
    void write(const char* name, const std::string& text) const {
        if (FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }

private:
    std::string dir_;
    std::unique_ptr<qxtest::TempDir> fallback_;
};

template <class F>
double msOf(F f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// What the dispatch loop does before each cycle: the machine, its jobs and
// its partitions read from the control system.
void load(cm& p) {
    if (p.zbManager) (void)p.zbManager->loadCycle(p.zbMachine, p.zbPartitionManager);
}

void BM_TorrixBackfillCycle(benchmark::State& state) {
    Printer::disablePrint();
    SimDir sim;
    sim.write("machine", "size 8 8 16\ncalllog off\n");
    ::setenv("QX_TORRIX_SIM_DIR", sim.dir().c_str(), 1);
    bench_cluster::g_extra_keywords =
        std::string("TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\nTORRIX_LIBRARY = ") + QX_TORRIXSIM + "\n";
    bench_cluster::g_step_hook = &torrixStep;
    const int pending = static_cast<int>(state.range(0));
    double first = 0, first_load = 0, second = 0, second_load = 0, refresh = 0, refresh_load = 0;
    int started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(10, pending, "BACKFILL");
        cm& p = cluster->process();
        if (p.zbManager) p.zbManager->setZbActive(true);
        Scheduler* s = p.scheduler;
        auto* hard = dynamic_cast<Hard*>(s);
        // QX_BENCH_LOG=file writes the cycles' placement trace there.
        std::unique_ptr<Printer> trace;
        if (const char* path = ::getenv("QX_BENCH_LOG")) {
            std::string err;
            trace.reset(Printer::openLog(path, D_ALWAYS | D_QUEUES | D_NEGOTIATE, 0, true, &err));
            if (trace) Printer::enablePrint();
        }
        state.ResumeTiming();
        first_load = msOf([&] { load(p); });
        first = first_load + msOf([&] { s->do_dispatching(); });
        started = s->steps_started;
        second_load = msOf([&] { load(p); });
        second = second_load + msOf([&] { s->do_dispatching(); });
        // The refresh alone, after the load the dispatch loop does first.
        if (hard) {
            refresh_load = msOf([&] { load(p); });
            UpdateQueuesGuard q("bench");
            refresh = msOf([&] { hard->initializeTorrixResources(nullptr); });
        }
        state.PauseTiming();
        if (trace) {
            Printer::setDefPrinter(nullptr);
            trace.reset();
            Printer::disablePrint();
        }
        delete cluster;
        state.ResumeTiming();
    }
    bench_cluster::g_extra_keywords.clear();
    bench_cluster::g_step_hook = nullptr;
    state.counters["first_cycle_ms"] = first;
    state.counters["first_load_ms"] = first_load;
    state.counters["second_cycle_ms"] = second;
    state.counters["second_load_ms"] = second_load;
    state.counters["refresh_ms"] = refresh;
    state.counters["refresh_load_ms"] = refresh_load;
    state.counters["started"] = started;
}
BENCHMARK(BM_TorrixBackfillCycle)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
