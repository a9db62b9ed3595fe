// The multicluster configuration record and its making from the cluster stanzas.
#include "job/cluster/QxMClusterConfig.h"

#include <algorithm>

#include "config/ClusterConfig.h"
#include "config/Stanza.h"

// Describes the multicluster record's fields for the model layer and builds the records from the
// cluster stanzas. from_config walks the stanza names, turns each usable stanza into a newly
// allocated record, and flattens host lists to text through joined. The field table only describes
// members, so it plays no part in filling them from the configuration.
model::Fields<QxMClusterConfig> QxMClusterConfig::fields() {
    using C = QxMClusterConfig;
    // Static storage keeps the array in place after the function returns, since the result is
    // built from it.
    static const model::Field<C> k[] = {
        model::value<&C::name>(kName, "Name"),
        model::value<&C::inbound_schedd_port>(kInboundScheddPort, "InboundScheddPort"),
        model::value<&C::local>(kLocal, "Local"),
        model::value<&C::inbound_hosts>(kInboundHosts, "InboundHosts"),
        model::value<&C::outbound_hosts>(kOutboundHosts, "OutboundHosts"),
        model::value<&C::include_users>(kIncludeUsers, "IncludeUsers"),
        model::value<&C::exclude_users>(kExcludeUsers, "ExcludeUsers"),
        model::value<&C::include_groups>(kIncludeGroups, "IncludeGroups"),
        model::value<&C::exclude_groups>(kExcludeGroups, "ExcludeGroups"),
        model::value<&C::include_classes>(kIncludeClasses, "IncludeClasses"),
        model::value<&C::exclude_classes>(kExcludeClasses, "ExcludeClasses"),
        model::value<&C::secure_schedd_port>(kSecureScheddPort, "SecureScheddPort"),
        model::value<&C::security>(kSecurity, "MulticlusterSecurity"),
        model::value<&C::ssl_cipher_list>(kSslCipherList, "SslCipherList"),
        model::value<&C::allow_scale_across_jobs>(kAllowScaleAcrossJobs, "AllowScaleAcrossJobs"),
        model::value<&C::main_scale_across_cluster>(kMainScaleAcrossCluster, "MainScaleAcrossCluster"),
    };
    return k;
}

namespace {

// The blank depends on the text so far, not on the position: {"a", "b"} gives "a b", while an
// empty first name adds no leading blank.
string joined(const std::vector<string>& names) {
    string out;
    for (const string& n : names) {
        if (!out.empty()) out += " ";
        out += n;
    }
    return out;
}

}  // namespace

std::vector<QxMClusterConfig*> QxMClusterConfig::from_config(const ClusterConfig& cfg) {
    std::vector<QxMClusterConfig*> out;
    if (!cfg.multicluster()) return out;
    for (const string& n : cfg.stanza_names(StanzaKind::Cluster)) {
        if (n == "default") continue;
        StanzaRef st = cfg.get_stanza(n.c_str(), StanzaKind::Cluster, __PRETTY_FUNCTION__);
        // A name whose stanza cannot be obtained yields no record, so the result may be shorter
        // than the name list.
        if (!st) continue;
        auto* r = new QxMClusterConfig;
        // The reference is taken before the record is handed out; the vector holds plain pointers,
        // so the caller has to release each one.
        r->get_ref(__PRETTY_FUNCTION__);
        r->name = n;
        r->local = st->get_bool("local") ? 1 : 0;
        r->inbound_schedd_port = st->get_int("inbound_schedd_port");
        r->inbound_hosts = joined(st->get_list("inbound_hosts"));
        r->outbound_hosts = joined(st->get_list("outbound_hosts"));
        r->main_scale_across_cluster = st->get_bool("main_scale_across_cluster") ? 1 : 0;
        r->allow_scale_across_jobs = st->get_bool("allow_scale_across_jobs") ? 1 : 0;
        out.push_back(r);
    }
    // The own cluster's record first: a reader of a single record learns
    // which cluster answered.
    std::stable_partition(out.begin(), out.end(), [](const QxMClusterConfig* r) { return r->local != 0; });
    return out;
}
