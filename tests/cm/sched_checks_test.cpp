// Scheduler checks: START_CLASS limits, adapter usage, the why-not-running fields and the cluster-wide limits.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/SchedCluster.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/base/ReasonList.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/HoldAndDeferNegotiation.h"
#include "cm/scheduler/Placement.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "log/Printer.h"

namespace {

// Counts the stored reasons that equal the whole text, so a result of 1 proves the exact wording
// and that it was not stored twice; each comparison adds 0 or 1.
int reason_count(const std::string& text) {
    int n = 0;
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) n += text == SchedulingReasons::reasons[i].c_str();
    return n;
}

ClassRec* class_named(cm& p, const char* name) {
    WriteGuard g(p.classpath.lock, "test");
    ClassRec* c = p.classpath.do_get(const_cast<char*>(name));
    ClassRec::resolvePendingTargets();
    return c;
}

// START_CLASS rules of `cls`: (name, limit) pairs and the leave-out list.
void rules(ClassRec* cls, std::vector<std::pair<const char*, int>> entries, std::vector<const char*> leave_out = {}) {
    // The old rules are deleted and not added to, so a test can call this again for the same
    // class; deleting a null pointer does nothing.
    delete cls->start_class;
    cls->start_class = new StartClassRec();
    for (auto& e : entries) {
        // names, classes and counts run in parallel: index i of all three describes one rule. The
        // class pointer is inserted as null, so the rule carries just the name of its target.
        cls->start_class->names.insert(string(e.first));
        cls->start_class->classes.insert(nullptr);
        cls->start_class->counts.insert(e.second);
    }
    for (const char* l : leave_out) cls->start_class->leave_out.insert(string(l));
}

// Tasks of class `c` running on machine `m` (run-class count and machine total).
void running(cmMachine* m, ClassRec* c, int tasks) {
    // Both counts go up by the same number, which keeps the machine's total in step with its
    // classes: 2 tasks of B and 1 of C make a total of 3.
    m->get_runclass(c)->count.increaseReal(tasks);
    m->tasks_running.increaseReal(tasks);
}

// Members are destroyed in reverse order of declaration, so the machine's lock goes first, then
// the queue guard, and the cluster they belong to last. Keep the guards at the end of the struct.
struct StartClassFixture {
    SchedCluster tc;
    Hard hard;
    cmStep* step;
    cmMachine* m;
    ClassRec *a, *b, *c;
    // What the dispatch cycle holds while it checks a machine.
    std::optional<UpdateQueuesGuard> queues;
    std::optional<MachineWriteGuard> machine;
    StartClassFixture() {
        tc.submitShaped("m1.1", {});
        step = tc.step("m1.1.0");
        m = tc.machine("m2");
        a = step->class_rec;   // "small"
        b = class_named(tc.process(), "B");
        c = class_named(tc.process(), "C");
        // The reasons are static and outlast a test, so they are emptied before anything is
        // counted.
        SchedulingReasons::reasons.clear();
        // The guards start out empty because the submission and the class lookups above come
        // before the cycle's locks; emplace then takes the queues first and the machine second.
        queues.emplace("StartClassFixture");
        machine.emplace(m, "StartClassFixture");
    }
};

TEST(StartClass, RulesOfTheClassAndOfAllClassesRefuseWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> rules;
        std::vector<const char*> leave_out;
        int b_tasks, c_tasks, b_requirement;
        bool with_requirement;
        int result;
        const char* text;
    };
    // A rule refuses as soon as the running tasks plus the tested requirement reach the limit:
    // with a limit of 2, B at 2 + 0 or 1 + 1 is refused, while 1 alone passes. For allclasses the
    // sum runs over the classes: 2 + 1 reaches 3.
    const Case kCases[] = {
        {"class B at its limit", {{"B", 2}}, {}, 2, 0, 0, false, -1,
         "Step m1.1.0 cannot run on machine m2 because of the START_CLASS[small] constraint of 2 for class B. Class B "
         "tasks running = 2, req = 0.\n"},
        {"one B task and one more tested", {{"B", 2}}, {}, 1, 0, 1, true, -1,
         "Step m1.1.0 cannot run on machine m2 because of the START_CLASS[small] constraint of 2 for class B. Class B "
         "tasks running = 1, req = 1.\n"},
        {"one B task, requirement not tested", {{"B", 2}}, {}, 1, 0, 1, false, 0, ""},
        {"allclasses with a class left out", {{"allclasses", 4}}, {"C"}, 2, 1, 0, false, 0, ""},
        {"allclasses reached", {{"allclasses", 3}}, {}, 2, 1, 0, false, -1,
         "Step m1.1.0 cannot run on machine m2 because of the START_CLASS[small] constraint of 3 for \"allclasses\". "
         "Total tasks running = 3, req = 0.\n"},
        {"no rules", {}, {}, 5, 5, 0, false, 0, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        StartClassFixture f;
        if (!k.rules.empty()) rules(f.a, k.rules, k.leave_out);
        running(f.m, f.b, k.b_tasks);
        running(f.m, f.c, k.c_tasks);
        // The requirement is lowered by a negative amount, that is, raised: a b_requirement of 1
        // adds 1. It weighs in the check when with_requirement is true.
        f.m->get_runclass(f.b)->count.decreaseRequirement(-k.b_requirement);
        EXPECT_EQ(f.hard.checkStartClass(f.step, f.m, k.with_requirement), k.result);
        EXPECT_EQ(reason_count(k.text), k.result < 0 ? 1 : 0);
        // The same violation again leaves one text.
        f.hard.checkStartClass(f.step, f.m, k.with_requirement);
        if (k.result < 0) {
            EXPECT_EQ(reason_count(k.text), 1);
        }
    }
}

TEST(StartClass, ClusterRuleOfAllClassesSparesTheClassItNames) {
    StartClassFixture f;
    ClassRec* all = class_named(f.tc.process(), "allclasses");
    // The rule for small has a limit of 0 and would refuse at once if it were applied, so the pass
    // below shows that it is skipped for a step of class small.
    rules(all, {{"small", 0}, {"B", 1}});
    running(f.m, f.b, 0);
    EXPECT_EQ(f.hard.checkStartClass(f.step, f.m, false), 0);   // "small" names the step's own class
    running(f.m, f.b, 1);
    EXPECT_EQ(f.hard.checkStartClass(f.step, f.m, false), -1);
    EXPECT_EQ(reason_count("Step m1.1.0 cannot run on machine m2 because of the START_CLASS[\"allclasses\"] "
                           "constraint of 1 for class B. Class B tasks running = 1, req = 0.\n"),
              1);
    // The base scheduler allows everything.
    HoldandDefer other;
    EXPECT_EQ(other.checkStartClass(f.step, f.m, false), 0);
    EXPECT_EQ(other.checkStartClass(f.step, false), 0);
}

TEST(StartClass, StartClassConstraintsOfARule) {
    StartClassFixture f;
    // Neither start value is INT_MAX, so finding it afterwards shows that the call writes its
    // results even when there is no rule.
    int all = 0, cls = 0;
    EXPECT_FALSE(Scheduler::getStartClassConstraints(nullptr, f.a, all, cls));
    EXPECT_EQ(all, INT_MAX);
    // small stands here twice, with 2 and with 3; the result is 3, not the first entry and not the
    // sum of 5.
    rules(f.b, {{"allclasses", 6}, {"small", 2}, {"small", 3}});
    EXPECT_TRUE(Scheduler::getStartClassConstraints(f.b->start_class, f.a, all, cls));
    EXPECT_EQ(all, 6);
    EXPECT_EQ(cls, 3);
    rules(f.b, {{"C", 1}});
    // The rules now name neither allclasses nor the class asked for, so both results go back to
    // INT_MAX and the 6 and 3 from before do not linger.
    EXPECT_FALSE(Scheduler::getStartClassConstraints(f.b->start_class, f.a, all, cls));
    EXPECT_EQ(all, INT_MAX);
    EXPECT_EQ(cls, INT_MAX);
}

// ---- adapters ---------------------------------------------------------------------

QxSwitchAdapter* switch_adapter(const char* name, const char* network, int free_windows) {
    auto* a = new QxSwitchAdapter();
    a->name = name;
    a->network_type = network;
    a->total_windows = free_windows + 4;
    a->free_windows = free_windows;
    return a;
}

AdapterReq* us_req(const char* network) {
    auto* r = new AdapterReq();
    // The network goes into the requirement's name, to be matched with the network_type of an
    // adapter; the name sn_all is met by a netA adapter as well.
    r->name = network;
    r->subsystem = AdapterReq::US;
    return r;
}

struct AdapterFixture {
    SchedCluster tc;
    cmStep* step;
    cmMachine* m;
    Machine_Allocation* alloc;
    HoldandDefer sched;
    // What the dispatch cycle holds while it checks a machine.
    std::optional<UpdateQueuesGuard> queues;
    std::optional<MachineWriteGuard> machine;
    AdapterFixture() {
        tc.submitShaped("m1.1", {});
        step = tc.step("m1.1.0");
        m = tc.machine("m2");
        alloc = new Machine_Allocation();
        alloc->machine = m;
        alloc->get_ref("test");
        SchedulingReasons::reasons.clear();
        queues.emplace("AdapterFixture");
        machine.emplace(m, "AdapterFixture");
    }
    // The locks are dropped by hand because members are destroyed after this body: without the
    // resets the allocation would be released with both still held. The order is the reverse of
    // the constructor's.
    ~AdapterFixture() {
        machine.reset();
        queues.reset();
        alloc->rel_ref("test");
    }
};

TEST(AdapterUsage, TasksAreTheSmallestCountOfTheAdaptersThatServe) {
    struct Case {
        const char* name;
        std::vector<QxAdapter*> adapters;
        std::vector<const char*> reqs;
        int result;
        std::vector<int> satisfied;   // per adapter, in order
    };
    // The result is the smallest number of free windows among the adapters used: min(8, 3) = 3 for
    // two networks. Two requirements on one adapter leave it at 8, and with no requirement there
    // is nothing to limit it, hence INT_MAX.
    const Case kCases[] = {
        {"no requirements", {switch_adapter("a0", "netA", 8)}, {}, INT_MAX, {0}},
        {"first adapter takes both; the second is not consulted",
         {switch_adapter("a0", "netA", 8), switch_adapter("a1", "netA", 3)}, {"netA", "sn_all"}, 8, {2, 0}},
        {"two adapters for two networks", {switch_adapter("a0", "netA", 8), switch_adapter("a1", "netB", 3)},
         {"netA", "netB"}, 3, {1, 1}},
        {"no free window", {switch_adapter("a0", "netA", 0)}, {"netA"}, 0, {0}},
        {"network not on the machine", {switch_adapter("a0", "netA", 8)}, {"netC"}, 0, {0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AdapterFixture f;
        f.m->adapters.clear();
        for (QxAdapter* a : c.adapters) f.m->adapters.append(a);
        f.step->adapter_reqs.clear();
        for (const char* r : c.reqs) f.step->adapter_reqs.append(us_req(r));
        EXPECT_EQ(f.sched.check_adapter_usage(f.step, f.step->nodes.at(0), f.alloc, SERVICE_NOW, 2), c.result);
        // The second check uses the same allocation. satisfiedReqs must afterwards still be 2 in
        // the second row, not 4, so a check starts its counts anew.
        EXPECT_EQ(HoldAndDeferNegotiation::check_adapter_usage(f.step, f.step->nodes.at(0), f.alloc, SERVICE_NOW, 2),
                  c.result);
        // An adapter gets an entry even if no requirement falls on it, which is why the second row
        // can expect a 0 for a1.
        ASSERT_EQ(f.alloc->adapterAllocationCount(), static_cast<int>(c.adapters.size()));
        for (size_t i = 0; i < c.satisfied.size(); ++i)
            EXPECT_EQ(f.alloc->adapter_allocations[i].second->satisfiedReqs(), c.satisfied[i]) << i;
        EXPECT_EQ(reason_count("Machine m2 cannot be used: cannot meet the adapter requirement.\n"),
                  c.result > 0 ? 0 : 1);
        f.m->adapters.clear();
    }
}

TEST(AdapterUsage, StartedStepsPassOnlyForPlanningOrWithTheirWindows) {
    AdapterFixture f;
    f.m->adapters.append(switch_adapter("a0", "netA", 8));
    f.step->adapter_reqs.append(us_req("netA"));
    f.step->state = Step::RUNNING;
    // For SERVICE_NOW a running step gets 0, though 8 windows are free; for SERVICE_FUTURE the 8
    // count in spite of the state.
    EXPECT_EQ(f.sched.check_adapter_usage(f.step, nullptr, f.alloc, SERVICE_NOW, 2), 0);
    EXPECT_EQ(f.sched.check_adapter_usage(f.step, nullptr, f.alloc, SERVICE_FUTURE, 2), 8);
    f.step->state = Step::PREEMPTED;
    // With its windows still booked the step needs no free ones, so the adapters set no limit and
    // the result is INT_MAX, not 8.
    f.step->adapter_windows_booked = true;
    EXPECT_EQ(f.sched.check_adapter_usage(f.step, nullptr, f.alloc, SERVICE_NOW, 2), INT_MAX);
    f.step->adapter_windows_booked = false;
    f.step->state = Step::IDLE;
    f.m->adapters.clear();
}

TEST(AdapterUsage, NullAllocationIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AdapterFixture f;
    // The pattern is the failed condition as the assertion prints it; g++ expands NULL to __null,
    // and that is what ends up in the text.
    EXPECT_DEATH(f.sched.check_adapter_usage(f.step, nullptr, nullptr, SERVICE_NOW, 2), "mach_alloc!=__null");
}

TEST(AdapterUsage, HoldAndDeferDefersAStepWithoutItsAdapter) {
    SchedCluster tc;
    tc.ready({"m1"});
    tc.submitShaped("m1.1", {}, "bob", [](Step* s) { s->adapter_reqs.append(us_req("netA")); });
    ScopedLogCapture cap(0x4000, 0);
    tc.cycle();
    EXPECT_EQ(tc.step("m1.1.0")->state, Step::IDLE);
    EXPECT_NE(cap.text().find("\tUser space step cannot be assigned, adapter not available.\n"), std::string::npos);
    // The deferral is noted on the run class of m1, while the step itself stays IDLE.
    EXPECT_NE(tc.runclass("m1")->defer_stamp, 0);
}

// ---- the why-not-running fields -------------------------------------------------------

TEST(QueryMessages, MessagesMarksAndConsideredTime) {
    SchedCluster tc;
    tc.submitShaped("m1.1", {});
    cmStep* s = tc.step("m1.1.0");
    Hard hard;
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    Step::promotableLock(s, "test", __LINE__);
    string first("first text\n"), second("second text\n");
    hard.setQueryMessage(s, first, true);
    // The last argument decides what happens to earlier text: false appends, so both lines remain,
    // and true below replaces them.
    hard.setQueryMessage(s, second, false);
    string out;
    EXPECT_STREQ(s->getMessages(out).c_str(), "first text\nsecond text\n");
    hard.setQueryMessage(s, second, true);
    EXPECT_STREQ(s->getMessages(out).c_str(), "second text\n");
    time_t t = 123456;
    hard.setConsideredAt(s, t);
    hard.setConsideredAt(s, t);
    EXPECT_EQ(s->consideredAt(), 123456);
    // All 32 bits are set so that each bit the call clears shows up: 0xFFFFFFFF less 0xE3FFD0FF is
    // 0x1C002F00, the bits clearQueryData takes away, and the rest must survive.
    s->flags = static_cast<int>(0xFFFFFFFFu);
    hard.clearQueryData(s);
    EXPECT_EQ(static_cast<unsigned>(s->flags), 0xE3FFD0FFu);
    s->flags = 0;
    Step::unlock(s, "test", __LINE__);
}

TEST(QueryMessages, CoscheduledJobChangesEveryStep) {
    SchedCluster tc;
    StepSpec a, b;
    a.name = "a";
    b.name = "b";
    cmJob* job = TestCluster::makeJob("m1.7", {a, b});
    UiLink<Step>* c = nullptr;
    // The bit is set on each step before encoding, because the cluster gets its steps from the
    // bytes and not from this job.
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) s->stepVars()->flags |= 0x20;
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
    cmStep* s0 = tc.step("m1.7.0");
    cmStep* s1 = tc.step("m1.7.1");
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    Hard hard;
    // The caller's hold comes back in its own mode: the backfill cycle holds
    // its step for write and goes on writing it.
    struct Case {
        const char* name;
        bool write;
    };
    for (const Case& k : {Case{"promotable read", false}, Case{"write", true}}) {
        SCOPED_TRACE(k.name);
        string text = string("not enough machines, ") + k.name + "\n";
        UpdateQueuesGuard q("test");   // as the dispatch cycle
        if (k.write)
            Step::writeLock(s0, "test", __LINE__);
        else
            Step::promotableLock(s0, "test", __LINE__);
        hard.clearQueryData(s0);
        // The test holds and passes s0 alone; text and time have to reach s1 through the call
        // itself.
        hard.setQueryMessage(s0, text, true);
        time_t t = 1000;
        hard.setConsideredAt(s0, t);
        // After the calls the hold must be as it was: a promotable lock counts as 1 shared holder,
        // a write lock as 0.
        EXPECT_EQ(s0->stepLock().shared_count(), k.write ? 0 : 1);
        Step::unlock(s0, "test", __LINE__);
        string out;
        EXPECT_STREQ(s0->getMessages(out).c_str(), text.c_str());
        EXPECT_STREQ(s1->getMessages(out).c_str(), text.c_str());
        EXPECT_EQ(s1->consideredAt(), 1000);
    }
}

// ---- cluster-wide limits ------------------------------------------------------------------

struct LimitsFixture {
    SchedCluster tc;
    HoldandDefer sched;
    cmStep* step;
    std::optional<UpdateQueuesGuard> cycle;   // as the dispatch cycle, once the step is in
    explicit LimitsFixture(int min = 1, int max = 1) {
        tc.submitShaped("m1.1", {min, max});
        step = tc.step("m1.1.0");
        // 4 nodes and 16 initiators leave the class no obstacle for steps of up to 4 nodes, so
        // another limit decides; the test of too few machines asks for 5 to run into it.
        step->class_rec->num_node_avail.setReal(4);
        step->class_rec->num_init_avail.setReal(16);
        step->class_rec->num_node_avail.resetVirtual(0);
        step->class_rec->num_init_avail.resetVirtual(0);
        SchedulingReasons::reasons.clear();
        cycle.emplace("LimitsFixture");
    }
};

TEST(ClusterLimits, TaskLimitsBypassAndNarrow) {
    struct Case {
        const char* name;
        int min, max;
        bool class_user;   // the limit of the class-user record, else of the user
        int limit, used;
        int bypass;
        int tasks;
        unsigned mark;
        const char* text;   // the reason given, when bypassed
    };
    // What is left is limit minus used, and the step is bypassed if its minimum does not fit: 10 -
    // 8 = 2 is too little for 4 but enough for 2. In that second row the 4 tasks wanted are
    // narrowed to 2. A limit of -1 leaves all 4.
    const Case kCases[] = {
        {"needs 4 of the 2 left", 4, 4, false, 10, 8, 1, 2, cmStep::USER_MAX_TOTAL_TASKS,
         "max_total_tasks(10) exceeded for user bob. 8 in use, 4 needed for this step.\n"},
        {"needs 2 of the 2 left", 2, 4, false, 10, 8, 0, 2, 0, nullptr},
        {"no limit", 4, 4, false, -1, 8, 0, 4, 0, nullptr},
        {"class-user needs 3 of the 1 left", 3, 3, true, 5, 4, 1, 1, cmStep::CLASS_USER_MAX_TOTAL_TASKS,
         "max_total_tasks(5) exceeded for class-user small-bob. 4 in use, 3 needed for this step.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        LimitsFixture f(c.min, c.max);
        ASSERT_NE(f.step->class_user_rec, nullptr);
        // References, so that the row's limit and use land in the very record the check reads, and
        // can be undone at the end of the pass.
        int& limit = c.class_user ? f.step->class_user_rec->max_total_tasks : f.step->user_rec->max_total_tasks;
        ResourceAmount<int>& used =
            c.class_user ? f.step->class_user_rec->cur_total_tasks : f.step->user_rec->cur_total_tasks;
        limit = c.limit;
        used.increaseReal(c.used);
        int nodes = 0, tasks = 0;
        EXPECT_EQ(f.sched.globalResource_check(f.step, nodes, tasks), c.bypass);
        EXPECT_EQ(tasks, c.tasks);
        EXPECT_EQ(static_cast<unsigned>(f.step->flags) &
                      (cmStep::USER_MAX_TOTAL_TASKS | cmStep::CLASS_USER_MAX_TOTAL_TASKS),
                  c.mark);
        if (c.text) {
            EXPECT_EQ(reason_count(c.text), 1);
        }
        used.decreaseReal(c.used);
        limit = -1;
    }
}

TEST(ClusterLimits, TooFewMachinesOfTheClassBypassOnce) {
    LimitsFixture f(5, 5);
    std::vector<std::pair<int, std::string>> results;
    auto sink = [](int number, const string& text, void* arg) {
        static_cast<std::vector<std::pair<int, std::string>>*>(arg)->emplace_back(number, text.c_str());
    };
    StepScheduleResult::Sink before = StepScheduleResult::setSink(sink, &results);
    int nodes = 0, tasks = 0;
    EXPECT_EQ(f.sched.globalResource_check(f.step, nodes, tasks), 1);
    // The earlier sink is put back before results goes out of scope; the repeated check below
    // therefore no longer adds to it.
    StepScheduleResult::setSink(before, nullptr);
    EXPECT_EQ(nodes, 4);
    const std::string text = "Not enough machines to start step m1.1.0, available = 4, needed = 5\n";
    EXPECT_EQ(reason_count(text), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 714);
    EXPECT_EQ(results[0].second,
              "Not enough machines to start step m1.1.0, machines with available class initiators = 4, needed = 5\n");
    f.sched.globalResource_check(f.step, nodes, tasks);
    EXPECT_EQ(reason_count(text), 1);
}

// Three licences serve one instance of a step whose task asks for two: a
// step that needs two instances is bypassed, and planning sees one task.
TEST(ClusterLimits, FloatingResourcesLimitTheTasks) {
    SchedCluster tc("FLOATING_RESOURCES = License(3)\n");
    tc.submitShaped("m1.1", {2, 2}, "bob", [](Step* s) {
        s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("License", 2));
    });
    cmStep* step = tc.step("m1.1.0");
    // Nodes and initiators are ample, so the licences are what brings the tasks down to 1.
    step->class_rec->num_node_avail.setReal(4);
    step->class_rec->num_init_avail.setReal(16);
    SchedulingReasons::reasons.clear();
    HoldandDefer sched;
    UpdateQueuesGuard q("test");   // as the dispatch cycle
    int nodes = 0, tasks = 0;
    EXPECT_EQ(sched.globalResource_check(step, nodes, tasks), 1);
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(reason_count("Floating resources allow 1 tasks now, 2 needed for this step.\n"), 1);
    EXPECT_EQ(sched.getMaxTasksPossibleOnCluster(step), 1);
    EXPECT_NE(strstr(step->sched_reason_text.c_str(), "Floating consumable resources can only support 1 tasks\n"),
              nullptr);
}

TEST(ClusterLimits, JobLimitsSetOneMarkInOrder) {
    struct Case {
        const char* name;
        std::function<void(cmStep*)> set;
        unsigned mark;
        const char* text;
    };
    // A maxjobs of 0 refuses with nothing running, so no other job is needed to reach it. The
    // wall-clock refusal sets no mark, hence the 0.
    const Case kCases[] = {
        {"no wall-clock limit", [](cmStep* s) { s->stepVars()->wall_clock_limit.hard = -1; }, 0,
         "Step is not scheduled because wall_clock_limit is not specified.\n"},
        {"user maxjobs", [](cmStep* s) { s->user_rec->maxjobs = 0; }, cmStep::USER_MAXJOBS,
         "maxjobs=0 is exceeded for user bob: 0 is running, 0 is reserved.\n"},
        {"class maxjobs", [](cmStep* s) { s->class_rec->maxjobs = 0; }, cmStep::CLASS_MAXJOBS,
         "maxjobs=0 is exceeded for class small: 0 is running, 0 is reserved.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        LimitsFixture f;
        // An old mark is planted to show that a refusal by another job limit clears it, so that
        // one mark is left.
        f.step->flags |= static_cast<int>(cmStep::GROUP_MAXJOBS);
        c.set(f.step);
        EXPECT_EQ(f.sched.check_global_quotas(f.step), -1);
        EXPECT_EQ(reason_count(c.text), 1);
        if (c.mark) {
            EXPECT_EQ(static_cast<unsigned>(f.step->flags) & c.mark, c.mark);
            EXPECT_EQ(static_cast<unsigned>(f.step->flags) & cmStep::GROUP_MAXJOBS, 0u);
        }
        f.step->user_rec->maxjobs = -1;
        f.step->class_rec->maxjobs = -1;
    }
}

TEST(ClusterLimits, MaxTasksPossibleIsZeroWithAJobLimitOfZero) {
    LimitsFixture f(1, 4);
    // The smallest limit wins: INT_MAX without limits, 2 with the class's max_total_tasks, and 0
    // once the user's maxjobs is 0, whatever the task limit allows.
    EXPECT_EQ(f.sched.getMaxTasksPossibleOnCluster(f.step), INT_MAX);
    f.step->class_rec->max_total_tasks = 2;
    EXPECT_EQ(f.sched.getMaxTasksPossibleOnCluster(f.step), 2);
    EXPECT_NE(f.step->sched_reason_text.find("max_total_tasks = 2 for class small\n"), -1);
    f.step->user_rec->maxjobs = 0;
    EXPECT_EQ(f.sched.getMaxTasksPossibleOnCluster(f.step), 0);
    EXPECT_NE(f.step->sched_reason_text.find("maxjob = 0 for user bob\n"), -1);
    f.step->user_rec->maxjobs = -1;
    f.step->class_rec->max_total_tasks = -1;
}

}  // namespace
