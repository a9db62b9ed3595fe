// ProcessView: what code below the process object reads and calls of it.
#pragma once

#include <atomic>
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
class GroupRec;
class UserRec;
class cmReservation;
class ScanSteps;
class Scheduler;
class cmMachine;
class cmMachineGroup;
class cmJob;
class cmStep;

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

    // ---- for cm/scheduler
    // The step trees the backfill cycle walks in priority order: "fastpath",
    // the system-preempted steps and the global wait queue.
    virtual BTreeManager<cmStep, cmStep>& fastpathSteps() = 0;
    virtual BTreeManager<cmStep, cmStep>& systemPreemptedSteps() = 0;
    virtual BTreeManager<cmStep, cmStep>& globalWaitSteps() = 0;
    // The immediate steps since the last cycle, each held by the list.
    virtual std::vector<Ref<cmStep>>& immediateSteps() = 0;
    // The steps that hold their minimum of machines, and the queue of those
    // still collecting machines. Caller holds "Update Queues".
    virtual BTreePath<cmStep, cmStep>& minimumSteps() = 0;
    virtual int enqueueMinimum(cmStep* step) = 0;
    virtual int dequeueMinimum(cmStep* step) = 0;
    virtual int enqueueAssigned(cmStep* step) = 0;
    virtual int dequeueAssigned(cmStep* step) = 0;
    // The user and group records ("Update Queues").
    virtual BTreePath<UserRec, char>& users() = 0;
    virtual BTreePath<GroupRec, char>& groups() = 0;
    // The reservation of an id, null when none.
    virtual cmReservation* findReservation(const string& id) = 0;
    // Whether a fast-path arrival may interrupt the cycle, whether one came,
    // and whether the cycle was interrupted for arrivals.
    virtual std::atomic<bool>& fastpathInterruptEnabled() = 0;
    virtual std::atomic<bool>& fastpathArrived() = 0;
    virtual std::atomic<bool>& dispatchInterrupted() = 0;
    // The dispatch thread moves the cycle number on.
    virtual void setDispatchCycleNumber(int number) = 0;
    // The seconds all cycles took (dispatch thread).
    virtual double& cumulativeDispatchingTime() = 0;
    // When the process started and how long a deferred class waits for a rescan (seconds).
    virtual int startTime() const = 0;
    virtual int rescanQueueInterval() const = 0;
    // Posts the negotiator event; the cycle's end takes back its request.
    virtual void postNegotiatorEvent() = 0;
    virtual void negotiationDone() = 0;

private:
    static inline ProcessView* current_ = nullptr;
};
