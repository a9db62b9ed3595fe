// Loading the simulated 8x8x16 Torrix machine (1,024 base partitions): the
// first load with its orders, shapes and wirings, and a reload with
// nothing changed (an update in place). Goals: under 1 s and under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "log/Printer.h"
#include "support/TempDir.h"
#include "thread/LockGuard.h"

namespace {

struct Big {
    qxtest::TempDir dir{"torrixbench"};
    cmZbManager manager{true, QX_TORRIXSIM};
    Big() {
        // The call log is the simulator's; the negotiator's own log stays on.
        dir.write("machine", "size 8 8 16\npermute x 0 3 1 2 7 4 6 5\ncalllog off\n");
        ::setenv("QX_TORRIX_SIM_DIR", dir.dir().c_str(), 1);
    }
    int load(cmZbMachine& m) {
        WriteGuard g(m.lock(), "bench");
        return manager.loadResources(&m, 1);
    }
};

void BM_TorrixFirstLoad(benchmark::State& state) {
    Big big;
    ScopedLogCapture quiet(0, 0);
    for (auto _ : state) {
        cmZbMachine m;
        if (big.load(m) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(m.wiringsOf(ZB_TORUS, ZB_DIM_Z, 8));
    }
}
BENCHMARK(BM_TorrixFirstLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TorrixReloadUnchanged(benchmark::State& state) {
    Big big;
    ScopedLogCapture quiet(0, 0);
    cmZbMachine m;
    if (big.load(m) != 0) state.SkipWithError("load failed");
    for (auto _ : state)
        if (big.load(m) != 0) state.SkipWithError("reload failed");
}
BENCHMARK(BM_TorrixReloadUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
