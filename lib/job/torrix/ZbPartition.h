// ZbPartition: a block of base partitions or node cards that a Torrix job runs on.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/step/StepVars.h"
#include "job/torrix/ZbSwitch.h"
#include "util/Hashtable.h"

// Owns its switches (the list holds a reference on each and the last one
// goes with the partition) and, when it has one, its table. Reference
// counted with the "+REF(ZbPartition)" traces, labelled by its name.
// Tagged and fast forms.
class ZbPartition : public model::Routed<ZbPartition, Context> {
public:
    enum Spec : int {
        kName = 90601, kBps, kNodeCards, kIONodes, kWires, kSwitches, kConnection, kSize, kOwner, kDescription,
        kBootOptions, kMloaderImage, kKernelImage, kRamdiskImage, kState, kShape, kSmall, kCreatedBy,
        kErrorText, kUsers, kMode, kJobId, kStepId, kReservationId
    };
    enum Connection : int { MESH = 0, TORUS = 1, PREFER_TORUS = 3 };

    ZbPartition();
    ~ZbPartition() override;

    int sub_type() const override { return QX_ZB_PARTITION; }
    const char* type_name() const override { return "ZbPartition"; }
    static model::Fields<ZbPartition> fields();
    int routeFastPath(QxStream& s) override;

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    Element* key() { return Element::allocate_string(name); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    // The partition's own table of counts by name, made on first use.
    Hashtable<string, int>& table();
    bool hasTable() const { return table_ != nullptr; }

    string name;
    Vector<string> bps{0, 5};
    Vector<string> node_cards{0, 5};
    Vector<string> io_nodes{0, 5};
    Vector<string> wires{0, 5};
    ContextList<ZbSwitch> switches;
    int connection = MESH;
    int size = 0;   // compute nodes
    string owner;
    string description;
    string boot_options;
    string mloader_image;
    string kernel_image;
    string ramdisk_image;
    int state = 0;
    Size3D shape;

private:
    Hashtable<string, int>* table_ = nullptr;

public:
    int small = 0;
    string created_by;
    string error_text;
    Vector<string> users{0, 5};
    int mode = 0;   // 0 HPC .. 4 HTC Linux SMP
    string job_id;
    string step_id;
    string reservation_id;
    int io_node_count = 0;
    int node_mode = 0;
    string linux_image;
    string cnload_image;
    string ioload_image;
};
