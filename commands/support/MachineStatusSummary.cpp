// qxstatus's summary: the machine-list and architecture counters and their printer.
#include "support/MachineStatusSummary.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "api/CatalogMessage.h"
#include "job/machine/QxMachine.h"
#include "support/QxstatusMessages.h"
#include "support/TablePrint.h"
#include "util/CString.h"

namespace {

// Matches machines that answered against the cluster's configured list, counts machines per
// platform, and prints both results. CreateMachStatusSummary must build the list first;
// UpdateMachStatusSummary then marks an entry for a record or collects its name as unlisted, while
// AppendToArchOpsysSummary keeps separate counts per architecture and system. DisplaySummary only
// reads these results, plus the manager names and negotiator flag in the shared qxs, so it belongs
// after the last update. Names are matched in two steps: a hash lookup by lower-case host part,
// then same_machine on the candidates found.
constexpr const char* kUnknownArch = "Unknown Arch";

bool listed(const std::vector<string>& list, const string& name) {
    for (const string& s : list)
        if (s == name) return true;
    return false;
}

// Length of the host part (up to the first ".").
size_t host_length(const char* s) {
    const char* dot = strchr(s, '.');
    return dot ? static_cast<size_t>(dot - s) : strlen(s);
}

std::string host_key(const char* name) {
    std::string key(name, host_length(name));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can become.
    for (char& ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return key;
}

// Adds in 64 bits, where two ints cannot overflow, and clamps the sum: 2147483647 plus 1 stays
// 2147483647 instead of wrapping to a negative count.
int add_sat(int a, int b) {
    const int64_t s = int64_t{a} + b;
    return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : static_cast<int>(s));
}

}  // namespace

bool same_machine(const char* a, const char* b) {
    if (!a || !b) return false;
    if (strcasecmp(a, b) == 0) return true;
    const bool da = strchr(a, '.') != nullptr, db = strchr(b, '.') != nullptr;
    // When both names carry a domain, or neither does, the full comparison above has already
    // decided. So "node1" matches "NODE1.a", but "node1.a" and "node1.b" stay different machines.
    if (da == db) return false;
    const size_t la = host_length(a), lb = host_length(b);
    return la == lb && strncasecmp(a, b, la) == 0;
}

MachineSummary CreateMachStatusSummary(const MachineStatusCluster& cluster) {
    MachineSummary out;
    out.known = cluster.machine_list_known;
    out.entries.reserve(cluster.machine_list.size());
    for (const string& name : cluster.machine_list) {
        MACH_STATUS_SUMMARY e;
        e.name = name;
        e.submit_only = listed(cluster.submit_only, name) ? 1 : 0;
        // The size before the push is the index the new entry is about to get, so this line must
        // stay ahead of the push_back below. Names such as "node1.a" and "node1.b" share the key
        // "node1" and so one index list.
        out.by_host[host_key(name.c_str())].push_back(out.entries.size());
        out.entries.push_back(e);
    }
    return out;
}

void UpdateMachStatusSummary(const MACH_STATUS_SHORT* r, MachineSummary& summary, Vector<string>& unsummarised) {
    // A record without a name skips the lookup and ends up among the unlisted names as an empty
    // text.
    auto found = r->name ? summary.by_host.find(host_key(r->name)) : summary.by_host.end();
    if (found != summary.by_host.end())
        for (size_t i : found->second) {
            MACH_STATUS_SUMMARY& e = summary.entries[i];
            // The key ignores domains, so a candidate may still be another machine. For the answer
            // "node1.b" the entry "node1.a" is passed over here and the search goes on.
            if (!same_machine(r->name, e.name.c_str())) continue;
            e.present = 1;
            e.schedd_avail = r->schedd_avail;
            e.startd_avail = r->startd_avail;
            e.total_jobs = r->total_jobs;
            e.running_tasks = r->running_tasks;
            return;
        }
    unsummarised.insert(string(r->name ? r->name : ""));
}

int AppendToArchOpsysSummary(QxMachine* m, ArchSummary& summary) {
    if (summary.empty()) summary.push_back(ARCH_OPSYS_SUMMARY{kUnknownArch});
    ARCH_OPSYS_SUMMARY* entry = &summary[0];
    // Only a machine with both texts empty is counted in entry 0; with just one of them known it
    // gets a pair such as "x86/".
    if (!m->architecture().empty() || !m->opsys().empty()) {
        const string key = m->architecture() + "/" + m->opsys();
        entry = nullptr;
        // The search starts at 1 to keep the reserved entry 0 out of the name comparison.
        for (size_t i = 1; i < summary.size() && !entry; ++i)
            if (summary[i].name == key) entry = &summary[i];
        if (!entry) {
            summary.push_back(ARCH_OPSYS_SUMMARY{key});
            // The pointer is taken after the push_back, since growing the vector may move its
            // elements and invalidate earlier pointers.
            entry = &summary.back();
        }
    }
    entry->machines = add_sat(entry->machines, 1);
    entry->jobs = add_sat(entry->jobs, m->total_jobs);
    entry->running_tasks = add_sat(entry->running_tasks, m->startd_running());
    return 0;
}

void ProcessClusterSchedulerTypeInfo(const MachineStatusCluster& cluster) {
    if (cluster.torrix_support == 1)
        print_msg(qxsmsg::SchedulerTorrix, cluster.scheduler.c_str());
    else
        print_msg(qxsmsg::Scheduler, cluster.scheduler.c_str());
}

void DisplaySummary(const MachineSummary& summary, const ArchSummary& arch, const Vector<string>& unsummarised,
                    const string& cluster_name, const MachineStatusCluster& cluster) {
    using namespace qxsmsg;
    int machines = 0, jobs = 0, running = 0;
    for (const ARCH_OPSYS_SUMMARY& a : arch) {
        // The reserved first entry exists even when no machine needed it, so its row is left out
        // while its count is zero.
        if (a.name == kUnknownArch && a.machines == 0) continue;
        print_msg(ArchLine, a.name.c_str(), a.machines, a.jobs, a.running_tasks);
        machines = add_sat(machines, a.machines);
        jobs = add_sat(jobs, a.jobs);
        running = add_sat(running, a.running_tasks);
    }
    print_msg(TotalLine, machines, jobs, running);
    NewLine();

    if (qxs.activeCM == qxs.CentralManager) {
        print_msg(CmDefinedOn, qxs.activeCM.c_str());
        ProcessClusterSchedulerTypeInfo(cluster);
    } else {
        print_msg(CmUnusable, qxs.CentralManager.c_str());
        print_msg(CmAlternate, qxs.activeCM.c_str());
        NewLine();
    }
    if (qxs.negotiatorIntervalDisabled) print_line("Negotiator interval has been disabled.");
    if (!cluster_name.empty()) {
        print_msg(ClusterNameIs, cluster_name.c_str());
        NewLine();
    }
    if (cluster.torrix_support == 1) print_msg(cluster.torrix_active == 1 ? TorrixPresent : TorrixAbsent);
    // Without the cluster's own list every answer would count as unlisted.
    if (!summary.known) return;

    std::vector<const MACH_STATUS_SUMMARY*> submit_only, absent;
    // A submit-only entry goes to its own list whether or not it answered, and so is never
    // reported absent. The active central manager is not reported absent either.
    for (const MACH_STATUS_SUMMARY& e : summary.entries) {
        if (e.submit_only)
            submit_only.push_back(&e);
        else if (!e.present && e.name != qxs.activeCM)
            absent.push_back(&e);
    }
    if (!submit_only.empty()) {
        print_msg(submit_only.size() == 1 ? SubmitOnlyOne : SubmitOnlyMany);
        for (const MACH_STATUS_SUMMARY* e : submit_only) print_line(e->name.c_str());
        NewLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            print_msg(AbsentOne);
        else
            print_msg(AbsentMany, static_cast<int>(absent.size()));
        for (const MACH_STATUS_SUMMARY* e : absent) print_line(e->name.c_str());
        NewLine();
    } else {
        print_msg(AllPresent);
    }
    if (unsummarised.size() >= 1) {
        NewLine();
        if (unsummarised.size() == 1)
            print_msg(NotListedOne);
        else
            print_msg(NotListedMany, unsummarised.size());
        // These names have no entry in the machine list; they were collected by
        // UpdateMachStatusSummary while the records were matched.
        for (int i = 0; i < unsummarised.size(); ++i) print_line(unsummarised[i].c_str());
    }
}
