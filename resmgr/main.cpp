// Quorx_resource_mgr: the stand-in resource manager (see docs/daemons.md).
#include "resmgr/ResourceManagerDaemon.h"

int main(int argc, char** argv) {
    ResourceManagerDaemon d;
    return d.main(argc, argv);
}
