// ReservationRef: the counts through the reservations service.
#include "cm/base/ReservationRef.h"

#include "cm/base/Services.h"

void ReservationCounts::take(cmReservation* r, const char* label) { Services::current().reservations->get_ref(r, label); }

void ReservationCounts::give(cmReservation* r, const char* label) { Services::current().reservations->rel_ref(r, label); }

// The reservation index by id holds a count on each reservation in it.
void BTreeTraits<cmReservation, string>::get_ref(cmReservation* r) { Services::current().reservations->get_ref(r, nullptr); }

void BTreeTraits<cmReservation, string>::rel_ref(cmReservation* r) { Services::current().reservations->rel_ref(r, nullptr); }
