// Machine checks, resource and slot checks and the step machine map of the backfill scheduler.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/PlacementCluster.h"
#include "cm/limits/UserRec.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "log/Printer.h"

namespace {

// Checks which machines the backfill scheduler refuses for a step, with which code and which text.
// The first tests call the machine, resource and slot checks directly and read the shared list of
// reasons, which has to be cleared before each step is checked. The map tests build a step's table
// of machines instead, where an entry holds a task count or a negative refusal code and a bit per
// node tells whether the machine can serve it. Entries and bits are found by the machine's own
// index, and the step's reason text sums up the refusals.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The subsystem is left at its default; a case that needs user space sets it on the returned
// object. The caller appends the requirement to a step.
AdapterReq* adapter_req(const char* name) {
    auto* r = new AdapterReq();
    r->name = name;
    r->comm = "MPI";
    return r;
}

// The check runs twice on the same step and machine. Both runs must return the same code, but the
// second must not add its text again.
TEST(MachineChecks, EachFailureRecordsItsTextOnce) {
    struct Case {
        const char* name;
        std::function<void(cmStep*, cmMachine*)> setup;
        bool adapters_only;
        int result;
        std::function<std::string(cmStep*, cmMachine*)> text;   // empty: no text
    };
    // A result of 0 accepts the machine and -1 refuses it. The result 1 appears only for a missing
    // adapter when sn_single is the last requirement. An unavailable machine passes if only
    // adapters are looked at.
    const Case kCases[] = {
        {"unavailable", [](cmStep*, cmMachine* m) { m->setFlag(cmMachine::SERVERPATH_CHANGE); }, false, -1,
         [](cmStep*, cmMachine*) { return std::string("Machine m2 is no longer available.\n"); }},
        {"unavailable, adapters only", [](cmStep*, cmMachine* m) { m->setFlag(cmMachine::SERVERPATH_CHANGE); }, true, 0,
         nullptr},
        {"used exclusively", [](cmStep*, cmMachine* m) { m->exclusive_use.increaseReal(1); }, false, -1,
         [](cmStep*, cmMachine*) { return std::string("Machine m2 is being used exclusively by another step.\n"); }},
        {"exclusive machine running a step",
         [](cmStep*, cmMachine* m) {
             // Two conditions are needed: the machine's mode is exclusive and a step is already
             // running there.
             m->runpolicy->machine_mode = "exclusive";
             m->steps_running.increaseReal(1);
         },
         false, -1,
         [](cmStep*, cmMachine*) {
             return std::string("Machine m2 is running steps. It could not run more because of its exclusive mode.\n");
         }},
        {"not shared step beside a step",
         [](cmStep* s, cmMachine* m) {
             // Here the step, not the machine, asks to be alone, and a running step on the machine
             // is again what makes it fail.
             s->node_usage = 3;
             m->steps_running.increaseReal(1);
         },
         false, -1,
         [](cmStep*, cmMachine*) { return std::string("Machine m2 is running steps. This step asks for not shared nodes.\n"); }},
        {"START false", [](cmStep*, cmMachine* m) { m->runpolicy->start_expr = "F"; }, false, -1,
         [](cmStep*, cmMachine*) {
             return std::string("The START expression of machine m2 could not be evaluated or evaluated to FALSE.\n");
         }},
        {"image too large", [](cmStep* s, cmMachine*) { s->stepVars()->image_size = 1LL << 40; }, false, -1,
         [](cmStep*, cmMachine* m) {
             // The text is made from the machine's own figure, so the case does not depend on the
             // sizes the cluster sets up. The 1LL matters, because shifting a 32-bit int by 40 is
             // undefined.
             return std::string(string::format("Swap space (%lld KB) of m2 does not meet image_size requirement (%lld "
                                               "KB) of Step m1.1.0.\n",
                                               m->get_swap_space(), 1LL << 40)
                                    .c_str());
         }},
        {"disk too small", [](cmStep* s, cmMachine*) { s->disk_req = 1LL << 40; }, false, -1,
         [](cmStep*, cmMachine* m) {
             return std::string(
                 string::format("\tdisk space %lld does not meet required value %lld\n", m->disk(), 1LL << 40).c_str());
         }},
        {"no adapter for two requirements, the last one sn_single",
         [](cmStep* s, cmMachine*) {
             // The order decides the code: with sn_single last the result is 1. The next case
             // swaps the two and gets -1 with the same text.
             s->adapter_reqs.append(adapter_req("ib"));
             s->adapter_reqs.append(adapter_req("sn_single"));
         },
         false, 1,
         [](cmStep*, cmMachine*) { return std::string("Machine m2 cannot be used: cannot meet the adapter requirement.\n"); }},
        {"no adapter for two requirements, the first one sn_single",
         [](cmStep* s, cmMachine*) {
             s->adapter_reqs.append(adapter_req("sn_single"));
             s->adapter_reqs.append(adapter_req("ib"));
         },
         false, -1,
         [](cmStep*, cmMachine*) { return std::string("Machine m2 cannot be used: cannot meet the adapter requirement.\n"); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The setups change flags, modes and counters of m2, so each case starts with a fresh
        // cluster.
        PlacementCluster tc;
        cmStep* s = tc.shaped("m1.1", {{1, 1}});
        cmMachine* m = tc.machine("m2");
        c.setup(s, m);
        // The list is static and would otherwise still hold the text of the case before.
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(tc.checkMachine(s, m, c.adapters_only), c.result);
        EXPECT_EQ(tc.checkMachine(s, m, c.adapters_only), c.result);
        if (c.text) {
            // Compares the whole list, so a repeated text or an extra one fails as well.
            EXPECT_EQ(PlacementCluster::reasons(), std::vector<std::string>{c.text(s, m)});
        } else {
            EXPECT_TRUE(PlacementCluster::reasons().empty());
        }
        s->adapter_reqs.clear();
    }
}

// MAX_STARTERS 4 with 2 tasks reserved takes a node of 2 and refuses one of 3.
TEST(SlotChecks, StartersReservedLimitTheTasks) {
    PlacementCluster tc;
    cmMachine* m = tc.machine("m2");
    m->max_starters = 4;
    // Raises the reserved count and not the one in use, as the text "0 is in use, 2 is reserved"
    // shows. Of 4 starters, 4 - 0 - 2 = 2 are left.
    m->tasks_running.increaseVirtual(2);
    struct Case {
        int initiators;
        int result;
        const char* reason;
    };
    const Case kCases[] = {
        {2, 0, nullptr},
        {3, -1, "Machine m2 cannot be used: MAX_STARTERS = 4, 0 is in use, 2 is reserved, 3 is needed\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.initiators);
        // Both steps live in one cluster, so the number of initiators is also used to give them
        // different names. The third number of the shape is the initiators needed per machine.
        cmStep* s = tc.shaped("m1." + std::to_string(c.initiators), {{1, 1, c.initiators}});
        SchedulingReasons::reasons.clear();
        auto* a = new Machine_Allocation();
        a->machine = m;
        // The allocation is counted by references: one is held across both checks and given up at
        // the end under the same label.
        a->get_ref("test");
        EXPECT_EQ(tc.checkResources(s, s->nodes.at(0), a, false), c.result);
        if (c.reason) {
            EXPECT_EQ(PlacementCluster::reasons(), std::vector<std::string>{c.reason});
        }
        // The return value is only a status, and the count comes back through the reference. It is
        // 2 for both steps, also for the one that needs 3, because it tells what is free and not
        // whether that is enough.
        int slots = 0;
        EXPECT_EQ(tc.freeSlots(s, s->nodes.at(0), a, slots, false), 0);
        EXPECT_EQ(slots, 2);
        a->rel_ref("test");
    }
}

// What makes machine m2 alone refuse the step, with its code and the summary line.
TEST(StepMachineMap, WhyNoMachineCodesAndTheirSummary) {
    // One function changes the machines and the other the step while it is being shaped; either
    // may be null. The code is the one expected for m2.
    struct Case {
        const char* name;
        std::function<void(PlacementCluster&, cmMachine*)> machines;
        std::function<void(Step*)> step;
        int code;
        const char* summary;
    };
    const Case kCases[] = {
        {"no run class",
         [](PlacementCluster&, cmMachine* m) {
             // The record is unlinked before it is deleted, so the path holds no pointer to freed
             // memory.
             RunClassRec* r = m->run_classes.path.locate_first();
             m->run_classes.do_dequeue(r);
             delete r;
         },
         nullptr, -1, "1 machine does not support job class small.\n"},
        {"interactive machine for a batch job", [](PlacementCluster&, cmMachine* m) { m->runpolicy->machine_mode = "interactive"; },
         nullptr, -2, "1 machine cannot run a batch job.\n"},
        {"consumables too small",
         [](PlacementCluster& tc, cmMachine* m) {
             // All machines get the resource, so only the amount tells them apart: the step asks
             // for 100, m2 has 10 and the others 1000.
             for (const char* n : PlacementCluster::names())
                 tc.machine(n)->resources.append(new QxResource("ConsumableMemory", std::string(n) == "m2" ? 10 : 1000));
             (void)m;
         },
         [](Step* s) { s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("ConsumableMemory", 100)); },
         -3, "1 machine does not have enough consumable resources.\n"},
        {"no class initiators", [](PlacementCluster& tc, cmMachine*) { tc.slots("m2", 0); }, nullptr, -5,
         "1 machine does not have enough initiators for class small.\n"},
        {"resource-set support of another kind",
         [](PlacementCluster& tc, cmMachine* m) {
             // The step asks for kind 2. Giving m2 kind 1 and the others kind 2 makes m2 the
             // single machine that does not fit.
             for (const char* n : PlacementCluster::names()) tc.machine(n)->rset_support_type = tc.machine(n) == m ? 1 : 2;
         },
         [](Step* s) { s->rset_support_type = 2; }, -6, "1 machine cannot meet the affinity requirement.\n"},
        {"adapter missing",
         [](PlacementCluster& tc, cmMachine* m) {
             // Works the other way round: the other machines get a matching adapter and m2 is left
             // without one, so the summary counts one machine.
             for (const char* n : PlacementCluster::names()) {
                 if (tc.machine(n) == m) continue;
                 auto* a = new QxSwitchAdapter();
                 a->name = "ib0";
                 a->network_type = "ib";
                 a->total_windows = 4;
                 tc.machine(n)->adapters.append(a);
             }
         },
         [](Step* s) {
             // The requirement names the network type "ib", not the adapter's own name "ib0".
             AdapterReq* r = adapter_req("ib");
             r->subsystem = AdapterReq::US;
             s->adapter_reqs.append(r);
         },
         -7, "1 machine cannot meet the adapter requirement.\n"},
        {"requirements not met", nullptr,
         [](Step* s) { s->nodes.at(0)->requirements = "(Machine == \"m3\")"; }, -9,
         "2 machines cannot be used: REQUIREMENTS not met.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        cmMachine* m2 = tc.machine("m2");
        // The machines are changed before the step is shaped and placed, so that placement and map
        // both see the final state.
        if (c.machines) c.machines(tc, m2);
        cmStep* s = tc.shaped("m1.1", {{1, 1}}, c.step);
        // Gives the machines the same early change time, so that no machine looks newer than the
        // others.
        for (const char* n : PlacementCluster::names()) tc.machine(n)->changed_time = 1;
        // The requirement codes come from placement; the next map keeps them.
        Accumulator* acc = tc.place(s);
        // Placement may find nothing and return null; otherwise the result carries a reference
        // that has to be released.
        if (acc) acc->rel_ref("test");
        tc.mapAll(s);
        EXPECT_EQ(s->max_machine_tasks[m2->machine_index], c.code);
        // The code and the bit must agree: a machine with a negative entry may not be set for the
        // step's node.
        EXPECT_FALSE(s->node_machines[0]->test(m2->machine_index));
        EXPECT_TRUE(has(s->static_reason_text.c_str(), c.summary)) << s->static_reason_text.c_str();
        // A time above 0 marks the map as one later builds can reuse, unlike the map with
        // undetermined requirements below, which leaves it at 0.
        EXPECT_GT(s->vector_map_time, 0);
    }
}

// REQUIREMENTS that cannot be evaluated give -8 everywhere and make the next build evaluate every machine again.
TEST(StepMachineMap, UndeterminedRequirementsRebuildEverything) {
    PlacementCluster tc;
    // An unknown variable makes the expression impossible to evaluate, which is kept apart from
    // one that is merely false: -8 instead of -9.
    cmStep* s = tc.shaped("m1.1", {{1, 1}}, [](Step* st) { st->nodes.at(0)->requirements = "(NoSuchVariable > 1)"; });
    for (const char* n : PlacementCluster::names()) tc.machine(n)->changed_time = 1;
    EXPECT_EQ(tc.place(s), nullptr);
    tc.mapAll(s);
    // m4 stands for the rest here; the count of 6 in the summary covers the whole cluster.
    EXPECT_EQ(s->max_machine_tasks[tc.machine("m4")->machine_index], -8);
    EXPECT_TRUE(has(s->static_reason_text.c_str(), "6 machines cannot be used: REQUIREMENTS cannot be evaluated.\n"));
    // With the time at 0, even a change time of 1 counts as later, so no entry is taken over by
    // the next build.
    EXPECT_EQ(s->vector_map_time, 0);
}

// A step over its task limit gets no map; its reason keeps the minimum line
// made for the step itself, not a map given to an earlier step.
TEST(StepMachineMap, AStepOverItsTaskLimitSaysWhatItNeeds) {
    PlacementCluster tc;
    cmStep* fits = tc.shaped("m1.1", {{1, 1}});
    // Mapping a step that fits first leaves an earlier result behind, which must not find its way
    // into the reason of the second step.
    tc.mapAll(fits);
    // Three machines with 2 initiators each make 6 tasks, which is over the limit of 4 set below.
    cmStep* s = tc.shaped("m1.2", {{3, 3, 2}});
    ASSERT_NE(s->user_rec, nullptr);
    s->user_rec->max_total_tasks = 4;
    tc.mapAll(s);
    // The text is compared as a whole, so a line left from the first step would fail the test.
    EXPECT_EQ(s->static_reason_text,
              "Minimum initiators needed: 2 per machine, 6 total.\n"
              "The total resources in the cluster is not enough to run this step.\n");
    EXPECT_FALSE(s->node_machines[0]->any());
}

// A machine that did not change since the last build keeps its entry; one
// that reported a change (the scheduler is told) is evaluated again.
TEST(StepMachineMap, IncrementalRebuild) {
    PlacementCluster tc;
    cmStep* s = tc.shaped("m1.1", {{1, 1}});
    for (const char* n : PlacementCluster::names()) tc.machine(n)->changed_time = 1;
    tc.map(s);
    cmMachine* m2 = tc.machine("m2");
    const int i = m2->machine_index;
    EXPECT_EQ(s->max_machine_tasks[i], 8);
    // Takes the class slots away without telling the scheduler, so the entry of 8 made by the
    // first map is now out of date on purpose.
    tc.slots("m2", 0);
    {
        // Captures the second map only. A missing run class line shows that the machines were not
        // evaluated again, which an unchanged entry alone would not prove.
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        tc.map(s);
        EXPECT_FALSE(has(cap.text(), "pass runclass check")) << cap.text();
    }
    EXPECT_EQ(s->max_machine_tasks[i], 8);
    // Reporting the change is what makes the next map look at m2 again; the entry then goes from 8
    // to -5, the code for missing class initiators.
    tc.hard().inform_changes(m2);
    tc.map(s);
    EXPECT_EQ(s->max_machine_tasks[i], -5);
    EXPECT_FALSE(s->node_machines[0]->test(i));
    // m3 reported nothing and must keep its bit while m2 loses its own.
    EXPECT_TRUE(s->node_machines[0]->test(tc.machine("m3")->machine_index));
}

}  // namespace
