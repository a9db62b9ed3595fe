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

    // ---- for cm/scheduler
    BTreeManager<cmStep, cmStep>& fastpathSteps() override;
    BTreeManager<cmStep, cmStep>& systemPreemptedSteps() override;
    BTreeManager<cmStep, cmStep>& globalWaitSteps() override;
    std::vector<Ref<cmStep>>& immediateSteps() override;
    BTreePath<cmStep, cmStep>& minimumSteps() override;
    int enqueueMinimum(cmStep* step) override;
    int dequeueMinimum(cmStep* step) override;
    int enqueueAssigned(cmStep* step) override;
    int dequeueAssigned(cmStep* step) override;
    BTreePath<UserRec, char>& users() override;
    BTreePath<GroupRec, char>& groups() override;
    cmReservation* findReservation(const string& id) override;
    std::atomic<bool>& fastpathInterruptEnabled() override;
    std::atomic<bool>& fastpathArrived() override;
    std::atomic<bool>& dispatchInterrupted() override;
    void setDispatchCycleNumber(int number) override;
    double& cumulativeDispatchingTime() override;
    int startTime() const override;
    int rescanQueueInterval() const override;
    void postNegotiatorEvent() override;
    void negotiationDone() override;

private:
    cm& process_;
};
