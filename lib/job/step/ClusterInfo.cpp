// Cluster information of a job: field table.
#include "job/step/ClusterInfo.h"

// Gives the routing table for a job's multicluster information, pairing each member of ClusterInfo
// with its id and printable name.
model::Fields<ClusterInfo> ClusterInfo::fields() {
    using C = ClusterInfo;
    // A member added to the class is not covered by the table until it gets an entry here and an
    // id in Spec. Only transfer_count is bounded, with a minimum of 0; metacluster_job is a plain
    // int without a range, and the four name lists are entered like the single values.
    static const model::Field<C> k[] = {
        model::value<&C::scheduling_cluster>(kSchedulingCluster, "SchedulingCluster"),
        model::value<&C::submitting_cluster>(kSubmittingCluster, "SubmittingCluster"),
        model::value<&C::sending_cluster>(kSendingCluster, "SendingCluster"),
        model::value<&C::requested_cluster>(kRequestedCluster, "RequestedCluster"),
        model::value<&C::submitting_user>(kSubmittingUser, "SubmittingUser"),
        model::value<&C::original_job_id>(kOriginalJobId, "OriginalJobId"),
        model::value<&C::schedd_name>(kScheddName, "ScheddName"),
        model::value<&C::local_outbound_schedd>(kLocalOutboundSchedd, "LocalOutboundSchedd"),
        model::value<&C::main_cluster>(kMainCluster, "MainCluster"),
        model::value<&C::metacluster_job>(kMetaclusterJob, "MetaclusterJob"),
        model::value<&C::transfer_count, 0>(kTransferCount, "TransferCount"),
        model::value<&C::schedd_history>(kScheddHistory, "ScheddHistory"),
        model::value<&C::outbound_schedds>(kOutboundSchedds, "OutboundSchedds"),
        model::value<&C::requested_clusters>(kRequestedClusters, "RequestedClusters"),
        model::value<&C::scale_across_clusters>(kScaleAcrossClusters, "ScaleAcrossClusters"),
    };
    return k;
}
