// Which cluster a command's request goes to: the QX_CLUSTER_LIST route and the cluster stanzas it names.
#pragma once

#include "util/String.h"

class ClusterConfig;

// How the requests of a command are routed while QX_CLUSTER_LIST holds one
// cluster name: to that cluster's central manager, unless it is the local
// cluster. A list of several names (qxsubmit's) is where a job may go, not
// where the request goes, and routes nothing.
struct ClusterRoute {
    enum Kind { Local, Remote, Unknown };
    Kind kind = Local;
    string cluster;   // the name routed to; empty for Local without a route
    string host;      // Remote: the cluster's central manager
};

// The cluster of the multicluster that `config` marks as this one ("local =
// true" in its cluster stanza); empty outside a multicluster.
string local_cluster_name(const ClusterConfig* config);

// The cluster stanza marked `main_scale_across_cluster`: the main cluster
// of a scale-across multicluster; empty when none is (or outside one).
string main_scale_across_cluster(const ClusterConfig* config);

// Where a request for `cluster` goes under `config`: Local for the local
// cluster (or an empty name), Remote with its central manager for another
// configured cluster, Unknown for a name no cluster stanza holds, for a
// cluster stanza without a central manager, and for any name outside a
// multicluster.
ClusterRoute route_for_cluster(const ClusterConfig* config, const char* cluster);

// The route QX_CLUSTER_LIST gives now (Local when it is unset, empty or
// holds more than one name).
ClusterRoute current_cluster_route(const ClusterConfig* config);
