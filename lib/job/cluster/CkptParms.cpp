// Checkpoint request parameters: field tables.
#include "job/cluster/CkptParms.h"

#include "job/step/Job.h"

model::Fields<CkptParms> CkptParms::fields() {
    using P = CkptParms;
    static const model::Field<P> k[] = {
        model::value<&P::step_id>(kStepId, "StepId"),
        model::value<&P::kind>(kKind, "Kind"),
        model::value<&P::wait, 0, 1>(kWait, "Wait"),
        model::value<&P::return_address>(kReturnAddress, "ReturnAddress"),
    };
    return k;
}

CalvexCkptParms::~CalvexCkptParms() { delete credential; }

model::Fields<CalvexCkptParms> CalvexCkptParms::fields() {
    using P = CalvexCkptParms;
    static const model::Field<P> k[] = {
        model::value<&P::requesting_machine>(kRequestingMachine, "RequestingMachine"),
        model::value<&P::calvex_job_id>(kCalvexJobId, "CalvexJobId"),
        model::value<&P::ckpt_dir>(kCkptDir, "CkptDir"),
        model::value<&P::limit_mark, 0, 1>(kLimitMark, "LimitMark"),
        model::value<&P::limit_name>(kLimitName, "LimitName"),
        model::value<&P::soft_limit>(kSoftLimit, "SoftLimit"),
        model::value<&P::hard_limit>(kHardLimit, "HardLimit"),
        model::optional<&P::credential>(kCredential, "Credential"),
    };
    return k;
}
