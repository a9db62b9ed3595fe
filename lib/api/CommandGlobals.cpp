// The command-wide names.
#include "api/CommandGlobals.h"

#include "log/Log.h"

const char* MyName = nullptr;
string OfficialHostname;

const char* my_name() { return MyName ? MyName : dprintf_command(); }
