// KnownMachines: the scoped list of a thread's known machines.
#include "cm/machines/KnownMachines.h"

#include "cm/machines/cmMachine.h"

namespace {
// The innermost live scope of this thread. Scopes are chained through outer_, so a start nested in
// another still finds the outer one's machines.
thread_local KnownMachines* t_known = nullptr;
}  // namespace

KnownMachines::KnownMachines(const SimpleVector<cmMachine*>& machines, int count) : outer_(t_known) {
    for (int i = 0; i < count && i < machines.size(); ++i)
        if (cmMachine* m = machines[i]) machines_.push_back(m);
    // Up to 16 machines are compared one by one; from 17 on a map is built. With a repeated name,
    // emplace keeps the first machine.
    if (machines_.size() > 16) {
        by_name_ = std::make_unique<std::unordered_map<std::string, cmMachine*>>();
        for (cmMachine* m : machines_)
            by_name_->emplace(std::string(m->name().c_str(), static_cast<size_t>(m->name().length())), m);
    }
    t_known = this;
}

// Scopes must end in reverse order of construction, on the thread that made them, or t_known would
// point at an ended scope.
KnownMachines::~KnownMachines() { t_known = outer_; }

cmMachine* KnownMachines::findHashed(const string& name) const {
    auto at = by_name_->find(std::string(name.c_str(), static_cast<size_t>(name.length())));
    // The key was copied at construction, so the machine's present name and registration are
    // tested again.
    return at != by_name_->end() && at->second->registered() && at->second->name() == name ? at->second : nullptr;
}

cmMachine* KnownMachines::lookup(const string& name) {
    for (const KnownMachines* k = t_known; k != nullptr; k = k->outer_) {
        if (!k->by_name_) {
            for (cmMachine* m : k->machines_)
                if (m->registered() && m->name() == name) return m;
        } else if (cmMachine* m = k->findHashed(name)) {
            return m;
        }
    }
    return nullptr;
}
