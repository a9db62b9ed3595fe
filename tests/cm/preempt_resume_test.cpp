// The default scheduler's resume of a user-preempted step: suspended and resumed through the request, the schedd's reports and real cycles.
#include <gtest/gtest.h>

#include "JobListFixture.h"
#include "cm/ProtoExchange.h"
#include "cm/SchedCluster.h"
#include "cm/protocol/StepReports.h"
#include "cm/requests/PreemptRequest.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"

namespace {

constexpr int kPreempt = 95, kResumeOrder = 96;

JobListParms preempt_request(const char* step, int type) {
    JobListParms p = JobListCluster::parms(kPreempt, type);
    p.value = 0;
    p.steps = {step};
    return p;
}

}  // namespace

// bob's m1.1.0 runs on m2; bob suspends it and, once the schedd reports it
// preempted, resumes it. While it was suspended another step may have taken
// its class initiator, the machine's starter or the cluster's one licence,
// which the suspension gave back: the resume then waits for that step to
// end, and the cycles in between leave the step Preempted.
TEST(PreemptResume, AUserResumedStepTakesItsMachineBackWhenThereIsRoom) {
    struct Case {
        const char* name;
        int class_initiators;
        int machine_starters;   // 0: as configured
        bool other_step_starts_meanwhile;
        bool licence = false;   // both steps ask for the one licence
    };
    const Case cases[] = {
        {"room left", 4, 0, false},
        {"initiator taken", 1, 0, true},
        {"starter taken, initiators left", 4, 1, true},
        {"licence taken", 4, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc(c.licence ? "FLOATING_RESOURCES = License(1)\n" : "");
        auto licence = [&](Step* st) {
            if (c.licence) st->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("License", 1));
        };
        QxResource* licences = QxCluster::thisCluster()->floating_resources.find("License");
        tc.ready({"m2"});
        cmMachine* m2 = tc.machine("m2");
        tc.runclass("m2")->max_initiators = c.class_initiators;
        if (c.machine_starters > 0) {
            m2->max_starters = c.machine_starters;
            m2->dstg_max_starters = 0;
        }
        tc.submitShaped("m1.1", {}, "bob", [&](Step* st) {
            st->state = Step::RUNNING;
            st->dispatch_time = 1000;
            st->nodes.at(0)->machines.append(new NodeMachineUsage("m2", 1));
            st->machine_names.insert("m2");
            licence(st);
        });
        cmStep* s = tc.step("m1.1.0");
        const int running_tasks = m2->tasks_running.getReal();
        ASSERT_EQ(JobListCluster::run<PreemptJobInboundTransaction>(preempt_request("m1.1.0", 0), "bob").value, 1);
        proto::run<JobPreemptedInboundTransaction>(98, tc.machine("m1"), proto::report("m1.1.0", {}));
        tc.process().processPendingWork();
        ASSERT_EQ(s->state, Step::PREEMPTED);
        if (licences) {
            EXPECT_EQ(licences->used, 0) << "the suspension gave the licence back";
        }

        cmStep* other = nullptr;
        if (c.other_step_starts_meanwhile) {
            tc.submitShaped("m1.2", {}, "bob", licence);
            tc.cycle();
            other = tc.step("m1.2.0");
            ASSERT_EQ(other->state, Step::PENDING);
        }
        ASSERT_EQ(JobListCluster::run<PreemptJobInboundTransaction>(preempt_request("m1.1.0", 1), "bob").value, 1);
        ASSERT_EQ(tc.process().systempreemptedpath.count(), 1);
        tc.cycle();
        if (other) {
            EXPECT_EQ(s->state, Step::PREEMPTED);
            EXPECT_EQ(TestCluster::sent_count(kResumeOrder), 0);
            tc.cycle();
            EXPECT_EQ(s->state, Step::PREEMPTED);
            proto::run<JobStartedCommand>(9, tc.machine("m1"), proto::report("m1.2.0", {other->dispatch_time}));
            proto::run<JobCompletedCommand>(10, tc.machine("m1"), proto::report("m1.2.0", {other->dispatch_time, 0}));
            tc.process().processPendingWork();
            ASSERT_EQ(other->state, Step::COMPLETED);
            tc.cycle();
        }
        EXPECT_EQ(s->state, Step::RESUME_PENDING);
        EXPECT_EQ(TestCluster::sent_count(kResumeOrder), 1);
        EXPECT_EQ(tc.process().systempreemptedpath.count(), 0);
        EXPECT_EQ(m2->tasks_running.getReal(), running_tasks);
        EXPECT_EQ(tc.runclass("m2")->count.getReal(), 1);
        if (licences) {
            EXPECT_EQ(licences->bookedFor(s->id), 1) << "the resume took the licence again";
        }
        const std::string h = s->preemption_history.c_str();
        EXPECT_NE(h.find("\nR#"), std::string::npos) << h;
    }
}
