// The step's resource counters: booking a running step on its machines and records, and giving it back.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "StepFixture.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/MachineHeld.h"
#include "log/Printer.h"

using step_fixture::Negotiator;
using step_fixture::NodeShape;
using step_fixture::StepShape;

namespace {

// Holds one reference for each machine a test looks up, so a test body can use the raw pointers
// until the end and needs no cleanup of its own.
class Counters : public Negotiator {
protected:
    // The machine references and the scheduler go first because cm_ belongs to the base fixture,
    // whose own teardown comes last. Tests that install no scheduler are covered too, as deleting
    // a null pointer does nothing.
    void TearDown() override {
        for (cmMachine* m : machines_) m->rel_ref("test");
        machines_.clear();
        delete cm_->scheduler;
        cm_->scheduler = nullptr;
        Negotiator::TearDown();
    }
    // The reference that comes with the lookup is not dropped here: the pointer goes into
    // machines_ and TearDown releases it.
    cmMachine* machine(const char* name) {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        machines_.push_back(m);
        return m;
    }
    // A bound step of class small running 2 instances of 3 tasks on node1.
    cmStep* runningStep(int node_usage = 0) {
        // The shape gives 2 x 3 = 6 tasks, the number the tests expect in every task counter. Both
        // instances are then placed on node1 by hand, in the node's machine list and in
        // machine_names, as no scheduler has placed the step.
        StepShape sh;
        sh.state = Step::RUNNING;
        sh.nodes = {NodeShape{1, 2, 3}};
        cmJob* j = makeJob("c.1", "bob", {sh});
        bind(j);
        cmStep* s = step(j, 0);
        s->nodes.at(0)->machines.append(new NodeMachineUsage("node1", 2));
        s->machine_names.insert(string("node1"));
        s->node_usage = node_usage;
        return s;
    }
    std::vector<cmMachine*> machines_;
};

TEST_F(Counters, ARunningStepIsBookedAndGivenBackSymmetrically) {
    cmMachine* m = machine("node1");
    cmStep* s = runningStep(3);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    RunClassRec* rc = machine_held::runclass(m, s->class_rec);
    // Taken before the booking, so the later checks measure only the references that booking adds
    // and drops.
    int refs = s->display_ref();
    s->increment_count();
    EXPECT_EQ(s->run_mach_count, 1);
    EXPECT_EQ(s->first_run_machine, m);
    // Tasks are counted as instances times tasks, 2 x 3 = 6, on the class, user and group records,
    // on the machine's run class and on the machine itself. The step counts once in steps_running,
    // however many instances it has there.
    EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 6);
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 6);
    EXPECT_EQ(s->group_rec->cur_total_tasks.getReal(), 6);
    EXPECT_EQ(rc->count.getReal(), 6);
    EXPECT_EQ(m->tasks_running.getReal(), 6);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->exclusive_use.getReal(), 1);
    // The startd has not reported yet: the step waits on the machine's list.
    EXPECT_EQ(m->unaccounted_recovery_steps_list.count(), 1);
    EXPECT_EQ(s->display_ref(), refs + 1);

    // Every counter must return to its value before increment_count, and the reference taken while
    // the step was booked must be dropped with it.
    s->decrement_count();
    EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->group_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(rc->count.getReal(), 0);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->exclusive_use.getReal(), 0);
    EXPECT_EQ(m->unaccounted_recovery_steps_list.count(), 0);
    EXPECT_EQ(s->display_ref(), refs);
    EXPECT_EQ(s->run_mach[0], nullptr);
}

TEST_F(Counters, AStepThatIsNotRunningBooksNoTasks) {
    cmMachine* m = machine("node1");
    cmStep* s = runningStep();
    // The state changes only after the step is bound and placed, so the layout is that of a
    // running step and the state alone keeps the counters at zero.
    s->state = Step::PREEMPT_PENDING;
    UpdateQueuesGuard q("test");   // as the dispatch thread
    s->increment_count();
    EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->exclusive_use.getReal(), 0);
}

TEST_F(Counters, BackfillReleasesOnlyStepsThatBookedRealResources) {
    cm_->scheduler = new Hard();
    cmMachine* m = machine("node1");
    cmStep* s = runningStep();
    UpdateQueuesGuard q("test");   // as the dispatch thread
    RunClassRec* rc = machine_held::runclass(m, s->class_rec);
    // The counters are set by hand to the step's 6 tasks instead of through increment_count, so
    // STEP_REAL_BOOKED stays unset and the first decrement_count must leave them alone.
    rc->count.setReal(6);
    m->tasks_running.setReal(6);
    {
        ScopedLogCapture cap(D_TREES, 0);
        s->decrement_count();
        EXPECT_NE(cap.text().find("void cmStep::decrement_count(): Step c.1.0 does not consume real resources. No "
                                  "action taken.\n"),
                  std::string::npos)
            << cap.text();
    }
    EXPECT_EQ(rc->count.getReal(), 6);

    // A preempted step keeps the run-class and task counters.
    s->step_flags |= cmStep::STEP_REAL_BOOKED;
    s->state = Step::PREEMPTED;
    s->decrement_count();
    EXPECT_EQ(rc->count.getReal(), 6);
    EXPECT_EQ(m->tasks_running.getReal(), 6);
    EXPECT_EQ(s->step_flags & cmStep::STEP_REAL_BOOKED, 0u);

    // The preceding call cleared the flag. Without setting it again this call would take no
    // action, as the first one did, and the counters would stay at 6.
    s->step_flags |= cmStep::STEP_REAL_BOOKED;
    s->state = Step::RUNNING;
    s->decrement_count();
    EXPECT_EQ(rc->count.getReal(), 0);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
}

TEST_F(Counters, EndTimesAreRebuiltFromTheDispatchTime) {
    struct Case {
        const char* name;
        int dispatch;
        int64_t hard;
        int64_t soft;
        int expected_end;
        int expected_soft_end;
        int soft_sent;
    };
    // Read once, so the last case's inputs and expected values share one base and its soft end
    // lies 1800 seconds ahead.
    const int now = static_cast<int>(time(nullptr));
    // Each end is the dispatch time plus its limit: 1000 + 3600 = 4600 and 1000 + 1800 = 2800.
    // That soft end has long passed, so soft_limit_sent becomes 1. INT_MAX - 10 + 3600 does not
    // fit an int and is held at INT_MAX.
    const Case kCases[] = {
        {"both limits", 1000, 3600, 1800, 4600, 2800, 1},
        {"unlimited hard keeps the end", 1000, -1, -1, 77, 88, 0},
        {"near INT_MAX", INT_MAX - 10, 3600, 3600, INT_MAX, INT_MAX, 0},
        {"soft end ahead", now, 3600, 1800, now + 3600, now + 1800, 0},
    };
    machine("node1");
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StepShape sh;
        sh.state = Step::PENDING;   // moves to Starting
        string id = string::format("e.%d", n++);
        cmJob* j = makeJob(id.c_str(), "bob", {sh});
        bind(j);
        cmStep* s = step(j, 0);
        s->dispatch_time = c.dispatch;
        s->stepVars()->wall_clock_limit.hard = c.hard;
        s->stepVars()->wall_clock_limit.soft = c.soft;
        // Marker values: an unlimited step must still show 77 and 88 afterwards, while the other
        // cases must overwrite them.
        s->expected_end_time = s->initial_end_time = 77;
        s->soft_limit_end_time = 88;
        {
            UpdateQueuesGuard q("test");   // as the dispatch thread
            s->increment_count();
        }
        EXPECT_EQ(s->expected_end_time, c.expected_end);
        EXPECT_EQ(s->initial_end_time, c.expected_end);
        EXPECT_EQ(s->soft_limit_end_time, c.expected_soft_end);
        EXPECT_EQ(s->soft_limit_sent, c.soft_sent);
    }
}

}  // namespace

// A step recovered after a restart runs on node1 before node1's startd has
// reported: suspended, its counts there fall, it leaves both recovery lists
// (it booked no CPUs there to give back) and node1's running steps, and the
// machine's step list no longer names it; resumed, it waits for the startd's
// first report again.
TEST_F(Counters, ASuspendedRecoveredStepLeavesItsMachinesListsAndRunningSteps) {
    cmMachine* m = machine("node1");
    cmStep* s = runningStep();
    UpdateQueuesGuard q("test");   // as the dispatch thread
    StepWriteGuard g(s, "test", __LINE__);
    RunClassRec* rc = machine_held::runclass(m, s->class_rec);
    const int refs = s->display_ref();
    s->increment_count();
    cm_->enqueue_step(s);
    // increment_count fills only the unaccounted list here, so the step is put on the second
    // recovery list by hand to show that suspension clears both.
    m->preemption_recovery_steps_list.add(s, nullptr);
    ASSERT_TRUE(m->unaccounted_recovery_steps_list.holds(s));
    ASSERT_EQ(m->step_list().size(), 1);

    // The 6 tasks move from the run class's count to its preempted_initiators, and resuming moves
    // them back, so the sum of the two stays 6.
    s->preempt_used_resources();
    EXPECT_EQ(rc->count.getReal(), 0);
    EXPECT_EQ(rc->preempted_initiators, 6);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_FALSE(m->unaccounted_recovery_steps_list.holds(s));
    EXPECT_FALSE(m->preemption_recovery_steps_list.holds(s));
    EXPECT_EQ(m->step_list().size(), 0);
    {
        // The lookup result is adopted, so a reference that came with a found step would be
        // dropped at the end of this block and not upset the final count.
        Ref<cmStep> listed = Ref<cmStep>::adopt(m->machine_steps.do_find(s), "test");
        EXPECT_FALSE(listed);
    }
    EXPECT_TRUE(s->preempted_resources_released);

    s->resume_used_resources();
    EXPECT_EQ(rc->count.getReal(), 6);
    EXPECT_EQ(rc->preempted_initiators, 0);
    EXPECT_EQ(m->tasks_running.getReal(), 6);
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.holds(s)) << "the startd's first report books it";
    // These two calls undo enqueue_step and increment_count, after which the step must hold just
    // the references it had at the start.
    cm_->dequeue_step(s);
    s->decrement_count();
    EXPECT_EQ(s->display_ref(), refs);
}
