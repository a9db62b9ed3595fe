// qxstatus's views of the cluster rather than its machines: the multicluster configuration of -C, the floating resources of -F.
#pragma once

#include <vector>

#include "util/String.h"

class ClusterConfig;
class MulticlusterView;
struct MachineStatusCluster;

// The schedds -C asks when no host is named. The local form lists the
// cluster's outbound schedds and answers 1 when this machine runs a schedd
// the list does not hold (the caller then asks this machine's too); the
// remote form lists the cluster's inbound schedds. Both read the cluster
// stanza of `cluster` in `config`.
int getLocalOutboundScheddList(const string& cluster, std::vector<string>& list, const ClusterConfig* config);
void getRemoteInboundScheddList(const string& cluster, std::vector<string>& list, const ClusterConfig* config);

// The multicluster configuration listing: each named host's schedd in turn
// (`hosts` null-terminated, or null), else the first schedd of the
// cluster's list that answers. `pass_cluster` is the cluster a -X pass
// names ("" otherwise). May set the exit status to 1.
void ProcessClusterInfo(char** hosts, const string& pass_cluster, const MulticlusterView* local,
                        const ClusterConfig* config);

// The floating resources listing: one row per resource of the pass's
// cluster record, by name, with its available and total amounts. May set
// the exit status to 1.
void ProcessClusterResourceInfo(const MachineStatusCluster& cluster);
