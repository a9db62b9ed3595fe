// ReservationRef: the release through the reservations service.
#include "cm/process/ReservationRef.h"

#include "cm/process/Services.h"
#include "cm/process/cm.h"

void ReservationRef::reset() {
    if (cmReservation* r = std::exchange(res_, nullptr)) cm::services().reservations->rel_ref(r, label_);
}
