// Checkpoint requests in the schedd: the requester and the step checked, the order to the step's startd.
#include "schedd/ScheddCkpt.h"

#include "api/ReturnData.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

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
        const std::string user = requester ? requester->user.c_str() : "";
        const bool owner = job->credential != nullptr && !user.empty() && job->credential->uname.c_str() == user &&
                           requester->uid == static_cast<uid_t>(job->credential->uid);
        if (!owner && (user.empty() || !DaemonSettings::current()->is_administrator(user.c_str()))) {
            why = "Only the owner of job step " + id + " or a Quorix administrator may checkpoint it.";
            return -3;
        }
        auto course = courses_.find(id);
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
    queue_startd(machine, new CkptStepOrderOutbound(order));
    order->rel_ref(fn);
    return 0;
}

void CkptRequestInbound::do_command() {
    CkptParms parms;
    Element* e = &parms;
    stream->decode();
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
    parms_->get_ref("CkptStepOrderOutbound");
}

CkptStepOrderOutbound::~CkptStepOrderOutbound() { parms_->rel_ref("CkptStepOrderOutbound"); }

void CkptStepOrderOutbound::tell_command(const std::string& why) {
    if (!parms_->wait || parms_->return_address.empty()) return;
    return_data::tell(parms_->return_address.c_str(), parms_->step_id.c_str(), kCkptRequest, -1, why, "CKPT");
}

void CkptStepOrderOutbound::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    Element* e = parms_;
    status = Element::route_encode(*stream, e) && stream->endofrecord(TRUE);
    if (!status) return;
    stream->decode();
    int ok = 0;
    string reason;
    status = stream->route(ok) && stream->route(reason) && stream->skiprecord();
    // A refusal is an answer: it is told, not retried.
    if (status && ok != 1) tell_command(reason.c_str());
}

int CkptStepOrderOutbound::reInit(int failures) {
    if (failures < 5) return 1;
    tell_command("The startd of machine " + std::string(parms_->requesting_machine.c_str()) +
                 " cannot be reached.");
    return 0;
}
