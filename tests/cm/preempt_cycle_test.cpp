// Preemption through whole backfill cycles: the victim chosen, the start that waits, the reports that send it, the stuck start dropped.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/PreemptFixture.h"
#include "cm/ReservationFixture.h"
#include "cm/process/cm.h"
#include "cm/protocol/DaemonLifecycle.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "thread/LockGuard.h"

using preempt_fixture::PreemptCluster;

namespace {
PreemptCollection& collection() { return PreemptCollection::instance(); }

bool waiting(cmStep* s) { return collection().findStartingStep(s) != nullptr; }
}  // namespace

// Every machine is busy with a small step; b (big, may preempt small
// "enough") arrives. The cycle suspends exactly one victim and parks b; b is
// not started twice by a second cycle; the victim's report sends b.
TEST(PreemptCycle, AVictimIsSuspendedAndItsReportSendsTheWaitingStart) {
    PreemptCluster c;
    cmStep* b = c.preemptor("b");
    c.cycle();
    ASSERT_EQ(c.suspended().size(), 1u);
    cmStep* victim = c.step(c.suspended()[0]);
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(victim->state, Step::PREEMPT_PENDING);
    EXPECT_STREQ(victim->preempted_by_text.c_str(), "b.0");
    EXPECT_NE(std::string(victim->preemption_history.c_str()).find("#b.0#"), std::string::npos)
        << "a history line names the preemptor: " << victim->preemption_history.c_str();
    EXPECT_EQ(b->state, Step::IDLE);
    EXPECT_TRUE(waiting(b));
    EXPECT_EQ(b->starting, 1);
    EXPECT_EQ(collection().pendingCount(), 1);
    {
        UpdateQueuesGuard q("test");
        JobStartPreemptCollection* jc = JobStartPreemptCollection::theInstance();
        ReadGuard g(jc->lock, "test");
        EXPECT_EQ(collection().buildPreemptWaitList(b), 1);
        EXPECT_STREQ(b->preempt_wait_list[0].c_str(), victim->id.c_str());
    }

    c.cycle();
    EXPECT_EQ(c.suspended().size(), 1u) << "a waiting start is not decided again";
    EXPECT_EQ(b->state, Step::IDLE);

    c.reportOf<JobPreemptedInboundTransaction>(98, victim);
    EXPECT_EQ(victim->state, Step::PREEMPTED);
    EXPECT_EQ(b->state, Step::PENDING) << "sent while the report was applied";
    EXPECT_FALSE(waiting(b));
    EXPECT_EQ(b->starting, 0);
    EXPECT_EQ(collection().pendingCount(), 0);
    ASSERT_GE(b->machine_names.size(), 1);
    EXPECT_STREQ(b->machine_names[0].c_str(), victim->machine_names[0].c_str());
}

// Every machine runs a small step that b may preempt, but a step bound to a
// reservation is no victim: with every runner bound b finds none and
// waits, with r3 left unbound r3 gives way.
TEST(PreemptCycle, AStepBoundToAReservationIsNoVictim) {
    struct Case {
        const char* name;
        int unbound;   // the runner left unbound; -1 none
        std::vector<std::string> suspended;
    };
    const Case cases[] = {{"all bound", -1, {}}, {"r3 unbound", 2, {"r3.0"}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c;
        reservation_fixture::registered(c, "m1.9.r", {}, ::time(nullptr) - 10, 3600, Reservation::SOFT_BINDING);
        for (int i = 0; i < static_cast<int>(c.runners.size()); ++i) {
            if (i == k.unbound) continue;
            c.runners[i]->reservation_id = "m1.9.r";
            c.runners[i]->binding_method = Reservation::SOFT_BINDING;
        }
        cmStep* b = c.preemptor("b");
        c.cycle();
        EXPECT_EQ(c.suspended(), k.suspended);
        EXPECT_EQ(b->state, Step::IDLE);
    }
}

// The reports that end a victim or bring a starting one to run: each
// releases, or issues, what the waiting start needs.
TEST(PreemptCycle, EndAndStartReportsMoveTheWaitingStartOn) {
    struct Case {
        const char* name;
        bool victim_still_starting;   // the preemption waits for its JobStarted report
        bool victim_ends;             // the victim completes instead of being preempted
    };
    const Case kCases[] = {
        {"a victim that completes on its own releases the start", false, true},
        {"a starting victim is preempted once its start is reported", true, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c;
        if (k.victim_still_starting)
            for (cmStep* r : c.runners) {
                UpdateQueuesGuard q("test");
                StepWriteGuard g(r, "test", __LINE__);
                c.process().dequeue_step(r);
                cmStep::change_state(r, Step::STARTING);
                c.process().enqueue_step(r);
            }
        cmStep* b = c.preemptor("b");
        c.cycle();
        if (k.victim_still_starting) {
            ASSERT_EQ(c.suspended().size(), 0u) << "nothing is sent to a step still starting";
            ASSERT_TRUE(waiting(b));
            // Which runner was chosen: the one whose container waits.
            cmStep* chosen = nullptr;
            for (cmStep* r : c.runners)
                if (collection().findPreemptPendingStep(r)) chosen = r;
            ASSERT_NE(chosen, nullptr);
            EXPECT_TRUE(collection().onToBePreemptedList(chosen));
            c.reportOf<JobStartedCommand>(9, chosen, {chosen->dispatch_time});
            ASSERT_EQ(c.suspended().size(), 1u);
            EXPECT_EQ(c.suspended()[0], chosen->id.c_str());
            EXPECT_FALSE(collection().onToBePreemptedList(chosen));
            c.reportOf<JobPreemptedInboundTransaction>(98, chosen);
        } else {
            ASSERT_EQ(c.suspended().size(), 1u);
            cmStep* victim = c.step(c.suspended()[0]);
            // The victim ends on its own before the suspend took effect.
            c.reportOf<JobCompletedCommand>(10, victim, {victim->dispatch_time, 0});
            EXPECT_EQ(victim->state, Step::COMPLETED);
        }
        EXPECT_EQ(b->state, Step::PENDING);
        EXPECT_FALSE(waiting(b));
        EXPECT_EQ(collection().pendingCount(), 0);
    }
}

// A start whose victim never answers waits 1800 s and is then dropped with
// its log line; its step stays idle and is decided again later.
TEST(PreemptCycle, AStartWaitingLongerThanTheLimitIsDropped) {
    PreemptCluster c;
    long now = 1000000;
    collection().hooks().now = [&now] { return now; };
    cmStep* b = c.preemptor("b");
    c.cycle();
    ASSERT_TRUE(waiting(b));
    now += PreemptCollection::kMaxStartWait;
    c.cycle();
    EXPECT_TRUE(waiting(b)) << "exactly the limit is kept";
    now += 1;
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        c.cycle();
        EXPECT_NE(cap.text().find("BF PR:   removing stuck starting step b.0 (created=1000000, now=1001801, diff=1801, "
                                  "max=1800)"),
                  std::string::npos)
            << cap.text();
    }
    EXPECT_FALSE(waiting(b));
    EXPECT_EQ(b->starting, 0);
    EXPECT_EQ(b->state, Step::IDLE);
}

// The rule's method decides the order a victim gets: a vacate (with or
// without a hold of either kind) or a removal. Its report then sends the
// waiting start.
TEST(PreemptCycle, TheRulesMethodDecidesHowTheVictimGivesWay) {
    struct Case {
        const char* name;
        int method;
        int pending_state;   // the victim's state once the order is out
        int hold_flag;       // the hold it will carry, 0 none
        bool removed;        // the schedd reports a removal, else a vacate
    };
    const Case kCases[] = {
        {"vacate", 1, Step::VACATE_PENDING, 0, false},
        {"remove", 2, Step::REMOVE_PENDING, 0, true},
        {"vacate with a system hold", 3, Step::VACATE_PENDING, Step::SYSTEM_HOLD, false},
        {"vacate with a user hold", 4, Step::VACATE_PENDING, Step::USER_HOLD, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        PreemptCluster c(1, k.method);
        cmStep* b = c.preemptor("b");
        c.cycle();
        EXPECT_TRUE(c.suspended().empty());
        cmStep* victim = nullptr;
        for (cmStep* r : c.runners)
            if (r->state != Step::RUNNING) victim = r;
        ASSERT_NE(victim, nullptr);
        EXPECT_EQ(victim->state, k.pending_state);
        EXPECT_EQ(victim->flags & (Step::SYSTEM_HOLD | Step::USER_HOLD), static_cast<unsigned>(k.hold_flag));
        EXPECT_TRUE(waiting(b));
        if (k.removed)
            c.reportOf<JobRemovedCommand>(8, victim, {victim->dispatch_time, 0});
        else
            c.reportOf<JobVacatedCommand>(12, victim, {victim->dispatch_time, 0});
        EXPECT_EQ(b->state, Step::PENDING) << Step::stateName(victim->state);
        EXPECT_FALSE(waiting(b));
    }
}

// The analysis print compares each machine's counts with the steps that
// hold it: the runners agree with their machines; a step whose resources a
// preemption released no longer counts, so its machine disagrees.
TEST(PreemptCycle, TheAnalysisFindsMachinesWhoseCountsDisagree) {
    PreemptCluster c;
    UpdateQueuesGuard q("test");
    ReadGuard held(JobStartPreemptCollection::theInstance()->lock, "test");
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_FALSE(PreemptResourcesTracker::printAnalysis());
        EXPECT_NE(cap.text().find("BF PR: Analysis for machine m2:\n"), std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().find("ERROR!!!"), std::string::npos) << cap.text();
    }
    c.runners[1]->preempted_resources_released = true;
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_TRUE(PreemptResourcesTracker::printAnalysis());
    const std::string text = cap.text();
    EXPECT_NE(text.find("BF PR:   steps_running  (computed, real) = (0, 1)\nBF PR: ERROR!!! steps_running mismatch!\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ERROR!!!"), text.find("ERROR!!! steps_running")) << "only m2 disagrees, on steps first";
    c.runners[1]->preempted_resources_released = false;
}

// r1 and r2 may not be preempted; the only candidate is a running
// coscheduled job on m3 and m4, which gives way as one: both its steps are
// suspended for b, which needs one machine.
TEST(PreemptCycle, ACoscheduledVictimGivesWayWhole) {
    PreemptCluster c(1, 0, 2);
    std::vector<cmStep*> co = c.runningCoscheduled("co", {"m3", "m4"});
    for (cmStep* r : c.runners) r->preemptable = 0;
    cmStep* b = c.preemptor("b");
    c.cycle();
    EXPECT_EQ(c.suspended(), (std::vector<std::string>{"co.0", "co.1"}));
    EXPECT_TRUE(waiting(b));
    for (cmStep* s : co) c.reportOf<JobPreemptedInboundTransaction>(98, s);
    EXPECT_EQ(b->state, Step::PENDING);
}

// b waits for its victim; t, whose class may preempt both classes (big
// wholly), arrives next. The waiting start of b gives way: it is withdrawn
// with a history line, b's own preemption stays issued, t waits for a
// victim of its own and goes out on that victim's report alone.
TEST(PreemptCycle, AWaitingStartIsWithdrawnForAStrongerOne) {
    PreemptCluster c;
    cmStep* b = c.preemptor("b");
    c.cycle();
    ASSERT_EQ(c.suspended().size(), 1u);
    cmStep* first = c.step(c.suspended()[0]);
    ClassRec* top = c.top;
    preempt_fixture::allowPreemption(top, c.small, 1, 0);
    top->preempt_class->names.insert(string("big"));
    top->preempt_class->classes.insert(c.big);
    top->preempt_class->types.insert(0);
    top->preempt_class->methods.insert(0);
    cmStep* t = c.preemptor("t", 1, "top");
    c.cycle();
    EXPECT_FALSE(waiting(b));
    EXPECT_EQ(b->starting, 0);
    EXPECT_EQ(b->state, Step::IDLE);
    EXPECT_NE(std::string(b->preemption_history.c_str()).find("#t.0#"), std::string::npos)
        << b->preemption_history.c_str();
    ASSERT_TRUE(waiting(t));
    ASSERT_EQ(c.suspended().size(), 2u);
    cmStep* second = c.step(c.suspended()[0] == first->id.c_str() ? c.suspended()[1] : c.suspended()[0]);
    EXPECT_EQ(first->state, Step::PREEMPT_PENDING) << "a preemption issued is not taken back";
    c.reportOf<JobPreemptedInboundTransaction>(98, first);
    EXPECT_EQ(t->state, Step::IDLE) << "t waits for its own victim";
    EXPECT_EQ(collection().pendingCount(), 1);
    c.reportOf<JobPreemptedInboundTransaction>(98, second);
    EXPECT_EQ(t->state, Step::PENDING);
    EXPECT_EQ(b->state, Step::IDLE);
}

// The daemon-information request prints every tracked amount: the class,
// group and user records, each machine's run classes, consumables and
// switch windows, and the cluster's floating resources.
TEST(PreemptCycle, TheDaemonInformationRequestPrintsTheInventory) {
    PreemptCluster c(1, 0, 4, "FLOATING_RESOURCES = License(3)\n");
    cmMachine* m1 = c.machine("m1");
    auto* memory = new QxResource("ConsumableMemory", 100);
    m1->resources.append(memory);
    memory->consume(80, "r1.0");
    memory->recompute();
    auto* sw = new QxSwitchAdapter;
    sw->name = "sn0";
    sw->network_type = "switch";
    sw->total_windows = 4;
    sw->free_windows = 3;
    m1->adapters.append(sw);
    c.cycle();

    ScopedLogCapture cap(D_ALWAYS, 0);
    QxResource params("x", 1);
    (void)proto::run<DaemonInfoInboundTransaction>(
        82, c.machine("m2"), proto::record([&](QxStream& w) { EXPECT_TRUE(Element::route_encode(w, &params)); }));
    const std::string text = cap.text();
    const std::string in = "BF PR: inventory, ";
    const std::string amount = in + "         ::";
    // Each block in the order printed; V0 is the only space after the cycle.
    const std::vector<std::string> blocks[] = {
        {in + "START\n"},
        {in + "ClassRec ::name                      = [small]\n",
         amount + "steps_running   (r,v0,v1) =  4,  4\n", amount + "num_node_avail  (r,v0,v1) =  0,  0\n",
         amount + "num_init_avail  (r,v0,v1) =  0,  0\n", amount + "cur_total_tasks (r,v0,v1) =  4,  4\n"},
        {in + "GroupRec ::name                      = [physics]\n",
         amount + "steps_running   (r,v0,v1) =  4,  4\n", amount + "cur_total_tasks (r,v0,v1) =  4,  4\n"},
        {in + "UserRec  ::name                      = [bob]\n",
         amount + "steps_running   (r,v0,v1) =  4,  4\n", amount + "cur_total_tasks (r,v0,v1) =  4,  4\n"},
        {in + "cmMachine::name (SCHEDD/EXEC)        = [m1]\n",
         amount + "exclusive_use   (r,v0,v1) =  0,  0\n",
         amount + "RCR->count(r,v0,v1), name =  0,  0 [big]\n",
         amount + "RCR->count(r,v0,v1), name =  1,  1 [small]\n",
         amount + "QXR->used (r,v0,v1), name = 80, 80 [ConsumableMemory]\n",
         amount + "adapter->name,type,isCur? = [sn0,switch,1]\n",
         amount + "       ->avail.windows r,v=  3,  3\n",
         in + "cmMachine::name (SCHEDD/EXEC)        = [m2]\n"},
        {in + "QxCluster::QXR->used (r,v0,v1), name =  0,  0 [License]\n", in + "V0: TIME = ",
         in + "virtual space = V0..0\n"},
    };
    size_t at = 0;
    for (const auto& block : blocks)
        for (const std::string& line : block) {
            SCOPED_TRACE(line);
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << text;
            at = found + line.size();
        }
    const size_t m2 = text.find(in + "cmMachine::name (SCHEDD/EXEC)        = [m2]");
    EXPECT_EQ(text.find("ConsumableMemory", m2), std::string::npos) << "a resource is printed for its own machine only";
}

// The search logs what each victim gives up: its records, its tasks on each
// machine and each of its networks there.
TEST(PreemptCycle, TheSearchLogsWhatTheVictimReleases) {
    PreemptCluster c;
    for (size_t i = 0; i < c.runners.size(); ++i) {
        auto* u = new QxNetworkUsage;
        u->network_id = 70 + i;
        u->ip_only = 1;
        c.runners[i]->network_usages.insert_last(u);
    }
    (void)c.preemptor("b");
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    c.cycle();
    ASSERT_EQ(c.suspended().size(), 1u);
    cmStep* victim = c.step(c.suspended()[0]);
    const std::string id = victim->id.c_str();
    const std::string machine = victim->machine_names[0].c_str();
    const std::string network = std::to_string(70 + (id[1] - '1'));
    const std::string text = cap.text();
    for (const std::string& line :
         {"PMPT LOG: " + id + " RELEASE 1 running step(s), 1 total tasks in user record (",
          "PMPT LOG: " + id + " RELEASE resources in MACHINE " + machine + "\n",
          "PMPT LOG: " + id + " RELEASE 1 running step(s), 1 total tasks in MACHINE " + machine + "\n",
          "PMPT LOG: " + id + " RELEASE Network " + network + " in MACHINE " + machine + "\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    const size_t first = text.find("RELEASE resources in MACHINE");
    EXPECT_EQ(text.find("RELEASE resources in MACHINE", first + 1), std::string::npos) << "only the victim's lines";
}
