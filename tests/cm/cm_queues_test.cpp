// The step queues: the place each state calls for, admission against the limits, orderings and positions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cm/limits/AuxClassRec.h"
#include "cm/TestCluster.h"
#include "cm/limits/UserRec.h"
#include "cm/process/cm.h"
#include "cm/torrix/cmZbManager.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "thread/LockOrder.h"

namespace {

// Files job steps into the negotiator's queues and checks where they land, what the limits hold
// back and how waiting steps are ordered and numbered. Most tests submit steps to a TestCluster
// and then take one through dequeue_step, a change to it, and enqueue_step. Both calls need the
// "Update Queues" lock and the step's own write lock, and the tests take them in that order. The
// helpers here tell whether a given step is in a sorted path or a tree. The ordering tests compare
// bare steps and need no cluster.
bool in_static(BTreePath<cmStep, cmStep>& path, cmStep* s) {
    return path.locate_value(path.path_vector, s, nullptr) != nullptr;
}

// The search returns the step with a reference on it, which is released here so that a check
// leaves the count as it was. After that only the address is used: a different step that compares
// equal does not count as found.
bool in_tree(BTreeManager<cmStep, cmStep>& tree, cmStep* s) {
    cmStep* f = tree.find(s);
    if (f) f->rel_ref(nullptr);
    return f == s;
}

}  // namespace

// Where an arriving step of each state is put.
TEST(CmQueues, StateTable) {
    // Gone is checked by absence: the step can no longer be looked up by its id. A row also checks
    // the queues its step must not be in, so a step filed twice fails.
    enum Place { GlobalWait, Hold, Deferred, NotQueued, Pending, Running, Completed, Gone, UserPreempted };
    struct Case {
        const char* name;
        StepSpec spec;
        int state_after;
        Place place;
    };
    auto spec = [](int state, int flags, int start, std::vector<std::string> machines) {
        StepSpec s;
        s.state = state;
        s.flags = flags;
        s.start_date = start;
        s.machines = std::move(machines);
        return s;
    };
    // An hour ahead, so that a slow run cannot reach the date while the test is still looking.
    const int later = static_cast<int>(::time(nullptr)) + 3600;
    // The state in the spec is the one the step arrives with, and state_after is what filing makes
    // of it. An idle step with a hold mark comes out as HOLD, and a running step that names no
    // machine ends as TERMINATED and is dropped.
    const Case kCases[] = {
        {"idle admitted", spec(Step::IDLE, 0, 0, {}), Step::IDLE, GlobalWait},
        {"idle with a hold mark", spec(Step::IDLE, Step::USER_HOLD, 0, {}), Step::HOLD, Hold},
        {"hold beats deferral", spec(Step::IDLE, Step::SYSTEM_HOLD, later, {}), Step::HOLD, Hold},
        {"start date ahead", spec(Step::IDLE, 0, later, {}), Step::DEFERRED, Deferred},
        {"start date passed", spec(Step::IDLE, 0, 1000, {}), Step::IDLE, GlobalWait},
        {"pending on two machines", spec(Step::STARTING, 0, 0, {"m2", "m3"}), Step::STARTING, Pending},
        {"running", spec(Step::RUNNING, 0, 0, {"m3"}), Step::RUNNING, Running},
        {"not run", spec(Step::NOTRUN, 0, 0, {}), Step::NOTRUN, Completed},
        {"running without machines", spec(Step::RUNNING, 0, 0, {}), Step::TERMINATED, Gone},
        {"user preempted", spec(Step::PREEMPTED, 0, 0, {"m2"}), Step::PREEMPTED, UserPreempted},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new cluster for each row holds just this one step, so a queue count of 1 can only mean
        // the step under test.
        TestCluster tc;
        cm& p = tc.process();
        tc.submit("m1.1", {c.spec});
        cmStep* s = tc.step("m1.1.0");
        if (c.place == Gone) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state, c.state_after);
        EXPECT_EQ(p.globalwaitpath.count(), c.place == GlobalWait ? 1 : 0);
        EXPECT_EQ(in_static(cm::holdpath, s), c.place == Hold);
        EXPECT_EQ(p.deferredqueue.count(), c.place == Deferred ? 1 : 0);
        // The date is set for a deferred step alone. The row where hold beats deferral also has a
        // start date ahead, yet its deferred_date must stay 0.
        EXPECT_EQ(s->deferred_date, c.place == Deferred ? later : 0);
        EXPECT_EQ(in_static(cm::completedpath, s), c.place == Completed);
        EXPECT_EQ(p.userpreemptedpath.count(), c.place == UserPreempted ? 1 : 0);
        // A pending step enters the first machine's tree only.
        EXPECT_EQ(tc.machine("m2")->pending_steps.count(), c.place == Pending ? 1 : 0);
        EXPECT_EQ(tc.machine("m3")->pending_steps.count(), 0);
        EXPECT_EQ(tc.machine("m3")->running_steps.count(), c.place == Running ? 1 : 0);
    }
}

TEST(CmQueues, EnqueueingAnUnplaceableStateIsFatal) {
    struct Case {
        const char* name;
        int state;
        const char* message;
    };
    // HOLD and DEFERRED are states that enqueue_step gives, not states it accepts: an idle step
    // with a hold mark becomes HOLD inside the call, but one handed over as HOLD ends the process.
    const Case kCases[] = {
        {"hold", Step::HOLD, "cannot be enqueued hold"},
        {"deferred", Step::DEFERRED, "cannot be enqueued deferred"},
        {"submission error", Step::SUBMISSION_ERR, "unrecognizable state 16"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The block runs in the child process of the death test, so the cluster is built inside it
        // and the broken state dies with it. The step is dequeued before its state is overwritten;
        // otherwise the call could fail because the step is still queued and not because of its
        // state.
        EXPECT_DEATH(
            {
                TestCluster tc;
                tc.submit("m1.1", {StepSpec{}});
                cmStep* s = tc.step("m1.1.0");
                UpdateQueuesGuard q("test");
                StepWriteGuard g(s, "test", __LINE__);
                tc.process().dequeue_step(s);
                s->state = c.state;
                tc.process().enqueue_step(s);
            },
            c.message);
    }
}

TEST(CmQueues, EnqueueingAnAdmittedStepTwiceIsFatal) {
    // Submitting has already filed the step, so the one enqueue_step in this block is the second.
    EXPECT_DEATH(
        {
            TestCluster tc;
            tc.submit("m1.1", {StepSpec{}});
            cmStep* s = tc.step("m1.1.0");
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            tc.process().enqueue_step(s);
        },
        "already in global wait queue");
}

// The queue operations check on entry what their callers must hold.
TEST(CmQueues, AQueueOperationWithoutItsLocksIsFatal) {
    // The deaths expected below come from the lock-order check itself, so a build without it has
    // nothing to test.
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    struct Case {
        const char* name;
        bool queues;   // "Update Queues" held, the step's lock not
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses and star. The second row
    // holds the queues' lock so that the check gets past it and stops at the step's.
    const Case kCases[] = {
        {"no lock", false,
         "Lock precondition violated: void cm::dequeue_step\\(cmStep\\*\\) needs \"Update Queues\" held for write by the "
         "caller"},
        {"not the step's", true,
         "Lock precondition violated: void cm::dequeue_step\\(cmStep\\*\\) needs \"step\" held for write by the caller"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The optional guard lets one block serve both rows: when it is filled, the lock stays
        // held until the block ends, across the dequeue_step call.
        EXPECT_DEATH(
            {
                TestCluster tc;
                tc.submit("m1.1", {StepSpec{}});
                cmStep* s = tc.step("m1.1.0");
                std::optional<UpdateQueuesGuard> q;
                if (c.queues) q.emplace("test");
                tc.process().dequeue_step(s);
            },
            c.message);
    }
}

// Going back to IDLE is what makes a step fit to be filed again, since enqueue_step refuses one
// that is already HOLD or DEFERRED. The hold mark and the start date stay on the step, so filing
// it again reaches the same decision.
TEST(CmQueues, DequeueReturnsHeldAndDeferredStepsToIdle) {
    const int later = static_cast<int>(::time(nullptr)) + 3600;
    struct Case {
        const char* name;
        int flags;
        int start;
    };
    const Case kCases[] = {{"held", Step::USER_HOLD, 0}, {"deferred", 0, later}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc;
        StepSpec spec;
        spec.flags = c.flags;
        spec.start_date = c.start;
        tc.submit("m1.1", {spec});
        cmStep* s = tc.step("m1.1.0");
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        tc.process().dequeue_step(s);
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_FALSE(in_static(cm::holdpath, s));
        EXPECT_EQ(tc.process().deferredqueue.count(), 0);
        // Filed again: back where it was.
        tc.process().enqueue_step(s);
        EXPECT_NE(s->state, Step::IDLE);
    }
}

// The deferred queue is keyed by the date the step was filed with: a start
// date changed while the step waits must not lose it in the queue.
TEST(CmQueues, DeferredQueueKeepsTheDateTheStepWasFiledWith) {
    const int later = static_cast<int>(::time(nullptr)) + 3600;
    TestCluster tc;
    cm& p = tc.process();
    StepSpec a, b;
    // The step under test has the later of the two dates, so it is not at the head of the queue
    // and must be found by its key.
    a.start_date = later + 20;
    b.start_date = later + 10;
    tc.submit("m1.1", {a});
    tc.submit("m1.2", {b});
    cmStep* first = tc.step("m1.1.0");
    ASSERT_EQ(p.deferredqueue.count(), 2);
    EXPECT_EQ(p.deferredqueue.get_timestamp(first), later + 20);
    // Now an hour in the past. Read from the step, this date would sort it before m1.2, while it
    // was filed after it; a search by the new date would look on the wrong side.
    first->stepVars()->start_date = later - 7200;   // changed while it waits
    EXPECT_EQ(p.deferredqueue.get_timestamp(first), later + 20);
    UpdateQueuesGuard q("test");
    StepWriteGuard g(first, "test", __LINE__);
    p.dequeue_step(first);
    // Down from 2 to 1: the step was found under its old date and taken out.
    EXPECT_EQ(p.deferredqueue.count(), 1);
    EXPECT_EQ(first->state, Step::IDLE);
    // Filed again with a start date behind it: no longer deferred.
    p.enqueue_step(first);
    EXPECT_NE(first->state, Step::DEFERRED);
    EXPECT_EQ(first->deferred_date, 0);
    // Still 1, which is m1.2: the first step did not come back to this queue.
    EXPECT_EQ(p.deferredqueue.count(), 1);
}

// Every start counts; the mark says a scheduler other than backfill started it.
TEST(CmQueues, StartsAreCountedOnTheStep) {
    struct Case {
        const char* name;
        const char* keywords;
        int mark;
    };
    const Case kCases[] = {
        {"hold and defer", "SCHEDULER_TYPE = HOLD_AND_DEFER\n", 1},
        {"backfill", "SCHEDULER_TYPE = BACKFILL\n", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc(c.keywords);
        cm& p = tc.process();
        StepSpec spec;
        // The machine is given in the spec because start_step is called directly, with no
        // scheduling pass to choose one.
        spec.machines = {"m2"};
        tc.submit("m1.1", {spec});
        cmStep* s = tc.step("m1.1.0");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->dispatch_count, 0);
        s->dispatch_count = 4;   // started before: the count goes on
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            p.start_step(s);
        }
        EXPECT_EQ(s->state, Step::PENDING);
        // 4 and one start make 5: the count is raised, not set to 1.
        EXPECT_EQ(s->dispatch_count, 5);
        EXPECT_EQ(s->not_backfill_mark, c.mark);
    }
}

TEST(CmQueues, LastEnqueueTimeChangesOnlyWithTheState) {
    TestCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    cmStep* s = tc.step("m1.1.0");
    UpdateQueuesGuard q("test");
    StepWriteGuard g(s, "test", __LINE__);
    // A copy, not a reference, so the time before the step is filed again survives the calls
    // below.
    struct timeval before = s->enqueue_time;
    EXPECT_EQ(s->last_enqueue_state, Step::IDLE);
    tc.process().dequeue_step(s);
    tc.process().enqueue_step(s);
    EXPECT_EQ(s->enqueue_time.tv_sec, before.tv_sec);
    // The microseconds matter: a new stamp taken within the same second would pass the check on
    // seconds alone.
    EXPECT_EQ(s->enqueue_time.tv_usec, before.tv_usec);
}

// While a Torrix manager exists, the queues count its steps: a Torrix step
// going in and out moves the counts, an ordinary one does not.
TEST(CmQueues, TorrixStepsAreCountedByTheManager) {
    TestCluster tc;
    tc.submit("m1.1", {StepSpec{}, StepSpec{}});
    cmStep* torrix = tc.step("m1.1.0");
    cmStep* plain = tc.step("m1.1.1");
    cm& p = tc.process();
    cmZbManager* manager = new cmZbManager(true, "");
    UpdateQueuesGuard q("test");
    // Started at -1 so that a count the manager never wrote cannot pass for 0.
    int jobs = -1, running = -1;
    {
        StepWriteGuard g(torrix, "test", __LINE__);
        // Taken out before the manager is attached and the mode is changed. The step therefore
        // enters the manager's count once, at the enqueue_step below, and never leaves a count it
        // was not in.
        p.dequeue_step(torrix);
        torrix->mode = Step::TORRIX;
        p.zbManager = manager;
        p.enqueue_step(torrix);
        manager->getZbJobCounts(jobs, running);
        EXPECT_EQ(jobs, 1);
        EXPECT_EQ(running, 0);
    }
    {
        StepWriteGuard g(plain, "test", __LINE__);
        p.dequeue_step(plain);
        p.enqueue_step(plain);
        manager->getZbJobCounts(jobs, running);
        EXPECT_EQ(jobs, 1);
    }
    {
        StepWriteGuard g(torrix, "test", __LINE__);
        p.dequeue_step(torrix);
        manager->getZbJobCounts(jobs, running);
        EXPECT_EQ(jobs, 0);
        // Detached before the step is filed again, so that this filing is not counted and the
        // process object no longer points to the manager when it is deleted below.
        p.zbManager = nullptr;
        p.enqueue_step(torrix);
    }
    delete manager;
}

// alice may have two steps queued: a third waits, and is let in when one ends.
TEST(CmAdmission, MaxQueuedHoldsBackAndReleases) {
    TestCluster tc;
    cm& p = tc.process();
    StepSpec a, b, c;
    a.name = "a";
    b.name = "b";
    c.name = "c";
    tc.submit("m1.1", {a}, "alice");
    tc.submit("m1.2", {b}, "alice");
    tc.submit("m1.3", {c}, "alice");
    cmStep* third = tc.step("m1.3.0");
    ASSERT_NE(third, nullptr);
    // Over the limit, the step is kept out of the waiting queue but stays known. It carries a mark
    // for the limit that stopped it and sits in the not-queued tree of its class and user record,
    // while steps_queued stays at 2.
    EXPECT_EQ(third->state, Step::NOTQUEUED);
    EXPECT_NE(third->flags & cmStep::HELD_BY_USER, 0);
    EXPECT_NE(third->user_rec->flags & UserRec::AT_LIMIT, 0u);
    EXPECT_EQ(third->user_rec->steps_queued, 2);
    EXPECT_TRUE(in_tree(third->class_user_rec->not_queued_queue, third));
    // The first step is removed: the third is admitted.
    cmStep* first = tc.step("m1.1.0");
    {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(first, "test", __LINE__);
        p.dequeue_step(first);
        // The state changes while the step is in no queue; filing it as REMOVED then completes its
        // departure.
        cmStep::change_state(first, Step::REMOVED);
        p.enqueue_step(first);
    }
    // Nothing above touched the third step: it was admitted from within the calls that removed the
    // first one.
    EXPECT_EQ(third->state, Step::IDLE);
    EXPECT_EQ(third->flags & cmStep::HELD_MASK, 0);
    EXPECT_NE(third->step_flags & cmStep::QUEUED_STEP, 0u);
    EXPECT_GE(third->queue_date, 1000);
    // m1.2 and the newly admitted m1.3.
    EXPECT_EQ(p.globalwaitpath.count(), 2);
}

TEST(CmAdmission, NamedStepPublishesItsExitValue) {
    struct Case {
        const char* name;
        int state;
        int code;
        int value;
    };
    // A completion code is laid out like a POSIX wait status, with the exit value in the second
    // byte and a signal in the low bits: 3 << 8 is 768 and publishes 3, while 9 publishes 9. For
    // removed and not-run steps the state decides, and their code of 0 is not what gets published.
    const Case kCases[] = {
        {"normal exit 3", Step::COMPLETED, 3 << 8, 3},
        {"killed by a signal", Step::COMPLETED, 9, 9},
        {"removed", Step::REMOVED, 0, 1001},
        {"not run", Step::NOTRUN, 0, 1002},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc;
        cm& p = tc.process();
        StepSpec spec;
        spec.name = "prep";
        tc.submit("m1.1", {spec});
        cmStep* s = tc.step("m1.1.0");
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            p.dequeue_step(s);
            // Set before the step is filed, since the value published under its name is derived
            // from this code.
            s->completion_code = c.code;
            cmStep::change_state(s, c.state);
            p.enqueue_step(s);
        }
        ExprValue v;
        // Taken anew: the guards above were released at the end of their block, so this does not
        // nest with them.
        UpdateQueuesGuard q("test");
        ASSERT_TRUE(p.jobAttributes(s->cm_job.get()).lookup_variable("prep", v));
        EXPECT_EQ(v.as_integer(), c.value);
        EXPECT_TRUE(in_static(cm::completedpath, s));
    }
}

TEST(CmOrderings, StepPriority) {
    cmStep a, b;
    a.id = "m1.1.0";
    b.id = "m1.2.0";
    struct Case {
        const char* name;
        int a_flags, b_flags;
        int a_prio, b_prio;
        int a_date, b_date;
        unsigned a_cnt, b_cnt;
        int expect;   // sign
    };
    // The rows go down the keys in order, with the earlier keys tied after the second row. A
    // negative result puts the first step ahead. In the unsigned row, 0xffffffff read as a signed
    // int would be -1 and come before 1; read as unsigned it comes after.
    const Case kCases[] = {
        {"ordered first whatever the sysprio", Step::FAVORED, 0, 0, 100, 0, 0, 1, 2, -1},
        {"higher sysprio first", 0, 0, 5, 1, 0, 0, 1, 2, -1},
        {"earlier date first", 0, 0, 1, 1, 10, 5, 1, 2, 1},
        {"lower count first", 0, 0, 1, 1, 5, 5, 1, 2, -1},
        {"count compared unsigned", 0, 0, 1, 1, 5, 5, 0xffffffffu, 1, 1},
        {"equal", 0, 0, 1, 1, 5, 5, 7, 7, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        a.flags = c.a_flags;
        b.flags = c.b_flags;
        a.sysprio = c.a_prio;
        b.sysprio = c.b_prio;
        a.prio_date = c.a_date;
        b.prio_date = c.b_date;
        a.global_seq = static_cast<int>(c.a_cnt);
        b.global_seq = static_cast<int>(c.b_cnt);
        int r = step_prio_compare(&a, &b);
        // Only the sign is compared, so the function may return any positive or negative number.
        EXPECT_EQ((r > 0) - (r < 0), c.expect);
    }
}

// Among a user's steps of equal priority and date, the id decides in the
// order of submission: host, then job and step number; other forms after.
TEST(CmOrderings, UserOrderTiesGoBySubmission) {
    // Neither step is given a priority or a date, so those keys tie and the id is left to decide.
    cmStep a, b;
    struct Case {
        const char* a;
        const char* b;
        int expect;   // sign
    };
    // Job and step numbers compare as numbers: 2 comes before 10, where plain text would put 10
    // first. Host names compare as text, so m10 comes before m2.
    const Case kCases[] = {
        {"m1.2.0", "m1.10.0", -1},
        {"m1.9.0", "m1.10.0", -1},
        {"m1.4.2", "m1.4.10", -1},
        {"m1.4.10", "m1.4.10", 0},
        {"m1.10.0", "m1.2.5", 1},
        {"a.example.com.12.0", "a.example.com.3.0", 1},   // a host name with dots
        {"m1.5.0", "m2.1.0", -1},                           // by host first
        {"m2.1.0", "m10.1.0", 1},                           // host names stay text
        {"m1.5.0", "m1.x.0", -1},                           // another form comes after
        {"m1.x.0", "m1.y", -1},                             // two others: as text
        {"nodots", "m1.1.0", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        a.id = c.a;
        b.id = c.b;
        // Compared both ways round, because a sorted tree needs the two results to be opposite, or
        // both zero for equal ids.
        const int r = step_uprio_compare(&a, &b), back = step_uprio_compare(&b, &a);
        EXPECT_EQ((r > 0) - (r < 0), c.expect);
        EXPECT_EQ((back > 0) - (back < 0), -c.expect);
    }
}

TEST(CmOrderings, IdLookupsAndDates) {
    cmStep a;
    a.id = "m1.1.0";
    // The second id has the same numbers but another text: a lookup by id must match exactly, so
    // 00 is not 0.
    string same("m1.1.0"), other("m1.1.00");
    EXPECT_EQ(step_id_compare(&a, &same), 0);
    EXPECT_NE(step_id_compare(&a, &other), 0);
    cmStep b;
    b.id = "m1.1.1";
    a.expected_end_time = b.expected_end_time = 50;
    EXPECT_EQ(step_wallclock_hard_date_compare(&a, &b), -1);   // equal stamps: by id
    b.expected_end_time = 40;
    EXPECT_EQ(step_wallclock_hard_date_compare(&a, &b), 1);
}

TEST(CmQueueInfo, PositionsNumberedPerDirtyTree) {
    TestCluster tc;
    cm& p = tc.process();
    tc.submit("m1.1", {StepSpec{}});
    tc.submit("m1.2", {StepSpec{}});
    tc.submit("m1.3", {StepSpec{}});
    {
        WriteGuard g(p.queueDirtyFlagsLock, "test");
        p.queue_dirty_flags = 5;   // not the global-wait tree
    }
    p.update_queue_info();
    EXPECT_EQ(p.queue_dirty_flags, 0);
    // Started at -1 so that the zero expected below must come from the call.
    int number = -1, position = -1;
    p.waitingQueue(tc.step("m1.1.0"), &number, &position);
    EXPECT_EQ(number, 0);
    {
        WriteGuard g(p.queueDirtyFlagsLock, "test");
        // Only bit 1 is set, where 5 above set bits 0 and 2. This is the bit that gets the
        // global-wait tree numbered.
        p.queue_dirty_flags = 2;
    }
    p.update_queue_info();
    std::vector<int> positions;
    for (const char* id : {"m1.1.0", "m1.2.0", "m1.3.0"}) {
        p.waitingQueue(tc.step(id), &number, &position);
        EXPECT_EQ(number, 2);
        positions.push_back(position);
    }
    // Sorted because the test does not fix which step stands where, only that the positions run
    // from 1 to 3 without a gap or a repeat.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
    // Leaving the tree clears the step's own number and position.
    cmStep* s = tc.step("m1.2.0");
    UpdateQueuesGuard q("test");
    StepWriteGuard g(s, "test", __LINE__);
    p.dequeue_step(s);
    EXPECT_EQ(s->wait_queue_number, 0);
    EXPECT_EQ(s->wait_queue_position, 0);
    p.waitingQueue(tc.step("m1.1.0"), &number, &position);
    // Only the step that left is cleared; one still in the tree keeps its number.
    EXPECT_EQ(number, 2);
}

TEST(CmQueueInfo, SetQueueInfoCounts) {
    TestCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    // The counter is passed by address and moves on by one for each step, so that a walk over a
    // tree can hand the same variable to every call.
    int number = 2, counter = 1;
    cm::set_queue_info(tc.step("m1.1.0"), &number, &counter);
    EXPECT_EQ(counter, 2);
    // A null step ends the process instead of being skipped.
    EXPECT_DEATH(cm::set_queue_info(nullptr, &number, &counter), "Invalid entry to set_queue_info");
}
