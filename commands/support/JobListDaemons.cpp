// The job-list commands' real services: the command object and its request to the central manager.
#include <algorithm>

#include "api/ApiProcess.h"
#include "api/ClusterRoute.h"
#include "api/QxRequest.h"
#include "config/ClusterConfig.h"
#include "job/cluster/CmdParms.h"
#include "support/CommandFrame.h"
#include "support/JobList.h"
#include "support/JobListParms.h"

namespace {
// Null until a process object exists, which is why the accessors below test it and fall back to
// null or an empty string.
ApiProcess* process() { return ApiProcess::theApiProcess; }
}  // namespace

JobListDaemons::JobListDaemons(JobListCommand command) : command_(command) {}

JobListDaemons::~JobListDaemons() { delete request_; }

// Creates the request object that send, acted and missed use; until then they answer as if nothing
// was sent. The names are indexed by the enumerator, so they must keep its order.
void JobListDaemons::make_process(CommandFrame& frame) {
    static const char* const kNames[] = {"qxcancel", "qxhold", "qxprio", "qxfavorjob", "qxfavoruser"};
    const int number = joblist_transaction(command_);
    request_ = frame.guarded([&] { return new QxJobListCommand(kNames[static_cast<int>(command_)], number); });
}

const ClusterConfig* JobListDaemons::config() { return process() ? process()->theConfig() : nullptr; }

std::string JobListDaemons::user_name() { return process() ? process()->getProcessUidName() : ""; }

std::string JobListDaemons::host_name() { return process() ? process()->machineName().c_str() : ""; }

bool JobListDaemons::is_administrator() {
    const ClusterConfig* cfg = config();
    if (cfg == nullptr) return false;
    // An empty user name is never an administrator, even if the list held an empty entry. The name
    // must match an entry exactly; without a configuration nobody matches.
    string me(user_name().c_str());
    const std::vector<string>& admins = cfg->administrators();
    return !me.empty() && std::find(admins.begin(), admins.end(), me) != admins.end();
}

// Without a multicluster no cluster name is the local one.
bool JobListDaemons::is_local_cluster(const char* cluster) {
    const ClusterConfig* cfg = config();
    // The pointer and emptiness tests come first so that the route is looked up only for a real
    // name.
    return cfg && cfg->multicluster() && cluster && *cluster &&
           route_for_cluster(cfg, cluster).kind == ClusterRoute::Local;
}

JobListServices::ClusterCheck JobListDaemons::check_cluster(const char* cluster) {
    const ClusterConfig* cfg = config();
    if (cfg == nullptr || !cfg->multicluster()) return ClusterCheck::NoMulticluster;
    // A local cluster counts as known as well, so -X may name the cluster the command runs in.
    return route_for_cluster(cfg, cluster).kind == ClusterRoute::Unknown ? ClusterCheck::Unknown : ClusterCheck::Known;
}

int JobListDaemons::send(const JobListRequest& r) {
    // 0 is neither accepted nor refused, so report() prints the not-sent line and exits with 1. An
    // unknown cluster below ends the same way.
    if (request_ == nullptr || config() == nullptr) return 0;
    // -X names the cluster whose central manager takes the request; the
    // local one takes it as without -X.
    ClusterRoute route = route_for_cluster(config(), r.cluster.c_str());
    if (route.kind == ClusterRoute::Unknown) return 0;
    JobListParms wire;
    wire.number = joblist_transaction(r.command);
    wire.type = r.type;
    wire.value = r.value;
    wire.requester = user_name();
    wire.hosts = r.hosts;
    // The record's users, steps and jobs stay empty for -f, even though list_checks may have added
    // the invoking user to the request. The force type replaces the one copied above.
    if (r.force) {
        // The clean-up of crashed machines names the machines alone.
        wire.type = JobListParms::kForceCancel;
    } else {
        wire.users = r.users;
        wire.steps = r.steps;
        wire.jobs = r.jobs;
    }
    // The record is reference counted and held until the call has returned; the result is kept
    // first so that the release can follow on either route.
    QueryParms* parms = wire.to_record();
    int result = route.kind == ClusterRoute::Remote ? request_->sendRemoteCommand(*parms, route.host.c_str())
                                                    : request_->sendTransaction(*parms);
    parms->rel_ref("JobListParms::to_record");
    return result;
}

// Without a request object the count is 0, which report() treats as nothing acted on.
int JobListDaemons::acted() { return request_ ? request_->answer() : 0; }

std::vector<std::string> JobListDaemons::missed() { return request_ ? request_->missed() : std::vector<std::string>{}; }
