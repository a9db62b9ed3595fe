// Torrix switches, wires and port connections.
#include "job/torrix/ZbSwitch.h"

#include "job/model/FastPath.h"

int ZbPortConnection::routeFastPath(QxStream& s) { return fast::all(s, from_port, to_port, wire_id, partition, partition_state); }

// Sets ownership only; unlike ZbPartition for its switches, it does not turn on reference counting
// for the list.
ZbSwitch::ZbSwitch() { port_connections.owner = 1; }

int ZbSwitch::routeFastPath(QxStream& s) {
    return fast::all(s, id, base_partition, dimension, state, port_connections);
}

// The rows, 90401 to 90405, name the same five members in the same order as routeFastPath(). The
// custom last row returns the result of the list's own routing.
model::Fields<ZbSwitch> ZbSwitch::fields() {
    using Z = ZbSwitch;
    static const model::Field<Z> k[] = {
        model::value<&Z::id>(kId, "Id"),
        model::value<&Z::base_partition>(kBasePartition, "BasePartition"),
        model::value<&Z::dimension, 0, 2>(kDimension, "Dimension"),
        model::value<&Z::state>(kState, "State"),
        // Port connections have a fast form only, also inside the tagged one.
        model::custom<Z>(kPortConnections, "PortConnections",
                         [](Z& z, QxStream& s) { return z.port_connections.routeFastPath(s); }),
    };
    return k;
}

int ZbWire::routeFastPath(QxStream& s) { return fast::all(s, id, from_switch, to_switch, state, from_port, to_port, partition, partition_state); }
