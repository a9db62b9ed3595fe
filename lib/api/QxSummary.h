// The accounting summary routine of the runtime library: history files read, jobs selected, report tables made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/HistoryRecord.h"

namespace summary {
// Report bits.
enum : int { kNumeric = 1, kResource = 2, kAvgThroughput = 4, kMaxThroughput = 8, kMinThroughput = 16 };
// Section bits, in the order their tables are printed.
enum : int {
    kUser = 1, kGroup = 2, kClass = 4, kAccount = 8, kUnixGroup = 16, kDay = 32, kWeek = 64, kMonth = 128,
    kJobId = 256, kJobName = 512, kAllocated = 1024
};
// The calling convention qxsummary() is called with; another is refused.
constexpr int kInterface = 210;
// The extended flag that adds the usage counters to a long listing.
constexpr int kExtended = 3;
}  // namespace summary

// One job of a long listing: its selected steps in the order they ended.
struct SummaryJob {
    std::string job_id;
    std::vector<HistoryRecord> steps;
};
// A job formatter: appends the job's long form to `out`.
using SummaryFormatter = void (*)(const SummaryJob& job, int extended, std::string& out);

// Which steps count: every text that is not null or empty must match; the
// allocated host matches a machine named either way. A job counts when at
// least one of its steps falls within both date ranges (queue date in
// [dates[0], dates[1]], end in [dates[2], dates[3]]; a bound of 0 is none),
// and then with all its steps that match the texts.
struct SummarySelection {
    std::string group, unix_group, user, job_class, allocated, allocated_long, job;
    int64_t dates[4] = {0, 0, 0, 0};

    bool step_matches(const HistoryRecord& r) const;
    bool in_dates(const HistoryRecord& r) const;
};

// The tables of the report: what every call of qxsummary() without a long
// listing collected, then rendered once. Not locked: one per command.
class SummaryCollector {
public:
    SummaryCollector();
    ~SummaryCollector();
    SummaryCollector(const SummaryCollector&) = delete;
    SummaryCollector& operator=(const SummaryCollector&) = delete;

    void set_selection(const SummarySelection& s) { selection_ = s; }
    // The sections render() may be asked for (all unless said): the steps
    // added keep only what those need.
    void set_sections(int sections) { wanted_ = sections; }
    // A step that matched the selection's texts.
    void add(const HistoryRecord& r);
    // The tables of `sections` in the reports of `report` (see
    // docs/commands.md); numeric alone is the resource report in seconds.
    std::string render(int report, int sections) const;
    void clear();

private:
    struct Step;
    struct Job;
    uint32_t intern(const std::string& s);

    struct Last {
        uint32_t id = UINT32_MAX;
    };
    static constexpr int kJobIdField = 7;

    SummarySelection selection_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> name_ids_;
    Last last_[8];                               // per text field: its last value's number
    uint32_t last_job_ = UINT32_MAX;
    int wanted_ = 2047;
    std::unordered_map<std::string, uint32_t> job_ids_;   // job id -> jobs_
    std::vector<Job> jobs_;
    std::vector<Step> steps_;
};

// One history file (`file` empty: the local schedd's, HISTORY, else
// "history" in its spool directory) read into the collected report, or, with a long listing,
// its selected jobs formatted with `format` and printed at once. Corrupt or
// truncated records are skipped and named on standard error. 0, or
// negative after a message on standard error.
int qxsummary(const char* file, SummaryFormatter format, int extended, const char* group, const char* unix_group,
              const char* user, const char* job_class, const char* allocated, const char* allocated_long,
              const char* job, int report, int sections, int* dates, int interface, int long_listing);
// Prints the report the calls collected, with their report and section bits.
void display_lists();
// The long form of a job (the library's job formatter).
void format(const SummaryJob& job, int extended, std::string& out);
// The history file of the local schedd (HISTORY, else SPOOL/history, else
// COMM/spool/history); empty with the reason when the
// configuration cannot be read.
std::string default_history_file(std::string& error);
