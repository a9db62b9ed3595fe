// The reservations' four timer queues: setup, start, end and removal.
#pragma once

#include "thread/TimeDelayQueue.h"

class Context;

// Entries are cmReservation objects (reservations and occurrences); each
// queue holds one reference per entry and its process one more while it
// works. process runs on the queue's timer thread and takes "Update Queues"
// for write around all its work; enqueue and dequeue may be called under
// it. Built empty by the process object.
class ReservationQueue : public TimeDelayQueue {
public:
    explicit ReservationQueue(int (*compare)(void*, void*)) : TimeDelayQueue(compare) {}
    void set_timestamp(Context*) override {}
    void hold(Context* entry) override;
    void drop(Context* entry) override;
};

// WAITING entries until their setup time; then SETUP and the start queue.
class ReservationSetupQueue : public ReservationQueue {
public:
    ReservationSetupQueue();
    ~ReservationSetupQueue() override {
        stop();
        purge();
    }
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

// SETUP entries until their start time; then ACTIVE, the end queue, the
// active index, 124 to the schedd and a dispatch cycle.
class ReservationStartQueue : public ReservationQueue {
public:
    ReservationStartQueue();
    ~ReservationStartQueue() override {
        stop();
        purge();
    }
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

// ACTIVE entries until start + duration; then COMPLETE, 125 to the schedd,
// the next occurrence of a recurring reservation and the remove queue.
class ReservationEndQueue : public ReservationQueue {
public:
    ReservationEndQueue();
    ~ReservationEndQueue() override {
        stop();
        purge();
    }
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

// Ended and cancelled entries until actual end + "CM Remove Completed
// Interval"; then out of the registry. Entering it lets the reservation's
// steps and machines go and asks for a dispatch cycle.
class ReservationRemoveQueue : public ReservationQueue {
public:
    ReservationRemoveQueue();
    ~ReservationRemoveQueue() override {
        stop();
        purge();
    }
    // Called by enqueue, so under the enqueuer's "Update Queues": the cycle
    // it asks for is posted to the dispatch thread, never run here.
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};
