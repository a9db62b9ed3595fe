// The occurrence of a reservation that the timer queues hold, and the making of the next one.
#pragma once

#include "util/String.h"

class cmReservation;

// The object the timer queues are to hold for a reservation being
// registered: the reservation itself when it is one-time, else its current
// occurrence. Null when none can be made (the reservation is then not
// registered). `fromSchedd`: the reservation came back in a schedd's sync.
// Caller holds "Update Queues".
cmReservation* create_first_occurrence(cmReservation* reservation, bool fromSchedd);

// Makes and queues the occurrence after the one `id` names (or remakes
// that one with `sameOccurrence`), or completes the recurring reservation
// when its schedule has run out. Caller holds "Update Queues".
void processRecurringReservation(string id, bool sameOccurrence);
