// Data staging in the negotiator: which staging-job steps the queues admit, dependency texts, and where a recomputed window starts.
#include <gtest/gtest.h>

#include "cm/BackfillFixture.h"
#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/scheduler/staging/SchedWindow.h"
#include "job/step/StepVars.h"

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
    Vector<cmJob*> got(0, 5);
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

}  // namespace
