// Resource-updating containers: what holds resources for a known time window and can give them back or book them again.
#pragma once

#include <list>

#include "cm/scheduler/backfill/PlanHooks.h"
#include "stream/Ref.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"

class TopDog;
class cmStep;

class ResourceUpdatingContainer;

namespace backfill {
// Something booked on a virtual space from a start time on. (The runtime's
// consumable-resource allocation has the plain name, hence the namespace.)
class ResourceAllocation {
public:
    virtual ~ResourceAllocation() = default;
    virtual long expectedEndTime() = 0;
    virtual long getStartTime() { return start_time; }
    virtual void setStartTime(long t) { start_time = t; }
    // The container that adds or removes its resources on the time axis;
    // null is a valid answer. The caller owns it.
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;

    int virtual_space = 0;   // -1 while a persistent top dog waits between cycles
    long start_time = 0;
};
}  // namespace backfill

// The cycle's allocations (top dogs, reservation occurrences, windows).
using PlanAllocations = SimpleVector<backfill::ResourceAllocation*>;

// One event of the time axis. To increase is to give resources back in the
// spaces concerned, to decrease is to take them. An inactive container does
// nothing. The booking is done by the VirtualBooking given at creation.
class ResourceUpdatingContainer {
public:
    explicit ResourceUpdatingContainer(VirtualBooking* booking) : booking_(booking) {}
    virtual ~ResourceUpdatingContainer() = default;
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

    virtual long getStartTime() = 0;
    virtual long getExpectedEndTime() = 0;
    // From the container's first space to the last space before its end.
    virtual void increaseVirtualResources();
    virtual void decreaseVirtualResources();
    // Spaces from .. to; the current range is what it was afterwards.
    virtual void increaseVirtualResources(int from, int to);
    virtual void decreaseVirtualResources(int from, int to);
    virtual const char* name() = 0;
    virtual int type() = 0;
    virtual void dprintfMe() = 0;

    bool active = true;

protected:
    // The first space of the no-argument forms.
    virtual int firstSpace() { return 0; }
    // The booking of the range forms, under the range already set.
    virtual void book(bool give_back) = 0;
    VirtualBooking* booking_;
};

// Containers that act as one event; owns its members.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    ResourceUpdatingContainerList() : ResourceUpdatingContainer(nullptr) {}
    ~ResourceUpdatingContainerList() override;
    long getStartTime() override { return start_time; }
    long getExpectedEndTime() override { return expected_end; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override { return "ResourceUpdatingContainerList"; }
    int type() override { return 0; }
    void dprintfMe() override;

    std::list<ResourceUpdatingContainer*> members;
    long start_time = 0;
    long expected_end = 0;

protected:
    void book(bool) override {}
};

// A running step; holds a reference on it.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    // Takes a reference on `step`.
    ResourceUpdatingCMStepContainer(VirtualBooking* booking, cmStep* step, long end, long start, int method);
    ~ResourceUpdatingCMStepContainer() override;
    long getStartTime() override { return start_time; }
    long getExpectedEndTime() override { return expected_end; }
    const char* name() override;
    int type() override { return 1; }
    void dprintfMe() override;
    cmStep* step() const { return step_.get(); }

protected:
    void book(bool give_back) override;

private:
    Ref<cmStep> step_;
    long expected_end;
    long start_time;
    int method_;
};

// A top dog: from its own space to the end of its step's run.
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingTopDogContainer(VirtualBooking* booking, TopDog* d, int method)
        : ResourceUpdatingContainer(booking), top_dog(d), method_(method) {}
    long getStartTime() override;
    long getExpectedEndTime() override;
    // The given step's end when it starts at the top dog's start.
    long getExpectedEndTime(cmStep* step);
    const char* name() override;
    int type() override { return 3; }
    void dprintfMe() override;

    TopDog* top_dog;

protected:
    int firstSpace() override;
    void book(bool give_back) override;

private:
    int method_;
};

// The last space in which something that ends at t still holds its
// resources: the first space at or after t, minus one (V0 at least; the
// last space when none reaches t).
int lastSpaceBefore(long t);
