// The step queues' reservation hooks, the unbinding of a step and the reservations' debug dump.
#pragma once

class cmStep;

// Reservation hooks of the step queues, called for every step entering and
// leaving them: a step that requests or is firmly bound to a reservation is
// filed in it, or parked on the orphan path while no usable reservation of
// that id exists. Caller holds "Update Queues" and the step's write lock.
void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
// Takes the step out of its reservation for good (the ids emptied, the
// binding method kept). Locks as for the hooks.
void unbind_step(cmStep* step);
// The debug dump of the registry's reservations into `path`.
void print_cmReservation(const char* path);
