// The preempt and resume orders' exchanges with the schedd.
#include "cm/steps/PreemptOrders.h"

#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {
// Ends the record, reads the schedd's answer; 1 only when it is 1.
// `what` names the order in the failure lines.
int finish(QxStream& s, bool routed, const char* what, const char* peer) {
    // When a field failed to route, the record is not ended and no answer is awaited.
    if (!routed || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s command data to schedd on %s\n", what, peer);
        return 0;
    }
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    // The stream was encoding the order; it has to be turned round before the answer can be read.
    s.decode();
    int answer = -1;
    if (!s.route(answer)) {
        dprintfx(D_ALWAYS, 0, "Error receiving %s command ack from %s\n", what, peer);
        return 0;
    }
    (void)s.skiprecord();
    // Any other answer counts as a refusal.
    return answer == 1 ? 1 : 0;
}
}  // namespace

// Empty when there is no step or it has no schedd machine. The constructors store the name, so the
// failure lines need not look at the step again.
string schedd_of(cmStep* step) { return step && step->schedd_machine ? step->schedd_machine->name() : string(); }

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(cmStep* step, const string& r, int o)
    : OutboundStepTransAction(kPreemptJob, 1, step), reason(r), option(o), schedd(schedd_of(step)) {
    set_origin(3, 2);
}

void PreemptJobOutboundTransaction::do_command() {
    // A status already at zero is left as it is and nothing is sent.
    if (!status) return;
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    string id = stepId();
    string r = reason;
    int o = option;
    // The schedd reads the fields in this order: step id, reason, option. The first failure stops
    // the rest.
    const bool routed = s.route(id) && s.route(r) && s.route(o);
    // Status becomes 1 only when the schedd answered 1, and 0 for a refusal or a broken exchange.
    status = finish(s, routed, "Preempt", schedd.c_str());
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(cmStep* step)
    : OutboundStepTransAction(kResumeJob, 1, step), schedd(schedd_of(step)) {
    set_origin(3, 2);
}

void ResumeJobOutboundTransaction::do_command() {
    if (!status) return;
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    string id = stepId();
    // Unlike the preempt order, this carries the step id alone.
    status = finish(s, s.route(id), "Resume", schedd.c_str());
}
