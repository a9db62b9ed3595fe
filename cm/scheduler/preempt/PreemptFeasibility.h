// PreemptFeasibility: whether a step fits its assigned machines given the amounts in use and the requirements the tracker put on them.
#pragma once

class cmStep;

// Reads, never changes. Caller holds "Update Queues" (which keeps the
// requirements put by the tracker in place); each machine is read under its
// own lock. The current range of virtual spaces is the one tested.
class PreemptFeasibility {
public:
    // Every limit a start on the step's machines must respect; false at the
    // first one overbooked, with its log line. Consumables are read as the
    // search in progress sees them free; under SUSPEND none is checked.
    static bool do_test_schedule_with_requirements(cmStep* step, int method, bool adapters);
    // For a coscheduled step, every sibling in order of expected end, each
    // tested with the earlier ones' requirements in place.
    static bool test_schedule_with_requirements(cmStep* step, int method);
};
