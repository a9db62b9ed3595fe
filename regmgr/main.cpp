// Quorx_region_mgr: the stand-in region manager (see docs/daemons.md).
#include "regmgr/RegionManagerDaemon.h"

int main(int argc, char** argv) {
    RegionManagerDaemon d;
    return d.main(argc, argv);
}
