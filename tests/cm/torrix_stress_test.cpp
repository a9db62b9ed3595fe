// The dispatch thread's reload and partition starts, the Torrix query and the
// clean-up timer at once on the simulated control system: every boot finds
// its partition (the clean-up never takes one in use) and the clean-up still
// removes what was freed. QX_TORRIX_STRESS_SECONDS sets the length (10 s by
// default; the minute of the release check with 60).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cm/TorrixSim.h"
#include "cm/requests/QueryTorrix.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/torrix/ZbMachine.h"

using qxtest::TorrixSim;

namespace {

int seconds() {
    const char* s = std::getenv("QX_TORRIX_STRESS_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 10;
}

TEST(TorrixStress, ReloadQueryAndCleanUpRunTogether) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    sim.machineFile("size 2 2 2\ncalllog off\n");
    ASSERT_EQ(sim.load(), 0);
    cmZbPartitionManager manager(&sim.machine);
    cmZbMachine query("zb_query_machine.lock");

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds());
    std::atomic<bool> stop{false};
    std::atomic<int> boots{0}, failedBoots{0}, removed{0}, queries{0}, failedQueries{0};

    std::thread dispatch([&] {
        int n = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (sim.manager.loadCycle(&sim.machine, &manager) != 0) ++failedBoots;
            WriteGuard mg(sim.machine.lock(), "dispatch");
            WriteGuard pg(manager.lock(), "dispatch");
            const std::vector<cmZbBP*>& bps = sim.machine.bpList();
            auto* p = new cmZbPartition(&sim.machine);
            p->setDefaultParameters();
            p->id = generatePartitionID();
            p->bpIds = {bps[n++ % bps.size()]->id};
            if (manager.definePartition(p, nullptr) != 0 || p->createPartition() != 0) {
                ++failedBoots;
                continue;
            }
            ++boots;
            if (p->destroyPartition() != 0) ++failedBoots;
        }
        stop = true;
    });
    std::thread cleaner([&] {
        while (!stop) removed += manager.garbageCollector();
    });
    std::thread asker([&] {
        while (!stop) {
            ZbMachine* answer = nullptr;
            {
                WriteGuard g(query.lock(), "query");
                if (sim.manager.loadResources(&query, 2) == 0) {
                    answer = QueryTorrix::routedMachine(query, nullptr);
                    if (manager.loadPartitions(answer, {"all"}, &query) != 0) ++failedQueries;
                } else {
                    ++failedQueries;
                }
            }
            if (answer && answer->bps.count() != 8) ++failedQueries;
            delete answer;
            ++queries;
        }
    });
    dispatch.join();
    cleaner.join();
    asker.join();

    std::printf("%d s: %d boots, %d queries, %d partitions cleaned up\n", seconds(), boots.load(), queries.load(),
                removed.load());
    EXPECT_GT(boots.load(), 0);
    EXPECT_EQ(failedBoots.load(), 0);
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(failedQueries.load(), 0);
    // What was freed and dropped from the registry went with the clean-up.
    EXPECT_GT(removed.load(), 0);
    EXPECT_EQ(sim.liveHandles(), 0);
    EXPECT_EQ(sim.badUses(), 0);
}

}  // namespace
