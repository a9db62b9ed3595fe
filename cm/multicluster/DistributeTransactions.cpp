// The negotiator's side of the distribute order (173), the job maps (108) and a schedd's failed distribution (183).
#include "cm/multicluster/DistributeTransactions.h"

#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// A map buffer goes on the wire in the XDR form of a string (length, bytes, padding).
int route_buffer(QxStream& s, datum& d) {
    // Null data or a length of zero or less becomes an empty string. The test for a positive
    // length comes before the cast, since -1 turned into size_t would be an enormous count.
    std::string bytes(d.data ? d.data : "", d.data && d.length > 0 ? static_cast<size_t>(d.length) : 0);
    return s.route_bytes(bytes);
}

// The clusters of `names` go back to NOT_SENT in the step's arrival table.
void retry_clusters(cmStep* step, const Vector<string>& names, const char* fn) {
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    // The arrival table is changed under the step's write lock, held for the whole loop so that
    // the clusters go back together. Callers first make sure that the step has scale-across data.
    WriteGuard g(step->_scale_across_lock, fn);
    ScaleAcrossStepData* d = step->getScaleAcross();
    for (int i = 0; i < names.size(); ++i) {
        // adopt() takes over the reference that getRemoteCluster returned, so it is dropped again
        // when c goes out of scope. A name that no longer resolves, or a missing own cluster,
        // gives an empty Ref and is skipped.
        Ref<QxMCluster> c = own ? Ref<QxMCluster>::adopt(own->getRemoteCluster(names[i]), fn) : Ref<QxMCluster>();
        if (c) d->arrival.postRetry(c.get());
    }
}

}  // namespace

// ---- 173 ----------------------------------------------------------------------------------

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& clusters)
    : OutboundTransAction(kDistributeJob, 1),
      job(job, "DistributeJobOutboundTransaction::DistributeJobOutboundTransaction",
          "virtual DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction()"),
      clusters(clusters),
      schedd_name(job ? job->schedd_host : string()) {}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() = default;

void DistributeJobOutboundTransaction::do_command() {
    static const char* const fn = "virtual void DistributeJobOutboundTransaction::do_command()";
    // Starts as failed, so every early return below reports failure without setting it; only an
    // ack that was read changes this to 1.
    status = 0;
    if (stream == nullptr || !job) return;
    QxStream& s = *stream;
    s.encode();
    string id = job->id;
    if (!s.route(id)) {
        dprintfx(D_QUEUES, 0, "SA: %s:can't send job id\n", fn);
        return;
    }
    if (!clusters.route(s)) {
        dprintfx(D_QUEUES, 0, "SA: %s:can't send cluster list\n", fn);
        return;
    }
    int ack = 0;
    // The comma expression turns the stream to reading only after the record was closed
    // successfully, then reads the ack. If endofrecord fails, the right side is not evaluated and
    // ack stays 0.
    if (!s.endofrecord(1) || (s.decode(), !s.route(ack))) {
        dprintfx(D_QUEUES, 0, "SA: %s:can't receive ack\n", fn);
        return;
    }
    (void)s.skiprecord();
    // The order has been delivered whatever the ack says. A non-zero ack is therefore not a reason
    // to resend this transaction; its clusters are put back in the table instead, for a later
    // cycle to pick up.
    status = 1;
    if (ack == 0) return;
    dprintfx(D_QUEUES, 0, "SA: %s:get ack=%d\n", fn, ack);
    UiLink<Step>* c = nullptr;
    // The scale-across data is looked for on the job's first step only; the link c is just the
    // cursor that getFirstStep requires.
    auto* step = static_cast<cmStep*>(job->getFirstStep(c));
    if (step == nullptr || step->_scale_across_step_data == nullptr) {
        dprintfx(D_QUEUES, 0, "SA: %s failed\n", fn);
        return;
    }
    retry_clusters(step, clusters, fn);
}

// Counts its own tries and ignores the argument. With kMaxRetries at 3, the first three calls
// return 1 and the fourth, with retries at 4, gives up.
int DistributeJobOutboundTransaction::reInit(int) {
    if (++retries <= kMaxRetries) return 1;
    static const char* const fn = "virtual int DistributeJobOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, 0, "%s: Could not send distribute order for job %s to schedd on %s.\n", fn,
             job ? job->id.c_str() : "", schedd_name.c_str());
    // Our own schedd failed, not the clusters: left SENT, the step's timer
    // would mark them down. A later cycle sends them again instead.
    UiLink<Step>* c = nullptr;
    auto* step = job ? static_cast<cmStep*>(job->getFirstStep(c)) : nullptr;
    if (step != nullptr && step->_scale_across_step_data != nullptr) retry_clusters(step, clusters, fn);
    return 0;
}

// ---- 108 ----------------------------------------------------------------------------------

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob* job, datum* job_map, datum* credential_map)
    : OutboundTransAction(kSendJobMap, 1), job_map(job_map), credential_map(credential_map) {
    // The names are copied into strings because the transaction keeps no reference to the job.
    // Without an own cluster or a job the matching strings stay empty.
    if (Ref<QxMCluster> own = multicluster::ownCluster("SendJobMapOutboundTransaction")) cluster_name = own->name;
    if (job) {
        job_id = job->id;
        schedd_name = job->schedd_host;
    }
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
    for (datum* d : {job_map, credential_map}) {
        // Either map may be absent, and its pointer is then null. This object owns both, so a
        // caller must not free or reuse them after construction.
        if (d == nullptr) continue;
        // The buffer may hold secrets: cleared before it goes.
        if (d->data) std::fill(d->data, d->data + d->length, '\0');
        d->release();
        delete d;
    }
}

void SendJobMapOutboundTransaction::do_command() {
    static const char* const fn = "virtual void SendJobMapOutboundTransaction::do_command()";
    status = 0;
    if (stream == nullptr) return;
    QxStream& s = *stream;
    s.encode();
    const char* host = schedd_name.c_str();
    const char* id = job_id.c_str();
    // The lambda passes fn, host and id in that order, so a format given to it must hold exactly
    // three %s. The cluster name failure below prints a fourth value and therefore logs for
    // itself.
    auto fail = [&](const char* line) {
        dprintfx(D_ALWAYS, 0, line, fn, host, id);
        return;
    };
    string cluster = cluster_name;
    if (!s.route(cluster)) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", fn,
                 cluster_name.c_str(), host, id);
        return;
    }
    string jid = job_id;
    if (!s.route(jid)) return fail("%s: SA: Failed to route job id to Schedd on %s for job %s.\n");
    // A flag goes ahead of each buffer so the receiver knows whether one follows: with a job map
    // it reads 1 and then the bytes, without one it reads 0 and goes on to the credential flag.
    // Flag and buffer must stay in this order.
    int has_job_map = job_map ? 1 : 0;
    if (!s.route(has_job_map)) return fail("%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n");
    if (job_map && !route_buffer(s, *job_map))
        return fail("%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n");
    int has_cred_map = credential_map ? 1 : 0;
    if (!s.route(has_cred_map)) return fail("%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n");
    if (credential_map && !route_buffer(s, *credential_map))
        return fail("%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n");
    if (!s.endofrecord(1)) return fail("%s: SA: Failed to route to Schedd on %s for job %s.\n");
    s.decode();
    int answer = 0;
    if (!s.route(answer)) return fail("%s: SA: Failed to receive ack from Schedd on %s for job %s.\n");
    (void)s.skiprecord();
    // Reached once an answer was read, whatever its value; every earlier return leaves the 0 set
    // at the top.
    status = 1;
}

int SendJobMapOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int SendJobMapOutboundTransaction::reInit(int)";
    // Calls one to three raise retries to 1, 2 and 3 and ask for another try. The fourth raises it
    // to 4, which is the number the give-up line prints, counting the first attempt as well.
    if (++retries <= kMaxRetries) {
        dprintfx(0, D2_ORDERS,
                 "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. Retry count = %d.\n",
                 fn, schedd_name.c_str(), job_id.c_str(), retries);
        return 1;
    }
    dprintfx(0, D2_ORDERS, "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving up.\n",
             fn, schedd_name.c_str(), job_id.c_str(), retries);
    return 0;
}

// ---- 183 ----------------------------------------------------------------------------------

void DistributeFailInboundTransaction::do_command() {
    static const char* const fn = "virtual void DistributeFailInboundTransaction::do_command()";
    status = 0;
    // The constructor takes the stream by reference, so unlike in the outbound commands there is
    // no null case to handle.
    QxStream& s = *stream;
    s.decode();
    string step_id, cluster_name;
    int reason = 0;
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, 0, "SA: %s:can't receive step id\n", fn);
        return;
    }
    dprintfx(0, D2_TRANSACTION, "@@@ DistributeFailCmd stepid %s\n", step_id.c_str());
    // The fields are read in wire order: step id, reason, cluster name. A failure at any of them
    // returns with status still 0 and without an ack.
    if (!s.route(reason)) {
        dprintfx(D_ALWAYS, 0, "SA: %s:can't receive failed reason\n", fn);
        return;
    }
    if (!s.route(cluster_name)) {
        dprintfx(D_ALWAYS, 0, "SA: %s:can't receive cluster name\n", fn);
        return;
    }
    (void)s.skiprecord();
    // The ack goes out before anything is checked, so it tells the schedd that the record was read
    // and not that the report was accepted. The refusals below are only logged here.
    s.encode();
    int one = 1;
    if (s.route(one)) (void)s.endofrecord(1);
    status = 1;
    dprintfx(D_QUEUES, 0, "SA: %s:receive step %s from cluster %s\n", fn, step_id.c_str(), cluster_name.c_str());
    QxClusterConfig* cfg = QxConfig::this_cluster;
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    if (cfg == nullptr || !cfg->multicluster_configured() || !own) {
        dprintfx(D_ALWAYS, 0,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not accept "
                 "DistributeFailInboundTransaction.\n");
        return;
    }
    Ref<QxMCluster> cluster = Ref<QxMCluster>::adopt(own->getRemoteCluster(cluster_name), fn);
    if (!cluster) {
        dprintfx(D_ALWAYS, 0,
                 "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster name %s\n",
                 cluster_name.c_str());
        return;
    }
    ProcessView* p = ProcessView::current();
    // Without a current process view there are no steps to search, and the empty Ref takes the
    // same path as a step that is no longer known.
    Ref<cmStep> step = p ? lookup_step(p->steps(), step_id, fn) : Ref<cmStep>();
    if (!step) {
        dprintfx(D_QUEUES, 0, "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 step_id.c_str(), cluster_name.c_str());
        return;
    }
    // Only the schedd that carries the job knows how its distribution went.
    if (peer_ == nullptr || !step->schedd_machine || !(step->schedd_machine->name() == peer_->name())) {
        dprintfx(D_ALWAYS, 0,
                 "SA: DistributeFailInboundTransaction for step %s from %s refused: it is not the step's schedd.\n",
                 step_id.c_str(), peer_ ? peer_->name().c_str() : "an unknown machine");
        return;
    }
    // The lock is taken before the scale-across pointer is read and held until the table is
    // updated, so the data cannot be changed in between by another holder of this lock. It is also
    // released on the early return for a step without such data.
    WriteGuard g(step->_scale_across_lock, fn);
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    if (d == nullptr) return;
    // Reason 1 sends the cluster back for another try; 0, 2 or any other value is recorded as a
    // failure.
    if (reason == 1)
        d->arrival.postRetry(cluster.get());
    else
        d->arrival.postFailure(cluster.get());
}
