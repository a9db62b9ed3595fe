// qxstatus's queries to the central manager and its view of the local multicluster.
#include "support/MachineStatusQuery.h"

#include <cstdlib>

#include "api/CmRecord.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "config/ClusterConfig.h"
#include "config/ConfiguredMachineList.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "support/ClusterListings.h"
#include "support/CommandChecks.h"

namespace {

// A text value of the record; false when it has none.
bool text_of(Element* e, int spec, string& out) {
    // Returns its copy in out and frees the string handed back by the query. On failure out keeps
    // its old value, which lets cluster() leave a default in place or choose a fallback.
    char* t = nullptr;
    if (qx_get_data(e, spec, &t) != 0 || !t) return false;
    out = t;
    free(t);
    return true;
}

// A text list of the record; false when it has none.
bool texts_of(Element* e, int spec, std::vector<string>& out) {
    char** list = nullptr;
    if (qx_get_data(e, spec, &list) != 0 || !list) return false;
    // The list ends at a null entry. Each string and then the array itself has to be freed here;
    // out is appended to, not cleared.
    for (char** p = list; *p; ++p) {
        out.push_back(string(*p));
        free(*p);
    }
    free(list);
    return true;
}

// The cluster record's scheduler name; the configured type when the record
// does not answer it.
constexpr int kSchedulerTypeSpec = 2809;
// Indexed by the configuration's scheduler_type, so the order matters: type 1 gives BACKFILL.
const char* const kSchedulers[] = {"HOLD_AND_DEFER", "BACKFILL", "API"};

}  // namespace

MachineStatusQuery::MachineStatusQuery(QxQueryMachines* machines, const ClusterConfig* config)
    : machines_(machines), config_(config) {}

// Only the cluster query is owned here; the machine query stays with the caller.
MachineStatusQuery::~MachineStatusQuery() { qx_deallocate(cluster_); }

// Returns 1 only when out has been filled. On any other result out is untouched, and err tells a
// failed route or query from a plain empty answer.
int MachineStatusQuery::cluster(MachineStatusCluster& out, int* err) {
    if (machines_) machines_->freeObjs();
    qx_deallocate(cluster_);
    cluster_ = qx_query(QX_QUERY_CLUSTER);
    // There is no error code for a query that cannot be built. The code relies on InternalErrors
    // not returning, since cluster_ is used right after.
    if (!cluster_ || qx_set_request(cluster_, QX_QUERY_ALL, nullptr, 0) != 0) InternalErrors();
    int count = 0;
    *err = 0;
    string host;
    if (!route(host)) {
        *err = QX_QUERY_CANNOT_CONNECT;
        return 0;
    }
    // An empty host is passed as null, which stands for the local cluster's central manager.
    Element* e = qx_get_objs(cluster_, QX_CM, host.empty() ? nullptr : const_cast<char*>(host.c_str()), &count, err);
    if (!e || count != 1) return e ? count : 0;

    out = MachineStatusCluster{};
    text_of(e, QxCluster::kName, out.name);
    int interval = 0;
    // The record's value wins, then the configured delay, then 0 when there is no configuration.
    out.negotiator_interval = qx_get_data(e, QxCluster::kMaxCycleDelay, &interval) == 0
                                  ? interval
                                  : (config_ ? config_->max_cycle_delay() : 0);
    text_of(e, QxCluster::kMachprio, out.machprio);
    text_of(e, QxCluster::kSysprio, out.sysprio);
    // Types outside 0 to 2 read as UNKNOWN; with no configuration the type is 0, so the fallback
    // is HOLD_AND_DEFER.
    const int type = config_ ? config_->scheduler_type() : 0;
    if (!text_of(e, kSchedulerTypeSpec, out.scheduler))
        out.scheduler = type >= 0 && type < 3 ? kSchedulers[type] : "UNKNOWN";
    // The negotiator that answered names itself. The cluster's first central
    // manager is, for another cluster, the one its stanza names (the pass
    // asked it), else the first of the local list.
    text_of(e, QxCluster::kActiveCentralManager, out.active_cm);
    if (!host.empty())
        out.central_manager = host;
    else if (config_ && !config_->central_managers().empty())
        out.central_manager = config_->central_managers()[0];
    Element* r = nullptr;
    // The first request uses the FIRST spec and later ones the NEXT spec, until the record answers
    // with a failure or a null entry.
    for (int spec = QX_CLUSTER_FIRST_FLOATING; qx_get_data(e, spec, &r) == 0 && r; spec = QX_CLUSTER_NEXT_FLOATING) {
        MachineStatusCluster::Floating f;
        char* name = nullptr;
        // One unreadable entry ends the walk and sets the flag; entries read before it stay in the
        // list. The name is freed on both paths.
        if (qx_get_data(r, QX_FLOATING_NAME, &name) != 0 || !name || qx_get_data(r, QX_FLOATING_TOTAL, &f.total) != 0 ||
            qx_get_data(r, QX_FLOATING_AVAILABLE, &f.available) != 0) {
            free(name);
            out.floating_unreadable = true;
            break;
        }
        f.name = name;
        free(name);
        out.floating.push_back(f);
    }
    // These values describe this process's own cluster, so they are read only when the pass is
    // local and a configuration exists.
    if (config_ && qxs.cluster_is_remote == 0) {
        out.torrix_support = config_->get_bool("TORRIX_ENABLED") ? 1 : 0;
        out.torrix_active = config_->get_bool("TORRIX_ACTIVE") ? 1 : 0;
        out.schedule_by_resources = config_->get_list("SCHEDULE_BY_RESOURCES");
        // The list the configuration came with, else (a configuration
        // read with every machine stanza) the stanzas' own.
        const ConfiguredMachineList* listed = config_->machine_list();
        // Declared outside the if because listed may point to it during the loop below.
        ConfiguredMachineList own;
        if (!listed) {
            own = ConfiguredMachineList::of(*config_);
            listed = &own;
        }
        for (const ConfiguredMachineList::Entry& m : listed->entries()) {
            out.machine_list.push_back(m.name);
            if (m.submit_only()) out.submit_only.push_back(m.name);
        }
    } else {
        // The cluster asked knows its machines; this configuration may not.
        out.machine_list_known = texts_of(e, QxCluster::kMachineList, out.machine_list);
        if (out.machine_list_known) texts_of(e, QxCluster::kSubmitOnly, out.submit_only);
    }
    return 1;
}

int MachineStatusQuery::set_request(int flags, char** hosts, int filter) {
    return machines_ ? machines_->setRequest(flags, hosts, filter, 0) : -1;
}

// Without a machine query this gives null with count and err both 0, so a caller must check err to
// tell failure from no machines.
QxMachine* MachineStatusQuery::first(int* count, int* err) {
    *count = 0;
    *err = 0;
    string host;
    if (!route(host)) {
        *err = QX_QUERY_CANNOT_CONNECT;
        return nullptr;
    }
    return machines_ ? machines_->getObjs(QX_CM, host.empty() ? nullptr : host.c_str(), count, err) : nullptr;
}

// An unset or empty variable, or no configuration, gives true with an empty host. A named cluster
// without a stanza, or whose stanza has no central_manager, gives false. The variable is read on
// each call, so it must stay the same between cluster() and first().
bool MachineStatusQuery::route(string& host) const {
    host = string();
    const char* r = getenv("QX_CLUSTER_LIST");
    if (!r || !*r || !config_) return true;
    StanzaRef st = config_->find_stanza(r, StanzaKind::Cluster);
    if (st) host = st->get_string("central_manager");
    return !host.empty();
}

QxMachine* MachineStatusQuery::next() { return machines_ ? machines_->nextObj() : nullptr; }

void MachineStatusQuery::report_error() {
    QxError* e = nullptr;
    // The machine query's error goes first; the cluster query's is taken only when there is none.
    if (machines_ && machines_->lastError()) e = machines_->takeError();
    if (!e && cluster_ && cluster_->lastError()) e = cluster_->takeError();
    qx_error(&e, 1);
}

string MachineStatusQuery::cm_host_name() const { return active_central_manager(config_); }

void MachineStatusQuery::cluster_info(char** hosts, const string& pass_cluster) {
    ModelMulticluster local(config_);
    ProcessClusterInfo(hosts, pass_cluster, &local, config_);
}

bool ModelMulticluster::multicluster() const {
    QxCluster* c = QxCluster::thisCluster();
    if (c && c->multicluster) return true;
    return config_ && config_->multicluster();
}

bool ModelMulticluster::getMCluster(string& own, std::vector<Remote>& remotes) const {
    QxCluster* c = QxCluster::thisCluster();
    QxMCluster* m = c ? c->getMCluster() : nullptr;
    // No multicluster record in the process, so the stanzas answer instead.
    if (!m) return ConfigMulticluster(config_).getMCluster(own, remotes);
    own = m->name;
    using Members = AttributedList<QxMCluster, QxMClusterUsage>;
    Members& members = m->members();
    Members::Link* cur = nullptr;
    while (members.associations().next(cur)) {
        QxMCluster* r = Members::object(cur);
        // The member list can hold the own record, which must not appear among the remotes.
        if (!r || r == m) continue;
        const QxMClusterUsage* u = Members::attribute(cur);
        // One flag fills both numbers of the remote: 1 and 1 when usable, 0 and 0 when not or when
        // no usage is attached.
        const int usable = u && u->usable ? 1 : 0;
        remotes.push_back(Remote{r->name, usable, usable});
    }
    // Gives back the reference only after the last use of m and its members.
    m->rel_ref(nullptr);
    return true;
}
