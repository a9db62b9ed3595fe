// ProcessView: what code below the process object reads and calls of it.
#pragma once

#include <atomic>
#include <vector>

#include "cm/base/RefList.h"
#include "cm/base/ReservationRef.h"
#include "stream/Ref.h"
#include "stream/TransactionNumbers.h"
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
class ReservationTimeIndex;
class ScanSteps;
class Scheduler;
class UserRec;
class TimeDelayQueue;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmJob;
class cmStep;
class cmZbManager;
class ExprContext;
class GroupRec;
class TimeDelayQueue;
class UserRec;
class cmFairShareHashtable;
class cmFairShareHashtable;
class Event;
class QxMCluster;
class QxStream;
class RejectQueue;
class ScaleAcrossClusterStates;
class Timer;
class WallClockHardQueue;
class WallClockSoftQueue;
class Context;
class UserRec;
class WallClockHardQueue;
class WallClockSoftQueue;
class cmFairShareHashtable;
class cmZbMachine;
class cmZbManager;
class cmZbPartitionManager;
class UserRec;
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

    // ---- for cm/queues
    // The scheduler kinds schedulerType() answers (as the scheduler numbers them).
    enum SchedulerKind : int { kHoldAndDefer = 0, kBackfill = 1, kApi = 2 };
    // The kind of the scheduler in use; -1 before the configuration makes one.
    virtual int schedulerType() const = 0;
    // When the process started (seconds); queue and rescan stamps count from it.
    virtual int startTime() const = 0;
    // The scheduler's wall-clock queues of a step that changed state (nothing without a scheduler).
    virtual void manageWallclockQueue(cmStep* step) = 0;
    // Counts a started step in the scheduler's report (nothing without a scheduler).
    virtual void countStepStarted() = 0;
    // The queue dump of the D_QUEUE_DUMP log around a step's move.
    virtual void showQueues(cmStep* step) = 0;
    // Keeps a job that left "jobpath" until the next cycle lets its steps go.
    virtual void holdEndedJob(cmJob* job) = 0;
    // The Torrix manager (null without the Torrix support).
    virtual cmZbManager* torrixManager() = 0;
    // The data-staging test of a step to be admitted: 1 it may be queued, 0
    // it has been filed as not queued.
    virtual int stagingDependency(cmStep* step) = 0;
    // Tells the step's schedd of its flags (JOB_FLAGS).
    virtual void sendStepFlags(cmStep* step) = 0;
    // ---- for cm/steps
    // "orphanpath": steps whose job is gone.
    virtual BTreeManager<cmStep, cmStep>& orphanSteps() = 0;
    // Jobs without an active step, waiting for their removal.
    virtual TimeDelayQueue& inactiveJobs() = 0;
    // The steps by their hard (or, soft, their soft) wall-clock end time.
    virtual TimeDelayQueue& wallclockQueue(bool soft) = 0;
    // The user and group records by name, made when missing.
    virtual UserRec* getUser(const char* name) = 0;
    virtual GroupRec* getGroup(const char* name) = 0;
    // The job's variables the step expressions read.
    virtual const ExprContext& jobAttributes(cmJob* job) = 0;
    // The fair-share usage table, null before it is read.
    virtual cmFairShareHashtable* fairShareTable() = 0;
    // Job keys: a free one (negative: none), one in use by the step, one given back.
    virtual int createJobKey() = 0;
    virtual void recordJobKey(cmStep* step, int key) = 0;
    virtual void returnJobKey(cmStep* step, int key) = 0;
    // The user-preempted queue's step leaves it (0: it was not there); the
    // system-preempted queue takes a step. Caller holds "Update Queues".
    virtual int dequeueUserPreempted(cmStep* step) = 0;
    virtual void enqueueSystemPreempted(cmStep* step) = 0;
    // ---- for cm/protocol and cm/multicluster
    // A cycle when one is wanted: at once without a maximum cycle delay,
    // else through the negotiator event.
    virtual void tapNegotiatorThread() = 0;
    // A post of the negotiator event, only with a maximum cycle delay configured.
    virtual void requestCycleFromQueue() = 0;
    // Decodes a schedd's jobs and their steps into `jobs`; 1 when all read.
    virtual int receiveSteps(QxStream& stream, JobRefList* jobs, int command) = 0;
    // Files received jobs and steps. Caller holds "Update Queues".
    virtual void processReceivedSteps(JobRefList* jobs) = 0;
    // The arrivals a cycle enters, under newJobsLock ("new_jobs_list").
    virtual JobRefList& newJobs() = 0;
    virtual Semaphore& newJobsLock() = 0;
    // The reservation of the id, held for the caller; empty when none.
    virtual ReservationRef findReservation(const string& id, const char* label) = 0;
    // "global_reservation_path": every reservation by id.
    virtual BTreeManager<cmReservation, string>& reservations() = 0;
    // The same by time; guarded as the registry.
    virtual ReservationTimeIndex& reservationTimes() = 0;
    // The wall-clock limit queues. Caller holds "Update Queues".
    virtual WallClockHardQueue& wallClockHardQueue() = 0;
    virtual WallClockSoftQueue& wallClockSoftQueue() = 0;
    // The rejected step-machine pairs waiting out their delay.
    virtual RejectQueue& rejectQueue() = 0;
    // The immediate steps, each held ("immediate_steps_list"). Caller holds "Update Queues".
    virtual std::vector<Ref<cmStep>>& immediateSteps() = 0;
    virtual void showQueuesUserGroup() = 0;
    // Hands a schedd report, with the step's reference, to the dispatch thread.
    virtual void pendingStatusUpdate(Ref<cmStep> step, AllCommands command) = 0;
    // A refetch order naming the cluster to each schedd in contact.
    virtual void sendRefetch(QxMCluster* cluster) = 0;
    // A post (code 0) of the negotiator event when the loop's maximum cycle delay is above 0.
    virtual void postArrival() = 0;
    // "_scale_across_lock": guards the synchronization state below.
    virtual Semaphore& scaleAcrossLock() = 0;
    // Whether a main cluster synchronized this one, on which step ("": the
    // dispatch cycle) and whether the answer is still due.
    virtual bool& synchronized() = 0;
    virtual string& synchronizeStepId() = 0;
    virtual bool& synchronizeResponseDue() = 0;
    // The dispatch cycle's synchronization timer and the event it posts.
    virtual Timer& synchronizationTimer() = 0;
    virtual Event& synchronizationEvent() = 0;
    // The clusters' answers to the dispatch cycle's synchronization.
    virtual ScaleAcrossClusterStates& cycleClusterStates() = 0;
    // ---- for cm/requests
    // Wakes the dispatch thread at once (tapNegotiatorThread).
    virtual void tapNegotiator() = 0;
    // Whether a negotiation was asked for and no cycle took it yet.
    virtual bool negotiationWanted() const = 0;
    // Posts the negotiator event with code 1 unless it is posted.
    virtual void postNegotiatorEvent() = 0;
    // The configured longest delay between dispatch cycles (Max_CM_cycle_delay).
    virtual int maxCycleDelay() const = 0;
    // The program's name in its messages.
    virtual const char* myName() = 0;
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
    // The Torrix manager, query machine and partition manager; null without Torrix.
    virtual cmZbManager* zbManager() = 0;
    virtual cmZbMachine* zbQueryMachine() = 0;
    virtual cmZbPartitionManager* zbPartitionManager() = 0;
    // Brings the queue figures of job queries up to date (update_queue_info).
    virtual void updateQueueInfo() = 0;
    // Calls `callback` with `arg` as send_cluster_status does; 0 when one failed.
    virtual int sendClusterStatus(int (*callback)(cmMachine*, void*), void* arg) = 0;
    // Gives up the caller's reference on `c`, later by the dispatch thread
    // when it is probably the last (LaterReleases::release).
    virtual void laterRelease(Context* c, const char* label) = 0;
    // ---- for cm/limits and cm/machines
    // cm::addmax_step: re-admits a step a limit held back. Caller holds "Update Queues".
    virtual void addmaxStep(cmStep* step) = 0;
    // The user's and the group's record, made on first use. Caller holds "Update Queues".
    virtual UserRec* user(const char* name) = 0;
    virtual GroupRec* group(const char* name) = 0;
    // The negotiator machine of the name, borrowed (the registry keeps it),
    // and its schedd's state; null when none is known.
    virtual cmMachine* scheddMachine(const string& name, int* schedd_state) = 0;
    // A made machine's index in the process's machine vector.
    virtual int registerMachine(cmMachine* machine) = 0;
    // Tells the scheduler of a made machine.
    virtual void incMachineIndex(cmMachine* machine) = 0;
    // "LoadAvgIncrement": the load a started task adds to a machine's estimate.
    virtual double loadavgIncrement() const = 0;
    // "Cloudserverpath": the provisioned machines by priority.
    virtual BTreeManager<cmMachine, cmMachine>& cloudMachines() = 0;
    // Hands the machine to the server-list thread ("update_serverpath_list").
    virtual void queueServerpathUpdate(cmMachine* machine) = 0;
    // Gives back what the cycle assigned on a machine leaving the server list.
    virtual void releaseAssigned(cmMachine* machine) = 0;
    // Whether the scheduler in use is the backfill scheduler.
    virtual bool backfillScheduler() = 0;
    // The active reservations by start time.
    virtual BTreeManager<cmReservation, cmReservation>& activeReservations() = 0;
    // "JobStartPreemptCollection": the start and preemption collection's lock.
    virtual Semaphore& startPreemptCollectionLock() = 0;
    // ---- for cm/cycle
    // The hard (or else soft) wall-clock queue.
    virtual TimeDelayQueue& wallClockQueue(bool hard) = 0;
    // Terminates every step of a job that the inactive queue gave up.
    virtual void terminateJobSteps(cmJob* job, const char* fn) = 0;
    // The rescan mark of a step. Caller holds "Update Queues" and the step's write lock.
    virtual void markRescan(cmStep* step) = 0;
    // The check of machines that have not reported for `update` seconds.
    virtual void monitorMachines(int update) = 0;
    // The cycle delays as the dispatch loop uses them (Min/Max_CM_cycle_delay).
    virtual int minCycleDelay() const = 0;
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
    virtual cmZbMachine* zbMachine() = 0;
    // How many steps are listed for an immediate start.
    virtual int immediateStepCount() = 0;
    // Whether a fastpath step arrived since the last call.
    virtual bool takeFastpathArrival() = 0;
    // ---- for cm/scheduler
    // The step trees the backfill cycle walks in priority order: "fastpath",
    // the system-preempted steps and the global wait queue.
    virtual BTreeManager<cmStep, cmStep>& fastpathSteps() = 0;
    virtual BTreeManager<cmStep, cmStep>& systemPreemptedSteps() = 0;
    virtual BTreeManager<cmStep, cmStep>& globalWaitSteps() = 0;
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
    // The reservation of an id, borrowed (the registry keeps it while the
    // caller holds "Update Queues" for write), null when none.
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
    virtual int rescanQueueInterval() const = 0;
    virtual void negotiationDone() = 0;
    // ---- reservations: registry
    // The reservations' timer queues: WAITING ones until their setup, SETUP
    // ones until their start, ACTIVE ones until their end, ended ones until
    // their removal. Entries are cmReservation objects.
    virtual TimeDelayQueue& reservationSetupQueue() = 0;
    virtual TimeDelayQueue& reservationStartQueue() = 0;
    virtual TimeDelayQueue& reservationEndQueue() = 0;
    virtual TimeDelayQueue& reservationRemoveQueue() = 0;

private:
    static inline ProcessView* current_ = nullptr;
};
