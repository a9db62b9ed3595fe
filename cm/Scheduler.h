// Scheduler: the base of the negotiator's schedulers, as far as the process core calls it.
#pragma once

#include <vector>

#include "util/ResourceAmount.h"

class cmJob;
class cmMachine;
class cmStep;

// The process object holds exactly one scheduler, chosen once at start-up
// (cm::init_params) and deleted with the process object. The base cycle does
// nothing; the backfill, hold-and-defer and API schedulers replace it.
//
// The counters are written by the dispatch thread only (a cycle, or the
// starts made under "Update Queues" between cycles) and read by the cycle
// report of the same thread.
class Scheduler {
public:
    // The kind of a scheduler; also the configured SCHEDULER_TYPE values.
    enum Type : int { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

    Scheduler(int type, int bitmap_length, int counter1, int counter2, int flag);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int type() const { return type_; }
    int bitmapLength() const { return bitmap_length_; }

    // One scheduling cycle; called only by the dispatch thread, with no lock held.
    virtual void do_dispatching();
    // Numbers class records and machine domains; the base does nothing.
    virtual void scheduler_init();
    // Learns of a new machine; empty in every scheduler of the negotiator.
    virtual void addMachine(int index, cmMachine* machine);
    // Hands the new-jobs list to cm::process_received_steps under
    // "new_jobs_list" (write), then passes the jobs to `jobs` or, when it is
    // null, releases each job's reference; empties the list. Caller holds
    // "Update Queues".
    virtual void processNewJobs(std::vector<cmJob*>* jobs);
    // Files a started or finished step in the wall-clock delay queues by its
    // state. Caller holds "Update Queues" and the step's write lock.
    virtual void manage_wallclockqueue(cmStep* step);

    // Steps started in the current cycle (cm::start_step adds one each).
    int steps_started = 0;
    // Steps the current cycle looked at; the cycle report prints it.
    int steps_considered = 0;
    // Per virtual space: 0 in every space at construction.
    ResourceAmount<int> per_space{ResourceAmount<int>::AMOUNT_USED};

private:
    int type_;
    int bitmap_length_;
    int counter1_;
    int counter2_;
    int flag_;
};

// The backfill scheduler (type 1). The cycle itself comes with the scheduler
// subsystem; until then it behaves as the base.
class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL, 32, 0, 0, 1) {}
};

// The default scheduler (type 0).
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32, 0, 0, 1) {}
};

// An outside scheduler decides (type 2): no cycle, no wall-clock queues.
class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32, 0, 0, 1) {}
    void do_dispatching() override {}
    void manage_wallclockqueue(cmStep*) override {}
};
