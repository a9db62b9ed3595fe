// The failover timers of the central, resource and region managers: each tick is handed to the master's failover thread.
#pragma once

#include "thread/IntervalTimer.h"

class CMRTimer : public IntervalTimer {
public:
    CMRTimer() = default;
    ~CMRTimer() override { stop(); }
    void IntervalAction() override;
};

// The resource manager's and the region manager's: the same, for their family.
class RESDRTimer : public IntervalTimer {
public:
    RESDRTimer() = default;
    ~RESDRTimer() override { stop(); }
    void IntervalAction() override;
};

class RegMgrRTimer : public IntervalTimer {
public:
    RegMgrRTimer() = default;
    ~RegMgrRTimer() override { stop(); }
    void IntervalAction() override;
};
