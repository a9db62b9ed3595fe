// The reservations' time queues: their stamps and expiries are the reservation services'.
#pragma once

#include "thread/TimeDelayQueue.h"

// The reservations' four time queues. Built empty by the process object;
// what an entry's stamp is and what its expiry does are the process's
// reservation services.
class ReservationTimeQueue : public TimeDelayQueue {
public:
    explicit ReservationTimeQueue(int (*compare)(void*, void*)) : TimeDelayQueue(compare) {}
    ~ReservationTimeQueue() override {
        stop();
        purge();
    }
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    // Installed before the queue gets its first entry.
};
