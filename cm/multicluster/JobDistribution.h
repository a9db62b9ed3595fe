// Scale-across jobs travel: the main cluster hands a job to the local clusters, a local one reports a copy arrived.
#pragma once

#include "stream/Vector.h"
#include "util/String.h"

class QxMCluster;
class cmJob;
class cmStep;

namespace multicluster {

// Main cluster: orders the job's schedd to send the job to the clusters it
// asked for that can take it now, notes them SENT in the first step's
// arrival table and arms the step's timer. Clusters passed over get a line
// in the step's distribution message. Caller holds no scale-across lock.
void distribute_job(cmJob* job);
// One cluster's decision. Caller holds the step's scale-across lock for write.
void insert_sending_list(cmStep* step, QxMCluster* cluster, Vector<string>& names);
// Main cluster, at the start of each dispatch cycle: every idle
// scale-across step not on hold that has a cluster still NOT_SENT is
// distributed again (a refused order, a cluster that was down). Caller
// holds no lock.
void distribute_pending();
// Local cluster: tells the main cluster's negotiator the step is here (172).
void distributed_step_arrived(const string& step_id);

}  // namespace multicluster
