// A placement turned into the own cluster's allocation record (createMap) and cut down to an ordered share (trim).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cm/PlacementCluster.h"
#include "cm/TestCluster.h"
#include "cm/multicluster/MetaData.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "job/step/Task.h"
#include "log/Printer.h"

namespace {

// This negotiator is the local cluster "east" of the main cluster "hub".
std::string clusters() {
    return "hub: type = cluster\n    main_scale_across_cluster = true\n    central_manager = m4\n"
           "east: type = cluster\n    local = true\n    central_manager = m1\n";
}

// One machine of a placement: node list, machine, tasks the allocation says.
struct Placed {
    // Index into the run lists. placement() makes two of them, so the value has to be 0 or 1.
    int node;
    const char* machine;
    // Matters for the record when the step has blocking; without it the step's own tasks per
    // machine win.
    int tasks;
};

// Builds steps, placements and orders, and turns results into short strings so that a table row
// can state a whole record in one literal.
class MulticlusterAllocation : public ::testing::Test {
protected:
    void SetUp() override { multicluster::register_allocators(); }

    // A step of two nodes asking 4 and 2 tasks per machine; blocking kind as given.
    cmStep* step(int blocking_kind = StepVars::BLOCKING_NONE) {
        // A fresh job number per call, m1.1 then m1.2, lets the cases of a table submit to the
        // same cluster without a name clash.
        const std::string job = "m1." + std::to_string(++jobs_);
        tc_.submit(job, {StepSpec{}});
        cmStep* s = tc_.step(job + ".0");
        // ASSERT_NE returns without a value, so it cannot be used in a function that returns a
        // pointer. Callers get null and have to assert themselves.
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return nullptr;
        s->nodes.at(0)->max_instances = 2;
        auto* t = new Task;
        t->num_tasks = 4;
        s->nodes.at(0)->tasks.append(t);
        auto* second = new Node;
        auto* t2 = new Task;
        t2->num_tasks = 2;
        second->tasks.append(t2);
        // Appended last, this becomes node 1. Without blocking, machines in run list 0 therefore
        // run 4 tasks each and those in run list 1 run 2.
        s->nodes.append(second);
        s->stepVars()->blocking_kind = blocking_kind;
        return s;
    }

    // A placement (one reference, the test's) of these machines.
    Ref<Accumulator> placement(const std::vector<Placed>& machines) {
        Ref<Accumulator> acc(new Accumulator(2), "test");
        for (const Placed& p : machines) {
            Ref<Machine_Allocation> a(new Machine_Allocation, "test");
            a->machine = tc_.machine(p.machine);
            a->tasks_assigned_on_machine = p.tasks;
            // Insertion at the end keeps the caller's order inside a run list, which decides the
            // machine that trim takes first.
            acc->run_list[p.node].insert_last(std::move(a));
        }
        // An arbitrary mark: the trim test looks for 77 in the new placement to see that the
        // fabric is carried over.
        acc->fabric = 77;
        return acc;
    }

    // The node sets as "id:count x tasks [machines]".
    static std::string sets(const MetaResourceAllocation& r) {
        std::string out;
        r.forEachNodeSet([&](TaskNodeAllocation* n) {
            // The count comes from _node_count and not from the machine list, so after a trim the
            // two may differ: "4:2x4[m2]" is a set that counts 2 but has one machine left.
            out += (out.empty() ? "" : " ") + std::to_string(n->_node_set_id) + ":" + std::to_string(n->_node_count) +
                   "x" + std::to_string(n->_tasks_per_node) + "[";
            for (int k = 0; k < n->machines.size(); ++k)
                out += (k ? "," : "") + std::string(n->machines[k]->machine->name().c_str());
            out += "]";
        });
        return out;
    }

    // The lists of a placement as "list:machine/tasks".
    static std::string lists(Accumulator& a) {
        std::string out;
        for (int i = 0; i < a.max_nodes; ++i) {
            AllocationList::cursor_t c = nullptr;
            for (Machine_Allocation* m = a.run_list[i].next(c); m; m = a.run_list[i].next(c))
                out += (out.empty() ? "" : " ") + std::to_string(i) + ":" + m->machine->name().c_str() + "/" +
                       std::to_string(m->tasks_assigned_on_machine);
        }
        return out;
    }

    // An order for these (count, tasks per machine, id) sets.
    static Ref<MetaResourceAllocation> order(const std::vector<std::array<int, 3>>& wanted) {
        // The triple starts with the count while sets() prints the id first: {1, 4, 4} orders one
        // machine of 4 tasks from set 4, {3, 4, 4} orders three. The order names no machines,
        // since trim picks them from the full placement's record.
        Ref<MetaResourceAllocation> o(new MetaResourceAllocation, "test");
        for (auto [count, tasks, id] : wanted) {
            auto* n = new TaskNodeAllocation;
            n->_node_count = count;
            n->_tasks_per_node = tasks;
            n->_node_set_id = id;
            o->_task_allocations.insert_last(n);
        }
        return o;
    }

    TestCluster tc_{"", clusters()};
    int jobs_ = 0;
};

TEST_F(MulticlusterAllocation, CreateMapGroupsMachinesByTheirTasks) {
    struct Case {
        const char* name;
        int blocking;
        std::vector<Placed> placed;
        const char* sets;
    };
    // In the first row m1 and m2 are given 7 and 1 tasks, yet both land in set 4 because node 0
    // runs 4 per machine. In the second m3 is placed first, but run list 0 is walked before run
    // list 1, so set 4 still leads. With blocking the 3 tasks of m1 and of m3 form one set though
    // the machines sit in different run lists.
    const Case kCases[] = {
        {"without blocking a node's machines run its tasks per machine, whatever the allocation says",
         StepVars::BLOCKING_NONE, {{0, "m1", 7}, {0, "m2", 1}, {1, "m3", 5}}, "4:2x4[m1,m2] 2:1x2[m3]"},
        {"sets come in the order their first machine was met", StepVars::BLOCKING_NONE,
         {{1, "m3", 1}, {0, "m1", 1}, {0, "m2", 1}}, "4:2x4[m1,m2] 2:1x2[m3]"},
        {"with blocking the allocation's tasks count, across nodes", StepVars::BLOCKING_PACKING,
         {{0, "m1", 3}, {0, "m2", 1}, {1, "m3", 3}}, "3:2x3[m1,m3] 1:1x1[m2]"},
        {"an empty placement gives an empty record", StepVars::BLOCKING_NONE, {}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = step(c.blocking);
        ASSERT_NE(s, nullptr);
        Ref<Accumulator> acc = placement(c.placed);
        ScopedLogCapture log(D_QUEUES, 0);
        // The record's one reference belongs to the placement, so r may be used while acc lives
        // and must not be released here.
        MetaResourceAllocation* r = MetaResourceAllocation::createMap(s, acc.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(acc->meta, r);
        EXPECT_EQ(r->display_ref(), 1);   // the placement's
        EXPECT_EQ(sets(*r), c.sets);
        EXPECT_EQ(std::string(r->cluster_name.c_str()), "east");
        EXPECT_EQ(r->_start_time_delta, 0);
        EXPECT_EQ(r->_index_start_time_delta, 0);
        if (!c.placed.empty()) {
            const Placed& p = c.placed[0];
            // The expected number follows the rule of the record: the allocation's own with
            // blocking, else the node's. The second row starts with m3 on node 1, which gives 2.
            // The condition relies on BLOCKING_NONE being zero.
            const int tasks = c.blocking ? p.tasks : (p.node == 0 ? 4 : 2);
            EXPECT_NE(log.text().find(": Node=" + std::to_string(p.node) + ", machine=\"" + p.machine +
                                      "\", numTasks=" + std::to_string(tasks) + ".\n"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(MulticlusterAllocation, FormatNamesTheClusterAndEveryMachine) {
    cmStep* s = step();
    ASSERT_NE(s, nullptr);
    Ref<Accumulator> acc = placement({{0, "m1", 1}, {0, "m2", 1}, {1, "m3", 1}});
    MetaResourceAllocation* r = MetaResourceAllocation::createMap(s, acc.get());
    string out, indent("\t>>");
    r->format(out, indent);
    EXPECT_EQ(std::string(out.c_str()),
              "\t>>>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
              "\t>>Cluster Name          = east\n"
              "\t>>Start time            = 0\n"
              "\t>>Index start time      = 0\n"
              "\t>>\t>>>NodeSetId    = 4\n\t>>\t>>>TasksPerNode = 4\n\t>>\t>>>NodeCount    = 2\n"
              "\t\t>>\t>>>>> [1] \"m1\" <<\n\t\t>>\t>>>>> [2] \"m2\" <<\n\n"
              "\t>>\t>>>NodeSetId    = 2\n\t>>\t>>>TasksPerNode = 2\n\t>>\t>>>NodeCount    = 1\n"
              "\t\t>>\t>>>>> [1] \"m3\" <<\n\n");
    // The call changes indent: "\t>>>" has been added once although two sets were printed, so a
    // caller that goes on using it writes deeper lines.
    EXPECT_EQ(std::string(indent.c_str()), "\t>>\t>>>");
}

// The full placement holds sets 4 (m1, m2) and 2 (m3); an order takes its
// machines out of that record into a new placement (the sets' counts stay).
TEST_F(MulticlusterAllocation, TrimTakesTheOrderedMachinesOutOfTheFullPlacement) {
    struct Case {
        const char* name;
        int blocking;
        std::vector<std::array<int, 3>> ordered;
        const char* lists;   // of the new placement
        int tasks;
        const char* left;    // in the full placement's record
        const char* trace;
    };
    // The whole record holds 2 x 4 + 1 x 2 = 10 tasks. When a set cannot be served the rest of the
    // order still counts, so the third row ends with m3 and 2 tasks. Asking three machines of a
    // set of two takes none, and both stay in the record. With blocking m3 joins list 0, giving 4
    // + 2 = 6.
    const Case kCases[] = {
        {"one machine of set 4 is the set's first", StepVars::BLOCKING_NONE, {{1, 4, 4}}, "0:m1/4", 4,
         "4:2x4[m2] 2:1x2[m3]", "SA: pick up mach_alloc, m1, from tnAlloc with node set id [4].\n"},
        {"a set of other tasks than the first node's goes to node list 1", StepVars::BLOCKING_NONE,
         {{2, 4, 4}, {1, 2, 2}}, "0:m1/4 0:m2/4 1:m3/2", 10, "4:2x4[] 2:1x2[]",
         "SA: pick up mach_alloc, m3, from tnAlloc with node set id [2].\n"},
        {"a set the full placement lacks is skipped", StepVars::BLOCKING_NONE, {{1, 3, 3}, {1, 2, 2}}, "1:m3/2", 2,
         "4:2x4[m1,m2] 2:1x2[]", "SA: CONFUSED! We did not find required node_set_id!\n"},
        {"a set with too few machines is skipped", StepVars::BLOCKING_NONE, {{3, 4, 4}}, "", 0,
         "4:2x4[m1,m2] 2:1x2[m3]",
         "SA: CONFUSED! We did not find sufficient machine for node set id[4], req[3], has[2]!\n"},
        {"with blocking every machine goes to list 0 with its set's tasks", StepVars::BLOCKING_PACKING,
         {{1, 4, 4}, {1, 2, 2}}, "0:m1/4 0:m3/2", 6, "4:2x4[m2] 2:1x2[]",
         "SA: pick up mach_alloc, m3, from tnAlloc with node set id [2].\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = step(c.blocking);
        ASSERT_NE(s, nullptr);
        // With blocking the allocations carry the tasks the sets are made of.
        Ref<Accumulator> full = placement({{0, "m1", 4}, {0, "m2", 4}, {1, "m3", 2}});
        // trim takes machines out of this record, so it has to exist before the order is applied.
        // full owns it; mine is borrowed for checking what is left.
        MetaResourceAllocation* mine = MetaResourceAllocation::createMap(s, full.get());
        Ref<MetaResourceAllocation> o = order(c.ordered);
        ScopedLogCapture log(D_QUEUES, 0);
        Accumulator* got = o->trim(s, full.get());
        ASSERT_NE(got, nullptr);
        // trim returns a placement with one reference for the caller. Adopting takes that
        // reference over without adding another, so the count stays 1.
        Ref<Accumulator> held = Ref<Accumulator>::adopt(got, "trim");
        EXPECT_EQ(got->display_ref(), 1);
        EXPECT_EQ(lists(*got), c.lists);
        EXPECT_EQ(got->taskCount(), c.tasks);
        EXPECT_EQ(got->fabric, 77u);
        EXPECT_EQ(got->meta, o.get());
        EXPECT_EQ(sets(*mine), c.left);
        EXPECT_NE(log.text().find(c.trace), std::string::npos) << log.text();
        held.reset("test");
        full.reset("test");
    }
}

// Scale-across placements are by nodes: a step with a host list or a task
// geometry (its user may ask for either) gets no record and no trimmed
// placement, with a trace, and the negotiator goes on.
TEST_F(MulticlusterAllocation, HostListsAndTaskGeometriesGetNoPlacement) {
    struct Case {
        const char* name;
        bool host_list;
        bool trim;
    };
    const Case kCases[] = {
        {"createMap of a step with a host list", true, false},
        {"createMap of a step with a task geometry", false, false},
        {"trim of a step with a host list", true, true},
        {"trim of a step with a task geometry", false, true},
    };
    multicluster::register_allocators();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc("", clusters());
        tc.submit("m1.1", {StepSpec{}});
        cmStep* s = tc.step("m1.1.0");
        if (c.host_list)
            s->host_list.insert(string("m1"));
        else
            s->task_geometry_indicator = 1;
        Ref<Accumulator> acc(new Accumulator(1), "test");
        ScopedLogCapture log(D_ALWAYS, 0);
        if (c.trim) {
            Ref<MetaResourceAllocation> o(new MetaResourceAllocation, "test");
            // No createMap has run for acc, so the refusal may not depend on a record being there.
            EXPECT_EQ(o->trim(s, acc.get()), nullptr);
        } else {
            EXPECT_EQ(MetaResourceAllocation::createMap(s, acc.get()), nullptr);
            EXPECT_EQ(acc->meta, nullptr);
        }
        EXPECT_NE(log.text().find("step m1.1.0 asks for a host list or a task geometry"), std::string::npos)
            << log.text();
    }
}

// The road the local side takes: the scheduler's own placement becomes the
// record, and the main cluster's order for all of it gives the placement back.
TEST(MulticlusterAllocationRoad, ARealPlacementMapsAndTrimsBackWhole) {
    multicluster::register_allocators();
    PlacementCluster tc;
    // Two machines of 4 tasks and one of 2 make 2 x 4 + 1 x 2 = 10 tasks on 3 machines, the totals
    // checked below.
    cmStep* s = tc.shaped("m1.1", {{2, 2, 4}, {1, 1, 2}});
    ASSERT_NE(s, nullptr);
    Ref<Accumulator> full = Ref<Accumulator>::adopt(tc.place(s), "test");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->taskCount(), 10);
    MetaResourceAllocation* mine = MetaResourceAllocation::createMap(s, full.get());
    EXPECT_EQ(mine->getNodeCount(), 3);
    EXPECT_EQ(mine->computeTotalTasks(), 10);
    Ref<MetaResourceAllocation> order(new MetaResourceAllocation, "test");
    // Copies count, tasks and id but not the machines; trim finds those again in full's record.
    mine->forEachNodeSet([&](TaskNodeAllocation* n) {
        auto* o = new TaskNodeAllocation;
        o->_node_count = n->_node_count;
        o->_tasks_per_node = n->_tasks_per_node;
        o->_node_set_id = n->_node_set_id;
        order->_task_allocations.insert_last(o);
    });
    // Trimming takes machines out of the record, while full's run lists keep their allocations.
    // The loop below relies on this when it reads both placements.
    Ref<Accumulator> trimmed = Ref<Accumulator>::adopt(order->trim(s, full.get()), "trim");
    // A node placement's allocations count node instances, and keep them.
    int instances = 0;
    for (int node : {0, 1}) {
        SCOPED_TRACE(node);
        std::vector<cmMachine*> placed, got;
        AllocationList::cursor_t c = nullptr;
        for (Machine_Allocation* a = full->run_list[node].next(c); a; a = full->run_list[node].next(c))
            placed.push_back(a->machine), instances += a->tasks_assigned_on_machine;
        c = nullptr;
        for (Machine_Allocation* a = trimmed->run_list[node].next(c); a; a = trimmed->run_list[node].next(c))
            got.push_back(a->machine);
        // Compares pointers in order, so a machine in the wrong run list or at another position
        // fails too.
        EXPECT_EQ(got, placed);
    }
    EXPECT_EQ(instances, 3);
    // Two instances in list 0 and one in list 1 make 3. The trimmed placement's taskCount() yields
    // this sum, where full gave 10 tasks.
    EXPECT_EQ(trimmed->taskCount(), instances);
}

}  // namespace
