// StepQueues: the negotiator's step and job queues, the operations that file steps in them, and the intake of new jobs.
#pragma once

#include <atomic>
#include <unordered_map>
#include <vector>

#include "cm/base/QueueOrder.h"
#include "cm/base/RefList.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/ExprContext.h"
#include "stream/Ref.h"
#include "thread/JobKeys.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/String.h"
#include "util/UiList.h"

class GroupRec;
class ProcessView;
class QxStream;
class TimeDelayQueue;
class UserRec;

// Owns the trees of steps and jobs and the waiting queues of the process
// (one per process object, which keeps its old names for them), and the
// state the queue operations keep beside them: the job keys, the queue dirty
// flags, the job attributes and the immediate-start list.
//
// "Update Queues" (updateQueues) guards every queue and tree here and the
// job attributes; each index keeps its own lock inside it ("global_steppath",
// "jobpath"); "queue_dirty_flags" guards queue_dirty_flags only. The static
// hold, minimum and completed trees and the user and group records are the
// process's; they order by the step id (the name) alone and need "Update
// Queues" only. What the operations need of the rest of the process (the
// scheduler, the start time, the Torrix manager, the queue dump) they ask
// of the process's view.
class StepQueues {
public:
    // The process's static trees the queue operations file steps and records in.
    struct StaticTrees {
        BTreePath<cmStep, cmStep>& holdpath;
        BTreePath<cmStep, cmStep>& minimumpath;
        BTreePath<cmStep, cmStep>& completedpath;
        BTreePath<UserRec, char>& userpath;
        BTreePath<GroupRec, char>& grouppath;
    };

    // Nothing of `process` nor of the delay queues is used while constructing.
    StepQueues(ProcessView& process, TimeDelayQueue& deferred, TimeDelayQueue& assigned, TimeDelayQueue& inactive,
               StaticTrees trees);
    StepQueues(const StepQueues&) = delete;
    StepQueues& operator=(const StepQueues&) = delete;

    // ---- records ------------------------------------------------------------------
    // Caller holds "Update Queues". Never null; fatal when no record can be made.
    UserRec* do_get_user(char* name);
    GroupRec* do_get_group(char* name);

    // ---- receiving and starting steps (cmReceive.cpp) ----------------------------
    int receive_steps(QxStream& stream, JobRefList* jobs, int command);
    // Caller holds "Update Queues" (and "new_jobs_list" from processNewJobs).
    void process_received_steps(JobRefList* jobs);
    void check_new_steps(UiList<string>* stepIds);
    int createJobKey();
    void recordJobKey(cmStep* step, int key);
    void returnJobKey(cmStep* step, int key);
    static void swap_key(cmStep* a, cmStep* b);
    // Caller holds "Update Queues" and the step's write lock.
    void start_step(cmStep* step);
    int receiveJobMaps(QxStream& stream, cmJob* job);
    // Terminates every step of a job that the inactive queue gave up.
    void terminate_job_steps(cmJob* job, const char* fn);
    void processNewScaleAcrossStep(cmStep* step);
    void processDuplicateScaleAcrossStep(cmStep* known, cmStep* arrived);

    // ---- placing and taking out (Queues.cpp, cmAdmission.cpp) ---------------------
    // All of them: caller holds "Update Queues" and the step's write lock.
    int enqueue_step(cmStep* step);
    void enqueue_step_idle(cmStep* step);
    int enqueue_step_running(cmStep* step);
    // 1 when the step was discarded (it held no machines).
    int enqueue_step_preempted(cmStep* step);
    void enqueue_step_system_preempted(cmStep* step);
    void enqueue_step_user_preempted(cmStep* step);
    void enqueue_systempreempted(cmStep* step);
    void enqueue_userpreempted(cmStep* step);
    void enqueue_fastpath(cmStep* step);
    void enqueue_globalwait(cmStep* step);
    // The hold, minimum and completed trees: "Update Queues" only.
    int enqueue_hold(cmStep* step);
    int enqueue_minimum(cmStep* step);
    int enqueue_completed(cmStep* step);
    int enqueue_step_completed(cmStep* step, int dependents_done);
    void enqueue_step_terminated(cmStep* step);
    void dequeue_step(cmStep* step);
    void dequeue_preempted(cmStep* step);
    int dequeue_systempreempted(cmStep* step);
    int dequeue_userpreempted(cmStep* step);
    void dequeue_fastpath(cmStep* step);
    void dequeue_globalwait(cmStep* step);
    int dequeue_hold(cmStep* step);
    int dequeue_completed(cmStep* step);
    int dequeue_minimum(cmStep* step);
    // These take the step's lock themselves.
    void add_step_queue(cmStep* step);
    // `resent`: the received step comes in the schedd's answer to a send-all.
    void update_step_queue(cmStep* known, cmStep* received, bool resent);
    void addmax_step(cmStep* step);
    static void set_queue_info(cmStep* step, void* number, void* counter);
    void add_to_user(cmStep* step);
    // The later steps of the step's job that wait for it, admitted again.
    void reevaluate_dependents(cmStep* step);
    // The step's active-in-job mark (its second flag word, set by binding).
    static constexpr unsigned kActiveInJob = cmStep::STEP_INITIALIZED;
    void unqueue_step(cmStep* step);
    void check_maxrunning(cmStep* step);
    // Scan callback: marks an idle step other than `leaving` for a rescan,
    // against the installed process's start time.
    static void set_rescan_on(cmStep* step, void* leaving, void* third);
    // The rescan mark: the class record's rescan flag and the rescan stamp
    // (microseconds since `start_time`).
    static void mark_rescan(cmStep* step, int start_time);
    // SYSPRIO evaluated for the step (0, logged, when it cannot be) and kept
    // as its evaluated value; with `apply` it also becomes the step's sysprio.
    static int evaluate_sysprio(cmStep* step, bool apply = true);
    // Raises (sign 1) or lowers (-1) the preempted initiators of the step's
    // machines, one machine lock at a time.
    static void preempted_initiators(cmStep* step, int sign, const char* fn, const char* what);
    // Sets bits of queue_dirty_flags under "queue_dirty_flags".
    void markDirty(int bits);
    // The waiting-queue number and position of a step (0, 0: none), under
    // the step's "waitingqueue"; job queries show them.
    static void setWaitingQueue(cmStep* step, int number, int position);
    static void waitingQueue(cmStep* step, int* number, int* position);
    // The attributes of a job that the dependency expressions of its steps
    // read: "machine.<step name>" and the exit values of named steps.
    // Caller holds "Update Queues"; dropped when the job leaves "jobpath".
    VariableTable& jobAttributes(cmJob* job);
    void dropJobAttributes(cmJob* job);

    // ---- the queues, in construction order -------------------------------------------
    BTreeManager<cmStep, string> global_steppath{step_id_compare};
    BTreeManager<cmJob, string> jobpath{job_id_compare};
    std::vector<Ref<cmStep>> immediate_steps_list;   // label "immediate_steps_list"
    BTreeManager<cmStep, string> userpreemptedpath{step_id_compare};
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare};
    std::atomic<bool> fastpath_arrived{false};
    BTreeManager<cmStep, cmStep> orphanpath{step_compare};
    Semaphore updateQueues{1, 0, 0, "Update Queues"};
    JobKeys jobKeys;
    int queue_dirty_flags = 0;
    Semaphore queueDirtyFlagsLock{1, 0, 0, "queue_dirty_flags"};

private:
    ProcessView& process_;
    TimeDelayQueue& deferredqueue_;
    TimeDelayQueue& assignedqueue_;
    TimeDelayQueue& inactivequeue_;
    StaticTrees trees_;
    std::unordered_map<const cmJob*, VariableTable> job_attributes_;   // under "Update Queues"
};
