// qxstatus's driver: options and their incompatibilities, the cluster passes and the choice of listing.
#pragma once

#include "support/ArgLists.h"
#include "support/MachineStatusTables.h"
#include "util/SimpleVector.h"

class MulticlusterView;

// Where a pass's cluster record and machines come from: the central
// manager's queries in the command, machine objects made in process in
// tests. The objects stay valid until free_objs or the next cluster call.
class MachineStatusSource {
public:
    virtual ~MachineStatusSource() = default;
    // Frees the previous pass's answers and asks for the cluster record;
    // the number of records that came (1 when `out` was filled), *err 0 or
    // a negative query error.
    virtual int cluster(MachineStatusCluster& out, int* err) = 0;
    // The machine selection: flags 1 (all) or 0x40 (hosts), the host list,
    // the data filter (0 full records, 1 the short listings). Negative when
    // refused.
    virtual int set_request(int flags, char** hosts, int filter) = 0;
    // The first machine (null for none) with the count and the error.
    virtual QxMachine* first(int* count, int* err) = 0;
    virtual QxMachine* next() = 0;
    // Prints the pending error of the last failed query (nothing when none).
    virtual void report_error() {}
    // The central manager that the process object names.
    virtual string cm_host_name() const = 0;
    // The multicluster configuration listing of -C for one pass (the
    // cluster a -X pass names, "" otherwise); none where the source has no
    // schedds to ask.
    virtual void cluster_info(char** /*hosts*/, const string& /*pass_cluster*/) {}
};

// The listing kinds.
enum : int {
    kListStandard = 0, kListLong = 1, kListFields = 2, kListRaw = 3, kListAdapters = 4, kListResources = 5,
    kListMcms = 6, kListFloating = 7
};

// What the option pass read.
struct QxstatusOptions {
    QxstatusOptions() = default;
    QxstatusOptions(const QxstatusOptions&) = delete;
    QxstatusOptions& operator=(const QxstatusOptions&) = delete;
    ~QxstatusOptions();

    int kind = kListStandard;
    bool X = false;
    bool cluster_info = false;    // -C
    char** hosts = nullptr;       // completed names (as typed with -X)
    char** raw_hosts = nullptr;   // as typed
    int codes[kMaxCategories] = {};
    int code_count = 0;
    SimpleVector<string> clusters{0, 5};
    string local_cluster;         // the multicluster's own name, "" outside one
};

// The usage line and the extended help.
void qxstatus_usage();
void qxstatus_extended_usage();

// The option pass over "DlaRMFr!%f!%h^X^CbB^P^W". -1 when the command goes
// on; otherwise the exit status, after the refusal's messages. `local` may
// be null (no multicluster).
int qxstatus_parse_options(int argc, char** argv, const MulticlusterView* local, QxstatusOptions& o);

// The cluster passes; the exit status.
int qxstatus_run(const QxstatusOptions& o, MachineStatusSource& source);
