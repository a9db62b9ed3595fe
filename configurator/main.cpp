// Quorx_configurator: builds, refreshes or removes this machine's configuration segment, or signals its master.
#include "configurator/Configurator.h"

int main(int argc, char** argv) {
    Configurator c;
    int status = 0;
    if (!c.initialize(argc, argv, status)) return status;
    if (!c.config(status)) return status;
    return c.run();
}
