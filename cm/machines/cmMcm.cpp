// cmMcm: an MCM's CPU set, its text and its per-space task count.
#include "cm/machines/cmMcm.h"

#include "cm/machines/CpuList.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"

// The count is kept as an amount used, so a task placed on the MCM raises it.
cmMcm::cmMcm() : tasks(ResourceAmount<int>::AMOUNT_USED) {}
cmMcm::~cmMcm() = default;

QxMcm* cmMcm::allocMcm() { return new cmMcm; }

BitArray cmMcm::cpuBArray() const { return cpu_list_set(cpus); }

bool cmMcm::sharesCpuWith(const BitArray& set) const { return cpu_list_meets(cpus, set); }

bool cmMcm::operator<(const cmMcm& o) const { return id < o.id; }

// The CPU form depends on the back pointer that cmMcmManager::mcmList sets. With no manager,
// machine or CPU manager, the text is that of a zero-size set.
cmMcm::operator string() const {
    if (cluster_counts_consumable_cpus()) return string::format("Tasks Running = %d", tasks.getReal());
    cmMachine* m = manager_ ? manager_->machine() : nullptr;
    cmCpuManager* cpu = m ? m->cmCpuMgr() : nullptr;
    BitArray used = cpu ? cpuset::intersect(cpu->usedCpusBArray(), cpuBArray()) : BitArray(0);
    return used.to_string();
}
