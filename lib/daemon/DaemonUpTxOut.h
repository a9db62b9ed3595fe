// A manager daemon's word to the master of its machine that it is up (the resource manager's 193, the region manager's 189).
#pragma once

#include "stream/TransAction.h"

// An empty record; the master then announces this machine as the manager.
// Sent again while the master is not listening yet.
class DaemonUpTxOut : public OutboundTransAction {
public:
    explicit DaemonUpTxOut(int number) : OutboundTransAction(number, 1) {}
    void do_command() override;
    void set_thread_control() override;
};
