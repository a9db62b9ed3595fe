// The clock of simulated steps.
#include "startd/SimulatedMachines.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "job/step/Job.h"
#include "job/step/Step.h"

namespace {
using Clock = std::chrono::steady_clock;
// The cap keeps later sums in bounds: a steady_clock time point plus this many milliseconds still
// fits where an unbounded request could overflow.
constexpr int64_t kMaxMs = int64_t(3153600000) * 1000;   // a century

int64_t clamp_ms(double seconds) {
    if (!(seconds >= 0)) return 0;
    double ms = seconds * 1000.0;
    return ms >= double(kMaxMs) ? kMaxMs : static_cast<int64_t>(ms);
}

// Wait statuses as waitpid gives them.
constexpr int kExitedZero = 0;
constexpr int kKilled = SIGKILL;
}  // namespace

// The thread starts in the body, when all members are built, since clock() uses the lock and the
// maps at once.
SimulatedMachines::SimulatedMachines(Done done) : done_(std::move(done)) {
    thread_ = std::thread([this] { clock(); });
}

SimulatedMachines::~SimulatedMachines() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set under the lock, so the clock cannot test stop_, miss the notify and sleep on. The
        // join comes after the lock is released because clock() needs it to leave its loop.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int64_t SimulatedMachines::run_time_ms(Step& step) {
    UiLink<Node>* nc = nullptr;
    if (Node* n = step.nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        if (Task* t = n->tasks.next(tc)) {
            const char* a = t->task_vars.exec_args.c_str();
            while (*a == ' ' || *a == '\t') ++a;
            char* end = nullptr;
            double v = std::strtod(a, &end);
            // The number must end at a blank or the end of the text: "30 x" gives 30000 ms, while
            // "30s" falls through to the limits. strtod also accepts "inf" and "nan", which
            // isfinite turns away.
            if (end != a && (*end == '\0' || *end == ' ' || *end == '\t') && std::isfinite(v) && v >= 0)
                return clamp_ms(v);
        }
    }
    StepVars* vars = step.stepVars();
    if (vars != nullptr) {
        if (vars->wall_clock_limit.soft > 0) return clamp_ms(double(vars->wall_clock_limit.soft));
        if (vars->wall_clock_limit.hard > 0) return clamp_ms(double(vars->wall_clock_limit.hard));
    }
    return 0;
}

bool SimulatedMachines::start(const std::string& key, int64_t run_ms, int64_t hard_limit_ms) {
    if (run_ms < 0) run_ms = 0;
    if (run_ms > kMaxMs) run_ms = kMaxMs;
    Run r;
    const Clock::time_point now = Clock::now();
    // Taken before the limit shortens run_ms, so that extend() can give the time back. With a run
    // of 10000 and a limit of 4000, end is 4 s away and own_end 10 s.
    r.own_end = now + std::chrono::milliseconds(run_ms);
    if (hard_limit_ms > 0 && hard_limit_ms < run_ms) {
        run_ms = hard_limit_ms;
        r.limit = true;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto [it, added] = runs_.emplace(key, r);
    if (!added) return false;
    // Marks the run as not yet filed, so that set_end() has no old entry to erase.
    it->second.at = ends_.end();
    set_end(it, now + std::chrono::milliseconds(run_ms));
    return true;
}

// The caller holds mu_. Erasing the old entry first keeps exactly one entry in ends_ for each run,
// which clock() relies on when it looks up the key unchecked.
void SimulatedMachines::set_end(std::map<std::string, Run>::iterator run, TimePoint end) {
    if (run->second.at != ends_.end()) ends_.erase(run->second.at);
    run->second.end = end;
    run->second.at = ends_.emplace(end, run->first);
    if (ends_.begin() == run->second.at) cv_.notify_all();
}

bool SimulatedMachines::stop(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return false;
    it->second.stopped = true;
    // The run is only moved to the front here; the clock's thread takes it off and calls done_, so
    // the key stays in use until then.
    set_end(it, Clock::now());
    return true;
}

bool SimulatedMachines::extend(const std::string& key, int64_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return false;
    Run& r = it->second;
    if (r.limit && !r.stopped && ms > 0) {
        const Clock::time_point limit = r.end + std::chrono::milliseconds(std::min<int64_t>(ms, kMaxMs));
        // With the limit 4 s away and own_end 10 s, 3000 ms more still cuts the run at 7 s, but
        // 8000 ms more lets it end by itself at 10 s with status 0.
        r.limit = limit < r.own_end;
        set_end(it, r.limit ? limit : r.own_end);
    }
    return true;
}

int SimulatedMachines::running() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(runs_.size());
}

void SimulatedMachines::clock() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        std::vector<std::pair<std::string, Run>> ended;
        while (!ends_.empty() && ends_.begin()->first <= now) {
            auto it = runs_.find(ends_.begin()->second);
            ends_.erase(ends_.begin());
            ended.emplace_back(it->first, it->second);
            // Taken off before done_ is called, so the callback can already start a new run under
            // the same key.
            runs_.erase(it);
        }
        if (!ended.empty()) {
            g.unlock();
            for (auto& [key, r] : ended) {
                int status = r.stopped ? kStoppedStatus : r.limit ? kKilled : kExitedZero;
                if (done_) done_(key, status, r.limit && !r.stopped);
            }
            g.lock();
            // Runs may have been added, moved or stopped while the lock was released, so
            // everything is looked at afresh before waiting.
            continue;
        }
        Clock::time_point next = now + std::chrono::seconds(1);
        if (!ends_.empty() && ends_.begin()->first < next) next = ends_.begin()->first;
        cv_.wait_until(g, next);
    }
}
