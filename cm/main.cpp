// The negotiator's program entry: one process object, run by the framework.
#include "cm/process/FreedMemory.h"
#include "cm/process/ProgramMain.h"

int main(int argc, char** argv) {
    // Before any thread starts, so every thread's heap follows it.
    FreedMemory::fixTrimThreshold();
    return run_cm_program("Quorx_negotiator", argc, argv);
}
