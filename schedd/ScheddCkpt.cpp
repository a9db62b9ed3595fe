// Checkpoints in the schedd: the requester and the step checked, the order to the step's startd, its updates to the negotiator and the hold after it.
#include "schedd/ScheddCkpt.h"

#include <ctime>

#include "api/ReturnData.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/step/CkptUpdateForward.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddTransactions.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

// Carries a checkpoint of a running step from the user's request to its outcome.
// CkptRequestInbound decodes the request, and ckptRequest checks it under mu_, builds a counted
// order and queues it for a startd as a CkptStepOrderOutbound. ScheddCkptOrders keeps the kind by
// step id meanwhile, because the end arrives later in a transaction of its own.
// ScheddCkptUpdateInbound hands each decoded update to ckptUpdate, which forwards it to the
// negotiator and, after a good checkpoint of the hold kind, sets the user hold and vacates the
// step through terminateOrder. mu_ is released before anything is queued and before
// terminateOrder, which locks it again.
int ScheddDaemon::ckptRequest(const CkptParms& request, const PeerIdentity* requester, std::string& why) {
    static const char* const fn = "int ScheddDaemon::ckptRequest(const CkptParms&, const PeerIdentity*, std::string&)";
    const std::string id = request.step_id.c_str();
    if (request.kind != CkptParms::CKPT_AND_CONTINUE && request.kind != CkptParms::CKPT_AND_TERMINATE &&
        request.kind != CkptParms::CKPT_AND_HOLD) {
        why = "The checkpoint type is not valid.";
        return -1;
    }
    CalvexCkptParms* order = nullptr;
    std::string machine;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(id, &job);
        if (s == nullptr || job == nullptr) {
            why = "The job step " + id + " is not known to the schedd on " + own_name_ + ".";
            return -2;
        }
        // A null requester gives an empty user, which is neither owner nor administrator and ends
        // in -3. The owner test reads requester->uid only after a non-empty user has shown that
        // requester is not null, so the order of its terms matters.
        const std::string user = requester ? requester->user.c_str() : "";
        const bool owner = job->credential != nullptr && !user.empty() && job->credential->uname.c_str() == user &&
                           requester->uid == static_cast<uid_t>(job->credential->uid);
        if (!owner && (user.empty() || !DaemonSettings::current()->is_administrator(user.c_str()))) {
            why = "Only the owner of job step " + id + " or a Quorix administrator may checkpoint it.";
            return -3;
        }
        auto course = courses_.find(id);
        // The Running state alone is not enough: the order needs a machine out of the course's
        // started set, which must therefore not be empty.
        if (s->state != Step::RUNNING || course == courses_.end() || course->second.started.empty()) {
            why = "The job step " + id + " is not running.";
            return -4;
        }
        StepVars* v = s->stepVars();
        if (v == nullptr || v->ckpt_dir.empty()) {
            why = "The job step " + id + " has no checkpoint directory (ckpt_dir).";
            return -5;
        }
        machine = *course->second.started.begin();
        order = new CalvexCkptParms(kCkptStepOrder);
        // This reference is the method's own and is released at its end. The CkptStepOrderOutbound
        // takes a second one in its constructor, so the order outlives this call for as long as
        // the transaction does.
        order->get_ref(fn);
        order->step_id = id.c_str();
        order->kind = request.kind;
        order->wait = request.wait;
        order->return_address = request.return_address;
        order->requesting_machine = machine.c_str();
        order->calvex_job_id = id.c_str();
        order->ckpt_dir = v->ckpt_dir;
        order->credential = new Credential;
        order->credential->uname = job->credential->uname;
        order->credential->uid = job->credential->uid;
        order->credential->gname = job->credential->gname;
        order->credential->gid = job->credential->gid;
    }
    dprintfx(D_ALWAYS, 0, "CKPT: checkpoint of step %s (type %d) ordered on %s\n", id.c_str(), request.kind,
             machine.c_str());
    // Recorded before the order is queued: the startd's update may come in on another thread at
    // once, and ckptUpdate must find the kind by then.
    ScheddCkptOrders::the().add(id, request.kind);
    queue_startd(machine, new CkptStepOrderOutbound(order));
    order->rel_ref(fn);
    return 0;
}

void CkptRequestInbound::do_command() {
    CkptParms parms;
    Element* e = &parms;
    stream->decode();
    // The code and reason go back on every path. An undecodable request, or a process without a
    // schedd object, is answered with this -1, so the command does not wait for a missing record.
    int rc = -1;
    std::string why;
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "CkptRequest: the request does not decode.\n");
        why = "The request could not be read.";
    } else if (ScheddDaemon* d = ScheddDaemon::theSchedd()) {
        rc = d->ckptRequest(parms, static_cast<const PeerIdentity*>(argument), why);
        if (rc != 0)
            dprintfx(D_ALWAYS, 0, "CkptRequest for step %s refused: %s\n", parms.step_id.c_str(), why.c_str());
    }
    stream->encode();
    string reason(why.c_str());
    status = stream->route(rc) && stream->route(reason) && stream->endofrecord(TRUE);
}

CkptStepOrderOutbound::CkptStepOrderOutbound(CalvexCkptParms* parms)
    : OutboundTransAction(kCkptStepOrder, 1), parms_(parms) {
    // Pairs with the release in the destructor; both use the same label.
    parms_->get_ref("CkptStepOrderOutbound");
}

CkptStepOrderOutbound::~CkptStepOrderOutbound() { parms_->rel_ref("CkptStepOrderOutbound"); }

// Drops the remembered kind in any case, then tells the command if it waits and gave a return
// address. Both a refusal by the startd and the last failed delivery end here.
void CkptStepOrderOutbound::tell_command(const std::string& why) {
    // The order never reached a master: no update will end it.
    ScheddCkptOrders::the().kind(parms_->step_id.c_str(), true);
    if (!parms_->wait || parms_->return_address.empty()) return;
    return_data::tell(parms_->return_address.c_str(), parms_->step_id.c_str(), kCkptRequest, -1, why, "CKPT");
}

void CkptStepOrderOutbound::do_command() {
    if (!send_record(parms_)) return;
    stream->decode();
    // Starts as 0, and the answer counts only when code, reason and record end were all read. A
    // connection lost halfway leaves status false, so it is not mistaken for a refusal.
    int ok = 0;
    string reason;
    status = stream->route(ok) && stream->route(reason) && stream->skiprecord();
    // A refusal is an answer: it is told, not retried.
    if (status && ok != 1) tell_command(reason.c_str());
}

int CkptStepOrderOutbound::reInit(int failures) {
    // Failures 1 to 4 return 1. At the fifth the waiting command is told that the machine cannot
    // be reached, and 0 is returned.
    if (failures < 5) return 1;
    tell_command("The startd of machine " + std::string(parms_->requesting_machine.c_str()) +
                 " cannot be reached.");
    return 0;
}

ScheddCkptOrders& ScheddCkptOrders::the() {
    static auto* o = new ScheddCkptOrders;   // queue threads may outlive main
    return *o;
}

void ScheddCkptOrders::add(const std::string& step_id, int kind) {
    std::lock_guard<std::mutex> g(mu_);
    // A second order for the same step replaces the kind of the first.
    kinds_[step_id] = kind;
}

// Looks up and erases under one lock, so of two callers that both pass forget, one gets the kind
// and the other -1.
int ScheddCkptOrders::kind(const std::string& step_id, bool forget) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = kinds_.find(step_id);
    if (it == kinds_.end()) return -1;
    const int k = it->second;
    if (forget) kinds_.erase(it);
    return k;
}

OutboundTransAction* ScheddDaemon::vacated_report(const Step& s, const std::string& step_id, int dispatch) {
    // A negotiator that has the hold already takes the mark as a plain vacate.
    if ((s.flags & Step::USER_HOLD) != 0)
        return new StepReportOutbound(kJobVacated, step_id, dispatch, 1,
                                      "The job step was put on user hold after a checkpoint.");
    return new StepReportOutbound(kJobVacated, step_id, dispatch, 0);
}

// Returns 0 for an update it refuses and 1 for one it takes, whether or not a hold follows.
int ScheddDaemon::ckptUpdate(CkptUpdateData& update, Machine* peer) {
    const std::string id = update.step_id.c_str();
    {
        std::lock_guard<std::mutex> g(mu_);
        auto c = courses_.find(id);
        if (find_step(id) == nullptr || c == courses_.end() || c->second.machines.empty()) {
            dprintfx(D_ALWAYS, 0, "CkptUpdate for step %s that does not run here\n", id.c_str());
            return 0;
        }
        // Only the startd of the step's first machine, to which the order
        // went, or a startd of this host that stands for it.
        const std::string& first = c->second.machines.front();
        const string local(DaemonSettings::current()->local_machine);
        if (peer == nullptr || (peer->name() != first.c_str() && peer->name() != local)) {
            dprintfx(D_ALWAYS, 0, "CkptUpdate for step %s on %s from %s refused\n", id.c_str(), first.c_str(),
                     peer ? peer->name().c_str() : "?");
            return 0;
        }
    }
    // A failed start ends the checkpoint as surely as an end does, so both forget the kind. A
    // plain start leaves it for the end still to come.
    const bool ended = update.event == CkptUpdateData::CKPT_END || update.event == CkptUpdateData::CKPT_START_FAILED;
    const int kind = ScheddCkptOrders::the().kind(id, ended);
    dprintfx(D_ALWAYS, 0, "CKPT: step %s: checkpoint %s, return code %d\n", id.c_str(),
             update.event == CkptUpdateData::CKPT_START ? "started"
             : update.event == CkptUpdateData::CKPT_END ? "ended"
                                                        : "could not start",
             update.return_code);
    // The negotiator files the step in its wall-clock queues again before
    // it hears of a vacate that follows.
    queue_negotiator(new CkptUpdateForward(&update, "CkptUpdateNegotiatorOutbound",
                                           CkptUpdateForward::Answer::kNone, 3));
    // All three must hold. An end with return code 0 and the hold kind goes on; the same end with
    // return code 5, or with the terminate kind, stops here with the update forwarded and the step
    // untouched.
    if (update.event != CkptUpdateData::CKPT_END || update.return_code != 0 || kind != CkptParms::CKPT_AND_HOLD)
        return 1;
    {
        std::lock_guard<std::mutex> g(mu_);
        Step* s = find_step(id);
        auto c = courses_.find(id);
        // Looked up afresh, because mu_ was free since the first check. A termination of 0 or more
        // means a removal or vacate is already under way, and a hold must not be added to it.
        if (s == nullptr || c == courses_.end() || c->second.termination >= 0 || s->state != Step::RUNNING) {
            dprintfx(D_ALWAYS, 0, "Step %s no longer runs: it is not held after its checkpoint\n", id.c_str());
            return 1;
        }
        // Spooled with the vacate below, so a restart that finishes the
        // vacate still holds the step.
        s->flags |= Step::USER_HOLD;
        s->hold_start_time = static_cast<int>(std::time(nullptr));
    }
    dprintfx(D_ALWAYS, 0, "Step %s is vacated onto user hold after its checkpoint\n", id.c_str());
    // Type 1 is a vacate. The call comes after the block because terminateOrder locks mu_ itself,
    // and a std::mutex cannot be locked twice by one thread. When the last machine reports its
    // end, vacated_report finds the hold flag and passes it on.
    terminateOrder(id, 1, "qxckpt -u");
    return 1;
}

void ScheddCkptUpdateInbound::do_command() {
    static const char* const fn = "virtual void ScheddCkptUpdateInbound::do_command()";
    // On the heap and counted, since ckptUpdate gives its address to a forward that is queued and
    // may be sent after this handler has returned.
    auto* data = new CkptUpdateData;
    data->get_ref(fn);
    Element* e = data;
    stream->decode();
    // An update that does not decode gets status 0 and no answer record.
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "CkptUpdate: the update does not decode.\n");
        data->rel_ref(fn);
        status = 0;
        return;
    }
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    int ok = d ? d->ckptUpdate(*data, peer_) : 0;
    data->rel_ref(fn);
    stream->encode();
    status = stream->route(ok) && stream->endofrecord(TRUE);
}
