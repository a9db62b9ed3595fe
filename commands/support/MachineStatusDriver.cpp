// qxstatus's driver: the option pass with its one-sided incompatibilities, then one pass per cluster.
#include "support/MachineStatusDriver.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "job/machine/QxMachine.h"
#include "support/ClusterList.h"
#include "support/ClusterListingMessages.h"
#include "support/ClusterListings.h"
#include "support/CommandChecks.h"
#include "support/MachineStatusLong.h"
#include "support/MachineStatusSummary.h"
#include "support/QxstatusMessages.h"
#include "support/SupportMessages.h"

// Turns the qxstatus command line into a QxstatusOptions and then prints one listing for each
// cluster pass. qxstatus_parse_options comes first, and qxstatus_run is for the case where it
// returned -1. A pass sets the cluster route, fetches the cluster record from the
// MachineStatusSource, then selects the machines, copies them into display records and hands those
// to the display functions. Settings those functions share travel in the global qxs, and failures
// are gathered through set_rc until the end. The options object owns both host lists and frees
// them here, which is why it cannot be copied.
QxstatusOptions::~QxstatusOptions() {
    free_list(hosts);
    free_list(raw_hosts);
}

void qxstatus_usage() { print_msg(qxsmsg::Usage, my_name()); }

void qxstatus_extended_usage() { print_msg(qxsmsg::Help, my_name()); }

namespace {

// The options that refuse earlier ones, with the list their message names;
// exactly the options of the list are checked.
struct Conflict {
    // The option being read now; the table has one row for each such letter.
    char option;
    // Must name the same options as the shown text. This string decides the refusal and the other
    // one is only printed, so a change to one needs the same change in the other.
    const char* checked;   // letters
    const char* shown;     // the message's %3$s
};
// A row looks only at options read earlier, so order on the command line matters. With -M -R, the
// R row contains M and the command is refused; with -R -M, the M row has no R, so both pass and
// the later one sets the listing kind.
const Conflict kConflicts[] = {
    {'l', "BCFMPRfra", "-B, -C, -F, -M, -P, -R, -f, -r, -a"},
    {'a', "lBCFMPRbfr", "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'R', "BCFMPabflr", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "BCFPabflr", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "BCMPRabflr", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'f', "BCFMPRablr", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "BCFMPRbfla", "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a"},
    {'C', "BFMPRbfl", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "BCFMPRafhr", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "CFMPRabfhlr", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "BCFMRabfhlr", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

// No cluster here has a Torrix configuration.
constexpr const char* kTorrixOnly = "bBP";

int usage_exit() {
    qxstatus_usage();
    return 1;
}

// 1 after the refusal when an option of the list was read before.
int conflicts(char option, const bool* seen) {
    for (const Conflict& c : kConflicts) {
        if (c.option != option) continue;
        // Stops at the first hit, so one message is printed however many earlier options clash.
        for (const char* p = c.checked; *p; ++p)
            if (seen[static_cast<unsigned char>(*p)]) {
                const char name[3] = {'-', option, 0};
                print_msg(qxsmsg::Incompatible, my_name(), name, c.shown);
                return 1;
            }
    }
    return 0;
}

// The current option's words, freed with the scope.
using Words = std::unique_ptr<char*[], void (*)(char**)>;
// Takes ownership of the list that opt.list() returns, so each early return in the option pass
// frees it. A null list ends in OutOfMemory; unique_ptr does not call its deleter for null.
Words words_of(const QxGetOpt& opt) {
    Words words(opt.list(), free_list);
    if (!words) OutOfMemory();
    return words;
}

// Replaces rather than extends: the hosts of a later option drop those of an earlier one. Both
// forms are built from the same words because whether -X is present is known only when all options
// have been read.
void replace_hosts(QxstatusOptions& o, char** words) {
    free_list(o.hosts);
    free_list(o.raw_hosts);
    char** c = words;
    o.hosts = GetHosts(&c, 1);
    // GetHosts receives the address of the cursor and may move it, so the second call starts again
    // from the first word.
    c = words;
    o.raw_hosts = GetHosts(&c, 0);
    if (!o.hosts || !o.raw_hosts) OutOfMemory();
}

}  // namespace

// A refusal returns at once and leaves in o whatever earlier options had stored. The status is 1
// for refusals, but 0 for -X outside a multicluster.
int qxstatus_parse_options(int argc, char** argv, const MulticlusterView* local, QxstatusOptions& o) {
    QxGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    bool seen[256] = {};
    bool plain_hosts = false;
    int letter;
    while (opt.next(&letter) != -1) {
        const char l = static_cast<char>(letter);
        // strchr also finds the terminating null, so without the test for 0 a zero letter would
        // count as a listed option.
        if (l != 0 && strchr("laRMFfrCbBPh", l)) {
            if (conflicts(l, seen)) return usage_exit();
            // Comes after the conflict check, so -a -b gets the incompatibility message and the
            // usage line, while -b alone gets only this message.
            if (strchr(kTorrixOnly, l)) {
                const char name[3] = {'-', l, 0};
                print_msg(qxsmsg::NeedsTorrix, my_name(), name);
                return 1;
            }
            // Set after the check, and no row contains its own letter, so a repeated option such
            // as -l -l passes.
            seen[static_cast<unsigned char>(l)] = true;
        }
        switch (l) {
        case 'D': qxs.Cmd_Debug = 1; break;
        case 'W': qxs.W_option = 1; break;
        case 'l': o.kind = kListLong; break;
        case 'C': o.cluster_info = true; break;
        case 'a': o.kind = kListAdapters; break;
        case 'R': o.kind = kListResources; break;
        case 'M': o.kind = kListMcms; break;
        case 'F': o.kind = kListFloating; break;
        case 'f':
        case 'r': {
            o.kind = l == 'f' ? kListFields : kListRaw;
            Words words = words_of(opt);
            char** cursor = words.get();
            // Starts again from zero, so a repeated -f or -r replaces the earlier categories
            // instead of adding to them.
            o.code_count = 0;
            const int rc = GetUserFormatList(&cursor, o.codes, &o.code_count, kMaxCategories, qxstatus_category);
            // Tested before rc, so a list that yields no category gets its own message; a negative
            // rc with some categories already stored prints just the usage line here.
            if (o.code_count == 0) {
                print_msg(cmdmsg::BadCategory, my_name());
                return usage_exit();
            }
            if (rc < 0) return usage_exit();
            break;
        }
        case 'h': {
            Words words = words_of(opt);
            // -h without names leaves the host lists as they are. If none were given before, they
            // stay null and all machines are selected.
            if (words[0]) replace_hosts(o, words.get());
            break;
        }
        case '@': {
            // Plain names after -h are ignored, even when -h had none of its own. Without -h, a
            // second group of plain names is a usage error.
            if (seen[static_cast<unsigned char>('h')]) break;
            if (plain_hosts) return usage_exit();
            Words words = words_of(opt);
            replace_hosts(o, words.get());
            plain_hosts = true;
            break;
        }
        case 'X': {
            Words words = words_of(opt);
            char** cursor = words.get();
            GetClusters(&cursor, local, o.clusters);
            if (!local || !local->multicluster()) {
                print_msg(cmdmsg::NoMulticluster, my_name());
                return 0;
            }
            o.X = true;
            break;
        }
        default:
            return usage_exit();
        }
    }
    // Done after the loop because -h may follow -X. From here on hosts holds the names as typed;
    // both lists still belong to o, so the destructor frees each once.
    if (o.X) {
        // Names of a remote cluster are not completed by the local configuration.
        std::swap(o.hosts, o.raw_hosts);
    }
    string own;
    std::vector<MulticlusterView::Remote> remotes;
    // own is used only when getMCluster succeeds; otherwise local_cluster stays empty. The remotes
    // are fetched because the call returns them together with the name.
    if (local && local->multicluster() && local->getMCluster(own, remotes)) o.local_cluster = own;
    return -1;
}

namespace {

using ShortRecords = std::vector<MACH_STATUS_SHORT*>;

void free_records(ShortRecords& records) {
    for (MACH_STATUS_SHORT* r : records) {
        FreeMachStatusShort(r);
        delete r;
    }
    records.clear();
}

// A null pointer and an empty string both count as no text. The member pointer lets one loop serve
// the resource and the MCM check.
bool any_text(const ShortRecords& records, char* MACH_STATUS_SHORT::*field) {
    for (const MACH_STATUS_SHORT* r : records)
        if (r->*field && (r->*field)[0]) return true;
    return false;
}

// The footnotes of the resource listing.
void resource_footnotes() {
    bool first = true;
    auto note = [&](int flag, const CatalogMessage& m) {
        if (!flag) return;
        // The blank line is printed before the first note that applies, so a listing without notes
        // gets no stray line.
        if (first) NewLine();
        first = false;
        print_msg(m);
    };
    note(qxs.schedule_by_resources_flag1, qxsmsg::NoteNotByResources);
    note(qxs.resources_from_startd, qxsmsg::NoteFromStartd);
    note(qxs.resource_generated, qxsmsg::NoteGenerated);
    note(qxs.some_startd_is_down, qxsmsg::NoteStartdDown);
}

void print_table(int kind, const QxstatusOptions& o, ShortRecords& records) {
    MACH_STATUS_SHORT** r = records.data();
    const int n = static_cast<int>(records.size());
    // The display functions take int*. They must leave the codes unchanged, because every cluster
    // pass uses the same array.
    int* codes = const_cast<int*>(o.codes);
    switch (kind) {
    case kListStandard:
        Set_ShortFormat_Flags(r, n);
        init_default_disp_recs();
        // With -W all records are measured before the header, since the header is printed ahead of
        // the first row and could not be adjusted afterwards.
        if (qxs.W_option)
            for (MACH_STATUS_SHORT* x : records) DisplayShortFormat(kModeMeasure, x);
        DisplayShortFormat(kModeHeader, nullptr);
        for (MACH_STATUS_SHORT* x : records) DisplayShortFormat(kModeRow, x);
        break;
    case kListFields:
        Set_F_FORMAT_Flags(r, n);
        init_default_disp_recs();
        if (qxs.W_option)
            for (MACH_STATUS_SHORT* x : records) DisplayUser_F_Format(kModeMeasure, codes, o.code_count, x);
        DisplayUser_F_Format(kModeHeader, codes, o.code_count, nullptr);
        for (MACH_STATUS_SHORT* x : records) DisplayUser_F_Format(kModeRow, codes, o.code_count, x);
        break;
    case kListRaw:
        DisplayUser_R_Format(codes, o.code_count, nullptr);
        for (MACH_STATUS_SHORT* x : records) DisplayUser_R_Format(codes, o.code_count, x);
        break;
    case kListResources:
        if (!any_text(records, &MACH_STATUS_SHORT::consumable_resources)) {
            print_msg(qxsmsg::NotConfiguredFor, my_name(), "consumable resources");
            break;
        }
        init_default_disp_recs();
        if (qxs.W_option)
            for (MACH_STATUS_SHORT* x : records) DisplayMachineResourceFormat(kModeMeasure, x);
        DisplayMachineResourceFormat(kModeHeader, nullptr);
        DisplayMachineResourceFormat(kModeSecondHeader, nullptr);
        for (MACH_STATUS_SHORT* x : records) {
            // Recorded while the rows are printed; resource_footnotes reads it after the switch,
            // so the notes must stay last.
            if (!x->startd_avail) qxs.some_startd_is_down = 1;
            DisplayMachineResourceFormat(kModeRow, x);
        }
        break;
    case kListMcms:
        if (!any_text(records, &MACH_STATUS_SHORT::mcms)) {
            print_msg(qxsmsg::NotConfiguredFor, my_name(), "MCMs");
            break;
        }
        DisplayMCMFormat(nullptr);
        for (MACH_STATUS_SHORT* x : records) DisplayMCMFormat(x);
        break;
    default:
        break;
    }
    if (kind == kListResources) resource_footnotes();
}

// A failed query: 2512-716, 2512-304 or 2512-301; the status becomes 1.
void query_failed(int err, bool remote_pass, const string& cluster, const char* host, MachineStatusSource& src) {
    // A refused authorization is tested first and gets the same message for local and remote
    // clusters.
    if (err == QX_QUERY_NOT_AUTHORIZED)
        print_msg(qxsmsg::NotAuthorized, my_name(), my_name());
    else if (remote_pass)
        print_msg(qxsmsg::ReceiveErrorCluster, my_name(), "Quorx_negotiator", cluster.c_str());
    else
        print_msg(qxsmsg::ReceiveError, my_name(), "Quorx_negotiator", host);
    set_rc(1);
    src.report_error();
}

// The machine listing of one pass, after its cluster record.
void machine_listing(const QxstatusOptions& o, MachineStatusSource& src, const MachineStatusCluster& cl,
                     const string& current) {
    const int kind = o.kind;
    // These three kinds ask for full records (filter 0); the others ask for the short form (filter
    // 1).
    const bool full = kind == kListLong || kind == kListAdapters || kind == kListResources;
    // Emptied on each pass so that names from the previous cluster do not stay in this listing.
    qxs.schedule_by_resources_list.clear();
    // The summary counts the whole cluster, so it is left out when hosts were selected.
    const bool with_summary = (kind == kListStandard || kind == kListFields) && !o.hosts;
    MachineSummary summary;
    ArchSummary arch;
    Vector<string> unsummarised(0, 5);
    if (with_summary) summary = CreateMachStatusSummary(cl);
    if (full)
        for (const string& s : cl.schedule_by_resources) qxs.schedule_by_resources_list.insert(s);

    const int rc = o.hosts ? src.set_request(QX_QUERY_HOSTS, o.hosts, full ? 0 : 1)
                           : src.set_request(QX_QUERY_ALL, nullptr, full ? 0 : 1);
    if (rc < 0) {
        if (qxs.Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, 0, "QxQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    QxMachine* m = src.first(&count, &err);
    // QX_QUERY_NO_OBJECTS is an answer, not a failure: it falls through to the message below and
    // leaves the exit status alone.
    if (!m && err < 0 && err != QX_QUERY_NO_OBJECTS) {
        query_failed(err, false, current, qxs.activeCM.c_str(), src);
        return;
    }
    if (!m || count <= 0) {
        print_msg(qxsmsg::NoMachineStatus, my_name());
        return;
    }

    if (kind == kListLong || kind == kListAdapters) {
        // One zeroed record of each kind serves the whole loop. Both are freed afterwards, though
        // only the one for the chosen kind was filled.
        MACH_STATUS_LONG lr{};
        ADAPTER_STATUS_LONG ar{};
        for (int i = 0; i < count && m; ++i, m = src.next()) {
            if (kind == kListLong) {
                DisplayLongFormat(nullptr);
                CreateMachStatusLong(m, &lr, current, cl);
                DisplayLongFormat(&lr);
            } else {
                DisplayAdapterLongFormat(nullptr);
                CreateAdapterStatusLong(m, &ar);
                DisplayAdapterLongFormat(&ar);
            }
        }
        FreeMachStatusLong(&lr);
        FreeAdapterStatusLong(&ar);
        return;
    }

    // The rows are collected first because sorting and the column flags need the full set before
    // anything is printed.
    ShortRecords records;
    records.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count && m; ++i, m = src.next()) {
        auto* r = new MACH_STATUS_SHORT{};
        records.push_back(r);
        CreateMachStatusShort(m, r, current);
        if (with_summary) {
            UpdateMachStatusSummary(r, summary, unsummarised);
            if (AppendToArchOpsysSummary(m, arch) != 0) {
                if (qxs.Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, 0, "Error encountered in creating qxstatus summary table. Exiting\n");
                InternalErrors();
            }
        }
    }
    // The array holds pointers, so Name_Comp receives the addresses of two MACH_STATUS_SHORT
    // pointers, not of records.
    qsort(records.data(), records.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
    print_table(kind, o, records);
    if (with_summary) {
        NewLine();
        DisplaySummary(summary, arch, unsummarised, current, cl);
    }
    free_records(records);
}

}  // namespace

int qxstatus_run(const QxstatusOptions& o, MachineStatusSource& src) {
    // Without named clusters there is still one pass, for the local cluster.
    const int passes = o.clusters.size() > 0 ? o.clusters.size() : 1;
    string current = o.local_cluster;
    for (int pass = 0; pass < passes; ++pass) {
        set_cluster_route(nullptr);
        qxs.cluster_is_remote = 0;
        if (o.clusters.size() > 0) {
            current = o.clusters[pass];
            set_cluster_route(current.c_str());
            qxs.cluster_is_remote = 1;
        }
        if (o.X) print_msg(qxsmsg::ClusterBanner, current.c_str());
        // -C replaces the machine listing of the pass, whatever kind was chosen.
        if (o.cluster_info) {
            src.cluster_info(o.hosts, o.clusters.size() > 0 ? current : string());
            continue;
        }

        MachineStatusCluster cl;
        int err = 0;
        const int n = src.cluster(cl, &err);
        if (n <= 0 && err < 0 && err != QX_QUERY_NO_OBJECTS) {
            // Naming the local cluster with -X does not make a failure remote. If the local one is
            // "east" and -X names east and west, east is reported by central manager host and west
            // by cluster name.
            const bool remote_pass = o.X && qxs.cluster_is_remote && current != o.local_cluster;
            query_failed(err, remote_pass, current, src.cm_host_name().c_str(), src);
            continue;
        }
        if (n != 1) {
            print_msg(qxsmsg::BadData, my_name());
            set_rc(1);
            src.report_error();
            // A wrong record count ends all passes, whereas a failed query above only skips to the
            // next cluster.
            break;
        }
        qxs.negotiatorIntervalDisabled = cl.negotiator_interval <= 0 ? 1 : 0;
        if (!cl.active_cm.empty()) {
            qxs.activeCM = cl.active_cm;
            qxs.CentralManager = cl.central_manager;
        } else if (!src.cm_host_name().empty()) {
            qxs.activeCM = src.cm_host_name();
        }
        // Needs nothing beyond the cluster record, so no machine query is made. A host list is
        // refused with status 1.
        if (o.kind == kListFloating) {
            if (o.hosts) {
                print_msg(clmsg::FloatingWithHosts, my_name());
                qxstatus_usage();
                set_rc(1);
            } else {
                ProcessClusterResourceInfo(cl);
            }
            continue;
        }
        machine_listing(o, src, cl, current);
    }
    // The route is process-wide, so it is cleared for whatever runs next. The status returned
    // covers all passes: nothing here sets it back to 0 after a failure.
    set_cluster_route(nullptr);
    return get_rc();
}
