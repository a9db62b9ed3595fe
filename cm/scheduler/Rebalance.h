// Rebalance: the periodic recalculation of the waiting steps' system priority, re-filing the steps whose value changed.
#pragma once

#include "cm/steps/ScanSteps.h"
#include "thread/IntervalTimer.h"

class cmStep;

// A step visitor on the process core's interval timer. The timer's thread
// runs the action; the re-filing takes "Update Queues", so it never overlaps
// a dispatch cycle.
class Rebalance : public ScanSteps, public IntervalTimer {
public:
    Rebalance() = default;
    ~Rebalance() override { stop(); }

    // Takes waiting steps; while collecting only those whose SYSPRIO value
    // changed. Takes the step's read lock.
    int check_step(cmStep* step) override;
    // Re-files the step with its new value. Caller holds "Update Queues";
    // takes the step's write lock.
    void process_step(cmStep* step) override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;

    int scanning = 0;   // 1 while the action collects steps
};
