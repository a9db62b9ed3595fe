// The negotiator's lock order: one rank per lock, checked on every acquire unless NDEBUG.
#pragma once

#include <cstring>

// Locks are taken in rising rank; a ranked lock may not be taken while the
// same thread holds a lock of equal or higher rank. Rank 0 is unranked and
// never checked (signal semaphores, private locks of one object).
//
// Why this order: a step comes before the machines, since the queue code
// files a locked step in its machines' trees and a start or report locks its
// step, then its nodes' machines (MachineSync: lookups by name under the
// step). The indexes come before the collection and the step: the intake
// binds new steps inside "global_steppath", the backfill decision holds it
// around both. Their brief use under a step's lock, and a second step lock,
// happen only with "Update Queues" held for write, which every nesting that
// writes an index holds too: no two threads meet in opposite orders.
enum LockRank : int {
    kRankNone = 0,
    kRankConfiguration = 100,
    kRankServerpath = 200,
    kRankCloudserverpath = 250,
    kRankUpdateQueues = 300,
    kRankNewJobsList = 400,
    kRankGlobalSteppath = 450,
    kRankJobpath = 460,
    kRankJobStartPreemptCollection = 500,
    kRankStep = 600,             // one step's lock
    kRankMachineSync = 700,
    kRankMachine = 800,          // one machine's lock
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
    // The lock is also taken out of place, but only by threads that hold the
    // lock of this rank for write, which keeps every other taker out (0: never).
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
    {"global_steppath", kRankGlobalSteppath, kRankUpdateQueues, kRankNone},
    {"jobpath", kRankJobpath, kRankUpdateQueues, kRankNone},
    {"JobStartPreemptCollection", kRankJobStartPreemptCollection, kRankNone, kRankNone},
    {"step", kRankStep, kRankNone, kRankUpdateQueues},
    {"MachineSync", kRankMachineSync, kRankNone, kRankNone},
    {"machine", kRankMachine, kRankNone, kRankNone},
    {"queue_dirty_flags", kRankQueueDirtyFlags, kRankNone, kRankNone},
    {"waitingqueue", kRankWaitingQueue, kRankNone, kRankNone},
    {"pending_status_update_lock", kRankPendingStatusUpdate, kRankNone, kRankNone},
    {"update_serverpath_list", kRankUpdateServerpathList, kRankNone, kRankNone},
    {"MachineNumber", kRankMachineNumber, kRankNone, kRankNone},
    {"negotiator event", kRankNegotiatorEvent, kRankNone, kRankNone},
    {"reconfig flag", kRankReconfigFlag, kRankNone, kRankNone},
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
