// The QX_CLUSTER_LIST route: the named cluster's stanza and its central manager.
#include "api/ClusterRoute.h"

#include <cstdlib>
#include <cstring>

#include "config/ClusterConfig.h"

// Reads the cluster stanzas to find the local or main cluster and to decide where a request for a
// named cluster goes. current_cluster_route takes one name from the environment and hands it to
// route_for_cluster, which answers Local, Remote or Unknown. Both stanza searches return the first
// match in the order of stanza_names.
string local_cluster_name(const ClusterConfig* config) {
    if (config == nullptr || !config->multicluster()) return string();
    for (const string& n : config->stanza_names(StanzaKind::Cluster)) {
        if (n == "default") continue;
        StanzaRef st = config->find_stanza(n.c_str(), StanzaKind::Cluster);
        if (st && st->get_bool("local")) return n;
    }
    return string();
}

string main_scale_across_cluster(const ClusterConfig* config) {
    if (config == nullptr || !config->multicluster()) return string();
    for (const string& n : config->stanza_names(StanzaKind::Cluster)) {
        if (n == "default") continue;
        StanzaRef st = config->find_stanza(n.c_str(), StanzaKind::Cluster);
        if (st && st->get_bool("main_scale_across_cluster")) return n;
    }
    return string();
}

ClusterRoute route_for_cluster(const ClusterConfig* config, const char* cluster) {
    ClusterRoute r;
    string name(cluster ? cluster : "");
    name.strip();
    if (name.empty()) return r;
    // Set before the checks, so that an Unknown route still carries the name that failed.
    r.cluster = name;
    // "default" is the stanza every cluster inherits from, not a cluster.
    if (config == nullptr || !config->multicluster() || name == "default") {
        r.kind = ClusterRoute::Unknown;
        return r;
    }
    StanzaRef st = config->find_stanza(name.c_str(), StanzaKind::Cluster);
    if (!st) {
        r.kind = ClusterRoute::Unknown;
        return r;
    }
    // The kind is still the default Local here, and host stays empty.
    if (st->get_bool("local")) return r;
    r.host = st->get_string("central_manager");
    r.kind = r.host.empty() ? ClusterRoute::Unknown : ClusterRoute::Remote;
    return r;
}

ClusterRoute current_cluster_route(const ClusterConfig* config) {
    const char* v = std::getenv("QX_CLUSTER_LIST");
    if (v == nullptr) return {};
    string words(v);
    words.strip();
    // A blank inside the stripped text means several names: "a b" gives the default route, while "
    // a " routes to a.
    if (words.empty() || std::strpbrk(words.c_str(), " \t") != nullptr) return {};
    return route_for_cluster(config, words.c_str());
}
