// Preemption candidates beyond running steps, through whole backfill cycles: a top dog in the way, and a preempted step that resumes by preempting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/JobListFixture.h"
#include "cm/PreemptFixture.h"
#include "cm/process/cm.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/requests/PreemptRequest.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/MachineHeld.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Task.h"
#include "log/Printer.h"

using preempt_fixture::PreemptCluster;

namespace {
bool waiting(cmStep* s) { return PreemptCollection::instance().findStartingStep(s) != nullptr; }
}  // namespace

// Only r1 (m1, ends in 1000 s) may be preempted. d, a small step, plans
// to start on m1 when r1 ends. b (big, 3000 s) fits only on m1, across d's
// planned start: the search withdraws the top dog d along with preempting
// r1, gives d its history line and plans d anew on the next machine to
// come free. Without d among the candidates b would not start at all.
TEST(PreemptCandidates, ATopDogInTheWayIsWithdrawnAndPlannedAgain) {
    PreemptCluster c;
    for (size_t i = 1; i < c.runners.size(); ++i) c.runners[i]->preemptable = 0;
    cmStep* d = c.preemptor("d", 1, "small", 600);
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        c.cycle();
        ASSERT_TRUE(has(cap.text(), "BF PR: TopDog = d.0")) << cap.text();
    }
    cmStep* b = c.preemptor("b", 1, "big", 3000);
    ScopedLogCapture cap(D_ALWAYS | D_NEGOTIATE, 0x20000);
    c.cycle();
    const std::string text = cap.text();
    EXPECT_TRUE(has(text, "BF PR:   - d.0(t) is in E rule for current step and interferes.")) << text;
    EXPECT_TRUE(has(text, "PMPT LOG: PREEMPT. top-dog d.0 preempted by b.0.")) << text;
    EXPECT_TRUE(has(text, "BF PR: Future start time successfully recomputed for top-dog d.0")) << text;
    EXPECT_EQ(c.suspended(), (std::vector<std::string>{"r1.0"}));
    EXPECT_TRUE(waiting(b));
    EXPECT_EQ(d->state, Step::IDLE);
    const std::string h = d->preemption_history.c_str();
    EXPECT_TRUE(has(h, "#b.0#") && has(h, "#TD#")) << h;

    c.reportOf<JobPreemptedInboundTransaction>(98, c.runners[0]);
    EXPECT_EQ(b->state, Step::PENDING);
}

// bob suspends r1 himself; while it is suspended x (big) takes m1. bob
// resumes r1, whose class may preempt big: r1 cannot resume on m1 as it
// is, so the cycle suspends x for it, and x's report sends r1's resume.
// A class without that rule leaves r1 waiting and x running.
TEST(PreemptCandidates, APreemptedStepResumesByPreemptingWhatTookItsMachine) {
    struct Case {
        const char* name;
        bool small_may_preempt_big;
    };
    const Case cases[] = {{"with a rule", true}, {"without a rule", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c;
        for (size_t i = 1; i < c.runners.size(); ++i) c.runners[i]->preemptable = 0;
        if (k.small_may_preempt_big) preempt_fixture::allowPreemption(c.small, c.big, 1, 0);
        cmStep* r1 = c.runners[0];
        auto request = [](int type) {
            JobListParms p = JobListCluster::parms(95, type);
            p.value = 0;
            p.steps = {"r1.0"};
            return JobListCluster::run<PreemptJobInboundTransaction>(p, "bob");
        };
        ASSERT_EQ(request(0).value, 1);
        c.reportOf<JobPreemptedInboundTransaction>(98, r1);
        ASSERT_EQ(r1->state, Step::PREEMPTED);

        cmStep* x = c.preemptor("x", 1, "big", 600);
        c.cycle();
        ASSERT_EQ(x->state, Step::PENDING) << "x takes the machine r1 left";
        c.reportOf<JobStartedCommand>(9, x, {x->dispatch_time});
        ASSERT_EQ(x->state, Step::RUNNING);

        ASSERT_EQ(request(1).value, 1);
        const int orders = TestCluster::sent_count(96);
        c.cycle();
        if (!k.small_may_preempt_big) {
            EXPECT_EQ(r1->state, Step::PREEMPTED);
            EXPECT_EQ(x->state, Step::RUNNING);
            EXPECT_FALSE(waiting(r1));
            continue;
        }
        EXPECT_EQ(x->state, Step::PREEMPT_PENDING);
        EXPECT_TRUE(has(x->preemption_history.c_str(), "#r1.0#")) << x->preemption_history.c_str();
        EXPECT_TRUE(waiting(r1));
        EXPECT_EQ(r1->state, Step::PREEMPTED);
        EXPECT_EQ(TestCluster::sent_count(96), orders);
        c.reportOf<JobPreemptedInboundTransaction>(98, x);
        EXPECT_EQ(r1->state, Step::RESUME_PENDING);
        EXPECT_EQ(TestCluster::sent_count(96), orders + 1);
        EXPECT_FALSE(waiting(r1));
    }
}

// Only m1 offers ConsumableMemory (100); r1 holds 80 of it and b asks 50.
// A rule that vacates r1 frees its memory, so b starts by preempting r1;
// a suspended r1 keeps its memory, so suspending cannot make room and
// nothing is preempted.
TEST(PreemptCandidates, ConsumablesComeBackOnlyFromVictimsThatAreEnded) {
    struct Case {
        const char* name;
        int method;
        bool b_waits_for_r1;
    };
    const Case cases[] = {{"vacate", 1, true}, {"suspend", 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c(1, k.method);
        cmMachine* m1 = c.machine("m1");
        auto* memory = new QxResource("ConsumableMemory", 100);
        m1->resources.append(memory);
        memory->consume(80, "r1.0");
        memory->recompute();
        ASSERT_EQ(memory->available(), 20);
        cmStep* b = c.preemptor("b");
        b->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("ConsumableMemory", 50));
        c.cycle();
        if (k.b_waits_for_r1) {
            EXPECT_TRUE(waiting(b));
            EXPECT_EQ(c.runners[0]->state, Step::VACATE_PENDING);
            for (size_t i = 1; i < c.runners.size(); ++i) EXPECT_EQ(c.runners[i]->state, Step::RUNNING);
        } else {
            EXPECT_FALSE(waiting(b));
            for (cmStep* r : c.runners) EXPECT_EQ(r->state, Step::RUNNING);
        }
        EXPECT_EQ(memory->available(), 20) << "the search leaves the real amounts alone";
    }
}

// Two victims each hold half of what b asks, so both must give way: while
// the first is tested as kept running, the second's share alone is not
// enough, of a machine's resource as of a floating one (which the
// cluster could serve b once its holders are gone). The last victim is
// preempted untested, so the line comes from the first.
TEST(PreemptCandidates, AVictimKeptRunningKeepsItsConsumables) {
    struct Case {
        const char* name;
        bool floating;
        const char* line;
    };
    const Case cases[] = {
        {"machine resource", false, "PMPT LOG: test_schedule_with_requirements() - mach->qxres overbooked\n"},
        {"floating resource", true, "PMPT LOG: test_schedule_with_requirements() - qxres overbooked\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c(1, 1, k.floating ? 2 : 1, k.floating ? "FLOATING_RESOURCES = Licence(2)\n" : "");
        std::vector<cmStep*> victims = {c.runners[0]};
        QxResource* r = nullptr;
        if (k.floating) {
            victims.push_back(c.runners[1]);
            r = QxCluster::thisCluster()->floating_resources.find("Licence");
        } else {
            cmMachine* m1 = c.machine("m1");
            victims.push_back(c.running("r5", {"m1"}, 5000));
            m1->max_starters = 2;
            for (ClassRec* cls : {c.small, c.big}) machine_held::runclass(m1, cls)->max_initiators = 2;
            r = new QxResource("ConsumableMemory", 100);
            m1->resources.append(r);
        }
        ASSERT_NE(r, nullptr);
        for (cmStep* v : victims) r->consume(r->total / 2, v->id);
        r->recompute();
        ASSERT_EQ(r->available(), 0);
        cmStep* b = c.preemptor("b");
        b->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq(r->name, r->total));

        ScopedLogCapture cap(D_NEGOTIATE, 0);
        c.cycle();
        EXPECT_TRUE(waiting(b));
        for (cmStep* v : victims) EXPECT_EQ(v->state, Step::VACATE_PENDING) << v->id.c_str();
        EXPECT_NE(cap.text().find(k.line), std::string::npos) << cap.text();
        EXPECT_EQ(r->available(), 0) << "the search leaves the real amounts alone";
    }
}
