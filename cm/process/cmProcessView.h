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

    // ---- for cm/limits and cm/machines
    void addmaxStep(cmStep* step) override;
    int startTime() const override;
    UserRec* user(const char* name) override;
    GroupRec* group(const char* name) override;
    cmMachine* scheddMachine(const string& name, int* schedd_state) override;
    int registerMachine(cmMachine* machine) override;
    void incMachineIndex(cmMachine* machine) override;
    double loadavgIncrement() const override;
    BTreeManager<cmMachine, cmMachine>& cloudMachines() override;
    void queueServerpathUpdate(cmMachine* machine) override;
    int maxCycleDelay() const override;
    void postNegotiatorEvent() override;
    void releaseAssigned(cmMachine* machine) override;
    bool backfillScheduler() override;
    void showQueuesUserGroup() override;
    BTreeManager<cmReservation, cmReservation>& activeReservations() override;
    Semaphore& startPreemptCollectionLock() override;

private:
    cm& process_;
};
