// The negotiator's scheduling services, open for tests that change one call.
#pragma once

#include "cm/base/Services.h"

// Machine changes and idle counts through the scheduler in use, the
// backfill booking of a started step, the plan's top dogs and placements.
class SchedulerServices : public services::Scheduling {
public:
    void inform_changes(cmMachine* m) override;
    ResourceAmount<int>* idle_machines() override;
    void book_requirements(cmStep* step, bool real) override;
    bool flag(TopDog* d) override;
    time_t start_time(TopDog* d) override;

    // ---- reservations (cm/scheduler/ReservationScheduling.cpp)
    // Caller holds "Update Queues" and no machine lock.
    void change_reserved_machine_status(cmReservation* r, int status) override;
    void cancel_reservation(cmReservation* r) override;
    // Walks the steps and the start collection; caller holds "Update
    // Queues" and neither "global_steppath" nor the collection.
    string preempt_invading_steps(cmReservation* r) override;
    string reservation_in_space(int space, const cmMachine* m) override;
    // The machines of the plan's allocation for the occurrence at `start`
    // (Torrix partitions are not planned here).
    bool planned_resources(cmReservation* r, time_t start, std::vector<string>& hosts,
                           ZbPartition*& partition) override;
};
