// The schedd carries a scale-across job from the main cluster to the local ones and keeps the copies it is given.
#include "schedd/ScheddDistribution.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "daemon/JobOwnerCheck.h"
#include "daemon/MungeCredential.h"
#include "daemon/TransactionHeader.h"
#include "job/step/ClusterInfo.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddTransactions.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Together these flags tell the two sides of a job apart. The main cluster's own job has 0x200
// without 0x2000, while a copy held by a local cluster has both, 0x2200. has_copies_elsewhere
// reads exactly this difference, so a copy without the second flag would pass for a job of the
// main cluster.
constexpr int kVarsScaleAcross = 0x200;
constexpr int kVarsDistributed = 0x2000;
const char* const kLabel = "ScheddDistribution";

// The job as it goes to another cluster: a copy through its element form,
// marked as a distributed copy and naming where it comes from.
Job* copy_for_travel(ScheddDaemon& d, Job& job, const std::string& main_cluster) {
    MemoryFileDesc out;
    {
        // The inner block ends the encoding stream before its output is read for decoding.
        QxStream s(&out);
        s.encode();
        if (!d.routeJob(s, job) || !s.endofrecord(TRUE)) return nullptr;
    }
    MemoryFileDesc in(out.output());
    QxStream s(&in);
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return nullptr;
    // Decoding yields a general element. One that is no job has had no reference taken on it, so
    // it is disposed of directly and not released.
    Job* copy = dynamic_cast<Job*>(e);
    if (copy == nullptr) {
        Element::dispose(e);
        return nullptr;
    }
    // The receiver refuses a copy that names no main cluster, so the info is created where the job
    // has none. An empty name, as when no configuration is loaded here, travels on and is refused
    // there.
    if (copy->cluster_info == nullptr) copy->cluster_info = new ClusterInfo;
    copy->cluster_info->main_cluster = main_cluster.c_str();
    UiLink<Step>* c = nullptr;
    for (Step* st = copy->getFirstStep(c); st != nullptr; st = copy->getNextStep(c))
        if (StepVars* v = st->stepVars()) v->flags |= kVarsScaleAcross | kVarsDistributed;
    copy->get_ref(kLabel);
    return copy;
}

// Transaction `number` to the schedd at `host`:`port`, its body written by
// `body`, on a call of `calls`: 0 taken; 1 not reached, or answered 1 (not
// yet: try again), or cut by this schedd's stop; 2 refused, with `why`.
template <typename Body>
int to_schedd(OutboundCalls& calls, const char* host, int port, int number, const Body& body, std::string& why) {
    const DaemonSettings& s = *DaemonSettings::current();
    TransactionHeader h;
    h.number = number;
    std::string err;
    // The credential is made for this transaction number and before the call is opened, so a
    // failure here costs no connection. It counts as 1, a state that may pass, and not as a
    // refusal.
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(number), h.credential, err)) {
        why = "no credential: " + err;
        return 1;
    }
    // From the bound address: the receiver knows this schedd by it.
    OutboundCalls::Call call(calls);
    if (!call.open(host, port, s.connect_timeout_ms, s.io_timeout_ms, err, s.bind_address.c_str())) {
        why = "cannot reach the schedd on " + std::string(host) + ": " + err;
        return 1;
    }
    QxStream st(&call.conn());
    st.encode();
    // Header, body and end mark form one record. Only then does the stream turn round to read the
    // answer, a code followed by a message, in the order in which the inbound handlers below write
    // them.
    if (!h.route(st) || !body(st) || !st.endofrecord(TRUE)) {
        why = calls.stopping() ? "this schedd is stopping" : "the record could not be sent";
        return 1;
    }
    st.decode();
    int rc = -1;
    string message;
    if (!st.route(rc) || !st.route(message)) {
        why = calls.stopping() ? "this schedd is stopping" : "the schedd gave no answer";
        return 1;
    }
    // Codes other than 0 and 1 are folded into 2. The -1 that copyEnded answers to a wrong sender
    // thus arrives as 2 and is not tried again, while a 1 stays 1 and makes send_owed tell it
    // again later.
    if (rc != 0) {
        why = message.empty() ? std::string("the schedd refused it") : std::string(message.c_str());
        return rc == 1 ? 1 : 2;
    }
    return 0;
}

// Caller holds the schedd's lock: no step of the job is left to run. A copy
// of it would wait on another cluster for a start that never comes.
bool job_ended(Job& job) {
    // Two finished steps and one in REMOVE_PENDING make an ended job; a single idle step is enough
    // for false. A job without steps counts as ended too.
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        if (!ScheddDaemon::finished(s->state) && s->state != Step::REMOVE_PENDING) return false;
    return true;
}

// 307: the copy of a job.
int send_copy(OutboundCalls& calls, const char* host, int port, Job& copy, std::string& why) {
    return to_schedd(calls, host, port, kDistributedCopy,
                     [&](QxStream& st) { return Element::route_encode(st, &copy); }, why);
}

// Whether `machine` is a schedd of the cluster stanza `cluster` (an inbound or outbound host).
bool schedd_of_cluster(const ClusterConfig& cfg, const std::string& cluster, const std::string& machine) {
    StanzaRef c = cfg.find_stanza(cluster.c_str(), StanzaKind::Cluster);
    if (!c) return false;
    for (const char* key : {"inbound_hosts", "outbound_hosts"})
        for (const string& h : c->get_list(key))
            if (machine == h.c_str()) return true;
    return false;
}

}  // namespace

// The first cluster stanza with "local" set gives the name, so the order of the stanzas decides if
// several have it. An empty result means that no stanza is marked, and callers must be ready for
// that.
std::string schedd::own_cluster_name(const ClusterConfig& cfg) {
    for (const string& name : cfg.stanza_names(StanzaKind::Cluster)) {
        StanzaRef c = cfg.find_stanza(name.c_str(), StanzaKind::Cluster);
        if (c && c->get_bool("local")) return name.c_str();
    }
    return "";
}

// The first step speaks for the whole job: without steps, without step variables or without the
// scale-across flag nothing changes. Naming this cluster as main is what later lets
// has_copies_elsewhere answer true for the job and copy_main_cluster answer with an empty name.
void schedd::give_cluster_info(Job& job) {
    UiLink<Step>* c = nullptr;
    Step* first = job.getFirstStep(c);
    if (first == nullptr || first->stepVars() == nullptr || (first->stepVars()->flags & kVarsScaleAcross) == 0) return;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string own = cfg ? schedd::own_cluster_name(*cfg) : "";
    if (own.empty()) return;
    if (job.cluster_info == nullptr) job.cluster_info = new ClusterInfo;
    job.cluster_info->submitting_cluster = own.c_str();
    job.cluster_info->main_cluster = own.c_str();
}

// Tells the negotiator that one cluster did not get the job. The reason is the result of the
// attempt in distribute(): 1 if the schedd there was not reached or put it off, 2 if it refused or
// could not be called at all.
DistributeFailOutbound::DistributeFailOutbound(std::string step_id, int reason, std::string cluster)
    : OutboundTransAction(kDistributeFailCmd, 1), step_id_(std::move(step_id)), reason_(reason),
      cluster_(std::move(cluster)) {}

void DistributeFailOutbound::do_command() {
    QxStream& s = *stream;
    s.encode();
    string id(step_id_.c_str()), cluster(cluster_.c_str());
    int reason = reason_, ack = 0;
    s.route_flag = kDistributeFailCmd;
    status = s.route(id) && s.route(reason) && s.route(cluster) && s.endofrecord(TRUE);
    // The answer is read only if the whole record went out. The status then says that an answer
    // came; the value of ack has no part in it.
    if (status) {
        s.decode();
        status = s.route(ack) && s.skiprecord();
    }
}

// Reads a job sent by send_copy, hands it to takeDistributedCopy and answers with its code and
// reason. An answer is written on the failing paths too, since the sender waits for one after its
// record.
void DistributedCopyInbound::do_command() {
    Element* e = nullptr;
    std::string why;
    int rc = -1;
    if (!Element::route_decode(*stream, e) || e == nullptr) {
        why = "the job cannot be read";
        e = nullptr;
    }
    (void)stream->skiprecord();
    // The rest of the incoming record has been skipped by now, whether or not the element could be
    // read, so the answer can follow on the same stream.
    Job* job = e ? dynamic_cast<Job*>(e) : nullptr;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (e != nullptr && job == nullptr) why = "the record carries no job";
    if (job != nullptr && d != nullptr) {
        // This reference keeps the job alive during the call. If the copy is kept, jobs_ has a
        // reference of its own and the job survives the release below; if it is refused, the
        // release lets it go. Either way the element must not be disposed of again at the end.
        job->get_ref(kLabel);
        rc = d->takeDistributedCopy(*job, peer_, why);
        job->rel_ref(kLabel);
        e = nullptr;   // the last reference went with the job
    }
    if (rc != 0) dprintfx(D_ALWAYS, 0, "DistributedCopy from %s refused: %s\n", peer_ ? peer_->name().c_str() : "?",
                          why.c_str());
    if (e != nullptr) Element::dispose(e);
    stream->encode();
    string message(why.c_str());
    status = stream->route(rc) && stream->route(message) && stream->endofrecord(TRUE);
}

// Answers the order at once and leaves the sending to a thread, as calls to other clusters can
// take long. The entry in distributing_ and the reference on the job are both taken under the
// lock, and distribute() gives both back when it is through.
int ScheddDaemon::distributeOrder(const std::string& job_id, const std::vector<std::string>& clusters) {
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        job = find_job(job_id);
        if (job == nullptr) {
            dprintfx(D_ALWAYS, 0, "DistributeJob for job %s, which is not here\n", job_id.c_str());
            return kDistributeRefused;
        }
        // insert() reports false in its second member if the id is there already. A second order
        // for the same job is therefore turned away as busy until the first one has gone through
        // its clusters.
        if (!distributing_.insert(job_id).second) {
            dprintfx(D_ALWAYS, 0, "DistributeJob for job %s: a distribution of it is under way\n", job_id.c_str());
            return kDistributeBusy;
        }
        job->get_ref(kLabel);
    }
    dprintfx(D_ALWAYS, 0, "DistributeJob: job %s to %zu cluster(s)\n", job_id.c_str(), clusters.size());
    // The list of clusters is captured by value because the thread outlives this call and the
    // caller's vector. The job pointer stays good through the reference taken above.
    std::thread([this, job, clusters] { distribute(job, clusters); }).detach();
    return 0;
}

// Runs on its own thread and takes the clusters one after the other, using one travelling copy for
// them all. A failure is reported to the negotiator and the next cluster is tried, so one
// unreachable schedd does not keep the job from the rest.
void ScheddDaemon::distribute(Job* job, std::vector<std::string> clusters) {
    const std::string job_id = job->id.c_str();
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string main_cluster = cfg ? schedd::own_cluster_name(*cfg) : "";
    Job* copy = nullptr;
    std::string first_step;
    {
        std::lock_guard<std::mutex> g(mu_);
        UiLink<Step>* c = nullptr;
        // The failure report names a step, not a job, and the first step stands for the job there.
        if (Step* s = job->getFirstStep(c)) first_step = s->id.c_str();
    }
    copy = copy_for_travel(*this, *job, main_cluster);
    for (const std::string& cluster : clusters) {
        std::string why = "the cluster is not configured here";
        // Starts as refused. A cluster without a stanza or an inbound host, or a job that could
        // not be copied, keeps the 2; only a call that was really tried can turn it into 0 or 1.
        int result = 2;
        StanzaRef target = cfg ? cfg->find_stanza(cluster.c_str(), StanzaKind::Cluster) : StanzaRef();
        bool ended = false;
        {
            // Asked anew before each cluster, because the job may end during the call to the one
            // before. The lock is held for this look only, not across the network call. If the job
            // ends while a copy is on its way, send_owed holds back the word of its end until
            // distributing_ no longer has the id.
            std::lock_guard<std::mutex> g(mu_);
            ended = job_ended(*job);
        }
        if (ended) {
            dprintfx(D_ALWAYS, 0, "DistributeJob: job %s is not sent to cluster %s: it has ended\n", job_id.c_str(),
                     cluster.c_str());
            continue;
        }
        if (copy == nullptr) {
            why = "the job cannot be copied";
        } else if (target && !target->get_list("inbound_hosts").empty()) {
            const string host = target->get_list("inbound_hosts")[0];
            result = send_copy(calls_, host.c_str(), target->get_int("inbound_schedd_port"), *copy, why);
        } else if (target) {
            why = "the cluster names no inbound schedd";
        }
        if (result == 0) {
            dprintfx(D_ALWAYS, 0, "DistributeJob: job %s sent to cluster %s\n", job_id.c_str(), cluster.c_str());
            continue;
        }
        dprintfx(D_ALWAYS, 0, "DistributeJob: job %s cannot be sent to cluster %s: %s\n", job_id.c_str(),
                 cluster.c_str(), why.c_str());
        queue_negotiator(new DistributeFailOutbound(first_step, result, cluster));
    }
    // The id leaves distributing_ only after the last cluster was dealt with. From then on a new
    // order for the job is accepted and a CopyEnded word that was put off can go out. The job is
    // released last among the uses of it, under the lock.
    if (copy) copy->rel_ref(kLabel);
    std::lock_guard<std::mutex> g(mu_);
    distributing_.erase(job_id);
    job->rel_ref(kLabel);
    distributed_cv_.notify_all();
}

// Takes a job from another cluster's schedd into this one: it checks the sender and the owner,
// gives the job a local number, clears its run state, spools it and tells the negotiator. The
// caller must hold a reference on the copy. The result is 0 if the copy is here, now or from
// before, and -1 with a reason otherwise.
int ScheddDaemon::takeDistributedCopy(Job& copy, Machine* sender, std::string& why) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string from = sender ? sender->name().c_str() : "";
    const std::string main_cluster = copy.cluster_info ? copy.cluster_info->main_cluster.c_str() : "";
    // The job must name a main cluster other than this one, the sender must be a host of that
    // cluster, and the job itself must name the sender as its schedd. Without the second test any
    // known machine could hand in jobs in another cluster's name.
    if (!cfg || main_cluster.empty() || main_cluster == schedd::own_cluster_name(*cfg) ||
        !schedd_of_cluster(*cfg, main_cluster, from) || !(copy.schedd_host == from.c_str())) {
        why = "the sender " + from + " is not a schedd of the job's main cluster";
        return -1;
    }
    if (copy.stepList() == nullptr || copy.stepList()->size() == 0) {
        why = "the job has no step";
        return -1;
    }
    const std::string owner = copy.credential ? copy.credential->uname.c_str() : "";
    // With an empty owner the second test is not run and the reason stays empty, so the line below
    // fills it. Otherwise may_run_jobs_of may have given its own reason, which is kept.
    if (owner.empty() || !may_run_jobs_of(owner, why)) {
        if (why.empty()) why = "the job names no owner";
        return -1;
    }
    std::string err;
    // The job needs a number from this spool, since jobs_ and steps_ work with local numbers and
    // the one it had belongs to the sender. If the copy turns out to be here already, the number
    // taken is not used.
    int number = spool_->take_job_number(err);
    if (number < 0) {
        why = "no job number: " + err;
        return -1;
    }
    std::unique_lock<std::mutex> g(mu_);
    // A copy this schedd holds already: the main cluster lost track of it
    // (its negotiator restarted), and the negotiator here reports the
    // arrival again only for a job it is sent again with all others.
    // Another job of that id is replaced by the newer copy.
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!(it->second->id == copy.id)) continue;
        Job* old = it->second;
        // Id and queue date together tell whether it is the same job. With the same id, a date of
        // 1000 here and 1000 in the copy is a repeat and is answered 0, so the sender counts it as
        // delivered; 1000 here and 2000 in the copy is another job, and the old one makes way.
        if (old->queue_date == copy.queue_date) {
            g.unlock();
            dprintfx(D_ALWAYS, 0, "Distributed copy of job %s from %s is here already\n", copy.id.c_str(),
                     from.c_str());
            reconcileWithNegotiator("a distributed copy came again");
            return 0;
        }
        UiLink<Step>* c = nullptr;
        // The old job's steps must leave steps_ before the new ones go in below, as the ids may be
        // the same. The loop over jobs_ stops after the erase because its iterator is no longer
        // valid.
        for (Step* s = old->getFirstStep(c); s != nullptr; s = old->getNextStep(c)) steps_.erase(s->id.c_str());
        job_maps_.erase(copy.id.c_str());   // the negotiator's maps of the old job
        (void)spool_->stage_remove(old->number, "");
        jobs_.erase(it);
        old->rel_ref(kLabel);
        break;
    }
    // From here on the job belongs to this schedd. The sender moves into schedd_history, which is
    // how removeDuplicateRemoteJob later knows a job that came from elsewhere. cluster_info cannot
    // be null at this point: a job without it has an empty main cluster and was refused above.
    copy.number = number;
    copy.schedd_host = own_name_.c_str();
    copy.cluster_info->schedd_history.insert(string(from.c_str()));
    UiLink<Step>* c = nullptr;
    for (Step* s = copy.getFirstStep(c); s != nullptr; s = copy.getNextStep(c)) {
        // What the job brought along about dispatch and machines describes the other cluster. Here
        // each step starts afresh as idle, with nothing dispatched and no machines assigned.
        s->state = Step::IDLE;
        s->prev_state = Step::IDLE;
        s->dispatch_time = 0;
        s->job_key = -1;
        s->machine_names.clear();
        s->zb_partition_id = "";
        if (StepVars* v = s->stepVars()) v->flags |= kVarsScaleAcross | kVarsDistributed;
    }
    // The write is staged under the lock and waited for after it is released, so that other work
    // goes on meanwhile. A ticket of 0 means that nothing was staged; the copy is then not yet in
    // jobs_ or steps_.
    const SpoolStore::Ticket spooled = spool_->stage(copy, err);
    if (spooled == 0) {
        why = "the job cannot be spooled: " + err;
        return -1;
    }
    // This is the reference that jobs_ holds, apart from the one of the inbound handler, which is
    // released once this method returns.
    copy.get_ref(kLabel);
    jobs_[number] = &copy;
    c = nullptr;
    for (Step* s = copy.getFirstStep(c); s != nullptr; s = copy.getNextStep(c)) steps_[s->id.c_str()] = number;
    if (reporter_) reporter_->changed();
    g.unlock();
    if (!spool_->wait(spooled, err)) {
        g.lock();
        c = nullptr;
        for (Step* s = copy.getFirstStep(c); s != nullptr; s = copy.getNextStep(c)) steps_.erase(s->id.c_str());
        // The lock was open during the wait, so the entry is looked up again. It is erased, and
        // its reference released, only if it is still this very copy.
        auto it = jobs_.find(number);
        if (it != jobs_.end() && it->second == &copy) {
            jobs_.erase(it);
            copy.rel_ref(kLabel);
        }
        why = "the job cannot be spooled: " + err;
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "Distributed copy of job %s from %s (cluster %s) taken\n", copy.id.c_str(), from.c_str(),
             main_cluster.c_str());
    // The negotiator hears of the job only once the spool has it. Told earlier, it could plan for
    // a job that a restart of this schedd would lose.
    queue_negotiator(new JobNewOutbound(&copy));
    return 0;
}

// Answers 1 only when the maps are durable, and 0 if the job is unknown or the spool fails. The
// maps and the staging of the job belong under one lock; the wait for the disk comes after it.
int ScheddDaemon::keepJobMaps(const std::string& job_id, const std::string& job_map, const std::string& credential_map) {
    SpoolStore::Ticket t = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = find_job(job_id);
        if (job == nullptr) {
            dprintfx(D_ALWAYS, 0, "SendJobMap for job %s, which is not here\n", job_id.c_str());
            return 0;
        }
        job_maps_[job_id] = {job_map, credential_map};
        t = commit(*job);
    }
    // A ticket of 0 means the commit staged nothing, so there is nothing to wait for and the
    // answer is the same as for a failed write.
    if (t == 0 || !durable(t)) {
        dprintfx(D_ALWAYS, 0, "SendJobMap for job %s: the maps cannot be spooled\n", job_id.c_str());
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "SendJobMap for job %s: %zu byte(s) of job map kept\n", job_id.c_str(), job_map.size());
    return 1;
}

// Ends the steps of a job that came from another schedd. A job with an empty schedd_history was
// not taken as a copy, so its steps are left alone even if the id matches. The maps go in either
// case, and the answer is 1 even when there was nothing to end.
int ScheddDaemon::removeDuplicateRemoteJob(const std::string& job_id) {
    std::vector<std::string> steps;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* j = find_job(job_id);
        if (j != nullptr && j->cluster_info != nullptr && j->cluster_info->schedd_history.size() > 0) {
            UiLink<Step>* c = nullptr;
            // The ids are copied under the lock, so the list stays valid after it is released and
            // terminateOrder can be called without it.
            for (Step* s = j->getFirstStep(c); s != nullptr; s = j->getNextStep(c)) steps.push_back(s->id.c_str());
        }
        job_maps_.erase(job_id);
    }
    dprintfx(D_ALWAYS, 0, "RemoveDuplicateRemoteJob for job %s: %zu step(s) end here\n", job_id.c_str(), steps.size());
    for (const std::string& s : steps) terminateOrder(s, 0, "a duplicate remote job");
    return 1;
}

// Names the cluster that a copy reports to, and gives an empty string for a job of this cluster.
// If a job's main cluster is "west", the schedd of "east" gets "west" and the schedd of "west"
// itself gets nothing.
std::string schedd::copy_main_cluster(const Job& job) {
    const std::string main_cluster = job.cluster_info ? job.cluster_info->main_cluster.c_str() : "";
    if (main_cluster.empty()) return "";
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    return cfg && main_cluster != schedd::own_cluster_name(*cfg) ? main_cluster : "";
}

// True for a scale-across job whose main cluster is this one, judged by its first step: flags of
// 0x200 qualify, 0x2200 marks a copy and does not. It goes by the marks alone and does not ask
// whether a copy was ever sent.
bool schedd::has_copies_elsewhere(Job& job) {
    UiLink<Step>* c = nullptr;
    Step* first = job.getFirstStep(c);
    if (first == nullptr || first->stepVars() == nullptr || (first->stepVars()->flags & kVarsScaleAcross) == 0 ||
        (first->stepVars()->flags & kVarsDistributed) != 0 || job.cluster_info == nullptr)
        return false;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string own = cfg ? schedd::own_cluster_name(*cfg) : "";
    return !own.empty() && job.cluster_info->main_cluster == own.c_str();
}

// Lists the other clusters that allow scale-across jobs and name an inbound host, as configured
// now. It serves where the clusters that really hold a copy or a share are not known, so it may
// name some that hold none.
std::vector<std::string> schedd::scale_across_locals() {
    std::vector<std::string> out;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    if (!cfg) return out;
    const std::string own = schedd::own_cluster_name(*cfg);
    for (const string& name : cfg->stanza_names(StanzaKind::Cluster)) {
        StanzaRef c = cfg->find_stanza(name.c_str(), StanzaKind::Cluster);
        if (c && own != name.c_str() && c->get_bool("allow_scale_across_jobs") && !c->get_list("inbound_hosts").empty())
            out.push_back(name.c_str());
    }
    return out;
}

// Records one word per cluster in the ledger; send_owed does the telling. A cluster that never had
// the copy may be told as well, which does no harm: copyEnded answers 0 for a step it cannot find.
void ScheddDaemon::owe_copy_ends(const std::string& step_id) {
    for (const std::string& cluster : schedd::scale_across_locals()) {
        ScaleAcrossLedger::Word w;
        w.number = kCopyEnded;
        w.step_id = step_id;
        w.cluster = cluster;
        (void)ledger_->owe(w);
    }
}

// The other direction: the holder of a copy owes its main cluster the end of its share. For a job
// of this cluster there is no one to tell, and nothing is recorded. State and wait status go along
// because the main cluster forms the step's result from them.
void ScheddDaemon::owe_share_end(const Job& job, const std::string& step_id, int state, int wait_status) {
    const std::string main_cluster = schedd::copy_main_cluster(job);
    if (main_cluster.empty()) return;
    ScaleAcrossLedger::Word w;
    w.number = kShareEnded;
    w.step_id = step_id;
    w.cluster = main_cluster;
    w.state = state;
    w.wait_status = wait_status;
    (void)ledger_->owe(w);
}

// Tries to deliver one word from the ledger. Done means there is nothing more to do for it, which
// includes words that were refused or have no reachable address in the configuration; Again means
// the attempt failed for now; Later means no attempt was made because the job is still being
// distributed.
ScaleAcrossLedger::Sent ScheddDaemon::send_owed(const ScaleAcrossLedger::Word& w) {
    using Sent = ScaleAcrossLedger::Sent;
    if (w.number == kMoveJob) return send_move(w);
    const bool share = w.number == kShareEnded;
    const char* what = share ? "ShareEnded" : "CopyEnded";
    // A share's end stands whatever this schedd holds now: a copy sent
    // again after the main's restart may be here afresh.
    if (!share) {
        // A step that is not found has left the schedd and counts as ended, so the word goes on.
        // The job's id is cut from the step's at the last dot: "main.12.0" gives "main.12", the
        // form in which distributing_ holds it.
        std::lock_guard<std::mutex> g(mu_);
        Step* s = find_step(w.step_id);
        // Owed ahead of a removal that was not made after all: the step goes on here.
        if (s != nullptr && !finished(s->state) && s->state != Step::REMOVE_PENDING) {
            dprintfx(D_ALWAYS, 0, "CopyEnded: step %s has not ended here; cluster %s is not told\n",
                     w.step_id.c_str(), w.cluster.c_str());
            return Sent::Done;
        }
        // A copy still on its way would arrive after the word and stay. The
        // job may have left already: its id is the step's less the step number.
        if (distributing_.count(w.step_id.substr(0, w.step_id.rfind('.')))) return Sent::Later;
    }
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    StanzaRef target = cfg ? cfg->find_stanza(w.cluster.c_str(), StanzaKind::Cluster) : StanzaRef();
    if (!target || target->get_list("inbound_hosts").empty()) {
        dprintfx(D_ALWAYS, 0, "%s: cluster %s cannot be told of the end of step %s: it names no inbound schedd here\n",
                 what, w.cluster.c_str(), w.step_id.c_str());
        return Sent::Done;
    }
    // The receiver gets this cluster's name and checks that the calling machine is one of its
    // schedds, so the name sent must be this side's and not the target's.
    const std::string own = schedd::own_cluster_name(*cfg);
    const string host = target->get_list("inbound_hosts")[0];
    std::string why;
    // Routing works on variables in both directions, hence the local copies of the constant word.
    // The order must match the inbound handlers: id and cluster for both kinds, then state and
    // wait status for a share only.
    const auto body = [&](QxStream& st) {
        string id(w.step_id.c_str()), cluster(own.c_str());
        int state = w.state, wait_status = w.wait_status;
        return st.route(id) && st.route(cluster) && (!share || (st.route(state) && st.route(wait_status)));
    };
    const int result = to_schedd(calls_, host.c_str(), target->get_int("inbound_schedd_port"), w.number, body, why);
    if (result == 0) {
        if (share)
            dprintfx(D_ALWAYS, 0, "ShareEnded: step %s reported to cluster %s\n", w.step_id.c_str(), w.cluster.c_str());
        else
            dprintfx(D_ALWAYS, 0, "CopyEnded: cluster %s told of the end of step %s\n", w.cluster.c_str(),
                     w.step_id.c_str());
        return Sent::Done;
    }
    const char* after = result == 1 ? "; told again later" : "";
    if (share)
        dprintfx(D_ALWAYS, 0, "ShareEnded: step %s cannot be reported to cluster %s: %s%s\n", w.step_id.c_str(),
                 w.cluster.c_str(), why.c_str(), after);
    else
        dprintfx(D_ALWAYS, 0, "CopyEnded: cluster %s cannot be told of the end of step %s: %s%s\n", w.cluster.c_str(),
                 w.step_id.c_str(), why.c_str(), after);
    // A refusal is final, as the same word would be refused again. Only a result of 1 keeps it
    // alive.
    return result == 1 ? Sent::Again : Sent::Done;
}

// Reads the step id and cluster as send_owed wrote them and passes them on with the calling
// machine. The code goes back unchanged, so a 1 from copyEnded makes the sender try again.
void CopyEndedInbound::do_command() {
    string id, cluster;
    int rc = -1;
    std::string why = "the record cannot be read";
    QxStream& s = *stream;
    if (s.route(id) && s.route(cluster)) {
        ScheddDaemon* d = ScheddDaemon::theSchedd();
        rc = d ? d->copyEnded(id.c_str(), cluster.c_str(), peer_, why) : -1;
    }
    (void)s.skiprecord();
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "CopyEnded from %s %s: %s\n", peer_ ? peer_->name().c_str() : "?",
                 rc == 1 ? "not taken yet" : "refused", why.c_str());
    s.encode();
    // On success the reason may still hold its starting text about an unreadable record, so an
    // empty message is sent in its place.
    string message(rc == 0 ? "" : why.c_str());
    status = s.route(rc) && s.route(message) && s.endofrecord(TRUE);
}

// Ends the local copy of a step that has ended on its main cluster. The answer is 0 if the copy is
// gone or on its way out, -1 if the sender has no say over it, and 1 if the removal could not be
// spooled and should be told again.
int ScheddDaemon::copyEnded(const std::string& step_id, const std::string& main_cluster, Machine* sender,
                            std::string& why) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string from = sender ? sender->name().c_str() : "";
    if (!cfg || !schedd_of_cluster(*cfg, main_cluster, from)) {
        why = "the sender " + from + " is not a schedd of cluster " + main_cluster;
        return -1;
    }
    bool runs = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        // No copy here, or one that is ending already.
        if (s == nullptr || finished(s->state) || s->state == Step::REMOVE_PENDING) return 0;
        // Even a rightful schedd of some cluster may end only copies of that cluster. A step that
        // belongs here, or to a third cluster, is refused.
        if (schedd::copy_main_cluster(*job) != main_cluster) {
            why = "step " + step_id + " here is no copy of cluster " + main_cluster;
            return -1;
        }
        // This only chooses the log line; the step is ended in the same way in both cases. An idle
        // step with an entry in courses_ counts as running.
        runs = s->state != Step::IDLE || courses_.count(step_id) != 0;
    }
    // Told again after a restart of either side, or after an answer that was lost: taken as once.
    // A share that runs is told too: the main cluster removes the step only
    // once each share has ended, and one left running would hold it for good.
    if (runs)
        dprintfx(D_ALWAYS, 0, "CopyEnded: step %s is removed on its main cluster %s; its share here is stopped\n",
                 step_id.c_str(), main_cluster.c_str());
    else
        dprintfx(D_ALWAYS, 0, "CopyEnded: step %s ended on its main cluster %s; the copy here ran nothing\n",
                 step_id.c_str(), main_cluster.c_str());
    // Called after the lock is released. The 0 it gives on failure is turned into 1 for the
    // sender, whose ledger word then stays open.
    if (terminateOrder(step_id, 0, "its main cluster " + main_cluster) == 0) {
        why = "the removal of step " + step_id + " cannot be spooled";
        return 1;
    }
    return 0;
}

void ShareEndedInbound::do_command() {
    string id, cluster;
    int state = 0, wait_status = 0, rc = -1;
    std::string why = "the record cannot be read";
    QxStream& s = *stream;
    // The four fields must be read in the order in which send_owed's body writes them for a share.
    if (s.route(id) && s.route(cluster) && s.route(state) && s.route(wait_status)) {
        ScheddDaemon* d = ScheddDaemon::theSchedd();
        rc = d ? d->shareEnded(id.c_str(), cluster.c_str(), state, wait_status, peer_, why) : -1;
    }
    (void)s.skiprecord();
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "ShareEnded from %s %s: %s\n", peer_ ? peer_->name().c_str() : "?",
                 rc == 1 ? "not taken yet" : "refused", why.c_str());
    s.encode();
    string message(rc == 0 ? "" : why.c_str());
    status = s.route(rc) && s.route(message) && s.endofrecord(TRUE);
}

// Puts the step into Running on the main cluster and notes which clusters owe the end of a share.
// It answers 1 once the start is durable and 0 if nothing was started. An order without clusters
// is refused, because no share would ever come in to end the step.
int ScheddDaemon::scaleAcrossStartOrder(const std::string& step_id, Step& order, const std::vector<std::string>& clusters) {
    int dispatch = 0;
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, 0, "ScaleAcrossJobStart for unknown step %s\n", step_id.c_str());
            return 0;
        }
        if (s->state != Step::IDLE && s->state != Step::PENDING) {
            dprintfx(D_ALWAYS, 0, "ScaleAcrossJobStart for step %s in state %s refused\n", step_id.c_str(),
                     Step::stateName(s->state));
            return 0;
        }
        if (clusters.empty()) {
            dprintfx(D_ALWAYS, 0, "ScaleAcrossJobStart for step %s names no cluster\n", step_id.c_str());
            return 0;
        }
        // Nothing of the step runs on the main node: it stands for the
        // shares, which the local clusters start on the same order.
        take_start(*s, order, Step::RUNNING);
        // The dispatch time names this particular start. It is copied while the lock is held, for
        // start_undone and for the reports sent after it is released.
        dispatch = s->dispatch_time;
        // The shares before the step: a restart that finds it Running knows whose ends to wait for.
        ScaleAcrossLedger::Shares shares;
        // The shares form a set, so an order naming "a", "b" and "a" waits for two ends, not
        // three.
        shares.pending.insert(clusters.begin(), clusters.end());
        (void)ledger_->set_shares(step_id, shares);
        spooled = commit(*job);
        // The start could not be staged, so step and ledger are put back as they were before the
        // order. No course has been made yet, and none needs undoing.
        if (spooled == 0) {
            s->state = Step::IDLE;
            s->dispatch_time = 0;
            (void)ledger_->drop_shares(step_id);
            return 0;
        }
        // The course is what shareEnded works on: its set of shares shrinks with each word, and
        // the step ends when it is empty.
        StepCourse course;
        course.dispatch_time = dispatch;
        course.start_time = s->state_change_time;
        course.shares = shares.pending;
        courses_[step_id] = course;
    }
    // Answered only once durable: the negotiator keeps the step Pending
    // until its reports come, and a Pending step that a restarted schedd
    // has Idle would wait for good. An order answered 0 is sent again.
    // Such starts are few; the cluster's own starts are not held up.
    if (!durable(spooled)) {
        // The lock was released for the wait, so the start is taken back by step id and dispatch
        // time. The shares are dropped only if start_undone says that it did so.
        if (start_undone(step_id, dispatch)) (void)ledger_->drop_shares(step_id);
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "Step %s runs across %zu cluster(s)\n", step_id.c_str(), clusters.size());
    queue_negotiator(new StepReportOutbound(kJobStarting, step_id, dispatch));
    queue_negotiator(new StepReportOutbound(kJobStarted, step_id, dispatch));
    return 1;
}

// Strikes one cluster off the shares a running step waits for. With "a" and "b" pending, the word
// from "a" leaves "b" and is saved in the ledger; the word from "b" empties the set and
// finish_across ends the step. The answers are 0 for taken, 1 for not yet and -1 for refused.
int ScheddDaemon::shareEnded(const std::string& step_id, const std::string& cluster, int state, int wait_status,
                             Machine* sender, std::string& why) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::string from = sender ? sender->name().c_str() : "";
    if (!cfg || !schedd_of_cluster(*cfg, cluster, from)) {
        why = "the sender " + from + " is not a schedd of cluster " + cluster;
        return -1;
    }
    OutboundTransAction* report = nullptr;
    SpoolStore::Ticket spooled = 0, noted = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        // Told again after a restart of either side, or after an answer that was lost: taken as once.
        if (s == nullptr || finished(s->state)) {
            dprintfx(D_ALWAYS, 0, "ShareEnded: step %s has ended here already; the word from cluster %s is taken\n",
                     step_id.c_str(), cluster.c_str());
            return 0;
        }
        if (!schedd::has_copies_elsewhere(*job)) {
            why = "step " + step_id + " runs no share on cluster " + cluster;
            return -1;
        }
        auto c = courses_.find(step_id);
        // The word may come before the start is recorded here. Answering 1 makes the other schedd
        // keep it and tell it again; a 0 would lose it, and the step would then wait for this
        // share without end.
        if (c == courses_.end() || (s->state != Step::RUNNING && s->state != Step::REMOVE_PENDING)) {
            why = "step " + step_id + " has not started here yet";
            return 1;
        }
        StepCourse& course = c->second;
        if (course.shares.erase(cluster) == 0) {
            dprintfx(D_ALWAYS, 0, "ShareEnded: step %s: the share on cluster %s was reported already\n",
                     step_id.c_str(), cluster.c_str());
            return 0;
        }
        dprintfx(D_ALWAYS, 0, "Step %s: the share on cluster %s is %s\n", step_id.c_str(), cluster.c_str(),
                 Step::stateName(state));
        // A share that completed as the step was being removed ends it removed all the same.
        if (state != Step::COMPLETED || course.termination == 0) course.share_removed = true;
        // The first status other than zero stands for the whole step: shares that report 0, 256
        // and 512 in this order leave 256.
        if (course.wait_status == 0) course.wait_status = wait_status;
        // While shares are still out, only the ledger needs the new standing, together with what
        // the ended shares have left behind. The step itself is written when the last one is in.
        if (!course.shares.empty()) {
            ScaleAcrossLedger::Shares shares;
            shares.pending = course.shares;
            shares.removed = course.share_removed;
            shares.wait_status = course.wait_status;
            noted = ledger_->set_shares(step_id, shares);
        } else {
            report = finish_across(*job, *s, spooled);
        }
    }
    // Answered once durable: a share taken is never waited for again after a restart.
    if (noted != 0 && !durable(noted)) {
        why = "the end of the share cannot be spooled";
        return 1;
    }
    if (spooled != 0) durable(spooled);
    // There is a report only if this was the last share. It is queued outside the lock and after
    // the wait for the step's end to reach the spool.
    if (report) queue_negotiator(report);
    return 0;
}

// Ends a step whose shares are all in. The caller holds the schedd's lock and gets back two things
// to deal with after releasing it: the ticket of the commit and the report for the negotiator.
// Null means the step had no course, and then nothing was changed.
OutboundTransAction* ScheddDaemon::finish_across(Job& job, Step& s, SpoolStore::Ticket& spooled) {
    const std::string step_id = s.id.c_str();
    auto c = courses_.find(step_id);
    if (c == courses_.end()) return nullptr;
    // Copied before the erase, which makes the iterator invalid; the values are used down to the
    // end of the method.
    const StepCourse course = c->second;
    courses_.erase(c);
    s.prev_state = s.state;
    s.state_change_time = static_cast<int>(std::time(nullptr));
    s.wall_clock_used = course.run_length(s.state_change_time);
    OutboundTransAction* report = nullptr;
    // One removed share makes the whole step Removed, even if the others completed. The completion
    // code, exit status and completion date are set only for a step that completed.
    if (course.share_removed) {
        s.state = Step::REMOVED;
        report = new StepReportOutbound(kJobRemoved, step_id, course.dispatch_time);
    } else {
        s.state = Step::COMPLETED;
        s.completion_code = course.wait_status;
        s.exit_status = course.wait_status;
        s.completion_date = s.state_change_time;
        report = new StepReportOutbound(kJobCompleted, step_id, course.dispatch_time, course.wait_status);
    }
    dprintfx(D_ALWAYS, 0, "Step %s is %s (status 0x%x)\n", step_id.c_str(), Step::stateName(s.state),
             course.wait_status);
    // Before the end is staged: the end is never durable without the word owed of it.
    (void)ledger_->drop_shares(step_id);
    owe_copy_ends(step_id);
    spooled = commit(job);
    return report;
}

// Rebuilds the course of a step after a restart, from the spooled step and the ledger's shares.
// False means that no share is left to wait for, so no further word can be expected to end the
// step.
bool ScheddDaemon::recover_across(Step& s) {
    const std::string id = s.id.c_str();
    StepCourse course;
    course.dispatch_time = s.dispatch_time;
    // For a running step the last state change is its start. In REMOVE_PENDING that time is the
    // moment of the removal, so it must not be taken as the start of the run.
    if (s.state == Step::RUNNING) course.start_time = s.state_change_time;
    // With termination at 0, shareEnded counts even a share that completed as removed, so a
    // removal begun before the restart still ends the step as Removed.
    if (s.state == Step::REMOVE_PENDING) course.termination = 0;
    ScaleAcrossLedger::Shares shares;
    if (ledger_->shares_of(id, shares)) {
        dprintfx(D_ALWAYS, 0, "Step %s was %s across the local clusters when the schedd stopped; %zu share(s) to end\n",
                 id.c_str(), Step::stateName(s.state), shares.pending.size());
    } else {
        // An older schedd's spool: whichever local ran a share reports it.
        for (const std::string& c : schedd::scale_across_locals()) shares.pending.insert(c);
        dprintfx(D_ALWAYS, 0, "Step %s was %s across the local clusters when the schedd stopped; its shares are not "
                 "in the spool, so every local cluster's (%zu) is waited for\n",
                 id.c_str(), Step::stateName(s.state), shares.pending.size());
        (void)ledger_->set_shares(id, shares);
    }
    // What ended shares left behind carries over. If "a" was removed before the restart and "b" is
    // pending, the step ends as Removed even when "b" completes.
    course.shares = shares.pending;
    course.share_removed = shares.removed;
    course.wait_status = shares.wait_status;
    courses_[id] = course;
    return !course.shares.empty();
}
