// The main cluster's distribution of a scale-across job and a local cluster's report that its copy arrived.
#include "cm/multicluster/JobDistribution.h"

#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/DistributeTransactions.h"
#include "cm/multicluster/MetaTransactions.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "job/step/ClusterInfo.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace multicluster {

namespace {

// The own record's clusters up to the first empty entry.
template <class Fn>
void each_cluster(QxMCluster* own, Fn fn) {
    // An entry without its object ends the walk instead of being skipped, so clusters listed
    // behind it reach neither the 'any' branch of distribute_job nor find_cluster.
    for (auto* l = own->members().associations().first_link(); l; l = l->next) {
        if (!l->elem || !l->elem->object) break;
        fn(l->elem->object);
    }
}

// Null when no entry carries the name. The result is a plain pointer taken from the own record's
// list, so distribute_job uses it only while it still holds that record.
QxMCluster* find_cluster(QxMCluster* own, const string& name) {
    QxMCluster* found = nullptr;
    each_cluster(own, [&](QxMCluster* c) {
        // The walk has no early exit; the null test keeps the first of several clusters with the
        // same name.
        if (found == nullptr && c->name == name) found = c;
    });
    return found;
}

// Seconds to wait for the copies to arrive. A missing cluster record, a zero and a negative
// setting give 300; a setting of 45 gives 45.
int timeout_seconds() {
    QxCluster* c = QxCluster::thisCluster();
    int t = c ? c->scale_across_timeout : 0;
    return t > 0 ? t : 300;
}

}  // namespace

// The name goes on the list and the state becomes SENT under the same lock, so a cluster requested
// twice is listed once: the second call finds SENT and adds nothing. The same test keeps a later
// distribution from sending again to clusters already served.
void insert_sending_list(cmStep* step, QxMCluster* cluster, Vector<string>& names) {
    ScaleAcrossStepData* d = step->getScaleAcross();
    QX_REQUIRE_WRITE(step->_scale_across_lock, "void cm::insert_sending_list(cmStep*, QxMCluster*, Vector<string>&)");
    const ScaleAcross::ArrivalState old = d->arrival.stateOf(cluster);
    // UP alone is not enough: a cluster that is up but not yet contacted is passed over like one
    // that is down, with a message of its own.
    if (cluster->flagIsSet(QxMCluster::UP) && cluster->flagIsSet(QxMCluster::CONTACTED)) {
        if (old == ScaleAcross::NOT_FOUND || old == ScaleAcross::NOT_SENT) {
            names.insert(cluster->name);
            d->arrival.state(cluster, ScaleAcross::SENT);
        }
        return;
    }
    d->distribution_message += string::format(
        cluster->flagIsSet(QxMCluster::UP) ? "Cluster %s: CM contact is unknown.\n" : "Cluster %s: cluster is down\n",
        cluster->name.c_str());
    // Only a cluster new to the table becomes NOT_SENT, the state distribute_pending looks for.
    // One that was SENT and has since gone down keeps its state and is not picked up again for
    // that reason.
    if (old == ScaleAcross::NOT_FOUND) d->arrival.state(cluster, ScaleAcross::NOT_SENT);
}

// Works in three stages: choose the clusters under the step's write lock, queue the order with no
// scale-across lock held, then take the lock again to arm the timer.
void distribute_job(cmJob* job) {
    static const char* const fn = "void cm::distribute_job(cmJob*)";
    if (job == nullptr) return;
    UiLink<Step>* c = nullptr;
    auto* step = static_cast<cmStep*>(job->getFirstStep(c));
    if (job->cluster_info == nullptr || step == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n", job->id.c_str());
        return;
    }
    const Vector<string> requested = job->cluster_info->requested_clusters;
    Ref<QxMCluster> own = ownCluster(fn);
    if (!own) return;
    Vector<string> names(0, 5);
    {
        WriteGuard g(step->_scale_across_lock, fn);
        ScaleAcrossStepData* d = step->getScaleAcross();
        // The message starts afresh, so it describes this distribution only and does not grow with
        // each retry.
        d->distribution_message = string();
        // The word 'any' counts only when it stands alone. A request of 'any' and 'c2' goes to the
        // other branch, where 'any' is looked up as a cluster name.
        if (requested.size() == 0 || (requested.size() == 1 && requested[0] == "any")) {
            dprintfx(D_QUEUES, 0, "SA: Distribute: request cluster list is empty or 'any'.\n");
            each_cluster(own.get(), [&](QxMCluster* cl) {
                // Clusters that do not qualify are left out silently here, since nobody asked for
                // them; a cluster requested by name gets a line explaining why.
                if (!cl->flagIsSet(QxMCluster::MAIN) && cl->flagIsSet(QxMCluster::LOCAL))
                    insert_sending_list(step, cl, names);
            });
        } else {
            for (int i = 0; i < requested.size(); ++i) {
                const string& name = requested[i];
                QxMCluster* cl = find_cluster(own.get(), name);
                const char* line = nullptr;
                // The null test must come first because the later ones read the cluster's flags.
                // If no test applies, line stays null and the cluster is a candidate.
                if (cl == nullptr)
                    line = "Cluster %s: unknown cluster\n";
                else if (cl->flagIsSet(QxMCluster::MAIN))
                    line = "Cluster %s: the main cluster\n";
                else if (!cl->flagIsSet(QxMCluster::LOCAL))
                    line = "Cluster %s: does not allow scale-across jobs\n";
                if (line != nullptr)
                    d->distribution_message += string::format(line, name.c_str());
                else
                    insert_sending_list(step, cl, names);
            }
        }
        if (!d->distribution_message.empty())
            dprintfx(D_NEGOTIATE, 0, "SA: Distribute: %s", d->distribution_message.c_str());
    }
    // From here on only the copied names are used, so the record's reference is given back before
    // the order is queued.
    own.reset();
    // With no cluster to send to, no order is queued and a timer already running is left as it is.
    if (names.size() == 0) return;
    string listed;
    for (int i = 0; i < names.size(); ++i) listed += names[i] + " ";
    dprintfx(D_QUEUES, 0, "SA: Distribute: job %s to clusters %s\n", job->id.c_str(), listed.c_str());
    // The order exists before the schedd is looked up, so the path without a schedd has to delete
    // it.
    auto* order = new DistributeJobOutboundTransaction(job, names);
    Ref<Machine> schedd = cmMachine::get(job->schedd_host, fn);
    if (!schedd) {
        dprintfx(D_QUEUES, 0, "SA: Distribute: schedd_machine(%s)==NULL\n", job->schedd_host.c_str());
        delete order;
        return;
    }
    schedd->queueTransaction(DaemonKind::Schedd, order);
    const int seconds = timeout_seconds();
    {
        WriteGuard g(step->_scale_across_lock, fn);
        ScaleAcrossStepData* d = step->getScaleAcross();
        // The old timer is cancelled first, so a repeated distribution gets the full time again.
        // The seconds are widened before the multiplication: 300 become 300000 milliseconds, and
        // 3000000 would overflow a 32-bit int.
        d->timer.cancel();
        (void)d->timer.enable(int64_t{seconds} * 1000, &d->event);
        d->timer_active = true;
    }
    dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", step->id.c_str(), seconds);
}

// Collects references to the scale-across steps under the tree's read lock and examines them after
// releasing it, so the tree is not locked while jobs are distributed.
void distribute_pending() {
    static const char* const fn = "void cm::distribute_pending()";
    if (role() != 1) return;
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    std::vector<Ref<cmStep>> waiting;
    {
        BTreeManager<cmStep, string>& steps = p->steps();
        ReadGuard g(steps.lock, fn);
        // A path of its own: readers under the read lock share the tree, not its scan path.
        BTreeManager<cmStep, string>::PathVector pv(0, 5);
        steps.do_scan(
            pv,
            [](cmStep* s, void* v, void*) {
                if (s->_scale_across_step_data != nullptr)
                    static_cast<std::vector<Ref<cmStep>>*>(v)->emplace_back(s, "distribute_pending");
            },
            &waiting, nullptr);
    }
    for (Ref<cmStep>& s : waiting) {
        bool again = false;
        {
            // Step lock first, then scale-across lock. Both end with this block, because
            // distribute_job takes the scale-across lock for write and would block on a read lock
            // still held by this thread.
            ReadGuard sl(s->stepLock(), fn);
            ReadGuard g(s->_scale_across_lock, fn);
            const bool held = (s->flags & (Step::USER_HOLD | Step::MOVE_HOLD | Step::SYSTEM_HOLD | 0x8000)) != 0;
            // One NOT_SENT cluster is enough to distribute the whole job again;
            // insert_sending_list leaves out the clusters already SENT.
            if (s->state == Step::IDLE && !held)
                for (StepCluster* c : s->_scale_across_step_data->arrival.clusters)
                    if (c->state == ScaleAcross::NOT_SENT) again = true;
        }
        if (again && s->cm_job) distribute_job(s->cm_job.get());
        s.reset();
    }
}

// The message carries nothing but the step id; its type number alone says that the step arrived.
void distributed_step_arrived(const string& step_id) {
    dprintfx(D_QUEUES, 0, "SA: Step %s arrived\n", step_id.c_str());
    auto* arrived = new MetaResponseStepArrived;
    arrived->_step_id = step_id;
    auto* t = new MetaOutboundTransaction;
    t->retryCount = 0;
    t->maxRetries = 3;
    t->failOnRefusal = 1;
    t->messages.insert_last(arrived);   // the list's reference is its only one
    (void)t->queueMainCM();
}

}  // namespace multicluster
