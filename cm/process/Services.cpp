// The default of each service (what the process does without the supplying subsystem) and the process's one set.
#include "cm/base/Services.h"

#include <cstdint>
#include <ctime>

#include "cm/cycle/Scheduler.h"
#include "cm/cycle/ThreadQueues.h"
#include "cm/limits/cmFairShare.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/JobDistribution.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/ScaleAcrossCycle.h"
#include "cm/multicluster/ScaleAcrossLocal.h"
#include "cm/multicluster/ScaleAcrossMain.h"
#include "cm/process/StandardServices.h"
#include "cm/process/cm.h"
#include "cm/base/cmTransactions.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/scheduler/Placement.h"
#include "cm/reservation/ReservationAccess.h"
#include "cm/scheduler/preempt/PreemptionServices.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/ZbPartitionServices.h"
#include "daemon/DaemonSettings.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"

namespace {
// An empty name, "sn_all" and "sn_single" accept an adapter of whatever network type; other names
// must equal the adapter's network_type exactly.
bool networkMatches(const QxSwitchAdapter* a, const AdapterReq* req) {
    return req->name.empty() || req->name == "sn_all" || req->name == "sn_single" || req->name == a->network_type;
}
}  // namespace

namespace services {

void Network::release_network(cmStep* step, cmMachine* m, int tasks, bool direct) {
    cmStep::releaseNetwork(step, m, tasks, direct);
}

// Adds up the tasks that the aggregate's members could carry, counting only members that are UP
// and match the request, and never answers more than max_tasks once a member has been counted. A
// missing adapter or request gives 0. The last parameter is ignored.
int Network::adapter_affinity_usage(QxAggregateAdapter* a, const AdapterReq* req, int max_tasks, int when, int) {
    if (!a || !req) return 0;
    // A request with zero or negative instances counts as one per task, which also keeps the
    // division below from dividing by zero.
    const int per_task = req->instances > 0 ? req->instances : 1;
    int tasks = 0;
    // A null cursor makes the first next() start at the head of the member list.
    UiLink<QxSwitchAdapter>* c = nullptr;
    for (QxSwitchAdapter* s = a->members.next(c); s; s = a->members.next(c)) {
        if (s->state != QxAdapter::UP || !networkMatches(s, req)) continue;
        // The division is done per adapter, so windows left over on one are not joined with those
        // of another: with 2 per task, adapters with 5 and 3 free windows give 2 + 1 = 3 tasks,
        // not 4. A `when` of 1 counts all windows, as if none were in use; other values count the
        // free ones.
        tasks += (when == 1 ? s->total_windows : s->free_windows) / per_task;
        // Stops as soon as the answer is enough; the remaining members could not change it.
        if (tasks >= max_tasks) return max_tasks;
    }
    return tasks;
}

void MultiCluster::meta_ref(MetaResourceAllocation* m, bool take) {
    // Both directions use this one label, so a reference is given back under the text it was taken
    // with.
    static const char* const label = "void Accumulator::setMetaResourceAllocation(MetaResourceAllocation*)";
    if (take)
        m->get_ref(label);
    else
        m->rel_ref(label);
}

// Unlike meta_ref, the label comes from the caller, who should pass the same one for the take and
// its matching release.
void MultiCluster::message_ref(MetaData* m, bool take, const char* label) {
    if (take)
        m->get_ref(label);
    else
        m->rel_ref(label);
}

void MultiCluster::cluster_down(QxMCluster* cluster) { multicluster::startClusterDownThread(cluster); }

void MultiCluster::distribute_job(cmJob* job) { multicluster::distribute_job(job); }

void MultiCluster::distributed_step_arrived(const string& step_id) { multicluster::distributed_step_arrived(step_id); }

void MultiCluster::reassign_step_main_node(cmStep* step) { ScaleAcrossMain::reassign_step_main_node(step); }

void MultiCluster::distribute_pending() { multicluster::distribute_pending(); }

void MultiCluster::scale_across_cycle_start(Hard& hard) { ScaleAcrossCycle::cycleStart(hard); }

void MultiCluster::scale_across_cycle_end(Hard& hard, const std::function<void(cmStep*)>& decide) {
    ScaleAcrossCycle::cycleEnd(hard, decide);
}

void MultiCluster::schedule_scale_across_step(Hard& hard, cmStep* step) {
    ScaleAcrossCycle::schedule_scale_across_step(hard, step);
}

void MultiCluster::process_scale_across_synchronization(Hard& hard, cmStep* step,
                                                        const std::function<void(cmStep*)>& decide) {
    // The ScaleAcrossLocal object is built for this one call and gone after it, so nothing stored
    // in the object itself carries over to the next call.
    ScaleAcrossLocal(hard).processScaleAcrossSynchronization(step, decide);
}

void MultiCluster::post_schedule_scale_across_step(Hard& hard, cmStep* step) {
    ScaleAcrossLocal(hard).post_schedule_scale_across_step(step);
}

DaemonSettings Process::settingsOf(const ClusterConfig& cfg, const MasterConfig* master) {
    return DaemonSettings::from_config(cfg, master);
}

// A machine's CPUs join the fair-share processor count at its first report.
void Process::add_processors(int cpus, cmMachine* m) {
    // A null machine still has its CPUs passed on, only with an empty name. The label names the
    // report handler, not this method.
    cmFairShare::addProcessors(cpus, m ? m->name() : string(), "int cmMachine::startdInfo(QxStream&)");
}

}  // namespace services

// Each slot starts with its base service, so a freshly built set can be called through without
// null checks.
Services::Services()
    : preemption(std::make_unique<services::Preemption>()),
      scheduling(std::make_unique<services::Scheduling>()),
      partitions(std::make_unique<services::Partitions>()),
      network(std::make_unique<services::Network>()),
      orders(std::make_unique<services::Orders>()),
      reservations(std::make_unique<services::Reservations>()),
      multicluster(std::make_unique<services::MultiCluster>()),
      process(std::make_unique<services::Process>()) {}

// Begins with a full set of defaults and replaces five of them; network, multicluster and process
// keep theirs.
Services standard_services() {
    Services s;
    s.preemption = preemption_services();
    s.scheduling = scheduler_services();
    s.orders = protocol::orders();
    s.reservations = std::make_unique<ReservationAccess>();
    // Torrix partitions: the steps' references and the end of their use.
    s.partitions = torrix_partition_services();
    return s;
}


// Takes the set by value and moves it in, so the caller gives up ownership. The installed set is
// replaced in place with no lock taken here, which is why run_cm_program calls this before
// starting threads.
void Services::install(Services s) {
    Services& to = installed();
    // A set missing a member keeps the default of it.
    Services defaults;
    // A default moves over only where the slot is null. For a set that lacks just orders, the
    // default orders are taken and the other seven defaults are dropped when this function
    // returns.
    if (!s.preemption) s.preemption = std::move(defaults.preemption);
    if (!s.scheduling) s.scheduling = std::move(defaults.scheduling);
    if (!s.partitions) s.partitions = std::move(defaults.partitions);
    if (!s.network) s.network = std::move(defaults.network);
    if (!s.orders) s.orders = std::move(defaults.orders);
    if (!s.reservations) s.reservations = std::move(defaults.reservations);
    if (!s.multicluster) s.multicluster = std::move(defaults.multicluster);
    if (!s.process) s.process = std::move(defaults.process);
    // Done last, when the gaps are filled, so the installed set does not pass through a state with
    // empty slots.
    to = std::move(s);
}
