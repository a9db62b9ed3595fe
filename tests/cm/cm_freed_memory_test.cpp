// The memory of departed jobs goes back to the system once enough jobs have left, through the schedd's reports and the cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cm/ProtoExchange.h"
#include "cm/process/cm.h"

using proto::ProtoCluster;
using proto::report;
using proto::run;

namespace {

// A job started, reported completed by its schedd, and out of the queues.
void run_job_to_its_end(ProtoCluster& tc, const std::string& job) {
    cm& p = tc.process();
    cmStep* s = tc.started(job);
    ASSERT_NE(s, nullptr);
    const int dispatch = s->dispatch_time;
    EXPECT_EQ(run<JobCompletedCommand>(10, tc.machine("m1"), report(job + ".0", {dispatch, 0})).first(), 1);
    p.processPendingWork();
    for (int i = 0; i < 500 && (p.inactivequeue.count() > 0 || p.jobpath.count() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(p.jobpath.count(), 0);
}

void cycle(cm& p) {
    p.Max_CM_cycle_delay = 0;
    p.postNegotiatorEvent();
    p.dispatchLoop(1);
}

}  // namespace

// Regression: the allocator kept what departed jobs had freed, so after a
// burst of queued jobs the negotiator stayed at its peak size for good.
TEST(CmFreedMemory, ReturnedAtTheCycleOnceEnoughJobsHaveLeft) {
    ProtoCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    cm& p = tc.process();
    p.freedMemory.jobs_per_return = 3;
    run_job_to_its_end(tc, "m1.1");
    run_job_to_its_end(tc, "m1.2");
    cycle(p);
    EXPECT_EQ(p.freedMemory.returns(), 0) << "two jobs are not enough";
    run_job_to_its_end(tc, "m1.3");
    cycle(p);
    EXPECT_EQ(p.freedMemory.returns(), 1);
    cycle(p);
    EXPECT_EQ(p.freedMemory.returns(), 1) << "a cycle with no departed job returns nothing";
}
