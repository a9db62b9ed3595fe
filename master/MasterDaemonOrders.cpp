// The master's orders to its daemons: their records and answers.
#include "master/MasterDaemonOrders.h"

#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"

namespace {

// Puts the master's orders on a daemon's stream: an order with an empty record, one carrying
// control parameters, and an on/off switch that also reads an answer. Without a stream a
// do_command sets status to 0 and returns. Otherwise it turns the stream to encoding, writes its
// data, closes the record with endofrecord and leaves the outcome in status.
const char* switch_name(int number) {
    switch (number) {
        case kLogsSwitch: return "logs";
        case kSavelogsSwitch: return "savelogs";
        case kAccountingSwitch: return "accounting";
        case kReservationAccountingSwitch: return "reservation accounting";
        default: return "unknown switch";
    }
}

}   // namespace

void EmptyOrder::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1);
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
}

ParmsOrder::ParmsOrder(int number, CtlParms* parms)
    : OutboundTransAction(number, 1), parms_(parms, "ParmsOrder::ParmsOrder(int, CtlParms*)",
                                               "virtual ParmsOrder::~ParmsOrder()") {}

void ParmsOrder::do_command() {
    if (stream == nullptr || parms_.get() == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    // The record is closed only after the parameters went out; a failed encode keeps its own
    // status.
    status = Element::route_encode(*stream, parms_.get());
    if (status) status = stream->endofrecord(1);
}

void BinaryControlCommand::do_command() {
    const char* name = switch_name(transactionNumber());
    dprintfx(D_QUEUES, 0, "Turning %s %s.\n", name, on_ == 1 ? "on" : "off");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    Element* e = Element::allocate_int(on_ == 1 ? 1 : 0);
    int ok = Element::route_encode(*stream, e);
    e->deallocate();
    if (!ok) dprintfx(D_ALWAYS, 0, "Error sending control value for %s command\n", name);
    if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "Unable to send endofrecord for %s command\n", name);
    stream->decode();
    int answer = -1;
    // status comes from reading the answer, not from the send, whose failures are just logged. The
    // answer's value is not looked at.
    status = stream->route(answer);
    if (status) (void)stream->skiprecord();
}
