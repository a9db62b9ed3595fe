// ZbSwitch, ZbWire and ZbPortConnection: the wiring of a Torrix machine.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "stream/ContextList.h"

// One connection through a switch: the ports it joins, the wire it uses and
// the partition holding it. Fast form only.
class ZbPortConnection : public Context {
public:
    int sub_type() const override { return QX_ZB_PORT_CONNECTION; }
    const char* type_name() const override { return "ZbPortConnection"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(wire_id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    int from_port = 0;
    int to_port = 0;
    string wire_id;
    string partition;
    int partition_state = 0;
};

// A switch of one dimension of a base partition; owns its port connections.
// Its id is its name text. Tagged and fast forms.
class ZbSwitch : public model::Routed<ZbSwitch, Context> {
public:
    enum Spec : int { kId = 90401, kBasePartition, kDimension, kState, kPortConnections };

    ZbSwitch();

    int sub_type() const override { return QX_ZB_SWITCH; }
    const char* type_name() const override { return "ZbSwitch"; }
    static model::Fields<ZbSwitch> fields();
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    string id;
    string base_partition;
    int dimension = 0;   // 0 x, 1 y, 2 z
    int state = 0;
    ContextList<ZbPortConnection> port_connections;
};

// A cable between two switches. Fast form only.
class ZbWire : public Context {
public:
    int sub_type() const override { return QX_ZB_WIRE; }
    const char* type_name() const override { return "ZbWire"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    string id;
    string from_switch;
    string to_switch;
    int state = 0;
    int from_port = 0;
    int to_port = 0;
    string partition;
    int partition_state = 0;
};
