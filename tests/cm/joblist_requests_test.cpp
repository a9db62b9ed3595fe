// The priority, hold, cancel and favour requests in process: answers, refusals, step changes and schedd orders.
#include <gtest/gtest.h>

#include <ctime>

#include "JobListFixture.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/FavourRequests.h"
#include "cm/requests/HoldRequest.h"
#include "cm/requests/PrioRequest.h"
#include "cm/requests/QueryJobs.h"
#include "cm/requests/RemoveRequest.h"
#include "cm/requests/StepNotifications.h"
#include "job/step/StepVars.h"
#include "stream/TransactionNumbers.h"

namespace {

// `number` is the transaction the record claims to be and `type` the variant of that request.
// Selections by user or host are left for the test to fill in.
JobListParms jobs(int number, int type, std::vector<std::string> names) {
    JobListParms p = JobListCluster::parms(number, type);
    p.jobs = std::move(names);
    return p;
}
JobListParms steps(int number, int type, std::vector<std::string> names) {
    JobListParms p = JobListCluster::parms(number, type);
    p.steps = std::move(names);
    return p;
}

// The step the dispatch cycle would consider first.
cmStep* first_waiting(JobListCluster& tc) {
    // The scan hands its second argument to the callback as a void pointer, which is how the
    // lambda reaches `order` without a capture. An empty path gives nullptr.
    std::vector<cmStep*> order;
    tc.process().globalwaitpath.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); },
                                     &order, nullptr);
    return order.empty() ? nullptr : order.front();
}

// The step must exist, since the result of tc.step() is used without a check.
int user_prio(JobListCluster& tc, const char* id) { return tc.step(id)->stepVars()->user_priority; }

}  // namespace

// ---- the record and the request check, shared by all five -------------------------------

TEST(JobListRequests, BrokenOrForeignRecordsAreNotAnswered) {
    // Every record here goes to HoldCommand, whatever number it carries. Types 4 and -1 lie just
    // outside the accepted range on either side, and a record numbered as another request is
    // refused before its type matters.
    struct Case {
        const char* name;
        int record_number;   // the transaction the record claims
        int type;
        const char* line;
    };
    const Case kCases[] = {
        {"prio record sent to hold", kPrio, 0, "Error found processing Hold command\n"},
        {"hold type above 3", kHold, 4, "Unknown hold command type\n"},
        {"negative hold type", kHold, -1, "Unknown hold command type\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        // The step belongs to bob, the default owner of submit(), so ownership would allow the
        // hold and the record alone is the reason for the refusal.
        JobListReply r = JobListCluster::run<HoldCommand>(jobs(c.record_number, c.type, {"m1.1"}), "bob");
        // A refused record gets no reply at all, which differs from a reply saying that nothing
        // was done. The step must be left without the hold.
        EXPECT_FALSE(r.answered);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
        EXPECT_EQ(tc.step("m1.1.0")->flags & Step::USER_HOLD, 0);
    }
}

TEST(JobListRequests, OversizedListsRefuseTheRecord) {
    // The bound is inclusive: kMaxNames hosts are accepted and one more refuses the whole record,
    // so the valid job name beside them is not acted on either.
    struct Case {
        const char* name;
        int extra_hosts;   // copies of the step's own schedd host
        bool refused;
    };
    const Case kCases[] = {
        {"at the bound", QueryJobs::kMaxNames, false},
        {"one above", QueryJobs::kMaxNames + 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        JobListParms p = jobs(kHold, HoldCommand::USER_HOLD, {"m1.1"});
        // The copies all name the step's own schedd host, so the host list cannot exclude the
        // step. In the accepted case the hold must therefore take effect.
        p.hosts.assign(c.extra_hosts, "m1");
        JobListReply r = JobListCluster::run<HoldCommand>(p, "bob");
        EXPECT_EQ(r.answered, !c.refused);
        EXPECT_EQ(has(r.log, "Error found processing Hold command\n"), c.refused);
        EXPECT_EQ((tc.step("m1.1.0")->flags & Step::USER_HOLD) != 0, !c.refused);
    }
}

TEST(JobListRequests, TheRequesterIsTheAuthenticatedUser) {
    JobListCluster tc;
    tc.submit("m1.1", {StepSpec{}}, "alice");
    JobListParms p = jobs(kHold, HoldCommand::USER_HOLD, {"m1.1"});
    // alice owns the step, so believing this field would let the hold through. The refusal below
    // shows that the user of the connection, bob, is the one tested.
    p.requester = "alice";   // what the record claims counts for nothing
    JobListReply r = JobListCluster::run<HoldCommand>(p, "bob");
    // Lacking the right to a step does not invalidate the record: the request is still answered,
    // and the refusal appears in the log.
    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(has(r.log, "acting for the authenticated user bob")) << r.log;
    EXPECT_TRUE(has(r.log, "User bob cannot hold or release step m1.1.0\n")) << r.log;
    EXPECT_EQ(tc.step("m1.1.0")->flags & Step::USER_HOLD, 0);
}

// ---- priority ----------------------------------------------------------------------------

TEST(JobListPrio, NewPrioritiesStayWithinTheRange) {
    // Type 0 sets the value and type 1 adds it to the old priority; either way the result is held
    // between 0 and 100. So 98 + 5 = 103 becomes 100, and 4 - 10 = -6 becomes 0. The last case
    // adds 2147483647 to 50, which an int cannot hold; the result must still be 100 and not a
    // wrapped negative sum cut to 0.
    struct Case {
        const char* name;
        int old_prio;
        int type;
        int value;
        int expected;
    };
    const Case kCases[] = {
        {"relative up to the top", 98, 1, 5, 100},
        {"absolute above the range", 50, 0, 150, 100},
        {"absolute below the range", 50, 0, -3, 0},
        {"relative below zero", 4, 1, -10, 0},
        {"relative down", 60, 1, -20, 40},
        {"absolute", 10, 0, 77, 77},
        {"relative from the largest int", 50, 1, 2147483647, 100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        tc.step("m1.1.0")->stepVars()->user_priority = c.old_prio;
        JobListParms p = jobs(kPrio, c.type, {"m1.1"});
        p.value = c.value;
        JobListReply r = JobListCluster::run<PrioCommand>(p, "bob");
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.value, 0);
        EXPECT_EQ(user_prio(tc, "m1.1.0"), c.expected);
        // One order goes out for the step in each case, including those where the value was cut to
        // the range.
        EXPECT_EQ(JobListCluster::sent_for(5, "m1.1.0"), 1);
    }
}

TEST(JobListPrio, AnswersAndRefusals) {
    // The answer is 0 when all that was named could be handled and -1 as soon as one step is
    // refused or one job is unknown. A refusal does not undo or prevent the changes to the other
    // steps, unlike in a cancel. Both steps start at 50 and the request sets 70, so 50 afterwards
    // means untouched.
    struct Case {
        const char* name;
        const char* requester;
        std::vector<std::string> job_names;
        int type;
        bool answered;
        int answer;
        int own_prio;     // bob's step afterwards
        int other_prio;   // carol's step afterwards
        const char* line;
    };
    const Case kCases[] = {
        {"own job", "bob", {"m1.1"}, 0, true, 0, 70, 50, "Changed priority of step m1.1.0 to 70\n"},
        {"unknown job only", "bob", {"m1.9"}, 0, true, -1, 50, 50, "Job m1.9 does not exist\n"},
        {"own then another's", "bob", {"m1.1", "m1.2"}, 0, true, -1, 70, 50,
         "User bob cannot change priority of step m1.2.0\n"},
        // Whatever the order: a refused step makes the answer -1.
        {"another's then own", "bob", {"m1.2", "m1.1"}, 0, true, -1, 70, 50,
         "Prio: 1 step(s) of the request were not handled for bob: m1.2.0\n"},
        {"administrator on both", kAdmin, {"m1.1", "m1.2"}, 0, true, 0, 70, 70, "Changed priority of step m1.2.0"},
        {"unknown type", "bob", {"m1.1"}, 2, false, 0, 50, 50, "Unknown priority command type\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}}, "bob");
        tc.submit("m1.2", {StepSpec{}}, "carol");
        JobListParms p = jobs(kPrio, c.type, c.job_names);
        p.value = 70;
        JobListReply r = JobListCluster::run<PrioCommand>(p, c.requester);
        EXPECT_EQ(r.answered, c.answered);
        // An unknown type is not answered, so there is no value to compare; the priorities and the
        // log line are still checked.
        if (c.answered) {
            EXPECT_EQ(r.value, c.answer);
        }
        EXPECT_EQ(user_prio(tc, "m1.1.0"), c.own_prio);
        EXPECT_EQ(user_prio(tc, "m1.2.0"), c.other_prio);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
    }
}

TEST(JobListPrio, CompletedStepsAreSkippedAndEveryChangedStepIsReported) {
    JobListCluster tc;
    StepSpec done;
    // A completed step is passed over with a log line but is no refusal: the answer stays 0
    // although its job was named.
    done.state = Step::COMPLETED;
    tc.submit("m1.1", {done});
    tc.submit("m1.2", {StepSpec{}, StepSpec{}, StepSpec{}});
    JobListParms p = jobs(kPrio, 1, {"m1.1", "m1.2"});
    p.value = 10;
    JobListReply r = JobListCluster::run<PrioCommand>(p, "bob");
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(has(r.log, "Step m1.1.0 is completed or removed\n")) << r.log;
    EXPECT_EQ(user_prio(tc, "m1.1.0"), 50);
    // The three waiting steps go from 50 to 60 with one order each; the completed step adds none.
    EXPECT_EQ(JobListCluster::sent_count(5), 3);
    for (const char* id : {"m1.2.0", "m1.2.1", "m1.2.2"}) EXPECT_EQ(user_prio(tc, id), 60) << id;
}

TEST(JobListPrio, AStepNamedTwiceIsChangedOnce) {
    // The same step can be reached through its job, by its own id or by a repeated name, and the
    // request must still treat it as one.
    struct Case {
        const char* name;
        std::vector<std::string> job_names;
        std::vector<std::string> step_names;
    };
    const Case kCases[] = {
        {"by its job and by itself", {"m1.1"}, {"m1.1.0"}},
        {"its job twice", {"m1.1", "m1.1"}, {}},
        {"itself twice", {}, {"m1.1.0", "m1.1.0"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}}, "bob");
        tc.step("m1.1.0")->stepVars()->user_priority = 50;
        // Type 1 is needed here: a relative change of 5 gives 55 when made once and 60 when made
        // twice, while setting an absolute value twice would look the same as once.
        JobListParms p = JobListCluster::parms(kPrio, 1);
        p.jobs = c.job_names;
        p.steps = c.step_names;
        p.value = 5;
        JobListReply r = JobListCluster::run<PrioCommand>(p, "bob");
        EXPECT_EQ(r.value, 0);
        EXPECT_EQ(user_prio(tc, "m1.1.0"), 55) << r.log;
        EXPECT_EQ(JobListCluster::sent_for(5, "m1.1.0"), 1);
    }
}

TEST(JobListPrio, AHigherPriorityMovesTheStepBeforeTheUsersOthers) {
    JobListCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    tc.submit("m1.2", {StepSpec{}});
    cmStep* first = tc.step("m1.1.0");
    cmStep* second = tc.step("m1.2.0");
    // With equal priorities the step submitted first leads, so the later swap comes from the
    // priority change alone.
    ASSERT_EQ(first_waiting(tc), first);
    JobListParms p = jobs(kPrio, 0, {"m1.2"});
    p.value = 90;
    EXPECT_EQ(JobListCluster::run<PrioCommand>(p, "bob").value, 0);
    // A negative result means the first argument is considered earlier. The scan after it checks
    // that the step was also moved in the wait path, not just that it compares differently.
    EXPECT_LT(step_prio_compare(second, first), 0);
    EXPECT_EQ(first_waiting(tc), second);
    // Lowered again below the other: back behind it.
    p = jobs(kPrio, 1, {"m1.2"});
    // Relative again: 90 - 80 = 10, which is below the 50 the other step kept.
    p.value = -80;
    EXPECT_EQ(JobListCluster::run<PrioCommand>(p, "bob").value, 0);
    EXPECT_EQ(user_prio(tc, "m1.2.0"), 10);
    EXPECT_EQ(first_waiting(tc), first);
}

// ---- hold and release ---------------------------------------------------------------------

TEST(JobListHold, HoldsAndReleasesOfOneStep) {
    const int kBoth = Step::USER_HOLD | Step::SYSTEM_HOLD;
    // Type 0 asks for a user hold, 1 for a system hold and 2 for a release. The two hold bits are
    // independent, so one can be added on top of the other, and a release takes off one at a time:
    // with both set, an administrator's first release leaves the user hold and the step stays in
    // HOLD.
    struct Case {
        const char* name;
        int flags_before;
        int state_before;
        int type;
        const char* requester;
        bool answered;
        int flags_after;   // hold bits afterwards
        int state_after;
        const char* line;
    };
    // A system hold asked for by a user is refused as a whole and not answered, while a refusal
    // that concerns the step itself is answered with 0 and names the step. A step submitted with a
    // hold bit ends in HOLD even where the request changes nothing.
    const Case kCases[] = {
        {"user hold", 0, Step::IDLE, 0, "bob", true, Step::USER_HOLD, Step::HOLD, ""},
        {"system hold by an administrator", 0, Step::IDLE, 1, kAdmin, true, Step::SYSTEM_HOLD, Step::HOLD, ""},
        {"system hold by a user", 0, Step::IDLE, 1, "bob", false, 0, Step::IDLE,
         "User bob cannot place steps in system hold\n"},
        {"user hold on a system hold", Step::SYSTEM_HOLD, Step::IDLE, 0, "bob", true, kBoth, Step::HOLD, ""},
        {"system hold on a user hold", Step::USER_HOLD, Step::IDLE, 1, kAdmin, true, kBoth, Step::HOLD, ""},
        {"user hold twice", Step::USER_HOLD, Step::IDLE, 0, "bob", true, Step::USER_HOLD, Step::HOLD,
         "Step m1.1.0 already on user hold\n"},
        {"system hold twice", Step::SYSTEM_HOLD, Step::IDLE, 1, kAdmin, true, Step::SYSTEM_HOLD, Step::HOLD,
         "Step m1.1.0 already on system hold\n"},
        {"owner releases a user hold", Step::USER_HOLD, Step::IDLE, 2, "bob", true, 0, Step::IDLE, ""},
        {"administrator releases both: the system hold first", kBoth, Step::IDLE, 2, kAdmin, true, Step::USER_HOLD,
         Step::HOLD, ""},
        {"administrator releases a user hold", Step::USER_HOLD, Step::IDLE, 2, kAdmin, true, 0, Step::IDLE, ""},
        {"user releases a system hold", Step::SYSTEM_HOLD, Step::IDLE, 2, "bob", true, Step::SYSTEM_HOLD, Step::HOLD,
         "User bob cannot release step m1.1.0 from system hold\n"},
        {"release of a step on no hold", 0, Step::IDLE, 2, "bob", true, 0, Step::IDLE, "Step m1.1.0 not on hold\n"},
        {"another user's step", 0, Step::IDLE, 0, "carol", true, 0, Step::IDLE,
         "User carol cannot hold or release step m1.1.0\n"},
        {"running step", 0, Step::RUNNING, 0, "bob", true, Step::USER_HOLD, Step::RUNNING,
         "Step m1.1.0 will be held when next idle\n"},
        {"removed step", 0, Step::REMOVED, 0, "bob", true, 0, Step::REMOVED, "Step m1.1.0 is completed or removed\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        StepSpec spec;
        spec.flags = c.flags_before;
        spec.state = c.state_before;
        // A running step needs a machine to be placed on. The hold sets its flag but leaves its
        // state at RUNNING, because it takes effect when the step is next idle.
        if (c.state_before == Step::RUNNING) spec.machines = {"m2"};
        tc.submit("m1.1", {spec});
        JobListReply r = JobListCluster::run<HoldCommand>(steps(kHold, c.type, {"m1.1.0"}), c.requester);
        EXPECT_EQ(r.answered, c.answered);
        // The expected answer, the missed list and the number of orders all follow from this
        // comparison. A system hold on a user hold changes the bits, so it gives 1, no missed step
        // and one order. A second user hold leaves them equal, so it gives 0, the step's id and no
        // order.
        bool changed = (c.flags_before & kBoth) != c.flags_after;
        if (r.answered) {
            // The answer counts the steps acted on and names the step when it was not.
            EXPECT_EQ(r.value, changed ? 1 : 0);
            EXPECT_EQ(r.missed, changed ? std::vector<std::string>{} : std::vector<std::string>{"m1.1.0"});
        }
        cmStep* s = tc.step("m1.1.0");
        // The mask takes in all of kSystemHoldBits and not just SYSTEM_HOLD, so any other bit of
        // that set left behind makes the comparison fail.
        EXPECT_EQ(s->flags & (Step::USER_HOLD | HoldCommand::kSystemHoldBits), c.flags_after);
        EXPECT_EQ(s->state, c.state_after);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
        EXPECT_EQ(JobListCluster::sent_for(4, "m1.1.0"), changed ? 1 : 0);
    }
}

TEST(JobListHold, ReleasingAUserHoldCountsTheHeldTime) {
    JobListCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    ASSERT_EQ(JobListCluster::run<HoldCommand>(jobs(kHold, 0, {"m1.1"}), "bob").value, 1);
    cmStep* s = tc.step("m1.1.0");
    ASSERT_EQ(s->state, Step::HOLD);
    // Moving the start of the hold back stands in for waiting 100 seconds. The release adds the
    // time since then to user_hold_time.
    s->hold_start_time = static_cast<int>(::time(nullptr)) - 100;
    ASSERT_EQ(JobListCluster::run<HoldCommand>(jobs(kHold, 2, {"m1.1"}), "bob").value, 1);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_GE(s->user_hold_time, 100);
    // The upper limit leaves ten seconds for a slow run, yet still catches a held time that was
    // added twice.
    EXPECT_LT(s->user_hold_time, 110);
    // The start is reset to 0 on release, so the time already counted cannot be added again by a
    // later one.
    EXPECT_EQ(s->hold_start_time, 0);
    EXPECT_NE(s->step_flags & cmStep::QUEUED_STEP, 0u);
    // Held and released again: the step is filed once, nothing is fatal.
    ASSERT_EQ(JobListCluster::run<HoldCommand>(jobs(kHold, 0, {"m1.1"}), "bob").value, 1);
    ASSERT_EQ(JobListCluster::run<HoldCommand>(jobs(kHold, 2, {"m1.1"}), "bob").value, 1);
    EXPECT_EQ(s->state, Step::IDLE);
}

TEST(JobListHold, SelectionByUsersHostsAndOriginator) {
    // A selection by users and one by hosts narrow each other when both are given: bob on m1 finds
    // his step, bob on m2 finds nothing. Hosts alone pick up the steps of all owners there, and
    // the right to hold is then tested step by step, so bob's request skips carol's step and still
    // holds his own.
    struct Case {
        const char* name;
        std::vector<std::string> users;
        std::vector<std::string> hosts;
        int originator;
        const char* requester;
        bool bob_held;
        bool carol_held;
        const char* line;
    };
    const Case kCases[] = {
        {"users alone", {"bob"}, {}, 0, "bob", true, false, ""},
        {"users on their schedd's host", {"bob"}, {"m1"}, 0, "bob", true, false, ""},
        {"users on another host", {"bob"}, {"m2"}, 0, "bob", false, false, ""},
        {"hosts alone: only what the requester may hold", {}, {"m1"}, 0, "bob", true, false,
         "User bob cannot hold or release step m1.2.0\n"},
        {"hosts alone by an administrator", {}, {"m1"}, 0, kAdmin, true, true, ""},
        {"the originator code does not lift the test", {"carol"}, {}, 2, "bob", false, false,
         "User bob cannot hold or release step m1.2.0\n"},
        {"nothing named", {}, {}, 0, "bob", false, false, "Unknown hold command type\n"},
    };
    // What each case acts on: as many steps as it holds; a request naming nothing is not answered.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}}, "bob");
        tc.submit("m1.2", {StepSpec{}}, "carol");
        JobListParms p = JobListCluster::parms(kHold, 0);
        p.users = c.users;
        p.hosts = c.hosts;
        // The case with code 2 has bob ask for carol's step and expects the same refusal as
        // without it: a value the client writes into the record gives no extra rights.
        p.originator = c.originator;
        JobListReply r = JobListCluster::run<HoldCommand>(p, c.requester);
        // Neither jobs nor steps are named in this test, so without users and hosts the request
        // selects nothing and gets no answer. That differs from a selection that matches no step,
        // which is answered with 0.
        const bool named = !c.users.empty() || !c.hosts.empty();
        EXPECT_EQ(r.answered, named);
        if (named) {
            EXPECT_EQ(r.value, (c.bob_held ? 1 : 0) + (c.carol_held ? 1 : 0));
        }
        EXPECT_EQ(tc.step("m1.1.0")->state == Step::HOLD, c.bob_held);
        EXPECT_EQ(tc.step("m1.2.0")->state == Step::HOLD, c.carol_held);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
    }
}

TEST(JobListHold, ACoscheduledJobIsHeldWholeOrNotAtAll) {
    for (bool one_refused : {false, true}) {
        SCOPED_TRACE(one_refused ? "one step already held" : "both free");
        JobListCluster tc;
        StepSpec a, b;
        // The partner step arrives already on user hold, so a second user hold on it is refused.
        // That refusal is what must keep the first step free.
        if (one_refused) b.flags = Step::USER_HOLD;
        cmJob* job = TestCluster::makeJob("m1.1", {a, b});
        UiLink<Step>* cur = nullptr;
        // The mark is set on the steps before the job is encoded, so it arrives with them as part
        // of the record; this is why the job is built here and not through submit().
        for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) s->stepVars()->flags |= SV_COSCHEDULE;
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        // The encoded bytes are all that is needed from here on: the cluster builds its own copy
        // from them, so the test gives its reference back.
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        ASSERT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
        JobListReply r = JobListCluster::run<HoldCommand>(steps(kHold, 0, {"m1.1.0"}), "bob");
        // The named step is acted on; the refusal of its partner holds the whole job back.
        EXPECT_EQ(r.value, 1);
        EXPECT_EQ(tc.step("m1.1.0")->state == Step::HOLD, !one_refused);
        // One step is named, yet two orders go out when the hold succeeds, one for each step of
        // the job. When it fails none may go out, or the schedd would hold what is free here.
        EXPECT_EQ(JobListCluster::sent_count(4), one_refused ? 0 : 2);
    }
}

// ---- cancel ---------------------------------------------------------------------------------

TEST(JobListRemove, AnswersAndWhatIsCancelled) {
    // Ownership is checked for all selected steps before any is cancelled: one refused step makes
    // the answer -1, only that step is listed as missed, and bob's own step survives whichever was
    // named first. An unknown job is no refusal: it is listed as missed while the others are
    // cancelled and counted.
    struct Case {
        const char* name;
        const char* requester;
        std::vector<std::string> job_names;
        std::vector<std::string> users;
        std::vector<std::string> hosts;
        bool answered;
        int answer;   // the steps acted on, -1 refused
        std::vector<std::string> missed;
        bool own_removed;
        bool other_removed;
        const char* line;
    };
    // The answer separates three outcomes: -1 for a refusal, 0 when nothing matched, and otherwise
    // the number of steps. With bob selected on m3 nothing matches and the missed list stays
    // empty, since no job or step was named that could be missing.
    const Case kCases[] = {
        {"own job", "bob", {"m1.1"}, {}, {}, true, 1, {}, true, false, "Removed step m1.1.0, by user bob"},
        {"own then another's: neither", "bob", {"m1.1", "m1.2"}, {}, {}, true, -1, {"m1.2.0"}, false, false,
         "User bob cannot remove step m1.2.0\n"},
        {"another's then own: neither", "bob", {"m1.2", "m1.1"}, {}, {}, true, -1, {"m1.2.0"}, false, false,
         "User bob cannot remove step m1.2.0\n"},
        {"administrator on both", kAdmin, {"m1.1", "m1.2"}, {}, {}, true, 2, {}, true, true, ""},
        {"unknown job: nothing found", "bob", {"m1.9"}, {}, {}, true, 0, {"m1.9"}, false, false,
         "Job m1.9 does not exist\n"},
        {"unknown beside own", "bob", {"m1.9", "m1.1"}, {}, {}, true, 1, {"m1.9"}, true, false, ""},
        {"users on their host", "bob", {}, {"bob"}, {"m1"}, true, 1, {}, true, false, ""},
        {"users on another host", "bob", {}, {"bob"}, {"m3"}, true, 0, {}, false, false, ""},
        {"nothing named", "bob", {}, {}, {}, false, 0, {}, false, false, "Unknown remove command type.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}}, "bob");
        tc.submit("m1.2", {StepSpec{}}, "carol");
        JobListParms p = jobs(kRemove, 0, c.job_names);
        p.users = c.users;
        p.hosts = c.hosts;
        JobListReply r = JobListCluster::run<RemoveCommand>(p, c.requester);
        EXPECT_EQ(r.answered, c.answered);
        if (c.answered) {
            EXPECT_EQ(r.value, c.answer);
            EXPECT_EQ(r.missed, c.missed);
        }
        // The state looked for is REMOVE_PENDING: the request marks the step and does not itself
        // bring it to REMOVED.
        EXPECT_EQ(tc.step("m1.1.0")->state == Step::REMOVE_PENDING, c.own_removed);
        EXPECT_EQ(tc.step("m1.2.0")->state == Step::REMOVE_PENDING, c.other_removed);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
    }
}

TEST(JobListRemove, RunningAndRemovedSteps) {
    JobListCluster tc;
    // The job mixes a step that can be cancelled with one already gone. Only the running one is
    // counted, and the removed one keeps its state.
    StepSpec running;
    running.state = Step::RUNNING;
    running.machines = {"m2"};
    StepSpec removed;
    removed.state = Step::REMOVED;
    tc.submit("m1.1", {running, removed});
    JobListReply r = JobListCluster::run<RemoveCommand>(jobs(kRemove, 0, {"m1.1"}), "bob");
    EXPECT_EQ(r.value, 1);
    // The job was named, not its steps, so one step acted on is enough for the name not to be
    // reported as missed.
    EXPECT_TRUE(r.missed.empty()) << "the job was acted on";
    EXPECT_EQ(tc.step("m1.1.0")->state, Step::REMOVE_PENDING);
    EXPECT_EQ(tc.step("m1.1.1")->state, Step::REMOVED);
    EXPECT_TRUE(has(r.log, "Step m1.1.1 is completed or removed\n")) << r.log;
    // The cancel also asks for a negotiation.
    EXPECT_NE(tc.process().negotiation_wanted.load(), 0);
}

// qxcancel -f: the steps placed on the named machines, whoever owns them,
// on any of their machines; only for an administrator. The answer counts
// the steps cancelled, as the other cancels' do.
TEST(JobListRemove, TheForceFormCancelsWhatRunsOnTheMachines) {
    // In this form the hosts are the machines a step is placed on, not the host of its schedd as
    // in the other selections. m2 carries both running steps and gives 2, m3 is the second machine
    // of one and gives 1. An unknown machine is no error and gives 0.
    struct Case {
        const char* name;
        const char* requester;
        std::vector<std::string> hosts;
        int answer;
        bool first_removed, second_removed, idle_removed;
    };
    const Case kCases[] = {
        {"a user", "bob", {"m2"}, -1, false, false, false},
        {"the administrator, the first machine of both", kAdmin, {"m2"}, 2, true, true, false},
        {"the administrator, the second machine of one", kAdmin, {"m3"}, 1, false, true, false},
        {"the administrator, an unknown machine", kAdmin, {"nosuch"}, 0, false, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        StepSpec on_m2;
        on_m2.state = Step::RUNNING;
        on_m2.machines = {"m2"};
        // The copy keeps the RUNNING state, and only the machine list is replaced.
        StepSpec on_m2_m3 = on_m2;
        on_m2_m3.machines = {"m2", "m3"};
        // bob owns this step, yet his own forced cancel of m2 is refused with -1: here the
        // administrator's right counts, not the ownership.
        tc.submit("m1.1", {on_m2}, "bob");
        tc.submit("m1.2", {on_m2_m3}, "carol");
        // An idle step is placed on no machine, so none of the cases may cancel it, even though
        // its schedd host is known.
        tc.submit("m1.3", {StepSpec{}}, "carol");
        JobListParms p = JobListCluster::parms(kRemove, RemoveCommand::kForce);
        p.hosts = c.hosts;
        JobListReply r = JobListCluster::run<RemoveCommand>(p, c.requester);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.value, c.answer);
        EXPECT_EQ(tc.step("m1.1.0")->state == Step::REMOVE_PENDING, c.first_removed);
        EXPECT_EQ(tc.step("m1.2.0")->state == Step::REMOVE_PENDING, c.second_removed);
        EXPECT_EQ(tc.step("m1.3.0")->state == Step::REMOVE_PENDING, c.idle_removed);
    }
}

// ---- favour ---------------------------------------------------------------------------------

TEST(JobListFavour, FavourJobAnswersAndMarks) {
    // These requests are answered in all cases, even for an unknown type, where a hold or priority
    // request stays silent. Only a requester who is not an administrator gets -1; favouring twice
    // or unfavouring a step that is not favoured gives 0 and a log line.
    struct Case {
        const char* name;
        const char* requester;
        int type;
        int flags_before;
        int answer;
        bool favoured_after;
        const char* line;
    };
    const Case kCases[] = {
        {"favour", kAdmin, 0, 0, 0, true, ""},
        {"by a user", "bob", 0, 0, -1, false, "Quorix administrator must issue ORDER_JOB command\n"},
        {"twice", kAdmin, 0, Step::FAVORED, 0, true, "Step m1.1.0 already ordered\n"},
        {"unfavour", kAdmin, 1, Step::FAVORED, 0, false, ""},
        {"unfavour a step not favoured", kAdmin, 1, 0, 0, false, "Step m1.1.0 not ordered\n"},
        {"unknown order type", kAdmin, 2, 0, 0, false, "Unknown order step command flag\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        StepSpec spec;
        spec.flags = c.flags_before;
        tc.submit("m1.1", {spec});
        JobListReply r = JobListCluster::run<OrderJobCommand>(jobs(kOrderJob, c.type, {"m1.1"}), c.requester);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.value, c.answer);
        EXPECT_EQ((tc.step("m1.1.0")->flags & Step::FAVORED) != 0, c.favoured_after);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
        // An order is expected only if the FAVORED bit really changed: favouring a favoured step
        // compares equal and sends nothing.
        bool changed = ((c.flags_before & Step::FAVORED) != 0) != c.favoured_after;
        EXPECT_EQ(JobListCluster::sent_for(4, "m1.1.0"), changed ? 1 : 0);
    }
}

TEST(JobListFavour, FavourUserAnswersAndRecords) {
    // As with jobs, -1 is kept for a requester who is not an administrator; an empty list or an
    // unknown type is answered with 0 and shows in the log alone. A user without any step can be
    // favoured, because the mark belongs to the user and not to the steps present.
    struct Case {
        const char* name;
        const char* requester;
        int type;
        std::vector<std::string> users;
        int answer;
        const char* line;
    };
    const Case kCases[] = {
        {"by a user", "bob", 0, {"bob"}, -1, "Quorix administrator must issue ORDER_USER command\n"},
        {"unknown user is recorded", kAdmin, 0, {"nobody_yet"}, 0, "Ordered user nobody_yet\n"},
        {"unfavour a user not favoured", kAdmin, 1, {"bob"}, 0, "User bob not ordered\n"},
        {"no users", kAdmin, 0, {}, 0, "No users in the userlist\n"},
        {"unknown order type", kAdmin, 3, {"bob"}, 0, "Unknown order user command flag\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobListCluster tc;
        tc.submit("m1.1", {StepSpec{}}, "bob");
        JobListParms p = JobListCluster::parms(kOrderUser, c.type);
        p.users = c.users;
        JobListReply r = JobListCluster::run<OrderUserCommand>(p, c.requester);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.value, c.answer);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
    }
}

TEST(JobListFavour, FavouredStepsAndUsersComeFirst) {
    // A later queue date is a higher system priority here.
    JobListCluster tc("SYSPRIO = QDate\n");
    // The job is built here to give it its own queue date, which SYSPRIO turns into its system
    // priority. A failed ASSERT_NE leaves just this lambda, not the whole test.
    auto submit = [&](const char* id, const char* user, int queue_date) {
        cmJob* job = TestCluster::makeJob(id, {StepSpec{}}, user, "physics", queue_date);
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        ASSERT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
    };
    submit("m1.1", "alice", 3000);   // alice's, higher system priority
    submit("m1.2", "bob", 2000);
    submit("m1.3", "alice", 1000);
    // By system priority alone the order is a_high (3000), b (2000), a_low (1000). Each favour
    // below has to overturn it, so a change of place cannot come from the queue dates.
    cmStep* a_high = tc.step("m1.1.0");
    cmStep* b = tc.step("m1.2.0");
    cmStep* a_low = tc.step("m1.3.0");
    ASSERT_GT(a_high->sysprio, b->sysprio);
    ASSERT_LT(step_prio_compare(a_high, b), 0);

    JobListParms user = JobListCluster::parms(kOrderUser, 0);
    user.users = {"bob"};
    ASSERT_EQ(JobListCluster::run<OrderUserCommand>(user, kAdmin).value, 0);
    // Favouring the user reorders steps that are already waiting, so the wait path is read again
    // as well.
    EXPECT_LT(step_prio_compare(b, a_high), 0);
    EXPECT_EQ(first_waiting(tc), b);
    // A favoured user's later steps are ordered first as well.
    submit("m1.4", "bob", 1500);
    // The new step has 1500 against 3000 and still goes first, so the favour is looked up when a
    // step arrives and not only applied to those present at the request.
    EXPECT_LT(step_prio_compare(tc.step("m1.4.0"), a_high), 0);

    ASSERT_EQ(JobListCluster::run<OrderJobCommand>(jobs(kOrderJob, 0, {"m1.3"}), kAdmin).value, 0);
    // A favoured step goes before the steps of a favoured user: a_low has the lowest system
    // priority of all and belongs to a user who is not favoured.
    EXPECT_LT(step_prio_compare(a_low, b), 0);
    EXPECT_EQ(first_waiting(tc), a_low);

    JobListParms again = user;
    JobListReply r = JobListCluster::run<OrderUserCommand>(again, kAdmin);
    EXPECT_TRUE(has(r.log, "User bob already ordered\n")) << r.log;
    JobListParms undo = JobListCluster::parms(kOrderUser, 1);
    undo.users = {"bob"};
    ASSERT_EQ(JobListCluster::run<OrderUserCommand>(undo, kAdmin).value, 0);
    // The two steps are compared directly because a_low is still favoured and would stay first in
    // the wait path whatever became of bob.
    EXPECT_LT(step_prio_compare(a_high, b), 0);
}

TEST(JobListRemove, TheApiSchedulerEndsAnIdleInteractiveStepAsNotRun) {
    // Both rounds end the step the same way; they differ in the text recorded for it, which is the
    // request's own message if it brings one and a standard sentence otherwise.
    for (bool with_text : {false, true}) {
        SCOPED_TRACE(with_text ? "the scheduler's text" : "the standard text");
        JobListCluster tc("SCHEDULER_TYPE = API\n");
        // The whole case depends on this setting: with the API scheduler an idle interactive step
        // ends as NOTRUN, where the cancels above leave REMOVE_PENDING.
        ASSERT_EQ(tc.process().schedulerType(), 2);
        cmJob* job = TestCluster::makeJob("m1.1", {StepSpec{}, StepSpec{}});
        // The type is set before encoding, so the job already arrives as interactive.
        job->job_type = Job::INTERACTIVE;
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        ASSERT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
        JobListParms p = jobs(kRemove, 0, {"m1.1"});
        if (with_text) p.message = "dropped by the planner\n";
        JobListReply r = JobListCluster::run<RemoveCommand>(p, "bob");
        // Two idle steps are selected through their job, but the request stops after the first
        // one, so the count is 1 and the second step stays IDLE.
        EXPECT_EQ(r.value, 1) << "one step ended";
        EXPECT_TRUE(has(r.log, "Got Remove command from external Scheduler.\n")) << r.log;
        EXPECT_EQ(tc.step("m1.1.0")->state, Step::NOTRUN);
        EXPECT_EQ(tc.step("m1.1.1")->state, Step::IDLE) << "only the first listed step";
        EXPECT_EQ(JobListCluster::sent_for(65, "m1.1.0"), 1);
        string text;
        // The text is read back from the step itself and not from the log, since it is kept with
        // the step's messages.
        tc.step("m1.1.0")->getMessages(text);
        EXPECT_NE(std::string(text.c_str()).find(with_text ? "dropped by the planner"
                                                           : "The job step was canceled by the external scheduler at: "),
                  std::string::npos)
            << text.c_str();
    }
}
