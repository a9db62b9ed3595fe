// Refusals of connections logged per peer at a bounded rate, so that a flood gives one line per interval.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// The first `burst` refusals of a peer in an interval are logged as they
// come, the next one as the start of a flood; the rest are counted and
// logged as one line once the interval is over (at the next refusal or
// flush). At most kMaxPeers peers are told
// apart; refusals beyond them count under one key.
//
// Lock: mu_ guards peers_ and last_flush_; a leaf (lines are logged after it is released).
class RefusalLog {
public:
    static constexpr int kMaxPeers = 4096;

    explicit RefusalLog(std::chrono::seconds interval = std::chrono::seconds(60), int burst = 10)
        : interval_(interval), burst_(burst) {}

    // `peer` groups the refusals (an address, a uid); `line` is the full log line.
    void refuse(const std::string& peer, const std::string& line);
    // Logs the count of every peer whose interval is over (at most once a
    // second; later calls within it do nothing).
    void flush();

private:
    using Clock = std::chrono::steady_clock;
    struct Peer {
        Clock::time_point since;
        int logged = 0;
        int suppressed = 0;
        bool announced = false;   // the start of the flood was logged
        std::string last;   // the last suppressed line
    };
    std::string summary(const std::string& peer, const Peer& p) const;

    const std::chrono::seconds interval_;
    const int burst_;
    std::mutex mu_;
    std::map<std::string, Peer> peers_;
    Clock::time_point last_flush_{};
};
