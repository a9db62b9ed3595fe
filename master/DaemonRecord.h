// The records a master keeps of itself and its daemons in COMM, so that a later master can find them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace daemon_record {

// The process's start time in clock ticks since boot (field 22 of its
// stat); false when it does not run or is a zombie.
bool start_time(pid_t pid, uint64_t& ticks);
// The record file of a process name ("Quorx_schedd") in `comm`.
std::string path(const std::string& comm, const std::string& name);
// Writes "pid start-time" for `pid` whole: a temporary file, synced, renamed.
bool write(const std::string& file, pid_t pid);
// The process a record names when it still runs with the same start time
// and argument 0 ends in `name` (empty: any); else -1.
pid_t live(const std::string& file, const std::string& name);
// Blocks until the process (not a child of the caller) has ended.
void wait_gone(pid_t pid, uint64_t ticks);

}   // namespace daemon_record
