// cmMcm: an MCM's CPU set, its text and its per-space task count.
#include "cm/machines/cmMcm.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"

cmMcm::cmMcm() : tasks(ResourceAmount<int>::AMOUNT_USED) {}
cmMcm::~cmMcm() = default;

QxMcm* cmMcm::allocMcm() { return new cmMcm; }

BitArray cmMcm::cpuBArray() const {
    int n = 0;
    for (int i = 0; i < cpus.size(); ++i) n = std::max(n, cpus[i] + 1);
    BitArray b(n);
    for (int i = 0; i < cpus.size(); ++i)
        if (cpus[i] >= 0) b.set(cpus[i]);
    return b;
}

bool cmMcm::sharesCpuWith(const BitArray& set) const {
    for (int i = 0; i < cpus.size(); ++i)
        if (set.test(cpus[i])) return true;
    return false;
}

bool cmMcm::operator<(const cmMcm& o) const { return id < o.id; }

cmMcm::operator string() const {
    if (cluster_counts_consumable_cpus()) return string::format("Tasks Running = %d", tasks.getReal());
    cmMachine* m = manager_ ? manager_->machine() : nullptr;
    cmCpuManager* cpu = m ? m->cmCpuMgr() : nullptr;
    BitArray used = cpu ? cpuset::intersect(cpu->usedCpusBArray(), cpuBArray()) : BitArray(0);
    return used.to_string();
}
