// KnownMachines: the scoped list of a thread's known machines.
#include "cm/machines/KnownMachines.h"

#include "cm/machines/cmMachine.h"

namespace {
thread_local KnownMachines* t_known = nullptr;
}  // namespace

KnownMachines::KnownMachines(const SimpleVector<cmMachine*>& machines, int count) : outer_(t_known) {
    for (int i = 0; i < count && i < machines.size(); ++i)
        if (cmMachine* m = machines[i]) machines_.push_back(m);
    if (machines_.size() > 16)
        for (cmMachine* m : machines_)
            by_name_.emplace(std::string(m->name().c_str(), static_cast<size_t>(m->name().length())), m);
    t_known = this;
}

KnownMachines::~KnownMachines() { t_known = outer_; }

cmMachine* KnownMachines::find(const string& name) const {
    if (by_name_.empty()) {
        for (cmMachine* m : machines_)
            if (m->registered() && m->name() == name) return m;
        return nullptr;
    }
    auto at = by_name_.find(std::string(name.c_str(), static_cast<size_t>(name.length())));
    return at != by_name_.end() && at->second->registered() && at->second->name() == name ? at->second : nullptr;
}

cmMachine* KnownMachines::lookup(const string& name) {
    for (const KnownMachines* k = t_known; k != nullptr; k = k->outer_)
        if (cmMachine* m = k->find(name)) return m;
    return nullptr;
}
