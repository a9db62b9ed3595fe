// Checkpoints in the startd: the schedd's order to the master of this machine, and the master's updates to the command and the schedd.
#include "startd/StartdCkpt.h"

#include "api/ReturnData.h"
#include "daemon/DaemonSettings.h"
#include "job/step/CkptUpdateData.h"
#include "job/step/CkptUpdateForward.h"
#include "log/Log.h"
#include "startd/StartdDaemon.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

// Carries a checkpoint through the startd. CkptStepInbound checks the schedd's order against the
// runs held here, files it with StartdCkptWaiters and queues a CkptOrderOutbound to the local
// master. The master's updates come back through CkptUpdateInbound, which finds the order again by
// step id, tells the waiting command of the end and passes the event to the schedd. An empty
// result from scheddOfRun, for an unknown or terminated run, makes the order refused. Filing comes
// before queueing, and tell() forgets the order, so what is needed later is copied first.
std::string StartdDaemon::scheddOfRun(const std::string& step_id, const std::string& machine) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = runs_.find(key(step_id, machine));
    if (it == runs_.end() || it->second.terminated) return "";
    return it->second.schedd_host;
}

StartdCkptWaiters& StartdCkptWaiters::the() {
    static auto* w = new StartdCkptWaiters;   // queue threads may outlive main
    return *w;
}

void StartdCkptWaiters::add(const std::string& step_id, const Order& order) {
    std::lock_guard<std::mutex> g(mu_);
    waiting_[step_id] = order;
}

bool StartdCkptWaiters::find(const std::string& step_id, Order& out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = waiting_.find(step_id);
    if (it == waiting_.end()) return false;
    out = it->second;
    return true;
}

// The order is copied and erased under the lock but the command is told after it is released, so a
// slow connection holds up no other checkpoint. Erasing makes the outcome go out once: a second
// call for the step finds nothing and returns -1.
int StartdCkptWaiters::tell(const std::string& step_id, int rc, const std::string& message) {
    Order order;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = waiting_.find(step_id);
        if (it == waiting_.end()) return -1;
        order = it->second;
        waiting_.erase(it);
    }
    if (!order.address.empty())
        return_data::tell(order.address.c_str(), step_id.c_str(), kCkptRequest, rc, message, "CKPT");
    return order.kind;
}

void CkptStepInbound::do_command() {
    static const char* const fn = "virtual void CkptStepInbound::do_command()";
    auto* parms = new CalvexCkptParms(kCkptOrder);
    parms->get_ref(fn);
    Element* e = parms;
    stream->decode();
    // The rest of the record is skipped before the stream turns round for the answer. An order
    // that cannot be read gets no answer, only status 0.
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "CkptStep: cannot receive the order from %s\n", peer_ ? peer_->name().c_str() : "?");
        parms->rel_ref(fn);
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    const std::string step_id = parms->step_id.c_str();
    std::string why;
    // The machine of the order is one this startd stands for; it travels in
    // the requesting-machine field until the master's own machine replaces it.
    const std::string machine = parms->requesting_machine.c_str();
    // Looked up by step and machine, so the sender must be the very schedd that started this run;
    // being some schedd is not enough.
    const std::string schedd = d ? d->scheddOfRun(step_id, machine) : std::string();
    if (schedd.empty())
        why = "job step " + step_id + " is not running on " + machine;
    else if (peer_ == nullptr || peer_->name().c_str() != schedd)
        why = "only the schedd of the step may checkpoint it";
    int ok = why.empty() ? 1 : 0;
    if (ok) {
        parms->requesting_machine = d->ownName().c_str();
        Machine* self = Machine::get_machine(d->ownName().c_str());
        if (self == nullptr) {
            ok = 0;
            why = "this machine is not known";
        } else {
            StartdCkptWaiters::Order order;
            order.kind = parms->kind;
            // Left empty when the command does not wait, which keeps tell() from sending anything.
            if (parms->wait) order.address = parms->return_address.c_str();
            order.schedd = schedd;
            // Filed before the transaction is queued, because the master's update or a final
            // failure may come on another thread at once and must find it.
            StartdCkptWaiters::the().add(step_id, order);
            dprintfx(D_ALWAYS, 0, "CKPT: checkpoint of step %s ordered by %s; passed to the master.\n",
                     step_id.c_str(), schedd.c_str());
            // The transaction takes its own reference on parms in its constructor, so the release
            // further down does not take the order from under it.
            self->queueTransaction(DaemonKind::Master, new CkptOrderOutbound(parms));
            self->rel_ref(fn);
        }
    }
    if (!ok) dprintfx(D_ALWAYS, 0, "CkptStep for step %s refused: %s\n", step_id.c_str(), why.c_str());
    parms->rel_ref(fn);
    stream->encode();
    string reason(why.c_str());
    // Both fields go out in either case, the reason being empty when ok is 1. That 1 means queued
    // for the master, not yet received by it; a later failure reaches the waiting command through
    // reInit().
    status = stream->route(ok) && stream->route(reason) && stream->endofrecord(TRUE);
}

CkptOrderOutbound::CkptOrderOutbound(CalvexCkptParms* parms) : OutboundTransAction(kCkptOrder, 1), parms_(parms) {
    parms_->get_ref("CkptOrderOutbound");
}

CkptOrderOutbound::~CkptOrderOutbound() { parms_->rel_ref("CkptOrderOutbound"); }

void CkptOrderOutbound::do_command() {
    if (!send_record(parms_)) return;
    stream->decode();
    int ack = 0;
    // Anything but an answer of 1 counts as a failed send, even when the exchange itself went
    // through.
    status = stream->route(ack) && stream->skiprecord() && ack == 1;
}

// Failure counts below 5 ask for another try. At 5 the waiting command gets -1 and, through
// tell(), the order is forgotten.
int CkptOrderOutbound::reInit(int failures) {
    if (failures < 5) return 1;
    dprintfx(D_ALWAYS, 0, "CKPT: the master of this machine cannot be reached for the checkpoint of step %s.\n",
             parms_->step_id.c_str());
    StartdCkptWaiters::the().tell(parms_->step_id.c_str(), -1,
                                  "The master of the machine running the job step cannot be reached.");
    return 0;
}

void CkptUpdateInbound::do_command() {
    static const char* const fn = "virtual void CkptUpdateInbound::do_command()";
    auto* data = new CkptUpdateData;
    data->get_ref(fn);
    Element* e = data;
    int first = 0, second = 0, third = 0;
    stream->decode();
    // The three ints are read to get through the record; nothing below uses them.
    if (!Element::route_decode(*stream, e) || !stream->route(first) || !stream->route(second) ||
        !stream->route(third) || !stream->skiprecord()) {
        data->rel_ref(fn);
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    // Only the master of this machine runs this startd's checkpoints.
    const bool own = d != nullptr && peer_ != nullptr && peer_->name().c_str() == d->ownName();
    stream->encode();
    int ack = own ? 1 : 0;
    // Answered before the update is acted on, so the master does not wait while a command is told
    // or a step is stopped. A sender other than this machine's master gets 0 and changes nothing.
    status = stream->route(ack) && stream->endofrecord(TRUE);
    const std::string step_id = data->step_id.c_str();
    StartdCkptWaiters::Order order;
    // Copied now because tell() erases the order below, while the schedd's name is still needed
    // after it.
    const bool known = own && StartdCkptWaiters::the().find(step_id, order);
    if (!own) {
        dprintfx(D_ALWAYS, 0, "CkptUpdate for step %s from %s ignored: not the master of this machine\n",
                 step_id.c_str(), peer_ ? peer_->name().c_str() : "?");
    } else if (data->event == CkptUpdateData::ORDER_ACCEPTED) {
        dprintfx(D_ALWAYS, 0, "CKPT: the checkpoint of step %s has started.\n", step_id.c_str());
    } else {
        // A failure that carries code 0 becomes -1, so that neither the command nor the schedd
        // takes it for success; a failure with code 12 keeps 12. It is stored back in data, which
        // is also what the schedd is sent.
        const int rc = data->event == CkptUpdateData::ORDER_FAILED && data->return_code == 0 ? -1 : data->return_code;
        data->return_code = rc;
        dprintfx(D_ALWAYS, 0, "CKPT: the checkpoint of step %s has ended (%s), return code %d.\n", step_id.c_str(),
                 CkptUpdateData::eventName(data->event), rc);
        const int kind = StartdCkptWaiters::the().tell(step_id, rc, data->error.c_str());
        // A step to end after a good checkpoint ends now.
        if (rc == 0 && data->event == CkptUpdateData::ORDER_ENDED && kind == CkptParms::CKPT_AND_TERMINATE && d)
            d->stopStep(step_id, "");
    }
    // The schedd that ordered the checkpoint hears of it, and through it the negotiator.
    const int event = CkptUpdateData::stepEvent(data->event);
    // known implies own, and own implies that d is set, so d is used below without a test. A
    // negative event has no counterpart for the schedd and is not passed on.
    if (known && event >= 0 && !order.schedd.empty()) {
        // Replaced only here, since the branches above still compare the master's own code.
        data->event = event;
        if (Machine* schedd = Machine::get_machine(order.schedd.c_str())) {
            use_local_daemon_socket(schedd, DaemonKind::Schedd, d->commDir(), order.schedd);
            schedd->queueTransaction(DaemonKind::Schedd, new CkptUpdateForward(data, "CkptUpdateScheddOutbound",
                                                                               CkptUpdateForward::Answer::kAck, 5));
            schedd->rel_ref(fn);
        }
    }
    data->rel_ref(fn);
}
