// The step queues' reservation hooks, which do nothing while there are no reservations.
#include "cm/queues/ReservationHooks.h"

void enqueue_step_reservation(cmStep*) {}
void dequeue_step_reservation(cmStep*) {}
void print_cmReservation(const char*) {}
