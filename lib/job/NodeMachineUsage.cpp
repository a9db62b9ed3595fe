// Machine usages of a node.
#include "job/NodeMachineUsage.h"

#include <cassert>

#include "job/machine/CpuManager.h"

NodeMachineUsage::~NodeMachineUsage() { clearCpuUsages(); }

void NodeMachineUsage::count(int c) {
    assert(c>=0);
    count_ = c;
}

void NodeMachineUsage::addCpuUsage(CpuUsage* u) {
    if (u == nullptr) return;
    u->get_ref("NodeMachineUsage::addCpuUsage");
    cpu_usages_.push_back(u);
}

void NodeMachineUsage::clearCpuUsages() {
    for (CpuUsage* u : cpu_usages_) u->rel_ref("NodeMachineUsage::clearCpuUsages");
    cpu_usages_.clear();
}

model::Fields<NodeMachineUsage> NodeMachineUsage::fields() {
    using U = NodeMachineUsage;
    static const model::Field<U> k[] = {
        model::value<&U::machine_name>(kMachine, "Machine"),
        model::value<&U::count_, 0>(kCount, "Count"),
        model::value<&U::adapter_name>(kAdapterName, "AdapterName"),
        model::value<&U::adapter_address>(kAdapterAddress, "AdapterAddress"),
    };
    return k;
}
