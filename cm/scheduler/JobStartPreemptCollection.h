// JobStartPreemptCollection: the backfill scheduler's one collection of starting steps and pending preemptions.
#pragma once

#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class cmStep;
class Scheduler;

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
