// The reservations' time queues, through the reservation services.
#include "cm/base/ReservationTimeQueue.h"

#include "cm/base/Services.h"

// Forwards each queue operation to the reservations service in use at that moment, passing the
// queue itself so that one service can serve several queues.
void ReservationTimeQueue::set_timestamp(Context* entry) { Services::current().reservations->set_timestamp(*this, entry); }

int ReservationTimeQueue::get_timestamp(Context* entry) {
    return Services::current().reservations->get_timestamp(*this, entry);
}

int ReservationTimeQueue::process(Context* entry) { return Services::current().reservations->process(*this, entry); }
