// 2,000 Torrix steps of mixed sizes through the scheduler's search on the
// simulated control system: each placed partition is defined and booted
// there (which refuses a boot that overlaps another), steps end at random
// and their partitions are freed. The accounting must never double-book,
// every step must end, and the machine should stay busy while steps wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <set>

#include "cm/TestCluster.h"
#include "cm/TorrixSim.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/process/cm.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using qxtest::TorrixSim;

namespace {

struct Running {
    cmStep* step;
    cmZbPartition* partition;
    int endsAt;
};

TEST(TorrixSoak, TwoThousandMixedStepsNeverDoubleBookAndAllEnd) {
    ClassRec cls("No_Class");
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    // 16 base partitions of 512: 8,192 c-nodes; the largest step a quarter.
    sim.machineFile("size 2 2 4\nionodes 2\ncalllog off\n");
    TestCluster tc("TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\nTORRIX_LIBRARY = " + std::string(QX_TORRIXSIM) + "\n");
    cm& p = tc.process();
    ASSERT_NE(p.zbManager, nullptr);
    p.zbManager->setZbActive(true);
    ScopedLogCapture quiet(0, 0);
    ASSERT_EQ(p.zbManager->loadCycle(p.zbMachine, p.zbPartitionManager), 0);
    cmZbMachine& m = *p.zbMachine;
    cmZbPartitionManager& pm = *p.zbPartitionManager;
    const int total = m.machineCnodes();

    Hard hard;
    std::mt19937 rng(56);
    const int sizes[] = {16, 32, 64, 100, 128, 256, 512, 600, 1024, 1500, 2048};
    std::deque<cmStep*> queue;
    for (int i = 0; i < 2000; ++i) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id = ("soak.1." + std::to_string(i)).c_str();
        s->mode = Step::TORRIX;
        s->class_rec = &cls;
        s->stepVars()->zb_size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
        queue.push_back(s);
    }
    std::vector<Running> running;
    int refusedBoots = 0, ended = 0, tick = 0;
    long long busyUse = 0, busyTicks = 0;
    auto book = [&] {
        m.cleanPartitionData();
        m.initializeRequirementsOnResources(nullptr);
        for (const Running& r : running) m.increaseRequirementsOnResourcesBy(r.partition);
        m.decreaseRealResourcesByRequirements(nullptr, nullptr);
    };
    while ((!queue.empty() || !running.empty()) && tick < 100000) {
        ++tick;
        // Ends first, their partitions freed in the control system.
        for (size_t i = 0; i < running.size();) {
            Running& r = running[i];
            if (r.endsAt > tick) {
                ++i;
                continue;
            }
            {
                WriteGuard g(pm.lock(), "soak");
                r.partition->destroyPartition();
                r.partition->removePartition();
                pm.removePartition(r.partition->id);
            }
            r.partition->rel_ref(nullptr);
            r.step->class_rec = nullptr;
            r.step->rel_ref(nullptr);
            ++ended;
            running[i] = running.back();
            running.pop_back();
        }
        book();
        // Every waiting step in queue order, as a cycle walks them; a size
        // refused since the last placement is refused again.
        std::set<int> refused;
        for (auto it = queue.begin(); it != queue.end();) {
            cmStep* s = *it;
            if (refused.count(s->stepVars()->zb_size)) {
                ++it;
                continue;
            }
            auto* a = new Accumulator(1);
            a->get_ref("soak");
            SchedulingReasons::reasons.clear();
            if (hard.schedule_torrix(s, a, 0) != 0) {
                refused.insert(s->stepVars()->zb_size);
                a->rel_ref("soak");
                ++it;
                continue;
            }
            cmZbPartition* part = a->zb_partition;
            a->zb_partition = nullptr;   // its reference moves to the running list
            a->rel_ref("soak");
            part->id = generatePartitionID();
            int rc;
            {
                WriteGuard mg(m.lock(), "soak");
                WriteGuard g(pm.lock(), "soak");
                rc = pm.definePartition(part, s);
                if (rc == 0) rc = part->createPartition();
            }
            if (rc != 0) {
                ++refusedBoots;
                part->rel_ref(nullptr);
                ++it;
                continue;
            }
            running.push_back({s, part, tick + 1 + static_cast<int>(rng() % 8)});
            it = queue.erase(it);
            refused.clear();
            book();
        }
        if (!queue.empty()) {
            long long used = 0;
            for (const Running& r : running) used += r.partition->cnodeCount;
            busyUse += used;
            ++busyTicks;
        }
    }
    EXPECT_EQ(refusedBoots, 0) << "the simulator refused a boot: the accounting double-booked";
    EXPECT_EQ(ended, 2000);
    EXPECT_TRUE(queue.empty());
    const double use = busyTicks ? 100.0 * busyUse / (static_cast<double>(busyTicks) * total) : 0;
    std::printf("Torrix soak: %d steps ended in %d ticks; c-node use while steps waited %.1f %%\n", ended, tick, use);
    EXPECT_GE(use, 85.0);
}

}  // namespace
