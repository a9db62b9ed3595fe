// A step's eligibility times sent to its schedd: a later one joins the JobEligible still waiting in the queue.
#include <gtest/gtest.h>

#include "TestCluster.h"
#include "cm/base/cmTransactions.h"
#include "cm/steps/cmStep.h"
#include "stream/TransactionNumbers.h"

namespace {

JobEligibleCommand* last_eligible() {
    JobEligibleCommand* last = nullptr;
    for (const SentTransaction& s : TestCluster::sent())
        if (s.number == kJobEligible) last = dynamic_cast<JobEligibleCommand*>(s.t);
    return last;
}

// Each re-entry of an idle step into the fast path queued one more JobEligible
// behind the ones still waiting, each a sync at the schedd: thousands per
// release. A waiting one now takes the later time; once it has left its
// queue, the next time goes in a new one.
TEST(EligibleFold, ALaterTimeJoinsTheOneStillWaiting) {
    TestCluster tc;
    auto* s = new cmStep;
    s->get_ref("test");
    s->id = "m1.7.0";
    s->schedd_machine = Ref<cmMachine>(tc.machine("m1"), "test");   // the step's own, given up with it
    const int before = TestCluster::sent_count(kJobEligible);

    EXPECT_EQ(s->eligible(100), 1);
    EXPECT_EQ(s->eligible(200), 1);
    EXPECT_EQ(TestCluster::sent_count(kJobEligible) - before, 1);
    JobEligibleCommand* waiting = last_eligible();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->when, 200);
    EXPECT_EQ(s->eligibility_time, 200);

    waiting->dequeued();   // its queue is done with it
    EXPECT_EQ(s->eligible(300), 1);
    EXPECT_EQ(TestCluster::sent_count(kJobEligible) - before, 2);
    EXPECT_EQ(waiting->when, 200);
    JobEligibleCommand* next = last_eligible();
    ASSERT_NE(next, waiting);
    EXPECT_EQ(next->when, 300);

    next->dequeued();
    s->rel_ref("test");
}

}  // namespace
