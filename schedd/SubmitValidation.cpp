// The schedd's check of a submission, on the checks the job command file's reader shares.
#include "schedd/SubmitValidation.h"

#include <memory>
#include <mutex>
#include <set>

#include "api/ClassLimits.h"
#include "api/SubmissionCheck.h"
#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "job/step/Job.h"

namespace schedd {

namespace {

// What a check reads of one configuration generation.
struct Offer {
    std::set<std::string> defined;
    submission::ClusterMachines machines;
    explicit Offer(const ClusterConfig& cfg) : defined(submission::defined_resources(cfg)), machines(cfg) {}
};

// A large cluster has many machine stanzas, read once per configuration
// rather than per job.
std::shared_ptr<const Offer> offer_for(const ClusterConfig& cfg) {
    static std::mutex mu;   // a leaf: guards the two below
    static int generation = -1;
    static std::shared_ptr<const Offer> offer;
    std::lock_guard<std::mutex> g(mu);
    if (generation != cfg.generation() || !offer) {
        offer = std::make_shared<const Offer>(cfg);
        generation = cfg.generation();
    }
    return offer;
}

}  // namespace

std::string submission_refusal(Job& job) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    if (!cfg) return submission::job_refusal(job, nullptr).c_str();
    std::shared_ptr<const Offer> offer = offer_for(*cfg);
    std::string why = submission::job_refusal(job, &offer->defined).c_str();
    if (why.empty()) why = class_limits::job_refusal(job, *cfg).c_str();
    if (!why.empty()) return why;
    submission::apply_class_limits(job, *cfg);
    return submission::cluster_refusal(job, *cfg, offer->machines).c_str();
}

}  // namespace schedd
