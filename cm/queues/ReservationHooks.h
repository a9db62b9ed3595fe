// The step queues' reservation hooks, which do nothing while there are no reservations.
#pragma once

class cmStep;

// Reservation hooks of the step queues. Without reservations a step is in
// no reservation's trees, and nothing is printed.
void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
void print_cmReservation(const char* path);
