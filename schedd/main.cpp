// Quorx_schedd: the stand-in schedd (see docs/daemons.md).
#include "schedd/ScheddDaemon.h"

int main(int argc, char** argv) {
    ScheddDaemon schedd;
    return schedd.main(argc, argv);
}
