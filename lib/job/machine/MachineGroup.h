// QxMachineGroupInstance and QxMachineGroup: machines of one group filed by what their startds report.
#pragma once

#include <cstdint>
#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "thread/Semaphore.h"

class QxMachine;

// What the startd says its machine is; alike machines of one group share an
// instance. The member list is guarded by "memberMachinesLock"; the machines
// are borrowed (the instance takes no references). Reference counted: the
// creator takes the first reference.
class QxMachineGroupInstance : public model::Routed<QxMachineGroupInstance, Context> {
public:
    enum Spec : int { kName = 89001, kArch, kOpSys, kCpus, kRealMemory, kSwap };

    QxMachineGroupInstance() : lock_(1, 0, 0, "memberMachinesLock") {}
    ~QxMachineGroupInstance() override = default;
    QxMachineGroupInstance(const QxMachineGroupInstance&) = delete;
    QxMachineGroupInstance& operator=(const QxMachineGroupInstance&) = delete;

    int sub_type() const override { return QX_MACHINE_GROUP_INSTANCE; }
    const char* type_name() const override { return "QxMachineGroupInstance"; }
    static model::Fields<QxMachineGroupInstance> fields();

    // A new instance with the reported values of this one (no name, no
    // members), with one reference for the caller.
    QxMachineGroupInstance* copy(const char* label) const;
    // The values a startd reports of `m`; swap as the machine has it.
    void take_values(const QxMachine& m);
    // Alike: the same architecture, operating system, CPUs and memory.
    bool similar(const QxMachineGroupInstance& other) const;

    int size();
    void add(QxMachine* m);
    bool remove(QxMachine* m);
    std::vector<QxMachine*> members();
    Semaphore& lock() { return lock_; }

    string name;
    string arch;
    string opsys;
    int cpus = 0;
    int64_t real_memory = 0;   // MB
    int64_t swap = -1;         // KB; -1: none reported

private:
    std::vector<QxMachine*> members_;
    Semaphore lock_;
};

// Are the two instances alike (each caller holds what it needs locked)?
bool similar_machine_group_instance(const QxMachineGroupInstance& a, const QxMachineGroupInstance& b);

// A machine group and its instances, one reference held on each. Groups are
// made by name on first use and live as long as the process.
class QxMachineGroup {
public:
    explicit QxMachineGroup(string name) : name_(std::move(name)), lock_(1, 0, 0, "QxMachineGroup") {}
    QxMachineGroup(const QxMachineGroup&) = delete;
    QxMachineGroup& operator=(const QxMachineGroup&) = delete;
    ~QxMachineGroup();

    // The group of that name, made when there is none; null for an empty name.
    static QxMachineGroup* add_machine_group(const string& name);
    static QxMachineGroup* find_machine_group(const string& name);

    const string& name() const { return name_; }
    // The instance alike to `inst`, with a reference for the caller; null when none.
    QxMachineGroupInstance* find_similar_machine_group_instance(const QxMachineGroupInstance& inst);
    QxMachineGroupInstance* find_machine_group_instance(const string& name);
    // Names `inst` "<group>.<n>", n counting up from 1 in this group.
    void generate_name(QxMachineGroupInstance& inst);
    // The group takes its own reference.
    void add_machine_group_instance(QxMachineGroupInstance* inst);
    // The instance alike to `fresh` (with a reference for the caller), or else
    // `fresh` itself, named and added; one step, so that two alike machines
    // reporting at once cannot each make an instance.
    QxMachineGroupInstance* share_or_add_machine_group_instance(QxMachineGroupInstance* fresh, bool& added);
    bool delete_machine_group_instance(const string& name);
    int instance_count();

private:
    string name_;
    std::vector<QxMachineGroupInstance*> instances_;
    int next_number_ = 1;
    Semaphore lock_;
};
