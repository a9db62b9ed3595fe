// Checkpoint reports: field table.
#include "job/step/CkptUpdateData.h"

// Lists the fields of a checkpoint report and translates the master's order codes into log names
// and step events. The two sets of codes overlap in number: 1 is ORDER_ACCEPTED but also CKPT_END,
// so an order code has to pass through stepEvent before it is read as a step event.
model::Fields<CkptUpdateData> CkptUpdateData::fields() {
    using C = CkptUpdateData;
    // The bounds of event run from 0 to 4, wide enough for both sets of codes.
    static const model::Field<C> k[] = {
        model::value<&C::step_id>(kStepId, "StepId"),
        model::value<&C::event, CKPT_START, ORDER_FAILED>(kEvent, "Event"),
        model::value<&C::start_time>(kStartTime, "StartTime"),
        model::value<&C::end_time>(kEndTime, "EndTime"),
        model::value<&C::elapsed, 0>(kElapsed, "Elapsed"),
        model::value<&C::error>(kError, "Error"),
        model::value<&C::return_code>(kReturnCode, "ReturnCode"),
    };
    return k;
}

const char* CkptUpdateData::eventName(int event) {
    switch (event) {
    case ORDER_ACCEPTED: return "CKPT_ORDER_ACCEPTED";
    case ORDER_ENDED: return "CKPT_ORDER_ENDED";
    case ORDER_FAILED: return "CKPT_ORDER_FAILED";
    default: return "CKPT_UNKNOWN_EVENT";
    }
}

// Accepted (1) becomes 0, ended (3) becomes 1 and failed (4) becomes 2; the -1 for other codes
// matches no Event value.
int CkptUpdateData::stepEvent(int order_event) {
    switch (order_event) {
    case ORDER_ACCEPTED: return CKPT_START;
    case ORDER_ENDED: return CKPT_END;
    case ORDER_FAILED: return CKPT_START_FAILED;
    default: return -1;
    }
}
