// The reservation registry: registering a reservation in the queue its state calls for, and dropping it.
#pragma once

class Reservation;
class cmReservation;

// Registers the reservation under its id and queues it (or its current
// occurrence) by its state; re-queues the steps that waited on the orphan
// path for it. `fromSchedd`: it came back in a schedd's sync, so a mode
// that no longer fits its state is reset. True when a mode was reset;
// false otherwise and when no occurrence could be made (then nothing is
// registered). Caller holds "Update Queues" for write.
bool enqueue_reservation(cmReservation* reservation, bool fromSchedd);

// Takes the reservation out of the registry, or, for a recurring one with
// occurrences still to report, only clears that list. Occurrence objects
// are never registered and are left alone. Caller holds "Update Queues" for
// write (every change of the registry is made under it).
void removeReservationFromQueue(Reservation* reservation);
