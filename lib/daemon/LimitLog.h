// A line when a connection limit is reached, at most once per interval for each limit.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// A flood reaches the same limit thousands of times a second: the first
// time in an interval is logged, the rest are counted into the next line.
//
// Lock: mu_ guards limits_; a leaf (the line is logged after it is released).
class LimitLog {
public:
    explicit LimitLog(std::chrono::seconds interval = std::chrono::seconds(60)) : interval_(interval) {}

    // `limit` names the limit (one line per interval each); `what` is the
    // line's text without the program prefix or newline.
    void reached(const std::string& limit, const std::string& what);

private:
    using Clock = std::chrono::steady_clock;
    struct Limit {
        Clock::time_point logged{};
        long since = 0;   // times reached since that line
        bool ever = false;
    };

    const std::chrono::seconds interval_;
    std::mutex mu_;
    std::map<std::string, Limit> limits_;
};
