// The managers' failover transactions: each handler checks who sent it, then hands the event to the master's failover thread.
#include "job/Machine.h"
#include "log/Log.h"
#include "master/ManagerTransactions.h"
#include "master/Master.h"
#include "stream/QxStream.h"
#include "thread/Thread.h"

namespace {

struct InTexts {
    const char* timeout_recv;
    const char* timeout_at;
    const char* timeout_fail;
    const char* timeout_ok;
    const char* notify_recv;
    const char* notify_at;
    const char* notify_local;
    const char* notify_fail;
    const char* notify_ok;
    const char* heartbeat_recv;
    const char* heartbeat_at;
    const char* request_recv;   // null: only the "@@@" line
    const char* request_at;
    const char* retiring_recv;
    const char* retiring_at;
    const char* word;      // the family's word in our own refusals
    const char* list;      // the list a sender must be in
    const char* daemon;    // the family's daemon, and the manager it is
    const char* manager;
    int daemon_index;
};

const InTexts kCentralTexts = {
    "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
    "@@@ CMtimeout machine %s\n",
    "CM_TIMEOUT: Cannot receive central manager name.\n",
    "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
    "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
    "@@@ CMnotify machine %s\n",
    "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the cluster.\n",
    "CM_NOTIFY: Cannot receive central manager name.\n",
    "CM_NOTIFY: Received new central manager: %s\n",
    "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
    "@@@ CMheartbeat machine %s\n",
    "CMrequestCommandIn::do_command: Received CMrequest from machine = %s\n",
    "@@@ CMrequest machine %s\n",
    "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
    "@@@ CMretiring machine %s\n",
    "CM",
    "CENTRAL_MANAGER_LIST",
    "negotiator",
    "central manager",
    Master::NEGOTIATOR,
};

const InTexts kResourceTexts = {
    "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n",
    "@@@ RESDtimeout machine %s\n",
    "RESD_TIMEOUT: Cannot receive resource manager name.\n",
    "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n",
    "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n",
    "@@@ RESDnotify machine %s\n",
    "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications to the "
    "cluster.\n",
    "RESD_NOTIFY: Cannot receive resource manager name.\n",
    "RESD_NOTIFY: Received new resource manager: %s\n",
    "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n",
    "@@@ RESDheartbeat machine %s\n",
    "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n",
    "@@@ RESDrequest machine %s\n",
    "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n",
    "@@@ RESDretiring machine %s\n",
    "RESD",
    "RESOURCE_MANAGER_LIST",
    "resource manager",
    "resource manager",
    Master::RESMGR,
};

const InTexts kRegionTexts = {
    "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n",
    "@@@ RegMgrtimeout machine %s\n",
    "RegMgr_TIMEOUT: Cannot receive region manager name.\n",
    "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n",
    "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n",
    "@@@ RegMgrnotify machine %s\n",
    "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n",
    "REGMGR_NOTIFY: Cannot receive region manager name.\n",
    "REGMGR_NOTIFY: Received new region manager: %s\n",
    "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n",
    "@@@ RegMgrheartbeat machine %s\n",
    nullptr,
    "@@@ RegMgrrequest machine %s\n",
    "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n",
    "@@@ RegMgrretiring machine %s\n",
    "RegMgr",
    "this region's REGION_MANAGER_LIST",
    "region manager",
    "region manager",
    Master::REGMGR,
};

const InTexts& texts(ManagerFamily f) {
    switch (f) {
        case ManagerFamily::Central: return kCentralTexts;
        case ManagerFamily::Resource: return kResourceTexts;
        case ManagerFamily::Region: break;
    }
    return kRegionTexts;
}

string peer_name(PeerVersionSource* peer) {
    auto* m = dynamic_cast<Machine*>(peer);
    return m ? m->name() : string("");
}

bool from_this_machine(const string& peer) {
    Master* m = Master::theMaster;
    return m != nullptr && !peer.empty() && peer == m->localName();
}

bool read_name(QxStream* s, string& name) {
    if (s == nullptr) return false;
    s->decode();
    return s->route(name) != 0;
}

// Heartbeats, notices and retiring notices make this master start or stop
// the manager's daemon: only the masters of the listed managers may send
// them (for the region manager, those of this machine's region).
bool from_listed_manager(ManagerFamily f, const string& peer, const char* what) {
    Master* m = Master::theMaster;
    // A loopback address that no machine of the configuration has counts as
    // this machine; a master never sends these to itself.
    if (from_this_machine(peer)) {
        dprintfx(D_ALWAYS, 0, "%s%s from this machine itself: ignored.\n", texts(f).word, what);
        return false;
    }
    if (m != nullptr && !peer.empty() && m->role(f).isListed(peer)) return true;
    if (f == ManagerFamily::Region && std::string_view(what) == "heartbeat") {
        dprintfx(D_ALWAYS, 0,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this message\n",
                 peer.empty() ? "an unknown machine" : peer.c_str());
        return false;
    }
    dprintfx(D_ALWAYS, 0, "%s%s from %s, which is not in %s: ignored.\n", texts(f).word, what,
             peer.empty() ? "an unknown machine" : peer.c_str(), texts(f).list);
    return false;
}

}   // namespace

template <ManagerFamily F>
ManagerTimeoutIn<F>::ManagerTimeoutIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

template <ManagerFamily F>
void ManagerTimeoutIn<F>::do_command() {
    const InTexts& t = texts(F);
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, t.timeout_recv, from.c_str());
    dprintfx(0, D2_TRANSACTION, t.timeout_at, from.c_str());
    string name;
    if (!read_name(stream, name)) {
        dprintfx(D_ALWAYS, 0, "%s", t.timeout_fail);
        status = 0;
        return;
    }
    // Only this machine's own daemons report their lost manager here.
    if (!from_this_machine(from)) {
        dprintfx(D_ALWAYS, 0, "%stimeout from %s, which is not this machine: ignored.\n", t.word, from.c_str());
        return;
    }
    dprintfx(D_QUEUES, 0, t.timeout_ok, name.c_str());
    Master::theMaster->postFailover(F, Master::FailoverEvent::Timeout, name);
}

template <ManagerFamily F>
ManagerNotifyIn<F>::ManagerNotifyIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

template <ManagerFamily F>
void ManagerNotifyIn<F>::do_command() {
    const InTexts& t = texts(F);
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, t.notify_recv, from.c_str());
    dprintfx(0, D2_TRANSACTION, t.notify_at, from.c_str());
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    if (from_this_machine(from)) {
        // The local daemon is up: nothing is read.
        if (F == ManagerFamily::Region && !m->role(F).isListed(from)) {
            dprintfx(D_ALWAYS, 0,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine "
                     "cannot be the region manager for local machine. So I will ginore this notification.\n");
            return;
        }
        if (!m->runsDaemon(t.daemon_index)) {
            dprintfx(D_ALWAYS, 0, "%snotify from this machine, where no %s runs: ignored.\n", t.word, t.daemon);
            return;
        }
        dprintfx(F == ManagerFamily::Region ? D_ALWAYS : D_QUEUES, 0, "%s", t.notify_local);
        dprintfx(D_ALWAYS, 0, "%snotify: the %s on %s is up.\n", t.word, t.manager, from.c_str());
        m->postFailover(F, Master::FailoverEvent::LocalUp, from);
        return;
    }
    string name;
    if (!read_name(stream, name)) {
        dprintfx(D_ALWAYS, 0, "%s", t.notify_fail);
        status = 0;
        return;
    }
    if (!from_listed_manager(F, from, "notify")) return;
    // A listed master announces only a listed manager.
    if (!m->role(F).isListed(name)) {
        if (F == ManagerFamily::Region)
            dprintfx(D_ALWAYS, 0,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the "
                     "region manager for local machine. So I will ignore this notification.\n",
                     name.c_str());
        else
            dprintfx(D_ALWAYS, 0, "%snotify from %s names %s, which is not in %s: ignored.\n", t.word, from.c_str(),
                     name.c_str(), t.list);
        return;
    }
    dprintfx(D_ALWAYS, 0, t.notify_ok, name.c_str());
    m->postFailover(F, Master::FailoverEvent::Notify, name);
}

template <ManagerFamily F>
ManagerHeartbeatIn<F>::ManagerHeartbeatIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

template <ManagerFamily F>
void ManagerHeartbeatIn<F>::do_command() {
    const InTexts& t = texts(F);
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, t.heartbeat_recv, from.c_str());
    dprintfx(0, D2_TRANSACTION, t.heartbeat_at, from.c_str());
    if (from_listed_manager(F, from, "heartbeat"))
        Master::theMaster->postFailover(F, Master::FailoverEvent::Heartbeat, from);
}

template <ManagerFamily F>
ManagerRequestIn<F>::ManagerRequestIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

template <ManagerFamily F>
void ManagerRequestIn<F>::do_command() {
    const InTexts& t = texts(F);
    const string from = peer_name(peer);
    if (t.request_recv != nullptr) dprintfx(D_QUEUES, 0, t.request_recv, from.c_str());
    dprintfx(0, D2_TRANSACTION, t.request_at, from.c_str());
    // Any configured machine's master may ask; the answer only names the manager.
    if (Master::theMaster != nullptr && !from.empty())
        Master::theMaster->postFailover(F, Master::FailoverEvent::Request, from);
}

template <ManagerFamily F>
ManagerRetiringIn<F>::ManagerRetiringIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

template <ManagerFamily F>
void ManagerRetiringIn<F>::do_command() {
    const InTexts& t = texts(F);
    const string from = peer_name(peer);
    dprintfx(D_QUEUES, 0, t.retiring_recv, from.c_str());
    dprintfx(0, D2_TRANSACTION, t.retiring_at, from.c_str());
    if (from_listed_manager(F, from, "retiring"))
        Master::theMaster->postFailover(F, Master::FailoverEvent::Retiring, from);
}

template class ManagerTimeoutIn<ManagerFamily::Central>;
template class ManagerNotifyIn<ManagerFamily::Central>;
template class ManagerHeartbeatIn<ManagerFamily::Central>;
template class ManagerRequestIn<ManagerFamily::Central>;
template class ManagerRetiringIn<ManagerFamily::Central>;
template class ManagerTimeoutIn<ManagerFamily::Resource>;
template class ManagerNotifyIn<ManagerFamily::Resource>;
template class ManagerHeartbeatIn<ManagerFamily::Resource>;
template class ManagerRequestIn<ManagerFamily::Resource>;
template class ManagerRetiringIn<ManagerFamily::Resource>;
template class ManagerTimeoutIn<ManagerFamily::Region>;
template class ManagerNotifyIn<ManagerFamily::Region>;
template class ManagerHeartbeatIn<ManagerFamily::Region>;
template class ManagerRequestIn<ManagerFamily::Region>;
template class ManagerRetiringIn<ManagerFamily::Region>;

void ManagerNotifyOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    string name = name_;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, 0, "%s", failure_);
        status = 0;
        return;
    }
    status = stream->endofrecord(1) ? 1 : 0;
}

int ManagerNotifyOut::reInit(int) {
    Master* m = Master::theMaster;
    if (m != nullptr && m->shuttingDown()) {
        dprintfx(D_ALWAYS, 0, "%s: Shutdown in progress, transaction will not be retried.\n", reinit_);
        return 0;
    }
    return retries_-- > 0;
}

void ManagerNotifyOut::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void ManagerEmptyOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
}
