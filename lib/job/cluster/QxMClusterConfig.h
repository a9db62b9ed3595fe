// The multicluster configuration record: what one cluster stanza says, as a schedd answers it to qxstatus -C.
#pragma once

#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

class ClusterConfig;

// One cluster of the multicluster as the answering schedd's configuration
// describes it. Lists travel as one text, the names joined by blanks; an
// empty text stands for an empty list.
class QxMClusterConfig : public model::Routed<QxMClusterConfig, Context> {
public:
    enum Spec : int {
        kName = 3900, kInboundScheddPort, kLocal, kInboundHosts, kOutboundHosts, kIncludeUsers, kExcludeUsers,
        kIncludeGroups, kExcludeGroups, kIncludeClasses, kExcludeClasses, kSecureScheddPort, kSecurity,
        kSslCipherList, kAllowScaleAcrossJobs, kMainScaleAcrossCluster
    };

    int sub_type() const override { return QX_MCLUSTER_CONFIG; }
    const char* type_name() const override { return "QxMClusterConfig"; }
    static model::Fields<QxMClusterConfig> fields();

    // One record per cluster stanza other than "default", the own
    // cluster's first, then the configuration's order, each with one reference for the caller; empty
    // outside a multicluster.
    static std::vector<QxMClusterConfig*> from_config(const ClusterConfig& cfg);

    string name;
    int local = 0;
    int inbound_schedd_port = 0;
    int secure_schedd_port = 0;
    string security;
    string ssl_cipher_list;
    string inbound_hosts, outbound_hosts;
    string include_users, exclude_users, include_groups, exclude_groups, include_classes, exclude_classes;
    int main_scale_across_cluster = 0;
    int allow_scale_across_jobs = 0;
};
