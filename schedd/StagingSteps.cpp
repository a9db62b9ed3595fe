// The order and the dependency texts of a job's data-staging steps.
#include "schedd/StagingSteps.h"

#include <vector>

#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace staging {

// Checks the order of the job's data-staging steps in one pass, then writes their dependency texts
// in a second. Returns an empty string on success, otherwise the reason; an error returns before
// any step is written, so the old values stay.
string set_dependencies(Job& job) {
    std::vector<Step*> steps;
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) steps.push_back(s);
    auto flags = [](Step* s) { return s->stepVars() ? s->stepVars()->flags : 0; };
    constexpr int kAny = SV_DSTG_INBOUND | SV_DSTG_OUTBOUND | SV_DEPENDS_ON_DSTG;
    Step* in = nullptr;
    Step* app = nullptr;
    Step* out = nullptr;
    for (size_t i = 0; i < steps.size(); ++i) {
        Step* s = steps[i];
        const int f = flags(s) & kAny;
        if (f == 0) continue;
        // The masked flags must be exactly one bit, so the branches below are exclusive.
        if (f != SV_DSTG_INBOUND && f != SV_DSTG_OUTBOUND && f != SV_DEPENDS_ON_DSTG)
            return string::format("step %s is marked as more than one kind of data-staging step", s->id.c_str());
        if (f == SV_DSTG_INBOUND) {
            // This also rejects a second inbound step, whose index cannot be 0.
            if (i != 0) return string::format("the inbound data-staging step %s is not the job's first step", s->id.c_str());
            in = s;
        } else if (f == SV_DEPENDS_ON_DSTG) {
            if (app) return "the job has more than one data-staging application step";
            // Index 1 after an inbound step, else 0; an unmarked step in between fails here.
            if (i != (in ? 1u : 0u)) return string::format("the application step %s does not follow the inbound step", s->id.c_str());
            app = s;
        } else {
            if (out) return "the job has more than one outbound data-staging step";
            if (!app || steps[i - 1] != app)
                return string::format("the outbound data-staging step %s does not follow the application step",
                                      s->id.c_str());
            out = s;
        }
    }
    if ((in || out) && !app) return "the job's data-staging steps have no application step";
    // Clears every step, unmarked ones too, so no text from an earlier call survives.
    for (Step* s : steps) {
        s->staging_dependency = 0;
        if (s->stepVars()) s->stepVars()->dstg_dependency = "";
    }
    if (app) {
        app->staging_dependency = 1;
        // stepVars() is non-null here: only a step that has it can carry the flag.
        if (in) app->stepVars()->dstg_dependency = in->id;
    }
    // With steps A, B, C as inbound, application and outbound, C gets "A B"; without A it gets
    // "B".
    if (out) out->stepVars()->dstg_dependency = in ? in->id + " " + app->id : app->id;
    return "";
}

}  // namespace staging
