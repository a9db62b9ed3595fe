// The negotiator's lock order: one rank per lock, checked on every acquire unless NDEBUG.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>

// Locks are taken in rising rank; a ranked lock may not be taken while the
// same thread holds a lock of equal or higher rank. Every named lock has a
// row here: taking a named lock without one (a misspelt name) is fatal when
// the check is on. Unnamed locks (private to one object) and signal
// semaphores are not checked. A family whose members carry their own names
// (one machine, one master-watched daemon) takes its row's rank explicitly.
//
// Why this order: a step comes before the machines, since the queue code
// files a locked step in its machines' trees and a start or report locks its
// step, then its nodes' machines (MachineSync: lookups by name under the
// step). The indexes come before the collection and the step: the intake
// binds new steps inside "global_steppath", the backfill decision holds it
// around both. Their brief use under a step's lock, a second step lock and
// a second machine lock (a booking holds a step's machines together)
// happen only with "Update Queues" held for write, which every nesting that
// writes an index holds too: no two threads meet in opposite orders.
// A job's lock and its step list come before the indexes: a job's steps are
// looked up in "global_steppath" and the job in "jobpath" while it is held.
// A machine group instance comes before its group and its machines: a
// startd report files the machine under the instance. "classpath" is looked
// up under a step's or a machine's lock, so it follows both; the master's
// "shutting_down_lock" is held while it walks its daemons.
enum LockRank : int {
    kRankAnywhere = -1,          // see out_of_place_under
    kRankNone = 0,               // unnamed locks only: private to one object, never traced
    kRankConfiguration = 100,
    kRankServerpath = 200,
    kRankCloudserverpath = 250,
    kRankUpdateQueues = 300,
    kRankNewJobsList = 400,
    kRankJob = 420,              // one job's lock
    kRankStepList = 430,         // one job's step list
    kRankGlobalSteppath = 450,
    kRankJobpath = 460,
    kRankGlobalReservationPath = 475,
    kRankActiveReservationPath = 480,
    kRankJobStartPreemptCollection = 500,
    // The Torrix machine and manager follow a step's lock: a step is placed
    // on and booked into the machine while it is held.
    kRankZbMachine = 610,        // the Torrix scheduling machine
    kRankZbManager = 620,        // the Torrix manager: its job maps
    kRankZbQueryMachine = 530,   // the Torrix query's machine, taken alone
    kRankStep = 600,             // one step's lock
    kRankZbPartManager = 650,    // the Torrix partition registry, after a step
    kRankReservation = 690,      // one reservation's lock, after its bound step's
    kRankReservationTree = 695,  // a reservation's step and machine trees, inside its lock
    kRankMachineSync = 700,
    kRankMachineGroupInstance = 710,
    kRankMachineGroupSync = 720,
    kRankMachineGroup = 730,
    kRankMachine = 800,          // one machine's lock
    kRankMachineGroupGlobal = 820,
    kRankMemberMachines = 860,
    kRankClasspath = 870,
    kRankMachineProtocol = 900,
    // Leaves: each held only around its own member.
    kRankQueueDirtyFlags = 1000,
    kRankSysPreemptedPath = 1005,
    kRankWaitingQueue = 1010,
    kRankPendingStatusUpdate = 1020,
    kRankUpdateServerpathList = 1030,
    kRankMachineNumber = 1040,
    kRankNegotiatorEvent = 1050,
    kRankCycleSpacing = 1055,    // the pause between cycles: waited on alone
    kRankReconfigFlag = 1060,
    kRankScaleAcross = 1070,
    kRankActiveTransactions = 1080,
    kRankAdapterWindows = 1090,
    kRankConfigCount = 1100,
    kRankClusterCm = 1110,
    kRankIntervalTimer = 1120,
    kRankShuttingDown = 1125,
    kRankDaemonList = 1130,
    kRankDaemon = 1140,          // one master-watched daemon's lock
    kRankGetJobsFromCm = 1150,
    kRankUserProcessList = 1160,
    kRankCmMachineGroup = 840,   // one negotiator machine group's lock
    kRankFairShareTable = 1170,  // a fair-share table of the negotiator
    kRankFairShareContributions = 1180,   // one fair-share entry's contributions
    kRankZbJobCount = 1190,      // the Torrix job counts, held only inside their operations
};

struct LockOrderEntry {
    const char* name;   // the lock's trace name
    int rank;
    // The lock is also taken out of place, but only by threads that hold the
    // lock of this rank for write, which keeps every other taker out (0:
    // never). kRankAnywhere: the landed code takes it in both orders with a
    // partner lock (named at its row); it is neither checked nor counted
    // until that nesting is untangled.
    int out_of_place_under;
    // Two locks of this family may be held at once (a completing step and its
    // dependents, a start and the steps it preempts) by threads that hold the
    // lock of this rank for write (0: never).
    int family_nests_under;
};

// "Cloudserverpath" sits before "Update Queues" where the configuration takes
// it and after MachineSync where reconfiguration does; both hold
// Configuration for write.
inline constexpr LockOrderEntry kLockOrder[] = {
    {"Configuration", kRankConfiguration, kRankNone, kRankNone},
    {"serverpath", kRankServerpath, kRankNone, kRankNone},
    {"Cloudserverpath", kRankCloudserverpath, kRankConfiguration, kRankNone},
    {"Update Queues", kRankUpdateQueues, kRankNone, kRankNone},
    {"new_jobs_list", kRankNewJobsList, kRankNone, kRankNone},
    {"job lock", kRankJob, kRankAnywhere, kRankNone},         // both ways with "jobpath"
    {"Step list lock", kRankStepList, kRankAnywhere, kRankNone},   // both ways with "global_steppath"
    {"global_steppath", kRankGlobalSteppath, kRankUpdateQueues, kRankNone},
    {"jobpath", kRankJobpath, kRankUpdateQueues, kRankNone},
    {"global_reservation_path.lock", kRankGlobalReservationPath, kRankUpdateQueues, kRankNone},
    {"active_reservation_path.lock", kRankActiveReservationPath, kRankUpdateQueues, kRankNone},
    {"JobStartPreemptCollection", kRankJobStartPreemptCollection, kRankNone, kRankNone},
    {"zb_machine.lock", kRankZbMachine, kRankNone, kRankNone},
    {"zb_manager.lock", kRankZbManager, kRankNone, kRankNone},
    {"zb_query_machine.lock", kRankZbQueryMachine, kRankNone, kRankNone},
    {"step", kRankStep, kRankNone, kRankUpdateQueues},
    {"zb_part_manager.lock", kRankZbPartManager, kRankNone, kRankNone},
    // A recurring parent holds its lock while it makes its occurrence object.
    {"Reservation", kRankReservation, kRankNone, kRankReservation},
    {"reswaitpath.lock", kRankReservationTree, kRankNone, kRankNone},
    {"resrunningstepspath.lock", kRankReservationTree + 1, kRankNone, kRankNone},
    {"resnodespath.lock", kRankReservationTree + 2, kRankNone, kRankNone},
    {"MachineSync", kRankMachineSync, kRankNone, kRankNone},
    {"machine group instance", kRankMachineGroupInstance, kRankNone, kRankNone},
    {"QxMachineGroupSync", kRankMachineGroupSync, kRankNone, kRankNone},
    {"QxMachineGroup", kRankMachineGroup, kRankNone, kRankNone},
    {"machine", kRankMachine, kRankNone, kRankUpdateQueues},   // a booking locks a step's machines together
    {"globalMachineGroup_lock", kRankMachineGroupGlobal, kRankNone, kRankNone},
    {"memberMachinesLock", kRankMemberMachines, kRankNone, kRankNone},
    {"classpath", kRankClasspath, kRankAnywhere, kRankNone},       // both ways with a step
    {"protocol lock", kRankMachineProtocol, kRankNone, kRankNone},
    {"queue_dirty_flags", kRankQueueDirtyFlags, kRankNone, kRankNone},
    {"Sys preempted path lock", kRankSysPreemptedPath, kRankUpdateQueues, kRankNone},
    {"waitingqueue", kRankWaitingQueue, kRankNone, kRankNone},
    {"pending_status_update_lock", kRankPendingStatusUpdate, kRankNone, kRankNone},
    {"update_serverpath_list", kRankUpdateServerpathList, kRankNone, kRankNone},
    {"MachineNumber", kRankMachineNumber, kRankNone, kRankNone},
    {"negotiator event", kRankNegotiatorEvent, kRankNone, kRankNone},
    {"cycle spacing", kRankCycleSpacing, kRankNone, kRankNone},
    {"reconfig flag", kRankReconfigFlag, kRankNone, kRankNone},
    {"_scale_across_lock", kRankScaleAcross, kRankNone, kRankNone},
    {"activeTransactions lock", kRankActiveTransactions, kRankNone, kRankNone},
    {"Adapter Window List", kRankAdapterWindows, kRankNone, kRankNone},
    {"config_count_lock", kRankConfigCount, kRankNone, kRankNone},
    {"cluster_cm_lock", kRankClusterCm, kRankNone, kRankNone},
    {"interval timer", kRankIntervalTimer, kRankNone, kRankNone},
    {"shutting_down_lock", kRankShuttingDown, kRankNone, kRankNone},
    {"daemon_list_lock", kRankDaemonList, kRankNone, kRankNone},
    {"daemon", kRankDaemon, kRankNone, kRankNone},
    {"GetJobsFromCM lock", kRankGetJobsFromCm, kRankNone, kRankNone},
    {"user_process_list_lock", kRankUserProcessList, kRankNone, kRankNone},
    {"MachineGroup", kRankCmMachineGroup, kRankNone, kRankNone},
    {"FairShareTable", kRankFairShareTable, kRankNone, kRankNone},
    {"FairShareContributions", kRankFairShareContributions, kRankNone, kRankNone},
    {"zb_job_count_lock", kRankZbJobCount, kRankNone, kRankNone},
};

// The rank of a lock by its trace name; 0 for names not in the table.
// Every named lock asks when it is made (a step has several), so the names
// are looked up in an index made once, not walked.
inline int lock_rank_of(const char* name) {
    if (name == nullptr) return kRankNone;
    static const std::unordered_map<std::string_view, int> ranks = [] {
        std::unordered_map<std::string_view, int> m;
        for (const LockOrderEntry& e : kLockOrder) m.emplace(e.name, e.rank);   // the first row of a name holds
        return m;
    }();
    auto it = ranks.find(name);
    return it == ranks.end() ? kRankNone : it->second;
}

// The row of each rank, found by index: the check runs on every acquire.
inline constexpr int kLockOrderMaxRank = [] {
    int m = 0;
    for (const LockOrderEntry& e : kLockOrder) m = e.rank > m ? e.rank : m;
    return m;
}();
inline constexpr auto kLockOrderRow = [] {
    std::array<short, kLockOrderMaxRank + 1> row{};
    for (short& r : row) r = -1;
    for (size_t i = 0; i < std::size(kLockOrder); ++i)
        if (kLockOrder[i].rank >= 0 && row[kLockOrder[i].rank] < 0) row[kLockOrder[i].rank] = static_cast<short>(i);
    return row;
}();

inline const LockOrderEntry* lock_order_entry(int rank) {
    if (rank < 0 || rank > kLockOrderMaxRank) return nullptr;
    const int i = kLockOrderRow[rank];
    return i < 0 ? nullptr : &kLockOrder[i];
}

// QX_LOCK_ORDER_CHECK is set by the build for its checking trees: the stack
// it keeps on every lock taken came to a tenth of a dispatch cycle's work.

// The checker: a thread_local stack of the ranked locks this thread holds.
// `lock` identifies the lock object; `name` must stay valid while it is held.
namespace lock_order {
#ifdef QX_LOCK_ORDER_CHECK
inline constexpr bool kChecked = true;
// Aborts through qxexcept, naming both locks, when taking `lock` now breaks the order.
void acquire(const void* lock, int rank, const char* name, bool write);
// Records `lock` as held without a check (a lock given up around a wait and retaken).
void restore(const void* lock, int rank, const char* name, bool write);
void release(const void* lock);
// Ends the process naming `fn` and the lock unless this thread holds `lock`
// (for write when `write`): a "caller holds" precondition.
void require(const void* lock, const char* name, bool write, const char* fn);
// Ends the process naming `fn` and the lock when this thread holds a ranked
// lock of rank `low` to `high`: a "caller holds no ..." precondition.
void require_none(int low, int high, const char* fn);
// A held lock changed mode (promoted or demoted).
void set_write(const void* lock, bool write);
// Number of ranked locks this thread holds (tests and assertions).
int held_count();
bool holds(const void* lock);
#else
inline constexpr bool kChecked = false;
inline void acquire(const void*, int, const char*, bool) {}
inline void restore(const void*, int, const char*, bool) {}
inline void release(const void*) {}
inline void require(const void*, const char*, bool, const char*) {}
inline void require_none(int, int, const char*) {}
inline void set_write(const void*, bool) {}
inline int held_count() { return 0; }
inline bool holds(const void*) { return false; }
#endif
}  // namespace lock_order
