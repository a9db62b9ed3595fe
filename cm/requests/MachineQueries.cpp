// The machine and cluster queries of the negotiator, and the router that sends the chosen machines.
#include "cm/requests/MachineQueries.h"

#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "config/QxClusterConfig.h"
#include "daemon/DaemonSettings.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/Ref.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {
// Answers the machine and cluster queries. QueryMachines fills a MachineRouter with the whole
// cluster or with the named hosts, and the router then sends each machine under its own read lock,
// followed by an ending integer. QueryClusters lets the ProcessView call send_status_all, which
// marks the cluster with this negotiator's data and sends it. Both put the stream's route_flag
// back to 0 when the sending is over, so that it does not carry into later use of the stream.
constexpr int kMachineQueryWord = 0x38000000 | kQueryMachines;
constexpr int kClusterQueryWord = 0x38000000 | kQueryClusters;
}  // namespace

// A machine that is not configured is still listed when its provision node is above 0.
bool machine_listable(QxMachine* m) {
    if (m == nullptr) return false;
    return m->configured() || m->get_provision_node() > 0;
}

// ---- MachineRouter ------------------------------------------------------------

MachineRouter::~MachineRouter() {
    // In the order they were added.
    for (Ref<QxMachine>& m : machines_) m.reset();
}

// Compares addresses and not names, walking the whole list each time.
bool MachineRouter::added(const QxMachine* m) const {
    return std::any_of(machines_.begin(), machines_.end(), [m](const Ref<QxMachine>& r) { return r.get() == m; });
}

// Null and repeated machines are dropped, so a host named twice is sent once. The router takes its
// own reference, and the caller may give up his. Listability is not tested here; that is for the
// caller.
void MachineRouter::addHost(QxMachine* m) {
    if (m == nullptr || added(m)) return;
    machines_.emplace_back(m, "MachineRouter");
}

void MachineRouter::addMachineGroup(const std::vector<Ref<QxMachine>>& members) {
    for (const Ref<QxMachine>& m : members)
        if (machine_listable(m.get())) addHost(m.get());
}

// The filter speaks only about machines, so an element of another class passes. For the whole
// cluster the machine is judged afresh, and one that stopped being listable since it was added is
// left out.
int MachineRouter::enableRoute(Element* e) const {
    auto* m = dynamic_cast<QxMachine*>(e);
    if (m == nullptr) return 1;
    if (whole_cluster) return machine_listable(m) ? 1 : 0;
    return added(m) ? 1 : 0;
}

// Stops at the first machine that cannot be sent, when earlier ones may already be in the stream.
// An empty router counts as success.
int MachineRouter::route_machines(QxStream& s) {
    static const char* const fn = "int MachineRouter::route_machines(QxStream&)";
    s.encode();
    for (const Ref<QxMachine>& m : machines_) {
        if (!enableRoute(m.get())) continue;
        // Held for one machine at a time, so its data cannot change while it is encoded and the
        // others stay free.
        ReadGuard g(m->lock(), fn);
        if (!Element::route_encode(s, m.get())) return 0;
    }
    return 1;
}

// ---- QueryMachines ------------------------------------------------------------

QueryMachines::QueryMachines(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

QueryMachines::~QueryMachines() = default;

int QueryMachines::enableRoute(Element* e) {
    // Compares the whole value, where do_command tests the bit. Flags of 3 go to the router
    // instead, which judges the same way through whole_cluster.
    if (command_type == 1) {
        auto* m = dynamic_cast<QxMachine*>(e);
        return m == nullptr || machine_listable(m) ? 1 : 0;
    }
    return router.enableRoute(e);
}

void QueryMachines::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void QueryMachines::do_command() {
    static const char* const fn = "virtual void QueryMachines::do_command()";
    dprintfx(D_QUEUES, 0, "Got Query machines command\n");
    dprintfx(0, D2_TRANSACTION, "@@@ QueryMachines\n");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QueryParms parms;
    // The limit bounds the work below, where each named host costs a lookup and a lock.
    if (!decode_parms(parms) || parms.hosts.size() > kMaxHosts) {
        dprintfx(D_ALWAYS, 0, "QueryMachines cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    identify_requester(parms.user_name.c_str());
    host_list = parms.hosts;
    command_type = parms.query_flags;
    stream->route_flag = kMachineQueryWord;
    stream->encode();

    // This bit wins over 0x40: flags of 0x41 send the whole cluster and leave the host list
    // unused.
    if (command_type & 0x1) {
        router.whole_cluster = true;
        std::vector<Ref<QxMachine>> all;
        for (const string& name : Machine::machine_names()) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str()), fn);
            if (auto* q = dynamic_cast<QxMachine*>(m.get())) {
                // Hands the one reference from m to the adopting Ref, so it is neither dropped nor
                // counted twice. A machine of another class keeps it in m, which gives it up at
                // the end of the turn.
                m.release();
                all.push_back(Ref<QxMachine>::adopt(q, fn));
            }
        }
        router.addMachineGroup(all);
        // The router holds its own references by now, so these can go before the sending starts.
        for (Ref<QxMachine>& m : all) m.reset();
    } else if (command_type & 0x40) {
        for (int i = 0; i < host_list.size(); ++i) {
            Ref<Machine> m = cmMachine::find(host_list[i], fn);
            // An unknown host is passed over without a message, and the requester just gets fewer
            // machines.
            if (!m) continue;
            if (auto* q = dynamic_cast<QxMachine*>(m.get())) {
                dprintfx(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, q->name().c_str());
                ReadGuard g(q->lock(), fn);
                dprintfx(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, q->name().c_str());
                if (machine_listable(q)) router.addHost(q);
                dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, q->name().c_str());
            }
        }
    } else {
        // Not an error for the requester: the router is empty, so he receives only the ending
        // integer.
        dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    }

    if (router.route_machines(*stream)) {
        send_ending_integer();
        stream->route_flag = 0;
    } else {
        dprintfx(D_ALWAYS, 0, "QueryMachines cannot send machine data.\n");
        status = 0;
        stream->route_flag = 0;
    }
}

// ---- QueryClusters ------------------------------------------------------------

void mark_serving(QxCluster& cluster, ProcessView* p) {
    // This negotiator answers, so it is the active central manager.
    cluster.set_active_central_manager(DaemonSettings::current()->local_machine);
    // Without a ProcessView the cluster keeps the scheduler type it has.
    if (p != nullptr) cluster.set_scheduler_type(p->schedulerType());
}

QueryClusters::QueryClusters(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

QueryClusters::~QueryClusters() = default;

// Static, with the query passed as data, so that sendClusterStatus can take it as a plain
// callback. The machine argument is not used.
int QueryClusters::send_status_all(cmMachine*, void* data) {
    auto* q = static_cast<QueryClusters*>(data);
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("static int QueryClusters::send_status_all(cmMachine*, void*)");
    // Marked before the encoding below, so that the copy sent already names this central manager.
    if (auto* cluster = dynamic_cast<QxCluster*>(c.get())) mark_serving(*cluster, ProcessView::current());
    if (q == nullptr || q->stream == nullptr || !c || !Element::route_encode(*q->stream, c.get())) {
        dprintfx(D_ALWAYS, 0, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

void QueryClusters::do_command() {
    QueryParms parms;
    if (!open_query(parms, "Got Query clusters command\n", "@@@ QueryClusters\n", kClusterQueryWord)) return;
    ProcessView* p = ProcessView::current();
    if ((command_type & 0x1) && p != nullptr) {
        // A failed send sets status to 0, but the ending integer still follows.
        if (!p->sendClusterStatus(&QueryClusters::send_status_all, this)) status = 0;
    } else {
        dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    }
    send_ending_integer();
    stream->route_flag = 0;
}
