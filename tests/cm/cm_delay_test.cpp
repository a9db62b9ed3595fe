// The time-delay queues when their entries fall due, and the machine monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/process/cm.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

namespace {

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

bool posted(cm& p) {
    WriteGuard g(p.negotiatorEvent.lock(), "test");
    return p.negotiatorEvent.is_posted();
}

}  // namespace

TEST(CmInactiveQueue, NextWait) {
    struct Case {
        const char* name;
        bool has_first;
        int32_t first, now;
        int wait;
    };
    const Case kCases[] = {
        {"empty", false, 0, 100, 86400000},
        {"one second ahead", true, 101, 100, 1000},
        {"a day ahead", true, 86500, 100, 86400000},
        {"more than a day", true, 86501, 100, 86400000},
        {"already past", true, 50, 100, 1},
        // Regression: due in this very second aborted the negotiator.
        {"due this second", true, 100, 100, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InactiveQueue::next_wait_ms(c.has_first, c.first, c.now), c.wait);
    }
}

// A finished job waits its time in the inactive queue; then its steps are
// terminated and the job leaves "jobpath". The wait is long, so that only
// the test's clock, not the live timer, makes the job due.
TEST(CmInactiveQueue, DueJobsAreTerminated) {
    TestCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 3600\n");
    cm& p = tc.process();
    StepSpec done;
    done.state = Step::COMPLETED;
    tc.submit("m1.1", {done});
    ASSERT_EQ(p.inactivequeue.count(), 1);
    string id("m1.1");
    cmJob* job = p.jobpath.find(&id);
    ASSERT_NE(job, nullptr);
    const auto stamp = static_cast<int32_t>(job->inactive_stamp.tv_sec);
    job->rel_ref(nullptr);
    // The live timer may take the job as soon as the clock says it is due:
    // the capture is in place first, and either thread's processing counts.
    ScopedLogCapture cap(D_QUEUES, 0);
    InactiveQueue::fixed_now = stamp;
    {
        WriteGuard g(p.inactivequeue.timer_lock(), "test");
        p.inactivequeue.IntervalAction();
    }
    // When the live timer took the job, it may still be terminating it: it
    // does so under "Update Queues", which is free again once it is done.
    { UpdateQueuesGuard done("test"); }
    EXPECT_TRUE(has(cap.text(), "Terminating job m1.1\n")) << cap.text();
    EXPECT_EQ(p.inactivequeue.count(), 0);
    EXPECT_EQ(tc.step("m1.1.0"), nullptr);
    EXPECT_EQ(p.jobpath.count(), 0);
}

// Regression: jobs finishing while the queue's timer works, due in the
// second the timer looks again, aborted the negotiator. On the live timer
// every one of them is terminated.
TEST(CmInactiveQueue, JobsFinishingWhileTheTimerRunsAreAllTerminated) {
    TestCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    cm& p = tc.process();
    StepSpec done;
    done.state = Step::COMPLETED;
    const int kJobs = 5000;
    for (int i = 1; i <= kJobs; ++i) tc.submit("m1." + std::to_string(i), {done});
    for (int i = 0; i < 500 && (p.inactivequeue.count() > 0 || p.jobpath.count() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.inactivequeue.count(), 0);
    EXPECT_EQ(p.jobpath.count(), 0);
}

TEST(CmAssignedQueue, ExpiryRequestsACycleOnlyWithAPeriod) {
    struct Case {
        const char* name;
        const char* keywords;
        bool post;
    };
    const Case kCases[] = {{"period 60", "NEGOTIATOR_INTERVAL = 60\n", true}, {"period 0", "NEGOTIATOR_INTERVAL = 0\n", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc(c.keywords);
        cm& p = tc.process();
        tc.submit("m1.1", {StepSpec{}});
        cmStep* s = tc.step("m1.1.0");
        p.negotiatorEvent.reset();
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        // The step is not in the queue any more: the request comes all the same.
        p.assignedqueue.process(s);
        EXPECT_TRUE(has(cap.text(), "AssignedQueue::process requests NEGOTIATOR CYCLE\n"));
        EXPECT_EQ(posted(p), c.post);
    }
}

TEST(CmDeferredQueue, DueStepIsReleasedAndAdmitted) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec later;
    later.start_date = static_cast<int>(::time(nullptr)) + 3600;
    tc.submit("m1.1", {later});
    cmStep* s = tc.step("m1.1.0");
    ASSERT_EQ(s->state, Step::DEFERRED);
    ASSERT_EQ(p.deferredqueue.count(), 1);
    // Its time has come (the only entry, so its place stays right).
    s->stepVars()->start_date = static_cast<int>(::time(nullptr)) - 1;
    ScopedLogCapture cap(D_ALWAYS | D_QUEUES, 0);
    p.deferredqueue.process(s);
    EXPECT_TRUE(has(cap.text(), "Released step m1.1.0\n")) << cap.text();
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_NE(s->step_flags & cmStep::QUEUED_STEP, 0u);
    EXPECT_EQ(p.deferredqueue.count(), 0);
    EXPECT_EQ(p.globalwaitpath.count(), 1);
}

TEST(CmRejectQueue, RunningStepIsForgottenWithoutARescan) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 60\n");
    cm& p = tc.process();
    StepSpec running;
    running.state = Step::RUNNING;
    running.machines = {"m2"};
    tc.submit("m1.1", {running});
    cmStep* s = tc.step("m1.1.0");
    auto* pair = new RejectedStepMach(s, tc.machine("m3"));
    pair->get_ref(nullptr);
    ASSERT_NE(p.rejectqueue.enqueue(pair), 0);
    s->rejected_machines.insert_first(pair);
    pair->rel_ref(nullptr);
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    p.rejectqueue.process(pair);
    EXPECT_EQ(p.rejectqueue.count(), 0);
    EXPECT_EQ(s->rejected_machines.count, 0);
    EXPECT_FALSE(has(cap.text(), "RejectQueue::process requests NEGOTIATOR CYCLE"));
    EXPECT_FALSE(posted(p));
}

TEST(CmWallClock, ExpirySendsTheStepLimitToTheStartd) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec running;
    running.state = Step::RUNNING;
    running.machines = {"m3"};
    running.soft_limit = 3600;
    running.dispatch_time = static_cast<int>(::time(nullptr));
    tc.submit("m1.1", {running});
    cmStep* s = tc.step("m1.1.0");
    // Filed by its state when it arrived, with its end times an hour ahead
    // (so the queues' own timers leave it alone): its expiry is run here.
    ASSERT_EQ(p.wallclockhardqueue.count(), 1);
    ASSERT_EQ(p.wallclocksoftqueue.count(), 1);
    p.wallclockhardqueue.process(s);
    p.wallclocksoftqueue.process(s);
    std::vector<int> kinds;
    for (const SentTransaction& t : TestCluster::sent())
        if (t.number == 90) {
            EXPECT_EQ(t.machine, "m3");
            EXPECT_EQ(t.daemon, DaemonKind::Startd);
            kinds.push_back(static_cast<StepLimitOutboundTransaction*>(t.t)->kind);
        }
    EXPECT_EQ(kinds, (std::vector<int>{2, 3}));
    // The step's state is not changed here.
    EXPECT_EQ(s->state, Step::RUNNING);
}

// m2 runs a step and then goes silent: the first pass marks it down and
// files it; the next pass tells the step's schedd.
TEST(CmMachineMonitor, SilentMachineIsMarkedDownAndReported) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec running;
    running.state = Step::RUNNING;
    running.machines = {"m2"};
    tc.submit("m1.1", {running});
    cmMachine* m2 = tc.machine("m2");
    m2->down_count = 0;
    int now = static_cast<int>(::time(nullptr));
    m2->last_update = now - 301;
    ScopedLogCapture cap(D_ALWAYS, 0);
    p.monitor_machines(300);
    EXPECT_TRUE(has(cap.text(), "cm_machine m2 down\n")) << cap.text();
    EXPECT_FALSE(m2->flagSet(cmMachine::STARTD_AVAIL));
    EXPECT_EQ(p.machine_down_list.count, 1);
    EXPECT_EQ(TestCluster::sent_count(2), 0);
    p.monitor_machines(300);
    EXPECT_EQ(p.machine_down_list.count, 0);
    EXPECT_EQ(TestCluster::sent_count(2), 1);
    EXPECT_TRUE(m2->flagSet(cmMachine::VERIFY_STARTD));
    EXPECT_EQ(tc.step("m1.1.0")->down_machines.size(), 0);
}

// Regression: a step on m2 and m3 (filed under m2, its first machine) whose
// machines both go silent got a notice naming m2 only, or none for m3. Now
// both are marked down and one notice names both.
TEST(CmMachineMonitor, StepOnTwoSilentMachinesGetsOneNoticeNamingBoth) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec running;
    running.state = Step::RUNNING;
    running.machines = {"m2", "m3"};
    tc.submit("m1.1", {running});
    const int now = static_cast<int>(::time(nullptr));
    for (const char* name : {"m2", "m3"}) {
        tc.machine(name)->down_count = 0;
        tc.machine(name)->last_update = now - 301;
    }
    p.monitor_machines(300);
    EXPECT_EQ(p.machine_down_list.count, 2);
    p.monitor_machines(300);
    std::vector<std::string> notices;
    for (const SentTransaction& t : TestCluster::sent()) {
        if (t.number != 2) continue;
        std::string names;
        const Vector<string>& listed = static_cast<MachineDownCommand*>(t.t)->names;
        for (int i = 0; i < listed.size(); ++i) names += std::string(listed[i].c_str()) + " ";
        notices.push_back(names);
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"m2 m3 "}));
}

TEST(CmMachineMonitor, ExactlyTheIntervalIsNotStale) {
    TestCluster tc;
    cm& p = tc.process();
    cmMachine* m3 = tc.machine("m3");
    m3->last_update = static_cast<int>(::time(nullptr)) - 300;
    p.monitor_machines(300);
    EXPECT_TRUE(m3->flagSet(cmMachine::STARTD_AVAIL));
}

TEST(CmMachineMonitor, VerificationTwoPassesAfterAMismatch) {
    TestCluster tc;
    cm& p = tc.process();
    cmMachine* m4 = tc.machine("m4");
    m4->setFlag(cmMachine::INITIATORS_UNACCOUNTED);
    p.monitor_machines(300);
    EXPECT_TRUE(m4->flagSet(cmMachine::INITIATORS_UNACCOUNTED_SEEN));
    EXPECT_EQ(TestCluster::sent_count(50), 0);
    p.monitor_machines(300);
    EXPECT_EQ(TestCluster::sent_count(50), 1);
    EXPECT_FALSE(m4->flagSet(cmMachine::INITIATORS_UNACCOUNTED_SEEN));
}

TEST(CmStatusFanOut, StopsAtTheFirstRefusal) {
    TestCluster tc;
    cm& p = tc.process();
    static int calls;
    calls = 0;
    auto count_and_refuse_second = [](cmMachine*, void*) { return ++calls == 2 ? 0 : 1; };
    // Only m1, the negotiator's own machine, reports status so far.
    EXPECT_EQ(p.send_status(count_and_refuse_second, nullptr), 1);
    EXPECT_EQ(calls, 1);
    calls = 0;
    for (const char* name : {"m2", "m3"}) tc.machine(name)->setFlag(cmMachine::DAEMON_CONTACT);
    EXPECT_EQ(p.send_status(count_and_refuse_second, nullptr), 0);
    EXPECT_EQ(calls, 2);
}
