// cmPCore: a processor core's CPU set, its text and its per-space task counts.
#include "cm/machines/cmPCore.h"

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "job/cluster/QxCluster.h"

namespace {
BitArray cpusOf(const Vector<int>& cpus) {
    int n = 0;
    for (int i = 0; i < cpus.size(); ++i) n = std::max(n, cpus[i] + 1);
    BitArray b(n);
    for (int i = 0; i < cpus.size(); ++i)
        if (cpus[i] >= 0) b.set(cpus[i]);
    return b;
}
}  // namespace

cmPCore::cmPCore() : tasks(ResourceAmount<int>::AMOUNT_USED), bound_tasks(ResourceAmount<int>::AMOUNT_USED) {}
cmPCore::~cmPCore() = default;

QxPCore* cmPCore::allocPCore() { return new cmPCore; }

BitArray cmPCore::cpuBArray() const { return cpusOf(cpus); }

bool cmPCore::sharesCpuWith(const BitArray& set) const {
    for (int i = 0; i < cpus.size(); ++i)
        if (set.test(cpus[i])) return true;
    return false;
}

cmPCore::operator string() const {
    if (cluster_counts_consumable_cpus()) return string::format("Tasks Running = %d", tasks.getReal());
    cmCpuManager* cpu = manager_ ? manager_->cpuMgr() : nullptr;
    BitArray used = cpu ? cpuset::intersect(cpu->usedCpusBArray(), cpuBArray()) : BitArray(0);
    return used.to_string();
}
