// The program entry that the negotiator and the query helper share.
#pragma once

// Runs the process object under the log name `command` (the early log on
// standard error, the standard services) and gives main()'s exit code.
int run_cm_program(const char* command, int argc, char** argv);
