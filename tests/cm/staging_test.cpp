// Data staging in the negotiator: which staging-job steps the queues admit, dependency texts, and where a recomputed window starts.
#include <gtest/gtest.h>

#include "cm/BackfillFixture.h"
#include "cm/TestCluster.h"
#include "cm/limits/RunClassRec.h"
#include "cm/process/cm.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/scheduler/staging/SchedWindow.h"
#include "cm/MachineHeld.h"
#include "job/step/StepVars.h"
#include "log/Printer.h"

namespace {

struct StagingStep {
    int flags;                // staging bits of the step variables
    const char* dependency;   // the dependency text
    int value;                // the staging dependency value
};

// A job of the given steps, ids m1.1.0, m1.1.1, ...; entered as the schedd
// sends it.
void submitStaging(TestCluster& tc, const std::vector<StagingStep>& steps) {
    std::vector<StepSpec> specs(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) specs[i].name = "s" + std::to_string(i);
    cmJob* job = TestCluster::makeJob("m1.1", specs);
    UiLink<Step>* c = nullptr;
    size_t i = 0;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c), ++i) {
        s->stepVars()->flags |= steps[i].flags;
        s->stepVars()->dstg_dependency = steps[i].dependency;
        s->staging_dependency = steps[i].value;
    }
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    EXPECT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
}

constexpr int kIn = SV_DSTG_INBOUND, kApp = SV_DEPENDS_ON_DSTG, kOut = SV_DSTG_OUTBOUND;

// Which steps of a staging job stand in the queues when it arrives, just in
// time and at submission.
TEST(StagingAdmission, StagingJobStepsAreHeldOrAdmitted) {
    struct Case {
        const char* name;
        const char* dstg_time;
        std::vector<StagingStep> steps;
        std::vector<int> states;   // of m1.1.0, m1.1.1, ...
    };
    const int I = Step::IDLE, N = Step::NOTQUEUED;
    const Case kCases[] = {
        {"just in time: inbound and application queued, outbound held",
         "JIT",
         {{kIn, "", 0}, {kApp, "m1.1.0", 1}, {kOut, "m1.1.0 m1.1.1", 0}},
         {I, I, N}},
        {"just in time: an application of value 2 waits", "JIT", {{kIn, "", 0}, {kApp, "m1.1.0", 2}}, {I, N}},
        {"at submission: the application waits for its inbound step",
         "AT_SUBMIT",
         {{kIn, "", 0}, {kApp, "m1.1.0", 1}, {kOut, "m1.1.0 m1.1.1", 0}},
         {I, N, N}},
        {"an outbound text of blanks counts as empty", "JIT", {{kApp, "", 1}, {kOut, "  \t", 0}}, {I, I}},
        {"the application flag without a text", "AT_SUBMIT", {{kApp, "", 1}}, {I}},
        {"a step without staging flags", "AT_SUBMIT", {{0, "m1.1.7", 1}}, {I}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc(std::string("DSTG_TIME = ") + c.dstg_time);
        submitStaging(tc, c.steps);
        for (size_t i = 0; i < c.states.size(); ++i) {
            cmStep* s = tc.step("m1.1." + std::to_string(i));
            ASSERT_NE(s, nullptr) << i;
            EXPECT_EQ(s->state, c.states[i]) << "step " << i;
        }
    }
}

// A finished step leaves the texts of the others as a whole word: an id that
// is the start of a longer id does not cut that one.
TEST(StagingDependencies, IdsLeaveTheTextAsWholeWords) {
    struct Case {
        const char* text;
        const char* id;
        const char* left;
        bool found;
    };
    const Case kCases[] = {
        {"h.5.0 h.5.1", "h.5.0", "h.5.1", true},
        {"h.5.10 h.5.1", "h.5.1", "h.5.10", true},
        {"h.5.10", "h.5.1", "h.5.10", false},
        {"  h.5.0\t", "h.5.0", "", true},
        {"", "h.5.0", "", false},
        {"h.5.0 h.5.0", "h.5.0", "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " - " + c.id);
        bool found = !c.found;
        EXPECT_STREQ(DstgSchedHelper::withoutId(c.text, c.id, &found).c_str(), c.left);
        EXPECT_EQ(found, c.found);
    }
    EXPECT_TRUE(DstgSchedHelper::blank(" \t\n"));
    EXPECT_FALSE(DstgSchedHelper::blank(" x "));
}

// A recomputed window near one already booked this cycle keeps the
// minimum interval from it: pushed behind one just before it, pulled onto
// one just after it; the first booked window that matches decides.
TEST(StagingWindows, MinimumIntervalMovesTheStart) {
    struct Case {
        const char* name;
        long earliest;
        long interval;
        std::vector<long> existing;
        long start;
        int rule;
    };
    const long t = 1000000;
    const Case kCases[] = {
        {"10 s after an existing start: that start plus the interval", t + 10, 60, {t}, t + 60, 1},
        {"10 s before an existing start: onto that start", t - 10, 60, {t}, t, 2},
        {"equal to an existing start: unchanged", t, 60, {t}, t, 0},
        {"equal to one, 10 s after another", t, 60, {t, t - 10}, t + 50, 1},
        {"a whole interval away: unchanged", t + 60, 60, {t}, t + 60, 0},
        {"the first match decides", t, 60, {t + 20, t - 20}, t + 20, 2},
        {"no interval", t + 10, 0, {t}, t + 10, 0},
        {"no window booked", t, 60, {}, t, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int rule = -1;
        EXPECT_EQ(minimumIntervalStart(c.earliest, c.interval, c.existing, &rule), c.start);
        EXPECT_EQ(rule, c.rule);
    }
}

// A backfill cycle never starts an inbound step whose job has no
// application step, and says so in the step's messages.
TEST(StagingCycle, InboundStepWithoutApplicationStepNeverStarts) {
    backfill_fixture::BackfillCluster c("BACKFILL");
    cmStep* in = c.idle("lonely", 1, 3600, 1, kIn)[0];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        c.process().scheduler->do_dispatching();
        EXPECT_EQ(in->state, Step::IDLE);
        string m;
        in->getMessages(m);
        EXPECT_STREQ(m.c_str(),
                     "No data-staging dependent application step was found in this job.\n"
                     "This step cannot be scheduled. Cancel and check for error in job command file before "
                     "re-submission.\n");
    }
}

// A staging job for the backfill cycles: one step per entry, each wanting
// `nodes` of the four machines for `limit` seconds.
struct CycleStep {
    StagingStep staging;
    int nodes;
    int64_t limit;
};

std::vector<cmStep*> stagingJob(backfill_fixture::BackfillCluster& c, const std::string& id,
                                const std::vector<CycleStep>& steps, int step_flags = 0) {
    std::vector<StepSpec> specs(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        specs[i].name = "s" + std::to_string(i);
        specs[i].hard_limit = steps[i].limit;
        specs[i].flags = step_flags;
    }
    cmJob* job = TestCluster::makeJob(id, specs);
    UiLink<Step>* cur = nullptr;
    size_t i = 0;
    for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur), ++i) {
        Node* n = s->nodes.at(0);
        n->min_instances = n->max_instances = steps[i].nodes;
        n->tasks.append(new Task());
        s->stepVars()->flags |= steps[i].staging.flags;
        s->stepVars()->dstg_dependency = steps[i].staging.dependency;
        s->staging_dependency = steps[i].staging.value;
    }
    c.enter(job);
    std::vector<cmStep*> out;
    for (size_t k = 0; k < steps.size(); ++k) {
        cmStep* s = c.step(id + "." + std::to_string(k));
        auto* map = new BitVector(4);
        map->set_all(true);
        delete s->node_machines[0];
        s->node_machines[0] = map;
        out.push_back(s);
    }
    return out;
}

// The future start the cycle's log gives the step's top dog; -1 when none.
long topDogStart(const std::string& log, const std::string& id) {
    const std::string head = "BF PR: TopDog = " + id + ", now = ";
    const size_t p = log.find(head);
    if (p == std::string::npos) return -1;
    const size_t f = log.find("future = ", p);
    return f == std::string::npos ? -1 : std::stol(log.substr(f + 9));
}

// An application step's window books all four machines from the end of
// its running inbound step on; r1 holds m2 until before that. A
// four-machine job searched for a top dog
// later in that cycle, or first in a later cycle (the windows' own
// bookings are only made again when their step is reached), starts after
// the window, not on its machines at its start.
TEST(StagingCycle, TopDogLeavesTheWindowItsMachines) {
    struct Case {
        const char* name;
        bool next_cycle;   // the job arrives after the window's cycle
        int flags;         // of the job's step: ordered first or not
    };
    const Case kCases[] = {
        {"searched after the window, in its cycle", false, 0},
        {"searched first, in the next cycle", true, Step::FAVORED},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        backfill_fixture::BackfillCluster c("BACKFILL");
        // Keeps the four-machine job from starting now; ends before the window.
        cmStep* r1 = c.running("r1", {"m2"}, 300);
        // Each machine runs one ordinary task and one staging task at a time.
        for (const char* n : {"m1", "m2", "m3", "m4"}) {
            cmMachine* m = c.machine(n);
            m->max_starters = m->dstg_max_starters = 1;
            if (RunClassRec* r = machine_held::runclass(m, r1->class_rec)) r->max_initiators = 1;
        }
        std::vector<cmStep*> job =
            stagingJob(c, "m1.1", {{{kIn, "", 0}, 1, 600}, {{kApp, "m1.1.0", 1}, 4, 3600}});
        cmStep* big = nullptr;
        if (!k.next_cycle) big = stagingJob(c, "m1.2", {{{0, "", 0}, 4, 3600}})[0];
        ScopedLogCapture cap;
        c.process().scheduler->do_dispatching();
        if (k.next_cycle) {
            big = stagingJob(c, "m1.2", {{{0, "", 0}, 4, 3600}}, k.flags)[0];
            cap.clear();
            c.process().scheduler->do_dispatching();
        }
        const std::string log = cap.text();
        EXPECT_NE(job[0]->state, Step::IDLE) << "the inbound step starts";
        ASSERT_NE(job[1]->sched_window, nullptr);
        const SchedWindow* w = job[1]->sched_window;
        EXPECT_GT(w->start_time, c.now);
        const size_t app_seen = log.find("BF PR: do_dispatching considering m1.1.1");
        const size_t big_seen = log.find("BF PR: do_dispatching considering m1.2.0");
        ASSERT_NE(big_seen, std::string::npos);
        EXPECT_EQ(big_seen < app_seen, k.next_cycle) << "the order the cycle took";
        const long start = topDogStart(log, "m1.2.0");
        EXPECT_GE(start, w->end_time) << "window " << w->start_time << ".." << w->end_time;
        EXPECT_EQ(big->state, Step::IDLE);
        // The helper outlives the cluster: its windows go with it.
        DstgSchedHelper::me()->removeAllSchedWindows();
    }
}

// An application step with a task geometry of two groups (two tasks, one
// task) is bound by the cycle that gives it its window: group k keeps its
// record and its tasks and is held to the window's k-th machine.
TEST(StagingCycle, TaskGeometryGroupsAreHeldToTheWindowsMachines) {
    backfill_fixture::BackfillCluster c("BACKFILL");
    for (const char* n : {"m1", "m2", "m3", "m4"}) c.machine(n)->dstg_max_starters = 1;
    std::vector<StepSpec> specs(2);
    for (size_t i = 0; i < specs.size(); ++i) {
        specs[i].name = "s" + std::to_string(i);
        specs[i].hard_limit = i == 0 ? 600 : 3600;
    }
    cmJob* job = TestCluster::makeJob("m1.1", specs);
    UiLink<Step>* cur = nullptr;
    Step* in = job->getFirstStep(cur);
    Step* app = job->getNextStep(cur);
    in->nodes.at(0)->tasks.append(new Task());
    in->stepVars()->flags |= kIn;
    app->stepVars()->flags |= kApp;
    app->stepVars()->dstg_dependency = "m1.1.0";
    app->staging_dependency = 1;
    app->mode = Step::PARALLEL;
    app->task_geometry = "{(0,1) (2)}";
    app->task_geometry_indicator = 1;
    app->nodes.append(new Node);
    int group = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = app->nodes.next(nc); n; n = app->nodes.next(nc), ++group) {
        n->min_instances = n->max_instances = 1;
        auto* t = new Task();
        t->num_tasks = group == 0 ? 2 : 1;
        n->tasks.append(t);
    }
    for (Step* s : {in, app}) {
        UiLink<Node>* tc = nullptr;
        for (Node* n = s->nodes.next(tc); n; n = s->nodes.next(tc)) {
            UiLink<Task>* kc = nullptr;
            for (Task* t = n->tasks.next(kc); t; t = n->tasks.next(kc)) t->dstg_node = 1;
        }
    }
    c.enter(job);
    cmStep* steps[] = {c.step("m1.1.0"), c.step("m1.1.1")};
    for (cmStep* s : steps)
        for (int k = 0; k < s->node_machines.size(); ++k) {
            auto* map = new BitVector(4);
            map->set_all(true);
            delete s->node_machines[k];
            s->node_machines[k] = map;
        }
    ScopedLogCapture cap;
    c.process().scheduler->do_dispatching();
    const std::string log = cap.text();
    cmStep* bound = steps[1];
    EXPECT_NE(steps[0]->state, Step::IDLE) << "the inbound step starts";
    ASSERT_NE(bound->sched_window, nullptr) << log;
    ASSERT_EQ(bound->host_list.size(), 2) << log;
    EXPECT_NE(bound->host_list[0], bound->host_list[1]);
    ASSERT_EQ(bound->nodes.size(), 2);
    const int tasks[] = {2, 1};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        Node* n = bound->nodes.at(k);
        EXPECT_EQ(n->host_list_index, k);
        EXPECT_EQ(n->totalTasks(), tasks[k]);
        const std::string kk = std::to_string(k);
        EXPECT_NE(log.find("DSTG: Adding host " + std::string(bound->host_list[k].c_str()) +
                           " to hostlist of m1.1.1 at index " + kk + "\n"),
                  std::string::npos);
        EXPECT_NE(log.find("DSTG: m1.1.1 Setting node[" + kk + "] to hostListIndex[" + kk + "]\n"),
                  std::string::npos);
    }
    EXPECT_EQ(bound->task_geometry_indicator, 1);
    DstgSchedHelper::me()->removeAllSchedWindows();
}

}  // namespace
