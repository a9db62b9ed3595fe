// The master program's entry, shared by Quorx_master and the test programs built on it.
#pragma once

// Runs the master as its main would and ends the process.
[[noreturn]] void master_program(int argc, char** argv);
