// The virtual-space table of the plan: opening, moving and removing future instants, and a step's last interfering space.
#include <algorithm>
#include <climits>
#include <utility>

#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "log/Log.h"
#include "log/QxExcept.h"

namespace {
// Keeps the future instants of a plan as an ordered table: vsMap gives the slot at each position,
// slotTimes the time of each slot, and just the first count positions are in use. Position 0 is
// the present and is neither moved nor removed. Adding raises count, sorts the new position in,
// shifts the allocations behind it and lets moveVirtualSpace set the wanted time; removing pushes
// the slot back past count. The interference methods read the same table from currentSpace onwards
// to find how far a step's run reaches.
void swapEntries(VirtualSpaces& vs, int a, int b) { std::swap(vs.vsMap[a], vs.vsMap[b]); }
}  // namespace

// Relies on times rising with the position, since it stops at the first space at or after t. With
// times 0, 100 and 200, t = 100 gives 0 and t = 101 gives 1, so a space that begins exactly at t
// is left out.
int lastSpaceBefore(long t) {
    VirtualSpaces& vs = virtual_spaces();
    for (int i = 0; i < vs.count; ++i)
        if (spaceTime(vs, i) >= t) return i == 0 ? 0 : i - 1;
    return vs.count - 1;
}

void BackfillPlan::resetVirtualSpaces(long now) {
    VirtualSpaces& vs = virtual_spaces();
    vs.vsMap.clear();
    vs.freeSlots.clear();
    vs.vsMap[0] = 0;
    vs.vsMap[1] = 1;
    vs.slotTimes[0] = now;
    // Slot 1 is mapped but lies outside count, so the first addVirtualSpace takes it without
    // growing vsMap.
    vs.slotTimes[1] = INT_MAX;
    vs.currentSpace = 0;
    vs.lastSpace = 0;
    vs.count = 1;
}

bool BackfillPlan::isEmptyVirtualSpace(int index) {
    // V0 and positions outside the table answer false, just like a space that still holds an
    // allocation.
    if (index <= 0 || index >= virtual_spaces().count) return false;
    PlanAllocations& list = allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->virtual_space == index) return false;
    return true;
}

// Returns the position where the space ended up, or -1 for a time before V0. Positions noted
// before the call may have shifted by one.
int BackfillPlan::addVirtualSpace(long time) {
    VirtualSpaces& vs = virtual_spaces();
    if (time < spaceTime(vs, 0)) return -1;
    (void)getClusterAvailabilityVSpace();
    ScopedSpaceRange keep;
    const int n = vs.count;
    // removeVirtualSpace leaves its slot mapped just past count, so the map grows only when no
    // such spare is left.
    while (vs.vsMap.size() < n + 1) {
        int slot = vs.vsMap.size();
        if (vs.freeSlots.size() > 0) {
            slot = vs.freeSlots[vs.freeSlots.size() - 1];
            vs.freeSlots.remove(vs.freeSlots.size() - 1);
        }
        vs.vsMap[vs.vsMap.size()] = slot;
    }
    vs.count = n + 1;
    int d = n;
    // With times 0, 200 and 300 and a new 250, d starts at 3, swaps with 300 and stops at 2. An
    // equal time does not swap, so the new space goes in behind it, and d stays at 1 or more,
    // which keeps V0 in place.
    while (d > 1 && time < spaceTime(vs, d - 1)) {
        swapEntries(vs, d - 1, d);
        --d;
    }
    keep.set(d, d);
    PlanAllocations& list = allocations();
    // Allocations follow their spaces up by one. This has to come before the move, which refuses a
    // space that still has allocations.
    for (int i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->virtual_space >= d) list[i]->virtual_space++;
    // The new space first takes its predecessor's time; booking_ is initialized there, and the
    // move then carries the space on to the requested time.
    vs.slotTimes[vs.vsMap[d]] = spaceTime(vs, d - 1);
    if (booking_) {
        if (reservations_only_)
            booking_->initializeReservationUseFromVirtualSpace(d);
        else
            booking_->initializeVirtualResourcesFromVirtualSpace(d);
    }
    const int got = moveVirtualSpace(d, time);
    if (got < 0) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation. "
                 "Aborting.\n");
        QX_SCHEDULER_FATAL("moveVirtualSpace(d, time) >= 0");
    }
    dprintfx(D_QUEUES, 0, "BF PR: VR add  V%d at time %d\n", got, static_cast<int>(time));
    return got;
}

int BackfillPlan::moveVirtualSpace(int index, long time) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.count;
    const int t = static_cast<int>(time);
    if (index < 0 || index >= n) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
                 index, t, 0, n - 1);
        return -1;
    }
    if (index == 0) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n",
                 0, t);
        return -1;
    }
    if (!isEmptyVirtualSpace(index)) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual space\n", index,
                 t);
        return -1;
    }
    if (time < spaceTime(vs, 0)) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n", index, t,
                 static_cast<int>(spaceTime(vs, 0)));
        return -1;
    }
    ClusterAvailabilityVSpace* axis = getClusterAvailabilityVSpace();
    ScopedSpaceRange keep;
    keep.set(index, index);
    const long old_time = spaceTime(vs, index);
    ClusterAvailabilitySpaceIter from = axis->computeIndexAtTime(old_time);
    ClusterAvailabilitySpaceIter to = axis->computeIndexAtTime(time);
    axis->setCurrentIndexNoUpdate(from);
    axis->setCurrentIndex(to, time);
    // The resulting position is read back from currentSpace, not assumed to equal index, so
    // callers must go on with the returned value.
    const int moved = vs.currentSpace;
    vs.slotTimes[vs.vsMap[moved]] = time;
    dprintfx(D_QUEUES, 0, "BF PR: VR move V%d at time %d to V%d at time %d\n", index, static_cast<int>(old_time), moved, t);
    return moved;
}

int BackfillPlan::removeVirtualSpace(int index) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.count;
    if (index < 0 || index >= n) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
                 index, 0, n - 1);
        return 1;
    }
    if (index == 0) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", 0);
        return 1;
    }
    if (!isEmptyVirtualSpace(index)) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n",
                 index);
        return 1;
    }
    PlanAllocations& list = allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->virtual_space > index) list[i]->virtual_space--;
    // Swapping carries the removed slot to the end: removing V1 of four turns slots 0, 1, 2, 3
    // into 0, 2, 3, 1, and lowering count then cuts off slot 1.
    for (int i = index; i < n - 1; ++i) swapEntries(vs, i, i + 1);
    vs.count = n - 1;
    // A range left pointing past the table would read a removed slot.
    if (vs.lastSpace >= vs.count) vs.lastSpace = vs.count - 1;
    if (vs.currentSpace >= vs.count) vs.currentSpace = vs.count - 1;
    dprintfx(D_QUEUES, 0, "BF PR: VR remove V%d\n", index);
    return 1;
}

int BackfillPlan::computeLastInterferingVirtualSpace(cmStep* step) {
    VirtualSpaces& vs = virtual_spaces();
    // The sum saturates because a wrapped, negative end would make lastSpaceBefore answer 0.
    const long end = saturatingAdd(spaceTime(vs, vs.currentSpace), step->expectedWallClockRemaining());
    const int last = lastSpaceBefore(end);
    dprintfx(D_QUEUES, 0, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n", step->id.c_str(),
             static_cast<int>(end), vs.currentSpace, last);
    return last;
}

// Each step is measured from the same currentSpace and the farthest reach wins; a null job or one
// without coscheduled steps gives 0.
int BackfillPlan::computeLastInterferingVirtualSpace_coschedule(cmJob* job) {
    if (!job) return 0;
    int last = 0;
    UiLink<Step>* c = nullptr;
    for (cmStep* s = job->getFirstCoscheduleStep(c); s; s = job->getNextCoscheduleStep(c))
        last = std::max(last, computeLastInterferingVirtualSpace(s));
    return last;
}

// currentSpace must be set beforehand, as the end is counted from it. Mode 1 leaves lastSpace as
// it was.
void BackfillPlan::calculateInterfereTime(cmStep* step, int mode) {
    if (mode == 1) return;
    virtual_spaces().lastSpace = computeLastInterferingVirtualSpace(step);
}
