// The schedd's step reports: read and answered on the listener side, applied by the dispatch side.
#include <gtest/gtest.h>

#include "cm/ProtoExchange.h"
#include "cm/process/cm.h"
#include "log/Printer.h"

using proto::ProtoCluster;
using proto::report;
using proto::run;

namespace {

// Lets a case row spell an unknown connection as a null name, which is passed on as a null machine
// and not looked up.
Machine* peer(ProtoCluster& tc, const char* name) { return name ? tc.machine(name) : nullptr; }

// m1.1's step started on m2 and reported running by the schedd of m1.
cmStep* running(ProtoCluster& tc) {
    cmStep* s = tc.started("m1.1");
    if (s == nullptr) return nullptr;
    // The report must repeat the step's own dispatch time; one that differs is answered but
    // ignored, and the step would stay Pending.
    run<JobStartedCommand>(9, tc.machine("m1"), report("m1.1.0", {s->dispatch_time}));
    // The handler only queues the change; the step becomes Running in this call, so callers get it
    // with nothing left to apply.
    tc.process().processPendingWork();
    return s;
}

}  // namespace

TEST(ProtoReports, StartingStartedCompletedMoveTheStepThroughItsRun) {
    ProtoCluster tc;
    cmStep* s = tc.started("m1.1");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state, Step::PENDING);
    // The dispatch time identifies this start, and both the started and the completed report carry
    // it. The field itself is 0 once the step has completed.
    const int dispatch = s->dispatch_time;
    cm& p = tc.process();

    // A starting report holds the step id alone, so unlike the two reports after it there is no
    // dispatch time to compare.
    EXPECT_EQ(run<JobStartingInboundTransaction>(114, peer(tc, "m1"), report("m1.1.0", {})).first(), 1);
    EXPECT_EQ(s->reported_state, Step::STARTING);
    EXPECT_EQ(s->state, Step::PENDING) << "the listener changes no state";
    EXPECT_EQ(p.pendingStatusUpdates(), 1);
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::STARTING);

    EXPECT_EQ(run<JobStartedCommand>(9, peer(tc, "m1"), report("m1.1.0", {dispatch})).first(), 1);
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::RUNNING);
    EXPECT_EQ(tc.machine("m2")->running_steps.count(), 1);

    // The second integer is the exit status: 3 << 8 is 768, which is how a POSIX wait status holds
    // exit code 3. It has to arrive unshifted in both fields checked below.
    EXPECT_EQ(run<JobCompletedCommand>(10, peer(tc, "m1"), report("m1.1.0", {dispatch, 3 << 8})).first(), 1);
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::COMPLETED);
    EXPECT_EQ(s->exit_status, 3 << 8);
    EXPECT_EQ(s->completion_code, 3 << 8) << "what the query shows and the dependents test";
    EXPECT_EQ(s->dispatch_time, 0);
    EXPECT_EQ(tc.machine("m2")->running_steps.count(), 0);
}

// Every refusal leaves the step as it was; a report read whole is answered 1
// even when it is then ignored, one cut short or from a wrong peer is not.
TEST(ProtoReports, RefusedReportsChangeNothing) {
    struct Case {
        const char* name;
        const char* peer;   // null: no known machine
        const char* step;
        // Added to the step's real dispatch time: -5 names a start before the current one, while 0
        // matches exactly, so those cases are refused for another reason.
        int dispatch_delta;
        bool cut_short;
        bool answered;
    };
    const Case kCases[] = {
        {"peer runs no schedd", "m2", "m1.1.0", 0, false, false},
        {"no known peer", nullptr, "m1.1.0", 0, false, false},
        {"unknown step", "m1", "m1.9.0", 0, false, true},
        {"dispatch time of an earlier start", "m1", "m1.1.0", -5, false, true},
        {"stream ends after the step id", "m1", "m1.1.0", 0, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cmStep* s = tc.started("m1.1");
        ASSERT_NE(s, nullptr);
        ScopedLogCapture cap(D_ALWAYS, 0);
        // The cut-short body stops after the step id, where the handler still expects the dispatch
        // time.
        std::vector<uint8_t> body =
            c.cut_short ? report(c.step, {}) : report(c.step, {s->dispatch_time + c.dispatch_delta});
        proto::Answer a = run<JobStartedCommand>(9, peer(tc, c.peer), body);
        EXPECT_EQ(a.first().has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ(*a.first(), 1);
        }
        // Checked before processPendingWork, which would empty the queue and hide an update that a
        // refused report had left there.
        EXPECT_EQ(tc.process().pendingStatusUpdates(), 0);
        tc.process().processPendingWork();
        EXPECT_EQ(s->state, Step::PENDING);
        // The listener writes this field before any dispatch work, so it would betray a report
        // that was refused too late.
        EXPECT_EQ(s->reported_state, Step::PENDING);
    }
}

TEST(ProtoReports, RepeatedStartReportIsRefusedAndAbsentCompletionCodeBecomes1000) {
    ProtoCluster tc;
    cmStep* s = running(tc);
    ASSERT_NE(s, nullptr);
    const int dispatch = s->dispatch_time;
    cm& p = tc.process();
    ASSERT_EQ(s->state, Step::RUNNING);
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        // The dispatch time is the right one, so it is the step's state that refuses this report:
        // the step is Running and no longer pending. The answer is still 1, since the record was
        // read whole.
        EXPECT_EQ(run<JobStartedCommand>(9, tc.machine("m1"), report("m1.1.0", {dispatch})).first(), 1);
        EXPECT_NE(cap.text().find("Step m1.1.0 not found in pending queue by JobStarted command."), std::string::npos);
    }
    EXPECT_EQ(p.pendingStatusUpdates(), 0);
    // With no second integer the report gives no exit status, and the step ends with 1000 in its
    // place.
    run<JobCompletedCommand>(10, tc.machine("m1"), report("m1.1.0", {dispatch}));
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::COMPLETED);
    EXPECT_EQ(s->exit_status, 1000);
}

TEST(ProtoReports, RejectionReturnsTheStepToIdleAndRemembersTheMachine) {
    struct Case {
        const char* name;
        const char* machine;   // as the report names it
    };
    // The step runs on m2 alone, so a name that is not one of its machines falls back to m2; the
    // three cases end with the same single entry.
    const Case kCases[] = {
        {"an assigned machine", "m2"},
        {"a machine the step does not use: its first machine", "m3"},
        {"an unknown machine: its only machine", "nowhere"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cmStep* s = tc.started("m1.1");
        run<JobRejectedCommand>(11, tc.machine("m1"), report("m1.1.0", {s->dispatch_time}, {c.machine}));
        tc.process().processPendingWork();
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(s->dispatch_time, 0);
        ASSERT_EQ(s->rejected_machines.count, 1);
        // A null cursor makes next() start at the head of the list; the count asserted above
        // ensures there is an entry to read.
        UiLink<RejectedStepMach>* cur = nullptr;
        RejectedStepMach* r = s->rejected_machines.next(cur);
        EXPECT_STREQ(r->machine->name().c_str(), "m2");
    }
}

TEST(ProtoReports, VacateWithHoldHoldsTheStepAndTellsItsSchedd) {
    ProtoCluster tc;
    cmStep* s = running(tc);
    ASSERT_NE(s, nullptr);
    const int dispatch = s->dispatch_time;
    cm& p = tc.process();
    // The integer after the dispatch time asks for the hold: with 1 the step leaves its machines
    // and goes to Hold.
    EXPECT_EQ(run<JobVacatedCommand>(12, tc.machine("m1"), report("m1.1.0", {dispatch, 1})).first(), 1);
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::HOLD) << "back from its machines, and held";
    EXPECT_EQ(tc.machine("m2")->running_steps.count(), 0);
    EXPECT_NE(s->flags & Step::USER_HOLD, 0);
    EXPECT_NE(s->hold_start_time, 0);
    EXPECT_EQ(TestCluster::sent_count(4), 1);
    EXPECT_FALSE(protocol::hold_and_vacate(s)) << "the mark is spent once applied";
}

// A schedd that holds a step it could not start may say why; the step then
// carries the reason.
TEST(ProtoReports, VacateWithHoldAndAReasonGivesTheStepItsReason) {
    ProtoCluster tc;
    cmStep* s = tc.started("m1.1");
    const int dispatch = s->dispatch_time;
    cm& p = tc.process();
    // The step gets only as far as Starting, so the vacate that follows meets a step that was
    // never reported running.
    run<JobStartingInboundTransaction>(114, tc.machine("m1"), report("m1.1.0", {}));
    p.processPendingWork();
    const std::string why = "The step cannot start: cannot enter the initial directory /nope";
    // The reason travels as a string after the two integers; the previous test sends none, so it
    // is optional.
    EXPECT_EQ(run<JobVacatedCommand>(12, tc.machine("m1"), report("m1.1.0", {dispatch, 1}, {why})).first(), 1);
    p.processPendingWork();
    EXPECT_EQ(s->state, Step::HOLD);
    string messages;
    s->getMessages(messages);
    EXPECT_STREQ(messages.c_str(), why.c_str());
}

TEST(ProtoReports, RemovalEndsRemovedOrCanceled) {
    struct Case {
        const char* name;
        int before;
        int after;
    };
    const Case kCases[] = {
        {"running", Step::RUNNING, Step::REMOVED},
        {"remove pending", Step::REMOVE_PENDING, Step::CANCELED},
        {"completed", Step::COMPLETED, Step::COMPLETED},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cmStep* s = running(tc);
        ASSERT_NE(s, nullptr);
        cm& p = tc.process();
        // The helper already leaves the step Running, so only the other two states have to be
        // forced.
        if (c.before != Step::RUNNING) {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            // The queue a step belongs in follows from its state, so it is taken out under the old
            // state and filed again under the new one. Both guards are released at the end of this
            // block, before the report is handled.
            p.dequeue_step(s);
            cmStep::change_state(s, c.before);
            p.enqueue_step(s);
        }
        run<JobRemovedCommand>(8, tc.machine("m1"), report("m1.1.0", {0}));
        p.processPendingWork();
        EXPECT_EQ(s->state, c.after);
    }
}

// The end of an immediate step's run takes it off the immediate list and
// gives back the list's reference: afterwards it holds as many references
// as an ordinary step that ran the same way.
TEST(ProtoReports, EndOfAnImmediateRunReleasesTheListsReference) {
    ProtoCluster tc;
    cm& p = tc.process();
    std::vector<cmStep*> steps;
    // The ordinary step runs first and becomes steps[0], the yardstick for the immediate one in
    // steps[1]. The cast gives both list elements the type int, which the braced list needs.
    for (int flags : {0, static_cast<int>(Step::IMMEDIATE)}) {
        std::string job = flags ? "m1.2" : "m1.1";
        StepSpec spec;
        spec.machines = {"m2"};
        spec.flags = flags;
        tc.submit(job, {spec});
        cmStep* s = tc.step(job + ".0");
        ASSERT_NE(s, nullptr);
        {
            UpdateQueuesGuard q("EndOfAnImmediateRun");
            StepWriteGuard g(s, "EndOfAnImmediateRun", __LINE__);
            // Started directly under the queue and step guards, so both steps take the same path
            // whatever their flags.
            p.start_step(s);
        }
        const int dispatch = s->dispatch_time;
        EXPECT_EQ(run<JobStartedCommand>(9, peer(tc, "m1"), report(job + ".0", {dispatch})).first(), 1);
        p.processPendingWork();
        EXPECT_EQ(run<JobCompletedCommand>(10, peer(tc, "m1"), report(job + ".0", {dispatch, 0})).first(), 1);
        p.processPendingWork();
        EXPECT_EQ(s->state, Step::COMPLETED);
        // Plain pointers add no reference of their own, so the counts compared at the end are not
        // disturbed by this vector.
        steps.push_back(s);
    }
    for (const Ref<cmStep>& s : p.immediate_steps_list) EXPECT_NE(s.get(), steps[1]);
    // Compared with the ordinary step and not with a fixed number, so the test holds however many
    // references a completed step keeps; one left by the immediate list would make the first count
    // larger.
    EXPECT_EQ(steps[1]->display_ref(), steps[0]->display_ref());
}
