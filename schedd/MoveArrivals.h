// The jobs this schedd took from other clusters' moves: a move sent again is answered with the job it made here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "schedd/SpoolStore.h"

// A moving schedd that did not hear the answer sends the job again; this is
// how the second one is known. By the sender's key (its cluster and its id
// of the job), the owner and the id here; kept past the job's end, since the
// sender may come back only after the job ran, and dropped after kKeepSeconds.
//
// Kept in the spool's groups in "<spool>/moved_in", one arrival a line; a
// spool without the file (an older schedd's) holds none. An arrival is
// added before its job is staged, so the job is never durable without it.
class MoveArrivals {
public:
    struct Arrival {
        std::string owner;
        std::string job_id;
        int64_t at = 0;                  // when it was taken, seconds since the epoch
        SpoolStore::Ticket ticket = 0;   // the group of its job; not kept
    };

    static constexpr const char* kFileName = "moved_in";
    static constexpr int64_t kKeepSeconds = int64_t{30} * 24 * 3600;

    explicit MoveArrivals(SpoolStore* spool);
    MoveArrivals(const MoveArrivals&) = delete;
    MoveArrivals& operator=(const MoveArrivals&) = delete;

    // Reads what the spool's load() left in the file; false with `why` when
    // a line cannot be read (the others are kept).
    bool load(std::string& why);
    std::string text();

    bool find(const std::string& key, Arrival& out);
    // Adds the arrival (false for a key or names the file cannot hold); the
    // ticket of the group that logs it is in `ticket`.
    bool take(const std::string& key, const Arrival& a, SpoolStore::Ticket& ticket);
    void drop(const std::string& key);

private:
    SpoolStore* spool_;
    std::mutex mu_;
    std::map<std::string, Arrival> arrivals_;
};
