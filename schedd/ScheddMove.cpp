// The schedd's part of a move: the job sent to the target cluster's inbound schedd, removed here, the command told.
#include "schedd/ScheddMove.h"

#include <algorithm>

#include "api/ReturnData.h"
#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "daemon/MungeCredential.h"
#include "daemon/TransactionHeader.h"
#include "job/cluster/CmdParms.h"
#include "job/step/ClusterInfo.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddDistribution.h"
#include "schedd/ScheddTransactions.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

bool from_negotiator(Machine* peer) {
    if (peer == nullptr) return false;
    const std::vector<string>& cms = DaemonSettings::current()->central_managers;
    return std::find(cms.begin(), cms.end(), peer->name()) != cms.end();
}

void tell(const QueryParms& r, int rc, const std::string& message) {
    if (r.name.empty()) return;
    return_data::tell(r.name.c_str(), r.jobs[0].c_str(), kMoveJob, rc, message, "MoveJob");
}

// What a submission to the target came to; Unknown: it may have taken the job.
enum class Handed { Taken, Refused, Unknown };

// SubmitJob of `d`'s `job` to `host`:`port` on a call of `calls`; Taken with the new job's id, else `why`.
Handed submit_to(ScheddDaemon& d, OutboundCalls& calls, const char* host, int port, Job& job, std::string& id_there,
                 std::string& why) {
    const DaemonSettings& s = *DaemonSettings::current();
    TransactionHeader h;
    h.number = kSubmitJob;
    std::string err;
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(kSubmitJob), h.credential, err)) {
        why = "no credential: " + err;
        return Handed::Refused;
    }
    // The negotiator waits for the outcome as long as for any record: the
    // whole attempt stays well within that.
    const int wait_ms = std::max(s.io_timeout_ms / 4, 1);
    OutboundCalls::Call call(calls);
    if (!call.open(host, port, std::min(s.connect_timeout_ms, wait_ms), wait_ms, err)) {
        why = "cannot reach the schedd on " + std::string(host) + ": " + err;
        return Handed::Refused;
    }
    QxStream st(&call.conn());
    st.encode();
    // The negotiator's orders change the job meanwhile.
    if (!h.route(st) || !d.routeJob(st, job) || !st.endofrecord(TRUE)) {
        why = "the job could not be sent";
        return Handed::Unknown;
    }
    st.decode();
    int rc = -1, number = 0;
    string id, at, message;
    if (!st.route(rc) || !st.route(id) || !st.route(number) || !st.route(at) || !st.route(message)) {
        why = "the schedd gave no answer";
        return Handed::Unknown;
    }
    if (rc != 0) {
        why = message.empty() ? std::string("the schedd refused the job") : std::string(message.c_str());
        return Handed::Refused;
    }
    id_there = id.c_str();
    return Handed::Taken;
}

// The first inbound schedd of the cluster stanza; false when it names none.
bool inbound_of(const std::string& cluster, string& host, int& port) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    StanzaRef target = cfg ? cfg->find_stanza(cluster.c_str(), StanzaKind::Cluster) : StanzaRef();
    if (!target || target->get_list("inbound_hosts").empty()) return false;
    host = target->get_list("inbound_hosts")[0];
    port = target->get_int("inbound_schedd_port");
    return true;
}

}  // namespace

void MoveJobInbound::do_command() {
    Element* e = nullptr;
    if (!Element::route_decode(*stream, e)) {
        status = 0;
        return;
    }
    auto* r = dynamic_cast<QueryParms*>(e);
    const bool trusted = from_negotiator(peer_) && r != nullptr && r->jobs.size() == 1 && r->clusters.size() == 1;
    (void)stream->skiprecord();
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    // The answer says whether the job left: 1 moved, 0 not, so that the
    // negotiator gives a job that stays its steps back.
    auto answer = [&](int moved) {
        stream->encode();
        status = stream->route(moved) && stream->endofrecord(TRUE);
    };
    if (!trusted || d == nullptr) {
        answer(0);
        dprintfx(D_ALWAYS, 0, "MoveJob from %s ignored: only a central manager gives orders\n",
                 peer_ ? peer_->name().c_str() : "?");
        Element::dispose(e);
        return;
    }
    const std::string job_id = r->jobs[0].c_str(), cluster = r->clusters[0].c_str();
    std::string why = "the job " + job_id + " is not here";
    std::string moved_as;
    int moved = 0;
    if (Job* job = d->holdJob(job_id)) {
        moved = d->moveJob(*job, cluster, moved_as, why);
        job->rel_ref("MoveJobInbound");
    }
    answer(moved == 1 ? 1 : 0);
    if (moved == 1) {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s moved to cluster %s as job %s\n", job_id.c_str(), cluster.c_str(),
                 moved_as.c_str());
        tell(*r, 0, "qxmovejob: Job " + job_id + " was moved to cluster " + cluster + " as job " + moved_as + ".\n");
    } else if (moved == 0) {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s cannot be moved to cluster %s: %s\n", job_id.c_str(), cluster.c_str(),
                 why.c_str());
        tell(*r, -1, "qxmovejob: Job " + job_id + " cannot be moved to cluster " + cluster + ": " + why + ".\n");
    } else {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s is not known to be on cluster %s yet: %s; it is sent again\n",
                 job_id.c_str(), cluster.c_str(), why.c_str());
        tell(*r, -1, "qxmovejob: Job " + job_id + " is not known to be moved to cluster " + cluster + " yet: " + why +
                         "; it is sent again and does not run here meanwhile.\n");
    }
    Element::dispose(e);
}

Job* ScheddDaemon::holdJob(const std::string& job_id) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [n, job] : jobs_)
        if (job->id == job_id.c_str()) {
            job->get_ref("MoveJobInbound");
            return job;
        }
    return nullptr;
}

void ScheddDaemon::removeMovedJob(Job& job, const std::string& cluster) {
    std::vector<std::string> steps;
    {
        std::lock_guard<std::mutex> g(mu_);
        UiLink<Step>* c = nullptr;
        for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c)) steps.push_back(s->id.c_str());
    }
    for (const std::string& s : steps) terminateOrder(s, 0, "moved to cluster " + cluster);
}

int ScheddDaemon::moveJob(Job& job, const std::string& cluster, std::string& moved_as, std::string& why) {
    string host;
    int port = 0;
    if (!inbound_of(cluster, host, port)) {
        why = "the cluster " + cluster + " is not known here";
        return 0;
    }
    ScaleAcrossLedger::Word w;
    w.number = kMoveJob;
    w.cluster = cluster;
    SpoolStore::Ticket marked = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        w.step_id = job.id.c_str();
        std::string under_way;
        const bool owed = ledger_->owes(kMoveJob, w.step_id, &under_way);
        if (owed && under_way != cluster) {
            why = "it is being moved to cluster " + under_way;
            return 0;
        }
        if (!moving_.insert(w.step_id).second) {
            why = "a move of it is being sent";
            // Marked, it goes on until the target answers: not a refusal.
            return owed ? -1 : 0;
        }
        name_move_sender(job);
        // Marked before it is sent: a stop before the answer finds the move, not an idle job to run; and
        // under the lock, so that no start passes between the check above and the mark.
        marked = ledger_->owe(w);
    }
    std::string err;
    int moved = 0;
    if (marked == 0 || !spool_->wait(marked, err)) {
        (void)ledger_->settle(w);
        why = "the move cannot be spooled: " + (marked == 0 ? std::string("the job's id or the cluster's name") : err);
    } else {
        switch (submit_to(*this, calls_, host.c_str(), port, job, moved_as, why)) {
        case Handed::Taken:
            removeMovedJob(job, cluster);
            (void)ledger_->settle(w);
            moved = 1;
            break;
        case Handed::Refused:
            (void)ledger_->settle(w);
            break;
        case Handed::Unknown:
            moved = -1;
            break;
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    moving_.erase(w.step_id);
    return moved;
}

void ScheddDaemon::name_move_sender(Job& job) {
    if (job.cluster_info == nullptr) job.cluster_info = new ClusterInfo;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    job.cluster_info->sending_cluster = cfg ? schedd::own_cluster_name(*cfg).c_str() : "";
    job.cluster_info->original_job_id = job.id;
}

ScaleAcrossLedger::Sent ScheddDaemon::send_move(const ScaleAcrossLedger::Word& w) {
    using Sent = ScaleAcrossLedger::Sent;
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (moving_.count(w.step_id)) return Sent::Later;
        job = find_job(w.step_id);
        bool open = false;
        UiLink<Step>* c = nullptr;
        for (Step* s = job ? job->getFirstStep(c) : nullptr; s != nullptr; s = job->getNextStep(c))
            if (!finished(s->state)) open = true;
        // Ended here since (a remove): nothing is left to move.
        if (!open) return Sent::Done;
        // A job read back from the spool after a stop may lack them, though its first send had them.
        name_move_sender(*job);
        job->get_ref("send_move");
        moving_.insert(w.step_id);
    }
    string host;
    int port = 0;
    std::string moved_as, why;
    Sent sent = Sent::Again;
    // Without its stanza the target cannot be asked: the job waits, not to run twice.
    const Handed h = inbound_of(w.cluster, host, port)
                         ? submit_to(*this, calls_, host.c_str(), port, *job, moved_as, why)
                         : Handed::Unknown;
    if (h == Handed::Taken) {
        removeMovedJob(*job, w.cluster);
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s moved to cluster %s as job %s\n", w.step_id.c_str(), w.cluster.c_str(),
                 moved_as.c_str());
        sent = Sent::Done;
    } else if (h == Handed::Refused) {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s stays here: cluster %s refused it: %s\n", w.step_id.c_str(),
                 w.cluster.c_str(), why.c_str());
        sent = Sent::Done;
    } else {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s is not known to be on cluster %s yet: %s\n", w.step_id.c_str(),
                 w.cluster.c_str(), why.empty() ? "its inbound schedd is not configured" : why.c_str());
    }
    std::lock_guard<std::mutex> g(mu_);
    moving_.erase(w.step_id);
    job->rel_ref("send_move");
    return sent;
}
