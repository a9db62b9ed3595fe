// Negotiator machine: the first startd report after a restart books the CPUs of the steps recovered before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestCluster.h"
#include "cm/StartdReport.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/steps/cmStep.h"
#include "job/machine/CpuManager.h"
#include "job/machine/QxMachine.h"
#include "stream/MemoryFileDesc.h"

namespace {

// The step counting books machines itself only outside the backfill scheduler.
const char* const kHoldAndDefer = "SCHEDULER_TYPE = HOLD_AND_DEFER\n";

// A startd report for the machine, decoded by the machine itself.
int startdReport(cmMachine* m, int cpus) {
    QxMachine record;
    record.cpus = cpus;
    return startd_report(m, record);
}

CpuUsage* usageOf(std::initializer_list<int> cpus) {
    auto* u = new CpuUsage;
    u->get_ref("test");
    u->cpus = BitArray(8);
    for (int c : cpus) u->cpus.set(c);
    return u;
}

// The node usage of the step's first node for machine `name`.
NodeMachineUsage* nodeUsage(cmStep* s, const char* name) {
    Node* n = s->nodes.at(0);
    UiLink<NodeMachineUsage>* c = nullptr;
    for (NodeMachineUsage* u = n ? n->machines.next(c) : nullptr; u; u = n->machines.next(c))
        if (u->machine_name == name) return u;
    return nullptr;
}

// A step found running on `m` after a restart, before m's startd reported.
cmStep* recoveredOn(TestCluster& tc, cmMachine* m) {
    m->clearFlag(cmMachine::RECOVERY_ACCOUNTED);
    m->cpuManager()->cpu_count = 8;
    StepSpec spec;
    spec.state = Step::RUNNING;
    spec.machines = {m->name().c_str()};
    spec.dispatch_time = static_cast<int>(::time(nullptr));
    tc.submit("m1.1", {spec});
    return tc.step("m1.1.0");
}

TEST(MachineRecovery, FirstStartdReportBooksRecoveredCpusOnce) {
    struct Case {
        const char* name;
        bool preempted_list;
    };
    const Case kCases[] = {{"running step", false}, {"step also waiting for its preemption", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc(kHoldAndDefer);
        cmMachine* m2 = tc.machine("m2");
        cmStep* s = recoveredOn(tc, m2);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(m2->unaccounted_recovery_steps_list.holds(s)) << "found running before the startd reported";
        if (c.preempted_list) {
            m2->preemption_recovery_steps_list.add(s, "test list");
        }
        NodeMachineUsage* u = nodeUsage(s, "m2");
        ASSERT_NE(u, nullptr);
        CpuUsage* cpus = usageOf({1, 2});
        u->addCpuUsage(cpus);
        cpus->rel_ref("test");

        ASSERT_NE(startdReport(m2, 8), 0);
        EXPECT_TRUE(m2->flagSet(cmMachine::RECOVERY_ACCOUNTED));
        EXPECT_EQ(m2->cmCpuMgr()->usedCpusBArray().members(), (std::vector<int>{1, 2}));
        EXPECT_FALSE(m2->unaccounted_recovery_steps_list.holds(s));
        EXPECT_FALSE(m2->preemption_recovery_steps_list.holds(s));

        // A later report books nothing again.
        ASSERT_NE(startdReport(m2, 8), 0);
        EXPECT_EQ(m2->cmCpuMgr()->usedCpusBArray().members(), (std::vector<int>{1, 2}));

        // The step's release gives them back.
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            s->decrement_count();
        }
        EXPECT_TRUE(m2->cmCpuMgr()->usedCpusBArray().members().empty());
    }
}

// Released before the startd reported: the lists forget the step, and the
// CPUs it never booked are not given back.
TEST(MachineRecovery, StepReleasedBeforeTheReportTouchesNoCpus) {
    TestCluster tc(kHoldAndDefer);
    cmMachine* m2 = tc.machine("m2");
    cmStep* s = recoveredOn(tc, m2);
    ASSERT_NE(s, nullptr);
    CpuUsage* other = usageOf({3});
    m2->cmCpuMgr()->decreaseRealResources(other);   // another holder's CPU
    CpuUsage* cpus = usageOf({3, 4});
    nodeUsage(s, "m2")->addCpuUsage(cpus);
    cpus->rel_ref("test");
    {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        s->decrement_count();
    }
    EXPECT_FALSE(m2->unaccounted_recovery_steps_list.holds(s));
    EXPECT_EQ(m2->cmCpuMgr()->usedCpusBArray().members(), (std::vector<int>{3}));
    ASSERT_NE(startdReport(m2, 8), 0);
    EXPECT_EQ(m2->cmCpuMgr()->usedCpusBArray().members(), (std::vector<int>{3}));
    other->rel_ref("test");
}

TEST(NodeMachineUsage, HoldsAReferenceOnEachCpuUsage) {
    CpuUsage* u = usageOf({0});
    {
        NodeMachineUsage usage("m2", 1);
        usage.addCpuUsage(u);
        usage.addCpuUsage(nullptr);
        EXPECT_EQ(usage.cpuUsages().size(), 1u);
        EXPECT_EQ(u->get_ref("probe"), 3);
        u->rel_ref("probe");
    }
    // The usage gave its reference back.
    EXPECT_EQ(u->get_ref("probe"), 2);
    u->rel_ref("probe");
    u->rel_ref("test");
}

}  // namespace
