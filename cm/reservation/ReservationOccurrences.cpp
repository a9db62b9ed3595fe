// The occurrence of a reservation that the timer queues hold: one-time reservations only for now.
#include "cm/reservation/ReservationOccurrences.h"

#include "cm/reservation/cmReservation.h"
#include "log/Log.h"

cmReservation* create_first_occurrence(cmReservation* reservation, bool /*fromSchedd*/) {
    if (reservation == nullptr) return nullptr;
    if (reservation->reservation_type != 1) return reservation;
    // Recurring reservations are not made into occurrences yet: the caller
    // then leaves the reservation unregistered.
    dprintfx(D_ALWAYS, 0, "RES: create_first_occurrence: recurring reservation %s is not supported.\n",
             reservation->reservation_id.c_str());
    return nullptr;
}

void processRecurringReservation(string id, bool sameOccurrence) {
    dprintfx(0, D2_RESERVATION, "RES: processRecurringReservation: %s (same occurrence %d): no recurring schedule.\n",
             id.c_str(), sameOccurrence ? 1 : 0);
}
