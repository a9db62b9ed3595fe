// The neighbouring services the process core calls whose own subsystems come later: minimal working forms.
#pragma once

#include "cm/base/ReasonList.h"
#include "cm/base/RefList.h"
#include "cm/multicluster/ScaleAcrossClusterStates.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "stream/Context.h"
#include "stream/Vector.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class Context;
class cmStep;
class Scheduler;

// A filter over steps: requests and timers that work on many steps collect
// them first. The user request handlers replace nothing here; they derive.
class ScanSteps {
public:
    virtual ~ScanSteps() = default;
    // Whether the step belongs in the collection; the base takes every step.
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step with a reference (null label) when the filter takes
    // it. A null argument is a fatal internal error.
    static void update_step_list(cmStep* step, StepRefList* list, ScanSteps* filter);
    // Appends the step with a reference under `label`: a request step list
    // holds one per entry, and whoever empties it gives them back.
    static void keep(StepRefList* list, cmStep* step, const char* label);
    // Scan callbacks that forward to update_step_list.
    static void update_list(cmStep* step, void* list, void* filter);
    static void update_context_list(Context* entry, void* list, void* filter);
    // Runs check_step over the list and process_step for each accepted step
    // that is not terminated, and gives back each step's reference (null
    // label). The list keeps its (now empty) entries. Returns the list's size.
    int process_step_list(StepRefList* list);
};

// Torrix partition clean-up: the garbage collector of the negotiator's
// partition manager, while Torrix is active (cm/torrix).
class CleanZbPartitions : public IntervalTimer {
public:
    ~CleanZbPartitions() override { stop(); }
    void IntervalAction() override;
};

// Polling of the local negotiators on a scale-across main cluster; the
// action (cm/multicluster) runs without a lock of the timer's.
class MonitorLocalCMs : public IntervalTimer {
public:
    ~MonitorLocalCMs() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

// The start-and-preempt collection of the backfill scheduler: one object,
// made on first need, with its lock "JobStartPreemptCollection".
class JobStartPreemptCollection {
public:
    JobStartPreemptCollection();
    // The collection, or null when none was made yet.
    static JobStartPreemptCollection* me();
    // Makes the collection when there is none; the one collection.
    static JobStartPreemptCollection* theInstance();

    // The backfill start path: cm::start_step. Caller holds "Update Queues"
    // and the step's write lock.
    void dispatchStartSingleCMStepTransaction(cmStep* step);

    Semaphore lock;
    Scheduler* scheduler = nullptr;   // not owned
    SimpleVector<cmStep*> starting_steps{0, 5};
    SimpleVector<cmStep*> pending_preemptions{0, 5};
    int counters[2] = {0, 0};
};

// Reasons that the scheduler keeps for the step queries.
struct SchedulingReasons {
    static ReasonList reasons;
};

// Reservation hooks of the step queues. Without reservations a step is in
// no reservation's trees, and nothing is printed.
void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
void print_cmReservation(const char* path);
