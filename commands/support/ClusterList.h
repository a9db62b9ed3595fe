// Cluster lists of -X: the names "all" stands for, reserved words and the QX_CLUSTER_LIST passes.
#pragma once

#include <vector>

#include "util/SimpleVector.h"
#include "util/String.h"

class ClusterConfig;
class QxGetOpt;

// What the commands read of the local cluster's multicluster configuration.
// The model's cluster object answers through an implementation of this; the
// implementation takes and gives back the multicluster record's reference
// inside getMCluster.
class MulticlusterView {
public:
    // One member cluster of the multicluster, with the sizes of the two host
    // lists of its usage record (its inbound and outbound schedds).
    struct Remote {
        string name;
        int inbound_hosts = 0;
        int outbound_hosts = 0;
    };

    virtual ~MulticlusterView() = default;
    // The multicluster switch of the local cluster.
    virtual bool multicluster() const = 0;
    // The multicluster record: its own cluster name and its member clusters
    // in list order. False when the local cluster has no such record.
    virtual bool getMCluster(string& own, std::vector<Remote>& remotes) const = 0;
};

// The local cluster as -X sees it from the configuration: multicluster
// when the configuration names member clusters; its record is the cluster
// stanza marked local, its members the other cluster stanzas with the
// sizes of their inbound and outbound host lists.
class ConfigMulticluster : public MulticlusterView {
public:
    explicit ConfigMulticluster(const ClusterConfig* c) : config_(c) {}
    bool multicluster() const override;
    bool getMCluster(string& own, std::vector<Remote>& remotes) const override;

private:
    const ClusterConfig* config_;
};

// Adds to `names`, in order and each once, the words from the cursor up to
// the next word that begins with "-", blanks stripped, moving the cursor.
// "all" stands for the multicluster's own name and every member cluster
// whose usage record has hosts in both lists (nothing without a
// multicluster). "any" prints its refusal and ends the process with status 1.
void GetClusters(char*** cursor, const MulticlusterView* local, SimpleVector<string>& names);

// -X naming one remote cluster (qxcancel, qxhold, qxprio): the cluster, or,
// after 2512-284 for a missing value or the reserved-word message for "all"
// and "any", the usage line and exit 1.
const char* single_remote_cluster(const QxGetOpt& opt, void (*usage)());

// -X with a list of clusters (qxmodify): "any" is refused, then a local
// cluster outside a multicluster prints "No multicluster environment found."
// and exits 1; otherwise GetClusters fills `names`.
void cluster_list_option(char** words, const MulticlusterView* local, SimpleVector<string>& names,
                         void (*usage)());

// Routes the requests that follow to `cluster` through QX_CLUSTER_LIST;
// null or "" routes them back to the local cluster (the variable empty).
void set_cluster_route(const char* cluster);

// Every name of `names` that no cluster stanza of `config` holds gets
// "The cluster %s is not configured in this multicluster."; false when one
// did (the caller ends with status 1, nothing sent).
bool clusters_configured(const SimpleVector<string>& names, const ClusterConfig* config);
