// Step placement by packing, blocking and task geometry, and the steps placement refuses, on the backfill scheduler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PlacementCluster.h"
#include "log/Printer.h"

namespace {

bool logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Free task slots per machine m1, m2, ...; the rest of the six take none.
void free_slots(PlacementCluster& tc, const std::vector<int>& slots) {
    const std::vector<const char*> names = PlacementCluster::names();
    for (size_t i = 0; i < names.size(); ++i) tc.slots(names[i], i < slots.size() ? slots[i] : 0);
}

TEST(PlacementBySlots, PackingAndBlocking) {
    struct Case {
        const char* name;
        int kind;      // 1 packing, 2 blocks of the factor
        int factor;
        int tasks;
        std::vector<int> slots;
        const char* runlist;   // nullptr: not placed
        const char* line;
    };
    const Case kCases[] = {
        {"packing 10 tasks, fullest first", 1, 0, 10, {4, 8, 8}, "m2:8 m3:2",
         "schedule_by_packing: Step m1.1.0 can start 10 tasks, still needed 0"},
        {"packing beyond the free slots", 1, 0, 10, {4, 4}, nullptr,
         "schedule_by_packing: Step m1.1.0 can start 8 tasks, still needed 2"},
        {"blocks of 4 for 10 tasks, remainder last", 2, 4, 10, {8, 8}, "m1:6 m2:4",
         "schedule_by_blocking: Step m1.1.0 can start 10 tasks, needed 10"},
        {"no room for the second block", 2, 4, 8, {6}, nullptr,
         "schedule_by_blocking: Step m1.1.0 can start 4 tasks, needed 8"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        free_slots(tc, c.slots);
        cmStep* s = tc.shaped("m1.1", {{c.tasks, c.tasks}}, [&](Step* st) {
            st->stepVars()->blocking_kind = c.kind;
            st->stepVars()->blocking_factor = c.factor;
        });
        ScopedLogCapture cap(0x120000, 0);
        Accumulator* acc = tc.place(s);
        const std::string log = cap.text();
        EXPECT_EQ(acc != nullptr, c.runlist != nullptr) << log;
        if (acc) {
            EXPECT_EQ(PlacementCluster::runlist(acc, 0), c.runlist);
            EXPECT_EQ(acc->taskCount(), c.tasks);
            acc->rel_ref("test");
        }
        EXPECT_TRUE(logged(log, c.line)) << log;
    }
}

// Two steps of one shape placed in turn, as a local cluster places the
// main cluster's scale-across steps: the second packs as the first did
// while nothing changed, and a machine that took tasks in between is seen.
TEST(PlacementBySlots, ASecondStepOfTheShapeSeesWhatChangedAfterTheFirst) {
    struct Case {
        const char* name;
        int m2_running;   // tasks m2 takes between the two placements
        const char* second;
    };
    const Case kCases[] = {
        {"nothing changed", 0, "m2:8 m3:2"},
        {"m2 runs 6 of its 8 tasks", 6, "m3:8 m1:2"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        // Every machine takes some, and its START reads nothing of a step:
        // a walk that refused a machine or read the step is not kept.
        free_slots(tc, {4, 8, 8, 2, 2, 2});
        for (const char* n : PlacementCluster::names()) tc.machine(n)->runpolicy->start_expr = "1 == 1";
        const auto shaped = [&](const char* id) {
            return tc.shaped(id, {{10, 10}}, [](Step* st) { st->stepVars()->blocking_kind = 1; });
        };
        cmStep* first = shaped("m1.1");
        cmStep* second = shaped("m1.2");
        const auto packed = [&](cmStep* s) {
            // The requirements met everywhere, as a map that read them leaves them.
            tc.map(s);
            for (const char* n : PlacementCluster::names()) {
                const int i = tc.machine(n)->machine_index;
                if (s->usable_machines->size() <= i) s->usable_machines->resize(i + 1);
                s->usable_machines->set(i);
            }
            SchedulingReasons::reasons.clear();
            Accumulator* acc = tc.placeMapped(s);
            std::string runlist = acc ? PlacementCluster::runlist(acc, 0) : "not placed";
            if (acc) acc->rel_ref("test");
            return runlist;
        };
        EXPECT_EQ(packed(first), "m2:8 m3:2");
        if (c.m2_running) tc.machine("m2")->tasks_running.increaseReal(c.m2_running);
        EXPECT_EQ(packed(second), c.second);
    }
}

TEST(PlacementByTaskGeometry, PositionsFillFromTheTopRow) {
    struct Case {
        const char* name;
        int m1_first_position;   // the first geometry position m1 may serve
        const char* position0;
        const char* position1;
        bool m3_offered;
    };
    const Case kCases[] = {
        {"two groups, three machines", 0, "m1:1", "m2:1", false},
        {"a machine held for the later position", 1, "m2:1", "m1:1", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        free_slots(tc, {1, 1, 1});
        cmStep* s = tc.shaped("m1.1", {{1, 1}, {1, 1}}, [](Step* st) {
            st->task_geometry = "{(0) (1)}";
            st->task_geometry_indicator = 1;
        });
        tc.map(s);
        s->node_qualified[tc.machine("m1")->machine_index] = c.m1_first_position;
        SchedulingReasons::reasons.clear();
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        Accumulator* acc = tc.placeMapped(s, 0);
        ASSERT_NE(acc, nullptr) << cap.text();
        EXPECT_EQ(PlacementCluster::runlist(acc, 0), c.position0);
        EXPECT_EQ(PlacementCluster::runlist(acc, 1), c.position1);
        EXPECT_EQ(logged(cap.text(), "Check_all_nodes: Machine m3"), c.m3_offered);
        acc->rel_ref("test");
    }
}

// Input the submission refuses may still reach the negotiator some other
// way; such a step is not placed, and nothing cut is evaluated.
TEST(PlacementRefusals, StepsThatCannotBePlaced) {
    {
        SCOPED_TRACE("blocking factor below 1");
        PlacementCluster tc;
        cmStep* s = tc.shaped("m1.1", {{4, 4}}, [](Step* st) {
            st->stepVars()->blocking_kind = 2;
            st->stepVars()->blocking_factor = 2;
        });
        s->stepVars()->blocking_factor = 0;
        EXPECT_EQ(tc.place(s), nullptr);
        EXPECT_EQ(PlacementCluster::reasons(),
                  std::vector<std::string>{"Step m1.1.0 has a blocking factor of 0; it must be at least 1.\n"});
    }
    {
        SCOPED_TRACE("requirements longer than the expression buffer");
        PlacementCluster tc;
        std::string req = "(Memory >= 0)";
        while (req.size() < static_cast<size_t>(cmStep::kExprBufferSize)) req += " && (Memory >= 0)";
        cmStep* s = tc.shaped("m1.1", {{1, 1}}, [&](Step* st) { st->nodes.at(0)->requirements = req.c_str(); });
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        EXPECT_EQ(tc.place(s), nullptr);
        EXPECT_TRUE(logged(cap.text(), "Requirements of step m1.1.0 do not fit the expression buffer; not met on machine m1"));
        EXPECT_FALSE(logged(cap.text(), "requirements on machine m1"));
        EXPECT_EQ(s->max_machine_tasks[tc.machine("m1")->machine_index], -9);
    }
}

}  // namespace
