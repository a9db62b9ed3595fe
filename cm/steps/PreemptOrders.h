// The negotiator's preempt (95) and resume (96) orders to a step's schedd, and the resume of a preempted step.
#pragma once

#include "cm/base/cmTransactions.h"
#include "util/String.h"

class cmStep;

// 95 "PreemptJob": step id, the preemption reason, the step's preempt
// option; the schedd answers one int, 1 when it took the order.
class PreemptJobOutboundTransaction : public OutboundStepTransAction {
public:
    PreemptJobOutboundTransaction(cmStep* step, const string& reason, int option);
    void do_command() override;
    // A schedd that refuses or stays away is asked twice more.
    int reInit(int failures) override { return failures < 3; }
    string reason;
    int option;
    string schedd;   // the schedd machine's name, for the failure lines
};

// 96 "ResumeJob": step id; the schedd answers one int, 1 when it took the order.
class ResumeJobOutboundTransaction : public OutboundStepTransAction {
public:
    explicit ResumeJobOutboundTransaction(cmStep* step);
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }
    string schedd;
};

// The dispatch cycle's turn of a Preempted step: resumed (96, Resume
// Pending) when its preemptor let it go and its machines have room again;
// otherwise it waits, with a query message saying why. Caller holds
// "Update Queues" and the step's write lock. True when it was resumed.
bool resume_preempted_step(cmStep* step);
