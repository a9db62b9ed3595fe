// CkptUpdateData: a checkpoint report of a running step.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

class Step;

// The negotiator's class overrides the start and end handlers.
class CkptUpdateData : public model::Routed<CkptUpdateData, Context> {
public:
    enum Spec : int { kStepId = 79001, kEvent, kStartTime, kEndTime, kElapsed, kError, kReturnCode };
    enum Event : int { CKPT_START = 0, CKPT_END = 1, CKPT_START_FAILED = 2, CKPT_STATUS = 3 };
    // The codes of the master's updates to the startd of the order.
    enum OrderEvent : int { ORDER_ACCEPTED = 1, ORDER_ENDED = 3, ORDER_FAILED = 4 };
    // The name of a master's update code, for the logs.
    static const char* eventName(int event);
    // The step's event that a master's update code stands for, as the
    // schedd and the negotiator take it: accepted is a start, ended an end
    // (good or not), failed a start that failed; -1 for another code.
    static int stepEvent(int order_event);

    int sub_type() const override { return QX_CKPT_UPDATE_DATA; }
    const char* type_name() const override { return "CkptUpdateData"; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Routed::fetch;
    static model::Fields<CkptUpdateData> fields();

    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }
    virtual int processCkptStart(Step*) { return 0; }
    virtual int processCkptEnd(Step*) { return 0; }

    string step_id;
    int event = CKPT_STATUS;
    int start_time = 0;
    int end_time = 0;
    int elapsed = 0;
    string error;
    int return_code = 0;
};
