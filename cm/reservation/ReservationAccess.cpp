// ReservationAccess: the reservations service over cmReservation.
#include "cm/reservation/ReservationAccess.h"

#include "cm/reservation/cmReservation.h"

// Answers questions about a reservation by reading the cmReservation object directly and
// forwarding reference counting to it. A null reservation is accepted throughout and gives a
// neutral answer: 0, -1, false, null or something empty. Partition and machine pointers are handed
// out as they stand, with no reference added for the caller.
int ReservationAccess::get_ref(cmReservation* r, const char* label) { return r ? r->get_ref(label) : 0; }

int ReservationAccess::rel_ref(cmReservation* r, const char* label) { return r ? r->rel_ref(label) : 0; }

string ReservationAccess::id(const cmReservation* r) { return r ? r->reservation_id : string(); }

int ReservationAccess::state(const cmReservation* r) { return r ? static_cast<int>(r->state) : -1; }

bool ReservationAccess::has_machine_index(const cmReservation* r, int index) {
    return r != nullptr && r->hasMachineIndex(index);
}

bool ReservationAccess::lists_machine(const cmReservation* r, const string& name) {
    return r != nullptr && r->reserved_nodes.find(name) != 0;
}

// The leading :: selects the free function, which this member's own name would otherwise hide;
// null declines the occurrence number.
string ReservationAccess::cut_occurrence_id(const string& id) { return ::cut_occurrence_id(id, nullptr); }

int ReservationAccess::start_time(const cmReservation* r) { return r ? static_cast<int>(r->start_time) : 0; }

int ReservationAccess::end_time(const cmReservation* r) {
    return r ? static_cast<int>(r->start_time + r->duration) : 0;
}

// Points into the reservation's own string, so it must not be used once the reservation is gone or
// its id changes; id() returns a separate string instead.
const char* ReservationAccess::order_id(const cmReservation* r) { return r ? r->reservation_id.c_str() : ""; }

std::vector<cmMachine*> ReservationAccess::machines_in_tree_order(const cmReservation* r) {
    std::vector<cmMachine*> out;
    if (r == nullptr) return out;
    auto& tree = const_cast<cmReservation*>(r)->resnodespath;
    // The callback captures nothing, so the result vector travels through the void* argument.
    tree.scan([](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &out,
              nullptr);
    return out;
}

// Written under "Update Queues" by the requests that make and change the
// reservation, which is where its readers are too.
ZbPartition* ReservationAccess::torrix_partition(const cmReservation* r) {
    return r ? r->_reservation_zb_partition : nullptr;
}
