// The memory of departed jobs goes back to the system once enough jobs have left or the last has, through the schedd's reports and the cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/StartdReport.h"
#include "cm/process/cm.h"
#include "job/machine/QxMachine.h"
#include "stream/Element.h"

using proto::ProtoCluster;
using proto::record;
using proto::report;
using proto::run;

namespace {

// A job started, reported completed by its schedd, and out of the queues.
void run_job_to_its_end(ProtoCluster& tc, const std::string& job, int jobs_left) {
    cm& p = tc.process();
    cmStep* s = tc.started(job);
    ASSERT_NE(s, nullptr);
    const int dispatch = s->dispatch_time;
    EXPECT_EQ(run<JobCompletedCommand>(10, tc.machine("m1"), report(job + ".0", {dispatch, 0})).first(), 1);
    p.processPendingWork();
    for (int i = 0; i < 500 && (p.inactivequeue.count() > 0 || p.jobpath.count() > jobs_left); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(p.jobpath.count(), jobs_left);
}

// The startd's report of `name` listing the steps it runs.
std::vector<uint8_t> listing(const char* name, std::vector<const char*> steps) {
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.cpus = 4;
        for (const char* id : steps) m.append_step(id);
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

void cycle(cm& p) {
    p.Max_CM_cycle_delay = 0;
    p.postNegotiatorEvent();
    p.dispatchLoop(1);
}

}  // namespace

// Regression: the allocator kept what departed jobs had freed, so after a
// burst of queued jobs the negotiator stayed at its peak size for good.
TEST(CmFreedMemory, ReturnedOnceEnoughJobsHaveLeftOrTheLastHas) {
    constexpr int64_t kHour = 3600 * 1000;
    struct Case {
        const char* name;
        int per_return;
        int64_t spacing_ms;
        bool one_stays;            // a job that does not end stays known
        std::vector<int> returns;  // after each job's end and the next cycle
    };
    const Case cases[] = {
        {"a count of departed jobs, others still known", 3, 0, true, {0, 0, 1, 1, 1, 2}},
        {"the last job gone", 1000, 0, false, {1, 2}},
        {"the last job gone soon after a return", 1000, kHour, false, {1, 1, 1}},
        {"a count of departed jobs even soon after a return", 2, kHour, false, {1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
        cm& p = tc.process();
        p.freedMemory.jobs_per_return = c.per_return;
        p.freedMemory.min_spacing_ms = c.spacing_ms;
        if (c.one_stays) tc.submit("m1.100", {StepSpec{}});
        const int left = c.one_stays ? 1 : 0;
        for (size_t i = 0; i < c.returns.size(); ++i) {
            run_job_to_its_end(tc, "m1." + std::to_string(i + 1), left);
            cycle(p);
            EXPECT_EQ(p.freedMemory.returns(), c.returns[i]) << "after job " << i + 1;
        }
        cycle(p);
        EXPECT_EQ(p.freedMemory.returns(), c.returns.back()) << "a cycle with no departed job returns nothing";
    }
}

// Jobs that left while a return was too recent are not forgotten: their
// memory goes back at a later cycle once the spacing has passed.
TEST(CmFreedMemory, JobsHeldBackByTheSpacingAreReturnedLater) {
    ProtoCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    cm& p = tc.process();
    p.freedMemory.jobs_per_return = 1000;
    p.freedMemory.min_spacing_ms = 3600 * 1000;
    run_job_to_its_end(tc, "m1.1", 0);
    cycle(p);
    ASSERT_EQ(p.freedMemory.returns(), 1);
    run_job_to_its_end(tc, "m1.2", 0);
    cycle(p);
    ASSERT_EQ(p.freedMemory.returns(), 1);
    p.freedMemory.min_spacing_ms = 0;
    cycle(p);
    EXPECT_EQ(p.freedMemory.returns(), 2);
}

// Regression: a machine's step indexes and the list of steps its startd
// reported kept the storage their steps had made once every step had gone.
// Made while jobs came and went, it pinned pages of the jobs' memory.
TEST(CmFreedMemory, AMachineGoneIdleKeepsNoStorageForItsSteps) {
    ProtoCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    cm& p = tc.process();
    cmMachine* m2 = tc.machine("m2");
    struct Case {
        const char* name;
        size_t (*storage)(const cmMachine&);
    };
    const Case cases[] = {
        // An index's nodes (its depth) and the room of its own path.
        {"running steps",
         [](const cmMachine& m) -> size_t {
             return static_cast<size_t>(m.running_steps.tree.depth() + m.running_steps.path.path_vector.getCapacity());
         }},
        {"machine steps",
         [](const cmMachine& m) -> size_t {
             return static_cast<size_t>(m.machine_steps.tree.depth() + m.machine_steps.path.path_vector.getCapacity());
         }},
        {"steps the startd listed", [](const cmMachine& m) { return m.startd_steps.capacity(); }},
    };
    cmStep* s = tc.started("m1.1", {"m2"});
    ASSERT_NE(s, nullptr);
    const int dispatch = s->dispatch_time;
    run<JobStartedCommand>(9, tc.machine("m1"), report("m1.1.0", {dispatch}));
    p.processPendingWork();
    run<StartdInfoInboundTransaction>(20, m2, listing("m2", {"m1.1.0"}));
    for (const Case& c : cases) EXPECT_GT(c.storage(*m2), 0u) << c.name << " while the step runs";

    EXPECT_EQ(run<JobCompletedCommand>(10, tc.machine("m1"), report("m1.1.0", {dispatch, 0})).first(), 1);
    p.processPendingWork();
    run<StartdInfoInboundTransaction>(20, m2, listing("m2", {}));
    for (const Case& c : cases) EXPECT_EQ(c.storage(*m2), 0u) << c.name << " after the step has gone";
}
