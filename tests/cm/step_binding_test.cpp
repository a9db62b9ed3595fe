// Binding of arrived steps into the negotiator's model, and the job's live-step counts.
#include <gtest/gtest.h>

#include <cstring>

#include "StepFixture.h"
#include "cm/machines/cmMachine.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

using step_fixture::Negotiator;
using step_fixture::NodeShape;
using step_fixture::StepShape;

namespace {

// Runs jobs through the negotiator's binding and checks what it leaves on the steps, the shared
// records and the job's counters. A test describes its steps as StepShape values, makeJob turns
// them into a job, bind links them to the model, and step(j, i) gives the bound step for
// inspection. Later tests drive the counters that binding started, calling job_completed, job_new
// and job_terminated while holding a queue guard, as the dispatch thread would. Others check a
// coscheduling walk, a map round trip and reference counts, and need no binding.
class Binding : public Negotiator {
protected:
    // The job as a schedd sends it, decoded through the negotiator's allocators.
    cmJob* decodedCopy(cmJob* j) {
        MemoryFileDesc out;
        {
            // The writing stream lives in its own scope, so it is finished and destroyed before
            // the bytes in `out` are read back.
            QxStream s(&out);
            s.encode();
            Element* e = j;
            EXPECT_TRUE(Element::route_encode(s, e));
            s.endofrecord(1);
        }
        MemoryFileDesc in(out.output());
        QxStream s(&in);
        s.decode();
        Element* e = nullptr;
        EXPECT_TRUE(Element::route_decode(s, e));
        // The cast gives null if decoding produced something other than a cmJob, so the caller
        // must check the result before using it.
        return dynamic_cast<cmJob*>(e);
    }
};

// alice sends a job of two steps: one in class small (its own stanza, her
// class-user substanza "default"), one in a class without a stanza and a
// group without one, which fall back to the "default" stanzas.
TEST_F(Binding, TwoStepJobIsBoundToItsRecords) {
    StepShape a;
    a.name = "0";
    // The second number of each shape is its instance count: 2 and 3 give the five run_mach slots
    // expected below, while node_machines gets one entry per node, so two.
    a.nodes = {NodeShape{1, 2, 4}, NodeShape{1, 3, 1}};
    StepShape b;
    b.name = "1";
    b.job_class = "physics";
    b.group = "nogroup";
    cmJob* j = makeJob("schedd1.7", "alice", {a, b});
    bind(j);
    cmStep* s0 = step(j, 0);
    cmStep* s1 = step(j, 1);

    ASSERT_NE(s0->schedd_machine.get(), nullptr);
    EXPECT_EQ(s0->schedd_machine->name(), "schedd1");
    EXPECT_EQ(s0->schedd_machine.get(), s1->schedd_machine.get());
    ASSERT_NE(s0->user_rec, nullptr);
    EXPECT_STREQ(s0->user_rec->name, "alice");
    EXPECT_EQ(s0->user_rec->max_steps_queued, 2);
    // Compared by address: both steps must share one user record, or step_count would be 1 on each
    // of two records instead of 2 on one.
    EXPECT_EQ(s0->user_rec, s1->user_rec);
    EXPECT_EQ(s0->user_rec->step_count, 2);
    EXPECT_STREQ(s0->group_rec->name, "chem");
    EXPECT_EQ(s0->group_rec->max_steps_idle, 4);
    // A record made from a "default" stanza keeps the name the step asked for; only its limits
    // come from the stanza.
    EXPECT_STREQ(s1->group_rec->name, "nogroup");
    EXPECT_EQ(s1->group_rec->max_steps_idle, -1);
    EXPECT_STREQ(s0->class_rec->name, "small");
    EXPECT_EQ(s0->class_rec->maxjobs, 3);
    EXPECT_EQ(s0->class_rec->max_total_tasks, 10);
    EXPECT_STREQ(s1->class_rec->name, "physics");
    EXPECT_EQ(s1->class_rec->maxjobs, 7);   // the "default" class stanza

    ASSERT_NE(s0->class_user_rec, nullptr);
    EXPECT_EQ(s0->class_user_rec->owner, s0->user_rec);
    EXPECT_EQ(s0->class_user_rec->class_rec, s0->class_rec);
    ASSERT_NE(s0->class_group_rec, nullptr);
    // Unlike the class-user record, which points back to its user record, the class-group record
    // has no owner.
    EXPECT_EQ(s0->class_group_rec->owner, nullptr);
    EXPECT_EQ(s0->class_group_rec->max_steps_queued, -1);

    EXPECT_EQ(s0->cm_job.get(), j);
    EXPECT_EQ(j->active_steps, 2);
    EXPECT_EQ(j->steps_alive, 2);
    EXPECT_EQ(s0->global_seq, 1);
    EXPECT_EQ(s1->global_seq, 2);
    EXPECT_EQ(s0->run_mach.size(), 5);   // 2 + 3 instances
    // Binding only sizes the array. Every slot stays null because no machine has been chosen yet.
    for (int i = 0; i < s0->run_mach.size(); i++) EXPECT_EQ(s0->run_mach[i], nullptr);
    EXPECT_EQ(s0->node_machines.size(), 2);
    EXPECT_EQ(s0->queue_date, 1000);
    EXPECT_EQ(s0->prio_date, 1000);
    // qdate holds the same moment as queue_date, but counted from the negotiator's start time.
    EXPECT_EQ(s0->qdate, 1000 - cm_->start_time);
    EXPECT_EQ(s0->last_enqueue_state, -1);
    EXPECT_NE(s0->step_flags & cmStep::STEP_INITIALIZED, 0u);
    EXPECT_EQ(s0->step_flags & cmStep::STEP_JUST_ARRIVED, 0u);   // not the backfill scheduler
}

TEST_F(Binding, ADecodedJobOfTwoStepsIsBound) {
    StepShape b = step_fixture::shape("1");
    b.job_class = "big";
    cmJob* sent = makeJob("schedd2.3", "carol", {step_fixture::shape("0"), b}, "schedd2", 1234);
    cmJob* j = decodedCopy(sent);
    ASSERT_NE(j, nullptr);
    // The decoded copy takes the place of the job in "jobpath".
    string key = sent->id;
    cm_->jobpath.dequeue(&key);
    // A job straight from the decoder may have a reference count of 0, so one is taken before the
    // queue and jobs_ start to hold it.
    if (j->display_ref() == 0) j->get_ref("test");
    cm_->jobpath.enqueue(j, &key);
    jobs_.push_back(j);
    ASSERT_EQ(j->stepList()->size(), 2);
    cmStep* s0 = step(j, 0);
    cmStep* s1 = step(j, 1);
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    ScopedLogCapture cap(D_QUEUES, 0);
    bind(j);
    EXPECT_EQ(s0->schedd_machine->name(), "schedd2");
    EXPECT_STREQ(s0->user_rec->name, "carol");
    EXPECT_STREQ(s1->class_rec->name, "big");
    // The limits differ by class although the user is the same: carol has a substanza in small
    // with limit 1, but none in big, which leaves -1.
    EXPECT_EQ(s0->class_user_rec->max_steps_queued, 1);   // carol's substanza of small
    EXPECT_EQ(s1->class_user_rec->max_steps_queued, -1);
    EXPECT_EQ(s0->queue_date, 1234);
    EXPECT_EQ(s0->cm_job.get(), j);
    EXPECT_EQ(j->active_steps, 2);
    EXPECT_NE(cap.text().find("Job schedd2.3 has 2 active steps, min_instance 1, tasks # is 1\n"), std::string::npos)
        << cap.text();
}

TEST_F(Binding, SequenceNumbersFollowBindingOrderAcrossJobs) {
    cmJob* j1 = makeJob("s.1", "bob", {StepShape{}});
    cmJob* j2 = makeJob("s.2", "bob", {StepShape{}});
    // j2 is made second but bound first, so a number handed out at creation would be 2 here, not
    // 1.
    bind(j2);
    bind(j1);
    EXPECT_EQ(step(j2, 0)->global_seq, 1);
    EXPECT_EQ(step(j1, 0)->global_seq, 2);
}

TEST_F(Binding, ArrivalStateMovesTransitionalStatesOn) {
    struct Case {
        const char* name;
        int arriving;
        int expected;
        bool moved;
    };
    // Five rows arrive in a state that binding must replace. Running and idle are the controls
    // that must pass through untouched.
    const Case kCases[] = {
        {"pending", Step::PENDING, Step::STARTING, true},
        {"complete pending", Step::COMPLETE_PENDING, Step::RUNNING, true},
        {"reject pending", Step::REJECT_PENDING, Step::RUNNING, true},
        {"remove pending", Step::REMOVE_PENDING, Step::REMOVED, true},
        {"unexpanded", Step::UNEXPANDED, Step::IDLE, true},
        {"running", Step::RUNNING, Step::RUNNING, false},
        {"idle", Step::IDLE, Step::IDLE, false},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StepShape sh;
        sh.state = c.arriving;
        // All cases share one negotiator, so each job needs an id of its own: s.0, s.1 and so on.
        string id = string::format("s.%d", n++);
        cmJob* j = makeJob(id.c_str(), "bob", {sh});
        cmStep* s = step(j, 0);
        s->prev_state = Step::IDLE;
        // 17 is a marker that the clock will not produce, so any other value afterwards shows that
        // the change was time-stamped.
        s->state_change_time = 17;
        s->reported_state = c.arriving;
        ScopedLogCapture cap(D_ALWAYS, 0);
        bind(j);
        EXPECT_EQ(s->state, c.expected);
        if (c.moved) {
            // A move shifts the arriving state into prev_state. For the first row IDLE, PENDING
            // becomes PENDING, STARTING, and the log line names all three states in that order.
            EXPECT_EQ(s->prev_state, c.arriving);
            EXPECT_EQ(s->reported_state, c.expected);
            EXPECT_NE(s->state_change_time, 17);
            string line = string::format("QX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id.c_str(),
                                         Step::stateName(Step::IDLE), Step::stateName(c.arriving),
                                         Step::stateName(c.expected));
            EXPECT_NE(cap.text().find(line.c_str()), std::string::npos) << cap.text();
        } else {
            EXPECT_EQ(s->prev_state, Step::IDLE);
            EXPECT_EQ(s->state_change_time, 17);
            EXPECT_EQ(cap.text().find("state change"), std::string::npos);
        }
    }
}

TEST_F(Binding, TaskGeometryOrdersNodesByInitiatorsFirstIndexWinsTies) {
    StepShape sh;
    sh.task_geometry = 1;
    sh.nodes = {NodeShape{1, 1, 2}, NodeShape{1, 1, 5}, NodeShape{1, 1, 5}, NodeShape{1, 1, 1}};
    cmJob* j = makeJob("s.tg", "bob", {sh});
    bind(j);
    cmStep* s = step(j, 0);
    ASSERT_EQ(s->row_node.size(), 4);
    // The initiators of nodes 0 to 3 are 2, 5, 5, 1. Nodes 1 and 2 tie at 5 and keep index order,
    // then comes node 0 with 2 and node 3 with 1.
    const int expected[] = {1, 2, 0, 3};
    for (int i = 0; i < 4; i++) EXPECT_EQ(s->row_node[i], expected[i]) << i;
}

TEST_F(Binding, RequirementsAreParsedOnceAndNeverOverflowTheirBuffer) {
    struct Case {
        const char* name;
        std::string requirements;
    };
    const Case kCases[] = {
        {"short", "(Memory >= 64)"},
        {"longer than the fixed buffer", "(Machine == \"" + std::string(30000, 'x') + "\")"},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StepShape sh;
        // The shape gets a pointer into the case's string, which stays valid because kCases
        // outlives the makeJob call.
        sh.nodes = {NodeShape{1, 1, 1, c.requirements.c_str()}};
        string id = string::format("s.r%d", n++);
        cmJob* j = makeJob(id.c_str(), "bob", {sh});
        bind(j);
        cmStep* s = step(j, 0);
        ASSERT_NE(s->requirements_text, nullptr);
        // The text is wrapped whole: "(Memory >= 64)" becomes "REQUIREMENTS = ((Memory >= 64))".
        // Comparing for equality also shows that the 30000-character name was not cut short.
        EXPECT_EQ(std::string(s->requirements_text), "REQUIREMENTS = (" + c.requirements + ")");
        EXPECT_NE(s->requirements_expr, nullptr);
    }
    cmJob* plain = makeJob("s.none", "bob", {StepShape{}});
    bind(plain);
    // Without requirements both fields stay null, so code that reads them has to allow for that.
    EXPECT_EQ(step(plain, 0)->requirements_text, nullptr);
    EXPECT_EQ(step(plain, 0)->requirements_expr, nullptr);
}

TEST_F(Binding, DependencyIsMarkedAndEvaluatedWithoutANullWrite) {
    StepShape dep;
    dep.dependency_count = 1;
    dep.dependency = "(1 == 1)";
    cmJob* j = makeJob("s.d", "bob", {dep, StepShape{}});
    bind(j);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    cmStep* with = step(j, 0);
    cmStep* without = step(j, 1);
    EXPECT_NE(with->flags & cmStep::HAS_DEPENDENCY, 0);
    // The return value says whether the dependency can be evaluated; its outcome goes through the
    // pointer. A null pointer asks only the first question.
    EXPECT_EQ(with->dependencyCanBeEvaluated(nullptr), 1);
    // 7 is neither of the outcomes 0 and 1, so it shows whether anything was written.
    int value = 7;
    EXPECT_EQ(with->dependencyCanBeEvaluated(&value), 1);
    EXPECT_EQ(value, 1);

    value = 7;
    EXPECT_EQ(without->dependencyCanBeEvaluated(&value), 1);
    EXPECT_EQ(value, 7);   // no dependency: nothing written

    // A step bound with a dependency whose count is then 0 answers 0, unlike `without`, which
    // answers 1.
    with->dependency_count = 0;
    EXPECT_EQ(with->dependencyCanBeEvaluated(&value), 0);

    with->dependency_count = 1;
    with->dependency = "(prep == 0)";
    EXPECT_EQ(with->dependencyCanBeEvaluated(&value), 0);   // step prep has not finished yet
    cm_->jobAttributes(j).set_int("prep", 0);
    EXPECT_EQ(with->dependencyCanBeEvaluated(&value), 1);
    EXPECT_EQ(value, 1);
    // A failed dependency differs from an unknown one: with prep at 3 the call still returns 1,
    // and the outcome written is 0.
    cm_->jobAttributes(j).set_int("prep", 3);
    EXPECT_EQ(with->dependencyCanBeEvaluated(&value), 1);
    EXPECT_EQ(value, 0);
}

TEST_F(Binding, TransformStepLeavesAnUnchangedStepAlone) {
    StepShape sh;
    sh.task_geometry = 1;
    sh.nodes = {NodeShape{}, NodeShape{}};
    cmJob* j = makeJob("s.t", "bob", {sh});
    bind(j);
    cmStep* s = step(j, 0);
    // 55 and 9 are markers: if transformStep rebuilt the step's node data, they would be
    // overwritten.
    s->vector_map_time = 55;
    s->max_nodes = 9;
    s->transformStep();
    EXPECT_EQ(s->vector_map_time, 55);
    EXPECT_EQ(s->max_nodes, 9);
    EXPECT_EQ(s->node_machines.size(), 2);
}

// Both steps complete: the job waits in the inactive queue, logged through
// the process core's queue; a new step takes it out again.
TEST_F(Binding, JobWhoseStepsCompleteWaitsInactiveUntilANewStepArrives) {
    cmJob* j = makeJob("s.c", "bob", {StepShape{}, step_fixture::shape("1")});
    bind(j);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    EXPECT_EQ(j->active_steps, 2);
    {
        ScopedLogCapture cap(D_QUEUES, 0);
        // job_completed returns the steps still active, here 2 - 1 = 1. Only the call that reaches
        // 0 files the job in the inactive queue.
        EXPECT_EQ(j->job_completed(), 1);
        EXPECT_EQ(cm_->inactivequeue.count(), 0);
        EXPECT_EQ(cap.text().find("enqueued inactive"), std::string::npos);
        EXPECT_EQ(j->job_completed(), 0);
        EXPECT_EQ(cm_->inactivequeue.count(), 1);
        EXPECT_NE(cap.text().find("Job s.c enqueued inactive\n"), std::string::npos) << cap.text();
    }
    {
        // job_new is called with the jobpath write lock held.
        WriteGuard g(cm_->jobpath.lock, "test");
        j->job_new();
    }
    EXPECT_EQ(cm_->inactivequeue.count(), 0);
    EXPECT_EQ(j->active_steps, 1);
    // Completing a step lowers active_steps but not steps_alive, so the new step makes 0 + 1 = 1
    // active and 2 + 1 = 3 alive.
    EXPECT_EQ(j->steps_alive, 3);
}

TEST_F(Binding, JobLeavesJobpathWhenItsLastStepIsTerminated) {
    cmJob* j = makeJob("s.x", "bob", {StepShape{}, step_fixture::shape("1")});
    bind(j);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    // The key is copied up front because j is not touched again once its last step has terminated.
    string key = j->id;
    ScopedLogCapture cap(D_QUEUES, 0);
    // The first of two terminations leaves one step alive, so the job must still be found; the
    // second takes it out.
    j->job_terminated();
    cmJob* found = cm_->jobpath.find(&key);
    ASSERT_EQ(found, j);
    // find hands out a reference along with the job, and it has to be given back or the job would
    // outlive its removal.
    found->rel_ref("test");
    j->job_terminated();
    EXPECT_EQ(cm_->jobpath.find(&key), nullptr);
    EXPECT_NE(cap.text().find("Job s.x terminated\n"), std::string::npos);
}

class BindingDeathTest : public Binding {
protected:
    void SetUp() override {
        // In this style the death test's child process starts the program afresh and runs the test
        // up to the dying statement, rather than continuing from a fork of a process with several
        // threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");   // the queues run timer threads
        Binding::SetUp();
    }
};

TEST_F(BindingDeathTest, ASecondInactiveFilingIsFatal) {
    cmJob* j = makeJob("s.f", "bob", {StepShape{}});
    bind(j);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    EXPECT_EQ(j->job_completed(), 0);
    // Raising the count to 1 lets the next completion reach 0 again while the job is still queued.
    // The dying call runs in the child process, so the parent's job is unchanged.
    j->active_steps = 1;
    EXPECT_DEATH(j->job_completed(), "already in inactive queue");
}

TEST_F(BindingDeathTest, ANegativeActiveCountIsFatal) {
    cmJob* j = makeJob("s.n", "bob", {StepShape{}});
    bind(j);
    UpdateQueuesGuard q("test");   // as the dispatch thread
    // From 0, one more completion gives the -1 named in the message.
    j->active_steps = 0;
    EXPECT_DEATH(j->job_completed(), "Invalid active job count of -1");
}

TEST_F(Binding, CoscheduleWalkSkipsFinishedSteps) {
    cmJob* j = makeJob("s.co", "bob", {step_fixture::shape("0"), step_fixture::shape("1"), step_fixture::shape("2")});
    step(j, 0)->state = Step::COMPLETED;
    step(j, 1)->state = Step::RUNNING;
    step(j, 2)->state = Step::NOTRUN;
    // `c` is the walk's cursor: getFirstCoscheduleStep sets it and getNextCoscheduleStep goes on
    // from it. NOTRUN and CANCELED count as finished just as COMPLETED does, so the walk can come
    // back empty with null.
    UiLink<Step>* c = nullptr;
    EXPECT_EQ(j->getFirstCoscheduleStep(c), step(j, 1));
    EXPECT_EQ(j->getNextCoscheduleStep(c), nullptr);
    step(j, 1)->state = Step::CANCELED;
    EXPECT_EQ(j->getFirstCoscheduleStep(c), nullptr);
}

TEST_F(Binding, TheJobMapDecodesToTheSameJob) {
    cmJob* j = makeJob("s.map", "bob", {step_fixture::shape("0"), step_fixture::shape("1")});
    datum* d = j->prepareMap(0x3A000069);
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->length, 0);
    // The bytes are copied into the vector, so decoding does not depend on how long the datum
    // lives.
    MemoryFileDesc in(std::vector<uint8_t>(d->data, d->data + d->length));
    QxStream s(&in);
    s.decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(s, e));
    Job* copy = dynamic_cast<Job*>(e);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->id, "s.map");
    EXPECT_EQ(copy->stepList()->size(), 2);
    // Taking a reference if there is none and then releasing it brings the count down to 0, which
    // disposes of the copy.
    if (copy->display_ref() == 0) copy->get_ref("test");
    copy->rel_ref("test");
    // The datum belongs to the caller, who releases its contents before deleting the object
    // itself.
    d->release();
    delete d;
}

TEST_F(Binding, RejectedMachineRecordHoldsItsStep) {
    cmStep* s = looseStep("loose.1");
    int before = s->display_ref();
    // The record takes one reference on the step and its destructor returns it, so the step cannot
    // go away while a record points to it.
    auto* r = new RejectedStepMach(s, nullptr);
    EXPECT_EQ(s->display_ref(), before + 1);
    delete r;
    EXPECT_EQ(s->display_ref(), before);
    // Returns the reference that came with looseStep; the record's own is already gone.
    s->rel_ref("test");
}

}  // namespace
