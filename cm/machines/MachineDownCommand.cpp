// The machine-down notice (2) to a step's schedd: the named machines of the step may be down.
#include "cm/base/cmTransactions.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/machines/cmMachine.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"

namespace {

// Gives an empty text, not null, when no PlacedSteps is installed, the step is of another kind or
// its schedd has no machine, so the caller can log it with %s.
const char* schedd_name(Step* s) {
    PlacedSteps* steps = PlacedSteps::current();
    cmStep* cs = steps ? steps->of(s) : nullptr;
    cmMachine* m = cs ? steps->scheddMachine(cs) : nullptr;
    return m ? m->name().c_str() : "";
}

}  // namespace

MachineDownCommand::MachineDownCommand(Step* step, const Vector<string>& names)
    : OutboundStepTransAction(kMachineDown, 1, step), names(names) {}

void MachineDownCommand::do_command() {
    // Without a stream nothing can be sent, and status 0 tells the failure.
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    dprintfx(D_QUEUES, 0, "Sent MachineDown transaction for %s\n", stepId().c_str());
    Element* id = Element::allocate_string(stepId());
    Element* list = Element::allocate_array(QX_STRING, names);
    // The order is the wire order: id, names, end of record. The first failure stops the rest, yet
    // both elements are given back below before status is tested.
    status = Element::route_encode(s, id) && Element::route_encode(s, list) && s.endofrecord(1);
    id->deallocate();
    list->deallocate();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send MachineDown command to schedd on %s\n", schedd_name(step()));
        return;
    }
    s.decode();
    int ack = -1;
    // The ack's value is just logged; status turns 0 when it cannot be read.
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "Error receiving MachineDown ack from %s\n", schedd_name(step()));
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "Received ack=%d from MachineDown for %s\n", ack, stepId().c_str());
}
