// ReservationRef: the counts through the reservations service.
#include "cm/base/ReservationRef.h"

#include "cm/base/Services.h"

void ReservationCounts::take(cmReservation* r, const char* label) { Services::current().reservations->get_ref(r, label); }

void ReservationCounts::give(cmReservation* r, const char* label) { Services::current().reservations->rel_ref(r, label); }
