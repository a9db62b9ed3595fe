// The preempt and resume request in process: who may preempt whom, what a refusal leaves alone, the methods and the resume.
#include <gtest/gtest.h>

#include "JobListFixture.h"
#include "cm/ProtoExchange.h"
#include "cm/SchedCluster.h"
#include "cm/requests/PreemptRequest.h"

namespace {

constexpr int kPreempt = 95, kPreemptOrder = 95, kTerminate = 133;

JobListParms preempt_steps(std::vector<std::string> ids, int type = 0, int method = -1) {
    JobListParms p = JobListCluster::parms(kPreempt, type);
    p.value = method;
    p.steps = std::move(ids);
    return p;
}

StepSpec running() {
    StepSpec s;
    s.state = Step::RUNNING;
    s.machines = {"m2"};
    return s;
}

}  // namespace

// bob owns m1.1, alice m1.2; both run. A request naming a step of someone
// else's job is refused whole unless it comes from the administrator.
TEST(PreemptRequest, OnlyOwnStepsOrTheAdministrators) {
    struct Case {
        const char* name;
        const char* requester;
        std::vector<std::string> steps;
        int answer;   // the steps taken, -1 refused
        bool bob_preempted, alice_preempted;
    };
    const Case kCases[] = {
        {"the owner", "bob", {"m1.1.0"}, 1, true, false},
        {"another user", "bob", {"m1.2.0"}, -1, false, false},
        {"own and another's: nothing changes", "bob", {"m1.1.0", "m1.2.0"}, -1, false, false},
        {"the administrator", kAdmin, {"m1.1.0", "m1.2.0"}, 2, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {running()}, "bob");
        tc.submit("m1.2", {running()}, "alice");
        JobListReply r = JobListCluster::run<PreemptJobInboundTransaction>(preempt_steps(c.steps), c.requester);
        ASSERT_TRUE(r.answered) << r.log;
        EXPECT_EQ(r.value, c.answer) << r.log;
        // A refusal names the other user's step.
        EXPECT_EQ(r.missed, c.answer < 0 ? std::vector<std::string>{"m1.2.0"} : std::vector<std::string>{});
        EXPECT_EQ(tc.step("m1.1.0")->state == Step::PREEMPT_PENDING, c.bob_preempted);
        EXPECT_EQ(tc.step("m1.2.0")->state == Step::PREEMPT_PENDING, c.alice_preempted);
        EXPECT_EQ(JobListCluster::sent_for(kPreemptOrder, "m1.1.0"), c.bob_preempted ? 1 : 0);
        EXPECT_EQ(JobListCluster::sent_for(kPreemptOrder, "m1.2.0"), c.alice_preempted ? 1 : 0);
        EXPECT_EQ(std::string(tc.step("m1.2.0")->preemption_history.c_str()).empty(), !c.alice_preempted);
        EXPECT_EQ(has(r.log, "may not preempt or resume the steps of other users"), c.answer < 0) << r.log;
    }
}

// The methods other than suspend end the step through its terminate order;
// a step that does not qualify is skipped with its line.
TEST(PreemptRequest, MethodsAndStepsThatDoNotQualify) {
    struct Case {
        const char* name;
        int state;
        int type, method;
        int want_state;
        int preempt_orders, terminate_orders;
        const char* line;
    };
    const Case kCases[] = {
        {"suspend", Step::RUNNING, 0, 0, Step::PREEMPT_PENDING, 1, 0, "preempted by method suspend by user bob"},
        {"vacate", Step::RUNNING, 0, 1, Step::VACATE_PENDING, 0, 1, "preempted by method vacate by user bob"},
        {"remove", Step::RUNNING, 0, 2, Step::REMOVE_PENDING, 0, 1, "preempted by method remove by user bob"},
        {"an idle step", Step::IDLE, 0, 0, Step::IDLE, 0, 0,
         "Step m1.1.0 found not running, pending, resume pending, system preempted, or starting"},
        {"resume of a running step", Step::RUNNING, 1, -1, Step::RUNNING, 0, 0,
         "Step m1.1.0 found not preempted by Resume command."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        StepSpec s = running();
        s.state = c.state;
        if (c.state == Step::IDLE) s.machines.clear();
        tc.submit("m1.1", {s}, "bob");
        JobListReply r =
            JobListCluster::run<PreemptJobInboundTransaction>(preempt_steps({"m1.1.0"}, c.type, c.method), "bob");
        // A step that does not qualify is not taken, and the answer names it.
        const bool taken = c.preempt_orders + c.terminate_orders > 0;
        EXPECT_EQ(r.value, taken ? 1 : 0) << r.log;
        EXPECT_EQ(r.missed.empty(), taken) << r.log;
        EXPECT_EQ(tc.step("m1.1.0")->state, c.want_state) << r.log;
        EXPECT_EQ(JobListCluster::sent_for(kPreemptOrder, "m1.1.0"), c.preempt_orders);
        EXPECT_EQ(JobListCluster::sent_for(kTerminate, "m1.1.0"), c.terminate_orders);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
    }
}

// A user's preemption moves the step to the user-preempted tree once the
// schedd reports it preempted; the user's resume moves it to the tree the
// scheduler resumes from, with a resume line in its history.
TEST(PreemptRequest, ResumeHandsAUserPreemptedStepToTheScheduler) {
    JobListCluster tc;
    tc.submit("m1.1", {running()}, "bob");
    cmStep* s = tc.step("m1.1.0");
    ASSERT_EQ(JobListCluster::run<PreemptJobInboundTransaction>(preempt_steps({"m1.1.0"}), "bob").value, 1);
    ASSERT_EQ(s->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(tc.process().userpreemptedpath.count(), 1);
    {
        // What the schedd's preempted report does to the state.
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        cmStep::change_state(s, Step::PREEMPTED);
    }
    JobListReply r = JobListCluster::run<PreemptJobInboundTransaction>(preempt_steps({"m1.1.0"}, 1), "bob");
    EXPECT_EQ(r.value, 1) << r.log;
    EXPECT_EQ(tc.process().userpreemptedpath.count(), 0);
    EXPECT_EQ(tc.process().systempreemptedpath.count(), 1);
    EXPECT_STREQ(s->preemption_initiator.c_str(), "user-initiated-unpreempted");
    const std::string h = s->preemption_history.c_str();
    EXPECT_EQ(h.find("P#"), 0u) << h;
    EXPECT_NE(h.find("\nR#"), std::string::npos) << h;
    EXPECT_TRUE(has(r.log, "Step m1.1.0 resumed by user bob")) << r.log;
}

// Under the hold-and-defer scheduler the suspend gives the step's machine
// counts back at once; when the suspended step then ends they are not given
// back a second time.
TEST(PreemptRequest, ASuspendedStepThatEndsGivesItsCountsBackOnce) {
    SchedCluster tc;
    tc.ready({"m2"});
    tc.submitShaped("m1.1", {}, "bob", [](Step* st) {
        st->state = Step::RUNNING;
        st->dispatch_time = 1000;
        st->nodes.at(0)->machines.append(new NodeMachineUsage("m2", 1));
        st->machine_names.insert("m2");
    });
    cmStep* s = tc.step("m1.1.0");
    cmMachine* m2 = tc.machine("m2");
    const int before = m2->tasks_running.getReal();
    ASSERT_GT(before, 0);
    ASSERT_EQ(JobListCluster::run<PreemptJobInboundTransaction>(preempt_steps({"m1.1.0"}), "bob").value, 1);
    ASSERT_EQ(s->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(m2->tasks_running.getReal(), before - 1);
    proto::run<JobCompletedCommand>(10, tc.machine("m1"), proto::report(s->id.c_str(), {s->dispatch_time, 0}));
    tc.process().processPendingWork();
    EXPECT_EQ(s->state, Step::COMPLETED);
    EXPECT_EQ(m2->tasks_running.getReal(), before - 1);
}
