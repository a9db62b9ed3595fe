// MCM managers and MCMs.
#include "job/machine/McmManager.h"

#include <atomic>

namespace {

// Creates MCM objects and their manager through replaceable allocators, prints an MCM and lists
// the fields to route. Both allocator pointers start null, so allocate() falls back to plain new
// until registerAlloc installs a function.
std::atomic<QxMcm::Alloc> g_mcm_alloc{nullptr};
std::atomic<McmManager::Alloc> g_manager_alloc{nullptr};

}  // namespace

// Returns the allocator that was installed before, so a caller can put it back later.
QxMcm::Alloc QxMcm::registerAlloc(Alloc a) { return g_mcm_alloc.exchange(a); }

QxMcm* QxMcm::allocate() {
    // Loaded once, so the test and the call see the same pointer even if another thread registers
    // in between.
    Alloc a = g_mcm_alloc.load();
    return a ? a() : new QxMcm;
}

string& QxMcm::to_string(string& text, int) const {
    // Going through a bit set prints the CPUs without regard to their order or repeats in cpus.
    BitVector set(BitVector::kMaxBits);
    for (int i = 0; i < cpus.size(); ++i) set.set(cpus[i]);
    text += string::format("MCM%d: CPUs %s, %d tasks\n", id, set.to_string().c_str(), tasks_running);
    return text;
}

model::Fields<QxMcm> QxMcm::fields() {
    static const model::Field<QxMcm> k[] = {
        model::value<&QxMcm::id, 0>(kId, "Id"),
        model::value<&QxMcm::cpus>(kCpus, "Cpus"),
        model::value<&QxMcm::tasks_running, 0>(kTasksRunning, "TasksRunning"),
    };
    return k;
}

McmManager::Alloc McmManager::registerAlloc(Alloc a) { return g_manager_alloc.exchange(a); }

McmManager* McmManager::allocate() {
    Alloc a = g_manager_alloc.load();
    return a ? a() : new McmManager;
}

int McmManager::getDeviceMcmId(const char*) const { return -1; }

model::Fields<McmManager> McmManager::fields() {
    static const model::Field<McmManager> k[] = {
        model::list<&McmManager::mcms>(kMcms, "Mcms"),
    };
    return k;
}
