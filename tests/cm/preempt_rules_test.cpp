// Preempt-class rules: lookup in the configured order, the same-class rule, coscheduled sides and the rank combination.
#include <gtest/gtest.h>

#include "StepFixture.h"
#include "cm/steps/PreemptRules.h"
#include "job/step/StepVars.h"

using step_fixture::Negotiator;
using step_fixture::StepShape;
using namespace preempt_rules;

namespace {

// Checks which steps may preempt which, by running real class rules against steps that differ only
// in class and coscheduling. The text below goes in front of the shared cluster text, the fixture
// installs it and builds jobs for its classes, and the tests then ask the steps for rules, for
// permission to preempt and for the coscheduling marks. Rule lookups report a rule type and a
// method through output arguments, and the last test checks the ranking by which several pairs are
// merged into one answer. The order of entries within a line matters, because the lookup follows
// it.
const char* kRules =
    "PREEMPT_CLASS[hi] = ENOUGH:mid:suspend ALL:allclasses:remove ENOUGH:low:vacate\n"
    "PREEMPT_CLASS[caps] = ALL:ALLCLASSES:vacate\n"
    "PREEMPT_CLASS[own] = ALL:own:remove ALL:allclasses:remove\n"
    "PREEMPT_CLASS[pa] = ENOUGH:ta:suspend ALL:tb:user_hold ENOUGH:tc:vacate ENOUGH:low:system_hold\n"
    "PREEMPT_CLASS[pb] = ENOUGH:low:vacate\n";

// Takes the fixture's standard shape and replaces the job class, so steps made here differ in name
// and class alone.
StepShape of_class(const char* name, const char* job_class) {
    StepShape s = step_fixture::shape(name);
    s.job_class = job_class;
    return s;
}

class PreemptRules : public Negotiator {
protected:
    // The configuration has to be installed before jobs are made, since they refer to its classes.
    // The text is kept in a member, so the characters handed to install() outlive this method.
    void SetUp() override {
        text_ = std::string(kRules) + step_fixture::kClusterText;
        install(text_.c_str());
        // One single step per class, named after it.
        for (const char* c : {"hi", "mid", "low", "other", "caps", "own", "pa", "pb", "ta", "tb", "tc"}) {
            // The job takes the class name and its step is "0", so "hi.0" is the single step of
            // class hi.
            cmJob* j = makeJob(c, "alice", {of_class("0", c)});
            bind(j);
        }
        // Coscheduled jobs: preemptors of classes pa + pb, targets ta + tb + tc, and pa + other.
        coscheduled("cop", {of_class("0", "pa"), of_class("1", "pb")});
        // Step numbers follow the list: cot.0 is of class ta, cot.1 of tb and cot.2 of tc.
        coscheduled("cot", {of_class("0", "ta"), of_class("1", "tb"), of_class("2", "tc")});
        coscheduled("cox", {of_class("0", "pa"), of_class("1", "other")});
        // The guard holds the class path's write lock while the targets named in the rules are
        // resolved.
        WriteGuard g(cm_->classpath.lock, "test");
        ClassRec::resolvePendingTargets();
    }
    // The flag is set on all steps of the job before bind(), so the job is bound with its steps
    // already marked as coscheduled.
    void coscheduled(const char* id, const std::vector<StepShape>& shapes) {
        cmJob* j = makeJob(id, "alice", shapes);
        for (size_t i = 0; i < shapes.size(); i++) step(j, static_cast<int>(i))->stepVars()->flags |= SV_COSCHEDULE;
        bind(j);
    }
    // An unknown id records a non-fatal failure and yields null. Ids are the job name, a dot and
    // the step name, as in "cot.1".
    cmStep* byId(const std::string& id) {
        for (cmStep* s : steps_)
            if (s->id == id.c_str()) return s;
        ADD_FAILURE() << "no step " << id;
        return nullptr;
    }
    std::string text_;
};

// Traces two combined rows. pa.0 against cot.1 meets ta (ENOUGH, suspend), tb (ALL, user hold) and
// tc (ENOUGH, vacate), which gives ALL and vacate. cop.0 against cot.0 returns 0 because pb has no
// rule for ta, yet still shows ALL and vacate: the three pairs of pa were merged before pb was
// tried.
TEST_F(PreemptRules, LookupFollowsTheConfiguredOrderAndCombinesAllPairs) {
    struct Case {
        const char* name;
        const char* preemptor;
        const char* target;
        int result;
        int type;     // after the three-argument form
        int method;
    };
    // Outputs start at ENOUGH / suspend; on 0 they hold the pairs found before the failing one.
    const Case kCases[] = {
        {"named entry before allclasses", "hi.0", "mid.0", 1, RULE_ENOUGH, METHOD_SUSPEND},
        {"allclasses decides for an unnamed class", "hi.0", "other.0", 1, RULE_ALL, METHOD_REMOVE},
        {"entries after allclasses are never reached", "hi.0", "low.0", 1, RULE_ALL, METHOD_REMOVE},
        {"the word counts in its own letter case only", "caps.0", "low.0", 0, RULE_ENOUGH, METHOD_SUSPEND},
        {"same class, even when named and allclasses", "own.0", "own.0", 0, RULE_ENOUGH, METHOD_SUSPEND},
        {"a step of its own class, allclasses notwithstanding", "hi.0", "hi.0", 0, RULE_ENOUGH, METHOD_SUSPEND},
        {"class without rules", "mid.0", "low.0", 0, RULE_ENOUGH, METHOD_SUSPEND},
        {"coscheduled target: three pairs, ALL and the harshest", "pa.0", "cot.1", 1, RULE_ALL, METHOD_VACATE},
        {"coscheduled preemptor: both classes have a rule", "cop.1", "low.0", 1, RULE_ENOUGH, METHOD_VACATE},
        {"coscheduled preemptor: one class lacks a rule", "cox.0", "low.0", 0, RULE_ENOUGH, METHOD_SYSTEM_HOLD},
        {"coscheduled both sides: pb has no rule for ta", "cop.0", "cot.0", 0, RULE_ALL, METHOD_VACATE},
        {"a coscheduled partner of the preemptor's own class", "pa.0", "cop.0", 0, RULE_ENOUGH, METHOD_SUSPEND},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* p = byId(c.preemptor);
        cmStep* t = byId(c.target);
        ASSERT_TRUE(p && t);
        // The value -7 is none of the expected results, so the rows that return 0 prove that the
        // call itself sets the outputs to ENOUGH and suspend.
        int type = -7, method = -7;
        EXPECT_EQ(p->getPreemptRuleForStep(t, type, method), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(method, c.method);
        int type_only = -7;
        EXPECT_EQ(p->getPreemptRuleForStep(t, type_only), c.result);
        EXPECT_EQ(type_only, c.type);   // the rule type, never the method
        // The plain yes-or-no question must agree with the rule lookup in all rows, coscheduled
        // ones included.
        EXPECT_EQ(p->canPreemptStep(t), c.result);
    }
}

// Unlike the lookup over all pairs, this one writes its outputs only when it finds a rule; a -7 in
// the table means the caller's value was left as it was.
TEST_F(PreemptRules, SinglePairLeavesOutputsAloneWithoutARule) {
    struct Case {
        const char* name;
        const char* preemptor;
        const char* target;
        int result;
        int type;
        int method;
    };
    const Case kCases[] = {
        {"named", "pa.0", "tb.0", 1, RULE_ALL, METHOD_USER_HOLD},
        {"no rule", "pa.0", "mid.0", 0, -7, -7},
        {"same class", "own.0", "own.0", 0, -7, -7},
        // The pair alone: a coscheduled target's partners are not looked at.
        {"coscheduled target alone", "pb.0", "cot.0", 0, -7, -7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int type = -7, method = -7;
        EXPECT_EQ(byId(c.preemptor)->getPreemptRuleForSingleStep(byId(c.target), type, method), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(method, c.method);
    }
}

// The answer for one coscheduled step depends on its partners: cox.1 cannot preempt since class
// other has no rules, and cot.0 is not preemptable because of cot.2.
TEST_F(PreemptRules, CanPreemptAndPreemptableAskEveryCoscheduledStep) {
    // The flag is cleared on cot.2 but asked for through cot.0, so the 0 expected there can only
    // come from looking at the partners.
    byId("cot.2")->preemptable = 0;
    byId("low.0")->preemptable = 0;
    struct Case {
        const char* name;
        const char* step;
        bool can_preempt;
        int preemptable;
    };
    const Case kCases[] = {
        {"class with rules", "hi.0", true, 1},
        {"class without rules, not preemptable", "low.0", false, 0},
        {"coscheduled, every class has rules", "cop.0", true, 1},
        {"coscheduled, one class has none", "cox.1", false, 1},
        {"coscheduled, one partner not preemptable", "cot.0", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byId(c.step)->canPreempt(), c.can_preempt);
        EXPECT_EQ(byId(c.step)->isStepPreemptable(), c.preemptable);
    }
    // A rule record without entries counts as no rules.
    ClassRec* mid = byId("mid.0")->class_rec;
    // Before this the class failed for having no rules; now a record exists but is empty, and the
    // answer must stay false.
    mid->preempt_class = new PreemptClassRec;
    EXPECT_FALSE(byId("mid.0")->canPreempt());
}

TEST_F(PreemptRules, TryPreemptionMarksOnlyPreemptedCoscheduledSteps) {
    byId("cot.0")->state = Step::RUNNING;
    byId("cot.1")->state = Step::PREEMPTED;
    byId("cot.2")->state = Step::PREEMPTED;
    // Called on the running step, it marks the two preempted partners and leaves the caller
    // unmarked.
    byId("cot.0")->turnOnTryPreemptionOnCoscheduleStep();
    EXPECT_FALSE(byId("cot.0")->try_preemption);
    EXPECT_TRUE(byId("cot.1")->try_preemption);
    EXPECT_TRUE(byId("cot.2")->try_preemption);
    // This mark, in contrast, ignores the state: the running cot.0 gets it as well.
    byId("cot.0")->turnOnScheduleForNowOnCoscheduleStep();
    for (const char* id : {"cot.0", "cot.1", "cot.2"}) EXPECT_TRUE(byId(id)->schedule_for_now) << id;
    // Turned off through cot.1 and checked on cot.2, which shows that the call reaches the
    // partners.
    byId("cot.1")->turnOffTryPreemptionOnCoscheduleStep();
    EXPECT_FALSE(byId("cot.2")->try_preemption);
}

TEST(PreemptRanks, CombinationKeepsTheHigherRankOfEach) {
    struct Case {
        const char* name;
        int type, method, found_type, found_method;
        int want_type, want_method;
    };
    // Read together, the method rows give the order remove, vacate, system hold, user hold,
    // suspend, from highest to lowest. Type and method are ranked separately, so a found pair may
    // raise one and leave the other.
    const Case kCases[] = {
        {"ALL wins over ENOUGH", RULE_ENOUGH, METHOD_SUSPEND, RULE_ALL, METHOD_SUSPEND, RULE_ALL, METHOD_SUSPEND},
        {"ENOUGH does not undo ALL", RULE_ALL, METHOD_SUSPEND, RULE_ENOUGH, METHOD_SUSPEND, RULE_ALL, METHOD_SUSPEND},
        {"remove over vacate", RULE_ENOUGH, METHOD_VACATE, RULE_ENOUGH, METHOD_REMOVE, RULE_ENOUGH, METHOD_REMOVE},
        {"vacate over system hold", RULE_ENOUGH, METHOD_SYSTEM_HOLD, RULE_ENOUGH, METHOD_VACATE, RULE_ENOUGH, METHOD_VACATE},
        {"system hold over user hold", RULE_ENOUGH, METHOD_SYSTEM_HOLD, RULE_ENOUGH, METHOD_USER_HOLD, RULE_ENOUGH,
         METHOD_SYSTEM_HOLD},
        {"user hold over suspend", RULE_ENOUGH, METHOD_SUSPEND, RULE_ENOUGH, METHOD_USER_HOLD, RULE_ENOUGH, METHOD_USER_HOLD},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // combine() changes its first two arguments in place, so it works on copies of the
        // constant row.
        int t = c.type, m = c.method;
        combine(t, m, c.found_type, c.found_method);
        EXPECT_EQ(t, c.want_type);
        EXPECT_EQ(m, c.want_method);
    }
    EXPECT_STREQ(typeLetter(RULE_ALL), "A");
    EXPECT_STREQ(typeLetter(RULE_ENOUGH), "E");
}

}  // namespace
