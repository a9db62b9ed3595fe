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
};
