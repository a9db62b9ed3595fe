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
