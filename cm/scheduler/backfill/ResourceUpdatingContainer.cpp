// Resource-updating containers: the range forms book through the plan's booking under a range they put back.
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"

#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "log/Log.h"

// Books the resources of steps, top dogs and whole lists of containers in or out over a range of
// virtual spaces. The forms without arguments work out the range from the first space and the
// expected end, then call the range forms. Those set the range for the duration of the call and
// hand over to book, where true gives resources back and false takes them. A list passes each call
// on to its members.
void ResourceUpdatingContainer::increaseVirtualResources() {
    increaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

// The range is worked out afresh on each call, so it follows the spaces as they are at that
// moment.
void ResourceUpdatingContainer::decreaseVirtualResources() {
    decreaseVirtualResources(firstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingContainer::increaseVirtualResources(int from, int to) {
    // An inactive container neither takes nor gives back, and the current range is not touched.
    if (!active) return;
    ScopedSpaceRange keep;
    keep.set(from, to);
    book(true);
}

void ResourceUpdatingContainer::decreaseVirtualResources(int from, int to) {
    if (!active) return;
    // book receives no range, so it has to be called while this object is in scope.
    ScopedSpaceRange keep;
    keep.set(from, to);
    book(false);
}

// ---- the list --------------------------------------------------------------------------

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // The list owns its members, so a container must not be in two lists.
    for (ResourceUpdatingContainer* c : members) delete c;
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
    // Both flags count: an inactive list stops the call for all members, and in an active list an
    // inactive member still skips itself.
    if (active)
        for (ResourceUpdatingContainer* c : members) c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (active)
        for (ResourceUpdatingContainer* c : members) c->decreaseVirtualResources();
}

// Here the members share the given range, whereas the form without arguments lets each work out
// its own.
void ResourceUpdatingContainerList::increaseVirtualResources(int from, int to) {
    if (active)
        for (ResourceUpdatingContainer* c : members) c->increaseVirtualResources(from, to);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int from, int to) {
    if (active)
        for (ResourceUpdatingContainer* c : members) c->decreaseVirtualResources(from, to);
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer* c : members) c->dprintfMe();
}

// ---- a running step ---------------------------------------------------------------

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(VirtualBooking* booking, cmStep* step, long end,
                                                                 long start, int method)
    : ResourceUpdatingContainer(booking),
      step_(step, "ResourceUpdatingCMStepContainer"),
      expected_end(end),
      start_time(start),
      method_(method) {}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() = default;

const char* ResourceUpdatingCMStepContainer::name() { return step_->id.c_str(); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (r) is at %d\n", name(), static_cast<int>(expected_end));
}

void ResourceUpdatingCMStepContainer::book(bool give_back) {
    // Without a booking the call does nothing.
    if (!booking_) return;
    if (give_back)
        booking_->increaseVirtualResourcesBy(step(), method_);
    else
        booking_->decreaseVirtualResourcesBy(step(), method_);
}

// ---- a top dog ----------------------------------------------------------------------

long ResourceUpdatingTopDogContainer::getStartTime() { return top_dog->getStartTime(); }

// Asked of the top dog on each call, unlike a running step's end, which is stored at construction.
long ResourceUpdatingTopDogContainer::getExpectedEndTime() { return top_dog->expectedEndTime(); }

// Gives the end the passed step would have if it started together with the top dog.
long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* step) {
    return step->expectedEndTime(top_dog->getStartTime());
}

const char* ResourceUpdatingTopDogContainer::name() { return top_dog->step->id.c_str(); }

int ResourceUpdatingTopDogContainer::firstSpace() { return top_dog->virtual_space; }

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// Like a running step's booking, but for the top dog's step; the spaces are those the caller has
// set as the current range.
void ResourceUpdatingTopDogContainer::book(bool give_back) {
    if (!booking_) return;
    if (give_back)
        booking_->increaseVirtualResourcesBy(top_dog->step, method_);
    else
        booking_->decreaseVirtualResourcesBy(top_dog->step, method_);
}
