// Coscheduled jobs in whole backfill cycles on the four-machine negotiator: planned, started and refused as one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cm/BackfillCycleHelpers.h"
#include "cm/PreemptFixture.h"
#include "cm/protocol/StepReports.h"
#include "cm/MachineHeld.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"
#include "log/Printer.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::count;
using backfill_fixture::cycle;
using backfill_fixture::messagesOf;
using backfill_fixture::oneTaskEach;


// Three coscheduled steps of one machine each: with the machines they need
// free, one cycle starts all three on three machines; with r1 holding two
// machines the job cannot fit whole, none of its steps starts, all three
// are planned at r1's end on one space, and a short step fills in.
TEST(BackfillCoscheduled, AJobStartsWholeOrWaitsWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> held;   // machines r1 runs on for 100 s
        bool starts;
    };
    const Case kCases[] = {
        {"three free machines", {"m4"}, true},
        {"two free machines", {"m3", "m4"}, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        c.running("r1", k.held, 100);
        oneTaskEach(c, c.step("r1.0")->class_rec);
        std::vector<cmStep*> job = c.idle("co", 1, 3600, 3, SV_COSCHEDULE);
        cmStep* filler = c.idle("fill", 1, 30)[0];
        ScopedLogCapture cap;
        cycle(c);
        std::set<std::string> machines;
        for (cmStep* s : job) {
            SCOPED_TRACE(s->id.c_str());
            EXPECT_EQ(s->state, k.starts ? Step::PENDING : Step::IDLE) << messagesOf(s);
            if (k.starts) {
                ASSERT_EQ(s->machine_names.size(), 1);
                machines.insert(s->machine_names[0].c_str());
            } else {
                EXPECT_NE(messagesOf(s).find("This coschedule step is a top-dog.\n"), std::string::npos)
                    << messagesOf(s);
            }
        }
        if (k.starts) {
            EXPECT_EQ(machines.size(), 3u);
            EXPECT_EQ(machines.count("m4"), 0u);
            EXPECT_EQ(c.process().scheduler->steps_started, 3);
        } else {
            // The job is planned once, at r1's end.
            const std::string log = cap.text();
            const std::string planned = "BF PR: TopDog = co.0, now = ";
            EXPECT_EQ(count(log, planned), 1) << log;
            EXPECT_NE(log.find("future = " + std::to_string(c.now + 105), log.find(planned)), std::string::npos)
                << log;
            EXPECT_EQ(filler->state, Step::PENDING) << messagesOf(filler);
        }
        // A second cycle leaves a whole job alone: nothing more starts, nothing is refused.
        cycle(c);
        for (cmStep* s : job) EXPECT_EQ(s->state, k.starts ? Step::PENDING : Step::IDLE) << s->id.c_str();
        EXPECT_EQ(cap.text().find("Lock precondition violated"), std::string::npos);
    }
}

// A start is checked for the whole job before any step starts: when the
// machine planned for the third step has left the server list, the start of
// the first step starts none of the three and drops every step's plan.
TEST(BackfillCoscheduled, AStartRefusedForOneStepStartsNone) {
    BackfillCluster c("BACKFILL");
    cycle(c);   // the cycle's start is in place from its first run
    std::vector<cmStep*> job = c.idle("co", 1, 3600, 3, SV_COSCHEDULE);
    {
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        Ref<Accumulator> acc = Ref<Accumulator>::adopt(c.probe.schedule_step(job[0], 0), "test");
        ASSERT_TRUE(acc);
        c.plan.virtual_assign_step(job[0], acc.get());
    }
    ASSERT_EQ(job[2]->run_mach[0], c.machine("m3"));
    c.machine("m3")->clearFlag(cmMachine::ON_SERVERPATH);
    {
        WriteGuard sp(c.process().serverpath.lock, "test");   // the locks of a cycle, in its order
        UpdateQueuesGuard q("test");
        WriteGuard cg(JobStartPreemptCollection::theInstance()->lock, "test");
        StepWriteGuard g(job[0], "test", __LINE__);
        PreemptCollection::instance().addStartingCMStep(job[0]);
    }
    c.machine("m3")->setFlag(cmMachine::ON_SERVERPATH);
    for (cmStep* s : job) {
        SCOPED_TRACE(s->id.c_str());
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(s->nodes.at(0)->machines.count, 0) << "the plan is dropped";
    }
    EXPECT_EQ(c.process().scheduler->steps_started, 0);
}

// co runs on m3 and m4 and gives way whole to b; once b has ended, one
// cycle resumes both of co's steps, not one a cycle.
TEST(BackfillCoscheduled, ASuspendedJobResumesWhole) {
    preempt_fixture::PreemptCluster c(1, 0, 2);
    std::vector<cmStep*> co = c.runningCoscheduled("co", {"m3", "m4"});
    for (cmStep* r : c.runners) r->preemptable = 0;
    cmStep* b = c.preemptor("b");
    c.cycle();
    for (cmStep* s : co) c.reportOf<JobPreemptedInboundTransaction>(98, s);
    ASSERT_EQ(b->state, Step::PENDING);
    c.reportOf<JobStartedCommand>(9, b, {b->dispatch_time});
    c.reportOf<JobCompletedCommand>(10, b, {b->dispatch_time, 0});
    ASSERT_EQ(b->state, Step::COMPLETED);
    const int orders = TestCluster::sent_count(96);
    c.cycle();
    for (cmStep* s : co) EXPECT_EQ(s->state, Step::RESUME_PENDING) << s->id.c_str();
    EXPECT_EQ(TestCluster::sent_count(96) - orders, 2) << "one resume order for each step";
}
