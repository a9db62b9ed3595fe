// The record of the active central manager that the local master keeps, and the manager the commands ask.
#pragma once

#include <string>

#include "util/String.h"

class ClusterConfig;

// The record file, in the cluster's log directory: the name of the central
// manager serving now, written by the master when an alternate takes over
// or the primary comes back.
inline constexpr const char* kCmRecordFile = "Quorx_CM";
// The record: at most this many bytes at the start of the file.
inline constexpr int kCmRecordMax = 256;

// The record's bytes as they are (a trailing newline stays); "" for an empty
// file. False when `directory` is null or the file cannot be read.
bool read_cm_record(const char* directory, std::string& record);

// The central manager a record's text names (stripped), else, for a null
// or empty record, the first configured one; empty when neither is there.
string central_manager_named(const ClusterConfig* config, const char* record);

// The central manager requests go to: the one the record in the log
// directory names, as above. An alternate that took over is asked, not the
// primary that stopped.
string active_central_manager(const ClusterConfig* config);
