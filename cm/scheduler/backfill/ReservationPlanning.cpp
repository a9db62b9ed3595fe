// The backfill plan's side of reservations: one machine's hand-over, a cancelled reservation's allocations, the holder of a space.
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

string BackfillPlan::reservation_in_space(int space) {
    PlanAllocations& list = allocations();
    if (space <= 0 || space >= virtual_spaces().count || list.size() < space) return string();
    for (int i = 0; i < list.size(); ++i)
        if (auto* a = dynamic_cast<ReservationAllocation*>(list[i]); a && a->virtual_space == space)
            return a->reservation_id;
    return string();
}
