// What running victims hold beyond their counts, given back to the preemption search: adapter windows by the victim's method, and CPUs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PreemptFixture.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/process/cm.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/MachineHeld.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using preempt_fixture::PreemptCluster;

namespace {
bool waiting(cmStep* s) { return PreemptCollection::instance().findStartingStep(s) != nullptr; }

AdapterReq* userSpaceReq(int windows) {
    auto* r = new AdapterReq;
    r->name = "sn_all";
    r->subsystem = AdapterReq::US;
    r->instances = windows;
    return r;
}

// Each machine has room for two tasks of every class and one switch
// adapter "sw0"; r1..r4 hold all of its windows: m3 and m4 have 4, the
// others 2. Only the windows keep b (two tasks of 3 windows each) off the
// machines, and only r3's and r4's are enough.
class WindowCluster : public PreemptCluster {
public:
    WindowCluster(int method, const std::string& extra) : PreemptCluster(1, method, 4, extra) {
        const char* names[] = {"m1", "m2", "m3", "m4"};
        for (int i = 0; i < 4; ++i) {
            cmMachine* m = machine(names[i]);
            MachineWriteGuard g(m, "test");
            m->max_starters = 2;
            for (ClassRec* c : {small, big, top})
                if (RunClassRec* r = c ? m->get_runclass(c) : nullptr) r->max_initiators = 2;
            auto* a = new QxSwitchAdapter();
            a->name = "sw0";
            a->state = QxAdapter::UP;
            a->total_windows = a->free_windows = i >= 2 ? 4 : 2;
            m->adapters.append(a);
        }
        for (int i = 0; i < 4; ++i) {
            cmStep* r = runners[static_cast<size_t>(i)];
            r->adapter_reqs.append(userSpaceReq(i >= 2 ? 4 : 2));
            // What the start booked on its machine.
            cmMachine* m = machine(names[i]);
            MachineWriteGuard g(m, "test");
            r->book_windows_on(m, 1);
        }
    }
    QxSwitchAdapter* adapter(const char* m) {
        UiLink<QxAdapter>* c = nullptr;
        return dynamic_cast<QxSwitchAdapter*>(machine(m)->adapters.next(c));
    }
};
}  // namespace

// A victim that is vacated gives its windows back, and so does a suspended
// one whose windows may be lent (PREEMPTION_SUPPORT = FULL, the default);
// under NO_ADAPTER a suspended step keeps them, so suspending frees
// nothing b could use and nothing is preempted. Where victims are chosen
// they are r3 and r4: the candidates go r1..r4, and each but the last is
// tested as kept running. Without the windows in the search b finds no
// victim; without them in the feasibility test a kept r3 looks harmless
// and r4 alone is preempted, which does not make room.
TEST(PreemptResources, AVictimsAdapterWindowsComeBackByItsMethod) {
    struct Case {
        const char* name;
        int method;
        const char* config;
        int victim_state;   // -1: nothing preempted
    };
    const Case cases[] = {
        {"vacate", 1, "", Step::VACATE_PENDING},
        {"suspend, windows lent", 0, "", Step::PREEMPT_PENDING},
        {"suspend, windows kept", 0, "PREEMPTION_SUPPORT = NO_ADAPTER\n", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WindowCluster c(k.method, k.config);
        ASSERT_EQ(c.adapter("m3")->free_windows, 0);
        cmStep* b = c.preemptor("b", 2);
        b->adapter_reqs.append(userSpaceReq(3));
        ScopedLogCapture cap(D_ALWAYS, 0x20000);
        c.cycle();
        for (size_t i = 0; i < c.runners.size(); ++i) {
            cmStep* r = c.runners[i];
            const bool victim = i >= 2 && k.victim_state >= 0;
            EXPECT_EQ(r->state, victim ? k.victim_state : Step::RUNNING) << r->id.c_str() << "\n" << cap.text();
        }
        EXPECT_EQ(waiting(b), k.victim_state >= 0);
        EXPECT_EQ(b->state, Step::IDLE) << "b waits, or finds no room";
        EXPECT_EQ(c.adapter("m3")->free_windows, 0) << "the search leaves the real windows alone";
    }
}

// The CPUs a running step's node usage carries (booked at its start) are
// given back by the tracker under either method, as a suspended step's
// processes no longer run on them, and the feasibility test finds them
// taken while the victim is counted as kept. The placement makes no CPU
// usages for the cycle to carry, so this goes through the tracker and the
// test directly, on the machines and steps of a real cycle's fixture.
TEST(PreemptResources, AVictimsCpusComeBackUnderEitherMethod) {
    struct Case {
        const char* name;
        int method;
    };
    const Case cases[] = {{"suspend", BF_SUSPEND}, {"terminate", BF_TERMINATE}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c(1, 0, 1);
        cmMachine* m1 = c.machine("m1");
        m1->max_starters = 2;
        for (ClassRec* cls : {c.small, c.big}) machine_held::runclass(m1, cls)->max_initiators = 2;
        cmCpuManager* cpus = m1->cmCpuMgr();
        ASSERT_NE(cpus, nullptr);
        cpus->cpu_count = 4;
        BitArray two(4);
        two.set(0);
        two.set(1);
        auto holding = [&](cmStep* s) {
            Ref<CpuUsage> u = cpuset::newUsage(two);
            UiLink<NodeMachineUsage>* uc = nullptr;
            NodeMachineUsage* usage = s->nodes.at(0)->machines.next(uc);
            if (!usage) {
                usage = new NodeMachineUsage("m1", 1);
                s->nodes.at(0)->machines.append(usage);
            }
            usage->addCpuUsage(u.get());
            return u;
        };
        cmStep* r1 = c.runners[0];
        Ref<CpuUsage> held = holding(r1);
        cpus->decreaseRealResources(held.get());   // what its start booked
        c.cycle();                           // the class counts as a cycle leaves them
        cmStep* b = c.preemptor("b");
        Ref<CpuUsage> wanted = holding(b);

        UpdateQueuesGuard q("test");   // as the dispatch cycle
        ScopedSpaceRange keep;
        keep.set(0, 0);
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        PreemptResourcesTracker::initializeRequirementsOnResources(b, k.method);
        EXPECT_FALSE(PreemptFeasibility::do_test_schedule_with_requirements(b, k.method, false));
        EXPECT_NE(cap.text().find("PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n"),
                  std::string::npos)
            << cap.text();

        PreemptResourcesTracker::increaseVirtualResourcesBy(r1, k.method, false);
        EXPECT_FALSE(cpus->usedOverRange().any()) << "r1's CPUs are free in the search's space";
        PreemptResourcesTracker::initializeRequirementsOnResources(b, k.method);
        EXPECT_TRUE(PreemptFeasibility::do_test_schedule_with_requirements(b, k.method, false));
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(r1, k.method);
        EXPECT_FALSE(PreemptFeasibility::do_test_schedule_with_requirements(b, k.method, false))
            << "r1 counted as kept holds them";

        PreemptResourcesTracker::decreaseVirtualResourcesBy(r1, k.method, false);
        EXPECT_TRUE(cpus->usedOverRange().test(0) && cpus->usedOverRange().test(1));
        EXPECT_TRUE(cpus->usedCpusBArray().test(0)) << "the real amounts are left alone";
        cpus->increaseRealResources(held.get());
        held.reset("test");
        wanted.reset("test");
    }
}

// Through the real reports: the schedd's preempted report gives a suspended
// step's real CPUs back, its resume takes them again, and its end gives
// them back once.
TEST(PreemptResources, ASuspendedStepsCpusAreFreeUntilItResumes) {
    PreemptCluster c(1, 0);
    for (size_t i = 1; i < c.runners.size(); ++i) c.runners[i]->preemptable = 0;
    cmMachine* m1 = c.machine("m1");
    cmCpuManager* cpus = m1->cmCpuMgr();
    ASSERT_NE(cpus, nullptr);
    cpus->cpu_count = 4;
    m1->setFlag(cmMachine::RECOVERY_ACCOUNTED);
    BitArray two(4);
    two.set(0);
    two.set(1);
    cmStep* r1 = c.runners[0];
    Ref<CpuUsage> fresh = cpuset::newUsage(two);
    CpuUsage* held = fresh.get();   // the usage record keeps it
    UiLink<NodeMachineUsage>* uc = nullptr;
    NodeMachineUsage* usage = r1->nodes.at(0)->machines.next(uc);
    ASSERT_NE(usage, nullptr);
    usage->addCpuUsage(held);
    fresh.reset("test");
    cpus->decreaseRealResources(held);   // what its start booked
    auto busy = [&] { return cpus->usedCpusBArray().count(); };

    cmStep* b = c.preemptor("b");
    c.cycle();
    ASSERT_EQ(r1->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(busy(), 2) << "the order alone frees nothing";
    c.reportOf<JobPreemptedInboundTransaction>(98, r1);
    ASSERT_EQ(r1->state, Step::PREEMPTED);
    EXPECT_EQ(busy(), 0);

    c.reportOf<JobStartedCommand>(9, b, {b->dispatch_time});
    c.reportOf<JobCompletedCommand>(10, b, {b->dispatch_time, 0});
    {
        MachineWriteGuard g(m1, "test");
        m1->clearRunClassScanMarks();
    }
    c.cycle();
    ASSERT_EQ(r1->state, Step::RESUME_PENDING);
    EXPECT_EQ(busy(), 2);

    c.reportOf<JobCompletedCommand>(10, r1, {r1->dispatch_time, 0});
    EXPECT_EQ(busy(), 0);
}
