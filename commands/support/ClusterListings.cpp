// qxstatus -C: the multicluster configuration records that the schedds answer, one attribute a line; -F: the cluster's floating resources.
#include "support/ClusterListings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/CommandGlobals.h"
#include "api/QxQuery.h"
#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "job/cluster/QxMClusterConfig.h"
#include "log/Printer.h"
#include "support/ClusterList.h"
#include "support/ClusterListingMessages.h"
#include "support/CommandChecks.h"
#include "support/MachineStatusRecords.h"
#include "support/MachineStatusTables.h"
#include "support/QxstatusMessages.h"
#include "support/SupportMessages.h"
#include "support/TablePrint.h"

namespace {

std::vector<string> hosts_of(const string& cluster, const char* field, const ClusterConfig* config) {
    if (!config) return {};
    StanzaRef st = config->find_stanza(cluster.c_str(), StanzaKind::Cluster);
    return st ? st->get_list(field) : std::vector<string>{};
}

const char* truth(int v) { return v ? "True" : "False"; }

// A text value; false when the record has none (an empty text is none: an
// empty list travels as one).
bool text_of(Element* r, int spec, string& out) {
    char* t = nullptr;
    if (qx_get_data(r, spec, &t) != 0 || !t) return false;
    out = t;
    free(t);
    return !out.empty();
}

void print_record(Element* r) {
    string t;
    int v = 0;
    if (text_of(r, QxMClusterConfig::kName, t)) print_msg(clmsg::TypeCluster, t.c_str());
    if (qx_get_data(r, QxMClusterConfig::kLocal, &v) == 0) print_msg(clmsg::Local, truth(v));
    if (qx_get_data(r, QxMClusterConfig::kInboundScheddPort, &v) == 0) print_msg(clmsg::InboundScheddPort, v);
    if (qx_get_data(r, QxMClusterConfig::kSecureScheddPort, &v) == 0) print_msg(clmsg::SecureScheddPort, v);
    // These two are shown even when empty.
    for (auto [spec, m] : {std::pair{QxMClusterConfig::kSecurity, &clmsg::Security},
                           std::pair{QxMClusterConfig::kSslCipherList, &clmsg::SslCipherList}}) {
        char* s = nullptr;
        if (qx_get_data(r, spec, &s) != 0) continue;
        print_msg(*m, s ? s : "");
        free(s);
    }
    const std::pair<int, const CatalogMessage*> lists[] = {
        {QxMClusterConfig::kInboundHosts, &clmsg::InboundHosts},
        {QxMClusterConfig::kOutboundHosts, &clmsg::OutboundHosts},
        {QxMClusterConfig::kIncludeUsers, &clmsg::IncludeUsers},
        {QxMClusterConfig::kExcludeUsers, &clmsg::ExcludeUsers},
        {QxMClusterConfig::kIncludeGroups, &clmsg::IncludeGroups},
        {QxMClusterConfig::kExcludeGroups, &clmsg::ExcludeGroups},
        {QxMClusterConfig::kIncludeClasses, &clmsg::IncludeClasses},
        {QxMClusterConfig::kExcludeClasses, &clmsg::ExcludeClasses},
    };
    for (const auto& [spec, m] : lists)
        if (text_of(r, spec, t)) print_msg(*m, t.c_str());
    if (qx_get_data(r, QxMClusterConfig::kMainScaleAcrossCluster, &v) == 0) print_msg(clmsg::MainScaleAcross, truth(v));
    if (qx_get_data(r, QxMClusterConfig::kAllowScaleAcrossJobs, &v) == 0) print_msg(clmsg::AllowScaleAcross, truth(v));
}

}  // namespace

int getLocalOutboundScheddList(const string& cluster, std::vector<string>& list, const ClusterConfig* config) {
    list = hosts_of(cluster, "outbound_hosts", config);
    if (!config) return 0;
    const string me = DaemonSettings::from_config(*config).local_machine;
    if (me.empty() || std::find(list.begin(), list.end(), me) != list.end()) return 0;
    StanzaRef st = config->find_stanza(me.c_str(), StanzaKind::Machine);
    return st && st->get_bool("schedd_runs_here") ? 1 : 0;
}

void getRemoteInboundScheddList(const string& cluster, std::vector<string>& list, const ClusterConfig* config) {
    list = hosts_of(cluster, "inbound_hosts", config);
}

void ProcessClusterInfo(char** hosts, const string& pass_cluster, const MulticlusterView* local,
                        const ClusterConfig* config) {
    string own;
    std::vector<MulticlusterView::Remote> remotes;
    if (!local || !local->multicluster() || !local->getMCluster(own, remotes)) {
        print_msg(cmdmsg::NoMulticluster, my_name());
        return;
    }
    const string cluster = pass_cluster.empty() ? own : pass_cluster;
    QxQuery* query = qx_query(QX_QUERY_MCLUSTER);
    if (!query) InternalErrors();

    const bool host_mode = hosts && hosts[0];
    std::vector<string> ask;
    if (host_mode) {
        for (char** h = hosts; *h; ++h) ask.emplace_back(*h);
    } else if (pass_cluster.empty()) {
        if (getLocalOutboundScheddList(cluster, ask, config) && config)
            ask.push_back(DaemonSettings::from_config(*config).local_machine);
    } else {
        getRemoteInboundScheddList(cluster, ask, config);
    }
    if (ask.empty()) {
        print_msg(clmsg::NoScheddHost, my_name(), cluster.c_str());
        qx_deallocate(query);
        return;
    }

    for (const string& host : ask) {
        print_msg(clmsg::SendingRequest, my_name(), host.c_str(), cluster.c_str());
        qx_free_objs(query);
        if (qx_set_request(query, QX_QUERY_ALL, nullptr, 0) != 0) InternalErrors();
        int count = 0, err = 0;
        Element* r = qx_get_objs(query, QX_SCHEDD, const_cast<char*>(host.c_str()), &count, &err);
        if (!r && err < 0 && err != QX_QUERY_NO_OBJECTS) {
            print_msg(clmsg::UnableToRetrieve, my_name(), host.c_str(), cluster.c_str());
            set_rc(1);
            qx_error(nullptr, 1);
            continue;
        }
        if (!r || count <= 0) {
            print_msg(cmdmsg::NoMulticluster, my_name());
            qx_error(nullptr, 1);
            if (!host_mode) break;
            continue;
        }
        if (!pass_cluster.empty()) {
            string name;
            int is_local = 0;
            char* t = nullptr;
            if (qx_get_data(r, QxMClusterConfig::kName, &t) == 0 && t) {
                name = t;
                free(t);
            }
            qx_get_data(r, QxMClusterConfig::kLocal, &is_local);
            if (is_local && name != pass_cluster) {
                print_msg(clmsg::OtherCluster, my_name(), host.c_str(), name.c_str(), pass_cluster.c_str());
                if (!host_mode) break;
                continue;
            }
        }
        for (; r; r = qx_next_obj(query)) {
            print_record(r);
            NewLine();
        }
        qx_free_objs(query);
        if (!host_mode) break;
    }
    qx_deallocate(query);
}

namespace {

struct ClusterRes {
    string name;
    uint64_t total;
    uint64_t available;
};

// The name as the table shows it: unmarked when SCHEDULE_BY_RESOURCES names
// it, else with "*"; without -W cut so that it fits the 30 columns.
string shown_name(const string& name, bool* unlisted) {
    bool listed = false;
    for (int i = 0; i < qxs.schedule_by_resources_list.size(); ++i)
        if (CmpNoCase(qxs.schedule_by_resources_list[i], name) == 0) listed = true;
    if (listed) return !qxs.W_option && name.length() > 30 ? name.substr(0, 29) + "-" : name;
    *unlisted = true;
    return !qxs.W_option && name.length() > 29 ? name.substr(0, 28) + "-*" : name + "*";
}

void print_cells(const char* a, const char* b, const char* c) {
    string x, y, z;
    print_with_width(x, &dispRecs[kColFloating], a, 0);
    print_with_width(y, &dispRecs[kColFAvailable], b, 0);
    print_with_width(z, &dispRecs[kColFTotal], c, 0);
    print_line((x + " " + y + " " + z).c_str());
}

}  // namespace

void ProcessClusterResourceInfo(const MachineStatusCluster& cluster) {
    qxs.schedule_by_resources_list.clear();
    for (const string& s : cluster.schedule_by_resources) qxs.schedule_by_resources_list.insert(s);
    if (cluster.floating_unreadable) {
        print_msg(qxsmsg::BadData, my_name());
        set_rc(1);
        return;
    }
    if (cluster.floating.empty()) {
        print_msg(clmsg::NoFloating, my_name());
        return;
    }
    std::vector<ClusterRes> rows;
    bool unlisted = false;
    for (const MachineStatusCluster::Floating& f : cluster.floating) {
        rows.push_back({shown_name(f.name, &unlisted), f.total, f.available});
        if (static_cast<int64_t>(f.total) > 10000000000000LL) qxs.F_resource_larger = 1;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ClusterRes& a, const ClusterRes& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    init_default_disp_recs();
    if (qxs.W_option)
        for (const ClusterRes& r : rows) resize_disp_rec(&dispRecs[kColFloating], r.name.c_str());
    const int columns[] = {kColFloating, kColFAvailable, kColFTotal};
    for (int c : columns) resize_disp_rec(&dispRecs[c], disp_rec_header(&dispRecs[c]));
    print_cells(disp_rec_header(&dispRecs[kColFloating]), disp_rec_header(&dispRecs[kColFAvailable]),
                disp_rec_header(&dispRecs[kColFTotal]));
    const char* piece = qxsmsg::SeparatorPiece.text;
    if (Printer* p = Printer::defPrinter())
        if (const char* t = p->catalog_text(qxsmsg::SeparatorPiece.set, qxsmsg::SeparatorPiece.number)) piece = t;
    string sep[3];
    for (int i = 0; i < 3; ++i) print_separator(sep[i], &dispRecs[columns[i]], piece);
    print_line((sep[0] + " " + sep[1] + " " + sep[2]).c_str());
    for (const ClusterRes& r : rows)
        print_cells(r.name.c_str(), string::format("%llu", static_cast<unsigned long long>(r.available)).c_str(),
                    string::format("%llu", static_cast<unsigned long long>(r.total)).c_str());
    if (unlisted) {
        NewLine();
        print_msg(qxsmsg::NoteNotByResources);
    }
}
