// ZbBP, ZbNodeCard and ZbIONode: the base partitions of a Torrix machine and their parts.
#pragma once

#include <cstdint>

#include "job/model/ModelTypes.h"
#include "job/step/StepVars.h"
#include "stream/ContextList.h"

// An I/O node of a node card; its id is its name text. Fast form only.
class ZbIONode : public Context {
public:
    int sub_type() const override { return QX_ZB_IONODE; }
    const char* type_name() const override { return "ZbIONode"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    string id;
    string address;
    int state = 0;
    string partition;
    int partition_state = 0;
};

// A node card of a base partition. Holds counted references to its I/O
// nodes and never deletes them itself. Fast form only.
class ZbNodeCard : public Context {
public:
    ZbNodeCard();
    ~ZbNodeCard() override;

    int sub_type() const override { return QX_ZB_NODECARD; }
    const char* type_name() const override { return "ZbNodeCard"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    string id;
    string location;
    string partition;
    int state = 0;
    int quarter = 0;
    int io_node_count = 0;
    string subdivided_partition;
    ContextList<ZbIONode> io_nodes;
    int sub_divided_busy = 0;
    int partition_state = 0;
};

// A base partition. Holds counted references to its node cards (never
// deleting them itself); a route switch of 0 keeps it out of the lists
// that are sent. Fast form only.
class ZbBP : public Context {
public:
    ZbBP();
    ~ZbBP() override;

    int sub_type() const override { return QX_ZB_BP; }
    const char* type_name() const override { return "ZbBP"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(id); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return route_switch != 0; }

    string id;
    Size3D location;    // position in the machine, in base partitions
    Size3D size;        // c-nodes along the three axes
    string partition;   // the partition that holds it, if any
    ContextList<ZbNodeCard> node_cards;
    int route_switch = 1;
    int state = 0;
    int sub_divided_busy = 0;
    int cnode_memory = 0;
    int drained = 0;
    int partition_state = 0;
    int io_node_count = 0;

    // Compute-node memory in megabytes.
    int64_t get_real_memory() const { return cnode_memory; }
};
