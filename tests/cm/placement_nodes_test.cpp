// Step placement by nodes and by host list, the fabric rotation and coscheduled sets, on the backfill scheduler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PlacementCluster.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/limits/UserRec.h"
#include "cm/steps/cmJob.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Printer.h"

namespace {

bool logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Each case builds its own cluster, places one step and compares three things: the machines of
// each record, fragments of the log, and the recorded reason. The log fragments show which
// machines were examined, which the run list alone cannot tell. In the first case record 0 grows
// to its maximum of 4 on m1 to m4, record 1 takes m5, and m6 must never be looked at.
TEST(PlacementByNodes, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<NodeShape> nodes;
        int node_usage;
        int user_task_limit;   // -1 none
        const char* record0;   // nullptr: not placed
        const char* record1;
        std::vector<const char*> in_log;
        std::vector<const char*> not_in_log;
        const char* reason;
    };
    const Case kCases[] = {
        {"records 2-4 and 1-1 over six machines", {{2, 4}, {1, 1}}, 0, -1, "m1:1 m2:1 m3:1 m4:1", "m5:1",
         {"is looking at Machine m5"}, {"is looking at Machine m6"}, nullptr},
        {"more minimums than machines in the map", {{7, 7}}, 0, -1, nullptr, nullptr, {}, {"is looking at Machine"},
         "Not enough machines to start step m1.1.0, available = 6, needed = 7\n"},
        {"a group of empty machines is checked once for a not_shared step", {{3, 3}}, 3, -1, "m1:1 m2:1 m3:1", nullptr,
         {"by_nodes: save to   mg", "by_nodes: pick from mg", "Checking resources on machine m1 "},
         {"Checking resources on machine m2 ", "Checking resources on machine m3 "}, nullptr},
        // The fixed record would go over the task cap: a failed placement, not a stop.
        {"fixed record beyond the task cap", {{2, 4}, {1, 1}}, 0, 4, nullptr, nullptr,
         {"would exceed its task cap 4 on machine m5; not placed"}, {}, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        for (const char* n : PlacementCluster::names()) Hard::groupMachine(tc.machine(n));
        // All six machines count as idle, so the not_shared case passes the idle count check and
        // reaches the machine groups.
        tc.hard().idle_machines.setReal(6);
        cmStep* s = tc.shaped("m1.1", c.nodes, [&](Step* st) { st->node_usage = c.node_usage; });
        // With a cap of 4, record 0 uses up all 4 tasks on m1 to m4, and the single task of record
        // 1 on m5 would be the fifth. A value of -1 in the table leaves the user's limit
        // untouched.
        if (c.user_task_limit >= 0) s->user_rec->max_total_tasks = c.user_task_limit;
        ScopedLogCapture cap(D_NEGOTIATE | D_ALWAYS, 0);
        Accumulator* acc = tc.place(s);
        const std::string log = cap.text();
        EXPECT_EQ(acc != nullptr, c.record0 != nullptr) << log;
        if (acc) {
            EXPECT_EQ(PlacementCluster::runlist(acc, 0), c.record0);
            // Cases with a single record leave this null, so the second run list is read only
            // where a second record exists.
            if (c.record1) {

                EXPECT_EQ(PlacementCluster::runlist(acc, 1), c.record1);

            }
            // A placed step hands back a counted accumulator, and the test has to give up its
            // reference; a failed placement returns null and has nothing to release.
            acc->rel_ref("test");
        }
        for (const char* t : c.in_log) EXPECT_TRUE(logged(log, t)) << t;
        for (const char* t : c.not_in_log) EXPECT_FALSE(logged(log, t)) << t;
        if (c.reason) {

            EXPECT_EQ(PlacementCluster::reason_count(c.reason), 1);

        }
        // The cap was written straight into the user record behind a pointer, so it is set back to
        // -1, no limit, before the next case.
        s->user_rec->max_total_tasks = -1;
    }
}

// A not_shared step that needs more machines than are idle fails before any machine is looked at.
TEST(PlacementByNodes, NotSharedStepNeedsIdleMachines) {
    PlacementCluster tc;
    // One idle machine against a minimum of two: the count alone decides, which is why the log
    // must hold no line about looking at a machine.
    tc.hard().idle_machines.setReal(1);
    cmStep* s = tc.shaped("m1.1", {{2, 2}}, [](Step* st) { st->node_usage = 3; });
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    EXPECT_EQ(tc.place(s), nullptr);
    EXPECT_EQ(PlacementCluster::reasons(),
              std::vector<std::string>{"Not enough idle machines to start step m1.1.0 which specified \"node_usage = "
                                       "not_shared\", available = 1, needed = 2\n"});
    EXPECT_FALSE(logged(cap.text(), "is looking at Machine"));
}

// A switch adapter on the machine whose windows are all in use.
void full_adapter(cmMachine* m) {
    auto* a = new QxSwitchAdapter();
    a->name = "ib0";
    a->network_type = "ib";
    a->total_windows = 4;
    // With none of the 4 windows free, a step that asks for this adapter fails on the machine for
    // its adapter requirement and for nothing else.
    a->free_windows = 0;
    m->adapters.append(a);
}

void wants_ib(Step* s) {
    auto* r = new AdapterReq();
    // The request names the network type "ib" that full_adapter sets, not the adapter's own name
    // "ib0".
    r->name = "ib";
    r->comm = "MPI";
    r->subsystem = AdapterReq::US;
    s->adapter_reqs.append(r);
}

// Both records want one machine, and the expected run lists follow the order of the host list:
// with m3 listed before m2, record 0 gets m3. The failing cases tell adapter failures from others,
// since only the former make another fabric worth trying.
TEST(PlacementByHostList, NamedMachinesAndTheirFailures) {
    struct Case {
        const char* name;
        std::vector<const char*> hosts;
        bool adapters_full;
        const char* record0;
        const char* record1;
        const char* reason;
        const char* summary;   // the by_hostlist count line
    };
    const Case kCases[] = {
        {"two listed machines", {"m3", "m2"}, false, "m3:1", "m2:1", nullptr, nullptr},
        {"a machine outside the cluster", {"m2", "nowhere"}, false, nullptr, nullptr,
         "Machine nowhere in hostlist is not in the cluster.\n", "There are 1 Node types failed(0 due to adapter"},
        {"two failures for adapters only", {"m2", "m3"}, true, nullptr, nullptr,
         "Machine m2 cannot be used: cannot meet the adapter requirement.\n",
         "There are 2 Node types failed(2 due to adapter"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        if (c.adapters_full) {
            for (const char* n : PlacementCluster::names()) full_adapter(tc.machine(n));
            // The cluster needs at least one network id here. With an empty list a step that wants
            // "ib" is turned down before any fabric is attempted, and the adapter failures would
            // not be reached.
            Vector<unsigned long long> one(0, 5);
            one.insert(11);
            QxCluster::thisCluster()->set_networkid_list(one);
        }
        cmStep* s = tc.shaped("m1.1", {{1, 1, 1, 0}, {1, 1, 1, 1}}, [&](Step* st) {
            for (const char* h : c.hosts) st->host_list.insert(h);
            if (c.adapters_full) wants_ib(st);
        });
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        Accumulator* acc = tc.place(s);
        const std::string log = cap.text();
        EXPECT_EQ(acc != nullptr, c.record0 != nullptr) << log;
        if (acc) {
            EXPECT_EQ(PlacementCluster::runlist(acc, 0), c.record0);
            EXPECT_EQ(PlacementCluster::runlist(acc, 1), c.record1);
            EXPECT_EQ(acc->taskCount(), 2);
            acc->rel_ref("test");
        }
        if (c.reason) {

            EXPECT_EQ(PlacementCluster::reason_count(c.reason), 1);

        }
        if (c.summary) {
            EXPECT_TRUE(logged(log, c.summary)) << log;
        }
        // The line is expected in the unknown machine case alone: no other fabric brings "nowhere"
        // into the cluster. It must be absent when the step was placed and when all failures came
        // from adapters.
        EXPECT_EQ(logged(log, "No need to try next fabric."), c.reason && !c.adapters_full);
        // The list belongs to the cluster object reached through a static call, so it is emptied
        // again to keep the id out of the next case.
        QxCluster::thisCluster()->set_networkid_list(Vector<unsigned long long>(0, 5));
    }
}

// Failures that another fabric may mend move through the fabrics from the
// rotation counter on; the check state of one attempt passes to the next.
TEST(PlacementFabrics, RotationOverThreeFabrics) {
    PlacementCluster tc;
    Vector<unsigned long long> ids(0, 5);
    for (unsigned long long id : {11ULL, 22ULL, 33ULL}) ids.insert(id);
    QxCluster::thisCluster()->set_networkid_list(ids);
    // Full adapters on every machine make each fabric fail in turn, so one placement has to walk
    // through all three.
    for (const char* n : PlacementCluster::names()) full_adapter(tc.machine(n));
    cmStep* s = tc.shaped("m1.1", {{1, 1, 1, 0}, {1, 1, 1, 1}}, [](Step* st) {
        st->host_list.insert("m2");
        st->host_list.insert("m3");
        wants_ib(st);
    });
    // The second round starts from the counter the first one left behind, so it must begin one
    // fabric further on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Read before placing, because the placement itself advances the counter and the expected
        // order is worked out from the old value.
        const unsigned long long c = tc.hard().placement_counter;
        ScopedLogCapture cap(D_NEGOTIATE | 0x20000, 0);
        EXPECT_EQ(tc.place(s), nullptr);
        std::string want;
        // The first attempt uses the id after the counter's position, wrapping at three. With c =
        // 0 the order is 22, 33, 11; with c = 1 it is 33, 11, 22. The number in brackets is the
        // attempt, not the index of the id.
        for (int i = 0; i < 3; ++i)
            want += "Attempting fabric number " + std::to_string(ids[static_cast<int>((c + 1 + i) % 3)]) + " [" +
                    std::to_string(i) + "] for step m1.1.0.\n";
        std::string got;
        std::string log = cap.text();
        // Collects each attempt line up to and including its newline, so the comparison below
        // checks the order of the attempts and also that there are exactly three.
        for (size_t at = log.find("Attempting fabric"); at != std::string::npos; at = log.find("Attempting fabric", at + 1))
            got += log.substr(at, log.find('\n', at) - at + 1);
        EXPECT_EQ(got, want);
        // The counter moves by one for a whole placement, not for each fabric attempted.
        EXPECT_EQ(tc.hard().placement_counter, c + 1);
        // Later attempts take the machines found reusable from the first one.
        EXPECT_TRUE(logged(log, "inherit machine resource check state for Node 1: checkHistory[1], reusable[1]"));
    }
    // A step that needs a fabric of a named network is not placed when the cluster lists none.
    QxCluster::thisCluster()->set_networkid_list(Vector<unsigned long long>(0, 5));
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    EXPECT_EQ(tc.place(s), nullptr);
    EXPECT_FALSE(logged(cap.text(), "Attempting fabric"));
}

// Three coscheduled steps; the second asks for `second_min` machines.
cmStep* coscheduled(PlacementCluster& tc, int second_min) {
    std::vector<StepSpec> specs(3);
    cmJob* job = TestCluster::makeJob("m1.7", specs);
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
        // Every step of the job carries the flag, so placing the first one has to deal with all
        // three.
        s->stepVars()->flags |= SV_COSCHEDULE;
        Node* n = s->nodes.at(0);
        n->tasks.append(new Task());
        // Equal minimum and maximum leave no room to shrink. The other steps ask for 2 machines
        // each, so a second_min of 2 uses exactly the six machines.
        n->min_instances = n->max_instances = s->id == string("m1.7.1") ? second_min : 2;
    }
    // The job goes through encoding, receive and deliver, so the step returned at the end is
    // looked up in the cluster by id and is not one of the local job's steps. The local job can
    // therefore be released once its bytes exist.
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    EXPECT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
    return tc.step("m1.7.0");
}

// Only the first step is passed to placement, and success must bring back a chain with one
// accumulator per step. With second_min at 5 the first step takes 2 machines and leaves 4, so the
// whole set fails, including the steps that would fit.
TEST(PlacementCoscheduled, TheSetIsPlacedWholeAndBooksNothing) {
    struct Case {
        const char* name;
        int second_min;
        std::vector<std::string> chain;   // empty: not placed
    };
    const Case kCases[] = {
        {"all three fit", 2, {"m1:1 m2:1", "m3:1 m4:1", "m5:1 m6:1"}},
        {"the second does not fit beside the first", 5, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        // The earlier steps of the set are booked in the plan while the later ones are placed.
        BackfillPlan plan(tc.process().view(), nullptr, nullptr, &tc.hard());
        tc.hard().setAssignment(&plan);
        // One task per machine: a machine that an earlier step of the set takes is full.
        for (const char* n : PlacementCluster::names()) tc.slots(n, 1);
        cmStep* lead = coscheduled(tc, c.second_min);
        ASSERT_NE(lead, nullptr);
        Accumulator* acc = tc.place(lead);
        // The plan is a local of this loop body, so the scheduler's pointer to it is cleared
        // before the plan goes out of scope.
        tc.hard().setAssignment(nullptr);
        std::vector<std::string> chain;
        for (Accumulator* a = acc; a; a = a->next.get()) chain.push_back(PlacementCluster::runlist(a, 0));
        EXPECT_EQ(chain, c.chain);
        if (acc) acc->rel_ref("test");
        // Whatever was booked while trying the set must be undone in both outcomes, so the virtual
        // counts are checked after a success as well as after a failure.
        for (const char* n : PlacementCluster::names()) {
            EXPECT_EQ(tc.machine(n)->steps_running.getVirtual(), 0) << n;
            EXPECT_EQ(tc.machine(n)->tasks_running.getVirtual(), 0) << n;
            EXPECT_EQ(tc.machine(n)->virtuallyPreemptedStepCount, 0) << n;
        }
        for (const char* id : {"m1.7.0", "m1.7.1", "m1.7.2"}) EXPECT_EQ(tc.step(id)->run_mach_count, 0) << id;
        if (c.chain.empty()) {
            EXPECT_EQ(PlacementCluster::reasons(),
                      std::vector<std::string>{
                          "Not enough resources to start all job steps in the set of coscheduled job steps.\n"});
        }
    }
}

}  // namespace
