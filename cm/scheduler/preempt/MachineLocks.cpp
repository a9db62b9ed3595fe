// PreemptResourcesTracker's machine locking forms over a MachineLockSet, and the set itself.
#include "cm/scheduler/preempt/MachineLockSet.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "job/model/LockForms.h"
#include "thread/LockGuard.h"

MachineLockSet::~MachineLockSet() { unlockAll(); }

bool MachineLockSet::holds(const cmMachine* m) const {
    if (!index_.empty()) return index_.count(m) != 0;
    for (int i = 0; i < count_; ++i)
        if (at(i) == m) return true;
    return false;
}

void MachineLockSet::lock(cmMachine* m) {
    if (m == nullptr || holds(m)) return;
    // Room first, so that a lock taken is always one the set gives back.
    if (count_ >= kInline && more_.size() == more_.capacity()) more_.reserve(more_.empty() ? 8 : 2 * more_.size());
    TracedLockRef{m->lock(), lock_forms::kMachine, fn_, m->name().c_str(), 0}.take(LockMode::Write);
    if (count_ >= kInline)
        more_.push_back(m);
    else
        inline_[count_] = m;
    ++count_;
    if (!index_.empty())
        index_.insert(m);
    else if (count_ > kIndexed)
        for (int i = 0; i < count_; ++i) index_.insert(at(i));
}

void MachineLockSet::release(int i) {
    cmMachine* m = at(i);
    TracedLockRef{m->lock(), lock_forms::kMachine, fn_, m->name().c_str(), 0}.give(fn_);
    for (int k = i; k + 1 < count_; ++k) at(k) = at(k + 1);
    --count_;
    if (count_ >= kInline) more_.pop_back();
    if (count_ <= kIndexed)
        index_.clear();
    else
        index_.erase(m);
}

void MachineLockSet::unlock(cmMachine* m) {
    for (int i = 0; i < count_; ++i)
        if (at(i) == m) return release(i);
}

void MachineLockSet::unlockNamed(const char* name) {
    for (int i = 0; i < count_; ++i)
        if (at(i)->name() == name) return release(i);
}

void MachineLockSet::unlockAll() {
    while (count_ > 0) release(count_ - 1);
}

void PreemptResourcesTracker::lockMachinesOf(MachineLockSet& held, cmStep* step, bool coscheduled) {
    if (step == nullptr) return;
    // Every machine found first: a lookup by name may not run under a
    // machine's lock. A step alone: its list is whole before the first
    // lock is taken, and is read in place when kept.
    const StepGroup group = coscheduledOrSelf(step, coscheduled);
    if (group.size() == 1) {
        const MachineList list = machinesOf(*group.begin());
        for (const MachineTasks& mt : list) held.lock(mt.machine);
        return;
    }
    std::vector<cmMachine*> machines;
    for (cmStep* s : group)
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
