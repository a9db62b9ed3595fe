// Max-queued admission: the limit test, and the class-user and user limits holding back and releasing steps.
#include <gtest/gtest.h>

#include "StepFixture.h"
#include "log/Printer.h"

using step_fixture::Negotiator;
using step_fixture::StepShape;

namespace {

TEST(MaxQueuedRoom, StrictLimitsWithDependentsLeftOutUnlessAsked) {
    struct Case {
        const char* name;
        int dep, queued, dependent, running, sys, user, max_queued, max_idle;
        bool room;
    };
    const Case kCases[] = {
        {"no limits", 0, 50, 0, 0, 0, 0, -1, -1, true},
        {"limit 0 holds everything", 0, 0, 0, 0, 0, 0, 0, -1, false},
        {"strict: 5 of 5 is full", 0, 5, 0, 0, 0, 0, 5, -1, false},
        {"4 of 5 has room", 0, 4, 0, 0, 0, 0, 5, -1, true},
        {"dependents left out", 0, 5, 2, 0, 0, 0, 5, -1, true},
        {"dependents counted for a dependent step", 1, 5, 2, 0, 0, 0, 5, -1, false},
        {"idle limit with one idle", 0, 2, 0, 1, 0, 0, -1, 1, false},
        {"running and preempted are not idle", 0, 3, 0, 1, 1, 1, -1, 1, true},
        {"idle limit 0", 0, 0, 0, 0, 0, 0, -1, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maxqueued_room(c.dep, c.queued, c.dependent, c.running, c.sys, c.user, c.max_queued, c.max_idle),
                  c.room);
    }
}

class Admission : public Negotiator {
protected:
    bool held(cmStep* s) const { return (s->flags & cmStep::HELD_MASK) != 0; }
    bool queued(cmStep* s) const { return (s->step_flags & cmStep::QUEUED_STEP) != 0; }
    // The step leaves the queues as a finished step does.
    void finish(cmStep* s) {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        cm_->dequeue_step(s);
        cm_->unqueue_step(s);
    }
};

// carol may have one step of class small queued (and one idle): the second
// waits; when the first leaves, the waiting one is let through.
TEST_F(Admission, ClassUserLimitHoldsBackAndReleasesInOrder) {
    cmJob* j = makeJob("c.1", "carol", {step_fixture::shape("0"), step_fixture::shape("1"), step_fixture::shape("2")});
    bind(j);
    admit(j);
    cmStep* s0 = step(j, 0);
    cmStep* s1 = step(j, 1);
    cmStep* s2 = step(j, 2);
    AuxClassRec* cu = s0->class_user_rec;
    EXPECT_TRUE(queued(s0));
    EXPECT_FALSE(held(s0));
    EXPECT_NE(s1->flags & cmStep::HELD_BY_CLASS_USER, 0);
    EXPECT_NE(s2->flags & cmStep::HELD_BY_CLASS_USER, 0);
    EXPECT_EQ(s1->flags & cmStep::HELD_BY_USER, 0);   // carol herself has no limit
    EXPECT_EQ(cu->stepsQueued(), 1);
    EXPECT_EQ(cu->at_limit, 1);

    finish(s0);
    EXPECT_TRUE(queued(s1));   // first in queue order
    EXPECT_FALSE(held(s1));
    EXPECT_TRUE(held(s2));
    EXPECT_EQ(cu->stepsQueued(), 1);
    EXPECT_NE(s1->maxqueued_release_time, 0);

    finish(s1);
    EXPECT_TRUE(queued(s2));
    EXPECT_EQ(cu->stepsQueued(), 1);
    finish(s2);
    EXPECT_EQ(cu->stepsQueued(), 0);
    EXPECT_EQ(cu->at_limit, 0);
}

// alice may have two steps queued in all: a third waits. Her held steps of
// two classes compete when a slot opens, and the better one goes first.
TEST_F(Admission, UserLimitReleasesTheBestHeldStepAmongHerClasses) {
    StepShape a = step_fixture::shape("0"), b = step_fixture::shape("1"), c = step_fixture::shape("2"), d = step_fixture::shape("3");
    c.job_class = "physics";
    d.job_class = "big";
    cmJob* j = makeJob("a.1", "alice", {a, b, c, d});
    bind(j);
    // "big" is walked first; the physics step ranks higher and wins.
    step(j, 2)->sysprio = 50;
    admit(j);
    cmStep* s0 = step(j, 0);
    cmStep* s2 = step(j, 2);
    cmStep* s3 = step(j, 3);
    EXPECT_TRUE(queued(s0));
    EXPECT_TRUE(queued(step(j, 1)));
    EXPECT_NE(s2->flags & cmStep::HELD_BY_USER, 0);
    EXPECT_NE(s3->flags & cmStep::HELD_BY_USER, 0);
    EXPECT_NE(s0->user_rec->flags & UserRec::AT_LIMIT, 0u);
    EXPECT_EQ(s0->user_rec->steps_queued, 2);

    finish(s0);
    EXPECT_TRUE(queued(s2));
    EXPECT_TRUE(held(s3));
    EXPECT_EQ(s0->user_rec->steps_queued, 2);
}

// The group's release walk mirrors the user's; each skips a step that the
// other record still holds back, and marks that record at its limit.
class GroupAdmission : public Admission {
protected:
    void SetUp() override {
        text_ = std::string(step_fixture::kClusterText) + "tight: type = group\n    max_steps_queued = 3\n";
        install(text_.c_str());
    }
    std::string text_;
};

TEST_F(GroupAdmission, ReleasesWaitForTheUserAndTheGroup) {
    StepShape a = step_fixture::shape("0"), b = step_fixture::shape("1"), late = step_fixture::shape("2");
    a.group = b.group = late.group = "tight";
    cmJob* alice = makeJob("a.1", "alice", {a, b, late});
    StepShape other = step_fixture::shape("0");
    other.group = "tight";
    cmJob* bob = makeJob("b.1", "bob", {other});
    bind(alice);
    bind(bob);
    admit(bob);
    admit(alice);
    cmStep* a0 = step(alice, 0);
    cmStep* a2 = step(alice, 2);
    cmStep* b0 = step(bob, 0);
    ASSERT_TRUE(queued(b0));
    // Held by both: alice may have two queued, the group three.
    ASSERT_EQ(a2->flags & cmStep::HELD_MASK, cmStep::HELD_BY_USER | cmStep::HELD_BY_GROUP);
    GroupRec* tight = b0->group_rec;
    EXPECT_EQ(tight->steps_queued, 3);
    EXPECT_NE(tight->flags & GroupRec::AT_LIMIT, 0u);

    // bob's step leaves: the group has room, but alice still has none.
    finish(b0);
    EXPECT_TRUE(held(a2));
    EXPECT_EQ(tight->flags & GroupRec::AT_LIMIT, 0u);
    EXPECT_NE(a0->user_rec->flags & UserRec::AT_LIMIT, 0u);

    // alice's first leaves: now both have room.
    finish(a0);
    EXPECT_TRUE(queued(a2));
    EXPECT_FALSE(held(a2));
    EXPECT_EQ(tight->steps_queued, 2);
}

TEST_F(GroupAdmission, GroupLimitHoldsBackAndReleasesTheBest) {
    std::vector<StepShape> shapes;
    for (const char* n : {"0", "1", "2", "3", "4"}) {
        StepShape s = step_fixture::shape(n);
        s.group = "tight";
        s.job_class = "physics";
        shapes.push_back(s);
    }
    cmJob* j = makeJob("b.2", "bob", shapes);
    bind(j);
    step(j, 4)->sysprio = 80;   // ranks above step 3
    admit(j);
    EXPECT_NE(step(j, 3)->flags & cmStep::HELD_BY_GROUP, 0);
    EXPECT_NE(step(j, 4)->flags & cmStep::HELD_BY_GROUP, 0);
    finish(step(j, 0));
    EXPECT_TRUE(queued(step(j, 4)));
    EXPECT_TRUE(held(step(j, 3)));
    EXPECT_NE(step(j, 0)->group_rec->flags & GroupRec::AT_LIMIT, 0u);
}

TEST_F(Admission, ALimitInOneClassDoesNotHoldTheOwnersOtherClasses) {
    StepShape a = step_fixture::shape("0"), b = step_fixture::shape("1"), c = step_fixture::shape("2");
    c.job_class = "big";
    cmJob* j = makeJob("c.2", "carol", {a, b, c});
    bind(j);
    admit(j);
    EXPECT_TRUE(held(step(j, 1)));
    EXPECT_TRUE(queued(step(j, 2)));
}

TEST_F(Admission, AClassGroupRecordNeverRefuses) {
    std::vector<StepShape> many;
    const char* names[] = {"0", "1", "2", "3", "4", "5"};
    for (const char* n : names) many.push_back(step_fixture::shape(n));
    for (StepShape& s : many) s.group = "physicists";
    cmJob* j = makeJob("b.1", "bob", many);
    bind(j);
    admit(j);
    AuxClassRec* cg = step(j, 0)->class_group_rec;
    EXPECT_EQ(cg->max_steps_queued, -1);
    EXPECT_EQ(cg->max_steps_idle, -1);
    EXPECT_EQ(cg->test_maxqueued(1), 1);
    EXPECT_EQ(cg->at_limit, 0);
    for (int i = 0; i < 6; i++) EXPECT_TRUE(queued(step(j, i))) << i;
}

// dave may have one idle step of class small: with one running and one
// idle, a third waits although no max-queued limit is set.
TEST_F(Admission, IdleLimitCountsOnlyWaitingSteps) {
    cmJob* j = makeJob("d.1", "dave", {step_fixture::shape("0"), step_fixture::shape("1")});
    bind(j);
    admit(j);
    AuxClassRec* cu = step(j, 0)->class_user_rec;
    EXPECT_TRUE(queued(step(j, 0)));
    EXPECT_TRUE(held(step(j, 1)));
    // The first step starts: it is no longer idle, and the start path lets
    // the held step through.
    cu->running_steps = 1;
    ASSERT_EQ(cu->test_maxqueued(1), 1);
    {
        UpdateQueuesGuard q("test");
        cu->check_maxqueued();
    }
    EXPECT_TRUE(queued(step(j, 1)));
    EXPECT_EQ(cu->at_limit, 1);   // one running, one idle: full again
}

TEST_F(Admission, LimitTraceOfTheClassUserRecord) {
    cmJob* j = makeJob("c.3", "carol", {StepShape{}});
    bind(j);
    AuxClassRec* cu = step(j, 0)->class_user_rec;
    ScopedLogCapture cap(D_QUEUE_DUMP, 0);
    cu->test_maxqueued(0);
    EXPECT_NE(cap.text().find("test_maxqueued(0): class small user carol (0): 0 queued (1 max) 0 dependent 0 idle (1 max).\n"),
              std::string::npos)
        << cap.text();
}

}  // namespace
