// The names of uids, remembered until the password file changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// A lookup through the password database reads and parses the whole file
// each time; every accepted connection needs one. The names (and the uids
// that have none) are kept while the watched file keeps its device, inode,
// size and modification time, and never longer than `max_age` seconds, so
// that a directory service behind the same database is seen too.
//
// Lock: mu_ guards the table and the stamp; a leaf, not held during a
// lookup.
class UserNameCache {
public:
    using Lookup = std::function<std::string(uid_t)>;   // empty: no name

    UserNameCache(std::string watched, Lookup lookup, int max_age = 60)
        : watched_(std::move(watched)), lookup_(std::move(lookup)), max_age_(max_age) {}

    // The process's cache over "/etc/passwd" and getpwuid_r().
    static UserNameCache& system();

    std::string name_of(uid_t uid);

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtime_ns = -1;
        bool operator==(const Stamp&) const = default;
    };
    // False when the file cannot be looked at: nothing is kept then.
    bool stamp_now(Stamp& s) const;

    const std::string watched_;
    const Lookup lookup_;
    const int max_age_;

    std::mutex mu_;
    Stamp stamp_;
    time_t filled_at_ = 0;   // monotonic seconds of the first name kept under stamp_
    std::unordered_map<uid_t, std::string> names_;
};
