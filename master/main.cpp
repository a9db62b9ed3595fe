// Quorx_master's entry.
#include "master/MasterEntry.h"

int main(int argc, char** argv) { master_program(argc, argv); }
