// Machine usages of a node.
#include "job/NodeMachineUsage.h"

#include <cassert>

void NodeMachineUsage::count(int c) {
    assert(c>=0);
    count_ = c;
}

model::Fields<NodeMachineUsage> NodeMachineUsage::fields() {
    using U = NodeMachineUsage;
    static const model::Field<U> k[] = {
        model::value<&U::machine_name>(kMachine, "Machine"),
        model::value<&U::count_, 0>(kCount, "Count"),
    };
    return k;
}
