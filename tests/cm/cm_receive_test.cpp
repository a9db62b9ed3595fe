// New jobs from a schedd's stream into the trees and queues, the scheduler's limits, and starting a step.
#include <gtest/gtest.h>

#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

namespace {

// Plain substring match, so the needle may be any part of a longer log; callers that hold the
// program's own string type pass its c_str().
bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

}  // namespace

TEST(CmReceive, EndMarkerAloneIsASuccessWithNoJobs) {
    TestCluster tc;
    JobRefList jobs;
    // receive reports success as nonzero and failure as 0, so the empty list is checked apart from
    // the result.
    EXPECT_NE(tc.receive(TestCluster::encodeJobs({}), jobs), 0);
    EXPECT_EQ(jobs.size(), 0);
}

TEST(CmReceive, NewJobEntersTheTreesAndItsQueue) {
    TestCluster tc;
    cm& p = tc.process();
    tc.submit("m1.1", {StepSpec{}});
    cmStep* s = tc.step("m1.1.0");
    ASSERT_NE(s, nullptr);
    string id("m1.1");
    cmJob* job = p.jobpath.find(&id);
    ASSERT_NE(job, nullptr);
    // The lookup came with a reference, which is given back once the job is known to be there.
    job->rel_ref(nullptr);
    // Bound to its records and admitted.
    EXPECT_NE(s->schedd_machine.get(), nullptr);
    EXPECT_NE(s->class_rec, nullptr);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_NE(s->step_flags & cmStep::QUEUED_STEP, 0u);
    // One waiting step is counted in three places that have to agree: the global wait path, the
    // waiting queue of its class and the step path of its schedd's machine.
    EXPECT_EQ(p.globalwaitpath.count(), 1);
    EXPECT_EQ(s->class_rec->waiting_queue.count(), 1);
    EXPECT_EQ(s->schedd_machine->schedd_steppath.count(), 1);
}

TEST(CmReceive, UnknownScheddDiscardsTheJobAndFails) {
    TestCluster tc;
    cmJob* good = TestCluster::makeJob("m1.1", {StepSpec{}});
    cmJob* bad = TestCluster::makeJob("x.2", {StepSpec{}});
    bad->schedd_host = "";
    // The good job goes first, so the failure strikes after one job has already been taken from
    // the stream.
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({good, bad});
    good->rel_ref("TestCluster::makeJob");
    bad->rel_ref("TestCluster::makeJob");
    JobRefList jobs;
    ScopedLogCapture cap(D_ALWAYS, 0);
    // A result of 0 does not mean an empty list: m1.1, read before x.2 failed, is still in jobs
    // and is delivered below.
    EXPECT_EQ(tc.receive(bytes, jobs), 0);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(has(cap.text(), "Job x.2 discarded because get_machine returned NULL for the job's schedd host, .\n"));
    tc.deliver(jobs);
}

TEST(CmReceive, DuplicateJobUpdatesTheKnownSteps) {
    TestCluster tc;
    cm& p = tc.process();
    tc.submit("m1.1", {StepSpec{}});
    cmJob* again = TestCluster::makeJob("m1.1", {StepSpec{}});
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({again});
    again->rel_ref("TestCluster::makeJob");
    JobRefList jobs;
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_NE(tc.receive(bytes, jobs), 0);
    ASSERT_EQ(jobs.size(), 1);
    // A duplicate is no failure at this point: receive returns nonzero and lists the job with the
    // flag set. It is dropped in deliver, so the counts are checked after that call and must still
    // be 1.
    EXPECT_NE(jobs[0]->flags & Job::DUPLICATE, 0);
    tc.deliver(jobs);
    EXPECT_TRUE(has(cap.text(), " Deleting duplicate job m1.1 and its job steps in cm::process_received_steps.\n"));
    EXPECT_EQ(p.global_steppath.count(), 1);
    EXPECT_EQ(p.jobpath.count(), 1);
}

TEST(CmReceive, CollidingStepDropsTheJobNotTheNegotiator) {
    TestCluster tc;
    cm& p = tc.process();
    tc.submit("m1.1", {StepSpec{}});
    // Another job whose step carries the id of a known one.
    cmJob* other = TestCluster::makeJob("m1.9", {StepSpec{}});
    UiLink<Step>* c = nullptr;
    // The job id m1.9 is new, so the clash lies in the step id alone. receive accepts the job, and
    // the collision comes to light in deliver.
    other->getFirstStep(c)->id = "m1.1.0";
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({other});
    other->rel_ref("TestCluster::makeJob");
    JobRefList jobs;
    EXPECT_NE(tc.receive(bytes, jobs), 0);
    ScopedLogCapture cap(D_ALWAYS, 0);
    tc.deliver(jobs);
    EXPECT_TRUE(has(cap.text(), "Job m1.9 is dropped."));
    EXPECT_EQ(p.jobpath.count(), 1);
    EXPECT_EQ(p.global_steppath.count(), 1);
}

TEST(CmReceive, ScheddMarkedDownDropsTheJob) {
    TestCluster tc;
    cm& p = tc.process();
    cmJob* job = TestCluster::makeJob("m1.1", {StepSpec{}});
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList jobs;
    EXPECT_NE(tc.receive(bytes, jobs), 0);
    // The flag is cleared between the two calls because the drop is decided in deliver: a schedd
    // that goes down after its job was received must not leave that job in jobpath.
    tc.machine("m1")->clearFlag(cmMachine::SCHEDD_UP);
    ScopedLogCapture cap(D_ALWAYS, 0);
    tc.deliver(jobs);
    EXPECT_TRUE(has(cap.text(), "Schedd on m1 has been marked down.  Job m1.1 will be deleted.\n"));
    EXPECT_EQ(p.jobpath.count(), 0);
}

TEST(CmCheckNewSteps, BackfillNeedsAWallClockLimit) {
    TestCluster tc("SCHEDULER_TYPE = BACKFILL\n");
    StepSpec no_limit;
    // -1 stands for no limit. The second job keeps the default limit and shows that the refusal
    // depends on the step and not on the scheduler type alone.
    no_limit.hard_limit = -1;
    ScopedLogCapture cap(D_ALWAYS, 0);
    tc.submit("m1.1", {no_limit});
    tc.submit("m1.2", {StepSpec{}});
    EXPECT_EQ(tc.step("m1.1.0")->state, Step::NOTRUN);
    EXPECT_EQ(tc.step("m1.2.0")->state, Step::IDLE);
    EXPECT_EQ(TestCluster::sent_count(65), 1);
    EXPECT_TRUE(has(cap.text(), "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n"));
}

TEST(CmCheckNewSteps, DefaultSchedulerReasonsInOrder) {
    TestCluster tc("SCHEDULER_TYPE = HOLD_AND_DEFER\n");
    cmJob* job = TestCluster::makeJob("m1.1", {StepSpec{}});
    UiLink<Step>* c = nullptr;
    Step* s = job->getFirstStep(c);
    // The step breaks two limits of this scheduler at once, a task geometry and more than one
    // adapter requirement, which shows that the checks go on after the first reason is found.
    s->task_geometry = "{(0,1)}";
    s->adapter_reqs.append(new AdapterReq());
    s->adapter_reqs.append(new AdapterReq());
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList jobs;
    ASSERT_NE(tc.receive(bytes, jobs), 0);
    ScopedLogCapture cap(D_ALWAYS, 0);
    tc.deliver(jobs);
    cmStep* st = tc.step("m1.1.0");
    EXPECT_EQ(st->state, Step::NOTRUN);
    std::string log = cap.text();
    size_t a = log.find("multiple adapter requirements");
    size_t g = log.find("task geometry function");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(g, std::string::npos);
    // Both offsets come from one capture, so the smaller one was logged first: adapter
    // requirements are reported before the geometry.
    EXPECT_LT(a, g);
    string msgs;
    st->getMessages(msgs);
    EXPECT_TRUE(has(msgs.c_str(), "2544-853"));
    EXPECT_TRUE(has(msgs.c_str(), "2544-871"));
}

TEST(CmCheckNewSteps, ImmediateStepIsListedOnce) {
    TestCluster tc;
    StepSpec imm;
    imm.flags = Step::IMMEDIATE;
    tc.submit("m1.1", {imm});
    cm& p = tc.process();
    ASSERT_EQ(p.immediate_steps_list.size(), 1u);
    // submit has already listed the step, so this second pass over the same id would bring the
    // list to 2 if check_new_steps added it blindly. The id is allocated here and freed by the
    // loop at the end.
    UiList<string> ids;
    ids.insert_last(new string("m1.1.0"));
    {
        UpdateQueuesGuard q("test");
        p.check_new_steps(&ids);
    }
    EXPECT_EQ(p.immediate_steps_list.size(), 1u);
    while (string* s = ids.delete_first()) delete s;
}

namespace {

// A scheduler that starts every idle step of the global-wait queue on the
// machines its first node names.
class StartAll : public Scheduler {
public:
    StartAll() : Scheduler(BACKFILL, 32, 0, 0, 1) {}
    int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int unused) override {
        return Scheduler::check_adapter_usage(s, n, a, when, unused);
    }
    int check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& slots) override {
        return Scheduler::check_rset_usage(s, n, a, when, slots);
    }
    void do_dispatching() override {
        cm* p = cm::thecm;
        UpdateQueuesGuard q("StartAll");
        // The steps are collected first and started afterwards, because start_step takes a step
        // out of globalwaitpath and would otherwise change the path while scan is walking it.
        std::vector<cmStep*> idle;
        p->globalwaitpath.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); },
                               &idle, nullptr);
        for (cmStep* s : idle) {
            ++steps_considered;
            // The queues are locked before the step, the same order as in the end-time test below,
            // and each step is held just while it is started.
            StepWriteGuard g(s, "StartAll", __LINE__);
            p->start_step(s);
        }
    }
};

}  // namespace

TEST(CmStartStep, ScriptedSchedulerStartsAndTheScheddIsTold) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec spec;
    // The step runs on m2 while its schedd is m1, so the checks can tell the machine that gets the
    // pending step from the one that is sent the start.
    spec.machines = {"m2"};
    tc.submit("m1.1", {spec});
    delete p.scheduler;
    p.scheduler = new StartAll();
    p.scheduler->do_dispatching();
    cmStep* s = tc.step("m1.1.0");
    EXPECT_EQ(s->state, Step::PENDING);
    EXPECT_EQ(p.scheduler->steps_started, 1);
    EXPECT_NE(s->dispatch_time, 0);
    EXPECT_GT(s->expected_end_time, s->dispatch_time);
    EXPECT_EQ(tc.machine("m2")->pending_steps.count(), 1);
    EXPECT_EQ(p.globalwaitpath.count(), 0);
    int starts = 0;
    for (const SentTransaction& t : TestCluster::sent())
        if (t.number == 3) {
            ++starts;
            EXPECT_EQ(t.machine, "m1");
            EXPECT_EQ(t.daemon, DaemonKind::Schedd);
            EXPECT_EQ(t.t->routeFlag(), 0x32000003);
        }
    EXPECT_EQ(starts, 1);
}

TEST(CmStartStep, EndTimesSaturateAndUnsetLimitsStay) {
    struct Case {
        const char* name;
        int64_t hard;
        bool saturated;
        bool unset;
    };
    // A day added to a dispatch time of 1700000000 gives 1700086400, which fits an int. Adding
    // 2147483647 or 2^40 passes the largest int, so the end time has to stop at 2147483647 instead
    // of wrapping to a negative value.
    const Case kCases[] = {
        {"a day", 86400, false, false},
        {"largest int", 2147483647, true, false},
        {"beyond int", int64_t(1) << 40, true, false},
        {"none", -1, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // BACKFILL would turn the row without a limit to NOTRUN before it could be started, so
        // this test uses a scheduler type that accepts such a step.
        TestCluster tc("SCHEDULER_TYPE = HOLD_AND_DEFER\n");
        cm& p = tc.process();
        StepSpec spec;
        spec.machines = {"m2"};
        spec.hard_limit = c.hard;
        tc.submit("m1.1", {spec});
        cmStep* s = tc.step("m1.1.0");
        ASSERT_NE(s, nullptr);
        // A marker no real end time would equal: if it is still 7 afterwards, start_step left the
        // field alone for the step without a limit.
        s->expected_end_time = 7;
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            p.start_step(s);
        }
        if (c.unset)
            EXPECT_EQ(s->expected_end_time, 7);
        else if (c.saturated)
            EXPECT_EQ(s->expected_end_time, 2147483647);
        else
            EXPECT_EQ(s->expected_end_time, s->dispatch_time + 86400);
    }
}
