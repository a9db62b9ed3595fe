// cmProcessView: the process object's answers to ProcessView.
#pragma once

#include "cm/base/ProcessView.h"

class cm;

class cmProcessView final : public ProcessView {
public:
    explicit cmProcessView(cm& process) : process_(process) {}

    Semaphore& queuesLock() override;
    BTreeManager<cmStep, string>& steps() override;
    BTreeManager<cmJob, string>& jobs() override;
    BTreeManager<ClassRec, char>& classes() override;
    BTreeManager<cmMachine, cmMachine>& machines(bool reserved) override;
    Vector<cmMachine*>& machineIndex() override;
    Hashtable<int, Ref<cmMachineGroup>>& machineGroups() override;
    Semaphore& machineGroupLock() override;
    int reservationCount() override;
    int dispatchCycleNumber() const override;
    int maxStepsRunningPerMachine() const override;
    void dequeueStep(cmStep* step) override;
    int enqueueStep(cmStep* step) override;
    void addToUser(cmStep* step) override;
    void startStep(cmStep* step) override;
    void scanSteps(StepRefList* list, ScanSteps* filter) override;
    Scheduler* scheduler() override;
    void requestNegotiation() override;

    // ---- for cm/reservation
    UserRec* userRecord(const char* name) override;
    GroupRec* groupRecord(const char* name) override;

private:
    cm& process_;
};
