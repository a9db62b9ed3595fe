// Dispatch bookkeeping of the negotiator's step: job keys, wall-clock times, transactions, routing.
#include <gtest/gtest.h>

#include <climits>

#include "StepFixture.h"
#include "cm/multicluster/MetaData.h"
#include "cm/scheduler/Placement.h"
#include "log/Printer.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "stream/ArrayElement.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

using step_fixture::Negotiator;
using step_fixture::StepShape;

namespace {

class Dispatch : public Negotiator {};

// An order that is never sent; it counts its purges.
class QuietOrder : public OutboundTransAction {
public:
    explicit QuietOrder(int number) : OutboundTransAction(number, 1) {}
    void do_command() override {}
    // Replaces the base behaviour with a count, so a test can tell an order purged once from one
    // that was skipped or purged twice.
    void purge() override { purged++; }
    int purged = 0;
};

TEST(ExtendWallClockLimit, SaturatesAndRefusesLimitsAboveTheIntRange) {
    struct Case {
        const char* name;
        int64_t old_limit;
        int64_t seconds;
        int64_t expected;
    };
    // An old limit already above INT_MAX is refused with -1, while a sum that grows past it is
    // capped: 2147483000 + 1000 = 2147484000 becomes 2147483647. In the last case even a 64-bit
    // sum would overflow, so the cap has to be decided without relying on the plain addition.
    const Case kCases[] = {
        {"plain", 100, 50, 150},
        {"old above INT_MAX", 2147483648LL, 10, -1},
        {"sum above INT_MAX", 2147483000LL, 1000, INT_MAX},
        {"exactly INT_MAX", INT_MAX - 5, 5, INT_MAX},
        {"64-bit wrap", INT_MAX, INT64_MAX, INT_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extend_wall_clock_limit(c.old_limit, c.seconds), c.expected);
    }
}

TEST_F(Dispatch, ExpectedRemainingTimeByStateAndLimit) {
    struct Case {
        const char* name;
        int state;
        int64_t hard;
        int extra;
        int expected_end;
        int preempted_at;
        int expected;
    };
    // A running step is expected to hold its hard limit plus the extra seconds plus 5: 3600 + 120
    // + 5 = 3725. A preempted or resume-pending step counts from the moment it was preempted to
    // its expected end instead: 5000 - 4000 + 5 = 1005, and 5000 - 4990 + 10 + 5 = 25.
    const Case kCases[] = {
        {"running with a limit", Step::RUNNING, 3600, 0, 0, 0, 3605},
        {"extra seconds", Step::RUNNING, 3600, 120, 0, 0, 3725},
        {"preempted", Step::PREEMPTED, 3600, 0, 5000, 4000, 1005},
        {"resume pending", Step::RESUME_PENDING, 3600, 10, 5000, 4990, 25},
        // Unlimited is the largest time, not a step ending in 4 seconds.
        {"unlimited", Step::RUNNING, -1, 0, 0, 0, INT_MAX},
        {"unlimited with extra", Step::IDLE, -1, 120, 0, 0, INT_MAX},
        {"huge limit", Step::RUNNING, int64_t{1} << 40, 0, 0, 0, INT_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = looseStep("w.0");
        s->state = c.state;
        s->stepVars()->wall_clock_limit.hard = c.hard;
        s->extra_wallclock = c.extra;
        s->expected_end_time = c.expected_end;
        s->preempt_time = c.preempted_at;
        EXPECT_EQ(s->expectedWallClockRemaining(), c.expected);
        // The end is the given time plus the remaining time, except that INT_MAX stays INT_MAX:
        // adding 1000 to it would overflow.
        EXPECT_EQ(s->expectedEndTime(1000), c.expected == INT_MAX ? INT_MAX : 1000 + c.expected);
        s->rel_ref("test");
    }
}

// -1 is the job file's "unlimited"; zero seconds and a limit past the int
// range are limits. The time a running step is expected to hold follows.
TEST_F(Dispatch, WallClockLimitsAndTheOneTestForUnlimited) {
    struct Case {
        const char* name;
        int64_t hard;
        int64_t soft;
        bool hard_unlimited;
        bool soft_unlimited;
        int remaining;
    };
    // A remaining time of INT_MAX does not by itself mean unlimited. The hard limit of 2^40
    // seconds gives the same value through saturation, yet unlimitedWallClock must answer false
    // for it. Zero is a real limit and leaves just the 5 added seconds.
    const Case kCases[] = {
        {"both unlimited", -1, -1, true, true, INT_MAX},
        {"hard only", 3600, -1, false, true, 3605},
        {"soft only", -1, 600, true, false, INT_MAX},
        {"zero seconds is a limit", 0, 0, false, false, 5},
        {"past the int range", int64_t{1} << 40, INT_MAX, false, false, INT_MAX},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = looseStep("w.2");
        s->state = Step::RUNNING;
        s->stepVars()->wall_clock_limit.hard = c.hard;
        s->stepVars()->wall_clock_limit.soft = c.soft;
        EXPECT_EQ(s->hardWallClockLimit(), c.hard);
        EXPECT_EQ(s->softWallClockLimit(), c.soft);
        EXPECT_EQ(cmStep::unlimitedWallClock(s->hardWallClockLimit()), c.hard_unlimited);
        EXPECT_EQ(cmStep::unlimitedWallClock(s->softWallClockLimit()), c.soft_unlimited);
        EXPECT_EQ(s->expectedWallClockRemaining(), c.remaining);
        s->rel_ref("test");
    }
}

TEST_F(Dispatch, EndTimeAdjustmentsSaturate) {
    cmStep* s = looseStep("w.1");
    // 2147483640 + 10 is 3 above the largest int, so the end time must stop at INT_MAX instead of
    // turning negative.
    s->expected_end_time = 2147483640;
    s->adj_expected_end_time(10);
    EXPECT_EQ(s->expected_end_time, INT_MAX);
    s->soft_limit_end_time = 100;
    s->adj_soft_limit_end_time(50);
    EXPECT_EQ(s->soft_limit_end_time, 150);
    // Both operands are close to or at INT_MAX here, so the sum is nearly twice the range and must
    // still stop at INT_MAX.
    s->soft_limit_end_time = INT_MAX - 1;
    s->adj_soft_limit_end_time(INT_MAX);
    EXPECT_EQ(s->soft_limit_end_time, INT_MAX);
    s->rel_ref("test");
}

TEST_F(Dispatch, JobKeysOfPlainScaleAcrossAndDistributedSteps) {
    struct Case {
        const char* name;
        int vars_flags;
        int reserved;   // keys taken before, so the step gets this one
        int stored;
        const char* trace;
    };
    // A scale-across step stores its key shifted left by 16 bits: 5 becomes 327680. Key 40000
    // becomes 2621440000, which as an int is negative, so a test for "no key" has to compare with
    // -1 and not look for values below zero. A distributed step takes no key and keeps -1.
    const Case kCases[] = {
        {"plain", 0, 0, 0, "Job Key 0 assigned"},
        {"scale-across key 5", cmStep::VARS_SCALE_ACROSS, 5, 5 << 16, "Adjusted Job Key 50000 assigned"},
        // A key of 32768 or more stays apart from "no key" and shifts back whole.
        {"scale-across key 40000", cmStep::VARS_SCALE_ACROSS, 40000, static_cast<int>(40000u << 16), "Adjusted Job Key"},
        {"distributed", cmStep::VARS_DISTRIBUTED, 0, -1, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        install(step_fixture::kClusterText);
        cmStep* filler = looseStep("fill.0");
        // The filler takes keys 0 to reserved - 1, so the next free key, the one the tested step
        // receives, is c.reserved itself.
        for (int i = 0; i < c.reserved; i++) cm_->recordJobKey(filler, i);
        cmStep* s = looseStep("k.0");
        s->stepVars()->flags = c.vars_flags;
        ScopedLogCapture cap(0x28000, 0);
        s->dispatched(500);
        EXPECT_EQ(s->dispatch_time, 500);
        EXPECT_EQ(s->last_dispatch_time, 500);
        EXPECT_EQ(s->job_key, c.stored);
        if (c.trace) {
            EXPECT_NE(cap.text().find(c.trace), std::string::npos) << cap.text();
        }
        if (c.stored != -1) {
            // For scale-across steps the expected value is the unshifted key, not c.stored >> 16:
            // an arithmetic shift of the negative value stored for 40000 would give -25536. The
            // plain case has 0 either way.
            EXPECT_EQ(s->adjustedJobKey(), c.vars_flags ? c.reserved : (c.stored >> 16));
            EXPECT_NE(s->accounting_key, 0);
            EXPECT_TRUE(cm_->jobKeys.in_use(c.reserved));
        }
        // A dispatch time of zero ends the dispatch: the key goes back to the pool and job_key
        // returns to -1. last_dispatch_time keeps 500, as it records when the step last ran.
        s->dispatched(0);
        EXPECT_EQ(s->job_key, -1);
        EXPECT_EQ(s->dispatch_time, 0);
        EXPECT_EQ(s->last_dispatch_time, 500);
        EXPECT_FALSE(cm_->jobKeys.in_use(c.reserved));
        s->rel_ref("test");
        // The filler's keys are recorded one by one and must be returned the same way, while the
        // filler still exists.
        for (int i = 0; i < c.reserved; i++) cm_->returnJobKey(filler, i);
        filler->rel_ref("test");
    }
}

TEST_F(Dispatch, DispatchedZeroWithoutAKeyChangesOnlyTheDispatchTime) {
    cmStep* s = looseStep("k.2");
    // Two different nonzero values, so the checks can tell the cleared field from the one that
    // must survive.
    s->dispatch_time = 77;
    s->last_dispatch_time = 66;
    ScopedLogCapture cap(0x28000, 0);
    s->dispatched(0);
    EXPECT_EQ(s->dispatch_time, 0);
    EXPECT_EQ(s->last_dispatch_time, 66);
    EXPECT_EQ(s->job_key, -1);
    // With job_key at -1 there is no key to give back, so nothing may be logged about one.
    EXPECT_EQ(cap.text(), "");
    s->rel_ref("test");
}

TEST_F(Dispatch, DestroyingAStepReturnsItsKey) {
    cmStep* s = looseStep("k.3");
    s->dispatched(10);
    // Copied out because the step is gone after the release below and its fields can no longer be
    // read.
    int key = s->job_key;
    ASSERT_GE(key, 0);
    EXPECT_TRUE(cm_->jobKeys.in_use(key));
    s->rel_ref("test");   // the last reference
    EXPECT_FALSE(cm_->jobKeys.in_use(key));
}

TEST_F(Dispatch, ActiveTransactionsHoldOneReferenceEach) {
    cmStep* s = looseStep("t.0");
    auto* t = new QuietOrder(235);
    // The test's own reference keeps the order alive after the step lets go of it, so its purge
    // count can still be read.
    t->get_ref("test");
    s->enqueued(t);
    EXPECT_EQ(s->activeTransactionCount(), 1);
    auto* other = new QuietOrder(133);
    other->get_ref("test");
    // An order that is not listed must not lose a reference either. The test holds the only one to
    // this order, so a stray release would free it before it is enqueued below.
    s->dequeued(other);   // not listed: nothing changes
    EXPECT_EQ(s->activeTransactionCount(), 1);
    s->dequeued(t);
    EXPECT_EQ(s->activeTransactionCount(), 0);
    s->enqueued(t);
    s->enqueued(other);
    // Purging calls purge() once on each listed order, empties the list and drops the step's
    // references. The order that was dequeued and listed again counts as one entry.
    s->purgeTransActions();
    EXPECT_EQ(s->activeTransactionCount(), 0);
    EXPECT_EQ(t->purged, 1);
    EXPECT_EQ(other->purged, 1);
    // Only the test's own references are left: these releases free them.
    EXPECT_EQ(t->rel_ref("test"), 0);
    EXPECT_EQ(other->rel_ref("test"), 0);
    s->rel_ref("test");
}

// The step counts its start placement through the scheduler and its waiting
// scale-across messages through the multicluster: its end gives both back.
TEST_F(Dispatch, AStepsEndGivesBackItsStartPlacementAndWaitingMessages) {
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    auto* msg = new MetaData;
    msg->get_ref("test");
    cmStep* s = looseStep("held.0");
    s->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
    // A new step has no scale-across data, so it must be created before anything can be pushed to
    // it.
    s->initializeScaleAcrossStepData();
    // This form of Ref takes a reference of its own beside the test's, hence the count of 2
    // checked below.
    s->start_accumulator = Ref<Accumulator, AccumulatorCounts>(acc, "test");
    {
        // The message list is changed under the step's scale-across lock. The block ends before
        // the last release of the step, so the lock is not held when the step that contains it is
        // destroyed.
        WriteGuard g(s->_scale_across_lock, "test");
        s->_scale_across_step_data->pushMetaData(msg);
    }
    EXPECT_EQ(acc->display_ref(), 2);
    EXPECT_EQ(msg->display_ref(), 2);
    // Destroying the step must release both objects, leaving one reference each for the test to
    // drop to 0.
    s->rel_ref("test");   // the last reference
    EXPECT_EQ(acc->rel_ref("test"), 0);
    EXPECT_EQ(msg->rel_ref("test"), 0);
}

TEST_F(Dispatch, FetchServesTheStepsOwnSpecificationsAndVariables) {
    cmStep* s = looseStep("f.0");
    EXPECT_EQ(s->qdate, -1);
    struct Case {
        const char* name;
        int expected;
    };
    // Names are matched without regard to case, as the paired spellings show. The values are those
    // of a new step: -1 for the queue date and 0 for the others.
    const Case kCases[] = {
        {"QDate", -1},           {"qdate", -1},          {"groupqueuedjobs", 0}, {"GROUPQUEUEDJOBS", 0},
        {"UserUsedZbShares", 0}, {"JobIsTorrix", 0},     {"UserHoldTime", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Element* e = s->fetch(c.name);
        ASSERT_NE(e, nullptr);
        // Starts at a value that no case expects, so a conversion that writes nothing cannot pass
        // for a 0.
        int v = 99;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, c.expected);
        // The caller has to deallocate the element that fetch returns.
        e->deallocate();
    }
    // The variable is read when fetch is called: a change to the member shows in the next element.
    s->GroupQueuedJobs = 4;
    Element* e = s->fetch("GroupQueuedJobs");
    int v = 0;
    e->to_int(v);
    EXPECT_EQ(v, 4);
    e->deallocate();

    Element* waits = s->fetch(static_cast<QX_Specification>(cmStep::kPreemptWaitListSpec));
    ASSERT_NE(waits, nullptr);
    EXPECT_EQ(waits->type(), QX_ARRAY);
    waits->deallocate();
    s->rel_ref("test");
}

TEST_F(Dispatch, InsertOfTheLastDispatchTimeAndScaleAcrossTotals) {
    cmStep* s = looseStep("i.0");
    s->last_dispatch_time = 40;
    // Zero is accepted, with a return of 1, but does not overwrite a known last dispatch time. The
    // 90 inserted next does replace the 40.
    EXPECT_EQ(s->insert(static_cast<QX_Specification>(cmStep::kLastDispatchTime), Element::allocate_int(0)), 1);
    EXPECT_EQ(s->last_dispatch_time, 40);
    EXPECT_EQ(s->insert(static_cast<QX_Specification>(cmStep::kLastDispatchTime), Element::allocate_int(90)), 1);
    EXPECT_EQ(s->last_dispatch_time, 90);

    EXPECT_EQ(s->_scale_across_step_data, nullptr);
    // The first scale-across total creates the data object. The node total that follows is stored
    // in the same object beside the tasks.
    EXPECT_EQ(s->insert(static_cast<QX_Specification>(cmStep::kScaleAcrossTasks), Element::allocate_int(12)), 1);
    ASSERT_NE(s->_scale_across_step_data, nullptr);
    EXPECT_EQ(s->_scale_across_step_data->sync_tasks, 12);
    EXPECT_EQ(s->insert(static_cast<QX_Specification>(cmStep::kScaleAcrossNodes), Element::allocate_int(3)), 1);
    EXPECT_EQ(s->_scale_across_step_data->sync_nodes, 3);
    s->rel_ref("test");
}

// What the step writes on a stream of route flag `flag`.
std::vector<uint8_t> encoded(Step* s, int flag) {
    MemoryFileDesc fd;
    QxStream out(&fd);
    out.encode();
    out.route_flag = flag;
    // The record is ended only after the whole step has been encoded, and the bytes are read back
    // after that.
    EXPECT_TRUE(s->encode(out));
    out.endofrecord(1);
    return fd.output();
}

// The encode of a step outside a query reply writes just what the base writes.
TEST_F(Dispatch, EncodeOutsideAQueryAddsNothing) {
    cmStep* s = looseStep("e.0");
    s->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
    // A base-class step with the same id and flags serves as the reference: whatever cmStep adds
    // to the stream would make the two byte strings differ.
    Step* plain = new Step;
    plain->get_ref("test");
    plain->id = "e.0";
    plain->stepVars()->flags = s->stepVars()->flags;
    EXPECT_EQ(encoded(s, 0x12345), encoded(plain, 0x12345));
    // A query reply on a cluster without a multicluster adds nothing either.
    EXPECT_EQ(encoded(s, cmStep::kQueryRouteFlag), encoded(plain, cmStep::kQueryRouteFlag));
    plain->rel_ref("test");
    s->rel_ref("test");
}

// The end of a run clears the dispatch time; a query client still learns
// when an ended step last ran, and no other peer is told that time.
TEST_F(Dispatch, AQueryOfAnEndedStepCarriesItsLastDispatchTime) {
    struct Case {
        const char* name;
        int flag, state, dispatch_time, written;
    };
    // The last column is the dispatch time expected on the stream. An ended step with no dispatch
    // time sends its last one, 50, but only to a query. An idle step has not ended and sends 0,
    // and a running step sends its current 60, not the older 50.
    const Case kCases[] = {
        {"completed, to qxq", cmStep::kQueryRouteFlag, Step::COMPLETED, 0, 50},
        {"removed, to a query through the schedd", 0x31000000 | kQueryJobSchedd, Step::REMOVED, 0, 50},
        {"completed, to the schedd", cmStep::kSendAllRouteFlag, Step::COMPLETED, 0, 0},
        {"back to idle after a vacate", cmStep::kQueryRouteFlag, Step::IDLE, 0, 0},
        {"running again", cmStep::kQueryRouteFlag, Step::RUNNING, 60, 60},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = looseStep("d.0");
        s->state = c.state;
        s->dispatch_time = c.dispatch_time;
        s->last_dispatch_time = 50;
        Step* plain = new Step;
        plain->get_ref("test");
        plain->id = "d.0";
        plain->state = c.state;
        // The reference step carries the expected value as its real dispatch time, so equal bytes
        // show that the substitute goes out in the ordinary field and not as an extra one.
        plain->dispatch_time = c.written;
        EXPECT_EQ(encoded(s, c.flag), encoded(plain, c.flag));
        // The substitution is for the stream alone: encoding must leave the step's own dispatch
        // time as it was.
        EXPECT_EQ(s->dispatch_time, c.dispatch_time);
        plain->rel_ref("test");
        s->rel_ref("test");
    }
}

// On the scale-across main cluster a query reply carries the clusters in
// which the step arrived, as field 40120; none arrived: nothing extra.
TEST_F(Dispatch, EncodeForAQueryOnTheMainClusterAddsTheArrivedClusters) {
    auto* here = new QxCluster;
    here->get_ref("test");
    auto* main_mc = new QxMCluster;
    main_mc->get_ref("test");
    main_mc->name = "main";
    main_mc->setFlags(0x1);
    here->setMCluster(main_mc);
    // This setting is shared by the whole process, so it must be taken back before the test ends.
    QxCluster::setThisCluster(here);
    auto* remote = new QxMCluster;
    remote->get_ref("test");
    remote->name = "east";

    // Sizes are enough here: the question is whether the reply grows, not how the added field is
    // laid out.
    auto size_of = [](Step* s) {
        MemoryFileDesc fd;
        QxStream out(&fd);
        out.encode();
        out.route_flag = cmStep::kQueryRouteFlag;
        EXPECT_TRUE(s->encode(out));
        out.endofrecord(1);
        return fd.output().size();
    };
    cmStep* s = looseStep("sa.0");
    s->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    {
        WriteGuard g(s->_scale_across_lock, "test");
        // The cluster starts as SENT, which does not count as arrived, so the first comparison
        // expects equal sizes. Changing the same entry to RECEIVED is the only difference before
        // the second one.
        s->_scale_across_step_data->addCluster(remote, ScaleAcross::SENT);
    }
    Step* plain = new Step;
    plain->get_ref("test");
    plain->id = "sa.0";
    plain->stepVars()->flags = s->stepVars()->flags;
    EXPECT_EQ(size_of(s), size_of(plain));
    s->_scale_across_step_data->arrival.clusters[0]->state = ScaleAcross::RECEIVED;
    EXPECT_GT(size_of(s), size_of(plain));
    EXPECT_EQ(s->clusters.count(), 0);   // the step's own list is left alone

    // Cleared before the clusters are released, so that no later test finds this one's cluster as
    // the current one.
    QxCluster::setThisCluster(nullptr);
    plain->rel_ref("test");
    s->rel_ref("test");
    remote->rel_ref("test");
    main_mc->rel_ref("test");
    here->rel_ref("test");
}

TEST_F(Dispatch, ASendAllDecodeRecordsTheSchedulersStates) {
    cmStep* s = looseStep("v.0");
    s->state = Step::RUNNING;
    // Differs from the actual state, so the check can tell whether verify_content copied the state
    // or left the reported one alone.
    s->reported_state = Step::IDLE;
    s->verify_content();
    EXPECT_EQ(s->reported_state, Step::IDLE);
    // The route flag being served is static, so it is set just around the one call and put back to
    // 0 before the checks. Otherwise later tests would run as if they were decoding the same
    // transfer.
    cmStep::setServingRouteFlag(cmStep::kSendAllRouteFlag);
    ScopedLogCapture cap(D_ALWAYS, 0);
    s->verify_content();
    cmStep::setServingRouteFlag(0);
    EXPECT_EQ(s->reported_state, Step::RUNNING);
    EXPECT_NE(cap.text().find(string::format("QX: Step v.0: %s from Schedd\n", Step::stateName(Step::RUNNING)).c_str()),
              std::string::npos)
        << cap.text();
    s->rel_ref("test");
}

TEST_F(Dispatch, SchedulableOnlyWhenIdleOrPreemptedAndNotStarting) {
    struct Case {
        const char* name;
        int state;
        int starting;
        int expected;
    };
    // Both conditions must hold: a nonzero starting mark rules out even an idle or preempted step,
    // and a running step is refused without the mark.
    const Case kCases[] = {
        {"idle", Step::IDLE, 0, 1},       {"preempted", Step::PREEMPTED, 0, 1},
        {"preempted starting", Step::PREEMPTED, 1, 0}, {"idle starting", Step::IDLE, 1, 0},
        {"running", Step::RUNNING, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = looseStep("q.0");
        s->state = c.state;
        s->starting = c.starting;
        EXPECT_EQ(s->isSchedulable(), c.expected);
        s->rel_ref("test");
    }
}

}  // namespace
