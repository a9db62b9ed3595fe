// The step notifications of the user requests to the step's schedd: JOB_FLAGS (4) and JOB_PRIO (5).
#pragma once

#include "cm/base/cmTransactions.h"
#include "cm/steps/StepOrders.h"
#include "stream/PipelinedRequest.h"

class cmStep;

// Both are queued on the outbound queue of the step's schedd machine
// (queue_to_schedd) and read the step when they are sent, under its read
// lock, so the values that go out are those of the moment of sending. The
// schedd's acknowledgement must be 1, else the status is 0 and the queue
// decides about a retry; the step is never changed back.
class JobFlagsCommand : public OutboundStepTransAction, public PipelinedRequest {
public:
    // The flag bits the schedd keeps (favoured, holds and the bits near them).
    static constexpr int kScheddFlagsMask = 0x1ffd01f;

    explicit JobFlagsCommand(cmStep* step);
    // Step id, flags & kScheddFlagsMask, and to schedds above protocol 159
    // the user-hold seconds and start, above 160 the system-hold start.
    void do_command() override;
    // The flags of the moment go out: a release's run of them goes on a
    // session without waiting for each answer.
    int sendRequest(QxStream* s) override;
    int readAnswer(QxStream* s) override;
};

class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* step);
    // Step id and the step's user priority.
    void do_command() override;
};

