// PreemptResourcesTracker's machine locking forms over a MachineLockSet, and the set itself.
#include "cm/scheduler/preempt/MachineLockSet.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"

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

void MachineLockSet::unlockNamed(const char* name) {
    auto it = std::find_if(held_.begin(), held_.end(), [name](const auto& h) { return h.first->name() == name; });
    if (it != held_.end()) held_.erase(it);
}

void MachineLockSet::unlockAll() {
    while (!held_.empty()) held_.pop_back();
}

void PreemptResourcesTracker::lockMachinesOf(MachineLockSet& held, cmStep* step, bool coscheduled) {
    if (step == nullptr) return;
    // Every machine found first: a lookup by name may not run under a
    // machine's lock.
    std::vector<cmMachine*> machines;
    for (cmStep* s : coscheduledOrSelf(step, coscheduled))
        for (const MachineTasks& mt : machinesOf(s)) machines.push_back(mt.machine);
    for (cmMachine* m : machines) held.lock(m);
}

void PreemptResourcesTracker::lockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) held.lock(m);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held, cmStep* step) {
    if (step == nullptr) return;
    // By name, as the step's nodes and run machines give them: no lookup
    // runs under the locks still held.
    for (int i = step->run_mach_count - 1; i >= 0; --i)
        if (cmMachine* m = step->run_mach[i]) held.unlock(m);
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            held.unlockNamed(u->machine_name.c_str());
    }
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held) { held.unlockAll(); }

void PreemptResourcesTracker::unlockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines) {
    for (auto it = machines.rbegin(); it != machines.rend(); ++it) held.unlock(*it);
}
