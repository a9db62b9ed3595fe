// The sender's sessions by peer, bounded per peer, and the end mark of a transaction in a session.
#include "daemon/PeerSessions.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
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

struct Peer {
    std::vector<Idle> idle;
    int busy = 0;
};

// Never destroyed, like the table they guard: outbound queue threads may
// still give a session back while the process exits.
std::mutex& g_mu = *new std::mutex;   // guards peers()
std::condition_variable& g_cv = *new std::condition_variable;
std::map<std::string, Peer>& peers() {
    static auto* m = new std::map<std::string, Peer>;
    return *m;
}

// An idle session has nothing to read: readiness means its receiver ended it.
bool still_open(const DeadlineFileDesc& c) {
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    return c.fd() >= 0 && ::poll(&p, 1, 0) == 0;
}

// Moves the idle sessions too old to reuse, or ended, to `stale`.
void sweep(Peer& p, std::vector<Idle>& stale) {
    const Clock::time_point oldest = Clock::now() - std::chrono::milliseconds(PeerSessions::kReuseMs);
    std::vector<Idle> kept;
    for (Idle& i : p.idle) {
        if (i.since >= oldest && still_open(*i.conn))
            kept.push_back(std::move(i));
        else
            stale.push_back(std::move(i));
    }
    p.idle.swap(kept);
}

}  // namespace

PeerSessions::Lease PeerSessions::acquire(const std::string& peer) {
    Lease l;
    l.peer = peer;
    std::vector<Idle> stale;   // closed after the lock is given up
    std::unique_lock<std::mutex> g(g_mu);
    Peer& p = peers()[peer];
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        sweep(p, stale);
        if (!p.idle.empty()) {
            l.conn = std::move(p.idle.back().conn);   // the newest
            p.idle.pop_back();
            break;
        }
        if (p.busy < kMaxPerPeer) break;
        // All in use: past the wait a new one is opened rather than stall the
        // queue, while the peer has fewer than the burst's bound.
        if (g_cv.wait_until(g, until) == std::cv_status::timeout) {
            if (p.busy < kBurstPerPeer) break;
            until = Clock::now() + std::chrono::milliseconds(kWaitMs);
        }
    }
    ++p.busy;
    l.counted = true;
    return l;
}

void PeerSessions::release(Lease& l, bool keep) {
    if (!l.counted) return;
    std::unique_ptr<DeadlineFileDesc> closing;
    {
        std::lock_guard<std::mutex> g(g_mu);
        Peer& p = peers()[l.peer];
        --p.busy;
        if (keep && l.conn && l.conn->fd() >= 0 && p.busy + static_cast<int>(p.idle.size()) < kMaxPerPeer)
            p.idle.push_back(Idle{std::move(l.conn), Clock::now()});
        else
            closing = std::move(l.conn);
    }
    l.counted = false;
    g_cv.notify_all();
}

void PeerSessions::close_all() {
    std::vector<Idle> all;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& [name, p] : peers())
            for (Idle& i : p.idle) all.push_back(std::move(i));
        for (auto& [name, p] : peers()) p.idle.clear();
    }
    g_cv.notify_all();
}

bool PeerSessions::route_end(QxStream& s, int& number, int& more) {
    int mark = kTransactionSession;
    if (!s.route(mark) || !s.route(number) || !s.route(more)) return false;
    if (s.encoding() && !s.endofrecord(TRUE)) return false;
    return mark == kTransactionSession;
}
