// ProcessView: what code below the process object reads and calls of it.
#pragma once

#include "cm/base/RefList.h"
#include "stream/Ref.h"
#include "stream/Vector.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/String.h"

class ClassRec;
class ScanSteps;
class Scheduler;
class TimeDelayQueue;
class cmMachine;
class cmMachineGroup;
class cmJob;
class cmStep;
class cmZbMachine;
class cmZbManager;
class cmZbPartitionManager;

// The schedulers, machines, steps, limits and queues are given the few trees,
// locks and queue calls they use of the process through this view instead of
// the whole process object. One view is installed while a process object
// lives; its trees keep their own locks, the calls the locks their comments name.
class ProcessView {
public:
    virtual ~ProcessView() = default;

    // The installed view; null where no process object exists (tools, tests
    // without one), so callers keep the guard they had for a missing process.
    static ProcessView* current() { return current_; }
    // Installs (or, with null, takes out) the view, before threads start.
    static void install(ProcessView* view) { current_ = view; }
    // A "caller holds 'Update Queues' for write" precondition (nothing without a view).
    static void requireQueues(const char* fn) {
        if (current_ != nullptr) QX_REQUIRE_WRITE(current_->queuesLock(), fn);
    }

    // "Update Queues": every queue and tree of steps and jobs.
    virtual Semaphore& queuesLock() = 0;

    // "global_steppath": the steps by id.
    virtual BTreeManager<cmStep, string>& steps() = 0;
    // "jobpath": the jobs by id.
    virtual BTreeManager<cmJob, string>& jobs() = 0;
    // "classpath": the class records by name.
    virtual BTreeManager<ClassRec, char>& classes() = 0;
    // "serverpath" (or, reserved, the reservation order of the machines).
    virtual BTreeManager<cmMachine, cmMachine>& machines(bool reserved = false) = 0;
    // The machines by index.
    virtual Vector<cmMachine*>& machineIndex() = 0;
    // The machine groups by number, under "globalMachineGroup_lock".
    virtual Hashtable<int, Ref<cmMachineGroup>>& machineGroups() = 0;
    virtual Semaphore& machineGroupLock() = 0;
    // How many reservations the process holds.
    virtual int reservationCount() = 0;
    // The number of the dispatch cycle running or last run.
    virtual int dispatchCycleNumber() const = 0;
    // The configured most steps that run on one machine at once.
    virtual int maxStepsRunningPerMachine() const = 0;

    // The queue calls of a step whose order changes. Caller holds "Update Queues".
    virtual void dequeueStep(cmStep* step) = 0;
    virtual int enqueueStep(cmStep* step) = 0;
    virtual void addToUser(cmStep* step) = 0;
    // Starts the step on the machines it was given. Caller holds "Update
    // Queues" and the step's write lock.
    virtual void startStep(cmStep* step) = 0;
    // The steps `filter` selects, each with a reference for the caller.
    virtual void scanSteps(StepRefList* list, ScanSteps* filter) = 0;
    // The scheduler in use (null before the configuration makes one).
    virtual Scheduler* scheduler() = 0;
    // Asks the dispatch loop for a negotiation.
    virtual void requestNegotiation() = 0;

    // ---- for cm/cycle
    // "new_jobs_list": the arrived jobs no cycle entered yet, and its lock.
    virtual JobRefList& newJobs() = 0;
    virtual Semaphore& newJobsLock() = 0;
    // Enters the steps of arrived jobs. Caller holds "Update Queues" and "new_jobs_list".
    virtual void processReceivedSteps(JobRefList* jobs) = 0;
    // The hard (or else soft) wall-clock queue.
    virtual TimeDelayQueue& wallClockQueue(bool hard) = 0;
    // Terminates every step of a job that the inactive queue gave up.
    virtual void terminateJobSteps(cmJob* job, const char* fn) = 0;
    // The rescan mark of a step. Caller holds "Update Queues" and the step's write lock.
    virtual void markRescan(cmStep* step) = 0;
    // A cycle request of the delay queues.
    virtual void requestCycleFromQueue() = 0;
    // The check of machines that have not reported for `update` seconds.
    virtual void monitorMachines(int update) = 0;
    // The cycle delays as the dispatch loop uses them (Min/Max_CM_cycle_delay).
    virtual int minCycleDelay() const = 0;
    virtual int maxCycleDelay() const = 0;
    // A reconfiguration asked for, done by the dispatch thread.
    virtual void performPendingReconfig() = 0;
    // The orphan check of the daemon framework.
    virtual void checkOrphans() = 0;
    // Arrived jobs and waiting schedd reports, applied between cycles.
    virtual void processPendingWork() = 0;
    // The jobs that ended since the last cycle let go of their steps.
    virtual void releaseEndedJobs() = 0;
    // The answers' last references are kept from now on until the ended jobs go.
    virtual void enableLaterReleases() = 0;
    // The Torrix manager, machine and partition manager (null without Torrix).
    virtual cmZbManager* zbManager() = 0;
    virtual cmZbMachine* zbMachine() = 0;
    virtual cmZbPartitionManager* zbPartitionManager() = 0;
    // How many steps are listed for an immediate start.
    virtual int immediateStepCount() = 0;
    // Whether a fastpath step arrived since the last call.
    virtual bool takeFastpathArrival() = 0;

private:
    static inline ProcessView* current_ = nullptr;
};
