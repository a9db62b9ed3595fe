// HoldCommand: transaction 40, user and system holds placed on job steps or released.
#pragma once

#include "cm/requests/JobListCommand.h"
#include "job/step/Step.h"

// Hold types: 0 user hold, 1 system hold (administrators only), 2 release,
// 3 release of hold bit 0x2 for an administrator's request of originator 2.
// The answer (0) only tells that the request was taken; each step that
// cannot be held or released is skipped with its message.
class HoldCommand : public JobListCommand {
public:
    enum Type : int { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, RELEASE_MOVE_HOLD = 3 };
    // The bits that count as a system hold.
    static constexpr int kSystemHoldBits = Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::RESOURCE_HOLD;

    HoldCommand(QxStream& s, Machine* peer);

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;

    // The originator code of the request; 2 counts only for an administrator.
    int originator = 0;
};
