// Checkpoint reports: field table.
#include "job/step/CkptUpdateData.h"

model::Fields<CkptUpdateData> CkptUpdateData::fields() {
    using C = CkptUpdateData;
    static const model::Field<C> k[] = {
        model::value<&C::step_id>(kStepId, "StepId"),
        model::value<&C::event, CKPT_START, CKPT_STATUS>(kEvent, "Event"),
        model::value<&C::start_time>(kStartTime, "StartTime"),
        model::value<&C::end_time>(kEndTime, "EndTime"),
        model::value<&C::elapsed, 0>(kElapsed, "Elapsed"),
        model::value<&C::error>(kError, "Error"),
    };
    return k;
}
