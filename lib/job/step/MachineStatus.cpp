// A step's machine-status list: fields, state names and the lookups its keepers use.
#include "job/step/MachineStatus.h"

#include "job/step/Step.h"

// Tracks the state of each machine a step runs on, as a list of machine and status pairs looked up
// by machine name. forStepState derives a machine state from a step's state, set_state and set_all
// store states, and stateName gives the text. A machine enters the list through append, which
// set_state calls when its lookup finds nothing.
const char* Status::stateName(int state) {
    // Indexed by state, so the order must follow the enum.
    static const char* const kNames[] = {"IDLE",      "PENDING",  "STARTING", "RUNNING", "SOME_RUNNING",
                                         "COMPLETED", "REJECTED", "REMOVED",  "VACATED", "DOWN"};
    return state >= IDLE && state <= DOWN ? kNames[state] : "UNKNOWN";
}

int Status::forStepState(int step_state) {
    switch (step_state) {
    case Step::PENDING: return PENDING;
    case Step::STARTING: return STARTING;
    // A step that is about to complete, be removed or be vacated still counts as running; its
    // machines change only when the step reaches the final state.
    case Step::RUNNING: case Step::COMPLETE_PENDING: case Step::REJECT_PENDING: case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING: case Step::PREEMPT_PENDING:
        return RUNNING;
    case Step::COMPLETED: case Step::TERMINATED: return COMPLETED;
    case Step::REJECTED: return REJECTED;
    case Step::REMOVED: case Step::CANCELED: return REMOVED;
    case Step::VACATED: case Step::PREEMPTED: return VACATED;
    // Step states not named above read as IDLE. SOME_RUNNING and DOWN are never returned here.
    default: return IDLE;
    }
}

model::Fields<Status> Status::fields() {
    static const model::Field<Status> k[] = {
        model::value<&Status::state, IDLE, DOWN>(kState, "State"),
    };
    return k;
}

model::Fields<StepMachine> StepMachine::fields() {
    static const model::Field<StepMachine> k[] = {
        model::value<&StepMachine::name>(kName, "Name"),
    };
    return k;
}

// Returns the status held by the list, not a copy, so a change through it changes the entry. If a
// name occurs twice, the first entry wins.
Status* MachineStatusList::status_of(const string& machine) const {
    for (const Link* c = associations().first_link(); c; c = c->next)
        if (c->elem && c->elem->object && c->elem->object->name == machine) return c->elem->attribute;
    return nullptr;
}

void MachineStatusList::set_state(const string& machine, int state) {
    if (Status* s = status_of(machine)) {
        s->state = state;
        return;
    }
    // append does not look for an existing entry, so the lookup above is what prevents duplicates.
    append(machine, state);
}

// The list's references are the only ones.
void MachineStatusList::append(const string& machine, int state) {
    insert_last(new StepMachine(machine), new Status(state));
}

// Affects only machines already listed; on an empty list it does nothing.
void MachineStatusList::set_all(int state) {
    for (const Link* c = associations().first_link(); c; c = c->next)
        if (c->elem && c->elem->attribute) c->elem->attribute->state = state;
}
