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

// The resources of the configuration of one generation: a large cluster has
// many machine stanzas, read once per configuration rather than per job.
std::shared_ptr<const std::set<std::string>> defined_for(const ClusterConfig& cfg) {
    static std::mutex mu;   // a leaf: guards the two below
    static int generation = -1;
    static std::shared_ptr<const std::set<std::string>> defined;
    std::lock_guard<std::mutex> g(mu);
    if (generation != cfg.generation() || !defined) {
        defined = std::make_shared<const std::set<std::string>>(submission::defined_resources(cfg));
        generation = cfg.generation();
    }
    return defined;
}

}  // namespace

std::string submission_refusal(Job& job) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    std::shared_ptr<const std::set<std::string>> defined = cfg ? defined_for(*cfg) : nullptr;
    std::string why = submission::job_refusal(job, defined.get()).c_str();
    if (why.empty() && cfg) why = class_limits::job_refusal(job, *cfg).c_str();
    return why;
}

}  // namespace schedd
