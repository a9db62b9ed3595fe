// Ended jobs kept for a resend until their end reports reached the negotiator.
#include "schedd/UnreportedEnds.h"

#include "job/step/Job.h"
#include "job/step/Step.h"
#include "stream/Element.h"
#include "stream/QxStream.h"

namespace {
const char* const kLabel = "UnreportedEnds";
}

UnreportedEnds::~UnreportedEnds() {
    for (auto& [id, job] : jobs_) job->rel_ref(kLabel);
}

void UnreportedEnds::made(const std::string& step) {
    std::lock_guard<std::mutex> g(mu_);
    // A count, not a flag: with two reports made for a step, the first gone() leaves 1 and the job
    // stays.
    ++owed_[step];
}

void UnreportedEnds::gone(const std::string& step) {
    std::lock_guard<std::mutex> g(mu_);
    auto o = owed_.find(step);
    if (o == owed_.end()) return;
    if (--o->second > 0) return;
    // Erased before owed() looks, or this step would itself keep the job.
    owed_.erase(o);
    // Step ids are "<job id>.<n>".
    const size_t dot = step.rfind('.');
    // Step "h.12.0" belongs to job "h.12"; an id without a dot is looked up as it is.
    auto j = jobs_.find(dot == std::string::npos ? step : step.substr(0, dot));
    if (j == jobs_.end() || owed(*j->second)) return;
    j->second->rel_ref(kLabel);
    jobs_.erase(j);
}

void UnreportedEnds::keep(Job& job) {
    std::lock_guard<std::mutex> g(mu_);
    // A job already kept takes no second reference, since one is released per entry.
    if (!owed(job) || jobs_.count(job.id.c_str())) return;
    job.get_ref(kLabel);
    jobs_[job.id.c_str()] = &job;
}

int UnreportedEnds::route(QxStream& s, bool with_maps) {
    // Held throughout, so that gone() cannot release a job while it is being encoded.
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, job] : jobs_) {
        if (!Element::route_encode(s, job)) return 0;
        int none = 0;
        if (with_maps && (!s.route(none) || !s.route(none))) return 0;
    }
    return 1;
}

// The caller holds mu_, which is not recursive, so it must not be locked here.
bool UnreportedEnds::owed(Job& job) {
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        if (owed_.count(s->id.c_str())) return true;
    return false;
}
