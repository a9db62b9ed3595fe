// The accounting summary: history files into per-section totals and throughput tables, or into long job listings.
#include "api/QxSummary.h"

#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "api/CommandGlobals.h"
#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"

namespace {

// Turns the records of a history file either into long job listings or into summary tables by
// section (user, class, day and so on). qxsummary is the way in: a long listing groups the
// matching records by job and prints them at once, while the other form feeds them to one
// process-wide SummaryCollector that display_lists later renders. The collector keeps names as
// numbers into a shared name table, so a selection and the wanted sections must be set before
// records are added. Dates select whole jobs, while the other criteria select single steps.
constexpr uint32_t kNone = UINT32_MAX;

struct SectionInfo {
    int bit;
    const char* title;
};
// The tables come out in this order, whatever the order of the bits in the caller's mask.
constexpr SectionInfo kSections[] = {
    {summary::kUser, "User"},         {summary::kGroup, "Group"},      {summary::kClass, "Class"},
    {summary::kAccount, "Account"},   {summary::kUnixGroup, "UnixGroup"}, {summary::kDay, "Day"},
    {summary::kWeek, "Week"},         {summary::kMonth, "Month"},      {summary::kJobId, "JobID"},
    {summary::kJobName, "JobName"},   {summary::kAllocated, "Allocated"},
};

// Rounds to the nearest second and shows a negative time as zero. Hours are not wrapped into days:
// 3725.6 gives 01:02:06, and 360000 gives 100:00:00.
std::string hms(double seconds) {
    long long s = static_cast<long long>(seconds + 0.5);
    if (s < 0) s = 0;
    char b[32];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return b;
}

std::string cpu_text(double seconds, bool numeric) {
    if (!numeric) return hms(seconds);
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", seconds);
    return b;
}

// A time of zero or less means that the event was not recorded and shows as "-" rather than as a
// date in 1970.
std::string date_text(int64_t t, bool with_time = true) {
    if (t <= 0) return "-";
    const std::time_t tt = static_cast<std::time_t>(t);
    struct tm tm;
    if (localtime_r(&tt, &tm) == nullptr) return "-";
    char b[32];
    std::strftime(b, sizeof b, with_time ? "%m/%d/%Y %H:%M:%S" : "%m/%d/%Y", &tm);
    return b;
}

// The start of the day, week (from Sunday) or month that holds `t`, in
// local time; the last answer is kept, since the steps of a history come
// in the order they ended.
class PeriodOf {
public:
    explicit PeriodOf(int section) : section_(section) {}
    // The cached range is half open: a time equal to to_ belongs to the next period and is worked
    // out anew.
    int64_t operator()(int64_t t) {
        if (t >= from_ && t < to_) return from_;
        const std::time_t tt = static_cast<std::time_t>(t);
        struct tm tm;
        localtime_r(&tt, &tm);
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        // The copied flag describes `t`, not midnight. With -1 mktime decides for itself whether
        // summer time applies, so a day on which the clock changes still starts at local midnight.
        tm.tm_isdst = -1;
        // The day of the month may become zero or negative here, which mktime carries back into
        // the month before: Wednesday the 2nd (tm_wday 3) becomes day -1, the Sunday three days
        // earlier.
        if (section_ == summary::kWeek) tm.tm_mday -= tm.tm_wday;
        if (section_ == summary::kMonth) tm.tm_mday = 1;
        // Copied before mktime is called, so both ends are derived from the same broken-down
        // start. Adding to the calendar fields instead of adding seconds keeps days of 23 or 25
        // hours and months of unequal length right; mktime also carries month 12 into January of
        // the next year.
        struct tm next = tm;
        if (section_ == summary::kDay) next.tm_mday += 1;
        else if (section_ == summary::kWeek) next.tm_mday += 7;
        else next.tm_mon += 1;
        from_ = std::mktime(&tm);
        to_ = std::mktime(&next);
        return from_;
    }
    std::string label(int64_t from) const {
        const std::time_t tt = static_cast<std::time_t>(from);
        struct tm tm;
        localtime_r(&tt, &tm);
        char b[16];
        std::strftime(b, sizeof b, section_ == summary::kMonth ? "%m/%Y" : "%m/%d/%Y", &tm);
        return b;
    }

private:
    int section_;
    // An empty range, so that no time falls into it and the first call has to compute a real one.
    int64_t from_ = 1, to_ = 0;
};

// `first` must be true for the first value added, because the initial zeros of min and max are not
// measurements. Without it the minimum of 5 and 7 would stay 0.
struct MinMax {
    double sum = 0, min = 0, max = 0;
    void add(double v, bool first) {
        sum += v;
        if (first || v < min) min = v;
        if (first || v > max) max = v;
    }
};

// The totals of one table row. jobs and steps count everything charged, the ran_ counts and the
// three MinMax only steps that started. last_job and last_ran_job let a job be counted once
// without a set of jobs, which works only while the steps of a job are charged one after another;
// render orders them so.
struct Acc {
    uint32_t last_job = kNone, last_ran_job = kNone;
    int64_t jobs = 0, steps = 0, ran_jobs = 0, ran_steps = 0;
    double cpu = 0, wall = 0;
    MinMax queue, run, ran_cpu;
};

bool equal_or_unset(const std::string& want, const std::string& have) { return want.empty() || want == have; }

}  // namespace

// One kept history record. The names are numbers given by intern, or kNone where the section was
// not asked for, so a long history costs a few integers a step instead of its texts.
struct SummaryCollector::Step {
    uint32_t job;
    uint32_t user, unix_group, group, job_class, account, job_name, machines;
    int64_t queue, start, end;
    int64_t cpu_us;
};

// in_dates becomes true as soon as one added step lies within the selected dates and is never
// taken back, so a job counts with all its added steps or not at all.
struct SummaryCollector::Job {
    std::string_view name;   // the key of job_ids_
    uint32_t id;             // its interned number, kNone unless the jobid section is asked
    bool in_dates = false;
};

// Empty criteria match everything. The dates are left out here on purpose of the job rule: callers
// keep a step outside the dates and test in_dates separately, since another step may bring the
// whole job in.
bool SummarySelection::step_matches(const HistoryRecord& r) const {
    if (!equal_or_unset(user, r.owner) || !equal_or_unset(group, r.group) ||
        !equal_or_unset(unix_group, r.unix_group) || !equal_or_unset(job_class, r.job_class) ||
        !equal_or_unset(job, r.job_id))
        return false;
    if (allocated.empty()) return true;
    // Tries the machines of the comma-separated list one by one, by full name and by the part
    // before the first dot. With allocated "n1", the list "n2.site,n1.site" matches at its second
    // entry through the short name.
    for (size_t at = 0; at <= r.machines.size();) {
        size_t end = r.machines.find(',', at);
        if (end == std::string::npos) end = r.machines.size();
        const std::string m = r.machines.substr(at, end - at);
        const std::string shortm = m.substr(0, m.find('.'));
        if (m == allocated || m == allocated_long || shortm == allocated) return true;
        at = end + 1;
    }
    return false;
}

// dates holds two pairs, the first for the queue date and the second for the end time. Both bounds
// of a pair are inclusive, a 0 leaves that side open, and a step has to satisfy both pairs.
bool SummarySelection::in_dates(const HistoryRecord& r) const {
    const auto within = [](int64_t t, int64_t from, int64_t to) { return (from == 0 || t >= from) && (to == 0 || t <= to); };
    return within(r.queue_date, dates[0], dates[1]) && within(r.end_time, dates[2], dates[3]);
}

// Defined here and not in the class because Step and Job are complete only in this file, and the
// containers that hold them need the full types to be built and destroyed.
SummaryCollector::SummaryCollector() = default;
SummaryCollector::~SummaryCollector() = default;

// The remembered last answers index names_ and jobs_, so they have to be reset along with them; a
// stale number would point past the emptied tables at the next add. The selection and the wanted
// sections are left as they are.
void SummaryCollector::clear() {
    for (Last& l : last_) l.id = kNone;
    last_job_ = kNone;
    names_.clear();
    name_ids_.clear();
    job_ids_.clear();
    jobs_.clear();
    steps_.clear();
}

// A name's number is its position in names_, so the table and the map must grow together. Numbers
// are shared by all fields: a user and a group both called "ops" have the same one.
uint32_t SummaryCollector::intern(const std::string& s) {
    auto [it, fresh] = name_ids_.try_emplace(s, static_cast<uint32_t>(names_.size()));
    if (fresh) names_.push_back(s);
    return it->second;
}

// Keeps one step and notes whether it brings its job into the dates. The other criteria are not
// tested here, so the caller passes only records for which step_matches holds.
void SummaryCollector::add(const HistoryRecord& r) {
    // Steps of one job, and of one owner, come close together: the last
    // answer of each field saves most lookups. A field no section asked
    // for is not kept.
    auto field = [this](int f, int section, const std::string& v) {
        if (!(wanted_ & section)) return kNone;
        Last& l = last_[f];
        if (l.id == kNone || names_[l.id] != v) l.id = intern(v);
        return l.id;
    };
    // A job gets the next free position in jobs_ at its first step, and later steps find it again
    // through job_ids_ even when other jobs came in between.
    if (last_job_ == kNone || jobs_[last_job_].name != r.job_id) {
        auto [it, fresh] = job_ids_.try_emplace(r.job_id, static_cast<uint32_t>(jobs_.size()));
        if (fresh) jobs_.push_back(Job{it->first, field(kJobIdField, summary::kJobId, r.job_id)});
        last_job_ = it->second;
    }
    Job& job = jobs_[last_job_];
    if (selection_.in_dates(r)) job.in_dates = true;
    Step s;
    s.job = last_job_;
    s.user = field(0, summary::kUser, r.owner);
    s.unix_group = field(1, summary::kUnixGroup, r.unix_group);
    s.group = field(2, summary::kGroup, r.group);
    s.job_class = field(3, summary::kClass, r.job_class);
    s.account = field(4, summary::kAccount, r.account);
    s.job_name = field(5, summary::kJobName, r.job_name);
    s.machines = field(6, summary::kAllocated, r.machines);
    s.queue = r.queue_date;
    s.start = r.start_time;
    s.end = r.end_time;
    s.cpu_us = r.cpu_us();
    steps_.push_back(s);
}

// Builds one table after another, each with a full pass over the steps of the selected jobs.
// Nothing collected is changed, so it can be called again with other reports.
std::string SummaryCollector::render(int report, int sections) const {
    // numeric changes how CPU times show; alone it shows them in the resource report.
    if ((report & ~summary::kNumeric) == 0) report |= summary::kResource;
    // The steps of each selected job together, in the order they came.
    std::vector<uint32_t> first(jobs_.size() + 1, 0);
    // A counting sort. Each count goes one place higher, so that the running sum turns it into
    // start positions: steps of jobs 0, 1, 0 give 0, 2, 1, then 0, 2, 3, and the order becomes
    // steps 0, 2, 1. Job j then owns the places from first[j] up to, but not including, first[j +
    // 1].
    for (const Step& s : steps_) ++first[s.job + 1];
    for (size_t j = 0; j < jobs_.size(); ++j) first[j + 1] += first[j];
    std::vector<uint32_t> order(steps_.size());
    {
        // A copy serves as the moving write positions, because first is still needed as the bounds
        // in the loops below.
        std::vector<uint32_t> at(first.begin(), first.end() - 1);
        for (uint32_t i = 0; i < steps_.size(); ++i) order[at[steps_[i].job]++] = i;
    }
    // A machine list into its machines' names, once per list.
    std::map<uint32_t, std::vector<std::string>> lists;
    const bool numeric = (report & summary::kNumeric) != 0;

    std::string out;
    for (const SectionInfo& sec : kSections) {
        // wanted_ is part of the test because the steps hold kNone for a section that was not
        // collected, and that number must not be used to index names_.
        if (!(sections & sec.bit & wanted_)) continue;
        const bool periodic = sec.bit == summary::kDay || sec.bit == summary::kWeek || sec.bit == summary::kMonth;
        PeriodOf period(sec.bit);
        // By name (its interned number; a machine's own name for allocated), or by time for the periods.
        std::unordered_map<uint32_t, Acc> by_id;
        std::map<std::string, Acc> by_name;
        std::map<int64_t, Acc> by_time;
        Acc total;
        std::vector<std::string> keys;
        for (size_t j = 0; j < jobs_.size(); ++j) {
            if (!jobs_[j].in_dates) continue;
            for (uint32_t k = first[j]; k < first[j + 1]; ++k) {
                const Step& s = steps_[order[k]];
                const uint32_t job = s.job;
                // A start time of zero marks a step that never started. It has no wall clock or
                // queue time and stays out of the throughput figures, but still counts as a step,
                // with its CPU time.
                const bool ran = s.start > 0;
                const double cpu = double(s.cpu_us) / 1e6;
                // An end at or before the start gives 0, so that a clock set back cannot lower the
                // sums.
                const double wall = ran && s.end > s.start ? double(s.end - s.start) : 0;
                const double queue = ran && s.start > s.queue ? double(s.start - s.queue) : 0;
                // Adds the current step to one row. The same step is charged to the total and to
                // its own row or rows, and each row decides for itself whether the job is new to
                // it: a job with three steps of one user adds 1 to jobs and 3 to steps.
                auto charge = [&](Acc& a) {
                    if (a.last_job != job) {
                        a.last_job = job;
                        ++a.jobs;
                    }
                    ++a.steps;
                    a.cpu += cpu;
                    a.wall += wall;
                    if (!ran) return;
                    if (a.last_ran_job != job) {
                        a.last_ran_job = job;
                        ++a.ran_jobs;
                    }
                    const bool firstran = a.ran_steps++ == 0;
                    a.queue.add(queue, firstran);
                    a.run.add(wall, firstran);
                    a.ran_cpu.add(cpu, firstran);
                };
                // Charged once per step, apart from the rows. The rows can therefore add up to
                // more than TOTAL: a step on two machines, or a job whose steps ended on two days,
                // appears in both rows.
                charge(total);
                if (periodic) {
                    // A step belongs wholly to the period in which it ended, even if it ran across
                    // midnight.
                    charge(by_time[period(s.end)]);
                    continue;
                }
                if (sec.bit == summary::kAllocated) {
                    auto l = lists.find(s.machines);
                    if (l == lists.end()) {
                        std::vector<std::string> ms;
                        const std::string& all = names_[s.machines];
                        // An empty list yields no machines, so such a step shows in the total but
                        // in no row.
                        for (size_t at = 0; at < all.size();) {
                            size_t end = all.find(',', at);
                            if (end == std::string::npos) end = all.size();
                            ms.push_back(all.substr(at, end - at));
                            at = end + 1;
                        }
                        l = lists.emplace(s.machines, std::move(ms)).first;
                    }
                    // A step of several machines counts on each of them.
                    for (const std::string& m : l->second) charge(by_name[m]);
                    continue;
                }
                // The user is the default and covers the user section, which has no case of its
                // own below.
                uint32_t name = s.user;
                switch (sec.bit) {
                    case summary::kGroup: name = s.group; break;
                    case summary::kClass: name = s.job_class; break;
                    case summary::kAccount: name = s.account; break;
                    case summary::kUnixGroup: name = s.unix_group; break;
                    case summary::kJobId: name = jobs_[job].id; break;
                    case summary::kJobName: name = s.job_name; break;
                    default: break;
                }
                charge(by_id[name]);
            }
        }
        // The rows point into the three maps, which must not change from here on. For any one
        // section only one of the maps is filled.
        std::vector<std::pair<std::string, const Acc*>> rows;
        for (auto& [t, a] : by_time) rows.emplace_back(period.label(t), &a);
        for (auto& [n, a] : by_name) rows.emplace_back(n.empty() ? "-" : n, &a);
        for (auto& [id, a] : by_id) rows.emplace_back(names_[id].empty() ? "-" : names_[id], &a);
        // Period rows come first and are left out of the sort, as the map already has them in time
        // order. Sorted as text, 01/05/2024 would land before 12/30/2023. The named rows need it
        // because the hash map has no useful order.
        std::sort(rows.begin() + static_cast<long>(by_time.size()), rows.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t width = 20;
        for (auto& [n, a] : rows) width = std::max(width, n.size() + 1);
        // Added after the sort so that it stays the last row; its name fits the minimum width of
        // 20.
        rows.emplace_back("TOTAL", &total);
        const int w = static_cast<int>(width);
        char line[512];
        auto put = [&](const char* fmt, auto... args) {
            std::snprintf(line, sizeof line, fmt, args...);
            out += line;
        };
        if (report & summary::kResource) {
            put("%-*s %8s %8s %15s %15s\n", w, sec.title, "Jobs", "Steps", "Job Cpu", "Wall Clock");
            for (auto& [n, a] : rows)
                put("%-*s %8" PRId64 " %8" PRId64 " %15s %15s\n", w, n.c_str(), a->jobs, a->steps,
                    cpu_text(a->cpu, numeric).c_str(), hms(a->wall).c_str());
            out += "\n";
        }
        struct Through {
            int bit;
            const char* word;
        };
        for (const Through t : {Through{summary::kAvgThroughput, "Avg"}, Through{summary::kMaxThroughput, "Max"},
                                Through{summary::kMinThroughput, "Min"}}) {
            if (!(report & t.bit)) continue;
            const std::string q = std::string(t.word) + "QueueTime", r = std::string(t.word) + "RealTime",
                              c = std::string(t.word) + "CPUTime";
            put("%-*s %8s %8s %15s %15s %15s\n", w, sec.title, "Jobs", "Steps", q.c_str(), r.c_str(), c.c_str());
            for (auto& [n, a] : rows) {
                const auto pick = [&](const MinMax& m) {
                    // A row whose steps never started shows zeros, which also avoids a division by
                    // zero in the average.
                    if (a->ran_steps == 0) return 0.0;
                    return t.bit == summary::kAvgThroughput   ? m.sum / double(a->ran_steps)
                           : t.bit == summary::kMaxThroughput ? m.max
                                                              : m.min;
                };
                // These columns count only the jobs and steps that ran, so they can be smaller
                // than those of the resource table. The averages are per step, not per job.
                put("%-*s %8" PRId64 " %8" PRId64 " %15s %15s %15s\n", w, n.c_str(), a->ran_jobs, a->ran_steps,
                    hms(pick(a->queue)).c_str(), hms(pick(a->run)).c_str(),
                    cpu_text(pick(a->ran_cpu), numeric).c_str());
            }
            out += "\n";
        }
    }
    return out;
}

namespace {

// What the calls without a long listing collected, for display_lists().
struct Collected {
    SummaryCollector collector;
    int report = summary::kResource;
    int sections = summary::kUser | summary::kGroup | summary::kClass | summary::kAccount;
};
// Created at first use and kept until the process ends, so that display_lists finds what qxsummary
// collected.
Collected& collected() {
    static Collected c;
    return c;
}

const char* name_or(const char* s) { return s ? s : ""; }

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The wait status is read only for a completed step. It is in the form of wait(): 256 gives "exit
// 1", and 9 gives "signal 9".
std::string exit_text(const HistoryRecord& r) {
    if (r.state != "Completed") return "no exit status";
    char b[32];
    if (WIFSIGNALED(r.wait_status)) std::snprintf(b, sizeof b, "signal %d", WTERMSIG(r.wait_status));
    else std::snprintf(b, sizeof b, "exit %d", WEXITSTATUS(r.wait_status));
    return b;
}

}  // namespace

// An explicit HISTORY wins; otherwise the file is "history" in the SPOOL directory, or in "spool"
// below COMM. An empty answer means that the configuration could not be read, with the reason in
// `error`.
std::string default_history_file(std::string& error) {
    ConfigStore store;
    const ConfigStatus st = store.load_master();
    std::shared_ptr<const ClusterConfig> cfg = store.current();
    if (!st || !cfg) {
        error = "the configuration cannot be read: " + std::string(st.first().c_str());
        return "";
    }
    const std::string history = cfg->get_string("HISTORY").c_str();
    if (!history.empty()) return history;
    std::string spool = cfg->get_string("SPOOL").c_str();
    if (spool.empty()) spool = std::string(cfg->get_string("COMM").c_str()) + "/spool";
    return spool + "/history";
}

// Appends to `out` without clearing it, so the caller can gather many jobs before writing. The
// heading line is taken from the first step and speaks for the whole job; a job without steps adds
// nothing.
void format(const SummaryJob& job, int extended, std::string& out) {
    if (job.steps.empty()) return;
    const HistoryRecord& f = job.steps.front();
    out += "Job " + job.job_id + " (" + (f.job_name.empty() ? "-" : f.job_name) + ") of " + f.owner +
           ", unix group " + f.unix_group + ", submitted from " + f.submit_host + " on " + date_text(f.queue_date) +
           "\n";
    static const char* const kDetail[] = {"maxrss", "ixrss",  "idrss",  "isrss",    "minflt", "majflt", "nswap",
                                          "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw", "nivcsw"};
    for (const HistoryRecord& r : job.steps) {
        const bool ran = r.start_time > 0;
        const double cpu = double(r.cpu_us()) / 1e6;
        char b[160];
        out += "  Step " + r.step_id + ": " + r.state + ", " + exit_text(r) + "; class " + r.job_class + ", group " +
               r.group + ", account " + (r.account.empty() ? "-" : r.account) + "\n";
        out += "    dispatched " + date_text(r.dispatch_time) + ", started " + date_text(r.start_time) + ", ended " +
               date_text(r.end_time) + "\n";
        std::snprintf(b, sizeof b, "    queue time %s, wall clock %s, cpu %s (user %.2f s, system %.2f s)",
                      hms(ran && r.start_time > r.queue_date ? double(r.start_time - r.queue_date) : 0).c_str(),
                      hms(double(r.wall_clock())).c_str(), hms(cpu).c_str(), double(r.user_cpu_us) / 1e6,
                      double(r.system_cpu_us) / 1e6);
        out += b;
        out += ", on " + (r.machines.empty() ? std::string("-") : r.machines) + "\n";
        if (extended < summary::kExtended) continue;
        if (r.detail.empty()) {
            out += "    usage: not recorded (ACCT = A_ON A_DETAIL)\n";
            continue;
        }
        out += "    usage:";
        // The usage values are matched to the names by position alone, so the order of kDetail
        // must follow the order in which the record lists them.
        size_t at = 0;
        for (const char* name : kDetail) {
            size_t end = r.detail.find(',', at);
            if (end == std::string::npos) end = r.detail.size();
            out += std::string(" ") + name + " " + r.detail.substr(at, end - at);
            // Held at the end of the text because substr throws for a start beyond it. When the
            // list is shorter than the names, the remaining names are printed with empty values.
            at = std::min(end + 1, r.detail.size());
        }
        out += "\n";
    }
}

int qxsummary(const char* file, SummaryFormatter formatter, int extended, const char* group, const char* unix_group,
              const char* user, const char* job_class, const char* allocated, const char* allocated_long,
              const char* job, int report, int sections, int* dates, int interface, int long_listing) {
    const char* me = MyName ? MyName : "qxsummary";
    // Checked before any other argument is used, since a caller built for another form may pass
    // arguments that mean something else.
    if (interface != summary::kInterface) {
        say(std::string(me) + ": the summary routine is called in the form " + std::to_string(interface) +
            ", not in its own (" + std::to_string(summary::kInterface) + ").\n");
        return -1;
    }
    std::string path = name_or(file);
    if (path.empty()) {
        std::string why;
        path = default_history_file(why);
        if (path.empty()) {
            say(std::string(me) + ": no history file: " + why + "\n");
            return -1;
        }
    }
    SummarySelection sel;
    sel.group = name_or(group);
    sel.unix_group = name_or(unix_group);
    sel.user = name_or(user);
    sel.job_class = name_or(job_class);
    sel.allocated = name_or(allocated);
    sel.allocated_long = name_or(allocated_long);
    sel.job = name_or(job);
    // `dates` is null for no limits, or points at four numbers in the order that in_dates expects.
    for (int i = 0; i < 4; ++i) sel.dates[i] = dates ? dates[i] : 0;

    const auto problem = [&](size_t line, const char* what) {
        char b[64];
        std::snprintf(b, sizeof b, ", line %zu: ", line);
        say(std::string(me) + ": " + path + b + what + "; skipped.\n");
    };
    HistoryReadStats stats;
    std::string error;
    bool ok = false;
    if (long_listing) {
        // Jobs in the order their first step ended.
        std::vector<SummaryJob> jobs;
        // Runs parallel to jobs: both grow together at the first step of a job, and index gives
        // the common position.
        std::vector<bool> in_dates;
        std::unordered_map<std::string, size_t> index;
        ok = read_history_file(
            path,
            [&](const HistoryRecord& r) {
                if (!sel.step_matches(r)) return true;
                auto [it, fresh] = index.try_emplace(r.job_id, jobs.size());
                if (fresh) {
                    jobs.push_back(SummaryJob{r.job_id, {}});
                    in_dates.push_back(false);
                }
                jobs[it->second].steps.push_back(r);
                if (sel.in_dates(r)) in_dates[it->second] = true;
                return true;
            },
            problem, stats, error);
        // Nothing is printed until the whole file has been read, because a later step can still
        // bring an earlier job into the dates.
        if (ok) {
            std::string out;
            for (size_t i = 0; i < jobs.size(); ++i) {
                if (!in_dates[i]) continue;
                (formatter ? formatter : format)(jobs[i], extended, out);
                // Writes in pieces of a little over 65536 characters, so the text of a large
                // history is not held in memory as a whole.
                if (out.size() > (1 << 16)) {
                    std::fwrite(out.data(), 1, out.size(), stdout);
                    out.clear();
                }
            }
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
    } else {
        Collected& c = collected();
        // Selection and sections have to be in place before the first add, which tests the dates
        // and drops the names of sections not asked for.
        c.collector.set_selection(sel);
        c.collector.set_sections(sections);
        // Kept for display_lists, which takes no arguments; after several calls the values of the
        // last one apply.
        c.report = report;
        c.sections = sections;
        ok = read_history_file(
            path,
            [&](const HistoryRecord& r) {
                if (sel.step_matches(r)) c.collector.add(r);
                return true;
            },
            problem, stats, error);
    }
    if (!ok) {
        say(std::string(me) + ": " + error + "\n");
        return -1;
    }
    // Skipped records are reported but do not make the call fail; the summary covers the rest.
    if (stats.skipped > 0)
        say(std::string(me) + ": " + std::to_string(stats.skipped) + " record(s) of " + path +
            " could not be read and were left out.\n");
    return 0;
}

// Prints what the calls without a long listing gathered. The collection is not emptied, so a
// second call prints the same tables again.
void display_lists() {
    Collected& c = collected();
    const std::string out = c.collector.render(c.report, c.sections);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
