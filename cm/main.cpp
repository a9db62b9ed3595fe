// The negotiator's program entry: one process object, run by the framework.
#include "cm/process/ProgramMain.h"

int main(int argc, char** argv) { return run_cm_program("Quorx_negotiator", argc, argv); }
