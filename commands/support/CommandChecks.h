// The central-manager record file, the ASCII check of a command line and the fatal exits.
#pragma once

#include <cstdio>

#include "api/CmRecord.h"

// Opens "<directory>/Quorx_CM" with fopen and `mode`; a file it creates gets
// permissions no wider than 0644 (the file-creation mask is 022 during the
// open and the caller's mask afterwards). Null for a null directory, a path
// too long for the system (errno ENAMETOOLONG) or a failed open.
FILE* OpenCmFile(const char* directory, const char* mode);

// The record's bytes as they are (a trailing newline stays) in a new text
// that the caller frees; "" for an empty file. Null, printing nothing, when
// the file cannot be opened.
char* ReadCmRec(const char* directory);

// The first non-zero result of nls_verify_string over the first `count`
// words, 0 when every word passes. Prints nothing.
int NLS_CommandLineCheck(int count, char** words, const char* name);

// Print 2512-010 or 2512-176 with the command name and end with status 1.
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();
