// CleanZbPartitions: the timer of the Torrix partition clean-up.
#pragma once

#include "thread/IntervalTimer.h"

// Torrix partition clean-up: the garbage collector of the negotiator's
// partition manager, while Torrix is active (its action is in
// cmZbPartitionManager.cpp).
class CleanZbPartitions : public IntervalTimer {
public:
    ~CleanZbPartitions() override { stop(); }
    void IntervalAction() override;
};
