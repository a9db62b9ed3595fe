// The schedd's check of a job's data-staging steps and the dependency texts it writes for them.
#include "schedd/StagingSteps.h"

#include <gtest/gtest.h>

#include <vector>

#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace {

// These are bits in a step's flags, so one step can carry two of them, as the last case does with
// kIn | kOut; 0 is a step with no staging role.
constexpr int kIn = SV_DSTG_INBOUND, kApp = SV_DEPENDS_ON_DSTG, kOut = SV_DSTG_OUTBOUND;

// One call to set_dependencies both checks the order of the steps and fills in their dependency
// fields, so each case looks at the returned text first and then at the steps.
TEST(StagingSteps, OrderIsCheckedAndTextsAreTheSchedds) {
    register_model_allocators();
    struct Case {
        const char* name;
        std::vector<int> flags;   // per step, ids h.7.0, h.7.1, ...
        const char* refusal;      // empty: accepted
        // One entry per step of an accepted job, naming the staging steps before it: with kIn,
        // kApp, kOut the application gets "h.7.0" and the outbound step "h.7.0 h.7.1". Refused
        // cases leave it empty, so nothing is claimed about their steps.
        std::vector<const char*> texts;
    };
    const Case kCases[] = {
        {"inbound, application, outbound, a later step", {kIn, kApp, kOut, 0}, "",
         {"", "h.7.0", "h.7.0 h.7.1", ""}},
        {"application and outbound", {kApp, kOut}, "", {"", "h.7.0"}},
        {"inbound and application", {kIn, kApp}, "", {"", "h.7.0"}},
        {"no staging", {0, 0}, "", {"", ""}},
        {"inbound not first", {0, kIn, kApp}, "the inbound data-staging step h.7.1 is not the job's first step", {}},
        {"outbound away from the application", {kIn, kApp, 0, kOut},
         "the outbound data-staging step h.7.3 does not follow the application step", {}},
        {"two application steps", {kIn, kApp, kApp}, "the job has more than one data-staging application step", {}},
        {"staging without an application", {kIn, 0}, "the job's data-staging steps have no application step", {}},
        {"two kinds on one step", {kIn | kOut, kApp}, "step h.7.0 is marked as more than one kind of data-staging step",
         {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Job* job = Job::allocate();
        job->get_ref("test");
        std::vector<Step*> steps;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            Step* s = Step::allocate();
            s->id = string::format("h.7.%d", static_cast<int>(i));
            s->stepVars()->flags = c.flags[i];
            // What a submitter wrote is not kept.
            s->stepVars()->dstg_dependency = "other.1.0";
            // Neither value expected below is 5, so an accepted step passes only if
            // set_dependencies wrote this field, on plain steps as well.
            s->staging_dependency = 5;
            job->addStep(s);
            steps.push_back(s);
        }
        EXPECT_STREQ(staging::set_dependencies(*job).c_str(), c.refusal);
        // Bounded by texts, not by flags, so for a refused job the loop does not run.
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_STREQ(steps[i]->stepVars()->dstg_dependency.c_str(), c.texts[i]) << i;
            // The application step alone is marked 1; an outbound step stays 0 even though it has
            // a dependency text.
            EXPECT_EQ(steps[i]->staging_dependency, c.flags[i] == kApp ? 1 : 0) << i;
        }
        job->rel_ref("test");
    }
}

}  // namespace
