// The sender's idle sessions and the end mark of a transaction in a session.
#include "daemon/PeerSessions.h"

#include <poll.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
    std::unique_ptr<DeadlineFileDesc> conn;
    Clock::time_point since;
};

std::mutex g_mu;   // guards g_idle
std::map<std::string, std::vector<Idle>>& idle_sessions() {
    static auto* m = new std::map<std::string, std::vector<Idle>>;
    return *m;
}

// An idle session has nothing to read: readiness means its receiver ended it.
bool still_open(const DeadlineFileDesc& c) {
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    return c.fd() >= 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::unique_ptr<DeadlineFileDesc> PeerSessions::take(const std::string& peer) {
    std::vector<Idle> stale;
    std::unique_ptr<DeadlineFileDesc> found;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = idle_sessions().find(peer);
        if (it == idle_sessions().end()) return nullptr;
        const Clock::time_point oldest = Clock::now() - std::chrono::milliseconds(kReuseMs);
        std::vector<Idle>& v = it->second;
        while (!v.empty() && !found) {
            Idle i = std::move(v.back());
            v.pop_back();
            if (i.since >= oldest && still_open(*i.conn))
                found = std::move(i.conn);
            else
                stale.push_back(std::move(i));
        }
        // What is older than the newest is older still: none of it is kept.
        for (Idle& i : v)
            if (i.since < oldest) stale.push_back(std::move(i));
        std::erase_if(v, [](const Idle& i) { return !i.conn; });
        if (v.empty()) idle_sessions().erase(it);
    }
    return found;   // the stale ones close here, outside the lock
}

void PeerSessions::give(const std::string& peer, std::unique_ptr<DeadlineFileDesc> conn) {
    if (!conn || conn->fd() < 0) return;
    std::unique_ptr<DeadlineFileDesc> dropped;
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Idle>& v = idle_sessions()[peer];
    if (static_cast<int>(v.size()) >= kKeptPerPeer) {
        dropped = std::move(v.front().conn);
        v.erase(v.begin());
    }
    v.push_back(Idle{std::move(conn), Clock::now()});
}

void PeerSessions::close_all() {
    std::map<std::string, std::vector<Idle>> all;
    std::lock_guard<std::mutex> g(g_mu);
    all.swap(idle_sessions());
}

bool PeerSessions::route_end(QxStream& s, int& number, int& more) {
    int mark = kTransactionSession;
    if (!s.route(mark) || !s.route(number) || !s.route(more)) return false;
    if (s.encoding() && !s.endofrecord(TRUE)) return false;
    return mark == kTransactionSession;
}
