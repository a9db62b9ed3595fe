// ProcessView: what code below the process object reads and calls of it.
#pragma once

#include <vector>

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
class cmMachine;
class cmMachineGroup;
class cmJob;
class cmStep;
class Context;
class UserRec;
class WallClockHardQueue;
class WallClockSoftQueue;
class cmFairShareHashtable;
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

    // ---- for cm/requests
    // Wakes the dispatch thread at once (tapNegotiatorThread).
    virtual void tapNegotiator() = 0;
    // Whether a negotiation was asked for and no cycle took it yet.
    virtual bool negotiationWanted() const = 0;
    // Posts the negotiator event with code 1 unless it is posted.
    virtual void postNegotiatorEvent() = 0;
    // The configured longest delay between dispatch cycles (Max_CM_cycle_delay).
    virtual int maxCycleDelay() const = 0;
    // The type of the scheduler in use (chosen at start); -1 before.
    virtual int schedulerType() const = 0;
    // The program's name in its messages.
    virtual const char* myName() = 0;
    // The user record of the name, made when missing. Caller holds "Update Queues".
    virtual UserRec* getUser(char* name) = 0;
    // The steps `filter` selects of one user, on one machine, of one job.
    virtual void scanSteps(StepRefList* list, UserRec* user, ScanSteps* filter) = 0;
    virtual void scanSteps(StepRefList* list, cmMachine* machine, ScanSteps* filter) = 0;
    virtual void scanSteps(StepRefList* list, string* jobId, ScanSteps* filter) = 0;
    // The queue calls of unqueue_step, dequeue_systempreempted and
    // enqueue_step_user_preempted. Caller holds "Update Queues" and the step's write lock.
    virtual void unqueueStep(cmStep* step) = 0;
    virtual int dequeueSystemPreempted(cmStep* step) = 0;
    virtual void enqueueUserPreempted(cmStep* step) = 0;
    // "systempreemptedpath": the system-preempted steps.
    virtual BTreeManager<cmStep, cmStep>& systemPreempted() = 0;
    // The wall-clock limit queues.
    virtual WallClockHardQueue& wallClockHardQueue() = 0;
    virtual WallClockSoftQueue& wallClockSoftQueue() = 0;
    // The fair-share table; null while fair share is off.
    virtual cmFairShareHashtable* fairShareTable() = 0;
    // The Torrix manager, query machine and partition manager; null without Torrix.
    virtual cmZbManager* zbManager() = 0;
    virtual cmZbMachine* zbQueryMachine() = 0;
    virtual cmZbPartitionManager* zbPartitionManager() = 0;
    // Brings the queue figures of job queries up to date (update_queue_info).
    virtual void updateQueueInfo() = 0;
    // Logs the queues after a change of the step (show_queues).
    virtual void showQueues(cmStep* step) = 0;
    // Calls `callback` with `arg` as send_cluster_status does; 0 when one failed.
    virtual int sendClusterStatus(int (*callback)(cmMachine*, void*), void* arg) = 0;
    // Gives up the caller's reference on `c`, later by the dispatch thread
    // when it is probably the last (LaterReleases::release).
    virtual void laterRelease(Context* c, const char* label) = 0;
    // The why-no-machine summaries of a job query (wait_reasons::explain,
    // wait_reasons::forget_ended_holds); the locks theirs.
    virtual void explainWaits(const std::vector<cmStep*>& steps, int now) = 0;
    virtual void forgetEndedHolds() = 0;

private:
    static inline ProcessView* current_ = nullptr;
};
