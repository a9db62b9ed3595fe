// The master's timer that gives each daemon one restart back per interval.
#pragma once

#include "thread/IntervalTimer.h"

class RestartTimer : public IntervalTimer {
public:
    RestartTimer() = default;
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;
};
