// ReservationRef: holds one reference on a reservation, counted through the reservations service.
#pragma once

#include "stream/Ref.h"
#include "util/BTreeManager.h"
#include "util/String.h"

class cmReservation;

// Reservations are counted by the subsystem that supplies them, not by
// calls of their own: a reference goes through that service under its
// label. Lookups of the reservation indexes carry one reference for the
// caller, handed over with adopt.
struct ReservationCounts {
    static void take(cmReservation* r, const char* label);
    static void give(cmReservation* r, const char* label);
};

using ReservationRef = Ref<cmReservation, ReservationCounts>;

// The reservation index by id holds a reference on each reservation,
// counted through the reservations service.
template <>
struct BTreeTraits<cmReservation, string> : BTreePlainTraits<cmReservation, string> {
    static constexpr bool counted = true;
    static void get_ref(cmReservation* r);
    static void rel_ref(cmReservation* r);
};
