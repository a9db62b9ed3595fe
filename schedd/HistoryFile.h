// The schedd's accounting history: one record per finished step, appended and synced, rotated by size.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "api/HistoryRecord.h"

class Job;
class Step;

// The file is HISTORY, else "history" in the spool directory, mode 0600. The spool's
// committer appends a group's records and syncs them before it logs that
// group's changes (SpoolStore), so a step that the spool holds
// as finished, or whose job has left it, has its record on disk; a crash
// between the two leaves a record whose step the spool still holds as
// running, which recorded_among() finds at the next start.
//
// Once the file holds `rotate_bytes` (0: never), the next append first
// renames it "history.<YYYYMMDDhhmmss>" (".<n>" added when taken) and
// starts a new one; rotated files are the administrator's to keep or drop.
//
// Not locked: open() and recorded_among() run at start-up, before the spool
// commits anything; append() only on the spool's committer.
class HistoryFile {
public:
    HistoryFile(std::string path, int64_t rotate_bytes);
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    const std::string& path() const { return path_; }

    // Opens or makes the file; a last record a crash cut off is cut away
    // (`repaired` says how many bytes). False with the reason.
    bool open(std::string& error, int64_t* repaired = nullptr);
    // The steps of `ids` that have a record in the current file.
    std::set<std::string> recorded_among(const std::set<std::string>& ids) const;
    // Appends whole records and syncs them; on failure the file is cut back
    // to what it held, and the reason is given.
    bool append(const std::string& records, std::string& error);

private:
    bool rotate(std::string& error);
    bool open_fd(std::string& error);

    std::string path_;
    int64_t rotate_bytes_;
    int fd_ = -1;
    int64_t size_ = 0;
};

namespace schedd_history {
// The record of a finished step of `job`; `detail` adds the usage counters.
HistoryRecord record_of(Job& job, Step& step, bool detail);
}  // namespace schedd_history
