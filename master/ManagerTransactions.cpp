// The central-manager failover transactions: each handler checks who sent it, then hands the event to the master's failover thread.
#include "master/ManagerTransactions.h"

#include "job/Machine.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/QxStream.h"
#include "thread/Thread.h"

namespace {

string peer_name(PeerVersionSource* peer) {
    auto* m = dynamic_cast<Machine*>(peer);
    return m ? m->name() : string("");
}

bool from_this_machine(const string& peer) {
    Master* m = Master::theMaster;
    return m != nullptr && !peer.empty() && peer == m->localName();
}

// Heartbeats, requests and retiring notices make this master start or stop
// the negotiator: only the masters of the listed managers may send them.
bool from_listed_manager(const string& peer, const char* what) {
    Master* m = Master::theMaster;
    // A loopback address that no machine of the configuration has counts as
    // this machine; a master never sends these to itself.
    if (from_this_machine(peer)) {
        dprintfx(D_ALWAYS, 0, "%s from this machine itself: ignored.\n", what);
        return false;
    }
    if (m != nullptr && !peer.empty() && m->isListedCM(peer)) return true;
    dprintfx(D_ALWAYS, 0, "%s from %s, which is not in CENTRAL_MANAGER_LIST: ignored.\n", what,
             peer.empty() ? "an unknown machine" : peer.c_str());
    return false;
}

bool read_name(QxStream* s, string& name) {
    if (s == nullptr) return false;
    s->decode();
    return s->route(name) != 0;
}

}   // namespace

CMtimeoutCommand::CMtimeoutCommand(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMtimeoutCommand::do_command() {
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", from.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ CMtimeout machine %s\n", from.c_str());
    string name;
    if (!read_name(stream, name)) {
        dprintfx(D_ALWAYS, 0, "CM_TIMEOUT: Cannot receive central manager name.\n");
        status = 0;
        return;
    }
    // Only this machine's own daemons report their lost manager here.
    if (!from_this_machine(from)) {
        dprintfx(D_ALWAYS, 0, "CMtimeout from %s, which is not this machine: ignored.\n", from.c_str());
        return;
    }
    dprintfx(D_QUEUES, 0, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.c_str());
    Master::theMaster->postFailover(Master::FailoverEvent::Timeout, name);
}

CMnotifyCommandIn::CMnotifyCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMnotifyCommandIn::do_command() {
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", from.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ CMnotify machine %s\n", from.c_str());
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    if (from_this_machine(from)) {
        if (!m->runsNegotiator()) {
            dprintfx(D_ALWAYS, 0, "CMnotify from this machine, where no negotiator runs: ignored.\n");
            return;
        }
        dprintfx(D_QUEUES, 0,
                 "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to "
                 "the cluster.\n");
        dprintfx(D_ALWAYS, 0, "CMnotify: the central manager on %s is up.\n", from.c_str());
        m->postFailover(Master::FailoverEvent::LocalUp, from);
        return;
    }
    string name;
    if (!read_name(stream, name)) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Cannot receive central manager name.\n");
        status = 0;
        return;
    }
    if (!from_listed_manager(from, "CMnotify")) return;
    // A listed master announces only a listed manager.
    if (!m->isListedCM(name)) {
        dprintfx(D_ALWAYS, 0, "CMnotify from %s names %s, which is not in CENTRAL_MANAGER_LIST: ignored.\n",
                 from.c_str(), name.c_str());
        return;
    }
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Received new central manager: %s\n", name.c_str());
    m->postFailover(Master::FailoverEvent::Notify, name);
}

CMheartbeatCommandIn::CMheartbeatCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMheartbeatCommandIn::do_command() {
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", from.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ CMheartbeat machine %s\n", from.c_str());
    if (from_listed_manager(from, "CMheartbeat")) Master::theMaster->postFailover(Master::FailoverEvent::Heartbeat, from);
}

CMrequestCommandIn::CMrequestCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMrequestCommandIn::do_command() {
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, "CMrequestCommandIn::do_command: Received CMrequest from machine = %s\n", from.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ CMrequest machine %s\n", from.c_str());
    // Any configured machine's master may ask; the answer only names the manager.
    if (Master::theMaster != nullptr && !from.empty())
        Master::theMaster->postFailover(Master::FailoverEvent::Request, from);
}

CMretiringCommandIn::CMretiringCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMretiringCommandIn::do_command() {
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", from.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ CMretiring machine %s\n", from.c_str());
    if (from_listed_manager(from, "CMretiring")) Master::theMaster->postFailover(Master::FailoverEvent::Retiring, from);
}

void CMnotifyStreamCommandOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    string name = name_;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, 0, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        status = 0;
        return;
    }
    status = stream->endofrecord(1) ? 1 : 0;
}

int CMnotifyStreamCommandOut::reInit(int) {
    Master* m = Master::theMaster;
    if (m != nullptr && m->shuttingDown()) {
        dprintfx(D_ALWAYS, 0, "%s: Shutdown in progress, transaction will not be retried.\n",
                 "virtual int CMnotifyStreamCommandOut::reInit(int)");
        return 0;
    }
    return retries_-- > 0;
}

void CMnotifyStreamCommandOut::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void CMheartbeatCommandOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
}

void CMrequestCommandOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
}

void CMretiringCommandOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
}
