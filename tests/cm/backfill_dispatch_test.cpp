// Whole backfill cycles on the four-machine negotiator: starts, reasons, top dogs, the time limit and the cycle number.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/BackfillCycleHelpers.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillCycle.h"
#include "cm/MachineHeld.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::count;
using backfill_fixture::cycle;
using backfill_fixture::messagesOf;
using backfill_fixture::oneTaskEach;


bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How the messages of a step of one task per machine that cannot start now
// begin: its static reasons (here its minimum line only), then the cycle's.
std::string refusalHead(int machines) {
    return "Minimum initiators needed: 1 per machine, " + std::to_string(machines) +
           " total.\nNot enough resources to start now.\n";
}

// r1 holds m1..m3 for 100 s. One cycle starts s1 on m4; w (two machines)
// becomes the top dog at r1's end; w2 finds the one top dog allowed taken;
// "huge" (five machines) can never run and is told so. A second cycle,
// with every initiator taken, starts nothing more and keeps w the top dog.
TEST(BackfillDispatch, ACycleStartsWhatFitsAndTellsTheRestWhy) {
    BackfillCluster c("BACKFILL");
    c.running("r1", {"m1", "m2", "m3"}, 100);
    oneTaskEach(c, c.step("r1.0")->class_rec);
    cmStep* huge = c.idle("huge", 5)[0];
    cmStep* s1 = c.idle("s1", 1, 30)[0];
    cmStep* w = c.idle("w", 2)[0];
    cmStep* w2 = c.idle("w2", 2)[0];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        cycle(c);
        EXPECT_EQ(s1->state, Step::PENDING) << messagesOf(s1);
        ASSERT_EQ(s1->machine_names.size(), 1);
        EXPECT_STREQ(s1->machine_names[0].c_str(), "m4");
        EXPECT_EQ(c.process().scheduler->steps_started, round == 0 ? 1 : 0);
        const std::string top = messagesOf(w), second = messagesOf(w2), why = messagesOf(huge);
        EXPECT_EQ(w->state, Step::IDLE);
        // The step's static reasons come first, then what this cycle found.
        EXPECT_EQ(top.rfind(refusalHead(2), 0), 0u) << top;
        EXPECT_TRUE(endsWith(top, "This step is a top-dog.\n")) << top;
        EXPECT_EQ(w2->state, Step::IDLE);
        EXPECT_TRUE(endsWith(second, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"))
            << second;
        // Once no machine has a free initiator the cycle says so without a search.
        EXPECT_EQ(second.find("Not enough resources for this step to be backfilled.\n") != std::string::npos, round == 0)
            << second;
        EXPECT_EQ(huge->state, Step::IDLE);
        EXPECT_EQ(why.rfind(refusalHead(5), 0), 0u) << why;
        EXPECT_NE(why.find("Not enough resources for this step as top-dog.\n"), std::string::npos) << why;
        EXPECT_NE(why.find("available = 4, needed = 5"), std::string::npos) << why;
        // Each decision hands its step its own schedule result: the cluster-wide
        // shortfall, or only the screening when the cycle refused the step early.
        ASSERT_NE(huge->schedule_result, nullptr);
        EXPECT_EQ(huge->schedule_result->phase, 1);
        bool short_of_machines = false;
        std::string results;
        for (const StepScheduleRecord::Result& r : huge->schedule_result->global) {
            results += std::to_string(r.number) + " " + r.text.c_str();
            short_of_machines = short_of_machines || (r.number == 714 && r.text.find("to start step huge.0") >= 0 &&
                                                      r.text.find("needed = 5") >= 0);
        }
        EXPECT_TRUE(short_of_machines) << results;
        ASSERT_NE(w2->schedule_result, nullptr);
        EXPECT_EQ(w2->schedule_result->phase, round == 0 ? 1 : 0);
        if (round == 1) {
            EXPECT_TRUE(w2->schedule_result->global.empty());
        }
    }
}

// A limit of 0 is no limit: every queue is walked and no step is left
// out. A negative one (which the configuration refuses) is no limit either,
// warned about once.
// r1 holds m1..m3; w and w2 want two machines each and wait. The class
// allows no top dog, then one: each cycle's refusal names the class's limit
// of that cycle, after the texts of a step that could not be backfilled.
TEST(BackfillDispatch, AClassTopDogLimitRefusalNamesTheLimitOfItsCycle) {
    BackfillCluster c("BACKFILL");
    c.running("r1", {"m1", "m2", "m3"}, 100);
    ClassRec* cls = c.step("r1.0")->class_rec;
    oneTaskEach(c, cls);
    c.process().scheduler->max_top_dogs = 5;
    cmStep* w = c.idle("w", 2)[0];
    cmStep* w2 = c.idle("w2", 2)[0];
    const std::string name = cls->className();
    for (int limit = 0; limit < 2; ++limit) {
        SCOPED_TRACE(limit);
        cls->max_top_dogs = limit;
        cycle(c);
        const std::string text = "This step can not become a top-dog. MAX_TOP_DOGS limit of " + std::to_string(limit) +
                                 " reached for class \"" + name + "\".\n";
        const std::string first = messagesOf(w), second = messagesOf(w2);
        EXPECT_EQ(second.rfind(refusalHead(2), 0), 0u) << second;
        EXPECT_TRUE(endsWith(second, "Not enough resources for this step to be backfilled.\n" + text)) << second;
        if (limit == 0)
            EXPECT_TRUE(endsWith(first, text)) << first;
        else
            EXPECT_TRUE(endsWith(first, "This step is a top-dog.\n")) << first;
    }
}

TEST(BackfillDispatch, ACycleTimeLimitOfZeroOrBelowIsNoLimit) {
    for (const char* limit : {"", "NEGOTIATOR_CYCLE_TIME_LIMIT = 0"}) {
        SCOPED_TRACE(limit);
        BackfillCluster c(("BACKFILL\n" + std::string(limit)).c_str());
        cmStep* s1 = c.idle("s1", 1)[0];
        ScopedLogCapture cap;
        cycle(c);
        cmStep* s2 = c.idle("s2", 1)[0];
        cycle(c);
        EXPECT_EQ(s1->state, Step::PENDING);
        EXPECT_EQ(s2->state, Step::PENDING);
        const std::string log = cap.text();
        EXPECT_EQ(log.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"), std::string::npos);
        EXPECT_EQ(log.find("NEGOTIATOR_CYCLE_TIME_LIMIT is set to"), std::string::npos);
    }
    ScopedLogCapture cap;
    EXPECT_EQ(BackfillCycle::deadlineFor(1000, -1), 0);
    EXPECT_EQ(BackfillCycle::deadlineFor(1000, -5), 0);
    EXPECT_LE(count(cap.text(), "is below 0 and is taken as no limit"), 1);
    EXPECT_EQ(BackfillCycle::deadlineFor(1000, 30), 1030);
    EXPECT_EQ(BackfillCycle::deadlineFor(LONG_MAX - 5, 30), LONG_MAX);
}

// The cycle number goes up by one a cycle and wraps to 0 instead of
// going negative.
TEST(BackfillDispatch, TheCycleNumberWrapsToZero) {
    BackfillCluster c("BACKFILL");
    for (int from : {7, INT_MAX}) {
        SCOPED_TRACE(from);
        c.process().dispatch_cycle_number = from;
        cycle(c);
        EXPECT_EQ(c.process().dispatch_cycle_number, from == INT_MAX ? 0 : from + 1);
    }
}

// A fastpath job that arrives while the global wait queue is walked is
// decided before the next waiting step; the step its arrival stopped is
// decided again right after it.
TEST(BackfillDispatch, AFastpathArrivalIsDecidedFirst) {
    BackfillCluster c("BACKFILL", "fast: type = class\n    fastpath = true\n");
    (void)c.idle("g1", 1);
    (void)c.idle("g2", 1);
    StepSpec spec;
    spec.job_class = "fast";
    cmJob* job = BackfillCluster::makeJob("f", {spec});
    std::vector<uint8_t> bytes = BackfillCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(c.receive(bytes, got), 0);
    {
        WriteGuard g(c.process().new_jobs_list_lock, "AFastpathArrivalIsDecidedFirst");
        got.hand_over(c.process().new_jobs_list);
    }
    ASSERT_TRUE(c.process().fastpath_arrived);
    ScopedLogCapture cap;
    cycle(c);
    const std::string log = cap.text();
    std::vector<std::string> order;
    const std::string head = "BF PR: do_dispatching considering ";
    for (size_t p = log.find(head); p != std::string::npos; p = log.find(head, p + 1))
        order.push_back(log.substr(p + head.size(), log.find('\n', p) - p - head.size()));
    EXPECT_EQ(order, (std::vector<std::string>{"g1.0", "f.0", "g1.0", "g2.0"}));
    EXPECT_NE(log.find("FASTPATH: do_dispatching() interrupted in location 1"), std::string::npos);
    EXPECT_FALSE(c.process().fastpath_arrived);
}
