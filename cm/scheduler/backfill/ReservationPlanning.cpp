// The backfill plan's side of reservations: one machine's hand-over, a cancelled reservation's allocations, the holder of a space.
#include <algorithm>
#include <utility>

#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "log/Log.h"

void BackfillPlan::remove_reservation_allocations(const string& id) {
    PlanAllocations& list = allocations();
    for (int at = list.size() - 1; at >= 0; --at) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[at]);
        if (!a || !(a->reservation_id == id)) continue;
        dprintfx(0, D2_RESERVATION, "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
                 id.c_str());
        {
            ScopedSpaceRange keep;
            keep.set(a->virtual_space, lastSpaceBefore(a->expectedEndTime()));
            PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
        }
        const int space = a->virtual_space;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] && list[i]->virtual_space > space) list[i]->virtual_space--;
        VirtualSpaces& vs = virtual_spaces();
        if (space > 0 && space < vs.count) {
            for (int i = space; i < vs.count - 1; ++i) std::swap(vs.vsMap[i], vs.vsMap[i + 1]);
            vs.count--;
        }
        list.remove(at);
        reservation_planning::forget_in_axis(*this, a);
        delete a;
    }
}

// An entry holds its machines from its own space up to its end: a space
// after its first is held by it too, and another entry's space is not.
string BackfillPlan::reservation_in_space(int space, const cmMachine* m) {
    PlanAllocations& list = allocations();
    const VirtualSpaces& vs = virtual_spaces();
    if (space <= 0 || space >= vs.count) return string();
    const long at = spaceTime(vs, space);
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->virtual_space < 0 || a->virtual_space > space || at >= a->expectedEndTime()) continue;
        if (a->machines.empty() || std::find(a->machines.begin(), a->machines.end(), m) != a->machines.end())
            return a->reservation_id;
    }
    return string();
}
