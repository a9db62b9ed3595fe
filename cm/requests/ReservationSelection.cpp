// The reservation filters of the query and remove requests.
#include "cm/requests/ReservationSelection.h"

#include "cm/base/ProcessView.h"
#include "cm/reservation/cmReservation.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

// Matches a single reservation against the request's lists and copies the registry into a vector
// of references. The registry lock is held only while that vector is filled, so a caller walks the
// result without it and takes each reservation's own lock before reading fields, as the filter
// requires.
bool listed(const Vector<string>& v, const char* name) {
    for (int i = 0; i < v.size(); ++i)
        if (strcmpx(v[i].c_str(), name) == 0) return true;
    return false;
}

}  // namespace

bool reservation_selected(const Reservation& r, const Vector<string>& users, const Vector<string>& groups,
                          const Vector<string>& hosts, const Vector<string>& base_partitions) {
    if (users.size() == 0 && groups.size() == 0 && hosts.size() == 0 && base_partitions.size() == 0) return false;
    if (users.size() > 0 && !listed(users, r.owner.c_str())) return false;
    if (groups.size() > 0 && !listed(groups, r.group.c_str())) return false;
    if (hosts.size() > 0) {
        bool any = false;
        // One listed machine is enough; the rest of the reservation's machines need not be named.
        for (int i = 0; i < r.reserved_nodes.size() && !any; ++i) any = listed(hosts, r.reserved_nodes[i].c_str());
        if (!any) return false;
    }
    return base_partitions.size() == 0;
}

std::vector<ReservationRef> registered_reservations(const char* label) {
    std::vector<ReservationRef> out;
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return out;
    BTreeManager<cmReservation, string>& registry = p->reservations();
    ReadGuard g(registry.lock, "global_reservation_path.lock");
    SimpleVector<BT_Path::PList> pv(0, 5);
    // The callback captures nothing, so the result vector and the label reach it through the two
    // untyped pointers, in that order.
    registry.do_scan(
        pv,
        [](cmReservation* r, void* into, void* fn) {
            static_cast<std::vector<ReservationRef>*>(into)->emplace_back(r, static_cast<const char*>(fn));
        },
        &out, const_cast<char*>(label));
    return out;
}

int reservation_state_of(Reservation& r, const char* fn) {
    ReadGuard g(r.lock(), fn);
    return r.state;
}
