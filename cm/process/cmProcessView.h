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

    // ---- for cm/cycle
    JobRefList& newJobs() override;
    Semaphore& newJobsLock() override;
    void processReceivedSteps(JobRefList* jobs) override;
    TimeDelayQueue& wallClockQueue(bool hard) override;
    void terminateJobSteps(cmJob* job, const char* fn) override;
    void markRescan(cmStep* step) override;
    void requestCycleFromQueue() override;
    void monitorMachines(int update) override;
    int minCycleDelay() const override;
    int maxCycleDelay() const override;
    void performPendingReconfig() override;
    void checkOrphans() override;
    void processPendingWork() override;
    void releaseEndedJobs() override;
    void enableLaterReleases() override;
    cmZbManager* zbManager() override;
    cmZbMachine* zbMachine() override;
    cmZbPartitionManager* zbPartitionManager() override;
    int immediateStepCount() override;
    bool takeFastpathArrival() override;

private:
    cm& process_;
};
