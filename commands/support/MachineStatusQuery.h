// qxstatus's queries: the cluster record and the machines from the central manager, and the local multicluster.
#pragma once

#include <memory>

#include "support/ClusterList.h"
#include "support/MachineStatusDriver.h"

class ClusterConfig;
class QxQuery;
class QxQueryMachines;

// The central manager's answers through the command-side query interface.
// The cluster record's values come from the record itself; the machine list,
// the submit-only machines, the SCHEDULE_BY_RESOURCES names and the Torrix
// switches of the local cluster from the configuration. Of a -X cluster the
// machine list and its submit-only machines come from its record; its
// other values are not known to a command.
class MachineStatusQuery : public MachineStatusSource {
public:
    // `machines` is the run's machine query (owned by the caller);
    // `config` the process's configuration.
    MachineStatusQuery(QxQueryMachines* machines, const ClusterConfig* config);
    ~MachineStatusQuery() override;

    int cluster(MachineStatusCluster& out, int* err) override;
    int set_request(int flags, char** hosts, int filter) override;
    QxMachine* first(int* count, int* err) override;
    QxMachine* next() override;
    void report_error() override;
    string cm_host_name() const override;
    void cluster_info(char** hosts, const string& pass_cluster) override;

private:
    // The negotiator of the pass: the central manager of the cluster that
    // QX_CLUSTER_LIST names (its cluster stanza's), "" for the local one.
    // False when that cluster names none.
    bool route(string& host) const;

    QxQueryMachines* machines_;
    const ClusterConfig* config_;
    QxQuery* cluster_ = nullptr;
};

// The local cluster's multicluster as -X reads it: the process's cluster
// object and its multicluster record, else (a command installs no cluster
// object) the cluster stanzas of `config`: the one marked local and the
// others with the sizes of their inbound and outbound host lists.
class ModelMulticluster : public MulticlusterView {
public:
    explicit ModelMulticluster(const ClusterConfig* config = nullptr) : config_(config) {}
    bool multicluster() const override;
    bool getMCluster(string& own, std::vector<Remote>& remotes) const override;

private:
    const ClusterConfig* config_;
};
