// Class, run-class, user and group records: stanzas, rules, reconfiguration and the tree orders.
#include <gtest/gtest.h>

#include "StepFixture.h"
#include "cm/limits/RunClassRec.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using step_fixture::Negotiator;
using step_fixture::StepShape;

namespace {

// The preempt rule for big names the data-staging class in two spellings, so one test can see the
// lower-case one dropped and the other kept. The start rule for small mixes a class with no
// record, a real class and allclasses.
const char* kRules =
    "PREEMPT_CLASS[big] = ALL:small ENOUGH:rare:vacate ALL:data_stage ENOUGH:Data_Stage\n"
    "PREEMPT_CLASS[only_dstg] = ALL:data_stage\n"
    "START_CLASS[small] = (unseen < 2) && (big < 3) && (allclasses < 8)\n";

class Records : public Negotiator {
protected:
    // The joined text stays in a member, so the pointer handed to install remains good for the
    // whole test.
    void SetUp() override {
        text_ = std::string(kRules) + step_fixture::kClusterText;
        install(text_.c_str());
    }
    // The class record of the name, made when missing.
    ClassRec* classRec(const char* name) {
        // Taken for write, not read, because do_get may add a record to the tree.
        WriteGuard g(cm_->classpath.lock, "test");
        ClassRec* r = cm_->classpath.do_get(const_cast<char*>(name));
        // Runs under the same lock as the lookup. Once classRec("big") has returned, the targets
        // of its preempt rule have records too, which the preempt test relies on for rare.
        ClassRec::resolvePendingTargets();
        return r;
    }
    // Looks without making: nullptr means that no record exists yet. Tests use it to tell a record
    // made by a rule from one they made themselves through classRec.
    ClassRec* known(const char* name) {
        WriteGuard g(cm_->classpath.lock, "test");
        return cm_->classpath.do_find(const_cast<char*>(name));
    }
    std::string text_;
};

TEST_F(Records, ClassLimitsComeFromTheStanzaOrTheDefault) {
    struct Case {
        const char* name;
        int maxjobs;
        int max_total_tasks;
        bool master;
        int data_stage;
    };
    // The expected numbers mirror the stanzas: small sets both limits itself (3 and 10), while big
    // and the class without a stanza take maxjobs 7 from the default and keep -1 for the task
    // total.
    const Case kCases[] = {
        {"small", 3, 10, false, 0},
        {"big", 7, -1, true, 0},          // maxjobs from "default": only what the stanza leaves unset
        {"nostanza", 7, -1, false, 0},
        {"Data_Stage", 7, -1, false, 1},  // the data-staging class in any letter case
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ClassRec* r = classRec(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->maxjobs, c.maxjobs);
        EXPECT_EQ(r->max_total_tasks, c.max_total_tasks);
        EXPECT_EQ((r->flags & ClassRec::MASTER_REQUIRED) != 0, c.master);
        EXPECT_EQ(r->data_stage, c.data_stage);
        // The usage counters start at zero whatever the limits are.
        EXPECT_EQ(r->steps_running.getReal(), 0);
        EXPECT_EQ(r->cur_total_tasks.getReal(), 0);
        EXPECT_EQ(r->top_dogs, 0);
    }
}

TEST_F(Records, PreemptRulesMakeTheirTargetsAndSkipExactlyDataStage) {
    // Must come before classRec("big"), which makes rare as a side effect; afterwards this check
    // could not show who made the record.
    EXPECT_EQ(known("rare"), nullptr);
    ClassRec* big = classRec("big");
    ASSERT_NE(big->preempt_class, nullptr);
    PreemptClassRec* p = big->preempt_class;
    // The rule has four entries and three survive. The arrays run in parallel, so index 1 is rare
    // in names, types, methods and classes alike, and a dropped entry leaves no gap.
    ASSERT_EQ(p->count(), 3);   // small, rare, Data_Stage; "data_stage" is dropped
    EXPECT_EQ(p->names[0], "small");
    // ALL is stored as type 0 and ENOUGH as type 1.
    EXPECT_EQ(p->types[0], 0);
    EXPECT_EQ(p->names[1], "rare");
    EXPECT_EQ(p->types[1], 1);
    EXPECT_EQ(p->methods[1], 1);   // vacate
    EXPECT_EQ(p->names[2], "Data_Stage");
    ClassRec* rare = known("rare");
    ASSERT_NE(rare, nullptr);     // made by the rule, with the "default" limits
    EXPECT_EQ(p->classes[1], rare);
    EXPECT_EQ(rare->maxjobs, 7);
    EXPECT_EQ(p->classes[0], known("small"));

    // The only target of this rule is the dropped spelling, so no preempt record is left at all,
    // just as for small, which has no preempt rule.
    EXPECT_EQ(classRec("only_dstg")->preempt_class, nullptr);
    EXPECT_EQ(classRec("small")->preempt_class, nullptr);
}

TEST_F(Records, StartRulesKeepUnknownClassesWithoutARecord) {
    // Made first, so that the rule of small finds a record for big while unseen still has none.
    classRec("big");
    ClassRec* small = classRec("small");
    ASSERT_NE(small->start_class, nullptr);
    StartClassRec* st = small->start_class;
    ASSERT_EQ(st->count(), 3);
    EXPECT_EQ(st->names[0], "unseen");
    // The count is the bound as written: "unseen < 2" gives 2, not the highest number allowed, 1.
    EXPECT_EQ(st->counts[0], 2);
    EXPECT_EQ(st->classes[0], nullptr);
    EXPECT_EQ(known("unseen"), nullptr);   // not made
    EXPECT_EQ(st->classes[1], known("big"));
    EXPECT_EQ(st->names[2], "allclasses");
    // allclasses keeps its place in the list with a null class, so code walking the classes must
    // expect null entries.
    EXPECT_EQ(st->classes[2], nullptr);
    EXPECT_EQ(classRec("big")->start_class, nullptr);
}

// A reconfiguration with the master-node flag unchanged touches no stamp;
// one that changes it rescans the class's waiting steps.
TEST_F(Records, ReconfigurationRescansOnlyWhenTheMasterFlagChanges) {
    ClassRec* small = classRec("small");
    cmStep* s = looseStep("w.0");
    small->waiting_queue.enqueue(s, s);
    // A marker value: any rescan that stamps the step replaces 1.0, so comparing with it shows
    // whether the step was touched.
    s->step_stamp = 1.0;
    // As the reconfiguration's walk: "Update Queues", then the tree for write.
    auto walk = [&] {
        UpdateQueuesGuard q("test");
        WriteGuard cp(cm_->classpath.lock, "test");
        ClassRec::reconfig(small, nullptr, nullptr);
    };
    // First walk, with the configuration as installed: neither the stamp nor the RESCAN flag may
    // change.
    walk();
    EXPECT_EQ(s->step_stamp, 1.0);
    EXPECT_EQ(small->flags & ClassRec::RESCAN, 0u);

    std::string changed = std::string(kRules) + step_fixture::kClusterText + "";
    // Finds the stanza of small by its task limit and adds the new lines just before it. The old
    // "maxjobs = 3" line is then cut, 16 characters with its indent and newline, so that only
    // maxjobs = 1 remains for the class.
    size_t at = changed.find("    max_total_tasks = 10\n");
    changed.insert(at, "    master_node_requirement = true\n    maxjobs = 1\n");
    changed.erase(changed.find("    maxjobs = 3\n"), 16);
    ASSERT_EQ(config_->read_sources({ConfigSource::memory("cluster.cfg", string(changed.c_str()))}), 1);
    walk();
    EXPECT_NE(s->step_stamp, 1.0) << small->waiting_queue.count() << " start " << cm_->start_time;
    EXPECT_NE(small->flags & ClassRec::RESCAN, 0u);
    EXPECT_NE(small->flags & ClassRec::MASTER_REQUIRED, 0u);
    EXPECT_EQ(small->maxjobs, 1);
    // RESCAN outlasts the walk that set it and is cleared only by this separate call.
    ClassRec::set_scan_off(small, nullptr, nullptr);
    EXPECT_EQ(small->flags & ClassRec::RESCAN, 0u);
    // The step leaves the queue before the test gives up its reference.
    small->waiting_queue.dequeue(s);
    s->rel_ref("test");
}

TEST_F(Records, ScanOffersWaitingThenNotQueuedSteps) {
    ClassRec* small = classRec("small");
    cmStep* a = looseStep("a.0");
    cmStep* b = looseStep("b.0");
    // Step b waits and a is not queued, so the expected order b, a comes from the queues and not
    // from the order in which the steps were made.
    small->waiting_queue.enqueue(b, b);
    small->not_queued_queue.enqueue(a, a);
    StepRefList list;
    ScanSteps all;
    ClassRec::scan(small, &list, &all);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0], b);
    EXPECT_EQ(list[1], a);
    all.process_step_list(&list);
    small->waiting_queue.dequeue(b);
    small->not_queued_queue.dequeue(a);
    a->rel_ref("test");
    b->rel_ref("test");
}

using RecordsDeathTest = Records;

TEST_F(RecordsDeathTest, TreeCallbacksRefuseBadArguments) {
    // The threadsafe style runs the test program afresh for each death check instead of continuing
    // in a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClassRec* small = classRec("small");
    int dummy = 0;
    // Each call has one wrong argument and is otherwise well formed, so each message proves a
    // separate check: a null record, then a non-null second or third argument.
    EXPECT_DEATH(ClassRec::reconfig(nullptr, nullptr, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::reconfig(small, &dummy, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(small, nullptr, &dummy), "Invalid entry to ClassRec::set_scan_off");
    EXPECT_DEATH(ClassRec::scan(small, nullptr, &dummy), "Invalid entry to ClassRec::scan");
}

TEST_F(Records, ANewRunClassRecordOffersNothing) {
    RunClassRec r(classRec("small"));
    EXPECT_STREQ(r.className(), "small");
    EXPECT_EQ(r.max_initiators, 0);
    EXPECT_EQ(r.free_initiators, 0);
    EXPECT_EQ(r.preempted_initiators, 0);
    EXPECT_EQ(r.count.getReal(), 0);
    EXPECT_EQ(r.run_stamp, 0.0);
    EXPECT_EQ(r.defer_stamp, 0);
}

TEST_F(Records, OwnerRecordsFromTheirStanzasWithSharesEitherWay) {
    struct Case {
        const char* name;
        bool group;
        bool fair_share_on;
        int max_queued;
        int max_idle;
        int shares;
    };
    // alice appears with fair share off and on and expects 30 shares both times: the switch
    // changes the trace, not the value read.
    const Case kCases[] = {
        {"alice", false, false, 2, -1, 30},
        {"alice", false, true, 2, -1, 30},
        {"nobody", false, false, -1, -1, 5},   // the "default" user stanza
        {"chem", true, false, -1, 4, 40},
        {"nogroup", true, false, -1, -1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmFairShare::configure(c.fair_share_on, 24, 100);
        // Opened before the record is built, because the constructor writes the trace that the
        // last check looks for.
        ScopedLogCapture cap(0, D2_FAIRSHARE);
        if (c.group) {
            GroupRec g(c.name);
            EXPECT_EQ(g.max_steps_queued, c.max_queued);
            EXPECT_EQ(g.max_steps_idle, c.max_idle);
            EXPECT_EQ(g.fair_shares, c.shares);
        } else {
            UserRec u(c.name);
            EXPECT_EQ(u.max_steps_queued, c.max_queued);
            EXPECT_EQ(u.max_steps_idle, c.max_idle);
            EXPECT_EQ(u.fair_shares, c.shares);
        }
        EXPECT_EQ(cap.text().find("fair_shares") != std::string::npos, c.fair_share_on);
    }
}

TEST_F(Records, ClassUserLimitsComeFromTheUserSubstanza) {
    ClassRec* small = classRec("small");
    UserRec carol("carol");
    UserRec erin("erin");
    AuxClassRec* c = carol.get_uclass(small);
    EXPECT_EQ(carol.get_uclass(small), c);   // made once
    // A class record made through a user points back to that user; one made through a group,
    // below, has no owner.
    EXPECT_EQ(c->owner, &carol);
    EXPECT_EQ(c->max_steps_queued, 1);
    EXPECT_EQ(c->max_steps_idle, 1);
    AuxClassRec* e = erin.get_uclass(small);
    EXPECT_EQ(e->max_steps_queued, -1);   // the class's "default" substanza
    GroupRec chem("chem");
    AuxClassRec* g = chem.get_gclass(small);
    EXPECT_EQ(g->owner, nullptr);
    EXPECT_EQ(g->max_steps_queued, -1);
    EXPECT_EQ(chem.get_gclass(small), g);
}

TEST_F(Records, NamesCompareByTheirBytes) {
    UserRec a("abc");
    EXPECT_EQ(user_name_compare(&a, const_cast<char*>("abc")), 0);
    EXPECT_LT(user_name_compare(&a, const_cast<char*>("abd")), 0);
    // Upper case sorts first by byte: 'a' is 97 and 'A' is 65, so "abc" compares greater than
    // "ABC".
    EXPECT_GT(user_name_compare(&a, const_cast<char*>("ABC")), 0);
}

}  // namespace
