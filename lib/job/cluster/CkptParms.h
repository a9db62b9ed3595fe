// CkptParms and CalvexCkptParms: the parameters of a checkpoint request and of the order that carries it out.
#pragma once

#include <cstdint>

#include "job/cluster/CmdParms.h"

class Credential;

// What the command asks: the step, the kind (0 checkpoint and go on, 1 end
// the step after a good checkpoint, 2 user hold after it; 6 abort a running
// checkpoint), whether it waits for the outcome and, when it waits, the
// address its outcome goes to.
class CkptParms : public model::Routed<CkptParms, CmdParms> {
public:
    enum Spec : int { kStepId = 89001, kKind, kWait, kReturnAddress };
    enum Kind : int { CKPT_AND_CONTINUE = 0, CKPT_AND_TERMINATE = 1, CKPT_AND_HOLD = 2, CKPT_ABORT = 6 };

    explicit CkptParms(int type = 0) : Routed(type) {}

    int sub_type() const override { return QX_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }
    static model::Fields<CkptParms> fields();

    string step_id;
    int kind = CKPT_AND_CONTINUE;
    int wait = 1;
    string return_address;
};

// The order a startd gives the master of its machine: the request with the
// machine whose startd hears the outcome, the checkpoint's job id and
// directory, the limit an abort was caused by, and the owner the helper runs
// as (owned).
class CalvexCkptParms : public model::Routed<CalvexCkptParms, CkptParms> {
public:
    enum Spec : int {
        kRequestingMachine = 89101, kCalvexJobId, kCkptDir, kLimitMark, kLimitName, kSoftLimit, kHardLimit, kCredential
    };

    explicit CalvexCkptParms(int type = 0) : Routed(type) {}
    ~CalvexCkptParms() override;
    CalvexCkptParms(const CalvexCkptParms&) = delete;
    CalvexCkptParms& operator=(const CalvexCkptParms&) = delete;

    int sub_type() const override { return QX_CALVEX_CKPT_PARMS; }
    const char* type_name() const override { return "CalvexCkptParms"; }
    static model::Fields<CalvexCkptParms> fields();

    string requesting_machine;
    string calvex_job_id;
    string ckpt_dir;
    int limit_mark = 0;
    string limit_name;
    int64_t soft_limit = -1;
    int64_t hard_limit = -1;
    Credential* credential = nullptr;
};
