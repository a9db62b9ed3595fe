// MonitorLocalCMs: the timer that polls the local negotiators of a scale-across main cluster.
#pragma once

#include "thread/IntervalTimer.h"

// Polling of the local negotiators on a scale-across main cluster; the
// action (ContactTransactions.cpp) runs without a lock of the timer's.
class MonitorLocalCMs : public IntervalTimer {
public:
    ~MonitorLocalCMs() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};
