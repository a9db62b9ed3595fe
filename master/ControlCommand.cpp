// The control request: decoding, the administrator check on the connection's identity, the answer and the action.
#include "master/ControlCommand.h"

#include "api/TextServices.h"
#include "config/ClusterConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CtlParms.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/AnswerCodes.h"
#include "stream/Element.h"
#include "stream/Ref.h"
#include "stream/QxStream.h"
#include "thread/Thread.h"
#include "util/CString.h"

namespace {

// Turns a control request from the wire into a call on the master. ControlCommand::do_command
// decodes the request, takes the asker's identity from the connection, lets unusable() look for a
// reason to refuse, sends the answer and only then acts, so an accepted answer says nothing about
// how the action ended. Recycle and reconfiguration get threads of their own, while the other
// commands are called directly on the thread that read the request. The two smaller handlers hand
// a protocol reset to the master and mail the administrators about a failed save-log write.
const char* command_text(int code) {
    switch (code) {
        case CtlParms::SHUTDOWN: return "SHUTDOWN";
        case CtlParms::RECYCLE: return "RECYCLE";
        case CtlParms::RECONFIG: return "RECONFIG";
        case CtlParms::DRAIN: return "DRAIN";
        case CtlParms::DRAINSTARTD: return "DRAINSTARTD";
        case CtlParms::DRAINSCHEDD: return "DRAINSCHEDD";
        case CtlParms::DRAINCLASS: return "DRAINCLASS";
        case CtlParms::FLUSH: return "FLUSH";
        case CtlParms::SUSPEND: return "SUSPEND";
        case CtlParms::RESUME: return "RESUME";
        case CtlParms::RESUMESTARTD: return "RESUMESTARTD";
        case CtlParms::RESUMESCHEDD: return "RESUMESCHEDD";
        case CtlParms::RESUMECLASS: return "RESUMECLASS";
        case CtlParms::CAPTURE: return "CAPTURE";
        case CtlParms::DUMPLOGS: return "DUMPLOGS";
        default: return nullptr;
    }
}

bool accept_ctl(const Element* e) { return dynamic_cast<const CtlParms*>(e) != nullptr; }

// Why a request that decoded cannot be carried out here; null when it can.
// A class command names classes this cluster configures ("allclasses" for
// all of them); a request naming a machine names this one.
string unusable(const CtlParms& p, const string& here) {
    // An empty name is no restriction, so the request then applies to whichever machine receives
    // it.
    if (!p.name.empty() && strcasecmpx(p.name.c_str(), here.c_str()) != 0)
        return string::format("it names machine %s, and this is %s", p.name.c_str(), here.c_str());
    if (p.command != CtlParms::DRAINCLASS && p.command != CtlParms::RESUMECLASS) return string();
    // The shared pointer keeps this configuration alive through the loop, even if the master takes
    // up a new one meanwhile.
    std::shared_ptr<const ClusterConfig> cfg = Master::theMaster ? Master::theMaster->configuration() : nullptr;
    for (int i = 0; i < p.classes.size(); ++i) {
        const string& c = p.classes[i];
        // "allclasses" is special only as the first entry: in {"small", "allclasses"} the second
        // entry is looked up like an ordinary class name. Entries after a leading "allclasses" are
        // still checked.
        if (c.empty() || (i == 0 && c == "allclasses")) continue;
        // Without a configuration no class can be confirmed, so a named class is refused rather
        // than let through.
        if (!cfg || !cfg->find_stanza(c.c_str(), StanzaKind::Class)) return string::format("class %s is not configured", c.c_str());
    }
    return string();
}

}   // namespace

void ControlCommand::do_command() {
    static const char* const fn = "virtual void ControlCommand::do_command()";
    Master* master = Master::theMaster;
    stream->decode();
    Element* e = nullptr;
    // The order matters: the rest of the record is skipped only once an element has been decoded
    // and accepted.
    int ok = Element::route_decode(*stream, e, &accept_ctl) && e != nullptr && stream->skiprecord();
    dprintfx(0, D2_TRANSACTION, "@@@ Control\n");
    CtlParms* parms = dynamic_cast<CtlParms*>(e);
    if (!ok || parms == nullptr || master == nullptr) {
        dprintfx(D_ALWAYS, 0, "Master: Cannot receive command parameters, command not executed.\n");
        // No Ref holds the element yet, so this path has to dispose of it itself. It also returns
        // without sending an answer.
        if (e) Element::dispose(e);
        status = 0;
        return;
    }
    Ref<CtlParms> held(parms, fn);
    dprintfx(D_QUEUES, 0, "Received Control command \n");

    // Who asks is the connection's credential.
    const PeerIdentity* id = static_cast<const PeerIdentity*>(argument);
    // An identity handed over with the transaction comes first; the current peer identity is only
    // the fallback.
    if (id == nullptr) id = PeerIdentity::current();
    const string user = id ? id->user : string();
    const int uid = id ? static_cast<int>(id->uid) : -1;
    // A differing name in the record is logged and has no other effect; the checks below use the
    // connection's user.
    if (!parms->user_name.empty() && parms->user_name != user)
        dprintfx(D_ALWAYS, 0, "Control request names user %s; it is taken as from %s.\n", parms->user_name.c_str(),
                 user.empty() ? "(unknown)" : user.c_str());
    // An unknown user is refused here without consulting the administrator list.
    bool admin = !user.empty() && DaemonSettings::current()->is_administrator(user.c_str());
    string why;
    if (!admin) {
        dprintfx(D_ALWAYS, 0, "Only the Quorix administrator is permitted to issue control commands.\n");
    } else {
        why = unusable(*parms, master->localName());
        if (!why.empty()) {
            dprintfx(D_ALWAYS, 0, "Control request %d from \"%s\" refused: %s.\n", parms->command, user.c_str(),
                     why.c_str());
            // From here on the flag means "accepted". A request refused for its content gets the
            // same answer as one from a non-administrator, and the reason appears only in the log.
            admin = false;
        }
    }

    stream->encode();
    int answer = admin ? kControlDone : kControlNotAdministrator;
    // The status records whether the answer was sent, not whether the command worked. An accepted
    // command is carried out even when sending the answer failed.
    status = stream->route(answer) && stream->endofrecord(1);
    if (!admin) return;

    const char* text = command_text(parms->command);
    const char* machine = peer_ ? peer_->name().c_str() : "";
    dprintfx(D_ALWAYS, 0, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", text ? text : "unknown",
             user.c_str(), uid, machine);
    switch (parms->command) {
        case CtlParms::SHUTDOWN: master->shutdownCmd(); break;
        case CtlParms::RECYCLE: {
            // The recycle waits for every daemon to end: not on the listener.
            int rc = Thread::start(Thread::default_attrs, &Master::recycleThread, master, 1, nullptr);
            // The answer has already gone out, so a failed start can only be logged here.
            if (rc < 0) dprintfx(D_ALWAYS, 0, "Cannot start new recycle thread. rc = %d\n", rc);
            break;
        }
        case CtlParms::RECONFIG: {
            // As for SIGHUP: the reconfiguration waits for the daemons it
            // stops and re-reads the configuration, which the listener holds.
            int rc = Thread::start(Thread::default_attrs, &Master::reconfigThread, master, 1, nullptr);
            if (rc < 0) dprintfx(D_ALWAYS, 0, "Cannot start new reconfiguration thread. rc = %d\n", rc);
            break;
        }
        // Plain DRAIN takes the same path as DRAINSTARTD, and RESUME the same as RESUMESTARTD.
        // Drain and resume pass matching arguments, 4 here and 1 for the schedd commands, so
        // change them in pairs.
        case CtlParms::DRAIN:
        case CtlParms::DRAINSTARTD: master->sendDrainCommand(4); break;
        case CtlParms::DRAINSCHEDD: master->sendDrainCommand(1); break;
        case CtlParms::DRAINCLASS: master->sendDrainClassCommand(4, parms); break;
        case CtlParms::FLUSH: master->sendFlushCommand(); break;
        case CtlParms::SUSPEND: master->sendSuspendCommand(); break;
        case CtlParms::RESUME:
        case CtlParms::RESUMESTARTD: master->sendResumeCommand(4); break;
        case CtlParms::RESUMESCHEDD: master->sendResumeCommand(1); break;
        case CtlParms::RESUMECLASS: master->sendResumeClassCommand(4, parms); break;
        case CtlParms::CAPTURE: master->sendAcctEventCommand(parms); break;
        case CtlParms::DUMPLOGS: master->sendDumplogsCommand(); break;
        default: break;
    }
}

void MasterProtocolResetCommand::do_command() {
    dprintfx(0, D2_TRANSACTION, "@@@ ProtocolReset\n");
    InProtocolResetCommand::do_command();
}

// The hook through which the base class's request reaches the master; without a master the reset
// is dropped.
void MasterProtocolResetCommand::reset(string& name, int value) {
    if (Master::theMaster) Master::theMaster->reset_protocol(name, value);
}

void DisableSavelogCommandIn::do_command() {
    static const char* const fn = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(0, D2_TRANSACTION, "@@@ DisableSavelog\n");
    Master* master = Master::theMaster;
    // The flag is taken, not just read: of two reports in a row, the first goes on to send the
    // mail and the second ends here.
    if (master == nullptr || !master->takeSavelogMailFlag()) return;
    string subject, body;
    dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
    dprintfToBuf(body, D_CATALOG | 0x2, 20, 63,
                 "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
                 "disabled.\n",
                 dprintf_command());
    dprintfx(D_ALWAYS, 0, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(D_ALWAYS, 0, "%s: Saving log files is disabled\n", fn);
    master->mail_to_admin(subject.c_str(), body.c_str(), 0);
}
