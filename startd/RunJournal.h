// The startd's journal of its runs, kept in its spool so that a restarted startd finds the tasks it left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One run as journaled: times are wall-clock milliseconds since the epoch
// (0: none), so that they mean the same to the next startd.
struct JournalRun {
    std::string key;
    std::string step_id;
    std::string machine;
    std::string schedd_host;
    std::string job_class;
    std::string script_path;
    bool simulated = false;
    int64_t hard_deadline_ms = 0;
    int64_t soft_deadline_ms = 0;
    bool soft_sent = false;
    int64_t simulated_end_ms = 0;
    int wait_status = 0;
    bool limit_exceeded = false;
    bool terminated = false;
    // The tasks still running: pid and start time (clock ticks since boot).
    std::vector<std::pair<pid_t, uint64_t>> tasks;
};

namespace run_journal {

// Wall-clock milliseconds since the epoch now.
int64_t now_ms();
// The process's start time in clock ticks since boot; false when it does
// not run or is a zombie.
bool start_ticks(pid_t pid, uint64_t& ticks);
// Writes the journal whole: a temporary file, synced, renamed, the
// directory synced. False (with the reason) when it could not be written.
bool save(const std::string& path, const std::vector<JournalRun>& runs, std::string& error);
// The journaled runs; none when there is no journal. Lines that cannot be
// read are skipped and counted in `bad`.
std::vector<JournalRun> load(const std::string& path, int& bad);

}   // namespace run_journal
