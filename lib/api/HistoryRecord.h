// HistoryRecord: one finished step of the accounting history, as one checksummed text line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A line is "QXH<version>\t<crc>\t<payload>\n": the payload is the fields
// below in their order, separated by tabs, each with "\\", tab and newline
// written "\\\\", "\\t" and "\\n"; <crc> is the CRC-32 of the payload in
// eight lower-case hex digits. A record that lost its end, was changed or
// holds another number of fields fails its check and is skipped alone: the
// next newline starts the next record.
struct HistoryRecord {
    static constexpr int kVersion = 1;
    static constexpr int kFields = 20;
    static constexpr int kDetailValues = 14;   // the rusage counters, maxrss .. nivcsw

    std::string job_id;      // "host.jobid"
    std::string step_id;     // "host.jobid.stepid"
    std::string job_name;
    std::string step_name;
    std::string owner;
    std::string unix_group;
    std::string group;       // the Quorix group
    std::string job_class;
    std::string account;
    std::string submit_host;
    int64_t queue_date = 0;      // seconds since the epoch; 0 none
    int64_t dispatch_time = 0;
    int64_t start_time = 0;      // 0: the step never ran
    int64_t end_time = 0;
    int64_t user_cpu_us = 0;     // summed over the step's machines
    int64_t system_cpu_us = 0;
    int wait_status = 0;         // as waitpid gives it
    std::string state;           // the step's end state, "Completed", "Removed" ...
    std::string machines;        // comma-separated, in the order the step had them
    std::string detail;          // kDetailValues comma-separated numbers, or empty

    int64_t wall_clock() const { return start_time > 0 && end_time > start_time ? end_time - start_time : 0; }
    int64_t cpu_us() const { return user_cpu_us + system_cpu_us; }

    // The record's line, newline included.
    std::string encode() const;
};

uint32_t history_crc32(const void* data, size_t n);

// How one line read.
enum class HistoryLine { Good, Truncated, Corrupt, UnknownVersion };

// Decodes one line (without its newline) into `out`; Corrupt also for a
// line that is not a record at all.
HistoryLine decode_history_line(std::string_view line, HistoryRecord& out);

// Reads a history file from its start: `record` for every good record,
// `problem` (the line number and what is wrong) for every line that is not
// one; both may stop the reading by answering false. False with the reason
// when the file cannot be opened or read.
struct HistoryReadStats {
    size_t records = 0;
    size_t skipped = 0;
};
bool read_history_file(const std::string& path, const std::function<bool(const HistoryRecord&)>& record,
                       const std::function<void(size_t line, const char* what)>& problem, HistoryReadStats& stats,
                       std::string& error);

// The bytes of `path` up to the end of its last complete line (its size
// when it ends in a newline): what a writer keeps of a file whose last
// append a crash cut off. -1 when it cannot be read.
int64_t history_complete_length(const std::string& path);
