// The command-wide names.
#include "api/CommandGlobals.h"

#include "api/ApiProcess.h"
#include "api/HostName.h"
#include "log/Log.h"

// Holds the command's name and this machine's host name, and supplies a fallback for each while a
// command has not set it.
const char* MyName = nullptr;
string OfficialHostname;

const char* my_name() { return MyName ? MyName : dprintf_command(); }

string official_host_name() {
    if (!OfficialHostname.empty()) return OfficialHostname;
    if (ApiProcess* p = ApiProcess::theApiProcess) return p->machineName();
    return local_host_name();
}
