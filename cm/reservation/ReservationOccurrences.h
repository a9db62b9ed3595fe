// ReservationOccurrences: the one occurrence of a recurring reservation that lives through the timer queues.
#pragma once

#include <ctime>

#include "util/String.h"

class cmReservation;

// What the queues are to hold for a reservation being registered: the
// reservation itself when it is one-time, else its first occurrence, made
// (a new reservation, or a number taken over that is interrupted) or taken
// over as the schedd sent it. Null when the schedule has run out (or never
// occurs). The result is borrowed: the recurring reservation holds it.
// Caller holds "Update Queues" for write.
cmReservation* create_first_occurrence(cmReservation* reservation, bool fromSchedd);

// Makes the occurrence after the one `id` names (or, with `sameOccurrence`,
// that occurrence again) and puts it into the setup queue, skipping
// interrupted numbers; when the schedule has run out past the expiration,
// the recurring reservation becomes COMPLETE and goes to the remove queue.
// An id without an occurrence number, or of a one-time or unknown
// reservation, changes nothing. Caller holds "Update Queues" for write.
void processRecurringReservation(string id, bool sameOccurrence);

// Sets the include-first-occurrence mark of the reservation `id`; nothing
// when there is none.
void setIncludeFirstOccurrence(string id, bool include);

// The occurrence numbers [first, last] that the window [begin, end] of the
// recurring reservation holds, corrected with the actual times of its current
// occurrence (a change may have moved it). False: the window holds none.
bool occurrence_range(const cmReservation* reservation, time_t begin, time_t end, int& first, int& last);
