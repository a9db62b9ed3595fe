// ScaleAcrossTopDogSearchSpace: the probe of the scale-across top-dog search over the local clusters' release times.
#pragma once

#include <memory>
#include <vector>

#include "stream/ContextList.h"
#include "util/NSearch.h"

class Hard;
class MetaOrderScheduleMaxSubStep;
class MetaResourceAllocation;
class QxMCluster;
class ScaleAcrossClusterResources;
class cmStep;

// Lives on the stack of one search; owns the kept solution. Candidates are
// indexes into the resources' release deltas.
class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
public:
    ScaleAcrossTopDogSearchSpace(Hard& hard, cmStep* step, const std::vector<QxMCluster*>& clusters,
                                 ScaleAcrossClusterResources& resources, int probe_space);
    ~ScaleAcrossTopDogSearchSpace() override;

    // The position of the lowest candidate that has a solution, or -1: the
    // main cluster's global check first, then the locals' offers for the
    // times not known yet, then the division.
    int lowestCandidate(const std::vector<int>& candidates) override;
    // The start deltas to ask `cluster` about for the passing candidates
    // (-1: failed on the main cluster); each asked delta's slots get a
    // placeholder so that no later proposal asks about the same interval.
    void computeProposedStartTimeDeltas(const std::vector<int>& passing, MetaOrderScheduleMaxSubStep* order,
                                        QxMCluster* cluster);

    cmStep* step;
    std::vector<QxMCluster*> clusters;
    int bestDelta = 1000000000;
    std::unique_ptr<ContextList<MetaResourceAllocation>> solution;
    int probeSpace;
    Hard& scheduler;

private:
    ScaleAcrossClusterResources& resources_;
    long duration_;
};
