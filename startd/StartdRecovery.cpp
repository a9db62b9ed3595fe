// The startd's journal of its runs: appended at every change, read at start to re-adopt or report what it left.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "log/Log.h"
#include "startd/RunJournal.h"
#include "startd/StartdDaemon.h"

namespace {

// Makes the journal's form of a run; write_journal calls it with mu_ held so that the fields
// belong together. Steady-clock times mean nothing to a later process, so deadlines go in as
// wall-clock milliseconds.
JournalRun entry(const std::string& key, const StepRun& r) {
    JournalRun j;
    j.key = key;
    j.step_id = r.step_id;
    j.machine = r.machine;
    j.schedd_host = r.schedd_host;
    j.job_class = r.job_class;
    j.script_path = r.script_path;
    j.simulated = r.simulated;
    j.hard_deadline_ms = r.hard_deadline_ms;
    j.soft_deadline_ms = r.soft_deadline_ms;
    j.soft_sent = r.soft_sent;
    j.simulated_end_ms = r.simulated_end_ms;
    j.wait_status = r.wait_status;
    j.limit_exceeded = r.limit_exceeded;
    j.terminated = r.terminated;
    j.vacated = r.vacated;
    // Handles are valid only in this process, so only the pid and start time are kept;
    // recover_runs gets new handles from them.
    for (const auto& [h, id] : r.task_ids) j.tasks.push_back(id);
    for (const auto& [name, amount] : r.resources) {
        int64_t instances = 0;
        for (const auto& [tname, n] : r.task_instances)
            if (tname == name) instances = n;
        j.resources.push_back({name, amount, instances});
    }
    j.hard_limit_s = r.hard_limit_s;
    j.soft_limit_s = r.soft_limit_s;
    j.task_count = r.tasks;
    // The stop time is turned into wall-clock time by subtracting its age from now: stopped 5000
    // ms ago at 1000000 gives 995000. The floor of 1 keeps it apart from 0, which means the run is
    // not suspended.
    if (r.suspended_at != std::chrono::steady_clock::time_point::max()) {
        const auto since = std::chrono::steady_clock::now() - r.suspended_at;
        j.suspended_ms = std::max<int64_t>(
            1, run_journal::now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    return j;
}

// The reverse of entry() for the plain fields. Handles, task ids, the remaining count and the
// steady-clock times stay at their defaults, and recover_runs fills them in once it knows which
// tasks still live.
StepRun from_entry(const JournalRun& j) {
    StepRun r;
    r.step_id = j.step_id;
    r.machine = j.machine;
    r.schedd_host = j.schedd_host;
    r.job_class = j.job_class;
    r.script_path = j.script_path;
    r.simulated = j.simulated;
    r.hard_deadline_ms = j.hard_deadline_ms;
    r.soft_deadline_ms = j.soft_deadline_ms;
    r.soft_sent = j.soft_sent;
    r.simulated_end_ms = j.simulated_end_ms;
    r.wait_status = j.wait_status;
    r.limit_exceeded = j.limit_exceeded;
    r.terminated = j.terminated;
    r.vacated = j.vacated;
    // One journal item feeds both lists, so every resource gets an instance count, which is 0
    // where none was known.
    for (const JournalRun::Held& h : j.resources) {
        r.resources.emplace_back(h.name, h.amount);
        r.task_instances.emplace_back(h.name, h.instances);
    }
    r.hard_limit_s = j.hard_limit_s;
    r.soft_limit_s = j.soft_limit_s;
    // An older line: the tasks it still ran are all that is known of it.
    r.tasks = j.task_count > 0 ? static_cast<int>(std::min<int64_t>(j.task_count, 4096))
                               : std::max(1, static_cast<int>(j.tasks.size()));
    return r;
}

}   // namespace

// The copy drops task ids and handles, so its journal entry names no process that a later start
// would try to adopt. An earlier kept end under the same key is replaced.
void StartdDaemon::keep_unreported(const std::string& key, const StepRun& run) {
    StepRun kept = run;
    kept.task_ids.clear();
    kept.handles.clear();
    kept.remaining = 0;
    kept.resend_at = std::chrono::steady_clock::now() + kResendAfter;
    unreported_[key] = kept;
}

// Due runs are copied under mu_ and sent after it is released, because sending queues a
// transaction and mu_ is a leaf lock.
void StartdDaemon::resend_unreported() {
    std::vector<std::pair<std::string, StepRun>> due;
    {
        std::lock_guard<std::mutex> g(mu_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [k, r] : unreported_) {
            if (now < r.resend_at || r.report_queued) continue;
            // The next time is set before the send, so a pass that comes shortly after does not
            // pick the same run again; it becomes due once more after kResendAfter.
            r.resend_at = now + kResendAfter;
            due.emplace_back(k, r);
        }
    }
    for (auto& [k, r] : due) {
        dprintfx(D_ALWAYS, 0, "Step %s on %s: its end is reported again\n", r.step_id.c_str(), r.machine.c_str());
        send_end_report(r, k);
    }
}

void StartdDaemon::save_stale_journal() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (journal_changed_.empty() && !journal_whole_) return;
    }
    write_journal();
}

// Only the key is noted. Whether the run is written or dropped is decided in write_journal from
// the state at that time, so this must be called after runs_ or unreported_ has been changed.
void StartdDaemon::save_journal(const std::string& key) {
    {
        std::lock_guard<std::mutex> g(mu_);
        journal_changed_.insert(key);
    }
    write_journal();
}

void StartdDaemon::save_journal() {
    {
        std::lock_guard<std::mutex> g(mu_);
        journal_whole_ = true;
    }
    write_journal();
}

// Callers mark their change first and come here second. Each takes a number from journal_gen_, and
// journal_written_ tells up to which number the journal is complete, so one write can serve many
// callers.
void StartdDaemon::write_journal() {
    if (journal_path_.empty()) return;
    uint64_t wanted;
    {
        std::lock_guard<std::mutex> g(mu_);
        wanted = ++journal_gen_;
    }
    // The callers that come while one write goes on are all covered by the
    // next: what it writes is taken once it may write.
    std::lock_guard<std::mutex> w(journal_mu_);
    // If callers 6 and 7 wait while 5 is written, the first to go on writes everything up to 7 and
    // the other returns here.
    if (wanted <= journal_written_) return;
    if (!journal_) journal_ = std::make_unique<RunJournalFile>(journal_path_);
    std::vector<JournalRun> puts;
    std::vector<std::string> drops;
    uint64_t gen;
    bool whole;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The number is read under the same lock as the runs, so the snapshot holds the change of
        // every caller up to gen.
        gen = journal_gen_;
        // A full rewrite is needed after a failed write or on request, when the file is not open
        // yet, or when the journal asks for one given the number of runs it has to hold.
        whole = journal_whole_ || !journal_->is_open() || journal_->wants_rewrite(runs_.size() + unreported_.size());
        if (whole) {
            for (const auto& [k, r] : runs_) puts.push_back(entry(k, r));
            // A key can be in both maps, such as when a step runs again while its earlier end is
            // not yet taken; the live run then wins, here and in the append below.
            for (const auto& [k, r] : unreported_)
                if (runs_.count(k) == 0) puts.push_back(entry(k, r));
        } else {
            // A changed key found in neither map belongs to a run whose end was taken, so the
            // journal gets a drop for it.
            for (const std::string& k : journal_changed_) {
                auto r = runs_.find(k);
                auto u = unreported_.find(k);
                if (r != runs_.end())
                    puts.push_back(entry(k, r->second));
                else if (u != unreported_.end())
                    puts.push_back(entry(k, u->second));
                else
                    drops.push_back(k);
            }
        }
        // Clearing within the snapshot's lock loses nothing: a change made later is marked again
        // and goes into the next write. If this write fails, the whole rewrite requested below
        // makes up for the cleared keys.
        journal_changed_.clear();
        journal_whole_ = false;
    }
    std::string error;
    // On failure journal_written_ stays as it was, so a caller already waiting does not return
    // early but tries the write again.
    if (whole ? journal_->rewrite(puts, error) : journal_->append(puts, drops, error)) {
        journal_written_ = gen;
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s: the journal of runs could not be written: %s\n", myName(), error.c_str());
    // What the journal holds is no longer known for sure: the next write is whole.
    std::lock_guard<std::mutex> g(mu_);
    journal_whole_ = true;
}

// A keeper's file that no run of the journal names is left from a startd
// that had no time to take it: it goes, so that a later task with the same
// pid cannot be given its end.
void StartdDaemon::sweep_kept_ends(const std::vector<JournalRun>& journal) {
    // Only pids are collected, as the keepers' file names carry the pid and no start time.
    std::set<pid_t> known;
    for (const JournalRun& j : journal)
        for (const auto& [pid, ticks] : j.tasks) known.insert(pid);
    // The prefix is a directory plus the start of a file name: "/a/b/end." gives "/a/b" and
    // "end.". Without a slash the current directory is searched.
    const size_t slash = keeper_prefix_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : keeper_prefix_.substr(0, slash);
    const std::string head = keeper_prefix_.substr(slash == std::string::npos ? 0 : slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, head.size(), head) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + head.size(), &end, 10);
        // The rest of the name must be a number to its last character: with the head "end.",
        // "end.123" stays if 123 is known, while "end.123x" is removed even then.
        const bool whole = end != nullptr && *end == '\0';
        if (whole && known.count(static_cast<pid_t>(pid))) continue;
        ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
}

// The order matters: the journal is loaded, leftover keeper files are swept, tasks are adopted
// under mu_, simulated runs are started, the new state is written, and only then are ends
// reported.
void StartdDaemon::recover_runs() {
    int bad = 0, torn = 0;
    std::vector<JournalRun> journal;
    {
        // journal_mu_ is held just for the load and is released before save_journal below, which
        // takes it again.
        std::lock_guard<std::mutex> w(journal_mu_);
        if (!journal_) journal_ = std::make_unique<RunJournalFile>(journal_path_);
        journal = journal_->load(bad, torn);
    }
    if (bad > 0)
        dprintfx(D_ALWAYS, 0, "%s: %d line(s) of the journal %s could not be read\n", myName(), bad,
                 journal_path_.c_str());
    if (torn > 0)
        dprintfx(D_ALWAYS, 0, "%s: the journal %s ended in a torn record, which was cut off\n", myName(),
                 journal_path_.c_str());
    // This comes before the return for an empty journal, since in that case every keeper file is a
    // leftover.
    sweep_kept_ends(journal);
    if (journal.empty()) return;
    std::vector<std::pair<std::string, StepRun>> ended;
    std::vector<std::pair<std::string, int64_t>> simulated;   // key, time left
    // One reading of the clock serves all runs, so their remaining times are measured from the
    // same moment.
    const int64_t now = run_journal::now_ms();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const JournalRun& j : journal) {
            if (runs_.count(j.key) || machine(j.machine) == nullptr) {
                // Not this startd's machine any more: the end is reported so that the step does not stay Running.
                StepRun r = from_entry(j);
                // A wait status of 0 would read as a successful end, which nobody saw.
                if (r.wait_status == 0) r.wait_status = TaskRunner::kUnknownEnd;
                keep_unreported(j.key, r);
                ended.emplace_back(j.key, r);
                continue;
            }
            StepRun r = from_entry(j);
            // Stopped tasks stay stopped across the restart: what was left of
            // the limit when they stopped is left when they resume.
            const bool stopped = j.suspended_ms > 0 && !j.simulated;
            // With a deadline of 100000, a stop at 40000 and now at 70000, a stopped run has 60000
            // left and a running one 30000. The result can be negative if the deadline passed
            // while the startd was down, so adopt is told separately whether there is a limit.
            const int64_t hard_left =
                j.hard_deadline_ms > 0 ? j.hard_deadline_ms - (stopped ? j.suspended_ms : now) : 0;
            // The stop time is carried back to the steady clock by its age; a wall clock that was
            // set back counts as an age of 0.
            if (stopped)
                r.suspended_at = std::chrono::steady_clock::now() -
                                 std::chrono::milliseconds(std::max<int64_t>(0, now - j.suspended_ms));
            // A stopped run's soft deadline may lie in the past; its resume moves it on.
            if (j.soft_deadline_ms > 0)
                r.soft_deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(stopped ? j.soft_deadline_ms - now
                                                                    : std::max<int64_t>(0, j.soft_deadline_ms - now));
            // A simulated run has no processes to adopt. If it was neither stopped nor ended, a
            // remaining count of 1 stands for it, and a planned end already in the past leaves 0
            // ms to run.
            if (j.simulated && j.simulated_end_ms > 0 && j.wait_status == 0 && !j.terminated) {
                r.remaining = 1;
                runs_.emplace(j.key, r);
                simulated.emplace_back(j.key, std::max<int64_t>(0, j.simulated_end_ms - now));
                continue;
            }
            int lost = 0, kept_ends = 0;
            for (const auto& [pid, ticks] : j.tasks) {
                // The start time goes along with the pid because the system may have given the pid
                // to another process. A simulated run has no task to adopt and gets -1.
                int64_t h = j.simulated ? -1
                                        : runner_->adopt(pid, ticks, hard_left, j.hard_deadline_ms > 0,
                                                         TaskSpec().kill_grace_ms, keeper_prefix_);
                if (h < 0) {
                    // Its keeper may have left how it ended.
                    TaskResult kept;
                    if (!j.simulated && TaskRunner::take_kept_end(keeper_prefix_, pid, kept)) {
                        // The first failure found is kept, in line with how wait_status is kept
                        // for a run that was watched throughout.
                        if (r.wait_status == 0) r.wait_status = kept.wait_status;
                        r.usage.add(StepUsage::of(kept.usage));
                        ++kept_ends;
                        continue;
                    }
                    ++lost;
                    continue;
                }
                if (stopped) runner_->suspend(h);
                r.handles.push_back(h);
                r.task_ids[h] = {pid, ticks};
                // mu_ stays held until the run is in runs_ as well, so no other thread can find a
                // handle whose run is absent.
                by_handle_[h] = j.key;
                ++r.remaining;
            }
            // A task that ended while no startd watched it: its status is lost.
            if (lost > 0 && r.wait_status == 0) r.wait_status = TaskRunner::kUnknownEnd;
            // A simulated run stopped before the startd died ended as the stop ends it.
            if (j.simulated && j.terminated && r.wait_status == 0) r.wait_status = SimulatedMachines::kStoppedStatus;
            // One live task is enough to keep the run; the status and usage of tasks that ended
            // meanwhile are already in it and count when the rest end.
            if (r.remaining > 0) {
                dprintfx(D_ALWAYS, 0, "Step %s on %s re-adopted: %d task(s) still run, %d ended meanwhile\n",
                         r.step_id.c_str(), r.machine.c_str(), r.remaining, lost + kept_ends);
                runs_.emplace(j.key, r);
            } else {
                dprintfx(D_ALWAYS, 0, "Step %s on %s ended while the startd was down\n", r.step_id.c_str(),
                         r.machine.c_str());
                keep_unreported(j.key, r);
                ended.emplace_back(j.key, r);
            }
        }
    }
    // The simulator is started without mu_, so the run is looked up again. A hard limit that has
    // passed becomes 1 ms, because -1 stands for no limit.
    for (auto& [k, left] : simulated) {
        const StepRun* r = nullptr;
        int64_t hard = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = runs_.find(k);
            if (it != runs_.end()) {
                r = &it->second;
                if (r->hard_deadline_ms > 0) hard = std::max<int64_t>(1, r->hard_deadline_ms - now);
            }
        }
        if (r != nullptr && !sim_->start(k, left, hard)) dprintfx(D_ALWAYS, 0, "Simulated run %s not resumed\n", k.c_str());
    }
    // The journal now holds the adopted runs and the ends not yet taken, so if this startd dies
    // before the reports arrive, the next one still finds them.
    save_journal();
    for (auto& [k, r] : ended) report_end(r, k);
}

bool StartdDaemon::master_stays() const {
    // The master's record in COMM names it by pid and start time; a master
    // that shuts the cluster down takes its record away first.
    std::ifstream in(comm_dir_ + "/Quorx_master.pid");
    long pid = 0;
    uint64_t recorded = 0, now = 0;
    // A missing or unreadable record counts as no master, and so does a pid of 1 or less.
    if (!(in >> pid >> recorded) || pid <= 1) return false;
    // Equal start times prove that the pid still belongs to the recorded process; a reused pid has
    // a different one.
    if (!run_journal::start_ticks(static_cast<pid_t>(pid), now) || now != recorded) return false;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg0;
    // Arguments in /proc's cmdline are separated by NUL bytes, so this reads just the program
    // name, whose directory part is cut off below.
    std::getline(cmd, arg0, '\0');
    const size_t slash = arg0.rfind('/');
    return arg0.substr(slash == std::string::npos ? 0 : slash + 1) == "Quorx_master";
}
