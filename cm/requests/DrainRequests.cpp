// Drain, resume and flush of a machine and of its classes: the negotiator's machine model changed, the startd told.
#include "cm/requests/DrainRequests.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CmdParms.h"
#include "job/machine/RunPolicy.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

// Changes the negotiator's record of the machine a request came from, or the drain flags of its
// classes, and queues orders for that machine's startd. Every request passes admitted() first,
// which checks the requester and finds the machine; machine() is null until that has succeeded.
// The change is then made under the machine's write lock. Resume and flush also queue a
// StartdOrder, whose do_command holds the exchange with the startd.
MachineStateRequest::MachineStateRequest(QxStream& s, Machine* peer) : UserCommand(s, peer), peer_(peer) {}

// Both refusals set status to 0 and leave the machine unset, so a caller must return at once on
// false.
bool MachineStateRequest::admitted(const char* request) {
    identify_requester(nullptr);
    // A machine's master passes its administrator's request on with its
    // own daemon credential.
    const PeerIdentity* who = identity();
    const bool own_master = who != nullptr && who->configured_machine && who->is_daemon(*DaemonSettings::current());
    if (!own_master && !requester_is_administrator()) {
        dprintfx(D_ALWAYS, 0, "%s: %s has no permissions to issue %s command\n", dprintf_command(),
                 user_name.empty() ? "(unknown)" : user_name.c_str(), request);
        status = 0;
        return false;
    }
    const PeerIdentity* id = identity();
    // The machine named by the connection's identity goes before the peer given at construction,
    // which serves when the identity has none.
    Machine* m = id && id->machine ? id->machine : peer_;
    // The cast gives null for no machine as well as for one of another type, so the one test below
    // covers both.
    machine_ = dynamic_cast<cmMachine*>(m);
    if (machine_ == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: %s command from an unknown machine, command not executed.\n", dprintf_command(),
                 request);
        status = 0;
        return false;
    }
    return true;
}

void DrainInboundTransaction::do_command() {
    static const char* const fn = "virtual void DrainInboundTransaction::do_command()";
    dprintfx(0, D2_TRANSACTION, "@@@ DrainStartd\n");
    if (!admitted("Drain")) return;
    cmMachine* m = machine();
    WriteGuard g(m->lock(), fn);
    m->set_startd_enteredstate(static_cast<int>(::time(nullptr)));
    m->set_startd_state("Drain");
    // The flag keeps the request apart from the state text, and resume clears it. No order is
    // queued for the startd here, unlike in resume and flush.
    m->setFlag(kDrainRequested);
    m->update_serverpath();
}

void ResumeInboundTransaction::do_command() {
    static const char* const fn = "virtual void ResumeInboundTransaction::do_command()";
    dprintfx(0, D2_TRANSACTION, "@@@ ResumeStartd\n");
    if (!admitted("Resume")) return;
    cmMachine* m = machine();
    WriteGuard g(m->lock(), fn);
    // The old state is copied before it is overwritten, since it decides whether the startd needs
    // an order.
    const string state = m->startd_state();
    m->clearFlag(kDrainRequested);
    // Drain queued no order, so a drained startd needs none to resume; a suspended or flushed one
    // does.
    if (state == "Suspend" || state == "Flush") m->queueTransaction(DaemonKind::Startd, new ResumeCommand());
    m->set_startd_enteredstate(static_cast<int>(::time(nullptr)));
    if (m->startd_running() < 1) {
        m->set_startd_state("Idle");
    } else {
        const QxRunpolicy* p = m->runpolicy;
        int in_use = 0;
        if (p != nullptr) {
            UiLink<QxRunclass>* c = nullptr;
            for (QxRunclass* r = p->runclasses.next(c); r; r = p->runclasses.next(c)) in_use += r->used;
        }
        // No policy or a negative limit counts as room. With max_starters 4, classes using 2 and 1
        // give "Running", while 3 and 1 give "Busy".
        const bool room = p == nullptr || p->max_starters < 0 || in_use < p->max_starters;
        m->set_startd_state(room ? "Running" : "Busy");
    }
    m->update_serverpath();
}

void FlushInboundTransaction::do_command() {
    static const char* const fn = "virtual void FlushInboundTransaction::do_command()";
    dprintfx(0, D2_TRANSACTION, "@@@ Flush Startd\n");
    if (!admitted("Flush")) return;
    cmMachine* m = machine();
    WriteGuard g(m->lock(), fn);
    // The startd reports its new state itself.
    m->queueTransaction(DaemonKind::Startd, new FlushCommand());
}

ClassDrainRequest::ClassDrainRequest(QxStream& s, Machine* peer, bool drain)
    : MachineStateRequest(s, peer), drain_(drain) {}

void ClassDrainRequest::do_command() {
    const char* const fn = drain_ ? "virtual void DrainClassInboundTransaction::do_command()"
                                  : "virtual void ResumeClassInboundTransaction::do_command()";
    // The reference is held to the end of the method, which keeps the class names taken from the
    // parameters valid.
    Ref<QueryParms> held(new QueryParms(), fn);
    QueryParms* parms = held.get();
    dprintfx(0, D2_TRANSACTION, drain_ ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
    status = decode_parms(*parms);
    if (!status) {
        dprintfx(D_ALWAYS, 0,
                 drain_ ? "CM: Cannot receive drain parameters, command not executed.\n"
                        : "CM: Cannot receive resume parameters, command not executed.\n");
        return;
    }
    const Vector<string>& names = parms->classes;
    if (!drain_) dprintfx(D_ALWAYS, 0, "Got RESUME_CLASS command.\n");
    // An empty list is refused instead of being taken for all classes, and names[0] below relies
    // on that.
    if (names.size() == 0) {
        dprintfx(D_ALWAYS, 0,
                 drain_ ? "CM: No drain class list specified, command not executed.\n"
                        : "CM: No resume class list specified, command not executed.\n");
        return;
    }
    if (drain_) dprintfx(D_ALWAYS, 0, "Got DRAIN_CLASS command.\n");
    // The right to ask is checked only after the parameters have been read from the stream, so
    // malformed or empty requests end before it.
    if (!admitted(drain_ ? "DrainClass" : "ResumeClass")) return;
    cmMachine* m = machine();
    WriteGuard g(m->lock(), fn);
    if (QxRunpolicy* p = m->runpolicy) {
        // Just the first name is compared; "allclasses" further down the list is looked up like
        // any class name.
        if (strcmpx(names[0].c_str(), "allclasses") == 0) {
            UiLink<QxRunclass>* c = nullptr;
            for (QxRunclass* r = p->runclasses.next(c); r; r = p->runclasses.next(c)) set_class_flag(r, drain_);
        } else {
            // Names that the machine's policy does not have are passed over without a message.
            for (int i = 0; i < names.size(); ++i)
                if (QxRunclass* r = p->runclass(names[i].c_str())) set_class_flag(r, drain_);
        }
    }
    // This comes after the flags are changed, so that the initiators and then the scheduler work
    // from the new ones.
    m->set_initiators();
    ProcessView* view = ProcessView::current();
    if (view && view->scheduler()) view->scheduler()->inform_changes(m);
    m->update_serverpath();
}

void StartdOrder::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    // The answer is read to complete the exchange but its value is not looked at: status tells
    // that an answer came, not what it was.
    int answer = 0;
    status = stream->route(answer) && stream->skiprecord();
}
