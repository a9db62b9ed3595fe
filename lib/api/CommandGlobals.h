// The command-wide names that a command and the runtime share.
#pragma once

#include "util/String.h"

// The command's own name, set by each command at start ("qxq"); the %1$s of
// its messages. Null until a command sets it.
extern const char* MyName;

// This machine's official host name as the process object holds it; copied
// here by the command frame before the main option pass.
extern string OfficialHostname;
// OfficialHostname, or for a command whose frame does not copy it the
// process object's machine name: the host part of the ids this machine's
// schedd gives.
string official_host_name();

// MyName, or the trace name of the program while MyName is unset.
const char* my_name();
