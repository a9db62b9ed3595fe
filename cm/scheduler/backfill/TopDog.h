// TopDog: a step that cannot start now and holds its resources at the earliest time they become free.
#pragma once

#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "stream/Ref.h"

class BackfillPlan;

// Holds a reference on its step; the step's top_dog_rec points back while
// it is recorded. Owned by the list that the cycle moves it through (the
// resource-allocation list during the cycle, then the previous-cycle list).
class TopDog : public backfill::ResourceAllocation {
public:
    // Takes a reference on the step and makes itself the step's top dog.
    TopDog(BackfillPlan& plan, cmStep* step);
    // Clears the step's top dog and gives back the reference.
    ~TopDog() override;
    TopDog(const TopDog&) = delete;
    TopDog& operator=(const TopDog&) = delete;

    long expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Enters the allocation list, its machines' lists, its class's count and
    // the time axis. Caller holds "Update Queues" (dispatch thread).
    void recordUsage();
    // The reverse; the bookings in the spaces are not given back here.
    void removeUsage();
    // removeUsage, and its space goes when nothing else occupies it.
    void preempt();

    cmStep* const step;   // held by held_
    ResourceAmount<int> use{ResourceAmount<int>::AMOUNT_USED};
    long created_at = 0;
    bool persistent = false;

private:
    Ref<cmStep> held_;
    BackfillPlan& plan_;
};
