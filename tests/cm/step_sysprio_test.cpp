// The step's system priority: SYSPRIO evaluated from the owner's counts, the Torrix mark and fair share.
#include <gtest/gtest.h>

#include <ctime>

#include "StepFixture.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "log/Printer.h"

using step_fixture::Negotiator;
using step_fixture::StepShape;

namespace {

// Evaluates SYSPRIO expressions for a step and checks the number calculate_sysprio returns, along
// with the input fields it fills on the way. The expression becomes a configuration line ahead of
// the fixture's cluster text, and boundStep installs that, makes a job and binds it, in this
// order, because binding already evaluates the expression once. The tests then change the user and
// group records, the step's mode or the fair share state and evaluate again.
std::string withSysprio(const char* expr) {
    return std::string("SYSPRIO = ") + expr + "\n" + step_fixture::kClusterText;
}

class Sysprio : public Negotiator {
protected:
    cmStep* boundStep(const char* expr, const char* owner = "alice") {
        // Kept in a member, so that the characters handed to install outlive this call.
        cfg_ = withSysprio(expr);
        install(cfg_.c_str());
        cmJob* j = makeJob("s.1", owner, {StepShape{}});
        bind(j);
        return step(j, 0);
    }
    std::string cfg_;
};

// A table of steps: the owner's and group's counters, the Torrix mark and
// the queue date feed the expression.
TEST_F(Sysprio, EvaluatedFromTheStepsInputs) {
    struct Case {
        const char* name;
        const char* expr;
        int user_queued;
        int group_running;
        int mode;
        int expected;
    };
    // With 3 queued steps, 1000 - 3 * 10 gives 970, and 4 running steps of the group doubled give
    // 8. UserTotalJobs is 1 although the queued count is set to 0.
    const Case kCases[] = {
        {"constant", "100", 0, 0, Step::SERIAL, 100},
        {"queued steps lower it", "1000 - (UserQueuedJobs * 10)", 3, 0, Step::SERIAL, 970},
        {"group running steps", "GroupRunningJobs * 2", 0, 4, Step::SERIAL, 8},
        {"total steps of the user", "UserTotalJobs", 0, 0, Step::SERIAL, 1},
        {"torrix mark", "JobIsTorrix * 50", 0, 0, Step::TORRIX, 50},
        {"no torrix", "JobIsTorrix * 50", 0, 0, Step::SERIAL, 0},
        {"letter case", "userqueuedjobs + 1", 2, 0, Step::SERIAL, 3},
        {"queue date", "QDate", 0, 0, Step::SERIAL, -1},   // replaced below
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = boundStep(c.expr);
        // Set after binding, so the expected values come out only if calculate_sysprio reads the
        // records anew.
        s->user_rec->steps_queued = c.user_queued;
        s->group_rec->steps_running.setReal(c.group_running);
        s->mode = c.mode;
        // -1 marks the queue date row, whose value is known only once the step exists.
        int expected = c.expected == -1 ? s->qdate : c.expected;
        EXPECT_EQ(s->calculate_sysprio(), expected);
        // Each row needs a fresh negotiator, because boundStep uses the job id s.1 every time. The
        // last SetUp is matched by the TearDown that gtest runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(Sysprio, WithoutAnExpressionEveryStepGetsZero) {
    // Made without boundStep, so no SYSPRIO line is put in front of the cluster text.
    cmJob* j = makeJob("s.0", "alice", {StepShape{}});
    bind(j);
    EXPECT_EQ(step(j, 0)->calculate_sysprio(), 0);
    EXPECT_EQ(step(j, 0)->sysprio, 0);
}

TEST_F(Sysprio, AnUnknownVariableCannotBeEvaluatedAndGivesZero) {
    cmStep* s = boundStep("NoSuchVariable + 5");
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(s->calculate_sysprio(), 0);
    EXPECT_NE(cap.text().find("Cannot evaluate \"SYSPRIO\" for step s.1.0\n"), std::string::npos) << cap.text();
}

TEST_F(Sysprio, AFixedPriorityIsReturnedWithoutTouchingTheInputs) {
    cmStep* s = boundStep("UserQueuedJobs + 100");
    s->flags |= cmStep::SYSPRIO_FIXED;
    s->sysprio = 42;
    s->user_rec->steps_queued = 9;
    // A value no count can have. An evaluation would store 9 here and return 109, so 42 and an
    // unchanged -3 show that the fixed priority returns early.
    s->UserQueuedJobs = -3;
    EXPECT_EQ(s->calculate_sysprio(), 42);
    EXPECT_EQ(s->UserQueuedJobs, -3);
}

TEST_F(Sysprio, BindingStoresTheEvaluatedPriority) {
    cmStep* s = boundStep("77");
    EXPECT_EQ(s->computed_sysprio, 77);
    EXPECT_EQ(s->sysprio, 77);
    EXPECT_EQ(s->prev_sysprio, 0);
}

// Share variables: zero while fair share is off or has no factor; the
// table's used shares and the records' allotments while it is on.
TEST_F(Sysprio, ShareVariablesFollowFairShare) {
    struct Case {
        const char* name;
        bool on;
        int processors;
        int expected_used;
        int expected_total;
    };
    const Case kCases[] = {
        {"off", false, 64, 0, 0},
        {"on without processors", true, 0, 0, 0},
        // 64 x 24 x 1200 / 1000 = 1843.2 s per share; 18500 s are 10 shares.
        {"on", true, 64, 10, 30},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Packs both variables into one number: 10 used shares and 30 in total give 10030.
        cmStep* s = boundStep("UserUsedShares * 1000 + UserTotalShares");
        cmFairShare::configure(c.on, 24, 1000);
        cmFairShare::number_of_processors = c.processors;
        // Runs after the switch and the processor count are set, since the seconds per share are
        // derived from them.
        cmFairShare::calculateCpuPerShare("test");
        if (c.processors == 0) cmFairShare::cpu_per_share = 0;
        cmFairShare::cnode_seconds_per_share = 0;
        cmFairShareHashtable report("report");
        FairShareData* e = fairshare::makeEntry("alice", 18500, static_cast<long>(time(nullptr)), 0, 0);
        {
            // Filled under its lock, as a received report is.
            cmFairShareHashtable::Guard g(report, "test", true);
            report.do_insert(e->key_name, e, "test");
        }
        // The guard on the report ends with the block above, before the table takes the report in.
        cm_->fairShareTable->receiveNewData("schedd1", &report, "test");
        EXPECT_EQ(s->calculate_sysprio(), c.expected_used * 1000 + c.expected_total);
        EXPECT_EQ(s->UserUsedShares, c.expected_used);
        // The report has an entry for alice only, so her group has used nothing, while its
        // allotment of 40 still shows once fair share works.
        EXPECT_EQ(s->GroupUsedShares, 0);
        EXPECT_EQ(s->GroupTotalShares, c.expected_total ? 40 : 0);
        TearDown();
        SetUp();
    }
}

}  // namespace
