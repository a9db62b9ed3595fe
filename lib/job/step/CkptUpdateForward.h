// CkptUpdateForward: a checkpoint update handed on to the next daemon (startd to schedd, schedd to negotiator).
#pragma once

#include "job/step/CkptUpdateData.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"

// The schedd acknowledges the update it takes; the negotiator answers
// nothing. `label` names the holder in reference traces and the log.
class CkptUpdateForward : public OutboundTransAction {
public:
    enum class Answer { kNone, kAck };

    CkptUpdateForward(CkptUpdateData* data, const char* label, Answer answer, int attempts);
    void do_command() override;
    int reInit(int failures) override { return failures < attempts_; }

private:
    Ref<CkptUpdateData> data_;
    Answer answer_;
    int attempts_;
};
