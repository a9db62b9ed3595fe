// The negotiator's lock order: one rank per lock, checked on every acquire unless NDEBUG.
#pragma once

#include <cstring>

// Locks are taken in rising rank; a ranked lock may not be taken while the
// same thread holds a lock of equal or higher rank. Rank 0 is unranked and
// never checked (signal semaphores, private locks of one object).
enum LockRank : int {
    kRankNone = 0,
    kRankConfiguration = 100,
    kRankServerpath = 200,
    kRankCloudserverpath = 250,
    kRankUpdateQueues = 300,
    kRankNewJobsList = 400,
    kRankJobStartPreemptCollection = 500,
    kRankMachineSync = 600,
    kRankMachine = 700,          // one machine's lock
    kRankJobpath = 800,
    kRankGlobalSteppath = 810,
    kRankStep = 900,             // one step's lock
    // Leaves: each held only around its own member.
    kRankQueueDirtyFlags = 1000,
    kRankWaitingQueue = 1010,
    kRankPendingStatusUpdate = 1020,
    kRankUpdateServerpathList = 1030,
    kRankMachineNumber = 1040,
    kRankNegotiatorEvent = 1050,
    kRankReconfigFlag = 1060,
};

struct LockOrderEntry {
    const char* name;   // the lock's trace name
    int rank;
    // The lock is also taken out of place, but only by threads that hold
    // Configuration for write, which keeps every other taker out.
    bool out_of_place_under_config_write;
};

// "Cloudserverpath" sits before "Update Queues" where the configuration takes
// it and after Machine::MachineSync where reconfiguration does; both hold
// Configuration for write.
inline constexpr LockOrderEntry kLockOrder[] = {
    {"Configuration", kRankConfiguration, false},
    {"serverpath", kRankServerpath, false},
    {"Cloudserverpath", kRankCloudserverpath, true},
    {"Update Queues", kRankUpdateQueues, false},
    {"new_jobs_list", kRankNewJobsList, false},
    {"JobStartPreemptCollection", kRankJobStartPreemptCollection, false},
    {"MachineSync", kRankMachineSync, false},
    {"machine", kRankMachine, false},
    {"jobpath", kRankJobpath, false},
    {"global_steppath", kRankGlobalSteppath, false},
    {"step", kRankStep, false},
    {"queue_dirty_flags", kRankQueueDirtyFlags, false},
    {"waitingqueue", kRankWaitingQueue, false},
    {"pending_status_update_lock", kRankPendingStatusUpdate, false},
    {"update_serverpath_list", kRankUpdateServerpathList, false},
    {"MachineNumber", kRankMachineNumber, false},
    {"negotiator event", kRankNegotiatorEvent, false},
    {"reconfig flag", kRankReconfigFlag, false},
};

// The rank of a lock by its trace name; 0 for names not in the table.
inline int lock_rank_of(const char* name) {
    if (name == nullptr) return kRankNone;
    for (const LockOrderEntry& e : kLockOrder)
        if (std::strcmp(e.name, name) == 0) return e.rank;
    return kRankNone;
}

inline const LockOrderEntry* lock_order_entry(int rank) {
    for (const LockOrderEntry& e : kLockOrder)
        if (e.rank == rank) return &e;
    return nullptr;
}

#ifndef NDEBUG
#define QX_LOCK_ORDER_CHECK 1
#endif

// The checker: a thread_local stack of the ranked locks this thread holds.
// `lock` identifies the lock object; `name` must stay valid while it is held.
namespace lock_order {
#ifdef QX_LOCK_ORDER_CHECK
// Aborts through qxexcept, naming both locks, when taking `lock` now breaks the order.
void acquire(const void* lock, int rank, const char* name, bool write);
// Records `lock` as held without a check (a lock given up around a wait and retaken).
void restore(const void* lock, int rank, const char* name, bool write);
void release(const void* lock);
// A held lock changed mode (promoted or demoted).
void set_write(const void* lock, bool write);
// Number of ranked locks this thread holds (tests and assertions).
int held_count();
bool holds(const void* lock);
#else
inline void acquire(const void*, int, const char*, bool) {}
inline void restore(const void*, int, const char*, bool) {}
inline void release(const void*) {}
inline void set_write(const void*, bool) {}
inline int held_count() { return 0; }
inline bool holds(const void*) { return false; }
#endif
}  // namespace lock_order
