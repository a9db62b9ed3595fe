// Contact, polling, reset and shutdown notices between negotiators, and the polling timer's action.
#include "cm/multicluster/ContactTransactions.h"

#include <atomic>

#include "cm/base/cmTransactions.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/MonitorLocalCMs.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace multicluster {

namespace {
// This local's start has not yet been told to the main negotiator (185).
std::atomic<bool> g_reset_owed{false};
}  // namespace

// An empty cm_host counts as having no negotiator, so the machine lookup is skipped for it just as
// for a null cluster. The caller hands over t in either case and must not touch it after the call,
// because the path without a machine has already deleted it.
int queueToNegotiator(QxMCluster* cluster, OutboundTransAction* t) {
    static const char* const fn = "int multicluster::queueToNegotiator(QxMCluster*, OutboundTransAction*)";
    Ref<Machine> target = (cluster == nullptr || cluster->cm_host.empty()) ? Ref<Machine>()
                                                                           : cmMachine::get(cluster->cm_host, fn);
    if (!target) {
        delete t;
        return 0;
    }
    return target->queueTransaction(DaemonKind::Negotiator, t);
}

// Runs one polling pass over the own cluster's member list. It only queues requests: the result
// for a cluster is handled later, in PollingLocalCMOutboundTransaction::do_command when the
// exchange runs or in its reInit when it failed.
void pollingLocalCM() {
    static const char* const fn = "void cm::pollingLocalCM()";
    dprintfx(D_QUEUES, 0, "SA: polling local CMs.\n");
    Ref<QxMCluster> own = ownCluster(fn);
    if (!own) return;
    for (auto* l = own->members().associations().first_link(); l; l = l->next) {
        // An empty association ends the walk altogether; members behind it are not polled in this
        // pass.
        if (!l->elem || !l->elem->object) break;
        QxMCluster* c = l->elem->object;
        // The own cluster may stand in its own member list, and a cluster flagged MAIN is the side
        // that polls, so neither is sent a request.
        if (c == own.get() || c->flagIsSet(QxMCluster::MAIN)) continue;
        dprintfx(0, D2_ORDERS, "SA: queue polling request for local CM, %s.\n", c->name.c_str());
        queueToNegotiator(c, new PollingLocalCMOutboundTransaction(c));
    }
}

int queueContact(QxMCluster* cluster, OutboundTransAction* t) {
    static const char* const fn = "int multicluster::queueContact(QxMCluster*, OutboundTransAction*)";
    if (cluster == nullptr || cluster->inbound_schedds.size() == 0) {
        dprintfx(D_ALWAYS, 0,
                 "(VORNAK): No inbound schedd is configured for remote cluster %s. Cannot queue the "
                 "RemoteCMContact transaction.\n",
                 cluster ? cluster->name.c_str() : "");
        delete t;
        return 0;
    }
    // Only the first configured schedd is tried. If no machine is found for it, the transaction is
    // dropped even when the list holds further names.
    Ref<Machine> schedd = cmMachine::get(cluster->inbound_schedds[0], fn);
    if (!schedd) {
        delete t;
        return 0;
    }
    return schedd->queueTransaction(DaemonKind::Schedd, t);
}

// Does nothing when the own cluster is itself the main one, so a main cluster neither asks itself
// for contact nor owes itself a reset notice.
void requestMainCMContact() {
    static const char* const fn = "void cm::requestMainCMContact()";
    Ref<QxMCluster> own = ownCluster(fn);
    Ref<QxMCluster> main = mainCluster(fn);
    if (!own || !main || main.get() == own.get()) return;
    // Owed before the request goes: a poll of the main negotiator may be
    // answered before the contact request is.
    oweReset();
    queueContact(main.get(), new RemoteCMContactOutboundTransaction(main.get(), own->name));
}

// Turns the owed flag into at most one queued notice. Callers may come here after any contact: a
// cluster without the MAIN flag, or a role other than 2 (local), returns before the flag is
// touched, so the debt is kept for the right moment.
void sendOwedReset(QxMCluster* main) {
    static const char* const fn = "void multicluster::sendOwedReset(QxMCluster*)";
    if (main == nullptr || !main->flagIsSet(QxMCluster::MAIN) || role() != 2) return;
    // The exchange tests and clears in one step. If two threads hear from the main negotiator
    // together, one gets true and queues the notice while the other gets false and leaves; a
    // separate load and store could let both through.
    if (!g_reset_owed.exchange(false)) return;
    Ref<QxMCluster> own = ownCluster(fn);
    // The own name is needed to build the notice, so a missing own cluster is treated like a
    // failed queueing. The flag was already cleared above, hence oweReset() in this branch;
    // without it the notice would be lost.
    if (!own || !queueToNegotiator(main, new OwedResetOutboundTransaction(own->name))) {
        dprintfx(D_ALWAYS, 0, "%s: The reset notice to cluster %s could not be queued; it stays owed.\n", fn,
                 main->name.c_str());
        oweReset();
        return;
    }
    dprintfx(0, D2_ORDERS, "%s: Reset notice queued to cluster %s.\n", fn, main->name.c_str());
}

// The debt is a flag and not a count: calling this twice before a send still leads to a single
// notice.
void oweReset() { g_reset_owed.store(true); }

void requestRemoteCMContacts() {
    Ref<QxMCluster> own = ownCluster("void multicluster::requestRemoteCMContacts()");
    if (!own) return;
    for (auto* l = own->members().associations().first_link(); l; l = l->next) {
        if (!l->elem || !l->elem->object) break;
        // The own cluster can be part of the list and is passed over, since contact with oneself
        // has no meaning.
        if (l->elem->object != own.get()) requestContact(l->elem->object);
    }
}

}  // namespace multicluster

// The timer's tick. It carries no state from one interval to the next, so a cluster that missed
// one poll is simply asked again by the next pass.
void MonitorLocalCMs::IntervalAction() {
    dprintfx(0, D2_TRANSACTION, "MonitorLocalCMs::IntervalAction: Entered\n");
    multicluster::pollingLocalCM();
    dprintfx(0, D2_TRANSACTION, "MonitorLocalCMs::IntervalAction: Exiting\n");
}

// ---- who is speaking ---------------------------------------------------------------------
Ref<QxMCluster> ClusterPeerTransaction::sender(const char* fn) {
    // Identity comes from the connection's machine and not from anything in the record, so
    // handlers can compare a claimed cluster name against the result.
    Ref<QxMCluster> c = multicluster::clusterOfMachine(peer_machine, fn);
    if (!c)
        dprintfx(D_ALWAYS, 0, "%s: Refused: %s is the central manager of no other cluster.\n", fn,
                 peer_machine ? peer_machine->name().c_str() : "an unknown machine");
    return c;
}

namespace {

// Reads the cluster name of a notice; false (logged) when it does not read whole.
bool read_name(QxStream* s, string& name, Machine* peer, const char* fn) {
    if (s == nullptr) return false;
    s->decode();
    // The name counts only if the record also closes properly; a name followed by a broken record
    // end is treated as unread.
    if (s->route(name) && s->skiprecord()) return true;
    dprintfx(D_ALWAYS, 0, "%s: Failed to receive cluster name from %s.\n", fn,
             peer ? peer->name().c_str() : "an unknown machine");
    return false;
}

// The notice's cluster when the peer is that cluster's own negotiator.
Ref<QxMCluster> notice_cluster(Ref<QxMCluster> from, const string& name, const char* fn) {
    // An empty cluster passes through without a log line because sender() has already logged that
    // refusal.
    if (!from) return {};
    // The peer may speak only for its own cluster. If the central manager of cluster A sends a
    // notice naming B, from->name is A, the names differ and the handler gets an empty Ref.
    if (from->name != name) {
        dprintfx(D_ALWAYS, 0, "%s: Refused: the central manager of cluster %s sent a notice for cluster %s.\n", fn,
                 from->name.c_str(), name.c_str());
        return {};
    }
    return from;
}

}  // namespace

// ---- 104 ---------------------------------------------------------------------------------
RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(QxMCluster* t, const string& own)
    : OutboundTransAction(kRemoteCMContact, 1),
      target(t, "RemoteCMContactOutboundTransaction", "virtual RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction()"),
      own_name(own) {}

// Until here the Ref has held on to the cluster, so do_command and reInit can use target however
// long the transaction waited in the queue.
RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() { target.reset(); }

void RemoteCMContactOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteCMContactOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    // route() works in both directions and takes a modifiable reference, so a copy is sent and
    // own_name stays as it was for another try.
    string name = own_name;
    int answer = 0;
    if (!stream->route(name) || !stream->endofrecord(1)) {
        status = 0;
        return;
    }
    stream->decode();
    if (!stream->route(answer) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s: no answer from the central manager of cluster %s.\n", fn, target->name.c_str());
        status = 0;
        return;
    }
    // A refusal is a complete exchange: status is left alone, unlike in the branches above where
    // the record could not be sent or read. The target is neither marked as contacted nor brought
    // up.
    if (answer != 1) {
        dprintfx(D_ALWAYS, 0, "%s: the central manager of cluster %s refused contact.\n", fn, target->name.c_str());
        return;
    }
    multicluster::markContacted(target.get());
    dprintfx(0, D2_ORDERS, "%s: contact made with cluster %s.\n", fn, target->name.c_str());
    multicluster::startClusterUpThread(target.get());
}

// Failure counts below 3 ask for another try; from 3 on the cluster is taken down and 0 ends the
// transaction.
int RemoteCMContactOutboundTransaction::reInit(int failures) {
    if (failures < 3) return 1;
    multicluster::startClusterDownThread(target.get());
    return 0;
}

namespace {

// Whether `m` is one of the own cluster's inbound schedds.
bool own_inbound_schedd(Machine* m, const char* fn) {
    // The configured list holds machine names, so the peer is matched by name. A null machine
    // gives false, which lets do_command use peer_machine without a check once relayed is true.
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    if (!own || m == nullptr) return false;
    for (int i = 0; i < own->inbound_schedds.size(); ++i)
        if (own->inbound_schedds[i] == m->name()) return true;
    return false;
}

}  // namespace

void RemoteCMContactInboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteCMContactInboundTransaction::do_command()";
    // Straight from the other negotiator the request is its cluster's name;
    // relayed by an inbound schedd of ours it also names the host the schedd
    // heard it from, which must be that cluster's central manager.
    const bool relayed = !multicluster::clusterOfMachine(peer_machine, fn) && own_inbound_schedd(peer_machine, fn);
    string name, origin;
    bool read = stream != nullptr;
    if (read) {
        stream->decode();
        // The record's layout depends on who sent it: one string when direct, two when relayed.
        // That is why relayed has to be settled before the first read; a wrong guess would leave a
        // string over or ask for one that is not there.
        read = stream->route(name) && (!relayed || stream->route(origin)) && stream->skiprecord();
    }
    if (!read) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive cluster name from %s.\n", fn,
                 peer_machine ? peer_machine->name().c_str() : "an unknown machine");
        status = 0;
        return;
    }
    Ref<QxMCluster> from;
    // Only the direct case goes through sender(), which would log a refusal for a schedd. A
    // relayed request is instead accepted if the named cluster is known, is not our own, and has a
    // cm_host equal to origin; the check for an empty cm_host keeps an empty origin from matching
    // a cluster with no host set.
    if (!relayed) {
        from = notice_cluster(sender(fn), name, fn);
    } else if (Ref<QxMCluster> c = multicluster::clusterNamed(name, fn);
               c && c.get() != multicluster::ownCluster(fn).get() && !c->cm_host.empty() && c->cm_host == origin) {
        dprintfx(0, D2_TRANSACTION, "%s: RemoteCMContact for cluster %s from %s through the schedd on %s.\n", fn,
                 name.c_str(), origin.c_str(), peer_machine->name().c_str());
        from = std::move(c);
    } else {
        dprintfx(D_ALWAYS, 0, "%s: Refused: the schedd on %s relayed contact for cluster %s from %s, which is not "
                 "its central manager.\n",
                 fn, peer_machine->name().c_str(), name.c_str(), origin.c_str());
    }
    // A refused peer still gets its answer, 0, so it does not wait for a reply or mistake the
    // refusal for a lost connection.
    int answer = from ? 1 : 0;
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(1)) status = 0;
    if (!from) return;
    multicluster::markContacted(from.get());
    multicluster::startClusterUpThread(from.get());
}

// ---- 184 ---------------------------------------------------------------------------------
PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(QxMCluster* c)
    : OutboundTransAction(kPollingLocalCMCmd, 1),
      cluster(c, "PollingLocalCMOutboundTransaction",
              "virtual PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction()") {}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() { cluster.reset(); }

void PollingLocalCMOutboundTransaction::do_command() {
    int answer = 0;
    bool ok = stream != nullptr;
    if (ok) {
        stream->encode();
        // Nothing is routed before the record is closed: the request is an empty record whose
        // command number says everything.
        ok = stream->endofrecord(1);
    }
    if (ok) {
        stream->decode();
        ok = stream->route(answer) && stream->skiprecord();
    }
    // The cluster's state is not changed here on failure; taking it down is left to reInit.
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n",
                 cluster->name.c_str(), 0);
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across jobs.\n",
             cluster->name.c_str(), answer == 1 ? "allows" : "does not allow");
    // An answer other than 1 comes from a reachable negotiator that does not take part, so the
    // cluster is neither marked as contacted nor taken down.
    if (answer != 1) return;
    // A negotiator that answers the poll is in contact.
    multicluster::markContacted(cluster.get());
    // Polls repeat with the timer, so the up thread is started only on the change from not up to
    // up and not again at every answered interval.
    if (!cluster->flagIsSet(QxMCluster::UP)) multicluster::startClusterUpThread(cluster.get());
}

// The failure count is ignored: the first failure already takes the cluster down and 0 ends the
// transaction.
int PollingLocalCMOutboundTransaction::reInit(int) {
    multicluster::startClusterDownThread(cluster.get());
    return 0;
}

void PollingLocalCMInboundTransaction::do_command() {
    static const char* const fn = "virtual void PollingLocalCMInboundTransaction::do_command()";
    const bool local = multicluster::role() == 2;
    dprintfx(D_QUEUES, 0, "SA: get polling request from main CM.\n");
    // The request has no fields, but its record must still be consumed before the stream is turned
    // round for the answer.
    if (stream != nullptr) {
        stream->decode();
        (void)stream->skiprecord();
    }
    // Only the main cluster's negotiator polls; anyone else learns nothing.
    Ref<QxMCluster> from = sender(fn);
    Ref<QxMCluster> main = multicluster::mainCluster(fn);
    const bool from_main = from && main && from.get() == main.get();
    if (from && !from_main)
        dprintfx(D_ALWAYS, 0, "%s: Refused: cluster %s is not the main cluster.\n", fn, from->name.c_str());
    // Both conditions are needed for a 1: this cluster is a local one (role 2) and the peer is the
    // main cluster's negotiator. A main cluster, or a poll from another cluster, yields 0, and the
    // peer still receives that answer.
    int answer = (local && from_main) ? 1 : 0;
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, 0,
                 "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = %d\n", 0);
        status = 0;
        return;
    }
    // Being polled is proof that the main negotiator is alive, but only under the same two
    // conditions that gave the answer 1; otherwise main may be empty and must not be used below.
    if (!local || !from_main) return;
    multicluster::markContacted(main.get());
    if (!main->flagIsSet(QxMCluster::UP)) multicluster::startClusterUpThread(main.get());
}

// ---- 185, 186 ----------------------------------------------------------------------------
int OwedResetOutboundTransaction::reInit(int failures) {
    // Counts below 3 keep this same transaction going. At 3 the flag is set again before 0 ends
    // it, and a later sendOwedReset builds a fresh notice; nothing is queued from here.
    if (failures < 3) return 1;
    dprintfx(D_ALWAYS, 0, "%s: LocalCMResetCmd is given up; it stays owed until the main CM is heard from.\n",
             dprintf_command());
    multicluster::oweReset();
    return 0;
}

void LocalCMResetInboundTransaction::do_command() {
    static const char* const fn = "virtual void LocalCMResetInboundTransaction::do_command()";
    string name;
    if (!read_name(stream, name, peer_machine, fn)) {
        status = 0;
        return;
    }
    dprintfx(0, D2_TRANSACTION, "%s: LocalCMResetCmd from %s for cluster %s.\n", fn,
             peer_machine ? peer_machine->name().c_str() : "", name.c_str());
    // Role 1 is the main cluster. The refusals from here on leave status alone, since the record
    // itself was read whole.
    if (multicluster::role() != 1) {
        dprintfx(D_ALWAYS, 0, "%s: Refused: only a main cluster takes LocalCMResetCmd.\n", fn);
        return;
    }
    // Looked up before the peer is checked, so a name that is merely not configured gets its own
    // milder log line and not a refusal of the peer.
    if (!multicluster::clusterNamed(name, fn)) {
        dprintfx(0, D2_ORDERS, "%s: Cluster %s is not configured.\n", fn, name.c_str());
        return;
    }
    Ref<QxMCluster> c = notice_cluster(sender(fn), name, fn);
    if (!c) return;
    // Contact is recorded before the reset thread starts, because the notice itself shows that the
    // negotiator is running again.
    multicluster::markContacted(c.get());
    multicluster::startResetClusterThread(c.get());
}

// Follows the reset handler's order of checks but has no role test, so main and local clusters
// both accept it. The sender is going away, so no contact is recorded and the cluster is taken
// straight down.
void LocalCMShutdownInboundTransaction::do_command() {
    static const char* const fn = "virtual void LocalCMShutdownInboundTransaction::do_command()";
    string name;
    if (!read_name(stream, name, peer_machine, fn)) {
        status = 0;
        return;
    }
    dprintfx(0, D2_TRANSACTION, "%s: LocalCMShutdownCmd from %s for cluster %s.\n", fn,
             peer_machine ? peer_machine->name().c_str() : "", name.c_str());
    if (!multicluster::clusterNamed(name, fn)) {
        dprintfx(0, D2_ORDERS, "%s: Cluster %s is not configured.\n", fn, name.c_str());
        return;
    }
    Ref<QxMCluster> c = notice_cluster(sender(fn), name, fn);
    if (!c) return;
    multicluster::startClusterDownThread(c.get());
}
