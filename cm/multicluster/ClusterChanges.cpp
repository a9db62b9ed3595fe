// Cluster up, down and reset threads, and the steps' arrival states they revert.
#include "cm/multicluster/ClusterChanges.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ContactTransactions.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace multicluster {

namespace {

// Raised before a thread is started and lowered when its body ends or the start fails, so it can
// briefly count a thread that never runs.
std::atomic<int> g_running{0};
std::mutex g_flags_mu;   // a leaf: only "cluster_cm_lock" is taken inside

// The steps of "global_steppath", each held; the tree's lock is given back
// before any step lock is taken.
std::vector<Ref<cmStep>> all_steps(const char* label) {
    // The references keep the steps alive after the tree's lock is gone, so callers can lock them
    // one by one.
    std::vector<Ref<cmStep>> out;
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return out;
    BTreeManager<cmStep, string>& steps = p->steps();
    ReadGuard g(steps.lock, label);
    // A path of its own: readers under the read lock share the tree, not its scan path.
    BTreeManager<cmStep, string>::PathVector pv(0, 5);
    steps.do_scan(
        pv, [](cmStep* s, void* v, void*) { static_cast<std::vector<Ref<cmStep>>*>(v)->emplace_back(s, "all_steps"); },
        &out, nullptr);
    return out;
}

// A missing cluster, or a setting of zero or less, gives 300 seconds.
int scale_across_timeout() {
    QxCluster* c = QxCluster::thisCluster();
    int t = c ? c->scale_across_timeout : 0;
    return t > 0 ? t : 300;
}

// Caller holds the step's scale-across lock for write.
void start_step_timer(ScaleAcrossStepData* d, const string& id) {
    // The period is in seconds but the timer is given thousandths, so 300 becomes 300000; the
    // product is widened first so that a large setting cannot overflow an int.
    const int t = scale_across_timeout();
    // Cancelling first lets a timer that is already running begin its full period again.
    d->timer.cancel();
    (void)d->timer.enable(int64_t{t} * 1000, &d->event);
    dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", id.c_str(), t);
}

// Being asked is enough: SENT counts although no reply has come, and so does a timeout. NOT_SENT
// does not.
bool answered(ScaleAcross::ArrivalState s) {
    return s == ScaleAcross::SENT || s == ScaleAcross::RECEIVED || s == ScaleAcross::TIMEOUT;
}

// The thread argument: the cluster and the reference the starter took.
void thread_body(void* arg, void (*work)(QxMCluster*), const char* fn) {
    auto* cluster = static_cast<QxMCluster*>(arg);
    if (cluster == nullptr) QX_EXCEPT("%s: no cluster (CentralManager)", fn);
    work(cluster);
    // The reference goes back before the count drops, so once changesRunning() reads 0 no ended
    // thread still holds a record. The record must not be used after this.
    cluster->rel_ref(fn);
    --g_running;
}

void up_thread(void* arg) { thread_body(arg, &markClusterUp, "static void cm::markClusterUpThread(void*)"); }
void down_thread(void* arg) { thread_body(arg, &markClusterDown, "static void cm::markClusterDownThread(void*)"); }
void reset_work(QxMCluster* c) {
    // markClusterUp does nothing for a cluster that is already UP, so a restart has to pass
    // through down for the steps' states to be reworked.
    if (c->flagIsSet(QxMCluster::UP)) markClusterDown(c);
    markClusterUp(c);
}
void reset_thread(void* arg) { thread_body(arg, &reset_work, "static void cm::resetClusterThread(void*)"); }

void start(QxMCluster* cluster, void (*fn)(void*), const char* name, const char* starter, const char* error) {
    // Reference and count are taken before the start because the new thread may finish, and give
    // both back, before Thread::start returns.
    cluster->get_ref(starter);
    ++g_running;
    int rc = Thread::start(Thread::default_attrs, fn, cluster, 0, name);
    // On failure no thread body runs, so the count and the reference are given back here. `error`
    // is a format that must take the starter's name and then the code.
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, error, starter, rc);
        --g_running;
        cluster->rel_ref(starter);
    }
}

}  // namespace

int role() {
    Ref<QxMCluster> m = ownCluster("int multicluster::role()");
    if (!m) return 0;
    // MAIN is tested first, so a record with both flags counts as main.
    if (m->flagIsSet(QxMCluster::MAIN)) return 1;
    return m->flagIsSet(QxMCluster::LOCAL) ? 2 : 0;
}

Ref<QxMCluster> ownCluster(const char* label) {
    QxCluster* c = QxCluster::thisCluster();
    if (c == nullptr || !c->multicluster) return {};
    return Ref<QxMCluster>::adopt(c->getMCluster(), label);
}

Ref<QxMCluster> mainCluster(const char* label) {
    QxCluster* c = QxCluster::thisCluster();
    if (c == nullptr || !c->multicluster) return {};
    return Ref<QxMCluster>::adopt(c->getMainCluster(), label);
}

// The lookup goes through the own cluster's record, so without one no name is found.
Ref<QxMCluster> clusterNamed(const string& name, const char* label) {
    Ref<QxMCluster> own = ownCluster(label);
    if (!own || name.empty()) return {};
    return Ref<QxMCluster>::adopt(own->getRemoteCluster(name), label);
}

Ref<QxMCluster> clusterOfMachine(Machine* m, const char* label) {
    Ref<QxMCluster> own = ownCluster(label);
    if (!own || m == nullptr) return {};
    const string name = m->name();
    for (auto* l = own->members().associations().first_link(); l; l = l->next) {
        // The walk ends at the first link without an association or cluster, not just at the end
        // of the list.
        if (!l->elem) break;
        QxMCluster* c = l->elem->object;
        if (c == nullptr) break;
        // The own cluster is passed over and an unset cm_host never matches; the names must be
        // equal as text.
        if (c != own.get() && !c->cm_host.empty() && c->cm_host == name) return Ref<QxMCluster>(c, label);
    }
    return {};
}

void startClusterUpThread(QxMCluster* cluster) {
    static const char* const fn = "void cm::startClusterUpThread(QxMCluster*)";
    if (cluster == nullptr || cluster->flagIsSet(QxMCluster::UP)) return;
    // Without earlier contact no thread starts and the cluster stays as it is; the contact request
    // is the only effect.
    if (!cluster->flagIsSet(QxMCluster::CONTACTED)) {
        requestContact(cluster);
        return;
    }
    dprintfx(0, D2_ORDERS, "SA: Starting thread to mark cluster %s to UP state.\n", cluster->name.c_str());
    start(cluster, &up_thread, "cm::markClusterUpThread", fn,
          "%s: Can not start new thread to change cluster state. rc = %d\n");
}

void startClusterDownThread(QxMCluster* cluster) {
    static const char* const fn = "void cm::startClusterDownThread(QxMCluster*)";
    // A cluster that is not UP needs no thread. The flag is tested again under the lock in setUp,
    // as it may change before the thread runs.
    if (cluster == nullptr || !cluster->flagIsSet(QxMCluster::UP)) return;
    dprintfx(0, D2_ORDERS, "SA: Starting thread to mark cluster %s to DOWN state.\n", cluster->name.c_str());
    start(cluster, &down_thread, "cm::markClusterDownThread", fn,
          "%s: Can not start new thread to change cluster state. rc = %d\n");
}

// Does not look at UP here; the thread does that when it runs, so a cluster that is down is simply
// marked up.
void startResetClusterThread(QxMCluster* cluster) {
    static const char* const fn = "void cm::startResetClusterThread(QxMCluster*)";
    if (cluster == nullptr) return;
    dprintfx(0, D2_ORDERS, "SA: Starting thread to reset cluster %s state.\n", cluster->name.c_str());
    start(cluster, &reset_thread, "cm::resetClusterThread", fn,
          "%s: Can not start new thread to reset cluster state. rc = %d\n");
}

int changesRunning() { return g_running.load(); }

void markContacted(QxMCluster* cluster) {
    if (cluster == nullptr) return;
    {
        // Reading the flags and writing them back must be one step under the lock, or an UP set in
        // between would be lost. The block ends before sendOwedReset, which therefore runs without
        // the lock.
        std::lock_guard<std::mutex> g(g_flags_mu);
        cluster->setFlags(cluster->flags() | QxMCluster::CONTACTED);
    }
    sendOwedReset(cluster);
}

bool setUp(QxMCluster* cluster, bool up) {
    std::lock_guard<std::mutex> g(g_flags_mu);
    return cluster->set_cluster_up(up);
}

// Sets UP, then on the main cluster brings the arrival table of each step in line, asks for a
// refetch if contact was made, and finally requests contact whatever the role.
void markClusterUp(QxMCluster* cluster) {
    static const char* const fn = "void cm::markClusterUp(QxMCluster*)";
    const char* name = cluster->name.c_str();
    dprintfx(0, D2_ORDERS, "%s: Attempting to mark cluster %s UP.\n", fn, name);
    // The flag change decides who does the work: of two threads marking the same cluster, the one
    // that finds it already UP leaves.
    if (!setUp(cluster, true)) {
        dprintfx(0, D2_ORDERS, "%s: Cluster %s is already up. No action taken.\n", fn, name);
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s: Cluster %s is marked UP.\n", fn, name);
    const bool contacted = cluster->flagIsSet(QxMCluster::CONTACTED);
    if (role() == 1) {
        for (Ref<cmStep>& s : all_steps(fn)) {
            // The step's lock comes before its scale-across lock, as in markClusterDown; keep this
            // order. Both are released before the next step is taken.
            ReadGuard sl(s->stepLock(), fn);
            WriteGuard sa(s->_scale_across_lock, fn);
            ScaleAcrossStepData* d = s->_scale_across_step_data;
            if (d == nullptr) continue;
            const ScaleAcross::ArrivalState st = d->arrival.stateOf(cluster);
            const bool idle = s->state == Step::IDLE;
            // With contact made, an idle step in RECEIVED or TIMEOUT returns to SENT. A step in
            // another state keeps its arrival state, but its timer restarts too.
            if (contacted && answered(st)) {
                // The cluster is expected to report the step's arrival again.
                if (idle) d->arrival.state(cluster, ScaleAcross::SENT);
                start_step_timer(d, s->id);
            } else if (!contacted && idle) {
                d->arrival.state(cluster, ScaleAcross::NOT_SENT);
            }
        }
        // Asked for after the walk, when the states already show that new reports are awaited.
        if (ProcessView* p = ProcessView::current(); contacted && p) p->sendRefetch(cluster);
    }
    requestContact(cluster);
}

// Clears UP and, on the main cluster, times out the lost cluster for idle and pending steps.
// Pending steps also wait again for the clusters that had answered, and their schedds are told.
void markClusterDown(QxMCluster* cluster) {
    static const char* const fn = "void cm::markClusterDown(QxMCluster*)";
    const char* name = cluster->name.c_str();
    dprintfx(0, D2_ORDERS, "%s: Attempting to mark cluster %s DOWN.\n", fn, name);
    if (!setUp(cluster, false)) {
        dprintfx(0, D2_ORDERS, "%s: Cluster %s is already down. No action taken.\n", fn, name);
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s: Cluster %s is marked DOWN.\n", fn, name);
    if (role() != 1) return;
    // Per schedd machine, in the order first met, the steps that lost it.
    std::vector<std::pair<Ref<Machine>, Vector<string>>> lists;
    for (Ref<cmStep>& s : all_steps(fn)) {
        ReadGuard sl(s->stepLock(), fn);
        WriteGuard sa(s->_scale_across_lock, fn);
        ScaleAcrossStepData* d = s->_scale_across_step_data;
        // A step never sent to this cluster loses nothing and is skipped.
        if (d == nullptr || !answered(d->arrival.stateOf(cluster))) continue;
        const bool idle = s->state == Step::IDLE, pending = s->state == Step::PENDING;
        bool resent = false;
        // Example: a pending step has A as SENT and B as RECEIVED. When A goes down, A becomes
        // TIMEOUT and B returns to SENT, so the step gets a new timer and a place in its schedd's
        // list.
        for (StepCluster* c : d->arrival.clusters) {
            if (c->cluster.get() == cluster) {
                if (idle || pending) d->arrival.state(cluster, ScaleAcross::TIMEOUT);
            } else if (pending && c->state == ScaleAcross::RECEIVED) {
                d->arrival.state(c->cluster.get(), ScaleAcross::SENT);
                resent = true;
            }
        }
        // Steps for which no other cluster went back to SENT, idle ones among them, need neither a
        // timer nor a notice.
        if (!resent) continue;
        start_step_timer(d, s->id);
        Machine* schedd = s->schedd_machine.get();
        if (schedd == nullptr) continue;
        // A linear search keeps the schedds in the order first met and gives each one a single
        // list.
        auto it = lists.begin();
        while (it != lists.end() && it->first.get() != schedd) ++it;
        if (it == lists.end()) {
            lists.emplace_back(Ref<Machine>(schedd, fn), Vector<string>(0, 5));
            it = lists.end() - 1;
        }
        it->second.insert(s->id);
    }
    // Queued after the walk, when no step lock is held, with one transaction per schedd for all
    // its steps.
    for (auto& [schedd, steps] : lists)
        schedd->queueTransaction(DaemonKind::Schedd, new ClusterDownOutboundTx(cluster->name, steps));
}

void requestContact(QxMCluster* cluster) {
    if (cluster == nullptr) return;
    Ref<QxMCluster> own = ownCluster("void multicluster::requestContact(QxMCluster*)");
    // The own negotiator is never contacted, and without an own record there is no name to send.
    if (!own || own.get() == cluster) return;
    queueContact(cluster, new RemoteCMContactOutboundTransaction(cluster, own->name));
}

}  // namespace multicluster

// Sends the cluster's name and the step list as one record, then waits for a single number in
// reply.
void ClusterDownOutboundTx::do_command() {
    static const char* const fn = "virtual void ClusterDownOutboundTx::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    // A local copy is routed, so the member keeps its value for the log lines below.
    string name = cluster;
    if (!stream->route(name) || !steps.route(*stream) || !stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send ClusterDown command to schedd on %s\n", fn, "the schedd");
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "%s: Sent ClusterDown transaction for %s to %s.\n", fn, cluster.c_str(), "the schedd");
    // The stream turns to reading only after the record has been ended, since the reply follows
    // the complete request.
    stream->decode();
    int ack = -1;
    // A missing reply is only logged and leaves status alone, while a failed send sets it to 0.
    // The number received is logged and not judged.
    if (!stream->route(ack) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving ClusterDown ack from %s\n", fn, "the schedd");
        return;
    }
    dprintfx(D_QUEUES, 0, "%s: Received ack=%d from MachineDown for cluster %s\n", fn, ack, cluster.c_str());
}
