// MachineStepView: the steps' answers to the machines' PlacedSteps view.
#pragma once

#include "cm/machines/PlacedSteps.h"

// Stateless; one instance serves every machine.
class MachineStepView final : public PlacedSteps {
public:
    // Made on the first call, which the language makes once even when several threads arrive
    // together.
    static MachineStepView& instance();

    Step* base(cmStep* s) override;
    // The way back from base(); test the result, as it can be null.
    cmStep* of(Step* s) override;
    cmMachine* scheddMachine(cmStep* s) override;
    int runMachineCount(cmStep* s) override;
    cmMachine* runMachine(cmStep* s, int i) override;
    ClassRec* classOf(cmStep* s) override;
    bool queued(cmStep* s) override;
    int (*idOrder())(void*, void*) override;
    bool verify(cmStep* s) override;
    void setVerify(cmStep* s, bool on) override;
    void terminate(cmStep* s) override;
    int expectedEndTime(cmStep* s) override;
    Requirements requirements(cmStep* s) override;
    // Stores code as the machine's task limit and takes the machine out of the step's candidate
    // sets.
    void requirementsUnmet(cmStep* s, int machine_index, int code) override;
    void bookWindowsOn(cmStep* s, cmMachine* m, int tasks) override;
    void deferMachineRebuild(cmStep* s, cmMachine* m) override;
    // Must run on the thread that called deferMachineRebuild(), since the queue is per thread.
    void runDeferredRebuilds() override;
};
