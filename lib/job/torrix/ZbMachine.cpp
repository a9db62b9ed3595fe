// The Torrix machine model.
#include "job/torrix/ZbMachine.h"

#include "job/model/FastPath.h"

// The four lists count references and neither own nor name references:
// destroying the machine releases each element once.
ZbMachine::ZbMachine() {
    bps.refCounting = true;
    switches.refCounting = true;
    wires.refCounting = true;
    partitions.refCounting = true;
}

int ZbMachine::routeFastPath(QxStream& s) {
    return fast::all(s, bps, switches, wires, partitions, cnodes_per_bp, cnodes_per_nodecard, min_shape,
                     size_in_bps, size_in_cnodes, serial, bridge_version, db_name, description, driver_version,
                     kernel_image, loader_image, mloader_image, ramdisk_image, name, job_count, running_count,
                     htc_enabled, io_nodes_per_bp, nodecards_per_bp);
}
