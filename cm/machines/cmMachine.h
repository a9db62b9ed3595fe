// cmMachine: the negotiator's model of one machine: reports, server list, step trees, bookings, summaries.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachineSummary.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/machines/PreemptedCount.h"
#include "cm/machines/RecoverySteps.h"
#include "cm/base/RefList.h"
#include "cm/base/StepCounts.h"
#include "cm/machines/ScanPark.h"
#include "job/machine/QxMachine.h"
#include "stream/Ref.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"

class ClassRec;
class Expr;
class RunClassRec;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmStep;
class QxMachineGroup;
class QxMachineGroupInstance;
class SchedWindowAllocation;
class Step;
class TopDog;
class AdapterReq;

// The server list holds a reference on each machine and prints a machine
// under its own lock.
template <>
struct BTreeTraits<cmMachine, cmMachine> : BTreeCountedTraits<cmMachine, cmMachine> {
    static void print(cmMachine* m);
};

// The machine's run classes are plain records that the machine frees.
template <>
struct BTreeTraits<RunClassRec, RunClassRec> : BTreePlainTraits<RunClassRec, RunClassRec> {};

template <>
struct BTreeTraits<cmReservation, cmReservation> : BTreePlainTraits<cmReservation, cmReservation> {
    static constexpr bool counted = true;
    static void get_ref(cmReservation* r);
    static void rel_ref(cmReservation* r);
};

// Owns its summaries and, through the base, its processor managers. The
// machine's lock (Machine::lock, rank "machine") guards the flag word, the
// step trees, the reservation tree, the run classes and the counters; the
// operations say which locks their callers hold. Reference counted by the
// runtime; the machine index is never reused.
class cmMachine : public QxMachine {
public:
    // Flag-word bits the negotiator keeps.
    enum Flag : unsigned {
        SCHEDD_CONNECTED = 0x1, SCHEDD_UP = 0x2, STARTD_AVAIL = 0x4, SERVERPATH_CHANGE = 0x8,
        VERIFY_STARTD = 0x10, SEND_ALL_ACTIVE = 0x20, ON_SERVERPATH = 0x40, ASSIGNED = 0x80,
        NOT_VERIFIED = 0x100, DAEMON_CONTACT = 0x200, MASTER_NODE_EXCLUSIVE = 0x400,
        RECOVERY_ACCOUNTED = 0x1000, VERIFY_SENT = 0x2000, INITIATORS_UNACCOUNTED = 0x4000,
        INITIATORS_UNACCOUNTED_SEEN = 0x8000,
    };
    // The kind of holder a booking books.
    enum _cm_machine_type : int32_t { CM_EXEC_MACHINE = 0, CM_SCHEDD_MACHINE = 1, CM_RESERVED_MACHINE = 2 };
    enum RESPrio : int {
        RES_NOT_PERMITTED = 0, RES_OVERLAP = 1, RES_STEPS_OVERLAP = 2, RES_ADMIN_ONLY = 3, RES_FREE = 4
    };
    enum RESAvailability : int {
        RES_AVAILABLE = 0, RES_STARTD_DOWN = 2, RES_NONPREEMPTABLE = 3, RES_FLUSH = 4, RES_DRAIN = 5,
        RES_SUSPEND = 6
    };
    enum StepSubset : int { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };
    enum StateChangeType_t : int { NO_CHANGE = 0, ADAPTER_CHANGE = 1, AVAIL_CHANGE = 2 };
    // Specification number of the machine's reservation ids.
    static constexpr int kReservationListSpec = 25154;
    static constexpr float kFailedMachprio = -1e9f;

    cmMachine();
    ~cmMachine() override;
    cmMachine(const cmMachine&) = delete;
    cmMachine& operator=(const cmMachine&) = delete;

    // ---- Part of the machine object --------------------------------------
    // Completes a configured machine. Caller holds the machine's lock for
    // write (the name registry is not read here).
    void cmInit(string name);
    Element* fetch(QX_Specification spec) override;
    Element* fetch(const char* name) override;
    // The ids of reservation_path in order; the caller owns the vector.
    virtual Vector<string>* build_reservation_list();
    // No lock of its own; callers hold the machine's lock.
    void set_connected(int on);
    void setMachineGroup(cmMachineGroup* g);
    cmMachineGroup* getMachineGroup() const { return machine_group.get(); }

    // Atomic: the server-list thread tests and clears bits that connection
    // threads set under the machine's lock, which it does not take.
    bool flagSet(unsigned bit) const {
        return (static_cast<unsigned>(std::atomic_ref<int>(const_cast<int&>(flags)).load()) & bit) != 0;
    }
    void setFlag(unsigned bit) { std::atomic_ref<int>(flags).fetch_or(static_cast<int>(bit)); }
    void clearFlag(unsigned bit) { std::atomic_ref<int>(flags).fetch_and(static_cast<int>(~bit)); }

    // The managers as the negotiator's classes (null when the runtime built others).
    cmCpuManager* cmCpuMgr();
    cmMcmManager* cmMcmMgr();
    cmPCoreManager* cmPCoreMgr();
    const cmCpuManager* cmCpuMgr() const;
    const cmMcmManager* cmMcmMgr() const;
    const cmPCoreManager* cmPCoreMgr() const;
    // A machine's CPUs are consumable when it has a "ConsumableCpus" resource.
    bool isConsumableCpusEnabled() const;
    int get_smt_state() const { return smt_state; }
    int get_rset_support_type() const { return rset_support_type; }
    const string& get_machine_mode() const;
    // The five enforcement settings of the machine (the runtime model keeps
    // none; set by configuration code that has them).
    int enforceResources() const { return enforce_settings[0]; }
    int enforceCpu() const { return enforce_settings[1]; }
    int enforceMemory() const { return enforce_settings[2]; }
    int enforceVMemory() const { return enforce_settings[3]; }
    int enforceLargePageMemory() const { return enforce_settings[4]; }
    const string& level() const { return level_; }

    // ---- startd reports ------------------------------------------------------
    // Applies one startd report; the decode result (0 when the machine-group
    // instance cannot be read). Caller holds no machine lock.
    int startdInfo(QxStream& s);
    int receive_machine_group_instance(QxStream& s);
    // The machine's group, found on first use.
    QxMachineGroup* machineGroupOfInstances();
    // Leaves the machine's instance; an instance left empty leaves its group.
    void leaveMachineGroupInstance();
    // Caller holds the machine's lock.
    int update_from_context(int changed);
    StateChangeType_t evalMachineStatus();
    void update_status_from_startd(QxMachine* other);

    // ---- schedd state ---------------------------------------------------------
    int scheddInfo(QxStream& s);
    // Caller holds the machine's lock: the schedd's state and queue counts of a report.
    void take_schedd_values(const QxMachine& report);
    // Caller holds no machine lock and not "Update Queues".
    void schedd_up();
    // Caller holds "Update Queues" and the machine's lock.
    void schedd_reset(int number);
    // Caller holds "Update Queues" and the machine's lock; the lock is given
    // up while the steps are moved and taken again before the return.
    void schedd_down();
    void machine_down();
    // Takes the machine's lock.
    int check_schedd();

    // ---- priority and server list -----------------------------------------
    // Caller holds the machine's lock (the machine is out of the list).
    // `prio_expr` is the cluster's MACHPRIO (clusterMachprio()), fetched by
    // the caller once for all the machines of a cycle's adjustment.
    void adjust_loadavg(int tasks, const Expr* prio_expr);
    // Caller holds the machine's lock.
    void update_serverpath();
    // The lines a start on the machine reads, asked for ahead of it: a walk
    // calls it for the machine after the one it visits, whose misses would
    // otherwise come one after the other in the start.
    void prefetch_for_start() const;
    // Caller holds "serverpath" for write; takes the machine's lock.
    int do_update_serverpath();
    int check_server_avail();
    int check_state_avail() const;
    // The machine's START expression now: 1 true, 0 false, -1 cannot be evaluated.
    int start_value() const;
    string& getSTARTExpr();
    int checkStepRequirements(cmStep* step);
    // Evaluates `e` as a boolean over the machine's variables; EXPR_OK (0) or a negative status.
    int evaluateRequirements(const Expr* e, int* value) const;
    int checkMachineTypeRequirements(const string& type);
    bool isExclusive() const;
    // MACHPRIO of the cluster for this machine with its load average set to
    // `loadavg`; false when it cannot be evaluated.
    bool evalMachprio(double loadavg, float& out);
    bool evalMachprio(const Expr* prio_expr, double loadavg, float& out);
    // The cluster's MACHPRIO expression; null when there is none.
    static std::shared_ptr<const Expr> clusterMachprio();

    // ---- step trees and verification ---------------------------------------
    int enqueue_running(cmStep* step);
    int dequeue_running(cmStep* step);
    int enqueue_pending(cmStep* step);
    int dequeue_pending(cmStep* step);
    // The negotiator's machines of the registry in name order (only the
    // configured ones when asked), each held under `fn` until the list lets go.
    static HeldMachines inNameOrder(const char* fn, bool configured_only = false);
    // The registry's lookups with the caller's reference held; `label` names
    // the holder in the release trace. find: the machine or empty; get: made
    // and registered when missing; hold: find as a negotiator machine (a
    // machine of another kind is let go at once).
    static Ref<Machine> find(const string& name, const char* label);
    static Ref<Machine> get(const string& name, const char* label);
    static Ref<cmMachine> hold(const string& name, const char* label);
    static void set_verify_on(cmStep* step, void* a, void* b);
    static void set_verify_off(cmStep* step, void* a, void* b);
    static void add_verify_steps(cmStep* step, void* a, void* b);
    // Caller holds "Update Queues".
    void verify_steps();

    // ---- reservations -------------------------------------------------------
    void addReservation(cmReservation* r);
    void removeReservation(cmReservation* r);
    void requeueReservation(cmReservation* r);
    RESPrio availableForReservation(int begin, int end, cmReservation* r, RESPrio prio);
    // Caller holds the machine's lock.
    int runningStepsEndtime(StepSubset subset, cmReservation* r);
    bool runningBoundSteps(string reservation_id);
    RESAvailability prepareForReservationUse();
    string getOverlapReservationID(int space);

    // ---- summaries (Part of machine grouping) ---------------------------
    const ResourceListSummary_t& getResourceListSummary();
    const AdapterSummary_t& getAdapterSummary();
    const McmMgrSummary_t& getMcmMgrSummary();
    const FeatureListSummary_t& getFeatureListSummary();
    const PoolListSummary_t& getPoolListSummary();
    const RunclassSummary_t& getRunclassSummary();
    void doAllSummary();
    void cleanAllSummary();

    // ---- run classes ---------------------------------------------------------
    // Caller holds the machine's lock. get_runclass makes a missing record;
    // find_runclass gives null for it.
    RunClassRec* get_runclass(ClassRec* c);
    RunClassRec* find_runclass(ClassRec* c);
    void set_initiators();
    void check_initiators();
    // Brings offered_classes and the classes' offered_by up to date with the
    // run policy. Caller holds the machine's lock and "classpath" for write.
    void note_offered_classes();

    // ---- booking by requirements ------------------------------------------
    // Caller holds the machine's lock (dispatch thread).
    void decreaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int exclusive,
                                         cmStep* other, int dstg_tasks);
    void decreaseRealResourcesByRequirements(_cm_machine_type kind);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type kind);
    void increaseVirtualResourcesByRequirements(_cm_machine_type kind);

    // ---- resource sets and adapters ---------------------------------------
    int checkRSetUsage(const RSetReq& req, int needed, int max_tasks, std::vector<RSetUsage*>& result,
                       int when, int& rc_rset_ins, int& pref_level) const;
    int& getPCoreMgrSiblingCnt();
    int checkAffinityAdapterUsage(const AdapterReq* req, int max_tasks, const std::list<QxAggregateAdapter*>& adapters,
                                  int mcm_id, int when) const;
    bool hasAdapter(QxAdapter* a) const;
    // CPUs per core: the first core with CPUs; 0 without cores.
    int machineCpusPerCore() const;

    // ---- members, in construction order -------------------------------
    int consumable_cpus_initial = 0;
    int startd_config_seen = 0;
    int startd_config_usec_seen = 0;
    float loadavg_estimate = 0;
    int loadavg_adjustments = 0;
    float machprio = 0;
    float new_machprio = 0;
    int down_count = 0;
    // Steps running on the machine (the runtime's machine keeps none).
    ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> steps_scheduled{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> tasks_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> dstg_tasks_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> exclusive_use{ResourceAmount<int>::AMOUNT_USED};
    std::list<TopDog*> top_dogs;
    std::list<SchedWindowAllocation*> sched_window_allocations;
    int preempt_mark = 0;
    PreemptedCount virtuallyPreemptedStepCount;
    ResourceAmount<int> reservation_use{ResourceAmount<int>::AMOUNT_USED};
    int max_steps_scheduled = 0;
    int preempted_starters = 0;
    int preempted_dstg_starters = 0;
    int max_starters = 0;
    int dstg_max_starters = 0;
    int64_t last_swap_space = 0;
    int64_t last_disk = 0;
    time_t changed_time = 0;
    int machine_index = -1;
    BTreeManager<cmStep, cmStep> pending_steps;
    BTreeManager<cmStep, cmStep> running_steps;
    BTreeManager<RunClassRec, RunClassRec> run_classes;
    // The classes the startd configures, each marked when drained here: this
    // machine's entries in their ClassRec::offered_by. Under "classpath".
    std::vector<std::pair<ClassRec*, bool>> offered_classes;
    BTreeManager<cmStep, cmStep> machine_steps;
    BTreeManager<cmStep, cmStep> schedd_steppath;
    RecoverySteps unaccounted_recovery_steps_list;
    RecoverySteps preemption_recovery_steps_list;
    BTreeManager<cmReservation, cmReservation> reservation_path;
    int res_prio = 0;
    int latest_end_time = 0;
    int res_already_reserved = 0;
    Ref<cmMachineGroup> machine_group;
    string start_expr_text;
    int pcore_sibling_count = -1;
    ResourceListSummary_t* p_rlSummary = nullptr;
    AdapterSummary_t* p_adpSummary = nullptr;
    McmMgrSummary_t* p_mcmMgrSummary = nullptr;
    FeatureListSummary_t* p_flSummary = nullptr;
    PoolListSummary_t* p_plSummary = nullptr;
    RunclassSummary_t* p_runclassSummary = nullptr;
    unsigned char reservation_handover = 0;
    string reserved_by;

    // The instance the startd's reports filed the machine into (borrowed,
    // the group holds it) and the group it belongs to: the machine stanza's
    // machine group, "default" when it names none. Both change only under
    // instance_lock.
    QxMachineGroupInstance* machine_group_instance = nullptr;
    QxMachineGroup* qx_machine_group = nullptr;
    Semaphore instance_lock{1, 0, 0, "machine group instance"};
    int enforce_settings[5] = {0, 0, 0, 0, 0};
    // Set by the adapter reports when an adapter changed its state; the
    // runtime model keeps no such mark.
    int adapter_state_changed = 0;
    string level_ = "UNKNOWN";

    // Clears the rescan mark and the stamps of every run class (a change
    // that may let queued steps run). Caller holds the machine's lock.
    void clearRunClassScanMarks();
    // Gives back the references of the two recovery lists (teardown).
    // Caller holds the machine's lock, or is the machine's destructor, when
    // nobody else can reach the machine.
    void releaseRecoveryLists();

    // After a decoded startd report: remembers the steps it listed; the
    // reported resource amounts cover those, the bookings of other steps
    // (just dispatched, not yet running there) add to them. Caller holds
    // the machine's lock.
    void takeReportedUse();
    // Whether the last startd report listed the step. Caller holds the
    // machine's lock.
    bool startdListed(const string& step_id) const;
    std::vector<string> startd_steps;   // guarded by the machine's lock
    // After takeReportedUse: the steps placed here that the startd's
    // reports have left out for kUnlistedGrace (and two reports) go to
    // `unlisted`, held; a listed step not placed here is
    // logged once. Caller holds the machine's lock (cmMachineReconcile.cpp).
    void compareReportedSteps(std::vector<PlacedStepRef>& unlisted);
    // Tells the schedd of each unlisted step that still runs that its
    // startd on this machine does not run it (MachineDown), and gives the
    // references back. Caller holds no lock.
    void askAboutUnlisted(std::vector<PlacedStepRef>& unlisted);
    static constexpr int kUnlistedGrace = 20;   // seconds
    struct Unlisted {
        int reports = 0;
        time_t since = 0;
    };
    std::map<std::string, Unlisted> unlisted_steps;   // guarded by the machine's lock
    std::set<std::string> unknown_reported;           // guarded by the machine's lock
    // Steps suspended here: out of machine_steps, still listed by the startd.
    std::set<std::string> suspended_steps;            // guarded by the machine's lock
    // A step that has just left: a report made before its end may still be
    // on its way and list it. Caller holds the machine's lock.
    void stepLeft(const char* id);
    std::map<std::string, time_t> left_steps;         // guarded by the machine's lock
    ScanPark scan_park;   // the default cycle's (cm/machines/ScanPark.h)

private:
    void forgetLeftBefore(time_t t);
    // Step 18 of a startd report: keeps the enforced consumables within
    // what the startd reports. Caller holds the machine's lock.
    void applyConsumableLimits();
    // ConsumableCpus configured with ALL takes the reported CPU count.
    // Caller holds the machine's lock.
    void applyConsumableCpusAll();
    void attachManagers();
    // Step 17 of the first startd report: books the CPUs of the steps
    // recovered before it and forgets them. Caller holds the machine's lock.
    void accountRecoverySteps();
    void logInitiatorTotals();
};

// Run-class tree order: by class name.
int runclass_rec_compare(void* a, void* b);
