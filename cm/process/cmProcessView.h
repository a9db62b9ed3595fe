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

    // ---- for cm/queues
    int schedulerType() const override;
    int startTime() const override;
    void manageWallclockQueue(cmStep* step) override;
    void countStepStarted() override;
    void showQueues(cmStep* step) override;
    void holdEndedJob(cmJob* job) override;
    cmZbManager* torrixManager() override;
    int stagingDependency(cmStep* step) override;
    void sendStepFlags(cmStep* step) override;
    // ---- for cm/steps
    BTreeManager<cmStep, cmStep>& orphanSteps() override;
    TimeDelayQueue& inactiveJobs() override;
    TimeDelayQueue& wallclockQueue(bool soft) override;
    UserRec* getUser(const char* name) override;
    GroupRec* getGroup(const char* name) override;
    const ExprContext& jobAttributes(cmJob* job) override;
    cmFairShareHashtable* fairShareTable() override;
    int createJobKey() override;
    void recordJobKey(cmStep* step, int key) override;
    void returnJobKey(cmStep* step, int key) override;
    int dequeueUserPreempted(cmStep* step) override;
    void enqueueSystemPreempted(cmStep* step) override;
    // ---- for cm/protocol and cm/multicluster
    void tapNegotiatorThread() override;
    void requestCycleFromQueue() override;
    int receiveSteps(QxStream& stream, JobRefList* jobs, int command) override;
    void processReceivedSteps(JobRefList* jobs) override;
    JobRefList& newJobs() override;
    Semaphore& newJobsLock() override;
    ReservationRef findReservation(const string& id, const char* label) override;
    BTreeManager<cmReservation, string>& reservations() override;
    ReservationTimeIndex& reservationTimes() override;
    WallClockHardQueue& wallClockHardQueue() override;
    WallClockSoftQueue& wallClockSoftQueue() override;
    RejectQueue& rejectQueue() override;
    std::vector<Ref<cmStep>>& immediateSteps() override;
    void showQueuesUserGroup() override;
    void pendingStatusUpdate(Ref<cmStep> step, AllCommands command) override;
    void sendRefetch(QxMCluster* cluster) override;
    void postArrival() override;
    Semaphore& scaleAcrossLock() override;
    bool& synchronized() override;
    string& synchronizeStepId() override;
    bool& synchronizeResponseDue() override;
    Timer& synchronizationTimer() override;
    Event& synchronizationEvent() override;
    ScaleAcrossClusterStates& cycleClusterStates() override;
    // ---- for cm/requests
    void tapNegotiator() override;
    bool negotiationWanted() const override;
    void postNegotiatorEvent() override;
    int maxCycleDelay() const override;
    const char* myName() override;
    void scanSteps(StepRefList* list, UserRec* user, ScanSteps* filter) override;
    void scanSteps(StepRefList* list, cmMachine* machine, ScanSteps* filter) override;
    void scanSteps(StepRefList* list, string* jobId, ScanSteps* filter) override;
    void unqueueStep(cmStep* step) override;
    int dequeueSystemPreempted(cmStep* step) override;
    void enqueueUserPreempted(cmStep* step) override;
    BTreeManager<cmStep, cmStep>& systemPreempted() override;
    cmZbManager* zbManager() override;
    cmZbMachine* zbQueryMachine() override;
    cmZbPartitionManager* zbPartitionManager() override;
    void updateQueueInfo() override;
    int sendClusterStatus(int (*callback)(cmMachine*, void*), void* arg) override;
    void laterRelease(Context* c, const char* label) override;
    // ---- for cm/limits and cm/machines
    void addmaxStep(cmStep* step) override;
    UserRec* user(const char* name) override;
    GroupRec* group(const char* name) override;
    cmMachine* scheddMachine(const string& name, int* schedd_state) override;
    int registerMachine(cmMachine* machine) override;
    void incMachineIndex(cmMachine* machine) override;
    double loadavgIncrement() const override;
    BTreeManager<cmMachine, cmMachine>& cloudMachines() override;
    void queueServerpathUpdate(cmMachine* machine) override;
    void releaseAssigned(cmMachine* machine) override;
    bool backfillScheduler() override;
    BTreeManager<cmReservation, cmReservation>& activeReservations() override;
    Semaphore& startPreemptCollectionLock() override;
    // ---- for cm/cycle
    TimeDelayQueue& wallClockQueue(bool hard) override;
    void terminateJobSteps(cmJob* job, const char* fn) override;
    void markRescan(cmStep* step) override;
    void monitorMachines(int update) override;
    int minCycleDelay() const override;
    void performPendingReconfig() override;
    void checkOrphans() override;
    void processPendingWork() override;
    void releaseEndedJobs() override;
    void enableLaterReleases() override;
    cmZbMachine* zbMachine() override;
    int immediateStepCount() override;
    bool takeFastpathArrival() override;
    // ---- for cm/scheduler
    BTreeManager<cmStep, cmStep>& fastpathSteps() override;
    BTreeManager<cmStep, cmStep>& systemPreemptedSteps() override;
    BTreeManager<cmStep, cmStep>& globalWaitSteps() override;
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
    int rescanQueueInterval() const override;
    void negotiationDone() override;
    // ---- reservations: registry
    TimeDelayQueue& reservationSetupQueue() override;
    TimeDelayQueue& reservationStartQueue() override;
    TimeDelayQueue& reservationEndQueue() override;
    TimeDelayQueue& reservationRemoveQueue() override;

private:
    cm& process_;
};
