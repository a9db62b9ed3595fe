// The startd's journal of its runs, kept in its spool so that a restarted startd finds the tasks it left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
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
    // Ended by the startd to go back to the queue (kept as terminated 2).
    bool vacated = false;
    // The tasks still running: pid and start time (clock ticks since boot).
    std::vector<std::pair<pid_t, uint64_t>> tasks;
    // The consumable amounts the run holds on its machine, with how many
    // task instances ask for each: a restarted startd reports them as used.
    struct Held {
        std::string name;
        int64_t amount = 0;
        int64_t instances = 0;
    };
    std::vector<Held> resources;
    // The wall-clock limits in seconds the deadlines were set from (-1: none).
    int64_t hard_limit_s = -1;
    int64_t soft_limit_s = -1;
    // When a suspend stopped its tasks (0: they run): the time stopped does
    // not count against the limits, also across a restart.
    int64_t suspended_ms = 0;
    // The tasks the run was started with (0: a line from before they were kept).
    int64_t task_count = 0;
};

// The journal's file: "quorix startd runs 2", then one record a line (its
// last four fields, the resources held, the limits, the suspend and the
// task count, or the last one alone, are missing from older lines), a run's whole entry when it is filed or
// changes and its key after a "-" when it goes, each appended and synced
// at its change. Now and then the file is written whole again (a temporary
// file, synced, renamed, the directory synced), so that it stays about as
// long as the runs it holds.
// A crash in the middle of an append leaves a torn last line: it was never
// acknowledged, and load() cuts it off. Not thread-safe: the startd
// serializes its writes.
class RunJournalFile {
public:
    explicit RunJournalFile(std::string path) : path_(std::move(path)) {}
    ~RunJournalFile();
    RunJournalFile(const RunJournalFile&) = delete;
    RunJournalFile& operator=(const RunJournalFile&) = delete;

    const std::string& path() const { return path_; }
    // The journaled runs, in the order they were first filed; none when
    // there is no journal. Complete lines that cannot be read are skipped
    // and counted in `bad`; a torn last line is cut off the file and
    // counted in `torn`.
    std::vector<JournalRun> load(int& bad, int& torn);
    // Whether appends can go on; false before the first rewrite and after
    // a failed append.
    bool is_open() const { return fd_ >= 0; }
    // Whether the records appended since the last rewrite are many enough,
    // against the `live` runs, to write the journal whole again.
    bool wants_rewrite(size_t live) const;
    // Appends `puts` and the removals of `drops` and syncs them. False with
    // the reason; what was written of them is cut off again and the file
    // is closed, so that the next write is a rewrite.
    bool append(const std::vector<JournalRun>& puts, const std::vector<std::string>& drops, std::string& error);
    // Writes `runs` as the whole journal and appends after them from now on.
    bool rewrite(const std::vector<JournalRun>& runs, std::string& error);

private:
    void close();

    std::string path_;
    int fd_ = -1;
    off_t size_ = 0;          // the file's length after the last good write
    size_t appended_ = 0;     // records appended since the last rewrite
};

namespace run_journal {

// Wall-clock milliseconds since the epoch now.
int64_t now_ms();
// The process's start time in clock ticks since boot; false when it does
// not run or is a zombie.
bool start_ticks(pid_t pid, uint64_t& ticks);

}   // namespace run_journal
