// qxstatus's summary after the standard and -f listings: machine list, architectures and the central manager.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "support/MachineStatusRecords.h"

// One name of the cluster's machine list.
struct MACH_STATUS_SUMMARY {
    string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    int submit_only = 0;
    int total_jobs = 0;
    int running_tasks = 0;
    int present = 0;   // the machine answered
};

// One architecture and operating system pair ("x86/Linux"); entry 0 is
// always "Unknown Arch".
struct ARCH_OPSYS_SUMMARY {
    string name;
    int machines = 0;
    int jobs = 0;
    int running_tasks = 0;
};

// The machine list's entries in order, and an index by host name (the part
// before the first ".", lower case) so that a large answer is matched in
// linear time. `known` is false when the cluster record carried no machine
// list: no machine is then reported absent, unlisted or submit-only.
struct MachineSummary {
    std::vector<MACH_STATUS_SUMMARY> entries;
    std::unordered_map<std::string, std::vector<size_t>> by_host;
    bool known = true;
};
using ArchSummary = std::vector<ARCH_OPSYS_SUMMARY>;

// One entry per name of the cluster's machine list, in order.
MachineSummary CreateMachStatusSummary(const MachineStatusCluster& cluster);
// Marks the record's machine present, or appends its name to `unsummarised`.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT* record, MachineSummary& summary, Vector<string>& unsummarised);
// Counts the machine under its architecture and operating system.
int AppendToArchOpsysSummary(QxMachine* machine, ArchSummary& summary);
void DisplaySummary(const MachineSummary& summary, const ArchSummary& arch, const Vector<string>& unsummarised,
                    const string& cluster_name, const MachineStatusCluster& cluster);
// "The <name> scheduler is in use".
void ProcessClusterSchedulerTypeInfo(const MachineStatusCluster& cluster);

// Whether two names denote one machine: equal ignoring case, or equal up to
// the domain that only one of them carries.
bool same_machine(const char* a, const char* b);
