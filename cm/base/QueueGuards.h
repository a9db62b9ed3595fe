// The queue code's guards: "Update Queues" for write, a step's and a machine's write lock, each with its traces.
#pragma once

#include <optional>

#include "thread/LockGuard.h"

class Machine;
class Step;

// "Update Queues" for write with its fixed trace lines; `label` goes into
// the request and grant lines, `release_label` (the label when null) into
// the release line.
class UpdateQueuesGuard : public ScopedLock {
public:
    UpdateQueuesGuard(const char* label, const char* release_label = nullptr);
};

// A step's write lock with the step-lock traces (nothing for a null step).
// The queue code holds a step lock while it takes a machine lock or a
// second step's lock only with "Update Queues" held for write (the order
// table's family rule).
class StepWriteGuard {
public:
    StepWriteGuard(Step* step, const char* fn, int line);
    void unlock() { g_.reset(); }

private:
    std::optional<WriteGuard> g_;
};

// A machine's lock for write with the queue code's traces
// "%s: Requesting lock for machine %s.\n" and its two companions.
class MachineWriteGuard {
public:
    MachineWriteGuard(Machine* m, const char* fn);
    void unlock() { g_.reset(); }

private:
    std::optional<WriteGuard> g_;
};
