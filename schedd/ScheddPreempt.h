// The schedd's suspend and resume order to a startd (305).
#pragma once

#include <string>

#include "stream/TransAction.h"

// 305 SuspendStep: step id, machine, 1 suspend / 0 resume; the startd
// answers an int. The schedd hears of the outcome once.
class SuspendStepOutbound : public OutboundTransAction {
public:
    SuspendStepOutbound(std::string step, std::string machine, bool suspend);
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

private:
    void finish();
    std::string step_, machine_;
    bool suspend_;
    bool finished_ = false;
};
