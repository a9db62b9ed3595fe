// ScaleAcrossClusterResources: what each local cluster offered for a scale-across step in one scheduling pass.
#pragma once

#include <memory>
#include <vector>

#include "stream/Ref.h"

class MetaResourceAllocation;
class MetaResponseSchedulingAid;
class QxMCluster;

// One cluster's answers. Holds a reference on the cluster, on every
// allocation it lists and on the aid; the destructor gives them back.
class ClusterMetaResourceAllocations {
public:
    explicit ClusterMetaResourceAllocations(QxMCluster* cluster);
    ~ClusterMetaResourceAllocations();
    ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations&) = delete;
    ClusterMetaResourceAllocations& operator=(const ClusterMetaResourceAllocations&) = delete;

    // Files an offer for starting at its delta, in ascending order of the
    // delta; an offer for a delta already there replaces it.
    void saveReceived(MetaResourceAllocation* a);
    // Holds `a` (may be null) in slot i instead of what was there.
    void setSlot(int i, MetaResourceAllocation* a);
    // `n` empty slots.
    void resetSlots(int n);
    void setAid(MetaResponseSchedulingAid* aid);

    std::vector<MetaResourceAllocation*> receivedAllocations;
    std::vector<MetaResourceAllocation*> allocationsByDelta;
    Ref<QxMCluster> cluster;
    MetaResponseSchedulingAid* schedulingAid = nullptr;
};

// Per cluster, in order of first use, with the release and consume deltas
// of all asked clusters together (distinct, ascending). Dispatch thread of
// the main cluster only.
class ScaleAcrossClusterResources {
public:
    // The cluster's entry, made on first use (pointer equality).
    ClusterMetaResourceAllocations& entry(QxMCluster* cluster);
    ClusterMetaResourceAllocations* find(QxMCluster* cluster);
    void releaseEntries() { clusterAllocations.clear(); }
    // Files `a`, offered by `cluster` for its own start delta, under every
    // slot of `deltas` at which the cluster's free resources cannot differ:
    // no release of the cluster between the two starts and no consumption
    // between the two ends (start + duration).
    void projectMetaResourceAllocation(QxMCluster* cluster, MetaResourceAllocation* a, const std::vector<int>& deltas,
                                       long duration);

    std::vector<std::unique_ptr<ClusterMetaResourceAllocations>> clusterAllocations;
    std::vector<int> releaseDeltas;
    std::vector<int> consumeDeltas;
};
