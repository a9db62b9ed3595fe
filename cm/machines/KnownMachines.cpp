// KnownMachines: the scoped list of a thread's known machines.
#include "cm/machines/KnownMachines.h"

#include "cm/machines/cmMachine.h"

namespace {
thread_local KnownMachines* t_known = nullptr;
}  // namespace

KnownMachines::KnownMachines(const SimpleVector<cmMachine*>& machines, int count) : outer_(t_known) {
    for (int i = 0; i < count && i < machines.size(); ++i)
        if (cmMachine* m = machines[i]) machines_.push_back(m);
    t_known = this;
}

KnownMachines::~KnownMachines() { t_known = outer_; }

cmMachine* KnownMachines::lookup(const string& name) {
    for (const KnownMachines* k = t_known; k != nullptr; k = k->outer_)
        for (cmMachine* m : k->machines_)
            if (m->registered() && m->name() == name) return m;
    return nullptr;
}
