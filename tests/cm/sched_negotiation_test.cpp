// The default scheduler's cycle: starts, multi-machine collection, load rises, counts, defer stamps, limits and skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/SchedCluster.h"
#include "cm/base/QueueOrder.h"
#include "cm/scheduler/HoldAndDeferNegotiation.h"
#include "cm/limits/UserRec.h"
#include "log/Printer.h"

namespace {

// The probe changes the queue for a moment: a step that is found is taken out and enqueued again,
// so this is no read-only check. A step that is not there is left out of the queue.
bool in_assigned_queue(cm& p, cmStep* s) {
    // dequeue answers whether it was there; put it back when it was.
    if (!p.assignedqueue.dequeue(s)) return false;
    p.assignedqueue.enqueue(s);
    return true;
}

// Walks the shared list with its own locate_first() and locate_next() cursor and compares
// pointers, so it finds this very step object. Don't call it from inside another walk of the same
// list, because both would move the one cursor.
bool in_minimum_list(cmStep* s) {
    for (cmStep* x = cm::minimumpath.locate_first(); x; x = cm::minimumpath.locate_next())
        if (x == s) return true;
    return false;
}

// The machine must be known to the cluster, since the looked-up pointer is used without a null
// check.
int load_rises(SchedCluster& tc, const char* name) { return tc.machine(name)->loadavg_adjustments; }

// A cluster of m1 .. m<count>, each listed by MACHPRIO = (0 - LoadAvg)
// with the load load_of(i) reports; the extra machines stay known for the
// cluster's life.
struct ListedCluster {
    // Loads and priorities are written before ready() is called for the machines. The count must
    // be at least 4, because More skips the first four names when it builds the extra ones.
    ListedCluster(int count, double (*load_of)(int)) : more(count) {
        std::vector<const char*> all;
        // The pointers stay valid because more.names isn't changed after More is built.
        for (const std::string& n : more.names) all.push_back(n.c_str());
        for (int i = 1; i <= count; ++i) {
            cmMachine* m = tc.machine(more.names[static_cast<size_t>(i - 1)].c_str());
            tc.markUp(m->name().c_str());
            // Average, estimate and priority are set to agree with the MACHPRIO expression:
            // spread_load(1) is 1.0, so m1 gets an estimate of 1.0 and a priority of -1.0.
            m->set_load_average(load_of(i));
            m->loadavg_estimate = static_cast<float>(load_of(i));
            m->machprio = static_cast<float>(-load_of(i));
        }
        tc.ready(all);
    }
    // Publishes the extra machine names through a list shared by all test clusters and takes them
    // back when destroyed. Being declared before tc, it is built before the cluster and destroyed
    // after it, so the names are in place for the cluster's whole life.
    struct More {
        explicit More(int count) {
            for (int i = 1; i <= count; ++i) names.push_back("m" + std::to_string(i));
            // Starts at the fifth name, so m1 to m4 get neither an extra entry nor a stanza here.
            // With fewer than four names this iterator would run past the end.
            std::vector<std::string> extra(names.begin() + 4, names.end());
            for (const std::string& n : extra) stanzas += n + ": type = machine\n\n";
            TestCluster::extra_machines() = extra;
        }
        // Without this the names would carry over into the next cluster built in the same process.
        ~More() { TestCluster::extra_machines().clear(); }
        std::vector<std::string> names;
        std::string stanzas;
    } more;
    // Must stay below more: its initializer reads more.stanzas, and members are initialized in the
    // order of their declaration.
    SchedCluster tc{"MACHPRIO = (0 - LoadAvg)\n", more.stanzas};

    // Returns the names in the order in which the server list is scanned, so comparing two results
    // checks membership and order at once.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        // The lambda captures nothing, so it can serve as a plain callback; the output vector
        // travels through the first of the two untyped arguments.
        auto add = [](cmMachine* m, void* o, void*) {
            static_cast<std::vector<std::string>*>(o)->push_back(m->name().c_str());
        };
        tc.process().serverpath.scan(add, &out, nullptr);
        return out;
    }
    // The names by falling priority, then by name: the list's own order.
    std::vector<std::string> byPriority(const std::vector<std::string>& names) {
        // Sorts a copy with the comparison function on the machines' current values. Call it after
        // a cycle to get the order expected from the raised priorities, not the one from before.
        std::vector<std::string> out = names;
        std::sort(out.begin(), out.end(), [this](const std::string& a, const std::string& b) {
            return machine_prio_compare(tc.machine(a.c_str()), tc.machine(b.c_str())) < 0;
        });
        return out;
    }
};

// Gives eleven different loads from 0 to 2.5 in steps of 0.25, repeating every eleven machines: 1
// gives 37 % 11 = 4, so 1.0, and 2 gives 74 % 11 = 8, so 2.0. A hundred machines therefore also
// contain ties. Quarters are exact in floating point.
double spread_load(int i) { return (i * 37 % 11) * 0.25; }
double same_load(int) { return 1; }

// The machines a cycle starts steps on are re-sorted by their raised
// estimates, one by one when they are few and by one build of the list
// when they are many: either way the list ends in priority order.
TEST(HoldAndDefer, ACycleLeavesTheServerListInTheOrderOfTheRaisedEstimates) {
    struct Case {
        const char* name;
        int steps;
        double (*load)(int);
    };
    // The number of steps decides how many of the 100 machines rise. The equal-load row leaves the
    // names to settle the order within the raised group and within the rest.
    const Case kCases[] = {
        {"few machines raised, each re-filed", 10, spread_load},
        {"most machines raised, the list built again", 80, spread_load},
        {"most raised with equal loads: they keep their order", 80, same_load},
        {"every machine raised", 100, spread_load},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ListedCluster lc(100, c.load);
        cm& p = lc.tc.process();
        // Checks the starting order first, so that a wrong order at the end can be put down to the
        // cycle.
        ASSERT_EQ(lc.listed(), lc.byPriority(lc.more.names));
        // There are no more steps than machines, so every step can have a machine to itself and a
        // machine rises once or not at all.
        for (int k = 1; k <= c.steps; ++k) lc.tc.submitShaped("m1." + std::to_string(k), {});
        lc.tc.cycle();
        ASSERT_EQ(p.scheduler->steps_started, c.steps);
        const float inc = static_cast<float>(p.loadavg_increment);
        int raised = 0;
        for (int i = 1; i <= 100; ++i) {
            cmMachine* m = lc.tc.machine(lc.more.names[static_cast<size_t>(i - 1)].c_str());
            SCOPED_TRACE(m->name().c_str());
            EXPECT_TRUE(m->flagSet(cmMachine::ON_SERVERPATH));
            const float load = static_cast<float>(c.load(i));
            // A machine that got no step must keep its old priority exactly; a rebuild of the list
            // must not raise it as well.
            if (m->loadavg_adjustments == 0) {
                EXPECT_FLOAT_EQ(m->machprio, -load);
                continue;
            }
            ++raised;
            EXPECT_EQ(m->loadavg_adjustments, 1);
            // The priority has to follow the raised estimate: a load of 1.0 must end at -(1.0 +
            // inc), which sorts the machine behind an idle one of the same load.
            EXPECT_FLOAT_EQ(m->machprio, -(load + inc));
        }
        EXPECT_EQ(raised, c.steps);
        EXPECT_EQ(p.serverpath.tree.check(), 1);
        EXPECT_EQ(lc.listed(), lc.byPriority(lc.more.names));
    }
}

// A machine that a report takes off the list while the cycle runs leaves it
// when its estimate is raised, and one raised twice rises twice, whether the
// machines are re-filed one by one or the list is built again.
TEST(HoldAndDefer, RaisingEstimatesDropsMachinesThatLeftAndCountsEachRaise) {
    // The two sizes match the few-machines and most-machines cases of the test above, so the same
    // expectations cover both ways of sorting.
    for (int named : {10, 80}) {
        SCOPED_TRACE(named);
        ListedCluster lc(100, spread_load);
        cm& p = lc.tc.process();
        ProcessView* view = ProcessView::current();
        ASSERT_NE(view, nullptr);
        Vector<cmMachine*> raise(0, 5);
        // Since 97 and 100 share no factor, the picks are all different and scattered over the
        // list: i = 1 gives index 97, which is m98, and i = 2 gives index 94, which is m95.
        for (int i = 1; i <= named; ++i)
            raise.insert(lc.tc.machine(lc.more.names[static_cast<size_t>(i * 97 % 100)].c_str()));
        cmMachine* twice = raise[3];
        // The same machine is now in the vector twice, and both entries have to count. It is
        // neither of the two machines that leave, which sit at indexes 0 and 5.
        raise.insert(twice);
        cmMachine* gone[] = {raise[0], raise[5]};
        int refs[2];
        for (int g = 0; g < 2; ++g) {
            // Only the flag is set here; the machines are still on the list when the raise begins.
            // The reference counts are noted now so that the loss of exactly one can be checked.
            gone[g]->setFlag(cmMachine::SERVERPATH_CHANGE);
            refs[g] = gone[g]->display_ref();
        }
        {
            // Calls the raise directly, without a cycle, with the list's write lock and the queue
            // guard held. The inner block releases both before the results are read.
            WriteGuard sp(p.serverpath.lock, "test");
            UpdateQueuesGuard q("test");
            HoldAndDeferNegotiation(*view).adjust_loadavg_machs(&raise, nullptr);
        }
        std::vector<std::string> rest;
        // The expected list is all hundred names without the two that left, including those whose
        // estimates were not raised.
        for (const std::string& n : lc.more.names)
            if (n != gone[0]->name().c_str() && n != gone[1]->name().c_str()) rest.push_back(n);
        EXPECT_EQ(lc.listed(), lc.byPriority(rest));
        EXPECT_EQ(p.serverpath.tree.check(), 1);
        for (int g = 0; g < 2; ++g) {
            EXPECT_FALSE(gone[g]->flagSet(cmMachine::ON_SERVERPATH));
            EXPECT_FALSE(gone[g]->flagSet(cmMachine::SERVERPATH_CHANGE));
            EXPECT_EQ(gone[g]->display_ref(), refs[g] - 1) << "the list's reference is given back";
        }
        EXPECT_EQ(twice->loadavg_adjustments, 2);
        // The estimate is built on the reported load, with one increment for each of the two
        // entries.
        EXPECT_FLOAT_EQ(twice->loadavg_estimate,
                        static_cast<float>(twice->load_average() + 2 * p.loadavg_increment));
    }
}

TEST(HoldAndDefer, ConfiguredByDefaultTypeAndCyclesThroughTheNegotiation) {
    SchedCluster tc;
    ASSERT_NE(tc.process().scheduler, nullptr);
    EXPECT_EQ(tc.process().scheduler->type(), Scheduler::HOLD_AND_DEFER);
    // The cast checks the object's real class, which the type code tested above could not prove
    // alone.
    EXPECT_NE(dynamic_cast<HoldandDefer*>(tc.process().scheduler), nullptr);
}

TEST(HoldAndDefer, SingleMachineStepStartsInTheFirstPassAndIsCountedOncePerTask) {
    SchedCluster tc;
    tc.ready({"m1", "m2"});
    tc.submitShaped("m1.1", {});
    cmStep* s = tc.step("m1.1.0");
    tc.cycle();
    ASSERT_EQ(s->state, Step::PENDING);
    EXPECT_EQ(tc.process().scheduler->steps_started, 1);
    EXPECT_EQ(tc.starts(), 1);
    ASSERT_EQ(s->machine_names.size(), 1);
    // Either machine is a valid choice, so the test takes the name from the step and derives the
    // other one from it.
    const char* where = s->machine_names[0].c_str();
    // n = 1 task booked at the start; the assignment's own count is gone.
    EXPECT_EQ(tc.runclass(where)->count.getReal(), 1);
    EXPECT_EQ(tc.machine(where)->tasks_running.getReal(), 1);
    // With this flag clear, the class count of 1 belongs to the start and no longer to an
    // assignment that a later dequeue would have to give back.
    EXPECT_EQ((s->step_flags & cmStep::STEP_ASSIGN_COUNTED), 0u);
    EXPECT_EQ(load_rises(tc, where), 1);
    // The other machine was not given anything.
    const char* other = std::string(where) == "m1" ? "m2" : "m1";
    EXPECT_EQ(tc.runclass(other)->count.getReal(), 0);
    EXPECT_EQ(load_rises(tc, other), 0);
    // Both stay on the server list, the loaded one re-sorted.
    EXPECT_EQ(tc.process().serverpath.count(), 2);
    for (const char* m : {"m1", "m2"}) EXPECT_TRUE(tc.machine(m)->flagSet(cmMachine::ON_SERVERPATH)) << m;
}

// Follows one step through three cycles: held below its minimum, moved to the minimum list with
// three machines, and then started although it could have taken a fourth.
TEST(HoldAndDefer, StepOfTwoToFourCollectsMachinesAndStartsWhenNothingElseIsChosen) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {2, 4});
    cmStep* s = tc.step("m1.1.0");

    tc.cycle();   // one machine: below the minimum
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_TRUE(in_assigned_queue(p, s));
    EXPECT_FALSE(in_minimum_list(s));
    // Holding a machine for a step below its minimum takes a class slot but doesn't raise the
    // load.
    EXPECT_EQ(load_rises(tc, "m1"), 0);
    EXPECT_EQ(tc.runclass("m1")->count.getReal(), 1);   // the assignment's count

    tc.ready({"m2", "m3"});
    tc.cycle();   // the minimum on m2, one more machine on m3
    EXPECT_EQ(s->state, Step::IDLE);
    // Reaching the minimum moves the step from one container to the other; it must not be in both.
    EXPECT_FALSE(in_assigned_queue(p, s));
    EXPECT_TRUE(in_minimum_list(s));
    EXPECT_EQ(s->machine_names.size(), 3);
    // The loads rise here, while the step is still idle, and m1 rises too although it was assigned
    // a cycle earlier.
    for (const char* m : {"m1", "m2", "m3"}) EXPECT_EQ(load_rises(tc, m), 1) << m;

    tc.cycle();   // nothing else to choose: the step starts on its three machines
    ASSERT_EQ(s->state, Step::PENDING);
    EXPECT_FALSE(in_minimum_list(s));
    EXPECT_EQ(tc.starts(), 1);
    for (const char* m : {"m1", "m2", "m3"}) {
        SCOPED_TRACE(m);
        // Still 1: the rise came when the minimum was reached, and the start must not add a
        // second. The class count likewise passes from assignment to start without going to 2.
        EXPECT_EQ(load_rises(tc, m), 1);
        EXPECT_EQ(tc.runclass(m)->count.getReal(), 1);
        EXPECT_EQ(tc.machine(m)->tasks_running.getReal(), 1);
    }
}

TEST(HoldAndDefer, StepOfExactlyThreeStartsOnlyOnItsThirdMachine) {
    struct Case {
        const char* name;
        std::vector<const char*> machines;
        int state;
        bool assigned_queue;
        int rises;
    };
    const Case kCases[] = {
        {"two machines: held in the assigned queue", {"m1", "m2"}, Step::IDLE, true, 0},
        {"three machines: started, loads up once", {"m1", "m2", "m3"}, Step::PENDING, false, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        tc.ready(c.machines);
        tc.submitShaped("m1.1", {3, 3});
        cmStep* s = tc.step("m1.1.0");
        tc.cycle();
        // The second cycle shows that the result is stable: a held step stays held with its two
        // machines, and a started one doesn't raise the loads again.
        tc.cycle();
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(in_assigned_queue(tc.process(), s), c.assigned_queue);
        EXPECT_EQ(s->machine_names.size(), static_cast<int>(c.machines.size()));
        for (const char* m : c.machines) {
            EXPECT_EQ(load_rises(tc, m), c.rises) << m;
            EXPECT_EQ(tc.runclass(m)->count.getReal(), 1) << m;   // assignment or start, never both
        }
    }
}

TEST(HoldAndDefer, ExpiredHoldGivesBackTheAssignmentCountsOnly) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {2, 2});
    cmStep* s = tc.step("m1.1.0");
    tc.cycle();
    ASSERT_TRUE(in_assigned_queue(p, s));
    ASSERT_EQ(tc.runclass("m1")->count.getReal(), 1);
    // What the expiry of the hold does.
    {
        // Taking the step out of the queue and putting it back undoes its assignment. It is done
        // under the queue guard and the step's write lock, taken in that order.
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        p.dequeue_step(s);
        p.enqueue_step(s);
    }
    EXPECT_EQ(tc.runclass("m1")->count.getReal(), 0);
    // The step was held but not started, so no running task or step was counted. Zero here also
    // rules out a give-back that would push these counts below zero.
    EXPECT_EQ(tc.machine("m1")->tasks_running.getReal(), 0);
    EXPECT_EQ(tc.machine("m1")->steps_running.getReal(), 0);
    EXPECT_EQ(s->machine_names.size(), 0);
    // The assignment is recorded in two places, in the step's machine names and in its node's
    // machines, and both must be emptied.
    EXPECT_EQ(s->nodes.at(0)->machines.size(), 0);
    EXPECT_EQ(s->state, Step::IDLE);
}

TEST(HoldAndDefer, MachineLeavingTheServerListTakesBackTheStepsHeldOnIt) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1", "m2"});
    tc.submitShaped("m1.1", {3, 3});
    cmStep* s = tc.step("m1.1.0");
    // Taken before the cycle, so that the final comparison covers the references of both the
    // assignment and its removal.
    const int refs = s->display_ref();
    tc.cycle();
    ASSERT_TRUE(in_assigned_queue(p, s));
    ASSERT_EQ(s->machine_names.size(), 2);
    cmMachine* m = tc.machine("m1");
    {
        // The state change and the request to update the list are made under the machine's lock,
        // which is released before the pass below runs.
        MachineWriteGuard g(m, "test");
        m->set_startd_state("Down");
        m->update_serverpath();
    }
    EXPECT_EQ(p.update_serverpath_pass(), 1);
    EXPECT_FALSE(m->flagSet(cmMachine::ON_SERVERPATH));
    EXPECT_FALSE(in_assigned_queue(p, s));
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(s->machine_names.size(), 0);
    // The whole assignment is undone: m2 gets its slot back too, although it is still up, because
    // the step returns to the idle queue without machines.
    for (const char* name : {"m1", "m2"}) EXPECT_EQ(tc.runclass(name)->count.getReal(), 0) << name;
    EXPECT_EQ(s->display_ref(), refs) << "the scan's references are all given back";
}

TEST(HoldAndDefer, MachineGivenAStepInPassOneIsNotOfferedAnotherInPassZero) {
    SchedCluster tc;
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {});
    tc.submitShaped("m1.2", {});
    tc.cycle();
    EXPECT_EQ(tc.starts(), 1);
    EXPECT_EQ(tc.step("m1.2.0")->state, Step::IDLE);
    // The next cycle starts the second step on the same machine, so it was the rule of one offer
    // per cycle that held it back, not a lack of room.
    tc.cycle();
    EXPECT_EQ(tc.starts(), 2);
    EXPECT_EQ(tc.step("m1.2.0")->state, Step::PENDING);
}

TEST(HoldAndDefer, StepsThatDoNotMatchAreSkippedWithTheirReason) {
    struct Case {
        const char* name;
        SchedShape shape;
        int state;
        const char* text;
    };
    // The first row expects both the skip text and a start: false preferences turn the step away
    // in one pass, and the later pass takes it anyway. The other rows must end idle.
    const Case kCases[] = {
        {"preferences false everywhere: started in pass 0", {1, 1, "", "(Memory > 100000000)"}, Step::PENDING,
         "Requirements FALSE; step skipped"},
        {"requirements false", {1, 1, "(Memory > 100000000)"}, Step::IDLE, "\tRequirements FALSE; step skipped\n"},
        {"requirements undetermined", {1, 1, "(NoSuchVariable == 1)"}, Step::IDLE,
         "Requirements cannot yet be determined for step m1.1.0"},
        {"large_page = M without the memory algorithm", {1, 1, "", "", 2}, Step::IDLE,
         "Step m1.1.0 has specified large_page = M. Machine m1 can not be used for this step unless "
         "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        tc.ready({"m1"});
        tc.submitShaped("m1.1", c.shape);
        // Opened after the submission, so the captured text comes from the cycle.
        ScopedLogCapture cap(D_NEGOTIATE | 0x4000, 0);
        tc.cycle();
        EXPECT_EQ(tc.step("m1.1.0")->state, c.state);
        EXPECT_NE(cap.text().find(c.text), std::string::npos) << cap.text();
    }
}

// A scale-across step is left to the backfill scheduler: the default one
// neither starts it on this cluster's free machine nor leaves it without a
// word for qxq -s. Before, the start order named no cluster, the schedd
// refused it, and the step went back to idle every cycle.
TEST(HoldAndDefer, AScaleAcrossStepWaitsWithItsReason) {
    SchedCluster tc;
    tc.ready({"m1"});
    // The callback sets the flag on the step's variables; the shape itself is the default one, so
    // nothing else keeps the step off m1.
    tc.submitShaped("m1.1", {}, "bob", [](Step* s) { s->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS; });
    ScopedLogCapture cap(D_NEGOTIATE | 0x4000, 0);
    tc.cycle();
    tc.cycle();
    cmStep* s = tc.step("m1.1.0");
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(tc.starts(), 0);
    EXPECT_NE(cap.text().find("Step m1.1.0 is a scale-across step - step skipped"), std::string::npos) << cap.text();
    // This is the project's own string type, which is why it is converted before the comparison.
    string why;
    s->getMessages(why);
    // Compares the whole text, so after two cycles the message must be there once and not once per
    // cycle.
    EXPECT_EQ(std::string(why.c_str()),
              "This is a scale-across step: only the BACKFILL scheduler places it across clusters.\n");
}

// Each machine's START and each step's REQUIREMENTS answer for their own
// text, however many texts the thread evaluated before: cases run one after
// another, so a parse kept for one text must never stand in for another.
TEST(HoldAndDefer, EachStatementTextAnswersForItself) {
    struct Case {
        const char* name;
        const char* start_m1;
        const char* start_m2;
        const char* requirements;
        const char* machine;   // where the step starts, or null
    };
    // The order of the rows matters. Texts come back with other partners and other answers: the
    // last two rows share both START texts and differ only in the requirements, which decide
    // between no start and m2.
    const Case kCases[] = {
        {"m1 refuses, m2 takes it", "F", "T", "", "m2"},
        {"m1 takes it", "T", "F", "", "m1"},
        {"both refuse", "F", "F", "", nullptr},
        {"both accept, the step asks for too much", "T", "T", "(Memory > 100000000)", nullptr},
        {"both accept, the step asks for little", "T", "T", "(Memory >= 0)", "m1"},
        {"the same texts again", "F", "T", "(Memory > 100000000)", nullptr},
        {"and once more", "F", "T", "(Memory >= 0)", "m2"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cluster is new for each row but the thread is the same, so anything kept per thread
        // from an earlier row is still there.
        SchedCluster tc;
        tc.ready({"m1", "m2"});
        for (auto [name, text] : {std::pair{"m1", c.start_m1}, std::pair{"m2", c.start_m2}}) {
            cmMachine* m = tc.machine(name);
            MachineWriteGuard g(m, "test");
            m->runpolicy->start_expr = text;
        }
        tc.submitShaped("m1.1", {1, 1, c.requirements});
        tc.cycle();
        cmStep* s = tc.step("m1.1.0");
        if (c.machine == nullptr) {
            EXPECT_EQ(s->state, Step::IDLE);
            continue;
        }
        EXPECT_EQ(s->state, Step::PENDING);
        ASSERT_EQ(s->machine_names.size(), 1);
        EXPECT_STREQ(s->machine_names[0].c_str(), c.machine);
    }
}

TEST(HoldAndDefer, DeferStampsHoldBackRescansUntilTheIntervalPasses) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {1, 1, "(NoSuchVariable == 1)"});
    tc.cycle();
    RunClassRec* r = tc.runclass("m1");
    // An undetermined requirement may be settled later, so the scan leaves a defer stamp that
    // allows a new look after the interval.
    EXPECT_GT(p.scheduler->steps_considered, 0);
    EXPECT_NE(r->run_stamp, 0.0);
    EXPECT_NE(r->defer_stamp, 0);
    EXPECT_EQ(r->flags & RunClassRec::DEFERRED, 0);

    tc.cycle();   // the class was scanned without success: not looked at again
    // The count covers a single cycle: it was above zero before and is zero now, because the class
    // was passed over.
    EXPECT_EQ(p.scheduler->steps_considered, 0);

    // Moves the stamp into the past instead of waiting. With an interval of 60 seconds it would
    // lie 61 seconds back, just beyond the limit.
    r->defer_stamp = static_cast<int>(time(nullptr)) - p.rescan_queue_interval - 1;
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    tc.cycle();   // the defer time passed: every step is looked at again
    EXPECT_GT(p.scheduler->steps_considered, 0);
    EXPECT_NE(cap.text().find("Machine m1 class small defer time passed, will rescan all steps\n"), std::string::npos);
}

// The counterpart of the test above: here the requirement has a definite answer, false. The scan
// is still recorded in run_stamp, but there is nothing to wait for, so defer_stamp stays 0.
TEST(HoldAndDefer, FailureThatCannotGoAwaySetsNoDeferStamp) {
    SchedCluster tc;
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {1, 1, "(Memory > 100000000)"});
    tc.cycle();
    RunClassRec* r = tc.runclass("m1");
    EXPECT_NE(r->run_stamp, 0.0);
    EXPECT_EQ(r->defer_stamp, 0);
}

TEST(HoldAndDefer, LimitsStopStepsAndMarkThem) {
    struct Case {
        const char* name;
        std::function<void(cmStep*)> limit;
        unsigned mark;
        bool examined;
    };
    // The user and schedd limits are met while the step is being examined, so it gets a mark. The
    // class limit keeps the whole class from being scanned, so no step is considered.
    const Case kCases[] = {
        {"user maxjobs", [](cmStep* s) { s->user_rec->maxjobs = 0; }, cmStep::USER_MAXJOBS, true},
        {"schedd max_jobs_scheduled", [](cmStep* s) { s->schedd_machine->max_steps_scheduled = 0; },
         cmStep::SCHEDD_MAX_JOBS_SCHEDULED, true},
        {"class maxjobs: the class is busy", [](cmStep* s) { s->class_rec->maxjobs = 0; }, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        tc.ready({"m1", "m2"});
        tc.submitShaped("m1.1", {});
        cmStep* s = tc.step("m1.1.0");
        c.limit(s);
        tc.cycle();
        EXPECT_EQ(s->state, Step::IDLE);
        // For the class row the mark is 0 and this check holds whatever the flags are; the count
        // below is what tells that row apart.
        EXPECT_EQ(static_cast<unsigned>(s->flags) & c.mark, c.mark);
        EXPECT_EQ(tc.process().scheduler->steps_considered > 0, c.examined);
    }
}

TEST(HoldAndDefer, CycleEmptiesTheImmediateListAndReleasesItsReferences) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1"});
    // The impossible requirement keeps the step from starting, so that leaving the immediate list
    // is not merely a side effect of a start.
    tc.submitShaped("m1.1", {1, 1, "(Memory > 100000000)", "", 0, Step::IMMEDIATE});
    cmStep* s = tc.step("m1.1.0");
    ASSERT_EQ(p.immediate_steps_list.size(), 1u);
    // Taken while the step is on the immediate list, so the count includes the list's own
    // reference.
    const int refs = s->display_ref();
    tc.cycle();
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(p.immediate_steps_list.size(), 0u);
    EXPECT_EQ(s->display_ref(), refs - 1);
}

TEST(HoldAndDefer, OnlyACycleThatChoseSomethingPostsTheEvent) {
    SchedCluster tc;
    cm& p = tc.process();
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {});
    // Reads the event under its own lock and leaves it posted, so it has to be reset by hand
    // between the cycles.
    auto posted = [&] {
        WriteGuard g(p.negotiatorEvent.lock(), "test");
        return p.negotiatorEvent.is_posted() != 0;
    };
    // Clears whatever the setup may have posted, so that a posted event can only come from the
    // cycle below.
    p.negotiatorEvent.reset();
    tc.cycle();
    EXPECT_TRUE(posted());
    // Without this second reset the post of the first cycle would still be seen after the second,
    // which has no step left to choose.
    p.negotiatorEvent.reset();
    tc.cycle();
    EXPECT_FALSE(posted());
}

}  // namespace
