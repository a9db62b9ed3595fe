// The schedd's check of a submission, on the checks the job command file's reader shares.
#include "schedd/SubmitValidation.h"

#include <memory>

#include "api/SubmissionCheck.h"
#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "job/step/Job.h"

namespace schedd {

std::string submission_refusal(Job& job) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    return submission::job_refusal(job, cfg.get()).c_str();
}

}  // namespace schedd
