// PlacedSteps: what a machine reads and changes of the steps placed on it, through the step's base where it can.
#pragma once

#include "cm/base/StepCounts.h"
#include "stream/Ref.h"
#include "util/String.h"

class BitVector;
class ClassRec;
class Expr;
class Step;
class cmMachine;
class cmStep;

// The machines keep steps in their trees but sit below them: they reach a
// step's base (id, state, lock, reservation) through base() and the few
// negotiator fields through the calls below. The steps supply the one
// implementation, installed before any step exists.
class PlacedSteps {
public:
    virtual ~PlacedSteps() = default;

    static PlacedSteps* current() { return current_; }
    static void install(PlacedSteps* steps) { current_ = steps; }

    // The step as its base class.
    virtual Step* base(cmStep* s) = 0;
    // The order of the machine's step trees (step_compare: by id).
    virtual int (*idOrder())(void*, void*) = 0;
    // The negotiator's step of a base step; null for another kind.
    virtual cmStep* of(Step* s) = 0;

    // The machine of the step's schedd (borrowed; the step holds it).
    virtual cmMachine* scheddMachine(cmStep* s) = 0;
    // The machines the step was started on: count and entries.
    virtual int runMachineCount(cmStep* s) = 0;
    virtual cmMachine* runMachine(cmStep* s, int i) = 0;
    // The step's class record.
    virtual ClassRec* classOf(cmStep* s) = 0;
    // Whether the step is in the system queues (admitted). Caller holds its lock.
    virtual bool queued(cmStep* s) = 0;
    // The verify mark a schedd's full report clears. Caller holds the step's lock.
    virtual bool verify(cmStep* s) = 0;
    virtual void setVerify(cmStep* s, bool on) = 0;
    // Moves a step to Terminated (cmStep::changeState). Caller holds its lock.
    virtual void terminate(cmStep* s) = 0;
    // When the step is expected to end.
    virtual int expectedEndTime(cmStep* s) = 0;

    // What the requirement test reads of a step.
    struct Requirements {
        BitVector* usable;       // the machines the step may use (null: none kept)
        const Expr* expr;        // null: none
        const char* text;        // never null
        bool unreadable;         // the text did not parse
    };
    virtual Requirements requirements(cmStep* s) = 0;
    // Marks the machine of the index unfit for the step with the code.
    virtual void requirementsUnmet(cmStep* s, int machine_index, int code) = 0;

    // The adapter windows a recovered step keeps on the machine.
    virtual void bookWindowsOn(cmStep* s, cmMachine* m, int tasks) = 0;
    // The windows a preempted or preempting step gives or takes on the
    // machine, rebuilt once the machine's lock is given up.
    virtual void deferMachineRebuild(cmStep* s, cmMachine* m) = 0;
    virtual void runDeferredRebuilds() = 0;

private:
    static inline PlacedSteps* current_ = nullptr;
};

// A reference on a step held by a machine.
using PlacedStepRef = Ref<cmStep, StepRefCounts>;
