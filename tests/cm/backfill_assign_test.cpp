// The backfill plan's side of placement: node preference, virtual assignment, the time axis's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;

namespace {

Ref<Machine_Allocation> allocation(cmMachine* m) {
    Ref<Machine_Allocation> a(new Machine_Allocation, "test");
    a->machine = m;
    return a;
}

std::vector<std::string> names(AllocationList& list) {
    std::vector<std::string> out;
    UiLink<Machine_Allocation>* c = nullptr;
    for (Machine_Allocation* a = list.next(c); a; a = list.next(c)) out.push_back(a->machine->name().c_str());
    return out;
}

// A bare step with node entries of the given minimum and maximum machines.
cmStep* entriesStep(const std::vector<std::pair<int, int>>& shape) {
    cmStep* s = static_cast<cmStep*>(cm::allocStep());
    s->get_ref("test");
    s->id = "bare.0";
    for (auto [min, max] : shape) {
        auto* n = new Node;
        n->min_instances = min;
        n->max_instances = max;
        n->tasks.append(new Task());
        s->nodes.append(n);
    }
    return s;
}

// Answers the adapter check by machine; counts what it was asked.
class AdapterProbe : public backfill_fixture::FreeMachineProbe {
public:
    int check_adapter_usage(cmStep*, Node*, Machine_Allocation* a, int) override {
        asked.push_back(a->machine->name().c_str());
        return std::find(refused.begin(), refused.end(), a->machine->name().c_str()) == refused.end();
    }
    std::vector<std::string> refused;
    std::vector<std::string> asked;
};

}  // namespace

TEST(BackfillNodePreference, ReuseCheckEvaluatesAMachineOnce) {
    struct Case {
        const char* name;
        const char* machine;
        int entry;
        bool mark_reusable, mark_unusable;   // before the check
        int result;
    };
    const Case kCases[] = {
        {"the first look marks it checked", "m1", 0, false, false, 0},
        {"checked, not qualified: skip it", "m1", 0, false, false, -1},
        {"checked and qualified: use it again", "m1", 0, true, false, 1},
        {"another entry looks afresh", "m1", 1, false, false, 0},
        {"unusable whatever else", "m1", 0, true, true, -2},
    };
    BackfillCluster c;
    cmStep* s = entriesStep({{1, 1}, {1, 1}});
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        cmMachine* m = c.machine(k.machine);
        const int i = m->machine_index;
        if (k.mark_reusable) {
            if (!acc->reusable[k.entry]) acc->reusable[k.entry] = new BitVector(i + 1);
            acc->reusable[k.entry]->set(i);
        }
        if (k.mark_unusable) {
            acc->unusable = new BitVector(i + 1);
            acc->unusable->set(i);
        }
        EXPECT_EQ(c.plan.reuse_check(s, acc, k.entry, m), k.result);
    }
    acc->rel_ref("test");
    s->rel_ref("test");
}

// Entries take the machines that miss PREFERENCES in the order found, all
// to their minimum first; a machine one entry took is gone from the rest.
TEST(BackfillNodePreference, NonPreferredMachinesCompleteTheEntries) {
    struct Case {
        const char* name;
        int whatfor;
        int max_tasks;
        bool entry0_full;   // entry 0 already holds two machines
        int result;
        std::vector<std::string> entry0, entry1;
    };
    const Case kCases[] = {
        {"minimum first, then maximum", 0, 0, false, 0, {"m1", "m2"}, {"m3", "m4"}},
        {"a reservation stops at its task limit", 1, 2, false, 0, {"m1"}, {"m3"}},
        {"an entry past its minimum fails", 0, 0, true, -1, {"m4", "m3"}, {"m1"}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        cmStep* s = entriesStep({{1, 2}, {1, 2}});
        s->max_cluster_tasks_virtual = k.max_tasks;
        auto* acc = new Accumulator(2);
        acc->get_ref("test");
        for (const char* m : {"m1", "m2"}) acc->non_pref_list[0].insert_last(allocation(c.machine(m)));
        for (const char* m : {"m1", "m3", "m4"}) acc->non_pref_list[1].insert_last(allocation(c.machine(m)));
        if (k.entry0_full)
            for (const char* m : {"m4", "m3"}) acc->run_list[0].insert_last(allocation(c.machine(m)));
        EXPECT_EQ(c.plan.preference_nodes(s, acc, k.whatfor), k.result);
        EXPECT_EQ(names(acc->run_list[0]), k.entry0);
        EXPECT_EQ(names(acc->run_list[1]), k.entry1);
        acc->rel_ref("test");
        s->rel_ref("test");
    }
}

// Task geometry: a row's entry keeps at most (row - top row + 2) machines
// back for it; a non-preferred machine found at a later row is not used
// for an earlier one.
TEST(BackfillNodePreference, GeometryRows) {
    BackfillCluster c;
    cmStep* s = entriesStep({{1, 1}, {1, 1}, {1, 1}});
    for (int r = 0; r < 3; ++r) s->row_node[r] = r;
    auto* acc = new Accumulator(3);
    acc->get_ref("test");
    for (const char* m : {"m1", "m2", "m3", "m4", "m1"}) {
        Ref<Machine_Allocation> a = allocation(c.machine(m));
        c.plan.process_secondary_nodes(s, acc, a.get(), 1, 0);
        a.reset();
    }
    EXPECT_EQ(acc->num_slot[0], 2);
    EXPECT_EQ(acc->num_slot[1], 3);
    EXPECT_EQ(acc->num_slot[2], 3) << "and row 2 at most four: it took three of the five offers";
    acc->rel_ref("test");

    acc = new Accumulator(3);
    acc->get_ref("test");
    acc->non_pref_list[0].insert_last(allocation(c.machine("m1")));
    acc->non_pref_list[0].insert_last(allocation(c.machine("m2")));
    acc->non_pref_seq[c.machine("m1")->machine_index] = 2;
    acc->non_pref_seq[c.machine("m2")->machine_index] = 0;
    EXPECT_EQ(c.plan.preference_nodes_for_tg(s, acc), -1);
    EXPECT_EQ(names(acc->run_list[0]), std::vector<std::string>{"m2"});
    EXPECT_EQ(names(acc->run_list[1]), std::vector<std::string>{}) << "m1 was found for row 2";
    acc->rel_ref("test");
    s->rel_ref("test");
}

// A coscheduled job of three steps books the k-th placement on its k-th step.
TEST(BackfillAssignment, CoscheduledJobTakesItsChainInOrder) {
    BackfillCluster c;
    std::vector<cmStep*> job = c.idle("co", 1, 3600, 3, SV_COSCHEDULE);
    auto* head = new Accumulator(1);
    head->get_ref("test");
    Accumulator* at = head;
    for (const char* m : {"m3", "m1", "m2"}) {
        at->run_list[0].insert_last(allocation(c.machine(m)));
        if (std::string(m) != "m2") {
            at->next = Ref<Accumulator>(new Accumulator(1), "next");
            at = at->next.get();
        }
    }
    c.plan.virtual_assign_step(job[0], head);
    const char* want[] = {"m3", "m1", "m2"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(job[k]->run_mach_count, 1);
        EXPECT_STREQ(job[k]->run_mach[0]->name().c_str(), want[k]);
        EXPECT_EQ(job[k]->first_run_machine, job[k]->run_mach[0]);
    }
    const int refs = head->display_ref();
    c.plan.virtual_assign_single_step(job[0], head);
    EXPECT_EQ(head->display_ref(), refs) << "the schedule result already held";
    {
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        c.plan.virtual_unassign_step(job[0]);
    }
    for (cmStep* s : job) {
        EXPECT_EQ(s->run_mach_count, 0);
        EXPECT_EQ(s->nodes.at(0)->machines.size(), 0);
        EXPECT_NE(s->start_accumulator.get(), nullptr) << "the schedule result stays";
    }
    head->rel_ref("test");
}

TEST(BackfillAssignment, ChecksBeforeARealStart) {
    struct Case {
        const char* name;
        bool placed;
        std::vector<std::string> refused;
        int result;
        std::vector<std::string> asked;
    };
    const Case kCases[] = {
        {"no schedule result", false, {}, -1, {}},
        {"every machine has adapters", true, {}, 0, {"m1", "m2", "m3"}},
        {"the first machine of an entry fails: its others are not asked", true, {"m1"}, -3, {"m1", "m3"}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        AdapterProbe probe;
        probe.refused = k.refused;
        BackfillPlan plan(c.process().view(), &probe, &c.booking);
        cmStep* s = c.idle("st", 2)[0];
        auto* extra = new Node;
        extra->tasks.append(new Task());
        s->nodes.append(extra);
        s->adapter_reqs.append(new AdapterReq);
        auto* acc = new Accumulator(2);
        acc->get_ref("test");
        for (const char* m : {"m1", "m2"}) acc->run_list[0].insert_last(allocation(c.machine(m)));
        acc->run_list[1].insert_last(allocation(c.machine("m3")));
        if (k.placed) plan.virtual_assign_step(s, acc);
        EXPECT_EQ(plan.completeUsageDataForJobStart(s), k.result);
        EXPECT_EQ(probe.asked, k.asked);
        if (k.placed) {
            EXPECT_EQ(plan.verify_assigned_resources(s), 1);
            c.machine("m3")->clearFlag(cmMachine::ON_SERVERPATH);
            EXPECT_EQ(plan.verify_assigned_resources(s), 0) << "m3 left the server path";
            UpdateQueuesGuard q("test");
            plan.virtual_unassign_step(s);
        }
        acc->rel_ref("test");
    }
}

// Dropping an idle step's plan gives back the consumables booked under its
// id on its machines; a running step's bookings are not the plan's to drop.
TEST(BackfillAssignment, UnassigningGivesBackWhatThePlanBooked) {
    BackfillCluster c;
    auto* memory = new QxResource("ConsumableMemory", 100);
    c.machine("m1")->resources.append(memory);
    cmStep* idle = c.idle("st", 1)[0];
    cmStep* runner = c.running("r1", {"m1"}, 100);
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    acc->run_list[0].insert_last(allocation(c.machine("m1")));
    c.plan.virtual_assign_step(idle, acc);
    memory->consume(30, idle->id);
    memory->consume(20, runner->id);
    {
        UpdateQueuesGuard q("test");
        c.plan.virtual_unassign_step(idle);
        c.plan.virtual_unassign_step(runner);
    }
    EXPECT_EQ(memory->bookedFor(idle->id), 0);
    EXPECT_EQ(memory->bookedFor(runner->id), 20);
    EXPECT_EQ(idle->nodes.at(0)->machines.size(), 0);
    acc->rel_ref("test");
}

// st waits and wants user-space windows of one network; the plan puts it on
// m1, whose switch adapter is on network 7 (the placement tried fabric 3):
// its usages name network 7, where its windows are counted, once however
// often it is planned, and go with the plan. r1 runs with the usage it was
// started with: a plan of it neither rebuilds nor drops it.
TEST(BackfillAssignment, APlanBuildsTheNetworkUsagesOfAStepThatHoldsNoWindows) {
    BackfillCluster c;
    {
        cmMachine* m1 = c.machine("m1");
        MachineWriteGuard g(m1, "test");
        auto* a = new QxSwitchAdapter();
        a->name = "sw0";
        a->network_id = 7;
        a->state = QxAdapter::UP;
        a->total_windows = a->free_windows = 16;
        m1->adapters.append(a);
    }
    auto* req = new AdapterReq;
    req->name = "sn_single";
    req->subsystem = AdapterReq::US;
    cmStep* idle = c.idle("st", 1)[0];
    idle->adapter_reqs.append(req);
    cmStep* runner = c.running("r1", {"m1"}, 100);
    auto* held = new QxNetworkUsage;
    held->network_id = 9;
    runner->network_usages.insert_last(held);
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    acc->fabric = 3;
    acc->run_list[0].insert_last(allocation(c.machine("m1")));
    auto usageIds = [](cmStep* s) {
        std::vector<unsigned long long> out;
        UiLink<QxNetworkUsage>* u = nullptr;
        for (QxNetworkUsage* n = s->network_usages.list.next(u); n; n = s->network_usages.list.next(u))
            out.push_back(n->network_id);
        return out;
    };
    c.plan.virtual_assign_step(idle, acc);
    c.plan.virtual_assign_step(idle, acc);
    EXPECT_EQ(usageIds(idle), std::vector<unsigned long long>{7}) << "rebuilt, not added to";
    c.plan.virtual_assign_step(runner, acc);
    EXPECT_EQ(usageIds(runner), std::vector<unsigned long long>{9});
    {
        UpdateQueuesGuard q("test");
        c.plan.virtual_unassign_step(idle);
        c.plan.virtual_unassign_step(runner);
    }
    EXPECT_TRUE(usageIds(idle).empty());
    EXPECT_EQ(idle->machine_names.size(), 0);
    EXPECT_EQ(usageIds(runner), std::vector<unsigned long long>{9});
    acc->rel_ref("test");
}

// Geometry rows 0..2, row 0 on m3; m1 is held back for row 1 but misses the
// preferences, so it waits among the non-preferred machines too. Row 1 takes
// it from its slot; row 2 may not take it again: the rows stay short.
TEST(BackfillNodePreference, AMachineHeldForSeveralRowsRunsOnlyOne) {
    BackfillCluster c;
    cmStep* s = entriesStep({{1, 1}, {1, 1}, {1, 1}});
    for (int r = 0; r < 3; ++r) s->row_node[r] = r;
    s->nodes.at(0)->preferences = "(Memory > 1)";
    auto* acc = new Accumulator(3);
    acc->get_ref("test");
    acc->run_list[0].insert_last(allocation(c.machine("m3")));
    acc->top_row = 1;
    acc->worker = 2;
    Ref<Machine_Allocation> a = allocation(c.machine("m1"));
    c.plan.process_secondary_nodes(s, acc, a.get(), 0, 1);
    a.reset();
    int nodes_to_go = 2;
    EXPECT_EQ(c.plan.move_top_row_down(s, acc, nodes_to_go), 0);
    EXPECT_EQ(names(acc->non_pref_list[0]), std::vector<std::string>{"m1"});
    EXPECT_EQ(c.plan.preference_nodes_for_tg(s, acc), -1);
    EXPECT_EQ(names(acc->run_list[1]), std::vector<std::string>{"m1"});
    EXPECT_EQ(names(acc->run_list[2]), std::vector<std::string>{}) << "m1 already runs row 1";
    acc->rel_ref("test");
    s->rel_ref("test");
}

TEST(BackfillTimeAxis, ContainersStayInEndOrder) {
    BackfillCluster c;
    cmStep* s = c.idle("x", 1)[0];
    ClusterAvailabilityVSpace axis(c.plan);
    std::vector<ResourceUpdatingContainer*> made;
    for (long end : {30, 10, 20, 20}) {
        auto* k = new ResourceUpdatingCMStepContainer(&c.booking, s, c.now + end, c.now, BF_TERMINATE);
        made.push_back(k);
        axis.addResourceContainer(k);
    }
    std::vector<ResourceUpdatingContainer*> want = {made[1], made[2], made[3], made[0]};
    EXPECT_EQ(axis.containers, want) << "a second 20 stands behind the first";
    EXPECT_EQ(axis.computeIndexAtTime(c.now + 5).index, -1);
    EXPECT_EQ(axis.computeIndexAtTime(c.now + 20).index, 2);
    EXPECT_EQ(axis.computeIndexAtTime(c.now + 30).index, 3);
    EXPECT_TRUE(axis.removeResourceContainer(0));
    EXPECT_FALSE(axis.removeResourceContainer(3));
    EXPECT_EQ(axis.count(), 3);
}

// r1 runs on m1: an inactive container changes nothing, an active one
// acts on the range it is given, and the table's range is put back.
TEST(BackfillTimeAxis, ContainerRangesAndInactiveContainers) {
    BackfillCluster c;
    cmStep* r1 = c.running("r1", {"m1"}, 100);
    c.plan.resetVirtualSpaces(c.now);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    c.plan.addVirtualSpace(c.now + 50);
    c.plan.addVirtualSpace(c.now + 500);
    ResourceUpdatingCMStepContainer k(&c.booking, r1, BackfillPlan::runningStepEnd(r1), c.now, BF_TERMINATE);
    virtual_spaces().currentSpace = 0;
    virtual_spaces().lastSpace = 0;
    k.active = false;
    k.increaseVirtualResources();
    k.increaseVirtualResources(0, 2);
    EXPECT_EQ(c.busy("m1", 1), 1);
    EXPECT_EQ(c.busy("m1", 2), 0) << "the space at +500 opened after r1's end";
    k.active = true;
    k.increaseVirtualResources();   // V0 .. the last space before +105: V1
    EXPECT_EQ(c.busy("m1", 0), 0);
    EXPECT_EQ(c.busy("m1", 1), 0);
    EXPECT_EQ(c.busy("m1", 2), 0);
    k.decreaseVirtualResources(1, 2);
    EXPECT_EQ(c.busy("m1", 0), 0);
    EXPECT_EQ(c.busy("m1", 1), 1);
    EXPECT_EQ(c.busy("m1", 2), 1);
    EXPECT_EQ(virtual_spaces().currentSpace, 0);
    EXPECT_EQ(virtual_spaces().lastSpace, 0);
}
