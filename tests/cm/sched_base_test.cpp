// Scheduler base and neighbours: domains, wall-clock queues, new jobs, placement records and the priority rebalance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/SchedCluster.h"
#include "cm/limits/UserRec.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/Rebalance.h"
#include "cm/MachineHeld.h"
#include "job/machine/Adapter.h"
#include "job/machine/CpuManager.h"

namespace {

// The base with the shared adapter and resource-set checks, which every scheduler takes.
class BaseScheduler : public Scheduler {
public:
    using Scheduler::Scheduler;
    // The qualified call is bound at compile time, so the base's own body runs; an unqualified
    // call would dispatch back to this override and recurse without end.
    int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int unused) override {
        return Scheduler::check_adapter_usage(s, n, a, when, unused);
    }
    int check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& slots) override {
        return Scheduler::check_rset_usage(s, n, a, when, slots);
    }
};

// The guard covers the lookup alone and is gone when the pointer is returned. The domain test also
// calls this with serverpath.lock held, which sets the order there: serverpath first, then
// classpath.
ClassRec* class_named(cm& p, const char* name) {
    WriteGuard g(p.classpath.lock, "test");
    return p.classpath.do_get(const_cast<char*>(name));
}

// ---- domains ------------------------------------------------------------------------

TEST(SchedulerBase, ClassesThatShareMachinesShareADomain) {
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> classes;   // per machine m1..m4
        int domains;
        bool shared;   // "small" and "big" end in one domain
    };
    // A domain is a set of machines connected through common classes. In the last row m2 runs both
    // classes and so ties m1, m2 and m3 together, while m4, which runs none, counts by itself: 2
    // domains. In the first row big runs nowhere, so its number must differ from small's although
    // there is a single domain.
    const Case kCases[] = {
        {"one class everywhere", {{"small"}, {"small"}, {"small"}, {"small"}}, 1, false},
        {"two disjoint groups", {{"small"}, {"small"}, {"big"}, {"big"}}, 2, false},
        {"joined by a machine; one without classes adds one", {{"small"}, {"small", "big"}, {"big"}, {}}, 2, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        cm& p = tc.process();
        const char* names[] = {"m1", "m2", "m3", "m4"};
        ClassRec* small = class_named(p, "small");
        ClassRec* big = class_named(p, "big");
        {
            // The machines get their classes and are enqueued before scheduler_init, which works
            // out the domains from what it finds then. The block gives the lock back before it is
            // taken again below.
            WriteGuard sp(p.serverpath.lock, "test");
            for (int i = 0; i < 4; ++i) {
                cmMachine* m = tc.machine(names[i]);
                for (const char* cls : c.classes[static_cast<size_t>(i)]) machine_held::runclass(m, class_named(p, cls));
                p.serverpath.do_enqueue(m, m);
            }
        }
        BaseScheduler base(Scheduler::HOLD_AND_DEFER, 32, 0, 0, 1);
        {
            WriteGuard sp(p.serverpath.lock, "test");
            UpdateQueuesGuard q("test");
            base.scheduler_init();
        }
        EXPECT_EQ(base.numberOfDomains(), c.domains);
        EXPECT_EQ(small->domain_number == big->domain_number, c.shared);
    }
}

TEST(SchedulerBase, InformChangesMovesBothChangeTimes) {
    SchedCluster tc;
    BaseScheduler base(Scheduler::BACKFILL, 32, 0, 0, 1);
    EXPECT_EQ(base.changeTime(), 1);
    cmMachine* m = tc.machine("m2");
    // Zeroed so that the equality below can hold only if inform_changes wrote the machine's time
    // too; the scheduler's own starts at 1 and has to grow.
    m->changed_time = 0;
    base.inform_changes(m);
    EXPECT_GT(base.changeTime(), 1);
    EXPECT_EQ(m->changed_time, base.changeTime());
}

// ---- wall-clock queues ------------------------------------------------------------------

TEST(SchedulerBase, WallClockQueuesFollowTheLimitsAndTheState) {
    struct Case {
        const char* name;
        int64_t hard, soft;
        int state;
        bool api;
        bool in_hard, in_soft;
    };
    // A limit of -1 files nothing: with hard -1 and soft 1800 the step is found in the soft queue
    // alone. The last row repeats the limits and state of the first, so there the empty queues
    // come from the scheduler's type.
    const Case kCases[] = {
        {"both limits, running", 3600, 1800, Step::RUNNING, false, true, true},
        {"no limits", -1, -1, Step::RUNNING, false, false, false},
        {"soft limit only", -1, 1800, Step::PENDING, false, false, true},
        {"starting is left alone", 3600, 1800, Step::STARTING, false, false, false},
        {"API scheduler", 3600, 1800, Step::RUNNING, true, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        cm& p = tc.process();
        tc.submitShaped("m1.1", {});
        cmStep* s = tc.step("m1.1.0");
        s->stepVars()->wall_clock_limit.hard = c.hard;
        s->stepVars()->wall_clock_limit.soft = c.soft;
        s->state = c.state;
        // The cast gives both arms one type; API_scheduler* and HoldandDefer* have no common
        // pointer type that the conditional could pick by itself.
        Scheduler* sched = c.api ? static_cast<Scheduler*>(new API_scheduler()) : new HoldandDefer();
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        sched->manage_wallclockqueue(s);
        // dequeue both answers and changes: a nonzero result says the step was queued, and it is
        // out afterwards. That is why manage_wallclockqueue is called again below, to give the
        // completed state something to take out.
        EXPECT_EQ(p.wallclockhardqueue.dequeue(s) != 0, c.in_hard);
        EXPECT_EQ(p.wallclocksoftqueue.dequeue(s) != 0, c.in_soft);
        // Leaving: a completed step is taken out again.
        sched->manage_wallclockqueue(s);
        s->state = Step::COMPLETED;
        sched->manage_wallclockqueue(s);
        // Finding nothing here shows that manage_wallclockqueue itself removed the step.
        EXPECT_EQ(p.wallclockhardqueue.dequeue(s), 0);
        EXPECT_EQ(p.wallclocksoftqueue.dequeue(s), 0);
        s->state = Step::IDLE;
        delete sched;
    }
}

// A job goes from its encoded bytes through receive into got and from there into new_jobs_list;
// processNewJobs then files its steps and passes the job on to the caller's list.
TEST(SchedulerBase, NewJobsAreFiledAndTheListEmptied) {
    SchedCluster tc;
    cm& p = tc.process();
    {
        UpdateQueuesGuard q("test");
        p.scheduler->processNewJobs(nullptr);   // an empty list is fine
    }
    EXPECT_EQ(p.new_jobs_list.size(), 0);
    cmJob* job = TestCluster::makeJob("m1.3", {StepSpec()});
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    // The bytes hold all that is sent, so the job they were made from can go; the one tested below
    // is the copy that receive decodes.
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    {
        WriteGuard g(p.new_jobs_list_lock, "test");
        got.hand_over(p.new_jobs_list);
    }
    JobRefList out;
    {
        UpdateQueuesGuard q("test");
        p.scheduler->processNewJobs(&out);
    }
    EXPECT_EQ(p.new_jobs_list.size(), 0);
    ASSERT_EQ(out.size(), 1);
    EXPECT_NE(tc.step("m1.3.0"), nullptr);
    out.give_back_all("test");
}

// ---- placement records -----------------------------------------------------------------

Slot* slot_list(int n, std::vector<Machine_Allocation*>* allocs = nullptr) {
    Slot* head = nullptr;
    for (int i = 0; i < n; ++i) {
        auto* s = new Slot();
        s->machine_index = i;
        s->alloc = Ref<Machine_Allocation>(new Machine_Allocation(), "test");
        if (allocs) allocs->push_back(s->alloc.get());
        s->order_insert(&head);
    }
    return head;
}

int length(const Slot* s) {
    int n = 0;
    for (; s; s = s->next) ++n;
    return n;
}

TEST(Placement, SlotsKeepTheirBoundPlusOne) {
    struct Case {
        const char* name;
        int slots, bound, kept, deleted;
    };
    // A bound b keeps max(b, 0) + 1 slots: 4 slots with bound -3 keep 1 and lose 3, 5 slots with
    // bound 2 keep 3 and lose 2.
    const Case kCases[] = {
        {"bound 0 keeps one", 4, 0, 1, 3},   {"negative bound keeps one", 4, -3, 1, 3},
        {"bound 2 keeps three", 5, 2, 3, 2}, {"short list is left alone", 3, 2, 3, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Slot* head = slot_list(c.slots);
        EXPECT_EQ(Slot::within_bound(&head, c.bound), c.deleted);
        EXPECT_EQ(length(head), c.kept);
        // Slots made with key 0 keep their order of arrival.
        int i = 0;
        // Counting up from 0 also shows that the slots cut are those at the tail: with 5 slots and
        // bound 2, the indexes 0, 1 and 2 remain.
        for (Slot* s = head; s; s = s->next) EXPECT_EQ(s->machine_index, i++);
        head->delete_list();
    }
}

TEST(Placement, MachineTasksSortDescendingBehindEqualKeys) {
    Machine_Tasks* head = nullptr;
    int order = 0;
    for (int key : {3, 5, 3}) {
        auto* t = new Machine_Tasks();
        t->task_slots = key;
        t->extra = order++;
        t->order_insert(&head);
    }
    std::vector<std::pair<int, int>> got;
    for (Machine_Tasks* t = head; t; t = t->next) got.emplace_back(t->task_slots, t->extra);
    // 5 arrived second but leads; the two 3s follow as 0 before 2, so an equal key goes in behind
    // those already there.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{5, 1}, {3, 0}, {3, 2}}));
    head->delete_list();
}

TEST(Placement, AccumulatorTextShowsOnlyFilledEntriesAndReleasesItsElements) {
    SchedCluster tc;
    tc.submitShaped("m1.1", {});
    cmStep* s = tc.step("m1.1.0");
    s->max_nodes = 2;
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    auto* a = new Machine_Allocation();
    a->machine = tc.machine("m3");
    a->tasks_assigned_on_machine = 2;
    a->get_ref("test");
    // The list gets a second reference, and it is the list at index 1 rather than 0, so the text
    // must name the entry by its real position.
    acc->non_pref_list[1].insert_last(Ref<Machine_Allocation>(a, "list"));
    acc->setTaskCount(2);
    string out, indent("");
    acc->format(out, *s, indent);
    std::string text = out.c_str();
    EXPECT_EQ(text.find("\t>>>>> runlist["), std::string::npos);
    EXPECT_NE(text.find(">>>>>>>>>> Acc for cm_step \"m1.1.0\" <<<<<<<<<<\n\ttask_count     = 2\n\n"), std::string::npos);
    EXPECT_NE(text.find("\t>>>>> non_pref_list[1] <<<<<\n\t\tsize = 1\n"), std::string::npos);
    EXPECT_NE(text.find(">>> m3\truns 2 num_tasks"), std::string::npos);
    // This was the sole reference to the accumulator: it goes with its lists, and the count of the
    // allocation falls from 2 to 1.
    acc->rel_ref("test");
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
}

TEST(Placement, AllocationListHoldsOneReferencePerElement) {
    Ref<Machine_Allocation> a(new Machine_Allocation(), "test");
    Ref<Machine_Allocation> b(new Machine_Allocation(), "test");
    AllocationList other;
    {
        AllocationList list;
        list.insert_last(Ref<Machine_Allocation>(a.get(), "list"));
        list.insert_first(Ref<Machine_Allocation>(b.get(), "list"));
        EXPECT_EQ(a->display_ref(), 2);
        // Passed on to another list, the element keeps the one reference.
        other.insert_last(list.take(a.get(), "moved"));
        EXPECT_EQ(list.count, 1);
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_FALSE(list.take(a.get(), "absent")) << "a is no longer listed here";
        // Dropped at the cursor: the reference goes and the cursor steps back.
        AllocationList::cursor_t c = nullptr;
        EXPECT_EQ(list.next(c), b.get());
        list.take_at(c, "dropped").reset();
        // b had no predecessor, so stepping back leaves the cursor null, and a following next
        // would start at the front again.
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(b->display_ref(), 1);
        list.insert_last(Ref<Machine_Allocation>(b.get(), "list"));
    }
    // A list going away gives back what it still holds.
    EXPECT_EQ(b->display_ref(), 1);
    other.clear("cleared");
    EXPECT_EQ(a->display_ref(), 1);
}

TEST(Placement, AssignmentKeepsTheTargetsMaximumAndAdapters) {
    auto* from = new Machine_Allocation();
    auto* to = new Machine_Allocation();
    from->get_ref("test");
    to->get_ref("test");
    from->tasks_assigned_on_machine = 3;
    from->rc_rset_ins = 7;
    from->pref_level = 2;
    from->max_tasks_on_machine = 9;
    to->max_tasks_on_machine = 4;
    QxAdapter adapter;
    // The first request for an adapter makes its entry in the target. The source has none, so a
    // count of 1 after the assignment means the target's entries were left alone.
    to->getAdapterAllocation(adapter);
    *to = *from;
    EXPECT_EQ(to->tasks_assigned_on_machine, 3);
    EXPECT_EQ(to->rc_rset_ins, 7);
    EXPECT_EQ(to->pref_level, 2);
    EXPECT_EQ(to->max_tasks_on_machine, 4);
    EXPECT_EQ(to->adapterAllocationCount(), 1);
    EXPECT_EQ(to->getAdapterAllocation(adapter), to->adapter_allocations[0].second);
    // Nothing to scrub while the usages do not exceed the tasks.
    to->scrubUsages();
    EXPECT_TRUE(to->cpu_usages.empty());
    from->rel_ref("test");
    to->rel_ref("test");
}

TEST(Placement, ReleasingBelowZeroIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Released without a reference taken: the count goes to -1, nothing is freed.
    auto* a = new Machine_Allocation();
    // The statement runs in a child process, so the count of -1 exists there alone and a still
    // stands at 0 here.
    EXPECT_DEATH(
        {
            a->rel_ref("again");
        },
        "");
    // Taking the count from 0 to 1 first lets the release below free the object in the ordinary
    // way.
    a->get_ref("test");
    a->rel_ref("test");   // frees it
}

// ---- the priority rebalance -----------------------------------------------------------------

TEST(Rebalance, StatesItTakesWhileNotCollecting) {
    SchedCluster tc;
    tc.submitShaped("m1.1", {});
    cmStep* s = tc.step("m1.1.0");
    Rebalance r;
    struct Case {
        int state;
        int taken;
    };
    // A step that waits or was put back is taken; one that is on its way to start, running, being
    // ended or finished is not. PREEMPTED is on the taken side, PENDING is not.
    const Case kCases[] = {{Step::IDLE, 1},      {Step::PENDING, 0}, {Step::STARTING, 0}, {Step::RUNNING, 0},
                           {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0}, {Step::COMPLETED, 0},
                           {Step::REMOVED, 0},   {Step::CANCELED, 0}, {Step::NOTRUN, 0},  {Step::HOLD, 1},
                           {Step::DEFERRED, 1},  {Step::NOTQUEUED, 1}, {Step::PREEMPTED, 1}};
    const int saved = s->state;
    for (const Case& c : kCases) {
        SCOPED_TRACE(Step::stateName(c.state));
        s->state = c.state;
        EXPECT_EQ(r.check_step(s), c.taken);
    }
    s->state = saved;
}

TEST(Rebalance, ChangedStepsAreReFiledWithoutCountingThemAgain) {
    // With this formula a step's priority is minus the number of its user's queued steps, so the
    // right value changes as later steps are queued.
    SchedCluster tc("SYSPRIO = 0 - UserQueuedJobs\n");
    cm& p = tc.process();
    for (const char* id : {"m1.1", "m1.2", "m1.3"}) tc.submitShaped(id, {}, "alice");   // at most 2 queued
    cmStep* first = tc.step("m1.1.0");
    cmStep* held = tc.step("m1.3.0");
    UserRec* alice = first->user_rec;
    ASSERT_EQ(alice->steps_queued, 2);
    ASSERT_NE(held->flags & cmStep::HELD_BY_USER, 0);
    const int before = first->computed_sysprio;
    const int unchanged_value = first->calculate_sysprio();
    ASSERT_NE(unchanged_value, before);   // two steps queued since it was bound
    p.rebalance.IntervalAction();
    // Re-filing takes the step out and puts it back, and the user's count must still come out at
    // 2. The formula then gives 0 - 2, the -2 expected below.
    EXPECT_EQ(alice->steps_queued, 2);
    EXPECT_EQ(first->computed_sysprio, -2);
    EXPECT_EQ(first->sysprio, -2);
    EXPECT_EQ(first->state, Step::IDLE);
    EXPECT_NE(first->step_flags & cmStep::QUEUED_STEP, 0u);
    EXPECT_TRUE(first->class_rec->waiting_queue.find(first) != nullptr);
    first->rel_ref(nullptr);   // the lookup's reference
    // The held step was re-admitted and held again: the user is still full.
    EXPECT_NE(held->flags & cmStep::HELD_BY_USER, 0);
    EXPECT_EQ(held->step_flags & cmStep::QUEUED_STEP, 0u);
    // A second run finds nothing changed.
    const int refs = first->display_ref();
    p.rebalance.IntervalAction();
    EXPECT_EQ(alice->steps_queued, 2);
    // The stored priority is already -2, so nothing is due for the step and no reference to it may
    // be gained or lost.
    EXPECT_EQ(first->display_ref(), refs);
}

}  // namespace
