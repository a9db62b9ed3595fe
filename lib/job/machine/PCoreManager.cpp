// Processor cores, their manager and a step's core request.
#include "job/machine/PCoreManager.h"

#include <atomic>

namespace {

// Creates cores and their manager through replaceable allocators, lists the routed fields of both
// and of a core request, and turns such a request into text. allocate() uses plain new as long as
// no function has been registered.
std::atomic<QxPCore::Alloc> g_core_alloc{nullptr};
std::atomic<PCoreManager::Alloc> g_manager_alloc{nullptr};

}  // namespace

// The exchange swaps in one atomic step and hands back the previous allocator, null the first
// time.
QxPCore::Alloc QxPCore::registerAlloc(Alloc a) { return g_core_alloc.exchange(a); }

QxPCore* QxPCore::allocate() {
    Alloc a = g_core_alloc.load();
    return a ? a() : new QxPCore;
}

model::Fields<QxPCore> QxPCore::fields() {
    static const model::Field<QxPCore> k[] = {
        model::value<&QxPCore::id, 0>(kId, "Id"),
        model::value<&QxPCore::cpus>(kCpus, "Cpus"),
        model::value<&QxPCore::tasks_running_acc>(kTasksRunningAcc, "TasksRunningAcc"),
    };
    return k;
}

PCoreManager::Alloc PCoreManager::registerAlloc(Alloc a) { return g_manager_alloc.exchange(a); }

PCoreManager* PCoreManager::allocate() {
    // One load serves both the null test and the call, so a registration in between cannot mix two
    // values.
    Alloc a = g_manager_alloc.load();
    return a ? a() : new PCoreManager;
}

model::Fields<PCoreManager> PCoreManager::fields() {
    static const model::Field<PCoreManager> k[] = {
        model::value<&PCoreManager::threads_per_core, 1, 1024>(kThreadsPerCore, "ThreadsPerCore"),
        model::list<&PCoreManager::cores>(kCores, "Cores"),
    };
    return k;
}

string PCoreReq::to_string() const {
    if (type == NONE) return string();
    // Type CORE with count 4 and threads_per_core 2 gives "core(4),threads(2)"; with
    // threads_per_core 0 it stays "core(4)". A type other than NONE and CORE prints as cpu.
    string s = string::format("%s(%d)", type == CORE ? "core" : "cpu", count);
    if (threads_per_core > 0) s += string::format(",threads(%d)", threads_per_core);
    return s;
}

model::Fields<PCoreReq> PCoreReq::fields() {
    static const model::Field<PCoreReq> k[] = {
        model::value<&PCoreReq::type, NONE, CPU>(kType, "Type"),
        model::value<&PCoreReq::count, 0>(kCount, "Count"),
        model::value<&PCoreReq::threads_per_core, 0>(kThreadsPerCore, "ThreadsPerCore"),
    };
    return k;
}
