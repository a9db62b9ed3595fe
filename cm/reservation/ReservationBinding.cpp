// The binding messages of steps and the bind updates to their schedds.
#include "cm/reservation/ReservationBinding.h"

#include <ctime>

#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "cm/reservation/cmReservation.h"

// Tells a step's schedd about its reservation binding, and explains on the step itself why a bound
// step cannot start yet. The first function queues a transaction built from the step's current
// reservation id and method, so both must be set beforehand. The second picks a text from the
// reservation's state and changes the step only if one applies.
void sendJobBindInfo(cmStep* step) {
    if (step == nullptr || !step->schedd_machine) return;
    auto* tx = new JobBindOutboundTransaction(step, step->reservation_id, step->binding_method);
    Services::current().orders->queue_to_schedd(step->schedd_machine.get(), tx);
}

void setStepBindMessage(string id, cmStep* step, cmReservation* r) {
    if (step == nullptr || r == nullptr || (r->recurring && r->occurrence)) return;
    int occurrence = -1;
    (void)cut_occurrence_id(id, &occurrence);
    auto active = [](const Reservation* x) {
        return x != nullptr && (x->state == RESERVATION_ACTIVE || x->state == RESERVATION_ACTIVE_SHARED);
    };
    const char* text = nullptr;
    if (!r->recurring) {
        if (!active(r))
            text = "The reservation ID of this job step is %s. The job step can not start since the reservation is "
                   "not active yet.\n";
    } else {
        const Reservation* current = r->first_occurrence;
        // With occurrence 3 current, an id naming occurrence 5 has not arrived, while one naming 3
        // is judged by the current occurrence's state.
        if (current != nullptr && occurrence > current->occurrence_id)
            text = "The reservation ID of this job step is %s. The job step can not start since the occurrence has "
                   "not arrived yet.\n";
        else if (!active(current))
            text = "The reservation ID of this job step is %s. The job step can not start since the reservation is "
                   "not active yet.\n";
    }
    // An active reservation leaves the step's earlier message and considered time untouched.
    if (text == nullptr) return;
    step->setMessages(string::format(text, id.c_str()));
    step->consideredAt(::time(nullptr));
}
