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
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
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

// SubmitJob to `host`:`port` on a call of `calls`; the new job's id, or "" with `why`.
std::string submit_to(OutboundCalls& calls, const char* host, int port, Job& job, std::string& why) {
    const DaemonSettings& s = *DaemonSettings::current();
    TransactionHeader h;
    h.number = kSubmitJob;
    std::string err;
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(kSubmitJob), h.credential, err)) {
        why = "no credential: " + err;
        return "";
    }
    // The negotiator waits for the outcome as long as for any record: the
    // whole attempt stays well within that.
    const int wait_ms = std::max(s.io_timeout_ms / 4, 1);
    OutboundCalls::Call call(calls);
    if (!call.open(host, port, std::min(s.connect_timeout_ms, wait_ms), wait_ms, err)) {
        why = "cannot reach the schedd on " + std::string(host) + ": " + err;
        return "";
    }
    QxStream st(&call.conn());
    st.encode();
    if (!h.route(st) || !Element::route_encode(st, &job) || !st.endofrecord(TRUE)) {
        why = "the job could not be sent";
        return "";
    }
    st.decode();
    int rc = -1, number = 0;
    string id, at, message;
    if (!st.route(rc) || !st.route(id) || !st.route(number) || !st.route(at) || !st.route(message)) {
        why = "the schedd gave no answer";
        return "";
    }
    if (rc != 0) {
        why = message.empty() ? std::string("the schedd refused the job") : std::string(message.c_str());
        return "";
    }
    return id.c_str();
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
    std::string why = "the cluster " + cluster + " is not known here";
    std::string moved_as;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    StanzaRef target = cfg ? cfg->find_stanza(cluster.c_str(), StanzaKind::Cluster) : StanzaRef();
    if (target && !target->get_list("inbound_hosts").empty()) {
        const string host = target->get_list("inbound_hosts")[0];
        if (Job* job = d->holdJob(job_id)) {
            moved_as = submit_to(d->outboundCalls(), host.c_str(), target->get_int("inbound_schedd_port"), *job, why);
            if (!moved_as.empty()) d->removeMovedJob(*job, cluster);
            job->rel_ref("MoveJobInbound");
        } else {
            why = "the job " + job_id + " is not here";
        }
    }
    answer(moved_as.empty() ? 0 : 1);
    if (moved_as.empty()) {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s cannot be moved to cluster %s: %s\n", job_id.c_str(), cluster.c_str(),
                 why.c_str());
        tell(*r, -1, "qxmovejob: Job " + job_id + " cannot be moved to cluster " + cluster + ": " + why + ".\n");
    } else {
        dprintfx(D_ALWAYS, 0, "MoveJob: job %s moved to cluster %s as job %s\n", job_id.c_str(), cluster.c_str(),
                 moved_as.c_str());
        tell(*r, 0, "qxmovejob: Job " + job_id + " was moved to cluster " + cluster + " as job " + moved_as + ".\n");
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
