// NodeMachineUsage: how many tasks of a node a machine takes.
#pragma once

#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

class CpuUsage;

// One machine of a node's machine list with its usage count. The count is
// never negative: count() asserts it, a decode refuses a negative one. The
// CPU usages booked there are local only, one reference each.
class NodeMachineUsage : public model::Routed<NodeMachineUsage, Context> {
public:
    enum Spec : int { kMachine = 17101, kCount = 17102, kAdapterName = 17103, kAdapterAddress = 17104 };

    NodeMachineUsage() = default;
    NodeMachineUsage(const string& machine, int c) : machine_name(machine) { count(c); }
    ~NodeMachineUsage() override;
    NodeMachineUsage(const NodeMachineUsage&) = delete;
    NodeMachineUsage& operator=(const NodeMachineUsage&) = delete;

    int sub_type() const override { return QX_NODE_MACHINE_USAGE; }
    const char* type_name() const override { return "NodeMachineUsage"; }
    static model::Fields<NodeMachineUsage> fields();

    int count() const { return count_; }
    // c must not be negative (a program error ends the process).
    void count(int c);

    // The CPUs the node's tasks hold on the machine; the usage keeps a
    // reference on each until it is cleared or destroyed.
    void addCpuUsage(CpuUsage* u);
    const std::vector<CpuUsage*>& cpuUsages() const { return cpu_usages_; }
    void clearCpuUsages();

    string machine_name;
    // The machine's primary adapter (name, interface address), for a Calvex parallel step.
    string adapter_name;
    string adapter_address;

private:
    int count_ = 0;
    std::vector<CpuUsage*> cpu_usages_;
};
