// GetClusters and the -X forms of the commands.
#include "support/ClusterList.h"

#include <cstdlib>

#include "api/ClusterRoute.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "config/ClusterConfig.h"
#include "support/SupportMessages.h"

namespace {

void add_once(SimpleVector<string>& names, const string& name) {
    if (!names.find(name)) names.insert(name);
}

[[noreturn]] void usage_and_exit(void (*usage)()) {
    if (usage) usage();
    exit(1);
}

}  // namespace

bool ConfigMulticluster::multicluster() const { return config_ && config_->multicluster(); }

bool ConfigMulticluster::getMCluster(string& own, std::vector<Remote>& remotes) const {
    if (!multicluster()) return false;
    bool found = false;
    for (const string& n : config_->stanza_names(StanzaKind::Cluster)) {
        if (n == "default") continue;
        StanzaRef st = config_->find_stanza(n.c_str(), StanzaKind::Cluster);
        if (!st) continue;
        if (st->get_bool("local") && !found) {
            own = n;
            found = true;
            continue;
        }
        remotes.push_back(Remote{n, static_cast<int>(st->get_list("inbound_hosts").size()),
                                 static_cast<int>(st->get_list("outbound_hosts").size())});
    }
    if (!found) remotes.clear();
    return found;
}

void GetClusters(char*** cursor, const MulticlusterView* local, SimpleVector<string>& names) {
    if (!cursor || !*cursor) return;
    char** p = *cursor;
    for (; *p && (*p)[0] != '-'; ++p) {
        string word(*p);
        word.strip();
        if (word == "any") {
            dprintfx(D_ALWAYS, 0, kAnyIsReserved, "any");
            exit(1);
        }
        if (word == "all") {
            string own;
            std::vector<MulticlusterView::Remote> remotes;
            if (local && local->multicluster() && local->getMCluster(own, remotes)) {
                add_once(names, own);
                for (const MulticlusterView::Remote& r : remotes)
                    if (r.inbound_hosts > 0 && r.outbound_hosts > 0) add_once(names, r.name);
            }
            continue;
        }
        add_once(names, word);
    }
    *cursor = p;
}

const char* single_remote_cluster(const QxGetOpt& opt, void (*usage)()) {
    if (opt.listsize() == 0 || !opt.value()) {
        print_msg(cmdmsg::NoCluster, my_name());
        usage_and_exit(usage);
    }
    const char* v = opt.value();
    string word(v);
    word.strip();
    if (word == "all" || word == "any") {
        print_msg(cmdmsg::ReservedWord, my_name(), word.c_str());
        usage_and_exit(usage);
    }
    return v;
}

void cluster_list_option(char** words, const MulticlusterView* local, SimpleVector<string>& names,
                         void (*usage)()) {
    for (char** p = words; p && *p && (*p)[0] != '-'; ++p) {
        string word(*p);
        word.strip();
        if (word == "any") {
            print_msg(cmdmsg::ReservedWord, my_name(), "any");
            usage_and_exit(usage);
        }
    }
    string own;
    std::vector<MulticlusterView::Remote> remotes;
    if (!local || !local->multicluster() || !local->getMCluster(own, remotes)) {
        print_msg(cmdmsg::NoMulticluster, my_name());
        exit(1);
    }
    char** cursor = words;
    GetClusters(&cursor, local, names);
}

void set_cluster_route(const char* cluster) { setenv("QX_CLUSTER_LIST", cluster ? cluster : "", 1); }

bool clusters_configured(const SimpleVector<string>& names, const ClusterConfig* config) {
    bool all = true;
    for (int i = 0; i < names.size(); ++i) {
        if (route_for_cluster(config, names[i].c_str()).kind != ClusterRoute::Unknown) continue;
        print_msg(cmdmsg::UnknownCluster, my_name(), names[i].c_str());
        all = false;
    }
    return all;
}
