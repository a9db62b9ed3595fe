// The per-cluster state tables and what a cluster going down or coming up does to the steps distributed to it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cm/TestCluster.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaTransactions.h"
#include "cm/multicluster/ScaleAcrossCollect.h"
#include "cm/base/QueueGuards.h"
#include "cm/multicluster/ScaleAcrossLocal.h"
#include "cm/multicluster/ScaleAcrossMain.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/steps/ScaleAcrossClusterStates.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

using namespace ScaleAcross;

namespace {

QxMCluster* named(const char* n) {
    auto* c = new QxMCluster;
    c->name = n;
    c->get_ref("test");
    return c;
}

// A table over clusters a and b, the lock held for write as its writers do.
struct Table {
    Semaphore lock{1, 0, 0, "_scale_across_lock"};
    Event event;
    Timer timer;
    ScaleAcrossClusterStates states{lock, event, timer, "s.1.0"};
    QxMCluster* a = named("a");
    QxMCluster* b = named("b");
    ~Table() {
        // The entries hold references of their own until the table goes.
        a->rel_ref("test");
        b->rel_ref("test");
    }
};

}  // namespace

namespace {

TEST(ClusterStates, PostsMoveOnlyTheStatesTheyMayAndAlwaysWake) {
    struct Case {
        const char* name;
        ArrivalState a_before;   // NOT_FOUND: no entry
        std::function<void(Table&)> act;
        ArrivalState a_after;
        bool pending_after;
    };
    const Case kCases[] = {
        {"post of a SENT cluster", SENT, [](Table& t) { t.states.post(t.a); }, RECEIVED, false},
        {"a late answer after the time-out is taken", TIMEOUT, [](Table& t) { t.states.post(t.a); }, RECEIVED, false},
        {"post of a NOT_SENT cluster changes nothing", NOT_SENT, [](Table& t) { t.states.post(t.a); }, NOT_SENT, false},
        {"post of a cluster without entry makes none", NOT_FOUND, [](Table& t) { t.states.post(t.a); }, NOT_FOUND,
         false},
        {"a plain wake-up", SENT, [](Table& t) { t.states.post(nullptr); }, SENT, true},
        {"retry of a SENT cluster", SENT, [](Table& t) { t.states.postRetry(t.a); }, NOT_SENT, false},
        {"retry after the time-out changes nothing", TIMEOUT, [](Table& t) { t.states.postRetry(t.a); }, TIMEOUT,
         false},
        {"failure of a SENT cluster", SENT, [](Table& t) { t.states.postFailure(t.a); }, TIMEOUT, false},
        {"failure after the time-out changes nothing", TIMEOUT, [](Table& t) { t.states.postFailure(t.a); },
         TIMEOUT, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Table t;
        {
            WriteGuard g(t.lock, "test");
            if (c.a_before != NOT_FOUND) t.states.state(t.a, c.a_before);
            t.states.state(t.b, TIMEOUT);
            c.act(t);
            EXPECT_EQ(t.states.stateOf(t.a), c.a_after);
            EXPECT_EQ(t.states.stateOf(t.b), TIMEOUT);
        }
        EXPECT_EQ(t.states.isPending(), c.pending_after);
        {
            WriteGuard g(t.event.lock(), "test");
            EXPECT_TRUE(t.event.is_posted());
        }
        t.states.wait();   // returns at once: the post stays until a wait
        WriteGuard g(t.event.lock(), "test");
        EXPECT_FALSE(t.event.is_posted());
    }
}

TEST(ClusterStates, TimeoutTurnsOnlySentClustersAndEntriesStayInOrder) {
    Table t;
    EXPECT_FALSE(t.states.isPending());   // an empty table
    {
        WriteGuard g(t.lock, "test");
        t.states.state(t.b, RECEIVED);
        t.states.state(t.a, NOT_SENT);
        t.states.state(t.a, NOT_SENT);
        t.states.state(t.a, SENT);
    }
    EXPECT_TRUE(t.states.isPending());
    // a is held down by nobody (not UP): no cluster-down thread comes of it.
    t.states.timeout();
    ASSERT_EQ(t.states.clusters.size(), 2u);
    EXPECT_EQ(t.states.clusters[0]->cluster.get(), t.b);
    EXPECT_EQ(t.states.clusters[1]->state, TIMEOUT);
    EXPECT_EQ(t.states.clusters[0]->state, RECEIVED);
    EXPECT_FALSE(t.states.isPending());
    EXPECT_EQ(multicluster::changesRunning(), 0);
}

// The main cluster "hub" with the local clusters "east" and "west".
std::string clusters() {
    return "hub: type = cluster\n    main_scale_across_cluster = true\n    local = true\n    central_manager = m1\n"
           "east: type = cluster\n    central_manager = m2\n"
           "west: type = cluster\n    central_manager = m3\n";
}

// A scale-across step in `state` whose job went to east and west.
cmStep* distributed(TestCluster& tc, const char* job, int state, ArrivalState east, ArrivalState west) {
    tc.submit(job, {StepSpec{}});
    cmStep* s = tc.step(std::string(job) + ".0");
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    s->state = state;
    s->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    WriteGuard g(s->_scale_across_lock, "test");
    s->_scale_across_step_data->addCluster(multicluster::clusterNamed(string("east"), "test").get(), east);
    s->_scale_across_step_data->addCluster(multicluster::clusterNamed(string("west"), "test").get(), west);
    return s;
}

ArrivalState state_of(cmStep* s, const char* cluster) {
    ReadGuard g(s->_scale_across_lock, "test");
    return s->_scale_across_step_data->arrival.stateOf(multicluster::clusterNamed(string(cluster), "test").get());
}

TEST(ClusterChanges, ADownClusterTimesOutAndThePendingStepsOthersMustReportAgain) {
    TestCluster tc("", clusters());
    Ref<QxMCluster> east = multicluster::clusterNamed(string("east"), "test");
    ASSERT_TRUE(east);
    ASSERT_TRUE(east->set_cluster_up(true));
    // pending: east went down, west had reported the arrival;
    // idle: east's arrival was awaited; running: left alone.
    cmStep* pending = distributed(tc, "m1.1", Step::PENDING, RECEIVED, RECEIVED);
    cmStep* idle = distributed(tc, "m1.2", Step::IDLE, SENT, RECEIVED);
    cmStep* running = distributed(tc, "m1.3", Step::RUNNING, RECEIVED, RECEIVED);
    RecordingQueue::clear();
    multicluster::markClusterDown(east.get());
    EXPECT_FALSE(east->flagIsSet(QxMCluster::UP));
    EXPECT_EQ(state_of(pending, "east"), TIMEOUT);
    EXPECT_EQ(state_of(pending, "west"), SENT);
    EXPECT_EQ(state_of(idle, "east"), TIMEOUT);
    EXPECT_EQ(state_of(idle, "west"), RECEIVED);
    EXPECT_EQ(state_of(running, "east"), RECEIVED);
    EXPECT_EQ(state_of(running, "west"), RECEIVED);
    EXPECT_TRUE(pending->_scale_across_step_data->timer.armed());
    EXPECT_FALSE(idle->_scale_across_step_data->timer.armed());
    // The schedd of the pending step hears which of its steps lost east.
    int downs = 0;
    for (const SentTransaction& t : RecordingQueue::log())
        if (t.number == 187) {
            ++downs;
            auto* tx = dynamic_cast<ClusterDownOutboundTx*>(t.t);
            ASSERT_NE(tx, nullptr);
            EXPECT_EQ(t.machine, "m1");
            EXPECT_EQ(std::string(tx->cluster.c_str()), "east");
            ASSERT_EQ(tx->steps.size(), 1);
            EXPECT_EQ(std::string(tx->steps[0].c_str()), "m1.1.0");
        }
    EXPECT_EQ(downs, 1);
    // Down again: nothing more.
    RecordingQueue::clear();
    multicluster::markClusterDown(east.get());
    EXPECT_TRUE(RecordingQueue::log().empty());
    for (cmStep* s : {pending, idle, running}) s->_scale_across_step_data->timer.cancel();
}

TEST(ClusterChanges, AClusterComingUpIsExpectedToReportItsStepsAgainOrIsSentThem) {
    struct Case {
        const char* name;
        bool contacted;
        int step_state;
        ArrivalState before, after;
        bool timer;
    };
    const Case kCases[] = {
        {"in contact, an idle step it had", true, Step::IDLE, TIMEOUT, SENT, true},
        {"in contact, a pending step keeps its state", true, Step::PENDING, TIMEOUT, TIMEOUT, true},
        {"in contact, a step never sent there", true, Step::IDLE, NOT_SENT, NOT_SENT, false},
        {"no contact, an idle step is to be sent again", false, Step::IDLE, TIMEOUT, NOT_SENT, false},
        {"no contact, a pending step is left alone", false, Step::PENDING, TIMEOUT, TIMEOUT, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc("", clusters());
        Ref<QxMCluster> east = multicluster::clusterNamed(string("east"), "test");
        if (c.contacted) east->setFlags(east->flags() | QxMCluster::CONTACTED);
        cmStep* s = distributed(tc, "m1.1", c.step_state, c.before, RECEIVED);
        multicluster::markClusterUp(east.get());
        EXPECT_TRUE(east->flagIsSet(QxMCluster::UP));
        EXPECT_EQ(state_of(s, "east"), c.after);
        EXPECT_EQ(state_of(s, "west"), RECEIVED);
        EXPECT_EQ(s->_scale_across_step_data->timer.armed(), c.timer);
        s->_scale_across_step_data->timer.cancel();
    }
}

// A pass's one timer posts once. east's answer to the first order came;
// west's did not, and the timer ran out in that wait; the next order of
// the pass goes to both again: its wait ends at once with both TIMEOUT,
// where it used to wait for a post that never came.
TEST(ScaleAcrossWaits, AWaitAfterThePassTimerRanOutEndsAtOnce) {
    TestCluster tc("", clusters());
    cmStep* s = distributed(tc, "m1.1", Step::IDLE, RECEIVED, RECEIVED);
    ASSERT_NE(s, nullptr);
    ScaleAcrossStepData* d = s->_scale_across_step_data;
    Ref<QxMCluster> east = multicluster::clusterNamed(string("east"), "test");
    Ref<QxMCluster> west = multicluster::clusterNamed(string("west"), "test");
    ASSERT_EQ(d->timer.enable(1, &d->event), 1);
    d->ordering.wait();   // the first order's wait, ended by the timer
    ASSERT_FALSE(d->timer.armed());
    {
        WriteGuard g(s->_scale_across_lock, "test");
        d->ordering.state(east.get(), SENT);
        d->ordering.state(west.get(), SENT);
    }
    int taken = 0;
    ScaleAcrossCycle::collect(s, [&](MetaData*) { ++taken; });
    EXPECT_EQ(taken, 0);
    ReadGuard g(s->_scale_across_lock, "test");
    EXPECT_EQ(d->ordering.stateOf(east.get()), TIMEOUT);
    EXPECT_EQ(d->ordering.stateOf(west.get()), TIMEOUT);
}

// Both locals answered the cycle's synchronization and the step arrived
// on both: each gets one batch, the step's synchronize order and then the
// order for now and the request for the scheduling aid. Neither answers:
// both are TIMEOUT in the cycle's table and in the step's, so the pass does
// not wait for the orders as well.
TEST(ScaleAcrossWaits, TheFirstOrdersGoInTheBatchOfTheStepsSynchronization) {
    TestCluster tc("", clusters());
    QxCluster::thisCluster()->scale_across_timeout = 2;   // one second for the answers
    cmStep* s = distributed(tc, "m1.1", Step::IDLE, RECEIVED, RECEIVED);
    ASSERT_NE(s, nullptr);
    Ref<QxMCluster> east = multicluster::clusterNamed(string("east"), "test");
    Ref<QxMCluster> west = multicluster::clusterNamed(string("west"), "test");
    ProcessView* p = ProcessView::current();
    {
        WriteGuard g(p->scaleAcrossLock(), "test");
        p->cycleClusterStates().state(east.get(), RECEIVED);
        p->cycleClusterStates().state(west.get(), RECEIVED);
    }
    RecordingQueue::clear();
    Hard hard;
    MetaOrderForScheduling* now = ScaleAcrossCycle::forStep(s, new MetaOrderScheduleMaxSubStep);
    MetaOrderForScheduling* aid = ScaleAcrossCycle::forStep(s, ScaleAcrossMain::scheduling_aid_order(s));
    ScaleAcrossMain(hard).synchronizeWithLocalClusters(s, {now, aid});
    int batches = 0;
    for (const SentTransaction& t : tc.sent()) {
        auto* m = dynamic_cast<MetaOutboundTransaction*>(t.t);
        if (m == nullptr) continue;
        ++batches;
        SCOPED_TRACE(t.machine);
        auto* first = m->messages.list.first_link();
        ASSERT_TRUE(first && first->next);
        auto* sync = dynamic_cast<MetaOrderSynchronize*>(first->elem);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(std::string(sync->_step_id.c_str()), "m1.1.0");
        EXPECT_EQ(first->next->elem, now);
        ASSERT_NE(first->next->next, nullptr);
        EXPECT_EQ(first->next->next->elem, aid);
        EXPECT_EQ(first->next->next->next, nullptr);
    }
    EXPECT_EQ(batches, 2);
    now->rel_ref("test");
    aid->rel_ref("test");
    {
        ReadGuard g(p->scaleAcrossLock(), "test");
        EXPECT_EQ(p->cycleClusterStates().stateOf(east.get()), TIMEOUT);
        EXPECT_EQ(p->cycleClusterStates().stateOf(west.get()), TIMEOUT);
    }
    ReadGuard g(s->_scale_across_lock, "test");
    EXPECT_FALSE(s->_scale_across_step_data->ordering.clusters.empty());
    EXPECT_EQ(s->_scale_across_step_data->ordering.stateOf(east.get()), TIMEOUT);
    EXPECT_EQ(s->_scale_across_step_data->ordering.stateOf(west.get()), TIMEOUT);
}

// A distributed idle step on which the local owes the main cluster the
// answer to its synchronization.
cmStep* owing_synchronization(TestCluster& tc) {
    cmStep* s = distributed(tc, "m1.1", Step::IDLE, RECEIVED, RECEIVED);
    if (s == nullptr) return nullptr;
    ProcessView* p = ProcessView::current();
    WriteGuard g(p->scaleAcrossLock(), "test");
    p->synchronized() = true;
    p->synchronizeStepId() = s->id;
    p->synchronizeResponseDue() = true;
    return s;
}

// A synchronization on the step came after the local's dispatch thread
// last answered, and the step has no order yet: the local answers it before
// it waits for the step's orders (the main cluster sends none before the
// answer), here until the step's timer runs out.
TEST(ScaleAcrossWaits, ALocalAnswersAnOwedSynchronizationBeforeItWaitsForOrders) {
    TestCluster tc("", clusters());
    cmStep* s = owing_synchronization(tc);
    ASSERT_NE(s, nullptr);
    ProcessView* p = ProcessView::current();
    ScaleAcrossStepData* d = s->_scale_across_step_data;
    (void)d->timer.enable(200, &d->event);
    RecordingQueue::clear();
    Hard hard;
    {
        StepWriteGuard g(s, "test", __LINE__);
        ScaleAcrossLocal(hard).schedule_scale_across_step_local(s);
    }
    int answers = 0;
    for (const SentTransaction& t : tc.sent())
        if (auto* m = dynamic_cast<MetaOutboundTransaction*>(t.t))
            for (auto* l = m->messages.list.first_link(); l; l = l->next)
                answers += dynamic_cast<MetaResponseSynchronize*>(l->elem) != nullptr;
    EXPECT_EQ(answers, 1);
    WriteGuard g(p->scaleAcrossLock(), "test");
    EXPECT_FALSE(p->synchronizeResponseDue());
    EXPECT_FALSE(p->synchronized());   // the timer ran out: released
}

// The local owes the synchronization on the step and has the step's request
// for the scheduling aid at hand: one batch answers both, the synchronization
// at its head; then the step's timer runs out and the pass ends.
TEST(ScaleAcrossWaits, ALocalAnswersTheSynchronizationAtTheHeadOfTheStepsBatch) {
    TestCluster tc("", clusters());
    cmStep* s = owing_synchronization(tc);
    ASSERT_NE(s, nullptr);
    ProcessView* p = ProcessView::current();
    ScaleAcrossStepData* d = s->_scale_across_step_data;
    auto* aid = new MetaOrderSchedulingAid;
    aid->get_ref("test");
    {
        WriteGuard g(s->_scale_across_lock, "test");
        d->pushMetaData(aid);
    }
    aid->rel_ref("test");
    (void)d->timer.enable(200, &d->event);
    RecordingQueue::clear();
    Hard hard;
    // Made at the cycle's start, before any step's lock.
    (void)hard.plan().getClusterAvailabilityVSpace();
    {
        StepWriteGuard g(s, "test", __LINE__);
        ScaleAcrossLocal(hard).schedule_scale_across_step_local(s);
    }
    int batches = 0;
    for (const SentTransaction& t : tc.sent()) {
        auto* m = dynamic_cast<MetaOutboundTransaction*>(t.t);
        if (m == nullptr) continue;
        ++batches;
        auto* first = m->messages.list.first_link();
        ASSERT_TRUE(first && first->next);
        EXPECT_NE(dynamic_cast<MetaResponseSynchronize*>(first->elem), nullptr);
        auto* answer = dynamic_cast<MetaResponseForScheduling*>(first->next->elem);
        ASSERT_NE(answer, nullptr);
        EXPECT_NE(dynamic_cast<MetaResponseSchedulingAid*>(answer->_meta_data.get()), nullptr);
        EXPECT_EQ(first->next->next, nullptr);
    }
    EXPECT_EQ(batches, 1);
    ReadGuard g(p->scaleAcrossLock(), "test");
    EXPECT_FALSE(p->synchronizeResponseDue());
}

}  // namespace
