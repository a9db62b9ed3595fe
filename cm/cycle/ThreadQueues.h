// The negotiator's time-delay queues, the machine monitor and the transaction-count report.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "cm/cycle/ReservationQueues.h"
#include "thread/IntervalTimer.h"
#include "thread/TimeDelayQueue.h"
#include "util/SimpleVector.h"

class Context;
class cmJob;
class cmStep;

// Finished jobs waiting for their removal. Its own timer action handles a
// whole batch of due jobs under one hold of "Update Queues"; process is
// called with "Update Queues" held.
class InactiveQueue : public TimeDelayQueue {
public:
    InactiveQueue();
    ~InactiveQueue() override {
        stop();
        purge();
    }

    void IntervalAction() override;
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;

    // The next wait, in milliseconds, when the first entry is due at
    // `first` (seconds) and the time is `now`: a day when there is none or
    // it is due more than a day ahead, 1 ms when it is due now or past.
    static int next_wait_ms(bool has_first, int32_t first, int32_t now);
    // A fixed current time in seconds that tests put in place; 0: the wall clock.
    static std::atomic<int32_t> fixed_now;
};

// Rejected (step, machine) pairs, forgotten when the reject-defer time is up.
class RejectQueue : public TimeDelayQueue {
public:
    RejectQueue();
    ~RejectQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;
};

// Idle steps holding processors for the parallel-hold interval.
class AssignedQueue : public TimeDelayQueue {
public:
    AssignedQueue();
    ~AssignedQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;
};

// Steps whose start date lies ahead (state 18).
class DeferredQueue : public TimeDelayQueue {
public:
    DeferredQueue();
    ~DeferredQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;
};

// Pending and running steps with a hard wall-clock limit, by end time; equal
// end times in the order the steps entered.
class WallClockHardQueue : public TimeDelayQueue {
public:
    WallClockHardQueue();
    ~WallClockHardQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;
    Slot* slot(Context* entry) override;
};

// The same for the soft wall-clock limit.
class WallClockSoftQueue : public TimeDelayQueue {
public:
    WallClockSoftQueue();
    ~WallClockSoftQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void hold(Context* entry) override;
    void drop(Context* entry) override;
    Slot* slot(Context* entry) override;
};

// The periodic machine check: cm::monitor_machines every machine update interval.
class MonitorMachines : public IntervalTimer {
public:
    ~MonitorMachines() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

// The periodic report of the transaction counts of all machines.
class ShowThreadCount : public IntervalTimer {
public:
    ~ShowThreadCount() override { stop(); }
    void IntervalAction() override;
};

// Scan callback that collects queue entries: appends the entry, held by a
// reference, to the std::vector<Ref<Context>> `list`; `third` must be null.
void insert_context(Context* entry, void* list, void* third);

// Microseconds since `start_time` (seconds) at `now`: the steps' rescan stamp.
double rescan_stamp(const struct timeval& now, int start_time);
