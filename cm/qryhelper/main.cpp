// The query helper's program entry: the negotiator's process object in its query-helper build.
#include "cm/process/ProgramMain.h"

int main(int argc, char** argv) { return run_cm_program("Quorx_qryhelper", argc, argv); }
