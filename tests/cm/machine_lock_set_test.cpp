// The tracker's machine locking forms: a step's machines held together, each once, and all released when the set ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/preempt/MachineLockSet.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;

// a runs on m1 and m2, b on m2 and m3: one set locks m2 once, releasing a
// gives back m1 and m2, the end of the set the rest; each machine can be
// locked again afterwards (a lock left held would block here).
TEST(MachineLockSet, StepsSharingAMachineLockItOnce) {
    BackfillCluster c;
    cmStep* a = c.running("a", {"m1", "m2"}, 100);
    cmStep* b = c.running("b", {"m2", "m3"}, 100);
    cmMachine* m1 = c.machine("m1");
    cmMachine* m2 = c.machine("m2");
    cmMachine* m3 = c.machine("m3");
    UpdateQueuesGuard q("test");
    {
        // b's machines found before any lock is held.
        std::vector<cmMachine*> of_b;
        for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(b))
            of_b.push_back(mt.machine);
        MachineLockSet held("test");
        PreemptResourcesTracker::lockMachinesOf(held, a, false);
        PreemptResourcesTracker::lockMachinesOf(held, of_b);
        EXPECT_EQ(held.size(), 3);
        EXPECT_TRUE(held.holds(m2));
        PreemptResourcesTracker::unlockMachinesOf(held, a);
        EXPECT_EQ(held.size(), 1);
        EXPECT_TRUE(held.holds(m3));
        MachineWriteGuard again(m1, "test");
    }
    for (cmMachine* m : {m1, m2, m3}) MachineWriteGuard again(m, "test");
}

// More machines than the set keeps in place, and (40) more than it tells
// apart by a look at each: releases from either part keep the others held,
// and the end of the set gives back every one left.
TEST(MachineLockSet, LargeSetReleasesEachMachineOnce) {
    for (int size : {6, 40}) {
        SCOPED_TRACE(size);
        std::vector<std::string> names, extra;
        std::string stanzas;
        for (int i = 1; i <= size; ++i) {
            names.push_back("m" + std::to_string(i));
            if (i > 4) {
                extra.push_back(names.back());
                stanzas += names.back() + ": type = machine\n\n";
            }
        }
        struct More {
            explicit More(const std::vector<std::string>& n) { TestCluster::extra_machines() = n; }
            ~More() { TestCluster::extra_machines().clear(); }
        } more(extra);
        BackfillCluster c("HOLD_AND_DEFER", stanzas);
        for (const std::string& n : extra) c.markUp(n.c_str());
        cmStep* w = c.running("w", names, 100);
        std::vector<cmMachine*> ms;
        for (const std::string& n : names) ms.push_back(c.machine(n.c_str()));
        for (cmMachine* m : ms) ASSERT_NE(m, nullptr);
        ASSERT_EQ(w->run_mach_count, size);
        UpdateQueuesGuard q("test");
        {
            MachineLockSet held("test");
            PreemptResourcesTracker::lockMachinesOf(held, w, false);
            ASSERT_EQ(held.size(), size);
            held.lock(ms[5]);
            EXPECT_EQ(held.size(), size);
            held.unlockNamed("m2");
            held.unlock(ms[4]);
            EXPECT_EQ(held.size(), size - 2);
            for (int i = 0; i < size; ++i) EXPECT_EQ(held.holds(ms[static_cast<size_t>(i)]), i != 1 && i != 4) << i;
            MachineWriteGuard m2(ms[1], "test");
            MachineWriteGuard m5(ms[4], "test");
        }
        for (cmMachine* m : ms) MachineWriteGuard again(m, "test");
    }
}
