// ZbMachine: the model of a whole Torrix machine.
#pragma once

#include "job/model/ModelTypes.h"
#include "job/step/StepVars.h"
#include "job/torrix/ZbBP.h"
#include "job/torrix/ZbPartition.h"
#include "job/torrix/ZbSwitch.h"
#include "stream/ContextList.h"

// Holds counted references to its base partitions, switches, wires and
// partitions and never deletes them itself. Fast form only: it travels as
// the body of the Torrix query's answer.
class ZbMachine : public Context {
public:
    ZbMachine();

    int sub_type() const override { return QX_ZB_MACHINE; }
    const char* type_name() const override { return "ZbMachine"; }
    int encode(QxStream&) override { return 0; }
    int routeFastPath(QxStream& s) override;

    Element* key() { return Element::allocate_string(name); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    ContextList<ZbBP> bps;
    ContextList<ZbSwitch> switches;
    ContextList<ZbWire> wires;
    ContextList<ZbPartition> partitions;
    Size3D cnodes_per_bp;
    Size3D cnodes_per_nodecard;
    Size3D min_shape{1, 1, 1};
    Size3D size_in_bps;   // requested shapes are compared with this
    Size3D size_in_cnodes;
    string serial;
    string bridge_version;
    string db_name;
    string description;
    string driver_version;
    string kernel_image;
    string loader_image;
    string mloader_image;
    string ramdisk_image;
    string name;
    int job_count = 0;       // filled from the partition manager before a send
    int running_count = 0;
    bool htc_enabled = false;
    int io_nodes_per_bp = 0;
    int nodecards_per_bp = 0;
};
