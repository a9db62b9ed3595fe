// Torrix partitions: forms, table and reference traces.
#include "job/torrix/ZbPartition.h"

#include "job/model/FastPath.h"
#include "log/Log.h"

// The switch list both owns its elements and counts references on them, where the lists of
// ZbMachine are only set to count.
ZbPartition::ZbPartition() {
    switches.owner = 1;
    switches.referenceFlag = 0;
    switches.refCounting = true;
}

// A partition whose table() was never called still has a null table_, and deleting null does
// nothing.
ZbPartition::~ZbPartition() { delete table_; }

// The first call makes the table and later calls return the same one. Code that only wants to know
// whether there is a table must ask hasTable(), since asking here creates it.
Hashtable<string, int>& ZbPartition::table() {
    if (!table_) table_ = new Hashtable<string, int>(19, 0.75f);
    return *table_;
}

int ZbPartition::get_ref(const char* label) {
    string copy = name;
    int n = Context::get_ref(label);
    // A null label is printed as the word NULL, because %s must not be given a null pointer.
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(ZbPartition): %s: count incremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int ZbPartition::rel_ref(const char* label) {
    // The name is copied before the count drops, since the base call can delete this object. After
    // that call only locals and the label are used, and a line added there must not touch a
    // member.
    string copy = name;
    int n = Context::rel_ref(label);   // may delete this partition
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "-REF(ZbPartition): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

// Lists the members of fields() in the same order, then five that the tagged table does not have,
// from io_node_count to ioload_image.
int ZbPartition::routeFastPath(QxStream& s) {
    return fast::all(s, name, bps, node_cards, io_nodes, wires, switches, connection, size, owner, description,
                     boot_options, mloader_image, kernel_image, ramdisk_image, state, shape, small, created_by,
                     error_text, users, mode, job_id, step_id, reservation_id, io_node_count, node_mode,
                     linux_image, cnload_image, ioload_image);
}

// Numbers follow the row order, from 90601 for kName to 90624 for kReservationId.
model::Fields<ZbPartition> ZbPartition::fields() {
    using Z = ZbPartition;
    static const model::Field<Z> k[] = {
        model::value<&Z::name>(kName, "Name"),
        model::value<&Z::bps>(kBps, "Bps"),
        model::value<&Z::node_cards>(kNodeCards, "NodeCards"),
        model::value<&Z::io_nodes>(kIONodes, "IONodes"),
        model::value<&Z::wires>(kWires, "Wires"),
        model::nested<&Z::switches>(kSwitches, "Switches"),
        model::value<&Z::connection, MESH, PREFER_TORUS>(kConnection, "Connection"),
        model::value<&Z::size, 0>(kSize, "Size"),
        model::value<&Z::owner>(kOwner, "Owner"),
        model::value<&Z::description>(kDescription, "Description"),
        model::value<&Z::boot_options>(kBootOptions, "BootOptions"),
        model::value<&Z::mloader_image>(kMloaderImage, "MloaderImage"),
        model::value<&Z::kernel_image>(kKernelImage, "KernelImage"),
        model::value<&Z::ramdisk_image>(kRamdiskImage, "RamdiskImage"),
        model::value<&Z::state>(kState, "State"),
        model::nested<&Z::shape>(kShape, "Shape"),
        model::value<&Z::small>(kSmall, "Small"),
        model::value<&Z::created_by>(kCreatedBy, "CreatedBy"),
        model::value<&Z::error_text>(kErrorText, "ErrorText"),
        model::value<&Z::users>(kUsers, "Users"),
        model::value<&Z::mode, 0, 4>(kMode, "Mode"),
        model::value<&Z::job_id>(kJobId, "JobId"),
        model::value<&Z::step_id>(kStepId, "StepId"),
        model::value<&Z::reservation_id>(kReservationId, "ReservationId"),
    };
    return k;
}
