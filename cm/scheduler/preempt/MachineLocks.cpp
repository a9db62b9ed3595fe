// PreemptResourcesTracker's machine locking forms over a MachineLockSet, and the set itself.
#include "cm/scheduler/preempt/MachineLockSet.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/process/cm.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"

MachineLockSet::~MachineLockSet() { unlockAll(); }

bool MachineLockSet::holds(const cmMachine* m) const {
    return std::any_of(held_.begin(), held_.end(), [m](const auto& h) { return h.first == m; });
}

void MachineLockSet::lock(cmMachine* m) {
    if (m == nullptr || holds(m)) return;
    held_.emplace_back(m, std::make_unique<MachineWriteGuard>(m, fn_));
}

void MachineLockSet::unlock(cmMachine* m) {
    auto it = std::find_if(held_.begin(), held_.end(), [m](const auto& h) { return h.first == m; });
    if (it != held_.end()) held_.erase(it);
}

void MachineLockSet::unlockAll() {
    while (!held_.empty()) held_.pop_back();
}

void PreemptResourcesTracker::lockMachinesOf(MachineLockSet& held, cmStep* step, bool coscheduled) {
    if (step == nullptr) return;
    for (cmStep* s : coscheduledOrSelf(step, coscheduled))
        for (const MachineTasks& mt : machinesOf(s)) held.lock(mt.machine);
}

void PreemptResourcesTracker::lockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) held.lock(m);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held, cmStep* step) {
    if (step == nullptr) return;
    std::vector<MachineTasks> mine = machinesOf(step);
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) held.unlock(it->machine);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held) { held.unlockAll(); }

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines) {
    for (auto it = machines.rbegin(); it != machines.rend(); ++it) held.unlock(*it);
}
