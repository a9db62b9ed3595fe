// One complete, loaded configuration: global keywords, class rules and stanzas.
#pragma once

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/ConfigValue.h"
#include "config/ConfiguredMachineList.h"
#include "config/Expr.h"
#include "config/MasterConfig.h"
#include "config/Stanza.h"
#include "util/String.h"

// Built by ConfigBuilder and installed by ConfigStore, which gives it its
// generation number; immutable from then on, so any number of threads may
// read it without a lock. Shared through std::shared_ptr: a reader keeps the
// configuration it started with even when a reconfiguration installs a new
// one meanwhile. A "default" stanza of every kind always exists.
class ClusterConfig {
public:
    ClusterConfig();
    ~ClusterConfig();
    ClusterConfig(const ClusterConfig&) = delete;
    ClusterConfig& operator=(const ClusterConfig&) = delete;

    // 0 until installed; then the store's count of installed configurations.
    int generation() const { return generation_; }
    // The files read, in order.
    const std::vector<string>& files() const { return files_; }
    // The master configuration file the files were named in; null when they
    // were given directly.
    const std::shared_ptr<const MasterConfig>& master() const { return master_; }
    // Every configured machine, when the load asked for the list
    // (BuildOptions::machine_list); null otherwise.
    const ConfiguredMachineList* machine_list() const { return machine_list_.get(); }
    // A file it was read from (the master file among them) has changed,
    // appeared or gone since the read began: reading again would see it.
    bool files_changed() const;

    // Global keywords (any letter case). Asking for a keyword that the table
    // does not have, or with the wrong type, is a program error and ends the
    // process; an unset keyword answers its default.
    const ConfigValue& value(const char* keyword) const;
    int get_int(const char* keyword) const;   // Int, Bool, Enum, Duration
    bool get_bool(const char* keyword) const;
    double get_double(const char* keyword) const;
    const string& get_string(const char* keyword) const;   // String, Enum word
    const std::vector<string>& get_list(const char* keyword) const;
    // Null when the expression keyword is not set.
    const Expr* get_expr(const char* keyword) const;
    std::shared_ptr<const Expr> get_expr_ptr(const char* keyword) const;
    // True when a file sets the keyword.
    bool is_set(const char* keyword) const;
    // Where a file set the keyword ("cluster.cfg:12"); "" when not set.
    string where(const char* keyword) const;

    // START_CLASS[class] and PREEMPT_CLASS[class]; null when not configured.
    // Preempt methods left out in the files hold DEFAULT_PREEMPT_METHOD.
    const StartClassRules* start_class(const char* class_name) const;
    const std::vector<PreemptClassRule>* preempt_class(const char* class_name) const;
    // The subscripts given for a subscripted keyword, in name order.
    std::vector<string> subscripts(const char* keyword) const;

    // Names the files define that are no keyword of the table (helpers for
    // $(NAME) references), with their expanded values.
    bool macro(const char* name, string& value) const;

    // The stanza of that name and kind with a reference for the caller, or
    // none. get_stanza falls back to the "default" stanza of the kind.
    StanzaRef find_stanza(const char* name, StanzaKind kind, const char* label = "find_stanza") const;
    StanzaRef get_stanza(const char* name, StanzaKind kind, const char* label = "get_stanza") const;
    // Names of the stanzas of a kind in byte order, "default" included.
    std::vector<string> stanza_names(StanzaKind kind) const;
    // Whether `name` is a user: a user stanza of its own ("default" names
    // none) or the system's user database holds it.
    bool knows_user(const char* name) const;

    // Values by meaning, for the daemons.
    int scheduler_type() const { return get_int("SCHEDULER_TYPE"); }   // 0 hold-and-defer, 1 backfill, 2 API
    int min_cycle_delay() const { return get_int("NEGOTIATOR_CYCLE_DELAY"); }
    int max_cycle_delay() const { return get_int("NEGOTIATOR_INTERVAL"); }
    int max_top_dogs() const { return get_int("MAX_TOP_DOGS"); }
    int cycle_time_limit() const { return get_int("NEGOTIATOR_CYCLE_TIME_LIMIT"); }
    const Expr* machprio() const { return get_expr("MACHPRIO"); }
    const Expr* sysprio() const { return get_expr("SYSPRIO"); }
    const std::vector<string>& central_managers() const { return get_list("CENTRAL_MANAGER_LIST"); }
    const std::vector<string>& administrators() const { return get_list("QUORX_ADMIN"); }
    // Fair share is on when total shares are configured.
    bool fair_share_on() const { return get_int("FAIR_SHARE_TOTAL_SHARES") > 0; }
    // The cluster is part of a multicluster when a cluster stanza other than
    // "default" exists.
    bool multicluster() const;

private:
    friend class ConfigBuilder;
    friend class ConfigStore;

    int keyword(const char* name, ValueType a, ValueType b = ValueType::Int, bool two = false) const;

    struct Where {
        string file;
        int line = 0;
    };
    int generation_ = 0;
    std::vector<string> files_;
    std::shared_ptr<const MasterConfig> master_;
    std::shared_ptr<const ConfiguredMachineList> machine_list_;
    // The files as they stood before the read; empty for texts given in memory.
    struct FileStamp {
        string path;
        bool exists = false;
        long long dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
        static FileStamp of(const string& path);
        bool operator==(const FileStamp&) const = default;
    };
    std::vector<FileStamp> stamps_;
    std::vector<ConfigValue> values_;   // parallel to KeywordTable::keywords()
    std::vector<Where> where_;
    std::map<string, StartClassRules> start_class_;
    std::map<string, std::vector<PreemptClassRule>> preempt_class_;
    std::unordered_map<string, string> macros_;   // lower-case name -> expanded value
    std::map<StanzaKind, std::map<string, Stanza*>> stanzas_;   // each holds one reference
};
