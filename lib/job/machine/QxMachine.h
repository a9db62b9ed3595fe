// QxMachine: the runtime's model of one machine: what its daemons report and how it is configured.
#pragma once

#include <cstdint>

#include "job/machine/Adapter.h"
#include "job/model/ChangeMarks.h"
#include "job/machine/CpuManager.h"
#include "job/Machine.h"
#include "job/machine/McmManager.h"
#include "job/model/ModelFields.h"
#include "job/machine/PCoreManager.h"
#include "job/machine/Resource.h"
#include "job/machine/RunPolicy.h"

class Stanza;

// The heartbeat state of a machine as its reports show it.
enum HeartbeatStatus_t : int { HB_UNKNOWN = 0, HB_ALIVE = 1, HB_DEAD = 2 };

// Owns its adapters, resources, processor managers and run policy. The
// machine's lock (Machine::lock) guards its fields; callers of the setters
// and of the routing hold it. Reference counted with the "+REF(MACHINE)"
// traces (debug flag 0x10000 and reference tracing), labelled by its name.
//
// Change marks: each marked setter has a change number S; storing a value
// that differs from the one held sets bit S - B - 1 of the marks (B = 25000,
// 200 bits); an equal value changes nothing.
class QxMachine : public model::Routed<QxMachine, Machine> {
public:
    enum Spec : int {
        kName = 25001, kFlags = 25002, kScheddState = 25003, kStartdRunsHere = 25004, kScheddRunsHere = 25005,
        kArchitecture = 25006, kCpus = 25007, kSpeed = 25008, kSubnet = 25009, kRealMemory = 25010,
        kTotalRealMemory = 25011, kCustomMetric = 25012, kSwapSpace = 25013, kDisk = 25014,
        kLastUpdate = 25016, kPools = 25017, kFeatures = 25018, kReservationPermitted = 25019,
        kProvisionNode = 25020, kSmtState = 25021, kRSetSupportType = 25022, kLargePageSize = 25023,
        kLargePageCount = 25024, kKeyboardIdle = 25029, kLoadAverage = 25031, kTmp = 25037,
        kMasterNodeExclusive = 25041, kOpsys = 25054, kScheddRunning = 25060, kScheddPending = 25061,
        kScheddStarting = 25062, kScheddIdle = 25063, kScheddUnexpanded = 25064, kScheddHeld = 25065,
        kScheddRemoved = 25066, kScheddRemovePending = 25067, kScheddCompleted = 25068, kTotalJobs = 25069,
        kStartdConfigTime = 25083, kStartdRunning = 25086, kStartdEnteredState = 25090, kStartdState = 25091,
        kHeartbeat = 25100, kReservations = 25101, kSteps = 25102, kAdapters = 25103, kResources = 25104,
        kCpuManager = 25105, kMcmManager = 25106, kPCoreManager = 25107, kRunpolicy = 25108, kAliases = 25109,
        kFenced = 25110, kPagesPagedIn = 25116, kPagesPagedOut = 25117, kPagesFreed = 25118,
        kPagesScanned = 25119, kFreeRealMemory = 25120, kHierarchicalLevelDelay = 25132,
        kLargePageFree = 25136, kStartdMicrosecTime = 25149, kMaxJobsScheduled = 25150
    };
    static constexpr int kChangeBase = 25000;
    static constexpr int kChangeBits = 200;
    static constexpr int kScheddDown = 7;   // schedd state code of a schedd that is down

    QxMachine();
    explicit QxMachine(const char* name);
    ~QxMachine() override;

    int type() const override { return QX_CONTEXT; }
    int sub_type() const override { return QX_MACHINE; }
    const char* type_name() const override { return "QxMachine"; }
    static model::Fields<QxMachine> fields();

    // A new machine through Machine::_allocFcn when that builds a QxMachine,
    // else a QxMachine.
    static QxMachine* allocate();

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // ---- setters with change marks -----------------------------------------
    void set_architecture(const string& v);
    void set_custom_metric(int v);
    void set_disk(long long v);
    void set_keyboard_idle(int v);
    void set_load_average(double v);
    void set_tmp(long long v);
    void set_master_node_exclusive(int v);
    void set_opsys(const string& v);
    void set_startd_configtime(int v);
    void set_startd_running(int v);
    void set_startd_enteredstate(int v);
    void set_startd_state(const string& v);
    void set_pages_paged_in(long long v);
    void set_pages_paged_out(long long v);
    void set_pages_freed(long long v);
    void set_pages_scanned(long long v);
    void set_free_real_memory(long long v);
    // A negative delay counts as 0.
    void set_hierarchical_level_delay(double v);
    void set_large_page_free(long long v);
    void set_startd_microsec_time(int v);
    ChangeMarks& changes() { return changes_; }

    // ---- heartbeat, steps, reservations ---------------------------------
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t s);
    HeartbeatStatus_t machineHeartbeatStatusValue();
    void append_step(const string& step_id);
    // Appends the texts of a string or string-array element.
    void append_step_list(Element* e);
    // Empties the step list, then appends the element's texts (none for null).
    void set_step_list(Element* e);
    const Vector<string>& step_list() const { return step_list_; }
    // Machine::prefetch_for_start(), with the fields of this layer.
    void prefetch_for_start() const;
    virtual Vector<string>& get_reservation_list() { return reservation_list_; }

    // Appends the texts of a string element or a string-array element to
    // `out`; the number appended (0 for other elements and null).
    static int insert_stringlist(Element* e, Vector<string>& out);

    // ---- configuration (QxConfig's operations) -----------------------------
    // Re-reads the machine's configured values: 1 when they were applied or
    // the machine is a hybrid one (QxConfig::isHybrid), 0 when no
    // configuration is loaded.
    int reInit() override;
    // Takes the name (when it has none yet) and the configured values of
    // the machine stanza of that name (the "default" one when none) from the
    // process's configuration (QxConfig::process_config), whose generation
    // becomes the config count; 1.
    int init(const string& name) override;
    // 1 once a configuration is loaded that init can read.
    int default_is_initialized() override;
    // Applies the fields of a machine stanza.
    void configure(const Stanza& stanza);

    // ---- getters the commands use ---------------------------------------
    long long get_swap_space() const { return swap_space; }
    long long get_real_memory() const { return real_memory; }
    long long get_total_real_memory() const { return total_real_memory; }
    long long get_large_page_size() const { return large_page_size; }
    long long get_large_page_count() const { return large_page_count; }
    int get_cpus() const { return cpus; }
    double get_machine_speed() const { return speed; }
    const string& get_subnet() const { return subnet; }
    const Vector<int>& get_pool_list() const { return pools; }
    const Vector<string>& get_feature_list() const { return features; }
    int get_reservation_permitted() const { return reservation_permitted; }
    int get_provision_node() const { return provision_node; }

    const string& architecture() const { return architecture_; }
    int custom_metric() const { return custom_metric_; }
    long long disk() const { return disk_; }
    int keyboard_idle() const { return keyboard_idle_; }
    double load_average() const { return load_average_; }
    long long tmp() const { return tmp_; }
    int master_node_exclusive() const { return master_node_exclusive_; }
    const string& opsys() const { return opsys_; }
    int startd_configtime() const { return startd_configtime_; }
    int startd_running() const { return startd_running_; }
    int startd_enteredstate() const { return startd_enteredstate_; }
    const string& startd_state() const { return startd_state_; }
    long long pages_paged_in() const { return pages_paged_in_; }
    long long pages_paged_out() const { return pages_paged_out_; }
    long long pages_freed() const { return pages_freed_; }
    long long pages_scanned() const { return pages_scanned_; }
    long long free_real_memory() const { return free_real_memory_; }
    double hierarchical_level_delay() const { return hierarchical_level_delay_; }
    long long large_page_free() const { return large_page_free_; }
    int startd_microsec_time() const { return startd_microsec_time_; }

    CpuManager* cpuManager() { return cpu_manager_; }
    McmManager* mcmManager() { return mcm_manager_; }
    PCoreManager* pcoreManager() { return pcore_manager_; }

    // ---- plain fields ---------------------------------------------------------
    int flags = 0;
    int schedd_state = 0;
    int startd_runs_here = 0;
    int schedd_runs_here = 0;
    int cpus = 0;
    double speed = 1.0;
    string subnet;
    int64_t real_memory = 0;        // MB
    int64_t total_real_memory = 0;  // MB
    int64_t swap_space = 0;         // KB
    int last_update = 0;
    Vector<int> pools{0, 5};
    Vector<string> features{0, 5};
    int reservation_permitted = 1;
    int provision_node = 0;         // 0 none, 1 full, 2 share
    int smt_state = 0;
    int rset_support_type = 0;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    // The schedd's counts of its job steps, as it last reported them.
    int schedd_running = 0;
    int schedd_pending = 0;
    int schedd_starting = 0;
    int schedd_idle = 0;
    int schedd_unexpanded = 0;
    int schedd_held = 0;
    int schedd_removed = 0;
    int schedd_remove_pending = 0;
    int schedd_completed = 0;
    int total_jobs = 0;
    Vector<string> aliases{0, 5};
    int fenced = 0;
    int max_jobs_scheduled = -1;
    ModelList<QxAdapter> adapters;
    // A machine that took its stanza and that the configuration still names
    // (configured()) keeps its configured run
    // policy and resources across a decode (a daemon's report): the report
    // brings what is in use. Of the run policy each configured class takes
    // the used count, drain flags and running steps of the reported class of
    // its name (none reported: nothing in use); a report without a policy
    // leaves it alone. Of the resources each configured one takes the
    // reported used amount (kept within its total) and flags, and the
    // reported total too when the report marks the amount as the startd's
    // (FROM_STARTD); reported resources the stanza lacks join only when the
    // startd made or measured them (FROM_STARTD, GENERATED). Any other
    // machine takes both as decoded.
    QxResourceList resources;
    QxRunpolicy* runpolicy = nullptr;

private:
    static string name_value(QxMachine& m) { return m.name(); }
    static int set_name_value(QxMachine& m, const string& v);
    static int heartbeat_value(QxMachine& m) { return m.heartbeat_; }
    static int set_heartbeat_value(QxMachine& m, const int& v);
    static int route_step_list(QxMachine& m, QxStream& s);
    static int route_resources(QxMachine& m, QxStream& s);
    static int route_runpolicy(QxMachine& m, QxStream& s);
    static Element* runpolicy_element(QxMachine& m) { return m.runpolicy; }
    bool keeps_configuration() const { return configured_ && configured(); }

    ChangeMarks changes_{kChangeBase, kChangeBits};
    HeartbeatStatus_t heartbeat_ = HB_UNKNOWN;
    Vector<string> reservation_list_{0, 5};
    Vector<string> step_list_{0, 5};
    bool configured_ = false;

    string architecture_;
    int custom_metric_ = 0;
    int64_t disk_ = 0;   // KB
    int keyboard_idle_ = 0;
    double load_average_ = 0;
    int64_t tmp_ = 0;    // KB
    int master_node_exclusive_ = 0;
    string opsys_;
    int startd_configtime_ = 0;
    int startd_running_ = 0;
    int startd_enteredstate_ = 0;
    string startd_state_;
    int64_t pages_paged_in_ = 0;
    int64_t pages_paged_out_ = 0;
    int64_t pages_freed_ = 0;
    int64_t pages_scanned_ = 0;
    int64_t free_real_memory_ = 0;   // MB
    double hierarchical_level_delay_ = 0;
    int64_t large_page_free_ = 0;
    int startd_microsec_time_ = 0;

    CpuManager* cpu_manager_;
    McmManager* mcm_manager_;
    PCoreManager* pcore_manager_;
};
