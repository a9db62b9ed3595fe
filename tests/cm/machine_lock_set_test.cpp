// The tracker's machine locking forms: a step's machines held together, each once, and all released when the set ends.
#include <gtest/gtest.h>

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

// More machines than the set keeps in place: releases from either part
// keep the others held, and the end of the set gives back every one left.
TEST(MachineLockSet, LargeSetReleasesEachMachineOnce) {
    struct TwoMore {
        TwoMore() { TestCluster::extra_machines() = {"m5", "m6"}; }
        ~TwoMore() { TestCluster::extra_machines().clear(); }
    } two_more;
    BackfillCluster c("HOLD_AND_DEFER", "m5: type = machine\n\nm6: type = machine\n");
    for (const char* n : {"m5", "m6"}) c.markUp(n);
    cmStep* w = c.running("w", {"m1", "m2", "m3", "m4", "m5", "m6"}, 100);
    std::vector<cmMachine*> ms;
    for (const char* n : {"m1", "m2", "m3", "m4", "m5", "m6"}) ms.push_back(c.machine(n));
    for (cmMachine* m : ms) ASSERT_NE(m, nullptr);
    ASSERT_EQ(w->run_mach_count, 6);
    UpdateQueuesGuard q("test");
    {
        MachineLockSet held("test");
        PreemptResourcesTracker::lockMachinesOf(held, w, false);
        ASSERT_EQ(held.size(), 6);
        held.lock(ms[5]);
        EXPECT_EQ(held.size(), 6);
        held.unlockNamed("m2");
        held.unlock(ms[4]);
        EXPECT_EQ(held.size(), 4);
        for (int i : {0, 2, 3, 5}) EXPECT_TRUE(held.holds(ms[i])) << i;
        EXPECT_FALSE(held.holds(ms[1]));
        EXPECT_FALSE(held.holds(ms[4]));
        MachineWriteGuard m2(ms[1], "test");
        MachineWriteGuard m5(ms[4], "test");
    }
    for (cmMachine* m : ms) MachineWriteGuard again(m, "test");
}
