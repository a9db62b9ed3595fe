// Quorx_startd: the stand-in startd (see docs/daemons.md).
#include "startd/StartdDaemon.h"

int main(int argc, char** argv) {
    StartdDaemon startd;
    return startd.main(argc, argv);
}
