// Machines that one startd stands for without running anything: steps "run" for the seconds they ask.
#pragma once

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class Step;

// A simulated step ends by itself after its run time, or at its hard
// wall-clock limit when that comes first (then as if killed by SIGKILL, with
// the limit marked). `done` is called on the clock's thread without the lock
// held. Runs still going when the clock goes end without a call.
//
// Lock: mu_ guards runs_, ends_ and stop_.
class SimulatedMachines {
public:
    using Done = std::function<void(const std::string& key, int wait_status, bool limit_exceeded)>;

    explicit SimulatedMachines(Done done);
    ~SimulatedMachines();
    SimulatedMachines(const SimulatedMachines&) = delete;
    SimulatedMachines& operator=(const SimulatedMachines&) = delete;

    // How long a step asks to run, in milliseconds: the first argument of
    // its first task when that is a number of seconds (fractions allowed),
    // else its soft wall-clock limit, else its hard one, else 0.
    static int64_t run_time_ms(Step& step);

    // Starts a run under `key`; false when one of that key runs already.
    bool start(const std::string& key, int64_t run_ms, int64_t hard_limit_ms);
    // The wait status of a stopped run: as if killed by SIGTERM.
    static constexpr int kStoppedStatus = SIGTERM;
    // Ends a run now, with kStoppedStatus; false for an unknown key.
    bool stop(const std::string& key);
    // Moves a run's hard limit `ms` later: a run cut by it runs on to its
    // own end or to the new limit. False for an unknown key.
    bool extend(const std::string& key, int64_t ms);
    int running();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Ends = std::multimap<TimePoint, std::string>;
    struct Run {
        TimePoint end;
        TimePoint own_end;   // where it ends without a limit
        bool limit = false;
        bool stopped = false;
        Ends::iterator at;   // its entry in ends_
    };
    // Files the run under its new end; wakes the clock when it comes first.
    void set_end(std::map<std::string, Run>::iterator run, TimePoint end);
    void clock();

    Done done_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Run> runs_;
    // Every run under its end, so that the clock looks at the next end only.
    Ends ends_;
    bool stop_ = false;
    std::thread thread_;
};
