// The orders of the negotiator (flush, resume) and of this host's master (drain, class drain and resume) to the startd.
#include <algorithm>

#include "daemon/DaemonSettings.h"
#include "job/cluster/CtlParms.h"
#include "log/Log.h"
#include "startd/StartdDaemon.h"
#include "startd/StartdTransactions.h"
#include "stream/Element.h"
#include "stream/Ref.h"

namespace {

bool from_negotiator(Machine* peer) {
    if (peer == nullptr) return false;
    const std::vector<string>& cms = DaemonSettings::current()->central_managers;
    return std::find(cms.begin(), cms.end(), peer->name()) != cms.end();
}

// The master of this host: a daemon credential from one of the machines
// this startd stands for, or from this host's own name.
bool from_own_master(Machine* peer) {
    StartdDaemon* d = StartdDaemon::theStartd();
    if (peer == nullptr || d == nullptr) return false;
    const std::string name = peer->name().c_str();
    return name == d->ownName() || name == DaemonSettings::current()->local_machine.c_str() ||
           d->machine(name) != nullptr;
}

bool is_ctl_parms(const Element* e) { return dynamic_cast<const CtlParms*>(e) != nullptr; }

// The order's empty record is read to its end; the answer follows.
void answer_order(InboundTransAction& t, QxStream* s, Machine* peer, const char* what, void (StartdDaemon::*act)(),
                  bool from_master = false) {
    StartdDaemon* d = StartdDaemon::theStartd();
    int ok = 0;
    if (!from_negotiator(peer) && !from_master) {
        dprintfx(D_ALWAYS, 0, "%s refused: %s is not a central manager\n", what, peer ? peer->name().c_str() : "?");
    } else if (d != nullptr) {
        (d->*act)();
        ok = 1;
    }
    t.status = write_int_answer(*s, ok);
}

}  // namespace

void StartdDaemon::flush() {
    std::vector<std::string> sims;
    int vacated = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        flushed_ = true;
        for (auto& [k, r] : runs_) {
            r.vacated = r.terminated = true;
            ++vacated;
            if (r.simulated) sims.push_back(k);
            for (int64_t h : r.handles) runner_->terminate(h);
        }
    }
    // Journaled at once, as by a stop: a startd killed before its next write
    // resumed the simulated runs and lost the vacates.
    if (vacated > 0) save_journal();
    for (const std::string& k : sims) sim_->stop(k);
    dprintfx(D_ALWAYS, 0, "Flush: %d running step(s) vacated; no step starts until resumed\n", vacated);
    reportNow();
}

void StartdDaemon::drain() {
    drained_ = true;
    dprintfx(D_ALWAYS, 0, "Drain: running steps go on; no step starts until resumed\n");
    reportNow();
}

void StartdDaemon::resume() {
    flushed_ = false;
    drained_ = false;
    dprintfx(D_ALWAYS, 0, "Resume: steps may start again\n");
    reportNow();
}

void DrainStartdInbound::do_command() {
    if (!stream->skiprecord()) {
        status = 0;
        return;
    }
    StartdDaemon* d = StartdDaemon::theStartd();
    if (!from_own_master(peer_)) {
        dprintfx(D_ALWAYS, 0, "Drain refused: %s is not this host's master\n", peer_ ? peer_->name().c_str() : "?");
        status = 0;
        return;
    }
    if (d != nullptr) d->drain();
}

void ResumeStartdInbound::do_command() {
    if (!stream->skiprecord()) {
        status = 0;
        return;
    }
    // The master's resume reads no answer; it is written all the same.
    answer_order(*this, stream, peer_, "Resume", &StartdDaemon::resume, from_own_master(peer_));
}

void ClassDrainInbound::do_command() {
    const char* const what = drain_ ? "DrainClass" : "ResumeClass";
    stream->decode();
    Element* e = nullptr;
    const bool ok = Element::route_decode(*stream, e, &is_ctl_parms) && e != nullptr && stream->skiprecord();
    CtlParms* parms = dynamic_cast<CtlParms*>(e);
    if (!ok || parms == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: cannot receive the class list, command not executed\n", what);
        if (e) Element::dispose(e);
        status = 0;
        return;
    }
    Ref<CtlParms> held(parms, "virtual void ClassDrainInbound::do_command()");
    if (!from_own_master(peer_)) {
        dprintfx(D_ALWAYS, 0, "%s refused: %s is not this host's master\n", what, peer_ ? peer_->name().c_str() : "?");
        status = 0;
        return;
    }
    std::vector<std::string> names;
    std::string listed;
    for (int i = 0; i < parms->classes.size(); ++i) {
        names.emplace_back(parms->classes[i].c_str());
        listed += (i ? " " : "") + names.back();
    }
    // The negotiator keeps a machine's class drains: it places no step of a
    // drained class there until the class is resumed.
    StartdDaemon* d = StartdDaemon::theStartd();
    if (d == nullptr) return;
    d->queueNegotiator(new ClassDrainOutbound(drain_ ? kDrainClass : kResumeClass, names));
    dprintfx(D_ALWAYS, 0, "%s of class(es) %s passed on to the negotiator\n", drain_ ? "Drain" : "Resume",
             listed.c_str());
}

void FlushStartdInbound::do_command() {
    if (!stream->skiprecord()) {
        status = 0;
        return;
    }
    answer_order(*this, stream, peer_, "Flush", &StartdDaemon::flush);
}
