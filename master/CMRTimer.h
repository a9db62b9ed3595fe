// The central-manager failover timer: each tick is handed to the master's failover thread.
#pragma once

#include "thread/IntervalTimer.h"

class CMRTimer : public IntervalTimer {
public:
    CMRTimer() = default;
    ~CMRTimer() override { stop(); }
    void IntervalAction() override;
};
