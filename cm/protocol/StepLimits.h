// Step limit and checkpoint updates: a startd's wall-clock limit report (90) and checkpoint starts and ends (93).
#pragma once

#include "job/step/CkptUpdateData.h"
#include "stream/TransAction.h"
#include "util/String.h"

class Machine;

// 90 from a startd: a step ran past its hard (2) or soft wall-clock limit;
// answered 1 when the step runs on a machine the peer's startd speaks for,
// and passed on as a STEP_LIMIT order to the startd of the step's first
// machine.
class StepLimitInboundTransaction : public InboundTransAction {
public:
    StepLimitInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;

    int limit_type = 0;
    string step_id;
    string limit_text;
};

// A checkpoint report as the negotiator applies it to its step: a start
// takes the step out of the wall-clock queues, an end pushes its end times
// back by the checkpoint's length.
class CmCkptUpdateData : public CkptUpdateData {
public:
    // Caller holds "Update Queues" and the step's write lock.
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    // Applies the record's event to the step.
    int processData(Step* step);
};

// 93: a checkpoint started or ended.
class CmCkptUpdateInboundTransaction : public InboundTransAction {
public:
    CmCkptUpdateInboundTransaction(QxStream& s, Machine* peer);
    void log_trans_start() override;
    void do_command() override;

private:
    bool refused_ = false;
};
