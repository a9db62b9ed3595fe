// Rate-bounded logging of refused connections.
#include "daemon/RefusalLog.h"

#include <vector>

#include "log/Log.h"

namespace {

// A logged line as the part of another: without its program prefix and newline.
std::string inner(const std::string& line) {
    std::string out = line;
    const std::string prefix = std::string(dprintf_command()) + ": ";
    if (out.compare(0, prefix.size(), prefix) == 0) out.erase(0, prefix.size());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

std::string RefusalLog::summary(const std::string& peer, const Peer& p) const {
    const std::string last = inner(p.last);
    return std::string(dprintf_command()) + ": Connection flood from " + peer + ": " + std::to_string(p.suppressed) +
           " more connections refused in " + std::to_string(interval_.count()) + " seconds (the last: " + last +
           ")\n";
}

void RefusalLog::refuse(const std::string& peer_in, const std::string& line) {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Clock::time_point now = Clock::now();
        std::string peer = peer_in;
        if (peers_.find(peer) == peers_.end() && static_cast<int>(peers_.size()) >= kMaxPeers) peer = "other peers";
        auto [it, fresh] = peers_.try_emplace(peer);
        Peer& p = it->second;
        if (fresh) p.since = now;
        if (now - p.since >= interval_) {
            if (p.suppressed > 0) {
                // Still flooding: the next interval gives one line again.
                out.push_back(summary(peer, p));
                p.suppressed = 0;
            } else {
                p = Peer{};
            }
            p.since = now;
        }
        if (p.logged < burst_) {
            ++p.logged;
            out.push_back(line);
        } else if (!p.announced) {
            // The flood begins: said once now, counted from here on.
            p.announced = true;
            out.push_back(std::string(dprintf_command()) + ": Connection flood from " + peer +
                          ": further refusals are counted and logged once every " +
                          std::to_string(interval_.count()) + " seconds (now: " + inner(line) + ")\n");
        } else {
            ++p.suppressed;
            p.last = line;
        }
    }
    for (const std::string& l : out) dprintfx(D_ALWAYS, 0, "%s", l.c_str());
}

void RefusalLog::flush() {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Clock::time_point now = Clock::now();
        // Called for every accepted connection: the walk is done once a second at most.
        if (now - last_flush_ < std::chrono::seconds(1)) return;
        last_flush_ = now;
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (now - it->second.since < interval_) {
                ++it;
                continue;
            }
            if (it->second.suppressed > 0) out.push_back(summary(it->first, it->second));
            it = peers_.erase(it);
        }
    }
    for (const std::string& l : out) dprintfx(D_ALWAYS, 0, "%s", l.c_str());
}
