// The tables of known configuration keywords and stanza fields.
#include "config/KeywordTable.h"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/CString.h"

namespace {

using V = ValueType;

// Intervals are kept in seconds and turned into millisecond timers, so they
// stay below INT_MAX / 1000; the cycle delays also stay small enough for the
// multiples that replace a too small rescan or hold interval.
constexpr int64_t kMaxSeconds = 2147483;
constexpr int64_t kMaxDelay = 86400;

std::vector<KeywordInfo> make_keywords() {
    std::vector<KeywordInfo> k = {
        // Scheduling.
        {"SCHEDULER_TYPE", V::Enum, "HOLD_AND_DEFER", 0, 0, "HOLD_AND_DEFER=0 BACKFILL=1 API=2"},
        {"NEGOTIATOR_INTERVAL", V::Int, "60", -1, kMaxDelay},       // maximum cycle delay
        {"NEGOTIATOR_CYCLE_DELAY", V::Int, "0", 0, kMaxDelay},      // minimum cycle delay
        {"NEGOTIATOR_RESCAN_QUEUE", V::Int, "90", 0, kMaxSeconds},
        {"NEGOTIATOR_PARALLEL_HOLD", V::Int, "300", 0, kMaxSeconds},
        {"NEGOTIATOR_REMOVE_COMPLETED", V::Int, "0", 0, kMaxSeconds},
        {"NEGOTIATOR_REJECT_DEFER", V::Int, "120", 0, kMaxSeconds},
        {"NEGOTIATOR_LOADAVG_INCREMENT", V::Double, "0.5"},
        {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", V::Int, "0", 0, kMaxSeconds},
        {"NEGOTIATOR_CYCLE_TIME_LIMIT", V::Int, "0", 0, kMaxSeconds},
        {"MACHINE_UPDATE_INTERVAL", V::Int, "300", 0, kMaxSeconds},
        {"LOCAL_CM_POLLING_INTERVAL", V::Int, "30", 0, kMaxSeconds},
        {"SCALE_ACROSS_SCHEDULING_TIMEOUT", V::Int, "300", 1, kMaxSeconds},
        {"MAX_TOP_DOGS", V::Int, "1", 0},
        {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", V::Int, "-2147483648"},
        {"VM_IMAGE_ALGORITHM", V::Enum, "free_paging_space", 0, 0,
         "free_paging_space=0 free_paging_space_plus_free_real_memory=1"},
        {"MACHPRIO", V::Expression, ""},
        {"SYSPRIO", V::Expression, ""},
        {"START_CLASS", V::StartClass, "", INT32_MIN, INT32_MAX, "", true},
        {"PREEMPT_CLASS", V::PreemptClass, "", INT32_MIN, INT32_MAX, "", true},
        {"DEFAULT_PREEMPT_METHOD", V::Enum, "suspend", 0, 0, "suspend=0 vacate=1 remove=2 system_hold=3 user_hold=4"},
        {"PREEMPTION_SUPPORT", V::Enum, "FULL", 0, 0, "NONE=0 FULL=1 NO_ADAPTER=3"},
        {"FLOATING_RESOURCES", V::Resources, ""},
        {"SCHEDULE_BY_RESOURCES", V::List, ""},
        {"CONFIGURED_MACHINES_ONLY", V::Bool, "false"},
        {"RQM_ENABLED", V::Bool, "false"},
        {"RQM_ENFORCE", V::List, ""},              // ConsumableCpus ConsumableMemory
        {"RQM_MEMORY_LARGE_PAGES", V::Bool, "false"},
        {"TORRIX_ENABLED", V::Bool, "false"},
        {"TORRIX_LIBRARY", V::String, ""},   // the Torrix control system's library, loaded at start
        {"TORRIX_ACTIVE", V::Bool, "false"},
        // Partitions of ended steps stay booted for later steps of their size.
        {"TORRIX_PARTITION_REUSE", V::Bool, "false"},
        {"TORRIX_MIN_PARTITION_SIZE", V::Int, "0", 0, 1048576},   // c-nodes
        {"DSTG_TIME", V::Enum, "JIT", 0, 0, "JIT=0 AT_SUBMIT=1"},
        {"DSTG_MIN_SCHEDULING_INTERVAL", V::Int, "900", 0, kMaxSeconds},
        {"RESERVATION_PRIORITY", V::Enum, "NONE", 0, 0, "NONE=0 HIGH=1"},
        {"MAX_RESERVATIONS", V::Int, "10", -1},
        // A reservation's setup preempts the preemptable steps that would run into it.
        {"RESERVATION_PREEMPT_STEPS", V::Bool, "false"},
        {"RESERVATION_PREEMPT_METHOD", V::Enum, "suspend", 0, 0, "suspend=0 vacate=1 remove=2 system_hold=3 user_hold=4"},
        // How far ahead a reservation must be made (minutes), and how long
        // before its start its machines are set up (seconds).
        {"RESERVATION_MIN_ADVANCE_TIME", V::Int, "0", 0, 525600},
        {"RESERVATION_SETUP_TIME", V::Int, "60", 0, 86400},
        // Fair share: on when FAIR_SHARE_TOTAL_SHARES is above 0.
        {"FAIR_SHARE_INTERVAL", V::Int, "168", 1, 100000},   // hours
        {"FAIR_SHARE_TOTAL_SHARES", V::Int, "0", 0},
        {"FAIR_SHARE_DIR", V::String, ""},   // where qxfs snapshots are written and read
        // Cluster membership and administration.
        {"CENTRAL_MANAGER_LIST", V::List, ""},
        {"RESOURCE_MANAGER_LIST", V::List, ""},
        // REGION_MANAGER_LIST[region]: the region's manager, then its alternates.
        {"REGION_MANAGER_LIST", V::List, "", INT32_MIN, INT32_MAX, "", true},
        {"MACHINE_AUTHENTICATE", V::Bool, "false"},
        {"CONNECTION_AUTH_TIMEOUT", V::Int, "2", 1, 300},   // seconds
        {"CONNECTION_RECORD_TIMEOUT", V::Int, "5", 1, 300},   // seconds
        {"QUORX_ADMIN", V::List, ""},
        {"QX_RSH_COMMAND", V::String, "/usr/bin/rsh"},
        {"CALVEX_ENABLEMENT", V::Bool, "false"},
        {"SEC_ENABLEMENT", V::String, ""},
        {"SEC_ADMIN_GROUP", V::String, ""},
        {"SEC_SERVICES_GROUP", V::String, ""},
        {"DCE_ENABLEMENT", V::Bool, "false"},
        // The master and the daemons it runs.
        {"RESTARTS_PER_HOUR", V::Int, "12", 0},
        {"START_DAEMONS", V::Bool, "true"},
        {"KBDD_RUNS_HERE", V::Bool, "false"},
        {"PUBLISH_OBITUARIES", V::Bool, "true"},
        {"OBITUARY_LOG_LENGTH", V::Int, "25", 0, 100000},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", V::Int, "300", INT32_MIN, kMaxSeconds},
        {"CENTRAL_MANAGER_TIMEOUT", V::Int, "6", INT32_MIN, 100000},
        {"POLLING_FREQUENCY", V::Int, "5", 1, kMaxSeconds},
        {"POLLS_PER_UPDATE", V::Int, "24", 1, 100000},
        {"JOB_LIMIT_POLICY", V::Int, "120"},
        {"JOB_ACCT_Q_POLICY", V::Int, "300"},
        {"ACCT", V::List, ""},                                      // A_ON, A_OFF, A_DETAIL; A_RES reservations
        {"ACCT_HISTORY_SIZE", V::Int, "65536", 0, 2097151},          // KB before the history rotates; 0 never
        {"BIN", V::String, ""},
        {"RELEASEDIR", V::String, ""},
        {"DEFAULT_NETWORK", V::String, ""},   // a Calvex step's network when its host's adapter is not known   // the installation whose bin/ holds the commands a negotiator forwards with
        {"COMM", V::String, "/tmp"},
        {"LOG", V::String, ""},
        {"BIND_ADDRESS", V::String, ""},
        {"SPOOL", V::String, ""},
        {"EXECUTE", V::String, ""},
        {"HISTORY", V::String, ""},
        {"RESERVATION_HISTORY", V::String, ""},
        {"QRYHELPER", V::String, ""},   // the query helper's program; empty: beside the negotiator's
        {"SAVELOGS", V::String, ""},
        {"SAVE_ALL_LOGS", V::Bool, "false"},
        // The file-system monitor: minutes between checks (below 1: off), and
        // each threshold as "low, high" in bytes (B, KB, MB, GB, TB) or inodes.
        {"FS_INTERVAL", V::Int, "5", INT32_MIN, 100000},
        {"FS_NOTIFY", V::List, "750MB, 1GB"},
        {"FS_SUSPEND", V::List, "500MB, 750MB"},
        {"FS_TERMINATE", V::List, "100MB, 200MB"},
        {"INODE_NOTIFY", V::List, "1000, 1500"},
        {"INODE_SUSPEND", V::List, "500, 750"},
        {"INODE_TERMINATE", V::List, "50, 100"},
        // Ports.
        {"MASTER_STREAM_PORT", V::Int, "9616", 1, 65535},
        {"MASTER_DGRAM_PORT", V::Int, "9617", 1, 65535},
        {"MASTER_CONFIG_PORT", V::Int, "9618", 1, 65535},
        {"NEGOTIATOR_STREAM_PORT", V::Int, "9614", 1, 65535},
        {"NEGOTIATOR_COLLECTOR_PORT", V::Int, "9612", 1, 65535},
        {"SCHEDD_STREAM_PORT", V::Int, "9605", 1, 65535},
        {"SCHEDD_STATUS_PORT", V::Int, "9606", 1, 65535},
        {"STARTD_STREAM_PORT", V::Int, "9611", 1, 65535},
        {"STARTD_DGRAM_PORT", V::Int, "9615", 1, 65535},
        {"RESOURCE_MGR_PORT", V::Int, "9619", 1, 65535},
        {"REGION_MGR_PORT", V::Int, "9620", 1, 65535},
    };
    // Per daemon: program, log file, debug flags and the directory passed
    // after "-C".
    for (const char* d : {"MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "KBDD", "RESOURCE_MGR",
                          "REGION_MGR"}) {
        static std::deque<std::string> names;   // the table keeps pointers to these texts
        names.push_back(d);
        k.push_back({names.back().c_str(), V::String, ""});
        names.push_back(std::string(d) + "_LOG");
        k.push_back({names.back().c_str(), V::String, ""});
        names.push_back(std::string(d) + "_DEBUG");
        k.push_back({names.back().c_str(), V::String, ""});
        if (std::string(d) != "MASTER") {
            names.push_back(std::string(d) + "_COREDUMP_DIR");
            k.push_back({names.back().c_str(), V::String, "/tmp"});
        }
    }
    return k;
}

// The limits that users, groups and class users share; a negative limit is
// no limit.
void add_limits(std::vector<KeywordInfo>& f) {
    f.push_back({"maxjobs", V::Int, "-1"});
    f.push_back({"max_steps_queued", V::Int, "-1"});
    f.push_back({"max_steps_idle", V::Int, "-1"});
    f.push_back({"max_total_tasks", V::Int, "-1"});
}

std::vector<KeywordInfo> make_machine_fields(bool group) {
    std::vector<KeywordInfo> f = {
        {"schedd_runs_here", V::Bool, "true"},
        {"startd_runs_here", V::Bool, "true"},
        {"schedd_fenced", V::Bool, "false"},
        {"master_node_exclusive", V::Bool, "false"},
        {"max_jobs_scheduled", V::Int, "-1"},
        {"class", V::ClassCounts, ""},
        // Unset: the sum of the class initiators (data_stage apart).
        {"max_starters", V::Int, "", 0},
        {"max_dstg_starters", V::Int, "", 0},
        {"start", V::Expression, "T"},
        {"run_policy", V::Enum, "shared", 0, 0, "shared=0 exclusive=1"},
        {"machine_mode", V::Enum, "general", 0, 0, "batch=0 interactive=1 general=2"},
        {"provision_node", V::Int, "0"},
        {"reservation_permitted", V::Bool, "true"},
        {"feature", V::List, ""},
        {"pool_list", V::List, ""},
        {"speed", V::Double, "1.0"},
        {"resources", V::Resources, ""},
        {"adapter_stanzas", V::List, ""},
        {"alias", V::List, ""},
        {"region", V::String, ""},
        // The host whose startd reports for this machine (simulated machines).
        {"startd_host", V::String, ""},
    };
    if (group) f.push_back({"machine_list", V::List, ""});
    return f;
}

std::vector<KeywordInfo> make_class_fields() {
    std::vector<KeywordInfo> f;
    f.push_back({"maxjobs", V::Int, "-1"});
    f.push_back({"max_total_tasks", V::Int, "-1"});
    f.push_back({"max_top_dogs", V::Int, "", 0});   // unset: MAX_TOP_DOGS
    f.push_back({"master_node_requirement", V::Bool, "false"});
    f.push_back({"priority", V::Int, "0"});
    f.push_back({"wall_clock_limit", V::Duration, "-1"});
    f.push_back({"max_node", V::Int, "-1"});
    f.push_back({"include_users", V::List, ""});
    f.push_back({"exclude_users", V::List, ""});
    f.push_back({"include_groups", V::List, ""});
    f.push_back({"exclude_groups", V::List, ""});
    f.push_back({"class_comment", V::String, ""});
    f.push_back({"allow_scale_across_jobs", V::Bool, "false"});
    f.push_back({"nice", V::Int, "0", -20, 19});
    // Steps of a fastpath class go to the fastpath queue and start a cycle at
    // once; a provision class marks its steps for node provisioning.
    f.push_back({"fastpath", V::Bool, "false"});
    f.push_back({"provision", V::Bool, "false"});
    // What one task (max_resources) or one node (max_node_resources) of a
    // step of the class may ask for at most.
    f.push_back({"max_resources", V::Resources, ""});
    f.push_back({"max_node_resources", V::Resources, ""});
    // Shown by qxclass -l; the limits are "hard[,soft]" texts.
    for (const char* limit : {"ckpt_time_limit", "default_wall_clock_limit", "job_cpu_limit", "cpu_limit", "data_limit",
                              "as_limit", "nproc_limit", "memlock_limit", "locks_limit", "nofile_limit", "core_limit",
                              "file_limit", "stack_limit", "rss_limit"})
        f.push_back({limit, V::String, ""});
    f.push_back({"default_resources", V::Resources, ""});
    f.push_back({"default_node_resources", V::Resources, ""});
    f.push_back({"include_zb", V::List, ""});
    f.push_back({"exclude_zb", V::List, ""});
    f.push_back({"admin", V::List, ""});
    f.push_back({"ckpt_dir", V::String, ""});
    f.push_back({"max_protocol_instances", V::Int, "-1"});
    f.push_back({"stripe_min_networks", V::Bool, "false"});
    f.push_back({"restart", V::Enum, "", 0, 0, "yes=1 no=0"});
    return f;
}

std::vector<KeywordInfo> make_owner_fields(bool user) {
    std::vector<KeywordInfo> f;
    add_limits(f);
    f.push_back({"max_reservations", V::Int, "-1"});
    f.push_back({"max_reservation_duration", V::Duration, "-1"});
    f.push_back({"max_reservation_expiration", V::Duration, "-1"});
    f.push_back({"fair_shares", V::Int, "0", 0});
    f.push_back({"priority", V::Int, "0"});
    if (user) {
        f.push_back({"default_class", V::String, "No_Class"});
        f.push_back({"default_group", V::String, "No_Group"});
    } else {
        f.push_back({"admin", V::List, ""});
    }
    return f;
}

std::vector<KeywordInfo> make_substanza_fields() {
    std::vector<KeywordInfo> f;
    add_limits(f);
    return f;
}

std::vector<KeywordInfo> make_cluster_fields() {
    return {
        {"local", V::Bool, "false"},
        {"main_scale_across_cluster", V::Bool, "false"},
        {"inbound_hosts", V::List, ""},
        {"outbound_hosts", V::List, ""},
        {"inbound_schedd_port", V::Int, "9605", 1, 65535},
        {"allow_scale_across_jobs", V::Bool, "false"},
        {"central_manager", V::String, ""},
    };
}

std::vector<KeywordInfo> make_adapter_fields() {
    return {
        {"adapter_name", V::String, ""},
        {"network_type", V::String, "ethernet"},
        {"interface_address", V::String, ""},
        {"interface_name", V::String, ""},
        {"logical_id", V::Int, "-1"},
        {"device_driver_name", V::String, ""},
        {"multilink_list", V::List, ""},
        {"switch_node_number", V::Int, "-1"},
        {"network_id", V::Int, "0", 0, INT32_MAX},
        {"window_count", V::Int, "0", 0, 65535},
    };
}

// Keyword names compared without regard to letter case, in place: the
// lookups run on hot paths, where a copy in capitals was an allocation each.
// The names are ASCII, so the fold is ASCII's, inline.
constexpr unsigned char fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}
struct CaseBlindHash {
    size_t operator()(std::string_view s) const noexcept {
        size_t h = 1469598103934665603ull;
        for (char c : s) h = (h ^ fold(c)) * 1099511628211ull;
        return h;
    }
};
struct CaseBlindEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (fold(a[i]) != fold(b[i])) return false;
        return true;
    }
};

int find_in(const std::vector<KeywordInfo>& table, const char* name) {
    for (size_t i = 0; i < table.size(); ++i)
        if (strcasecmpx(table[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

const std::vector<KeywordInfo>& KeywordTable::keywords() {
    static const std::vector<KeywordInfo> table = make_keywords();
    return table;
}

const std::vector<KeywordInfo>& KeywordTable::fields(StanzaKind kind) {
    static const std::vector<KeywordInfo> machine = make_machine_fields(false);
    static const std::vector<KeywordInfo> machine_group = make_machine_fields(true);
    static const std::vector<KeywordInfo> klass = make_class_fields();
    static const std::vector<KeywordInfo> user = make_owner_fields(true);
    static const std::vector<KeywordInfo> group = make_owner_fields(false);
    static const std::vector<KeywordInfo> substanza = make_substanza_fields();
    static const std::vector<KeywordInfo> cluster = make_cluster_fields();
    static const std::vector<KeywordInfo> adapter = make_adapter_fields();
    switch (kind) {
    case StanzaKind::Machine: return machine;
    case StanzaKind::MachineGroup: return machine_group;
    case StanzaKind::Class: return klass;
    case StanzaKind::User: return user;
    case StanzaKind::Group: return group;
    case StanzaKind::UserSubstanza: return substanza;
    case StanzaKind::Cluster: return cluster;
    case StanzaKind::Adapter: return adapter;
    }
    return machine;
}

int KeywordTable::keyword_index(const char* name) {
    // The views point at the table's names, which live as long as it.
    static const std::unordered_map<std::string_view, int, CaseBlindHash, CaseBlindEqual> index = [] {
        std::unordered_map<std::string_view, int, CaseBlindHash, CaseBlindEqual> m;
        const std::vector<KeywordInfo>& k = keywords();
        for (size_t i = 0; i < k.size(); ++i) m.emplace(k[i].name, static_cast<int>(i));
        return m;
    }();
    if (!name) return -1;
    auto it = index.find(std::string_view(name));
    return it == index.end() ? -1 : it->second;
}

const KeywordInfo* KeywordTable::find_keyword(const char* name) {
    int i = keyword_index(name);
    return i < 0 ? nullptr : &keywords()[static_cast<size_t>(i)];
}

int KeywordTable::field_index(StanzaKind kind, const char* name) { return name ? find_in(fields(kind), name) : -1; }
