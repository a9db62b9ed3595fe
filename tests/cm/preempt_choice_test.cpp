// The choice of victims: the order candidates give way in, and whether a step fits its machines with a candidate kept running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PreemptFixture.h"
#include "cm/limits/UserRec.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/preempt/JobSortHeuristic.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"

using preempt_fixture::PreemptCluster;

namespace {
// Wraps the runners in the cluster's own order, so index i of the result is runner i+1 until
// something sorts it. The containers are allocated here and belong to the caller, which deletes
// them after the last use of the list.
std::vector<ResourceUpdatingContainer*> containersOf(PreemptCluster& c) {
    std::vector<ResourceUpdatingContainer*> out;
    for (cmStep* r : c.runners) out.push_back(new ResourceUpdatingCMStepContainer(nullptr, r, c.now + 100, c.now, BF_SUSPEND));
    return out;
}

// Joins the names with single spaces in list order, so one string comparison checks a whole
// ordering; an empty list gives an empty string.
std::string idsOf(const std::vector<ResourceUpdatingContainer*>& list) {
    std::string out;
    for (ResourceUpdatingContainer* x : list) out += std::string(out.empty() ? "" : " ") + x->name();
    return out;
}

// Puts the step on exactly these machines: the count restarts at 0, so an earlier placement is
// overwritten, not extended.
void place(cmStep* s, std::vector<cmMachine*> machines) {
    s->run_mach_count = 0;
    for (cmMachine* m : machines) s->run_mach[s->run_mach_count++] = m;
}
}  // namespace

TEST(PreemptOrder, WeightsThatCoverTheNeedComeFirstSmallestFirst) {
    struct Case {
        int need, x, y;
        bool x_first;
    };
    // With a need of 5, 5 goes before 8 because both cover it and 5 is the smaller; 8 goes before
    // 3 because only 8 covers it; 3 goes before 2 because neither covers it and 3 comes closer.
    // The last three rows are the same situations with y as the better one. Equal weights are not
    // among the rows.
    const Case kCases[] = {
        {5, 5, 8, true}, {5, 8, 3, true}, {5, 3, 2, true}, {5, 2, 3, false}, {5, 8, 5, false}, {5, 3, 5, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(testing::Message() << k.need << ": " << k.x << " vs " << k.y);
        EXPECT_EQ(greater_than_heuristic(k.need, k.x, k.y), k.x_first);
        // The unsigned long long arguments must rank like the int ones.
        EXPECT_EQ(greater_than_heuristic(static_cast<unsigned long long>(k.need), static_cast<unsigned long long>(k.x),
                                         static_cast<unsigned long long>(k.y)),
                  k.x_first);
    }
}

// Four running candidates r1..r4 of one machine each; the sorters the step's
// shortages make, and the merged order for a given sequence of picks.
TEST(PreemptOrder, SortersFollowTheShortagesAndTheMergeFollowsThePicks) {
    struct Case {
        const char* name;
        int preempt_counts[4];
        int preempt_times[4];
        int all_rule_for;        // runner (1..4) under an ALL rule, 0 none
        int two_machines;        // runner (1..4) that occupies two machines, 0 none
        int user_maxjobs;        // the user's limit (-1 none)
        // Acts as an index into the sorters: with ALL_ENOUGH_Sorter first and NumberNodes_Sorter
        // second, 1 selects the node sorter.
        unsigned pick;           // every pick returns this
        const char* sorters;
        const char* order;
    };
    // In the second row r2 and r4 have no preemptions and r4's time 10 is before r2's 50, so r4
    // leads; r3 with one and r1 with two follow. In the fourth row b needs one machine: r2, r3 and
    // r4 hold exactly one and keep their id order, while r1 holds two and goes last. In the last
    // row the limit of 0 puts a third sorter in front, but the runners are equal under it, so the
    // ids decide.
    const Case kCases[] = {
        {"equal history: smaller id first", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, -1, 0,
         "ALL_ENOUGH_Sorter req=1|NumberNodes_Sorter req_nodes=1", "r1.0 r2.0 r3.0 r4.0"},
        {"fewer preemptions, then the earlier one", {2, 0, 1, 0}, {0, 50, 0, 10}, 0, 0, -1, 0,
         "ALL_ENOUGH_Sorter req=1|NumberNodes_Sorter req_nodes=1", "r4.0 r2.0 r3.0 r1.0"},
        {"a candidate under an ALL rule first", {0, 0, 0, 0}, {0, 0, 0, 0}, 3, 0, -1, 0,
         "ALL_ENOUGH_Sorter req=1|NumberNodes_Sorter req_nodes=1", "r3.0 r1.0 r2.0 r4.0"},
        {"the node sorter picked: the smallest sufficient candidate first", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1, -1, 1,
         "ALL_ENOUGH_Sorter req=1|NumberNodes_Sorter req_nodes=1", "r2.0 r3.0 r4.0 r1.0"},
        {"the user at its step limit", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, 0,
         "UserRec_stepsRunning_Sorter req=1|ALL_ENOUGH_Sorter req=1|NumberNodes_Sorter req_nodes=1",
         "r1.0 r2.0 r3.0 r4.0"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c;
        cmStep* b = c.preemptor("b");
        for (int i = 0; i < 4; ++i) {
            c.runners[i]->preempt_count = k.preempt_counts[i];
            c.runners[i]->preempt_time = k.preempt_times[i];
        }
        // Moves one runner into another class and gives big a rule for that class too, of type 0
        // where the rule for small has type 1. Each of the four collections gets an entry, since
        // together they describe the rule. The other three runners stay under the first rule, so
        // only the moved one can gain from the ALL rule.
        if (k.all_rule_for) {
            ClassRec* other = nullptr;
            ClassRec* alone = nullptr;
            {
                WriteGuard cp(c.process().classpath.lock, "test");
                other = c.process().classpath.do_get(const_cast<char*>("small"));
                alone = c.process().classpath.do_get(const_cast<char*>("default"));
            }
            c.runners[k.all_rule_for - 1]->class_rec = alone;
            preempt_fixture::allowPreemption(c.big, other, 1, 0);
            c.big->preempt_class->names.insert(string("default"));
            c.big->preempt_class->classes.insert(alone);
            c.big->preempt_class->types.insert(0);
            c.big->preempt_class->methods.insert(0);
        }
        // The table counts runners from 1, the vector from 0. A second machine usage on the
        // runner's first node raises its weight for the node sorter to 2.
        if (k.two_machines) c.runners[k.two_machines - 1]->nodes.at(0)->machines.append(new NodeMachineUsage("m9", 1));
        if (k.user_maxjobs >= 0) b->user_rec->maxjobs = k.user_maxjobs;
        // Made only after the runners carry the row's history, class and machines, so the order
        // cannot depend on when a container reads them.
        std::vector<ResourceUpdatingContainer*> list = containersOf(c);
        {
            // The picker ignores its argument and returns the row's value, which makes the merged
            // order repeatable. The heuristic gets a pointer to the list and sorts it in place, so
            // the result is read from list itself.
            JobSortHeuristic h(b, &list, [&k](unsigned) { return k.pick; });
            std::string names;
            for (const auto& s : h.sorters()) names += std::string(names.empty() ? "" : "|") + s->sorterName().c_str();
            EXPECT_EQ(names, k.sorters);
            h.sort();
        }
        EXPECT_EQ(idsOf(list), k.order);
        if (k.user_maxjobs >= 0) b->user_rec->maxjobs = -1;
        for (ResourceUpdatingContainer* x : list) delete x;
    }
}

TEST(PreemptOrder, OneCandidateOrACoscheduledStepGetsNoChoiceToMake) {
    PreemptCluster c;
    cmStep* b = c.preemptor("b");
    std::vector<ResourceUpdatingContainer*> list = containersOf(c);
    // Shares r3's container with list; the loop over list at the end frees it, so it must not be
    // deleted through this vector as well.
    std::vector<ResourceUpdatingContainer*> one{list[2]};
    {
        // This picker fails the test if it is called. A lone candidate needs no ranking: no sorter
        // is built and sort leaves the list as it was.
        JobSortHeuristic h(b, &one, [](unsigned) -> unsigned { ADD_FAILURE() << "no pick for one candidate"; return 0; });
        EXPECT_TRUE(h.sorters().empty());
        h.sort();
    }
    EXPECT_EQ(idsOf(one), "r3.0");
    std::vector<cmStep*> pair = c.idle("co", 1, 600, 2, 0x20);
    {
        // The coscheduled step gets no node sorter, unlike the plain steps above. With a single
        // sorter there is nothing to choose between, so sort must finish without asking the
        // picker.
        JobSortHeuristic h(pair[0], &list, [](unsigned) -> unsigned { ADD_FAILURE() << "one sorter needs no pick"; return 0; });
        ASSERT_EQ(h.sorters().size(), 1u);
        EXPECT_STREQ(h.sorters()[0]->sorterName().c_str(), "ALL_ENOUGH_Sorter req=1");
        h.sort();
    }
    for (ResourceUpdatingContainer* x : list) delete x;
}

// b is placed on runners' machines (each runs one task, one task each at
// most). A runner given back in the spaces makes room unless its usage is
// kept as a requirement; the limits of the user and class count too, and a
// coscheduled pair on one machine needs room for both.
TEST(PreemptFeasibilityTest, LimitsAndCoscheduledSiblingsDecide) {
    struct Case {
        const char* name;
        int given_back;           // runners (1..) whose resources are free in the spaces
        bool keep_r1;             // r1's usage put on the requirements
        int user_maxjobs;
        int class_maxjobs;
        bool coscheduled_on_one;  // the coscheduled pair, both on m1; else b on m1
        bool coscheduled_on_two;  // the pair on m1 and m2
        bool expected;
    };
    // Rows two and three differ only in r1's usage being required, rows two and four only in the
    // user's limit, so each refusal has one cause.
    const Case kCases[] = {
        {"the machine is busy", 0, false, -1, -1, false, false, false},
        {"the victim given back makes room", 1, false, -1, -1, false, false, true},
        {"the victim kept running leaves no room", 1, true, -1, -1, false, false, false},
        {"a user limit of 0 refuses", 1, false, 0, -1, false, false, false},
        {"a user limit of -1 is no limit", 1, false, -1, -1, false, false, true},
        {"the class at its limit", 1, false, -1, 0, false, false, false},
        {"two coscheduled steps on one free machine", 1, false, -1, -1, true, false, false},
        {"two coscheduled steps on two free machines", 2, false, -1, -1, false, true, true},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c;
        cmStep* b = c.preemptor("b");
        // Holds the steps to be placed: b alone, or the pair instead of it, in which case b stays
        // unplaced.
        std::vector<cmStep*> tested{b};
        if (k.coscheduled_on_one || k.coscheduled_on_two) {
            tested = c.idle("co", 1, 600, 2, 0x20);
            place(tested[0], {c.machine("m1")});
            place(tested[1], {c.machine(k.coscheduled_on_two ? "m2" : "m1")});
        } else {
            place(b, {c.machine("m1")});
        }
        for (cmStep* s : tested) {
            if (k.user_maxjobs >= 0) s->user_rec->maxjobs = k.user_maxjobs;
            if (k.class_maxjobs >= 0) s->class_rec->maxjobs = k.class_maxjobs;
        }
        bool ok;
        {
            UpdateQueuesGuard q("test");
            for (int i = 0; i < k.given_back; ++i) c.booking.increaseVirtualResourcesBy(c.runners[i], BF_SUSPEND);
            for (cmStep* s : tested) PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_SUSPEND);
            // Comes after the requirements are initialized, so that r1's usage is added on top of
            // them.
            if (k.keep_r1) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(c.runners[0], BF_SUSPEND);
            // Only the first step is passed, yet the answer covers its sibling: m1 with r1 given
            // back has room for one step, but the pair on it is refused.
            ok = PreemptFeasibility::test_schedule_with_requirements(tested[0], BF_TERMINATE);
        }
        EXPECT_EQ(ok, k.expected);
        for (cmStep* s : tested) {
            s->user_rec->maxjobs = -1;
            s->class_rec->maxjobs = -1;
        }
    }
}

// A preempted step waits until the step that preempted it is expected to
// end (plus 5 s); a preemptor that left the negotiator no longer holds it.
TEST(PreemptFeasibilityTest, APreemptedStepWaitsForItsPreemptor) {
    PreemptCluster c;
    cmStep* victim = c.runners[0];
    cmStep* preemptor = c.runners[1];
    UpdateQueuesGuard q("test");
    // Gives the victim's own resources back first, so a lack of room cannot be the reason for the
    // refusal below.
    c.booking.increaseVirtualResourcesBy(victim, BF_SUSPEND);
    victim->state = Step::PREEMPTED;
    // The link is set on both sides: the victim names its preemptor, and the preemptor lists the
    // victim.
    victim->preempted_by_text = preemptor->id;
    preemptor->preempt_wait_list.insert(victim->id);
    PreemptResourcesTracker::initializeRequirementsOnResources(victim, BF_SUSPEND);
    EXPECT_FALSE(PreemptFeasibility::do_test_schedule_with_requirements(victim, BF_SUSPEND, true));
    // Only this name changes between the two calls; the preemptor still runs and still lists the
    // victim. The wait therefore hangs on finding the step named here.
    victim->preempted_by_text = string("gone.0");
    EXPECT_TRUE(PreemptFeasibility::do_test_schedule_with_requirements(victim, BF_SUSPEND, true));
    victim->state = Step::RUNNING;
}
