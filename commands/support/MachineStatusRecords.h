// qxstatus's flat machine records (short, long, adapter), their builders and the command-wide listing state.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/Vector.h"
#include "util/String.h"

class QxMachine;

// The command-wide values that the record builders and the listings read
// and set; one instance (qxs), reset by the driver at start.
struct QxstatusState {
    int Cmd_Debug = 0;
    int W_option = 0;
    int cluster_is_remote = 0;
    int negotiatorIntervalDisabled = 0;
    string CentralManager;
    string activeCM;
    // The cluster's SCHEDULE_BY_RESOURCES names for the current pass.
    Vector<string> schedule_by_resources_list{0, 5};
    // Footnote flags; they only go from 0 to 1.
    int schedule_by_resources_flag1 = 0;
    int resources_from_startd = 0;
    int resource_generated = 0;
    int some_startd_is_down = 0;
    // Width flags of the tables.
    int ShortFormat_wide = 0;
    int F_FORMAT_virt_mem_64 = 0;
    int F_FORMAT_real_mem_64 = 0;
    int F_FORMAT_exe_disk_64 = 0;
    int F_FORMAT_load_avg_large = 0;
    int F_resource_larger = 0;
};
extern QxstatusState qxs;
// Back to the values at program start.
void reset_qxstatus_state();

// One listed machine of the standard, -f, -r, -R and -M listings. Texts are
// malloc'd and owned by the record (null or a text).
struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int total_jobs;
    int active_jobs;
    char* startd_state;
    int running_tasks;
    double load_avg;
    int keyboard_idle;
    char* arch;
    char* opsys;
    int64_t virtual_memory;
    int64_t real_memory;
    int64_t disk;
    int max_starters;
    int cpus;
    int custom_metric;
    char* consumable_resources;
    char* cluster_name;
    char* mcms;
};

// One machine of the long listing (-l); texts owned as above.
struct MACH_STATUS_LONG {
    char* name;
    int running_tasks;
    int schedd_avail;
    int startd_avail;
    char* startd_state;
    char* opsys;
    char* arch;
    char* machine;
    char* start_expr;
    char* suspend_expr;
    char* continue_expr;
    char* vacate_expr;
    char* kill_expr;
    char* machine_mode;
    char* machprio;
    char* sysprio;
    int64_t virtual_memory;
    int32_t entered_current_state;
    int64_t disk;
    int keyboard_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed;
    int64_t pages_scanned;
    int64_t pages_paged_in;
    int64_t pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t large_page_free;
    int64_t total_memory;
    char* configured_classes;
    char* available_classes;
    char* draining_classes;
    char* drained_classes;
    char* pool;
    char* fabric_connectivity;
    char* adapter;
    char* feature;
    char* consumable_resources;
    char* mcms;
    char* rset_support_type;
    int64_t real_memory;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    int32_t config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_priority;
    int custom_metric;
    int schedd_running;
    int pending;
    int starting;
    int idle;
    int unexpanded;
    int held;
    int removed;
    int removed_pending;
    int completed;
    int total_jobs;
    char* schedd_state;
    int32_t time_stamp;
    char* running_steps;
    char* reservations;
    int reservation_permitted;
    char* cluster_name;
    char* smt;
    char* provision_node;
};

// One machine of the adapter listing (-a).
struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapters;
};

// One fabric of the connectivity text.
struct QXSTATUS_MACH_CONN {
    unsigned long long network_id;
    int connected;
};

// What the listings read of the cluster record of a pass.
struct MachineStatusCluster {
    string name;
    int negotiator_interval = 0;
    string active_cm;                  // "" when the record names none
    string central_manager;            // the first of the cluster's list
    string machprio;                   // "" when the cluster has none
    string sysprio;
    string scheduler;                  // the scheduler type's name
    int torrix_support = 0;
    int torrix_active = 0;
    std::vector<string> machine_list;  // configured machines, in order
    std::vector<string> submit_only;   // those marked SUBMIT_ONLY
    // False when another cluster's record carried no machine list: the
    // summary then compares the answer with none.
    bool machine_list_known = true;
    std::vector<string> schedule_by_resources;
    // The cluster's floating consumable resources, as the record lists them;
    // `floating_unreadable` when one of them could not be read.
    struct Floating {
        string name;
        uint64_t total = 0;
        uint64_t available = 0;
    };
    std::vector<Floating> floating;
    bool floating_unreadable = false;
};

// Builders: each text field is released before it is replaced, so one
// record may be filled again and again. The record must start zeroed.
void CreateMachStatusShort(QxMachine* machine, MACH_STATUS_SHORT* record, string cluster_name);
void CreateMachStatusLong(QxMachine* machine, MACH_STATUS_LONG* record, string cluster_name,
                          const MachineStatusCluster& cluster);
void CreateAdapterStatusLong(QxMachine* machine, ADAPTER_STATUS_LONG* record);
// Release the texts and zero the record (the record itself is the caller's).
void FreeMachStatusShort(MACH_STATUS_SHORT* record);
void FreeMachStatusLong(MACH_STATUS_LONG* record);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* record);

// The joined texts are built in an 8192-byte buffer: an item that would take
// the text past 8190 characters ends the join, and the result then ends with
// kCutMark (the items before it are kept whole). With indent the items are
// separated by a newline and 22 blanks, without it concatenated. A new heap
// text; null for a null list.
inline constexpr int kJoinLimit = 8190;
inline constexpr const char* kCutMark = " ...";
char* VectorStringToChar3(const Vector<string>* list, int indent);
// Joins with `separator`; a positive `limit` bounds the text (as above, with
// kCutMark), 0 leaves it unbounded. A new heap text; null for a null list.
char* VectorStringToChar4(const Vector<string>* list, const char* separator, int limit);

// "id:connected" per fabric of the machine's switch adapters, joined by ",".
void MachineConnectivityInfo(QxMachine* machine, string& text);
int MachineHasAggregateAdapter(QxMachine* machine);
int isMachineHasIBswitchAdapters(QxMachine* machine);

// The state texts of the records.
const char* schedd_state_text(int code);
// "Drain" resolved by the running count; other texts unchanged.
string startd_state_text(const string& state, int running);
// The 22-blank continuation indent of the long listing's values.
inline constexpr int kLongIndent = 22;
