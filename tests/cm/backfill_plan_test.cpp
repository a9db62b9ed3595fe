// The backfill plan in virtual time: the space table, the time axis, top dogs and their persistence.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/steps/cmStep.h"
#include "cm/MachineHeld.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"

using backfill_fixture::BackfillCluster;

namespace {

// An allocation that only occupies a space.
backfill::ResourceAllocation* marker(BackfillPlan& plan, int space) {
    auto* a = new ReservationAllocation;
    a->virtual_space = space;
    plan.allocations().insert(a);
    return a;
}

std::vector<long> times(BackfillCluster& c) {
    std::vector<long> out;
    for (int i = 0; i < virtual_spaces().count; ++i) out.push_back(c.timeOf(i) - c.now);
    return out;
}

}  // namespace

// One story over the table: each row acts and shows the table after it.
TEST(BackfillSpaces, AddMoveRemove) {
    enum Op { ADD, MOVE, REMOVE };
    struct Case {
        const char* name;
        Op op;
        int index;    // MOVE, REMOVE
        long at;      // seconds from now (ADD, MOVE)
        int result;
        std::vector<long> times;   // of V0 .. Vn-1, seconds from now
        int marker_space;          // the allocation put on V2 by the third row
    };
    const Case kCases[] = {
        {"now with V0 alone opens V1", ADD, 0, 0, 1, {0, 0}, -1},
        {"a second space at now stands behind the first", ADD, 0, 0, 2, {0, 0, 0}, -1},
        {"a time before now is refused", ADD, 0, -5, -1, {0, 0, 0}, -1},
        {"a later time goes last", ADD, 0, 300, 3, {0, 0, 0, 300}, 3},
        {"a time in between renumbers the later spaces", ADD, 0, 200, 3, {0, 0, 0, 200, 300}, 4},
        {"moving past later spaces shifts them down", MOVE, 1, 250, 3, {0, 0, 200, 250, 300}, 4},
        {"an occupied space is not moved", MOVE, 4, 400, -1, {0, 0, 200, 250, 300}, 4},
        {"V0 is not moved", MOVE, 0, 10, -1, {0, 0, 200, 250, 300}, 4},
        {"V0 is not removed", REMOVE, 0, 0, 1, {0, 0, 200, 250, 300}, 4},
        {"an index past the end is not removed", REMOVE, 5, 0, 1, {0, 0, 200, 250, 300}, 4},
        {"an occupied space is not removed", REMOVE, 4, 0, 1, {0, 0, 200, 250, 300}, 4},
        {"removing renumbers the later allocations", REMOVE, 2, 0, 1, {0, 0, 250, 300}, 3},
        {"the removed slot is reused", ADD, 0, 100, 2, {0, 0, 100, 250, 300}, 4},
    };
    BackfillCluster c;
    backfill::ResourceAllocation* m = nullptr;
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        int got = 0;
        if (k.op == ADD) got = c.plan.addVirtualSpace(c.now + k.at);
        if (k.op == MOVE) got = c.plan.moveVirtualSpace(k.index, c.now + k.at);
        if (k.op == REMOVE) got = c.plan.removeVirtualSpace(k.index);
        EXPECT_EQ(got, k.result);
        EXPECT_EQ(times(c), k.times);
        if (!m && k.marker_space >= 0) m = marker(c.plan, k.marker_space);
        if (m) {
            EXPECT_EQ(m->virtual_space, k.marker_space);
        }
        EXPECT_EQ(virtual_spaces().currentSpace, 0) << "the range is put back";
        EXPECT_EQ(virtual_spaces().lastSpace, 0);
    }
}

// r1 runs on m1 until +105, r2 on m2 until +305; a space moved along the
// axis gives back what ends before it and books it again on the way back.
TEST(BackfillSpaces, MovingForwardThenBackLeavesTheSpaceAsItWas) {
    struct Case {
        const char* name;
        long to;
        int m1, m2;   // steps running in the moved space at `to`
    };
    const Case kCases[] = {
        {"before any end", 50, 1, 1},
        {"onto the first end", 105, 0, 1},
        {"past the first end", 150, 0, 1},
        {"past both ends", 400, 0, 0},
    };
    BackfillCluster c;
    c.running("r1", {"m1"}, 100);
    c.running("r2", {"m2"}, 300);
    c.plan.resetVirtualSpaces(c.now);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    ASSERT_EQ(c.busy("m1", 0), 1);
    ASSERT_EQ(c.plan.getClusterAvailabilityVSpace()->count(), 2);
    const int v = c.plan.addVirtualSpace(c.now);
    ASSERT_EQ(v, 1);
    ClassRec* small = c.step("r1.0")->class_rec;
    RunClassRec* rc = machine_held::runclass(c.machine("m1"), small);
    const int class_before = small->steps_running.getVirtual(v);
    const int rc_before = rc->count.getVirtual(v);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        int at = c.plan.moveVirtualSpace(v, c.now + k.to);
        ASSERT_EQ(at, v);
        EXPECT_EQ(c.busy("m1", at), k.m1);
        EXPECT_EQ(c.busy("m2", at), k.m2);
        EXPECT_EQ(c.busy("m1", 0), 1) << "V0 is never touched";
        at = c.plan.moveVirtualSpace(at, c.now);
        EXPECT_EQ(c.busy("m1", at), 1);
        EXPECT_EQ(c.busy("m2", at), 1);
        EXPECT_EQ(small->steps_running.getVirtual(at), class_before);
        EXPECT_EQ(rc->count.getVirtual(at), rc_before);
    }
}

// r1 runs until +105. A space added now starts with the counts of its
// owners and its schedd that V0 holds; moved past r1's end it holds one
// step less of each, and moved back it holds them again.
TEST(BackfillSpaces, AStepsOwnersAndScheddCountItUntilItsEnd) {
    BackfillCluster c;
    cmStep* r1 = c.running("r1", {"m1"}, 100);
    c.plan.resetVirtualSpaces(c.now);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    ASSERT_EQ(c.plan.getClusterAvailabilityVSpace()->count(), 1);
    struct Count {
        const char* name;
        ResourceAmount<int>& amount;
    };
    const Count kCounts[] = {
        {"user steps", r1->user_rec->steps_running},
        {"user tasks", r1->user_rec->cur_total_tasks},
        {"group steps", r1->group_rec->steps_running},
        {"class-user steps", r1->class_user_rec->steps_running},
        {"class steps", r1->class_rec->steps_running},
        {"class tasks", r1->class_rec->cur_total_tasks},
        {"schedd steps", r1->schedd_machine->steps_scheduled},
    };
    const int v = c.plan.addVirtualSpace(c.now);
    ASSERT_EQ(v, 1);
    for (const Count& k : kCounts) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.amount.getVirtual(v), k.amount.getVirtual(0));
    }
    int at = c.plan.moveVirtualSpace(v, c.now + 150);
    for (const Count& k : kCounts) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.amount.getVirtual(at), k.amount.getVirtual(0) - 1);
    }
    at = c.plan.moveVirtualSpace(at, c.now);
    for (const Count& k : kCounts) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.amount.getVirtual(at), k.amount.getVirtual(0));
    }
}

// r1 holds m1 and m2 until +105 and r2 holds m3 and m4 until +305. i1 wants
// two machines: it starts when r1 ends. i2 wants two more: m1 and m2 are
// i1's from +105 on, so it waits for r2.
TEST(BackfillTopDogs, AStepThatFitsAfterARunningStepEndsStartsThen) {
    BackfillCluster c;
    c.running("r1", {"m1", "m2"}, 100);
    c.running("r2", {"m3", "m4"}, 300);
    cmStep* i1 = c.idle("i1", 2)[0];
    cmStep* i2 = c.idle("i2", 2)[0];
    cmStep* big = c.idle("big", 5)[0];
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    c.plan.resetVirtualSpaces(c.now);

    TopDog* d1 = c.plan.compute_top_dog_start_time(i1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->start_time, c.now + 105);
    EXPECT_EQ(d1->virtual_space, 1);
    EXPECT_EQ(i1->top_dog_rec, d1);
    ASSERT_EQ(i1->run_mach_count, 2);
    EXPECT_EQ(i1->run_mach[0], c.machine("m1"));
    EXPECT_EQ(c.machine("m2")->top_dogs.size(), 1u);
    EXPECT_EQ(i1->class_rec->top_dogs, 1);
    EXPECT_EQ(c.busy("m1", 1), 1) << "the top dog holds m1 from its start";
    EXPECT_EQ(c.busy("m1", 0), 1) << "r1 still runs now";

    TopDog* d2 = c.plan.compute_top_dog_start_time(i2);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->start_time, c.now + 305);
    EXPECT_EQ(i2->run_mach[0], c.machine("m3"));
    EXPECT_EQ(d1->virtual_space, 1);
    EXPECT_EQ(d2->virtual_space, 2);

    SchedulingReasons::reasons.clear();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.plan.compute_top_dog_start_time(big), nullptr);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1) << "the reason is given once";
    EXPECT_STREQ(SchedulingReasons::reasons[0].c_str(),
                 "Not enough machines to start step big.0, available = 4, needed = 5\n");
    EXPECT_EQ(virtual_spaces().count, 3) << "a failed search leaves no space of its own";
    SchedulingReasons::reasons.clear();
}

// The plan of a step without a hard limit holds its machines for ever.
TEST(BackfillTopDogs, AStepWithoutLimitNeverFreesItsMachines) {
    BackfillCluster c;
    c.running("r1", {"m1", "m2", "m3", "m4"}, -1);
    cmStep* i1 = c.idle("i1", 1)[0];
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    c.plan.resetVirtualSpaces(c.now);
    ClusterAvailabilityVSpace* axis = c.plan.getClusterAvailabilityVSpace();
    ASSERT_EQ(axis->count(), 1);
    EXPECT_EQ(axis->at(0)->getExpectedEndTime(), INT_MAX);
    EXPECT_EQ(c.plan.compute_top_dog_start_time(i1), nullptr);
}

// A coscheduled job of two steps waits for r1 to free the machines: each
// step gets its own top dog, both on one space.
TEST(BackfillTopDogs, CoscheduledStepsGetOneTopDogEach) {
    BackfillCluster c;
    c.running("r1", {"m1", "m2", "m3", "m4"}, 100);
    std::vector<cmStep*> job = c.idle("co", 1, 3600, 2, SV_COSCHEDULE);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    c.plan.resetVirtualSpaces(c.now);
    TopDog* last = c.plan.compute_top_dog_start_time(job[0]);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(job[0]->top_dog_rec, nullptr);
    ASSERT_NE(job[1]->top_dog_rec, nullptr);
    EXPECT_EQ(last, job[1]->top_dog_rec);
    TopDog* d0 = job[0]->top_dog_rec;
    EXPECT_NE(d0, last);
    EXPECT_EQ(d0->virtual_space, last->virtual_space);
    EXPECT_EQ(d0->start_time, c.now + 105);
    EXPECT_EQ(job[0]->run_mach[0], c.machine("m1"));
    EXPECT_EQ(job[1]->run_mach[0], c.machine("m2"));
    EXPECT_EQ(c.plan.allocations().size(), 2);
    EXPECT_EQ(c.busy("m2", last->virtual_space), 1);
}

// A persistent top dog keeps its planned end while its start slides within its slack.
TEST(BackfillTopDogs, PersistentTopDogSlidesWithinItsSlack) {
    struct Case {
        const char* name;
        long start;   // from now
        int slack;
        bool restored;
        long new_start;   // from now
        int slack_left;
    };
    const Case kCases[] = {
        {"30 s late with 120 s of slack", -30, 120, true, 1, 89},
        {"30 s late with 10 s of slack", -30, 10, false, 0, 0},
        {"not due yet", 50, 20, true, 50, 20},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        cmStep* s = c.idle("p", 1)[0];
        s->extra_wallclock = k.slack;
        s->run_mach[0] = c.machine("m1");
        s->run_mach_count = 1;
        auto* d = new TopDog(c.plan, s);
        d->persistent = true;
        d->start_time = c.now + k.start;
        c.plan.persistentTopDogs().insert(d);
        c.plan.topDogs().insert(d);
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        c.plan.initializePersistentTopDogs();
        EXPECT_EQ(c.plan.persistentTopDogs().size(), 0);
        EXPECT_EQ(s->extra_wallclock, k.slack_left);
        EXPECT_EQ(d->persistent, k.restored);
        if (k.restored) {
            ASSERT_EQ(c.plan.allocations().size(), 1);
            EXPECT_EQ(d->start_time, c.now + k.new_start);
            EXPECT_EQ(c.timeOf(d->virtual_space), c.now + k.new_start);
            EXPECT_EQ(c.busy("m1", d->virtual_space), 1);
            EXPECT_EQ(c.busy("m1", 0), 0);
        } else {
            EXPECT_EQ(c.plan.allocations().size(), 0);
            EXPECT_EQ(s->run_mach_count, 0) << "its placement is undone";
            EXPECT_EQ(virtual_spaces().count, 1);
        }
    }
}

// r1 holds every machine until +105; i1 becomes a top dog. At the end of
// the cycle the step is marked with its start; one cycle later, without a
// new top dog, the mark goes and so does the top dog.
TEST(BackfillTopDogs, EndOfCycleHandOver) {
    BackfillCluster c;
    c.running("r1", {"m1", "m2", "m3", "m4"}, 100);
    cmStep* i1 = c.idle("i1", 1)[0];
    c.plan.resetVirtualSpaces(c.now);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    TopDog* d = c.plan.compute_top_dog_start_time(i1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(virtual_spaces().currentSpace, 0) << "the search puts the range back";
    EXPECT_EQ(virtual_spaces().lastSpace, 0);
    d->removeUsage();
    EXPECT_EQ(i1->top_dog_rec, nullptr);
    d->recordUsage();
    c.plan.do_dispatching_post_process_top_dogs();
    EXPECT_EQ(i1->top_dog, 1);
    EXPECT_EQ(i1->estimatedStartTime(), c.now + 105);
    EXPECT_EQ(i1->top_dog_rec, nullptr) << "only a persistent top dog stays on its step";
    EXPECT_EQ(i1->run_mach_count, 0) << "an idle step's plan is dropped";
    EXPECT_EQ(c.machine("m1")->top_dogs.size(), 0u);
    EXPECT_EQ(c.plan.allocations().size(), 0);
    EXPECT_EQ(c.plan.topDogs().size(), 1);

    c.plan.resetVirtualSpaces(c.now + 10);
    c.plan.do_dispatching_post_process_top_dogs();
    EXPECT_EQ(i1->top_dog, 0);
    EXPECT_EQ(i1->estimatedStartTime(), 0);
    EXPECT_EQ(c.plan.topDogs().size(), 0);
}

// The search gives up without a top dog when nothing frees resources, when
// a fastpath step arrives, and leaves no space of its own behind.
TEST(BackfillTopDogs, NoTopDog) {
    struct Case {
        const char* name;
        bool running;
        bool fastpath;
    };
    const Case kCases[] = {
        {"nothing runs, starts or is booked", false, false},
        {"a fastpath step arrives", true, true},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        if (k.running) c.running("r1", {"m1", "m2", "m3", "m4"}, 100);
        cmStep* i1 = c.idle("i1", 1)[0];
        c.plan.resetVirtualSpaces(c.now);
        c.process().fastpath_arrived = k.fastpath;
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        EXPECT_EQ(c.plan.compute_top_dog_start_time(i1), nullptr);
        EXPECT_EQ(c.plan.cycle_interrupted, k.fastpath);
        EXPECT_EQ(virtual_spaces().count, 1);
        EXPECT_EQ(i1->top_dog_probe, false);
        EXPECT_EQ(i1->run_mach_count, 0);
        c.process().fastpath_arrived = false;
    }
}

TEST(BackfillSpaces, LastInterferingSpace) {
    BackfillCluster c;
    cmStep* s = c.idle("i", 1, 100)[0];   // plans 105 s
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    c.plan.addVirtualSpace(c.now + 105);
    c.plan.addVirtualSpace(c.now + 200);
    EXPECT_EQ(c.plan.computeLastInterferingVirtualSpace(s), 0) << "ends at V1's time: V0 only";
    s->extra_wallclock = 1;
    EXPECT_EQ(c.plan.computeLastInterferingVirtualSpace(s), 1);
    s->stepVars()->wall_clock_limit.hard = -1;
    EXPECT_EQ(c.plan.computeLastInterferingVirtualSpace(s), 2) << "no limit: up to the last space";
    virtual_spaces().lastSpace = 0;
    c.plan.calculateInterfereTime(s, 1);
    EXPECT_EQ(virtual_spaces().lastSpace, 0) << "mode 1 changes nothing";
    c.plan.calculateInterfereTime(s, 0);
    EXPECT_EQ(virtual_spaces().lastSpace, 2);
    virtual_spaces().lastSpace = 0;
}

// A running step's tasks are booked on each run machine from its usage
// records, however the records are ordered against the run machines: each
// record counts on its own machine, a machine named twice is booked once,
// and a run machine without a record holds one task.
TEST(BackfillBooking, EachRunMachineBooksTheTasksOfItsOwnUsageRecords) {
    struct Case {
        const char* name;
        std::vector<std::string> run;                      // the run machines in order
        std::vector<std::pair<std::string, int>> usages;   // the records in order
        int want[4];                                       // tasks booked on m1..m4
    };
    const Case kCases[] = {
        {"records in run order", {"m1", "m2", "m3"}, {{"m1", 1}, {"m2", 2}, {"m3", 1}}, {1, 2, 1, 0}},
        {"records reversed", {"m1", "m2", "m3"}, {{"m3", 3}, {"m2", 1}, {"m1", 2}}, {2, 1, 3, 0}},
        {"a machine named twice", {"m1", "m2", "m1"}, {{"m1", 1}, {"m2", 1}, {"m1", 2}}, {3, 1, 0, 0}},
        {"a run machine without a record", {"m1", "m2"}, {{"m1", 2}}, {2, 1, 0, 0}},
        {"a record of no run machine", {"m2"}, {{"m4", 2}, {"m2", 1}}, {0, 1, 0, 0}},
        // Past sixteen run machines, machines and names are found by hash.
        {"many run machines, each named five times, records reversed",
         {"m1", "m2", "m3", "m4", "m1", "m2", "m3", "m4", "m1", "m2", "m3", "m4", "m1", "m2", "m3", "m4", "m1", "m2",
          "m3", "m4"},
         {{"m4", 1}, {"m3", 2}, {"m2", 3}, {"m1", 4}, {"m3", 1}},
         {4, 3, 3, 1}},
    };
    const char* names[] = {"m1", "m2", "m3", "m4"};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        cmStep* s = c.running("w", {"m1"}, 1000);
        Node* node = s->nodes.at(0);
        node->machines.clear();
        for (const auto& [m, n] : k.usages) node->machines.append(new NodeMachineUsage(m.c_str(), n));
        s->run_mach_count = 0;
        for (const std::string& m : k.run) s->run_mach[s->run_mach_count++] = c.machine(m.c_str());
        c.plan.resetVirtualSpaces(c.now);
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        int before[4];
        for (int i = 0; i < 4; ++i) before[i] = c.machine(names[i])->tasks_running.getVirtual(0);
        c.booking.decreaseVirtualResourcesBy(s, BF_TERMINATE);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.machine(names[i])->tasks_running.getVirtual(0) - before[i], k.want[i]) << names[i];
        c.booking.increaseVirtualResourcesBy(s, BF_TERMINATE);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.machine(names[i])->tasks_running.getVirtual(0), before[i]) << names[i];
        s->run_mach_count = 0;
    }
}

// Steps of two classes share m1: booking one moves its own run class
// alone, though the other class's step was booked on the machine just
// before it and left its requirement there.
TEST(BackfillBooking, AStepMovesOnlyTheRunClassOfItsOwnClass) {
    BackfillCluster c;
    cmStep* a = c.running("a", {"m1"}, 1000);
    cmStep* b = c.running("b", {"m1"}, 1000, "big");
    c.plan.resetVirtualSpaces(c.now);
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    RunClassRec* small = machine_held::runclass(c.machine("m1"), a->class_rec);
    RunClassRec* big = machine_held::runclass(c.machine("m1"), b->class_rec);
    const int small_before = small->count.getVirtual(0), big_before = big->count.getVirtual(0);
    c.booking.increaseVirtualResourcesBy(a, BF_TERMINATE);
    c.booking.decreaseVirtualResourcesBy(a, BF_TERMINATE);
    c.booking.increaseVirtualResourcesBy(b, BF_TERMINATE);
    EXPECT_EQ(small->count.getVirtual(0), small_before);
    EXPECT_EQ(big->count.getVirtual(0), big_before - 1);
    c.booking.decreaseVirtualResourcesBy(b, BF_TERMINATE);
    EXPECT_EQ(small->count.getVirtual(0), small_before);
    EXPECT_EQ(big->count.getVirtual(0), big_before);
}
