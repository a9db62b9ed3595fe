// The startd's transactions on the wire.
#include "startd/StartdTransactions.h"

#include <algorithm>

#include "daemon/DaemonSettings.h"
#include "job/cluster/CmdParms.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "startd/StartdDaemon.h"
#include "stream/Element.h"

namespace {

bool from_central_manager(Machine* peer) {
    if (peer == nullptr) return false;
    const std::vector<string>& cms = DaemonSettings::current()->central_managers;
    return std::find(cms.begin(), cms.end(), peer->name()) != cms.end();
}

Step* find_step(Job& job, const string& id) {
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        if (s->id == id) return s;
    return nullptr;
}

}  // namespace

int read_int_answer(QxStream& s, int& answer) {
    s.decode();
    answer = -1;
    return s.route(answer) && s.skiprecord();
}

int write_int_answer(QxStream& s, int answer) {
    s.encode();
    return s.route(answer) && s.endofrecord(TRUE);
}

void QueryRqmStatInbound::do_command() {
    string step_id, machine;
    if (!stream->route(step_id) || !stream->route(machine)) {
        status = 0;
        return;
    }
    RqmStat stat;
    StartdDaemon* d = StartdDaemon::theStartd();
    int rc = d ? d->rqmStat(step_id.c_str(), machine.c_str(), stat) : 2;
    stream->encode();
    status = stream->route(rc) && (rc != 0 || stat.route(*stream)) && stream->endofrecord(TRUE);
}

void StartStepInbound::do_command() {
    string step_id, machine;
    Element* e = nullptr;
    if (!stream->route(step_id) || !stream->route(machine) || !Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS, 0, "StartStep: cannot receive the order from %s\n", peer_ ? peer_->name().c_str() : "?");
        if (e) Element::dispose(e);
        status = 0;
        return;
    }
    Job* job = dynamic_cast<Job*>(e);
    int ok = 0;
    std::string why;
    if (job == nullptr) {
        why = "the order carries no job";
        Element::dispose(e);
    } else {
        job->get_ref("StartStepInbound");
        Step* step = find_step(*job, step_id);
        StartdDaemon* d = StartdDaemon::theStartd();
        if (peer_ == nullptr || peer_->name() != job->schedd_host)
            why = "only the schedd of the job may start its steps";
        else if (step == nullptr)
            why = "the job has no step " + std::string(step_id.c_str());
        else if (d == nullptr || d->machine(machine.c_str()) == nullptr)
            why = "this startd does not stand for machine " + std::string(machine.c_str());
        else {
            bool job_fault = false;
            ok = d->startStep(*job, *step, machine.c_str(), why, &job_fault) ? 1 : job_fault ? 2 : 0;
        }
        job->rel_ref("StartStepInbound");
    }
    if (ok != 1)
        dprintfx(D_ALWAYS, 0, "StartStep: step %s on %s refused%s: %s\n", step_id.c_str(), machine.c_str(),
                 ok == 2 ? " (the job's own fault)" : "", why.c_str());
    stream->encode();
    string reason(why.c_str());
    status = stream->route(ok) && stream->route(reason) && stream->endofrecord(TRUE);
}

void KillStepInbound::do_command() {
    string step_id, machine;
    if (!stream->route(step_id) || !stream->route(machine)) {
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    int ok = d != nullptr && d->stopStep(step_id.c_str(), machine.c_str()) ? 1 : 0;
    dprintfx(D_QUEUES, 0, "KillStep: step %s on %s: %s\n", step_id.c_str(), machine.empty() ? "all machines" : machine.c_str(),
             ok ? "stopping" : "nothing runs");
    status = write_int_answer(*stream, ok);
}

void SuspendStepInbound::do_command() {
    string step_id, machine;
    int suspend = 0;
    if (!stream->route(step_id) || !stream->route(machine) || !stream->route(suspend)) {
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    const std::string peer = peer_ ? peer_->name().c_str() : "";
    int ok = d != nullptr && d->suspendStep(step_id.c_str(), machine.c_str(), suspend != 0, peer) ? 1 : 0;
    status = write_int_answer(*stream, ok);
}

void StepLimitInbound::do_command() {
    string step_id;
    int type = 0;
    if (!stream->route(step_id) || !stream->route(type)) {
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    int ok = 0;
    if (!from_central_manager(peer_))
        dprintfx(D_ALWAYS, 0, "STEP_LIMIT for %s refused: %s is not a central manager\n", step_id.c_str(),
                 peer_ ? peer_->name().c_str() : "?");
    else
        ok = d != nullptr && d->limitStep(step_id.c_str(), type) ? 1 : 0;
    status = write_int_answer(*stream, ok);
}

void VerifyJobsInbound::do_command() {
    if (!from_central_manager(peer_)) {
        dprintfx(D_ALWAYS, 0, "VerifyJobs refused: %s is not a central manager\n", peer_ ? peer_->name().c_str() : "?");
        return;
    }
    dprintfx(D_QUEUES, 0, "VerifyJobs from %s\n", peer_->name().c_str());
    if (StartdDaemon* d = StartdDaemon::theStartd()) d->reportNow();
}

StartdInfoOutbound::StartdInfoOutbound(int number, QxMachine* record) : OutboundTransAction(number, 1), record_(record) {
    if (record_) record_->get_ref("StartdInfoOutbound");
}

StartdInfoOutbound::~StartdInfoOutbound() {
    if (record_) record_->rel_ref("StartdInfoOutbound");
}

void StartdInfoOutbound::do_command() {
    if (transactionNumber() == kStartdInfo && record_ != nullptr) {
        // The report opens with what the machine is, which files it into an
        // instance of its machine group.
        QxMachineGroupInstance instance;
        instance.take_values(*record_);
        status = Element::route_encode(*stream, &instance) && Element::route_encode(*stream, record_) &&
                 stream->endofrecord(TRUE);
    } else {
        status = stream->endofrecord(TRUE);
    }
}

void StepStatusOutbound::do_command() {
    if (sendRequest(stream)) (void)readAnswer(stream);
}

int StepStatusOutbound::sendRequest(QxStream* s) {
    stream = s;
    string step(step_.c_str()), machine(machine_.c_str()), message(message_.c_str());
    int event = event_, ws = wait_status_, limit = limit_;
    StepUsage usage = usage_;
    status = s->route(step) && s->route(machine) && s->route(event) && s->route(ws) && s->route(limit) &&
             s->route(message) && usage.route(*s) && s->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, 0, "StepStatus %d for %s on %s not delivered\n", event_, step_.c_str(), machine_.c_str());
    return status;
}

int StepStatusOutbound::readAnswer(QxStream* s) {
    stream = s;
    int answer = -1;
    status = read_int_answer(*s, answer) && answer == 1;
    if (!status) dprintfx(D_ALWAYS, 0, "StepStatus %d for %s on %s not delivered (answer %d)\n", event_, step_.c_str(),
                          machine_.c_str(), answer);
    if (status && on_delivered) on_delivered();
    return status;
}

void StepLimitOutbound::do_command() {
    string step(step_.c_str());
    int type = type_;
    int answer = -1;
    status = stream->route(step) && stream->route(type) && stream->endofrecord(TRUE) && read_int_answer(*stream, answer);
    dprintfx(D_QUEUES, 0, "StepLimit %s limit for step %s sent, answer %d\n", type_ == 2 ? "hard" : "soft", step_.c_str(),
             answer);
}

void ClassDrainOutbound::do_command() {
    QueryParms p;
    for (const std::string& c : classes_) p.classes.insert(string(c.c_str()));
    stream->encode();
    status = Element::route_encode(*stream, &p) && stream->endofrecord(TRUE);
}
