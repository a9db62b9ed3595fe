// The dependencies between the data-staging steps of a job, set by the schedd once it has numbered the steps.
#pragma once

#include "job/step/Job.h"
#include "util/String.h"

namespace staging {

// Checks the order of the job's staging steps (an inbound step only as the
// first step, then one application step, an outbound step right after it)
// and writes the ids each staging-job step waits for: the application its
// inbound step, the outbound step both. What the submitter wrote there is
// replaced. Empty when the job is fine, else why it is refused. The steps
// carry their ids already.
string set_dependencies(Job& job);

}  // namespace staging
