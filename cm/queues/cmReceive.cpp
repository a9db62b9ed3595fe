// New jobs and steps: decoding them, entering them, the scheduler's limits, job keys, and starting a step.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "api/TextServices.h"
#include "cm/queues/ExpressionHold.h"
#include "cm/queues/Queues.h"
#include "cm/queues/StepQueues.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/cmTransactions.h"
#include "cm/steps/StepLookup.h"
#include "config/ConfigSeen.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "job/model/ModelTypes.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"


namespace {

// The lookup of a duplicate job's steps in "global_steppath".
const LockTraceForm kDuplicateLookup = {
    .request_read = " LOCK: Requested read lock for global_steppath in cm::process_received_steps (duplicate) \n",
    .grant_read = " LOCK: Acquired read lock for global_steppath in cm::process_received_steps (duplicate)\n",
    .release = " LOCK: Released read lock for global_steppath in cm::process_received_steps (duplicate) \n\n",
};

// The class stanza of the step's class, else the "default" one; none when
// neither exists.
StanzaRef class_stanza(cmStep* step) {
    // A step without StepVars names no class, so only the "default" stanza is tried for it.
    StepVars* v = step->stepVars();
    StanzaRef s;
    if (v != nullptr) s = QxConfig::find_stanza(v->job_class.c_str(), static_cast<int>(StanzaKind::Class), "class_stanza");
    // The fallback also serves a step whose class name matches no stanza. An empty result is
    // possible, and callers must test it before use.
    if (!s) s = QxConfig::get_stanza("default", static_cast<int>(StanzaKind::Class), "class_stanza");
    return s;
}

// A switch of the step's class (false when the stanza has no such field).
bool class_switch(const StanzaRef& s, const char* field) { return s && s->has_field(field) && s->get_bool(field); }

// The states a step may arrive in: those the queues file it under. Hold,
// deferred and not-queued are the negotiator's own; rejected, vacated and a
// submission error are no state to file.
bool fileable_on_arrival(int state) {
    // The listed states are refused by name because most refusals cannot be told from the numeric
    // range alone. A state added to the enumeration needs a decision here, since the default
    // branch accepts whatever lies inside the range.
    switch (state) {
    case Step::REJECTED:
    case Step::VACATED:
    case Step::SUBMISSION_ERR:
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOTQUEUED:
        return false;
    default:
        // The number comes from a decoded record, so it may match no enumerator at all. The range
        // test turns away values below IDLE or above RESUME_PENDING.
        return state >= Step::IDLE && state <= Step::RESUME_PENDING;
    }
}

// For a step that arrives started: the first of its machines that no
// machine record stands for (it is filed under its machines), else null.
const char* unknown_run_machine(Step* s) {
    // The state is read once, so that all the comparisons below judge the same value even if the
    // step changes meanwhile.
    const int st = s->state;
    const bool started = st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
                         st == Step::VACATE_PENDING || st == Step::RESUME_PENDING || st == Step::PREEMPTED ||
                         st == Step::PREEMPT_PENDING;
    if (!started) return nullptr;
    for (int i = 0; i < s->machine_names.size(); ++i) {
        // The returned pointer belongs to the step's own machine_names entry. It is good only
        // while the step lives and that list is unchanged, which is enough for the caller's log
        // line.
        if (!cmMachine::hold(s->machine_names[i], "unknown_run_machine")) return s->machine_names[i].c_str();
    }
    return nullptr;
}

bool is_scale_across(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags & cmStep::VARS_SCALE_ACROSS) != 0;
}

bool is_distributed(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags & cmStep::VARS_DISTRIBUTED) != 0;
}

bool is_staging_step(cmStep* s) {
    StepVars* v = s->stepVars();
    // One bit out of the three is enough. The result is for a single step; receive_steps combines
    // it over the whole job.
    return v && (v->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT | 0x400)) != 0;
}

// 1 main, 2 local, 0 neither, from the cluster configuration.
int scale_across_role() {
    QxClusterConfig* cfg = QxConfig::this_cluster;
    // Without a multicluster configuration there is no role to look up, and callers see the same 0
    // as for a cluster that is neither main nor local.
    if (cfg == nullptr || !cfg->multicluster_configured()) return 0;
    QxCluster* c = QxCluster::thisCluster();
    // adopt takes over the reference that getMCluster hands out, so each return below releases it.
    // With no cluster object the Ref is simply empty.
    Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "Boolean QxCluster::isScaleAcrossMain()");
    if (!m) return 0;
    // MAIN is tested first, so a cluster with both flags counts as main.
    int role = m->flagIsSet(QxMCluster::MAIN) ? 1 : (m->flagIsSet(QxMCluster::LOCAL) ? 2 : 0);
    return role;
}

// Whether the configuration names the backfill scheduler, looked up again
// only for a new configuration: the keyword lookup was a cost per start.
bool configured_backfill() {
    QxClusterConfig* cluster = QxConfig::this_cluster;
    if (cluster == nullptr) return false;
    // Both variables are per thread, so the cached answer needs no lock. Each thread reads the
    // keyword once for itself and again after its own ConfigSeen reports a change.
    thread_local ConfigSeen seen;
    thread_local bool backfill = false;
    // Between changes the earlier answer is returned without taking a snapshot. A keyword value
    // other than 1 gives false.
    if (seen.changed(cluster)) backfill = cluster->snapshot()->get_int("SCHEDULER_TYPE") == 1;
    return backfill;
}

// Saturating: now + limit, 2147483647 when the sum does not fit.
int end_time(int now, int64_t limit) {
    // The sum is made in 64 bits because it can pass the int range. With now = 2000000000 and
    // limit = 500000000 it is 2500000000, which is above 2147483647, so the result is 2147483647
    // and not a negative time.
    int64_t sum = int64_t(now) + limit;
    if (sum > 2147483647LL) return 2147483647;
    // The lower bound is written as a subtraction because 2147483648 does not fit an int, so its
    // negative cannot be written directly as an int constant.
    if (sum < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int>(sum);
}

}  // namespace

// ---- job keys -------------------------------------------------------------------------
int StepQueues::createJobKey() { return jobKeys.createJobKey(); }
void StepQueues::recordJobKey(cmStep* step, int key) { jobKeys.recordJobKey(step, key); }
void StepQueues::returnJobKey(cmStep* step, int key) { jobKeys.returnJobKey(step, key); }

// Exchanges the places of two steps in priority terms. It takes no lock itself and changes fields
// of both steps, so the caller must have both under control.
void StepQueues::swap_key(cmStep* a, cmStep* b) {
    // One step with a fixed system priority is enough to stop the whole exchange, dates and
    // sequence numbers included.
    if ((a->flags & cmStep::SYSPRIO_FIXED) != 0 || (b->flags & cmStep::SYSPRIO_FIXED) != 0) return;
    if (a->sysprio != b->sysprio) {
        // b's value is saved before it is overwritten. With a at 50 and b at 80, b gets
        // prev_sysprio 80 and sysprio 50, then a gets prev_sysprio 50 and sysprio 80. Each step
        // thus remembers the value it had just before.
        int b_old = b->sysprio;
        b->prev_sysprio = b_old;
        b->sysprio = a->sysprio;
        if (a->sysprio != b_old) {
            a->prev_sysprio = a->sysprio;
            a->sysprio = b_old;
        }
    }
    // These two are exchanged even when the system priorities are equal; in that case they are all
    // that changes, and prev_sysprio stays as it was.
    std::swap(a->prio_date, b->prio_date);
    std::swap(a->global_seq, b->global_seq);
}

// ---- scale-across hooks -----------------------------------------------------------------
namespace {

// A map buffer decoded on its own: the job it holds, or null.
cmJob* decode_map(const std::string& bytes) {
    // The descriptor works on its own copy of the bytes. It is declared before the stream that
    // points to it, so it is destroyed after that stream.
    MemoryFileDesc fd(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    QxStream s(&fd);
    s.decode();
    Element* e = nullptr;
    // A failed decode and an empty result both give null; the caller logs the two alike.
    if (!Element::route_decode(s, e) || e == nullptr) return nullptr;
    // The type numbers are checked before the cast. An element of another kind is disposed of
    // here, so a caller that gets a non-null pointer owns a cmJob and must dispose of it.
    auto* job = e->type() == QX_CONTEXT && e->sub_type() == QX_JOB ? dynamic_cast<cmJob*>(e) : nullptr;
    if (job == nullptr) Element::dispose(e);
    return job;
}

// What a map gives a distributed copy: where the job came from, when the
// copy came without it. A map of another job gives nothing.
bool apply_map(cmJob* job, cmJob* map) {
    if (!(map->id == job->id)) return false;
    // Data that the job brought itself wins over the map's. Finding nothing to take is still a
    // success, because the map did belong to this job.
    if (job->cluster_info == nullptr && map->cluster_info != nullptr) {
        job->cluster_info = map->cluster_info;
        // Ownership moves with the pointer. The caller disposes of the map right afterwards, and
        // without this line job and map would both refer to the same cluster_info at that moment.
        map->cluster_info = nullptr;
    }
    return true;
}

}  // namespace

// Reads what follows a job on the stream: two entries, each a number and, unless that number is 0,
// a byte buffer. Returns 0 only when the stream fails. A buffer that was read but cannot be used
// is logged, and the job is still accepted.
int StepQueues::receiveJobMaps(QxStream& stream, cmJob* job) {
    static const char* const fn = "int cm::receiveJobMaps(QxStream&, cmJob*)";
    // A schedd answers 181 with every job it holds; one that is not
    // scale-across is its own cluster's and stays so.
    UiLink<Step>* c = nullptr;
    // Only the first step is examined and marked. process_received_steps likewise looks at the
    // first step to decide whether the job is a distributed copy.
    if (Step* first = job->getFirstStep(c); first && first->stepVars() &&
                                            (first->stepVars()->flags & cmStep::VARS_SCALE_ACROSS))
        first->stepVars()->flags |= cmStep::VARS_DISTRIBUTED;
    int rc = 1;
    // Both entries must be read even if the first is empty or unusable, because the next job or
    // the closing integer comes after them on the same stream.
    for (int entry = 0; entry < 2; ++entry) {
        int spec = 0;
        if (!(rc = stream.route(spec))) {
            dprintfx(D_ALWAYS, 0, "%s: Error encountered routing mapping buffer for job %s.\n", fn, job->id.c_str());
            return rc;
        }
        // No bytes follow a zero, so reading a buffer here would eat into the next entry. rc keeps
        // its non-zero value from the read.
        if (spec == 0) continue;
        const char* name = specification_name(static_cast<QX_Specification>(spec));
        std::string bytes;
        // After a failed buffer read the position in the stream is no longer known, so the
        // function gives up instead of trying the second entry.
        if (!stream.route_bytes(bytes)) {
            dprintfx(D_ALWAYS, 0, "%s: Error encountered routing %s buffer for job %s.\n", fn, name, job->id.c_str());
            return 0;
        }
        dprintfx(0, D2_ORDERS, "%s: Applying %s buffer to scale across job %s.\n", fn, name, job->id.c_str());
        cmJob* map = decode_map(bytes);
        if (map == nullptr || !apply_map(job, map))
            dprintfx(D_ALWAYS, 0, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job->id.c_str());
        // The map is only a carrier and is disposed of whether or not it was applied. Anything the
        // job took from it was detached in apply_map.
        if (map != nullptr) Element::dispose(map);
    }
    return rc;
}

// Takes the step's write lock itself, so the caller must not come with that lock held. A step that
// is not scale-across passes through unchanged.
void StepQueues::processNewScaleAcrossStep(cmStep* step) {
    static const char* const fn = "void cm::processNewScaleAcrossStep(cmStep*)";
    Step::writeLock(step, fn, __LINE__);
    if (is_scale_across(step)) {
        QxCluster* c = QxCluster::thisCluster();
        // The main cluster settles the step's clusters itself. Elsewhere, a distributed copy is
        // only reported as arrived by its id.
        if (scale_across_role() == 1 && c != nullptr && c->isScaleAcrossMain()) {
            step->reconcileStepClusters(step);
            // The state is read after the reconciling, so the choice below rests on what the step
            // is by then. Only steps that are started or being vacated have their main node
            // assigned again.
            const int st = step->state;
            if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING)
                Services::current().multicluster->reassign_step_main_node(step);
        } else if (is_distributed(step)) {
            Services::current().multicluster->distributed_step_arrived(step->id);
        }
    }
    Step::unlock(step, fn, __LINE__);
}

// Handles a step that arrived again in a resent job. kept is the step in the queues and is the one
// changed; copy is the arrived duplicate and serves only as a source of data.
void StepQueues::processDuplicateScaleAcrossStep(cmStep* kept, cmStep* copy) {
    static const char* const fn = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
    const bool backfill = process_.backfillScheduler();
    // The collection lock is wanted only under the backfill scheduler, hence the optional. It must
    // be taken before the step's lock, and the end of the function lets the two go in reverse
    // order.
    std::optional<WriteGuard> collection;
    if (backfill) collection.emplace(process_.startPreemptCollectionLock(), fn);
    Step::writeLock(kept, fn, __LINE__);
    // A step another start waits for is done with, as far as that start goes.
    auto ended = [&] {
        // Only a step still idle can be ended this way. One that has moved on, or a scheduler
        // other than backfill, leaves nothing to do.
        if (!backfill || kept->state != Step::IDLE) return;
        services::Preemption& p = *Services::current().preemption;
        // The inner call runs first and its result is handed to the second, so the two cannot be
        // separated or exchanged.
        p.post_terminate_success(kept, p.terminate_success(kept));
    };
    if (is_scale_across(kept)) {
        if (scale_across_role() == 1) {
            // On the main cluster the waiting start is finished before the clusters are
            // reconciled. For a distributed copy the arrival is reported first and the start
            // finished after it.
            ended();
            kept->reconcileStepClusters(copy);
        } else if (is_distributed(kept)) {
            Services::current().multicluster->distributed_step_arrived(kept->id);
            ended();
        }
    }
    Step::unlock(kept, fn, __LINE__);
    // Reset by hand so that the collection lock goes only after the step's lock is released.
    collection.reset();
}

// ---- decoding ----------------------------------------------------------------------------
namespace {
// "jobpath" at intake: its named lines inside the intake's own.
const LockTraceForm kReceiveJobpath = {
    .request_write = " LOCK: Requested lock for jobpath in cm::receive_steps\n",
    .grant_write = " LOCK: Acquired lock for jobpath in cm::receive_steps\n",
    .release = " LOCK: Released lock for jobpath in cm::receive_steps\n\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};
// "global_steppath" while a new step is bound.
const LockTraceForm kBindIndex = {
    .request_write = "LOCK: ({fn}) Attempting to lock {id} for write.\n",
    .release = "LOCK: ({fn}) Releasing lock on {id}.\n",
    .release_after = true,
};
}  // namespace

// Reads jobs until the sender closes the list with an integer, and returns 1 then or 0 on failure.
// Jobs kept before a failure stay in the list. Nothing is entered in the queues here: jobs are
// only judged and marked, and process_received_steps does the entering.
int StepQueues::receive_steps(QxStream& stream, JobRefList* jobs, int command) {
    static const char* const fn = "int cm::receive_steps(QxStream&, Vector<cmJob*>*, int)";
    stream.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e, nullptr) || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot receive Job from schedd\n");
            return 0;
        }
        // The integer's value is not looked at; its type alone marks the end of the jobs.
        if (e->type() == QX_INTEGER) {
            Element::dispose(e);
            return 1;
        }
        auto* job = e->type() == QX_CONTEXT && e->sub_type() == QX_JOB ? dynamic_cast<cmJob*>(e) : nullptr;
        if (job == nullptr) {
            dprintfx(D_ALWAYS, 0, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            Element::dispose(e);
            return 0;
        }
        // Asked for as soon as a job is decoded, so a job that is dropped further down has
        // requested a negotiation too.
        process_.requestNegotiation();
        // The reference keeps the machine record alive for this turn of the loop, where a
        // transaction may be queued to it.
        Ref<Machine> schedd = cmMachine::get(job->schedd_host, fn);
        if (!schedd) {
            dprintfx(D_ALWAYS, 0,
                     "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                     job->id.c_str(), job->schedd_host.c_str());
            Element::dispose(job);
            // An unknown schedd ends the whole reception, not just this job. The job is not yet in
            // the list, so it has to be disposed of by hand.
            return 0;
        }
        // Only this command sends map buffers after each job. They must be read now, or the next
        // route_decode would take their bytes for an element.
        if (command == kRemoteSendAllJobs && !receiveJobMaps(stream, job)) {
            Element::dispose(job);
            return 0;
        }
        // This is where responsibility for the job changes. Before it, each exit disposes of the
        // job; after it, the list holds the job and drop_last is the way to remove it.
        jobs->keep(job, fn);
        // Only a verdict is noted while the steps and the job index are examined. The removal
        // waits until the end of the turn, when the jobpath lock has been released and the job is
        // no longer used.
        bool drop_job = false;
        int nsteps = 0;
        {
            UiLink<Step>* c = nullptr;
            for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) ++nsteps;
        }
        dprintfx(0, D2_TRANSACTION, "@@@ JobNew jobid %s\n", job->id.c_str());
        if (dprintf_flag_is_set(0x28000, 0)) {
            dprintfx(D_TREES | D_QUEUES, 0, "Received Job %s from schedd, step count is %d \n", job->id.c_str(), nsteps);
            UiLink<Step>* c = nullptr;
            for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
                if (s->flags != 0) dprintfx(D_TREES | D_QUEUES, 0, "Step %s has _flags of %x \n", s->id.c_str(), s->flags);
        }
        {
            // A schedd's record is outside input: a step in a state that no
            // queue takes drops its job, not the negotiator.
            UiLink<Step>* c = nullptr;
            // The walk stops at the first bad step, since one is enough to drop the job.
            for (Step* s = job->getFirstStep(c); s && !drop_job; s = job->getNextStep(c)) {
                if (!fileable_on_arrival(s->state)) {
                    dprintfx(D_ALWAYS, 0, "Step %s arrived in state %d, which no queue takes. Job %s is discarded.\n",
                             s->id.c_str(), s->state.load(), job->id.c_str());
                    drop_job = true;
                } else if (const char* unknown = unknown_run_machine(s)) {
                    dprintfx(D_ALWAYS, 0, "Step %s arrived %s on machine %s, which is not known here. Job %s is "
                             "discarded.\n", s->id.c_str(), Step::stateName(s->state), unknown, job->id.c_str());
                    drop_job = true;
                }
            }
        }
        {
            // One hold covers the lookup and the marks that depend on it. The lock is free again
            // before process_received_steps enters the job, so that function has to be ready for
            // the answer to have changed.
            WriteGuard jp(jobpath.lock, fn, kReceiveJobpath);
            Ref<cmJob> known = Ref<cmJob>::adopt(jobpath.do_find(&job->id), fn);
            if (known) {
                // A job counts as remote when it carries a schedd history. That data may have come
                // with the job itself or from a map applied just above, so the maps must be
                // handled first.
                bool remote = job->cluster_info != nullptr && job->cluster_info->schedd_history.size() > 0;
                // Same id but another queue date means two different jobs. The schedd that sent
                // this one is told to remove it, and the job is not marked as a duplicate of the
                // known one.
                if (remote && job->queue_date != known->queue_date) {
                    dprintfx(D_ALWAYS, 0,
                             "Duplicate job %s is a remote job that is not the same as the job currently on the "
                             "queue. It will be discarded\n",
                             job->id.c_str());
                    schedd->queueTransaction(DaemonKind::Schedd, new RemoveDuplicateRemoteJobOutboundTransaction(job->id, schedd->name()));
                    dprintfx(0, D2_ORDERS,
                             "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
                             job->id.c_str(), job->schedd_host.c_str());
                } else if (command != kRecurringJobArrived) {
                    dprintfx(D_QUEUES, 0, "Job %s already in jobpath Btree\n", job->id.c_str());
                    // A recurring job is left unmarked, because an earlier run with the same id is
                    // expected. process_received_steps decides that case by whether the earlier
                    // run is already inactive.
                    job->flags |= Job::DUPLICATE;
                }
            } else {
                dprintfx(D_ALWAYS, 0, "Job %s is to be put in jobpath Btree\n", job->id.c_str());
                // Clears the bit whatever the job had before, because the index has just shown
                // that its id is not known.
                job->flags &= ~Job::DUPLICATE;
                if (process_.schedulerType() == ProcessView::kBackfill) {
                    bool staging = false;
                    UiLink<Step>* c = nullptr;
                    // A separate pass is needed because one staging step bars the fast path for
                    // the whole job. If step 1 is plain and step 2 is a staging step, a single
                    // pass would have marked step 1 before seeing step 2.
                    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
                        if (is_staging_step(static_cast<cmStep*>(s))) staging = true;
                    c = nullptr;
                    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
                        auto* step = static_cast<cmStep*>(s);
                        const char* cls = step->stepVars() ? step->stepVars()->job_class.c_str() : "";
                        StanzaRef stanza = class_stanza(step);
                        if (!stanza) {
                            // A class that does not resolve drops its job, not the negotiator.
                            dprintfx(D_ALWAYS, 0, "Step %s class not found. Job %s is discarded.\n",
                                     step->id.c_str(), job->id.c_str());
                            drop_job = true;
                            break;
                        }
                        // Three conditions must hold: the class asks for it, the step is not
                        // scale-across, and no step of the job does staging. The provision switch
                        // below depends on the class alone.
                        if (class_switch(stanza, "fastpath") && !is_scale_across(step) && !staging) {
                            dprintfx(D_ALWAYS, 0, "Step %s belongs to fastpath class %s.\n", step->id.c_str(), cls);
                            step->fastpath = true;
                            fastpath_arrived = true;
                        }
                        if (class_switch(stanza, "provision")) {
                            dprintfx(D_ALWAYS, 0, "Step %s belongs to provision job class %s.\n", step->id.c_str(),
                                     cls);
                            step->provision = true;
                        }
                    }
                }
            }
        }
        schedd.reset();
        // drop_last removes the right job because nothing has been added to the list since this
        // job was kept.
        if (drop_job) jobs->drop_last(fn);
    }
}

// ---- entering the jobs -------------------------------------------------------------------
namespace {

// Drops the arrived copies of a job's steps: no key goes back for them.
void drop_steps(std::vector<Ref<cmStep>>& steps) {
    for (Ref<cmStep>& s : steps) {
        // Entries may be empty already: the duplicate path lets go of each copy it has matched
        // before it calls this.
        if (!s) continue;
        // The key is blanked before the reference goes, because letting go may be the end of the
        // step.
        s->job_key = -1;
        s.reset();
    }
    steps.clear();
}

}  // namespace

// Takes the jobs that receive_steps has marked and either updates known steps or enters new ones.
// The caller must hold the queues. A job is skipped with continue when it cannot be entered, and
// the others go on.
void StepQueues::process_received_steps(JobRefList* jobs) {
    ProcessView::requireQueues("void cm::process_received_steps(Vector<cmJob*>*)");
    static const char* const fn = "void cm::process_received_steps(Vector<cmJob*>*)";
    std::vector<Ref<cmStep>> kept;   // each once; the references of the local vectors pass to it
    // Guards against keeping the same step twice, so that the window recovery at the end runs once
    // for each.
    std::set<cmStep*> kept_set;
    for (int j = 0; j < jobs->size(); ++j) {
        cmJob* job = (*jobs)[j];
        if (job == nullptr) continue;
        UiLink<Step>* c0 = nullptr;
        // May be null for a job without steps, so the tests on first below check it.
        auto* first = static_cast<cmStep*>(job->getFirstStep(c0));
        // 1. The job's schedd must still be up.
        if (!(first && is_scale_across(first) && is_distributed(first))) {
            // A distributed copy skips this test. For other jobs, a schedd host with no matching
            // machine record also lets the job through; only a record without SCHEDD_UP stops it.
            Ref<Machine> m = cmMachine::get(job->schedd_host, fn);
            auto* schedd = dynamic_cast<cmMachine*>(m.get());
            if (schedd != nullptr) {
                MachineWriteGuard g(schedd, fn);
                if (!schedd->flagSet(cmMachine::SCHEDD_UP)) {
                    dprintfx(D_ALWAYS, 0, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", fn,
                             schedd->name().c_str(), job->id.c_str());
                    g.unlock();
                    // Nothing has been entered for this job yet, so leaving here needs no undoing.
                    continue;
                }
            }
        }
        // 2. The steps in id order, each with a reference.
        std::vector<cmStep*> sorted;
        {
            UiLink<Step>* c = nullptr;
            for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) sorted.push_back(static_cast<cmStep*>(s));
        }
        // qsort moves its elements as raw bytes, so it is given plain pointers. The counted
        // references are made only afterwards, from the sorted order.
        std::qsort(sorted.data(), sorted.size(), sizeof(cmStep*), &step_compare_qsort);
        std::vector<Ref<cmStep>> steps;
        UiList<string> ids;
        for (cmStep* s : sorted) {
            steps.emplace_back(s, fn);
            // The list holds pointers to strings made here and does not free them itself as used
            // in this function. Each way out of this turn from here on must therefore call
            // free_ids.
            ids.insert_last(new string(s->id));
        }
        auto free_ids = [&ids] {
            while (string* s = ids.delete_first()) delete s;
        };
        // 3.-4. A known job of the same id.
        if (Ref<cmJob> found = Ref<cmJob>::adopt(jobpath.find(&job->id), fn)) {
            // For a recurring job the inactive queue decides. If the earlier run could be taken
            // out of it, that run's steps are terminated and the new job carries on as new. If
            // not, the earlier run is still in use and the arrival becomes a duplicate.
            if (first && first->recurring) {
                if (inactivequeue_.dequeue(found.get())) {
                    dprintfx(D_QUEUES, 0, "Terminating job %s\n", found->id.c_str());
                    terminate_job_steps(found.get(), fn);
                } else {
                    job->flags |= Job::DUPLICATE;
                }
            }
        }
        // Tested only now because the recurring case above may have just set the bit.
        if ((job->flags & Job::DUPLICATE) != 0) {
            // 5. A job known already: its steps update the known ones.
            for (Ref<cmStep>& s : steps) {
                Ref<cmStep> known = lookup_step(global_steppath, s->id, fn, kDuplicateLookup);
                if (known) {
                    update_step_queue(known.get(), s.get(), (job->flags & Job::RESENT) != 0);
                    // Only a resent job runs the scale-across hook, and only after the known step
                    // has been updated. The hook locks the known step itself.
                    if ((job->flags & Job::RESENT) != 0) processDuplicateScaleAcrossStep(known.get(), s.get());
                    s.reset();
                }
            }
            dprintfx(D_ALWAYS, 0, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id.c_str());
            // What is left here are copies whose id was not found, since the matched ones were let
            // go in the loop.
            drop_steps(steps);
            free_ids();
            continue;
        }
        // 6. A new job. A step id that the negotiator holds already for
        // another job (a re-sent or colliding step) drops this job.
        const cmStep* collision = nullptr;
        // All ids are checked before anything is entered, so a collision on the third step does
        // not leave the first two in the index.
        for (const Ref<cmStep>& s : steps) {
            if (Ref<cmStep>::adopt(global_steppath.find_r(&s->id), fn)) {
                collision = s.get();
                break;
            }
        }
        if (collision != nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s already in step queue, but its job object is not found. Job %s is dropped.\n",
                     collision->id.c_str(), job->id.c_str());
            drop_steps(steps);
            free_ids();
            continue;
        }
        // The marks were made while this batch was still outside the index. Two jobs with the same
        // id in one batch can thus both arrive unmarked, and the second has to be caught here or
        // by the step ids above.
        if (!jobpath.enqueue(job, &job->id)) {
            dprintfx(D_ALWAYS, 0, "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                     job->id.c_str());
            dprintfx(D_ALWAYS, 0, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id.c_str());
            drop_steps(steps);
            free_ids();
            continue;
        }
        dprintfx(D_TREES, 0, "Job %s added to jobpath.\n", job->id.c_str());
        for (const Ref<cmStep>& held : steps) {
            cmStep* s = held.get();
            {
                // Binding takes "jobpath", the machine registry and the step's
                // own lock inside this hold (all ranked after the index).
                WriteGuard g(global_steppath.lock, fn, kBindIndex);
                // Looked up again because the collision test released the index lock after each
                // step. This time the write lock is kept from the test to the insertion.
                cmStep* there = global_steppath.do_find(&s->id);
                if (there != nullptr) {
                    // Released before the fatal call, so that its handling does not run with the
                    // index locked.
                    g.unlock();
                    QX_QUEUES_FATAL("Step %s already in step queue, but its job object is not found.", s->id.c_str());
                }
                // The step is initialized before it goes into the index, and within the same hold,
                // so a lookup by id cannot meet a half-bound step.
                s->initialize();
                global_steppath.do_enqueue(s, &s->id);
            }
            dprintfx(D_TREES, 0, "Step %s added to global_steppath.\n", s->id.c_str());
            // The order matters: the step is in the index and has its key before the scale-across
            // hook runs, and it is filed in a queue last, with whatever state the hook left.
            s->recordJobKey();
            processNewScaleAcrossStep(s);
            add_step_queue(s);
            process_.requestNegotiation();
        }
        // Runs after all the steps are filed, because it finds them by id and takes a failing one
        // out of its queue. Doing this per step inside the loop would look up ids that are not
        // entered yet.
        check_new_steps(&ids);
        expression_hold::hold_new_steps(*this, process_, &ids);
        free_ids();
        for (Ref<cmStep>& s : steps) {
            if (!s) continue;
            // insert reports whether the pointer is new. The first reference moves to kept and
            // stays alive until the recovery; a further one for the same step is let go.
            if (kept_set.insert(s.get()).second)
                kept.push_back(std::move(s));
            else
                s.reset();
        }
    }
    // 7. Steps that a schedd reported again after a restart rebuild their windows.
    for (Ref<cmStep>& s : kept) {
        // Steps that have ended or are about to end have no window to rebuild. The rest are locked
        // one at a time, after all the jobs have been entered.
        if (s->state != Step::COMPLETE_PENDING && s->state != Step::REMOVE_PENDING && s->state != Step::COMPLETED &&
            s->state != Step::CANCELED && s->state != Step::NOTRUN && s->state != Step::TERMINATED) {
            StepWriteGuard g(s.get(), fn, __LINE__);
            Services::current().preemption->step_window_recovery(s.get());
        }
        s.reset();
    }
}

// Moves every step of an earlier run that can still be found to TERMINATED. Steps missing from the
// index are logged and passed over.
void StepQueues::terminate_job_steps(cmJob* job, const char* fn) {
    std::vector<string> ids;
    {
        UiLink<Step>* c = nullptr;
        // The ids are copied first, so the job's own step list is not being walked while its steps
        // are changed.
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) ids.push_back(s->id);
    }
    for (string& id : ids) {
        Ref<cmStep> s = lookup_step(global_steppath, id, fn);
        if (!s) {
            dprintfx(D_ALWAYS, 0, "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.c_str());
            continue;
        }
        StepWriteGuard g(s.get(), fn, __LINE__);
        // The step leaves its queue while its state is still the old one, and is filed again under
        // the new one. Changing the state first would leave it filed under a state it no longer
        // has.
        dequeue_step(s.get());
        cmStep::change_state(s.get(), Step::TERMINATED);
        enqueue_step(s.get());
    }
}

// ---- the scheduler's limits of new steps -------------------------------------------------
void StepQueues::check_new_steps(UiList<string>* stepIds) {
    // With kApi none of these limits is applied, not even the marking of immediate steps.
    int type = process_.schedulerType();
    if (type == ProcessView::kApi || stepIds == nullptr) return;
    // This pair and the release line at the end only write trace text around the loop. The index
    // lock itself is taken within each find_r, so it is not held between steps.
    dprintfx(D_LOCKING, 0, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
    dprintfx(D_LOCKING, 0, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
    UiLink<string>* cur = nullptr;
    for (string* id = stepIds->next(cur); id; id = stepIds->next(cur)) {
        // Each lookup under the index lock alone: the step's own changes
        // below take machine and step locks, which come before it.
        Ref<cmStep> held = Ref<cmStep>::adopt(global_steppath.find_r(id), nullptr);
        cmStep* step = held.get();
        if (step == nullptr) continue;
        // Other states have nothing to gain from the check: such a step has already been started,
        // refused or ended.
        if (step->state != Step::IDLE && step->state != Step::HOLD) continue;
        dprintfx(D_QUEUES, 0, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 step->id.c_str());
        string reasons, buffer, messages;
        // Old text goes first, so that a step that fails carries the reasons of this check only.
        step->clearMessages();
        int count = 0;
        // Collects each failure twice: a plain reason for the negotiator's log and a numbered
        // message for the step. The checks do not stop at the first failure, so the user sees all
        // the reasons together.
        auto fail = [&](const char* reason, int number, const char* text) {
            reasons += reason;
            buffer = "";
            // The %s at the start of each message text is filled by the last argument. buffer is
            // emptied before each use.
            dprintfToBuf(buffer, 0x82, 30, number, text, dprintf_command());
            messages += buffer;
            ++count;
        };
        StepVars* vars = step->stepVars();
        if (type == ProcessView::kBackfill) {
            // Backfill has just this one requirement; the limits in the other branch belong to the
            // default scheduler.
            if (cmStep::unlimitedWallClock(step->hardWallClockLimit()))
                fail("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
                     "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            static const char* k852 = "The default scheduler does not support multiple tasks per node.\n";
            static const char* m852 = "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n";
            if (step->nodes.size() > 1) fail(k852, 3, m852);
            UiLink<Node>* nc = nullptr;
            // Only the first node entry is searched, since a step with more than one has already
            // failed above. The master task is not counted, and a step with tasks 1 and 4 fails
            // because of the 4.
            if (Node* n = step->nodes.next(nc)) {
                UiLink<Task>* tc = nullptr;
                for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc))
                    if (!t->isMaster() && t->num_tasks > 1) {
                        fail(k852, 3, m852);
                        break;
                    }
            }
            // This test and the one for a single requirement below exclude each other, so the
            // instance limit is judged only where there is exactly one requirement.
            if (step->adapter_reqs.size() > 1)
                fail("The default scheduler does not support multiple adapter requirements.\n", 4,
                     "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (!step->task_geometry.empty())
                fail("The default scheduler does not support task geometry function.\n", 21,
                     "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (step->job() != nullptr && step->job()->job_type == Job::INTERACTIVE)
                fail("The default scheduler does not support interactive jobsteps.\n", 5,
                     "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (vars && vars->blocking_kind != 0)
                fail("The default scheduler does not support the blocking function.\n", 22,
                     "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            // next with a fresh link gives the first entry, which here is the only one.
            if (step->adapter_reqs.size() == 1) {
                UiLink<AdapterReq>* ac = nullptr;
                AdapterReq* a = step->adapter_reqs.next(ac);
                if (a && a->subsystem == 1 && a->instances > 1)
                    fail("The default scheduler does not support adapter requests for more than one instance.\n", 28,
                         "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
                         "instance.\n");
            }
            if (vars && (vars->flags & 0x4) != 0)
                fail("The default scheduler does not support the restart on same node option.\n", 26,
                     "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (count != 0) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     step->id.c_str(), reasons.c_str());
            // The messages are put on the step before the command is built from it.
            step->messages(messages);
            // A step without a schedd machine gets no command, but it still goes to NOTRUN below.
            if (step->schedd_machine) {
                step->schedd_machine->queueTransaction(DaemonKind::Schedd, new JobNotRunCommand(step));
                dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                         step->schedd_machine->name().c_str(), step->id.c_str());
            }
            // The step's lock is taken only for the move between queues, after the command has
            // been queued to the machine.
            StepWriteGuard g(step, "void cm::check_new_steps(UiList<string>*)", __LINE__);
            dequeue_step(step);
            cmStep::change_state(step, Step::NOTRUN);
            enqueue_step(step);
        } else if ((step->flags & Step::IMMEDIATE) != 0) {
            // A step that passed may be checked more than once, so the list is searched before it
            // is added. The Ref in the list keeps the step alive until the list is emptied.
            bool listed = false;
            for (const Ref<cmStep>& s : immediate_steps_list)
                if (s.get() == step) listed = true;
            if (!listed) {
                // The scheduler that empties the list lets the step go.
                immediate_steps_list.emplace_back(step, "immediate_steps_list");
                dprintfx(D_QUEUES, 0, "Added Step %s to immediate_steps_list\n", step->id.c_str());
            }
        }
    }
    dprintfx(D_LOCKING, 0, " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
}

// ---- starting a step -----------------------------------------------------------------------
void StepQueues::start_step(cmStep* step) {
    static const char* const fn = "void cm::start_step(cmStep*)";
    // This function takes neither the queue lock nor the step's write lock for the changes below;
    // the caller comes with both.
    holds::queues_and_step(step, fn);
    const char* id = step->id.c_str();
    process_.countStepStarted();
    bool dump = dprintf_flag_is_set(D_QUEUE_DUMP, 0);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "Starting step %s\n", id);
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        dprintfx(D_QUEUE_DUMP, 0, "Queues before starting step\n");
        process_.showQueues(step);
        dprintfx(D_QUEUE_DUMP, 0, "\n");
    }
    // Taken out while the state is still the old one, then changed to PENDING. It stays out of the
    // queues until enqueue_step below, so the times can be changed while nothing files it by them.
    dequeue_step(step);
    cmStep::change_state(step, Step::PENDING);
    int now = static_cast<int>(::time(nullptr));
    bool sa = is_scale_across(step);
    // Only a scale-across step reads the cluster's role.
    int role = sa ? scale_across_role() : 0;
    // An ordinary step is dispatched as of now. On a local cluster, a scale-across step takes the
    // requested start time instead. In the remaining scale-across cases dispatched is not called
    // here.
    if (!sa) {
        step->dispatched(now);
    } else if (role == 2) {
        char when[64] = "";
        time_t t = now;
        struct tm tmv;
        // localtime_r writes to the caller's own tmv, so other threads formatting times do not
        // disturb it.
        strftime(when, sizeof when, "%c", localtime_r(&t, &tmv));
        dprintfx(D_QUEUES, 0, "SA: start_and_end_time is \"%s\".\n", when);
        ScaleAcrossStepData* d = step->getScaleAcross();
        // 0 stands for no known time, either because there is no scale-across data or because none
        // was set. It is passed on to dispatched as it is.
        long requested = d ? d->start_time : 0;
        if (requested == 0) {
            dprintfx(D_QUEUES, 0, "SA: requested time is \"%s\".\n", "UNKNOWN");
        } else {
            time_t r = requested;
            strftime(when, sizeof when, "%c", localtime_r(&r, &tmv));
            dprintfx(D_QUEUES, 0, "SA: requested time is \"%s\".\n", when);
        }
        step->dispatched(requested);
    }
    dprintfx(D_NEGOTIATE, 0, "step %s dispatch time is %d\n", id, now);
    step->soft_limit_sent = 0;
    // Done before the end times change; manageWallclockQueue takes care of the step again once the
    // new ones are set.
    step->leave_wallclock_queues();
    int64_t hard = step->hardWallClockLimit();
    dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %lld\n", id, static_cast<long long>(hard));
    // With an unlimited hard limit expected_end_time is left untouched, so it keeps its earlier
    // value.
    if (!cmStep::unlimitedWallClock(hard)) {
        // With now = 1700000000 and a limit of 3600 seconds the step is expected to end at
        // 1700003600. A sum too large for an int stays at 2147483647.
        step->expected_end_time = end_time(now, hard);
        dprintfx(D_NEGOTIATE, 0, "step %s end time is %d\n", id, step->expected_end_time);
    }
    // The clock is read a second time, so the soft end may count from a second later than the hard
    // one. Equal limits need not give equal end times.
    int now2 = static_cast<int>(::time(nullptr));
    int64_t soft = step->softWallClockLimit();
    dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %lld\n", id, static_cast<long long>(soft));
    if (!cmStep::unlimitedWallClock(soft)) {
        step->soft_limit_end_time = end_time(now2, soft);
        dprintfx(D_NEGOTIATE, 0, "step %s soft limit end time is %d\n", id, step->soft_limit_end_time);
    }
    // The mark is only set here and not cleared, so it stays with a step that was once started
    // without backfill.
    if (!configured_backfill()) step->not_backfill_mark = 1;
    step->dispatch_count++;
    // Filed after the queues: a step booked there has its end times made
    // again and is filed by that booking, which leaves this one nothing to do.
    enqueue_step(step);
    process_.manageWallclockQueue(step);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        dprintfx(D_QUEUE_DUMP, 0, "Queues after starting step\n");
        process_.showQueues(step);
        dprintfx(D_QUEUE_DUMP, 0, "\n");
    }
    step->updateOldestQXVersion();
    // A scale-across step on the main cluster gets its own order number. On any other cluster,
    // including one with no role, it is a remote start.
    int number = !sa ? kJobStart : (role == 1 ? kScaleAcrossJobStart : kRemoteJobStart);
    // The order belongs to this function until it is queued to the schedd machine or deleted at
    // the end.
    JobStartCommand* order = Services::current().orders->start_order(number, step);
    // Only a scale-across step has run clusters to read under their lock.
    if (sa) {
        // The guard covers just the reading of the cluster names and is released before the order
        // is queued.
        ReadGuard g(step->_scale_across_lock, fn);
        // A distributed copy gets no list of clusters added to its order.
        if (!is_distributed(step)) {
            if (ScaleAcrossStepData* d = step->getScaleAcross()) {
                // Only the clusters running a share: the schedd waits for each to report its end.
                for (const string& name : d->runClusters) {
                    dprintfx(D_NEGOTIATE, 0, "SA: start_step() add cluster %s to run clusters\n", name.c_str());
                    // The vector is made only with the first name, so a step with no run clusters
                    // leaves the pointer as start_order set it.
                    if (order->run_clusters == nullptr) order->run_clusters = new Vector<string>(0, 5);
                    order->run_clusters->insert(name);
                }
            }
        }
    }
    order->set_origin(3, 2);
    // With a machine the order is handed over and must not be touched afterwards. Without one
    // there is nobody to send it to, so it is freed here, while the step stays PENDING.
    if (step->schedd_machine)
        step->schedd_machine->queueTransaction(DaemonKind::Schedd, order);
    else
        delete order;
}
