// ClusterInfo: where a multicluster job comes from and where it may go.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// Holds the origin, the route so far and the possible targets of a job that moves between
// clusters. It is plain data whose layout is given by fields(); a Job owns at most one and keeps a
// null pointer otherwise.
class ClusterInfo : public model::Routed<ClusterInfo, Context> {
public:
    // The ids count up from 77001 to 77015, so a name inserted in the middle shifts the id of
    // those after it.
    enum Spec : int {
        kSchedulingCluster = 77001, kSubmittingCluster, kSendingCluster, kRequestedCluster, kSubmittingUser,
        kOriginalJobId, kScheddName, kLocalOutboundSchedd, kMainCluster, kMetaclusterJob, kTransferCount,
        kScheddHistory, kOutboundSchedds, kRequestedClusters, kScaleAcrossClusters
    };

    int sub_type() const override { return QX_CLUSTER_INFO; }
    const char* type_name() const override { return "ClusterInfo"; }
    static model::Fields<ClusterInfo> fields();

    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string requested_cluster;
    string submitting_user;
    string original_job_id;
    string schedd_name;
    string local_outbound_schedd;
    string main_cluster;
    int metacluster_job = 0;
    int transfer_count = 0;
    // The four lists start out empty.
    Vector<string> schedd_history{0, 5};
    Vector<string> outbound_schedds{0, 5};
    Vector<string> requested_clusters{0, 5};
    Vector<string> scale_across_clusters{0, 5};
};
