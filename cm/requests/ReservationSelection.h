// The reservation filters of the query and remove requests: by owner, owning group and reserved machine.
#pragma once

#include <vector>

#include "cm/base/ReservationRef.h"
#include "stream/Vector.h"
#include "util/String.h"

class Reservation;

// Whether the reservation is selected by the lists: each non-empty list
// must name it (its owner, its group, one of its machines); base partitions
// are not reserved here, so a base-partition list selects nothing. All
// lists empty selects nothing. Caller holds the reservation's lock.
bool reservation_selected(const Reservation& r, const Vector<string>& users, const Vector<string>& groups,
                          const Vector<string>& hosts, const Vector<string>& base_partitions);

// The registered reservations, in the registry's order, each with a
// reference labelled `label`, walked under "global_reservation_path.lock"
// for read.
std::vector<ReservationRef> registered_reservations(const char* label);

// The reservation's state, read under its lock.
int reservation_state_of(Reservation& r, const char* fn);
