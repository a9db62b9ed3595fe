// Status and StepMachine: a step's machines, each with the state of the step's part there.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "stream/RoutableAttributedList.h"
#include "stream/ValueElement.h"

// The state of one machine's share of a step.
class Status : public model::Routed<Status, Context> {
public:
    enum Spec : int { kState = 17201 };
    enum State : int {
        IDLE = 0, PENDING, STARTING, RUNNING, SOME_RUNNING, COMPLETED, REJECTED, REMOVED, VACATED, DOWN,
    };

    Status() = default;
    explicit Status(int s) : state(s) {}
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    int sub_type() const override { return QX_MACHINE_STATUS; }
    const char* type_name() const override { return "Status"; }
    static model::Fields<Status> fields();

    // What a step in the given state (Step::state_code) is doing on each
    // of its machines.
    static int forStepState(int step_state);
    // "IDLE", "RUNNING", ...; "UNKNOWN" out of range.
    static const char* stateName(int state);
    const char* stateName() const { return stateName(state); }

    int state = IDLE;
};

// A machine of a step's machine list, by name only: a whole machine record
// per step would make every job answer carry it and take each machine's
// lock while answering.
class StepMachine : public model::Routed<StepMachine, Context> {
public:
    enum Spec : int { kName = 17211 };

    StepMachine() = default;
    explicit StepMachine(const string& n) : name(n) {}
    StepMachine(const StepMachine&) = delete;
    StepMachine& operator=(const StepMachine&) = delete;

    int sub_type() const override { return QX_STEP_MACHINE; }
    const char* type_name() const override { return "StepMachine"; }
    static model::Fields<StepMachine> fields();

    Element* key() { return Element::allocate_string(name); }
    int matches(Element* k) { return StringElement::holds(k, name.c_str()); }
    int enableRoute() { return 1; }

    string name;
};

template <>
struct AttributedListTraits<StepMachine> {
    // Machines are never shared between lists: a decoder always builds one,
    // and, as locate must, gives the caller its reference.
    static StepMachine* locate(Element* key) {
        StepMachine* m = allocate(key);
        m->get_ref("AttributedListTraits<StepMachine>::locate");
        return m;
    }
    static StepMachine* allocate(Element* key) {
        auto* m = new StepMachine;
        if (key) key->to_string(m->name);
        return m;
    }
};

// The machines a step runs on, in the order they were chosen, with their
// states. The owner's lock guards it.
class MachineStatusList : public RoutableAttributedList<StepMachine, Status> {
public:
    // The status of the named machine; null when it is not listed.
    Status* status_of(const string& machine) const;
    // Sets the named machine's state, appending the machine when absent.
    void set_state(const string& machine, int state);
    // Appends the machine, which the caller knows is not listed.
    void append(const string& machine, int state);
    // Sets every listed machine's state.
    void set_all(int state);
};
