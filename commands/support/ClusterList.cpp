// GetClusters and the -X forms of the commands.
#include "support/ClusterList.h"

#include <cstdlib>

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
