// Machine groups: instances, their field table, and the groups by name.
#include "job/machine/MachineGroup.h"

#include <algorithm>
#include <map>
#include <memory>

#include "job/machine/QxMachine.h"
#include "thread/LockGuard.h"

// Files machines under shared instances that describe their hardware, and keeps the groups of such
// instances by name. A machine's values go into an instance through take_values, and
// share_or_add_machine_group_instance then either finds an alike one in the group or names and
// adds the new one. Three kinds of lock are involved: one for the group table, one per group for
// its instances and numbering, and one per instance for its members. Instances are reference
// counted, and lookups that return one add a reference the caller must release.
model::Fields<QxMachineGroupInstance> QxMachineGroupInstance::fields() {
    using I = QxMachineGroupInstance;
    static const model::Field<I> k[] = {
        model::value<&I::name>(kName, "Name"),
        model::value<&I::arch>(kArch, "Arch"),
        model::value<&I::opsys>(kOpSys, "OpSys"),
        model::value<&I::cpus, 0>(kCpus, "Cpus"),
        model::value<&I::real_memory, 0>(kRealMemory, "RealMemory"),
        model::value<&I::swap, -1>(kSwap, "Swap"),
    };
    return k;
}

QxMachineGroupInstance* QxMachineGroupInstance::copy(const char* label) const {
    auto* c = new QxMachineGroupInstance;
    c->get_ref(label);
    c->arch = arch;
    c->opsys = opsys;
    c->cpus = cpus;
    c->real_memory = real_memory;
    c->swap = swap;
    return c;
}

// Writes the fields without taking a lock, and leaves name and members as they were.
void QxMachineGroupInstance::take_values(const QxMachine& m) {
    arch = m.architecture();
    opsys = m.opsys();
    cpus = m.get_cpus();
    real_memory = m.get_real_memory();
    swap = m.get_swap_space();
}

bool QxMachineGroupInstance::similar(const QxMachineGroupInstance& o) const {
    // Swap is left out, so machines that differ only in swap space share an instance.
    return arch == o.arch && opsys == o.opsys && cpus == o.cpus && real_memory == o.real_memory;
}

bool similar_machine_group_instance(const QxMachineGroupInstance& a, const QxMachineGroupInstance& b) {
    return a.similar(b);
}

int QxMachineGroupInstance::size() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return static_cast<int>(members_.size());
}

// No check for duplicates: a machine added twice is listed twice, and remove drops one entry per
// call.
void QxMachineGroupInstance::add(QxMachine* m) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    members_.push_back(m);
}

bool QxMachineGroupInstance::remove(QxMachine* m) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    auto it = std::find(members_.begin(), members_.end(), m);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

std::vector<QxMachine*> QxMachineGroupInstance::members() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    // Returns a copy made under the lock, so the caller can walk it while the list changes; the
    // machines in it carry no added references.
    return members_;
}

// ---- groups ---------------------------------------------------------------------------------

namespace {
struct GroupTable {
    Semaphore lock{1, 0, 0, "QxMachineGroupSync"};
    std::map<string, std::unique_ptr<QxMachineGroup>> groups;
};

GroupTable& table() {
    // Never deleted, so no group is destroyed during static destruction at exit.
    static GroupTable* t = new GroupTable;   // outlives every machine
    return *t;
}
}  // namespace

QxMachineGroup::~QxMachineGroup() {
    for (QxMachineGroupInstance* i : instances_) i->rel_ref("QxMachineGroup::~QxMachineGroup");
}

QxMachineGroup* QxMachineGroup::add_machine_group(const string& name) {
    if (name.empty()) return nullptr;
    GroupTable& t = table();
    WriteGuard g(t.lock, __PRETTY_FUNCTION__);
    // The index operator makes an empty slot for a new name, which is filled under the same write
    // lock, so readers never see a null group.
    std::unique_ptr<QxMachineGroup>& p = t.groups[name];
    if (!p) p = std::make_unique<QxMachineGroup>(name);
    return p.get();
}

QxMachineGroup* QxMachineGroup::find_machine_group(const string& name) {
    GroupTable& t = table();
    ReadGuard g(t.lock, __PRETTY_FUNCTION__);
    auto it = t.groups.find(name);
    return it == t.groups.end() ? nullptr : it->second.get();
}

QxMachineGroupInstance* QxMachineGroup::find_similar_machine_group_instance(const QxMachineGroupInstance& inst) {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    for (QxMachineGroupInstance* i : instances_) {
        // Skips inst itself, which would otherwise match when it is already in the group.
        if (i == &inst || !similar_machine_group_instance(*i, inst)) continue;
        // Taken while the group is locked, so that a concurrent delete cannot release the group's
        // reference between the find and this one.
        i->get_ref(__PRETTY_FUNCTION__);
        return i;
    }
    return nullptr;
}

QxMachineGroupInstance* QxMachineGroup::find_machine_group_instance(const string& name) {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    for (QxMachineGroupInstance* i : instances_)
        if (i->name == name) {
            i->get_ref(__PRETTY_FUNCTION__);
            return i;
        }
    return nullptr;
}

void QxMachineGroup::generate_name(QxMachineGroupInstance& inst) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    // In group "g" the first names are "g.1" and "g.2". The counter only rises, so the number of a
    // deleted instance is not used again.
    inst.name = name_ + "." + std::to_string(next_number_++).c_str();
}

void QxMachineGroup::add_machine_group_instance(QxMachineGroupInstance* inst) {
    inst->get_ref(__PRETTY_FUNCTION__);
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    instances_.push_back(inst);
}

QxMachineGroupInstance* QxMachineGroup::share_or_add_machine_group_instance(QxMachineGroupInstance* fresh,
                                                                           bool& added) {
    // One write lock covers both the search and the insertion. The name is built here because
    // generate_name would take the same lock again.
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    for (QxMachineGroupInstance* i : instances_) {
        if (i == fresh || !similar_machine_group_instance(*i, *fresh)) continue;
        i->get_ref(__PRETTY_FUNCTION__);
        added = false;
        return i;
    }
    fresh->name = name_ + "." + std::to_string(next_number_++).c_str();
    // This reference belongs to the group; the one the caller already has on fresh stays with the
    // caller. When an alike instance is returned instead, fresh is untouched and still the
    // caller's to release.
    fresh->get_ref(__PRETTY_FUNCTION__);
    instances_.push_back(fresh);
    added = true;
    return fresh;
}

bool QxMachineGroup::delete_machine_group_instance(const string& name) {
    QxMachineGroupInstance* gone = nullptr;
    {
        WriteGuard g(lock_, __PRETTY_FUNCTION__);
        auto it = std::find_if(instances_.begin(), instances_.end(),
                               [&](QxMachineGroupInstance* i) { return i->name == name; });
        if (it == instances_.end()) return false;
        gone = *it;
        instances_.erase(it);
    }
    // Released after the group's lock is dropped, so a possible destruction does not run under it.
    // Holders of other references can go on using the instance.
    gone->rel_ref(__PRETTY_FUNCTION__);
    return true;
}

int QxMachineGroup::instance_count() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return static_cast<int>(instances_.size());
}
