// cmPCore: a processor core's CPU set, its text and its per-space task counts.
#include "cm/machines/cmPCore.h"

#include "cm/machines/CpuList.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "job/cluster/QxCluster.h"

// Builds cores with two used-amount counters and answers from the core's CPU list which CPUs it
// has and whether a set meets them. The text is the real task count or the CPUs in use.
cmPCore::cmPCore() : tasks(ResourceAmount<int>::AMOUNT_USED), bound_tasks(ResourceAmount<int>::AMOUNT_USED) {}
cmPCore::~cmPCore() = default;

QxPCore* cmPCore::allocPCore() { return new cmPCore; }

BitArray cmPCore::cpuBArray() const { return cpu_list_set(cpus); }

bool cmPCore::sharesCpuWith(const BitArray& set) const { return cpu_list_meets(cpus, set); }

cmPCore::operator string() const {
    if (cluster_counts_consumable_cpus()) return string::format("Tasks Running = %d", tasks.getReal());
    // Without a manager or CPU manager the text is that of a zero-sized set.
    cmCpuManager* cpu = manager_ ? manager_->cpuMgr() : nullptr;
    BitArray used = cpu ? cpuset::intersect(cpu->usedCpusBArray(), cpuBArray()) : BitArray(0);
    return used.to_string();
}
