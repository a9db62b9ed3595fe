// The control-system jobs of the Torrix steps this startd runs: each
// started Torrix step is registered as a job on its partition and taken off
// again when it ends. The control system's library is loaded by name, as
// the negotiator loads it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "torrix/api/RmApi.h"

class TorrixJobs {
public:
    // `library` empty: Torrix is off here and every call does nothing.
    explicit TorrixJobs(std::string library) : library_(std::move(library)) {}
    ~TorrixJobs();
    TorrixJobs(const TorrixJobs&) = delete;
    TorrixJobs& operator=(const TorrixJobs&) = delete;

    bool enabled() const { return !library_.empty(); }
    // Registers the step's job, named by the step id, on `partition`, the
    // one the negotiator booted for the step, and on no other. False with
    // the reason in `error`: a start that names no partition is not
    // registered at all; a refused job (a partition still booting, or not
    // yet rid of an ended step's job) is tried again by `retry` until the
    // step ends. An order sent again finds its job there and succeeds.
    // `mine`: this call put the job there or left it owed.
    bool add(const std::string& step_id, const std::string& user, const std::string& partition, std::string& error,
             bool& mine);
    // The jobs still owed, at most once a second each.
    void retry();
    // Takes the step's job off; a step without one is no error.
    void remove(const std::string& step_id);

private:
    using Clock = std::chrono::steady_clock;
    struct Owed {
        std::string user, partition;
        std::string why;   // the last refusal, logged again only when it changes
        Clock::time_point next;
    };
    // Caller holds mu_.
    bool load(std::string& error);
    bool register_job(const std::string& step_id, const std::string& user, const std::string& partition,
                      std::string& error, bool* created);

    struct Api {
        decltype(&rm_add_job) add_job = nullptr;
        decltype(&rm_remove_job) remove_job = nullptr;
    };
    std::mutex mu_;   // one control-system conversation at a time
    std::string library_;
    void* handle_ = nullptr;
    Api api_;
    std::map<std::string, Owed> owed_;   // by step id
};
