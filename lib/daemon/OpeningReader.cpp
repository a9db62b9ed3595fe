// The waiting of accepted connections for their first record: one poll thread, two bounded sets.
#include "daemon/OpeningReader.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

// The hook is told of each connection that ends its wait, with the reason. It runs on the poll
// thread or on the thread calling add or stop, and never with mu_ held.
OpeningReader::OpeningReader(Hook hook) : hook_(std::move(hook)) {}

// The poll thread must be joined before its descriptors are closed; after an earlier stop, this
// one finds nothing left to do.
OpeningReader::~OpeningReader() {
    stop();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Called with mu_ held, by the first add that has to wait. A failed start keeps what was already
// opened, so a later add can try again.
bool OpeningReader::start_locked() {
    if (thread_.joinable()) return true;
    if (epoll_fd_ < 0) epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    // EEXIST comes up when an earlier attempt registered the wake descriptor but could not start
    // its thread.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0 && errno != EEXIST) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Takes in what has arrived without blocking. True means the wait is over and `end` says why;
// false means more is needed and `end` is untouched. The caller must own the Waiting alone or hold
// mu_.
bool OpeningReader::read_some(Waiting& w, End* end) {
    for (;;) {
        // A record that reaches kMaxBytes is handed on as Ready though incomplete. The check also
        // keeps the subtraction below above zero.
        if (w.complete || w.c.bytes.size() >= kMaxBytes) {
            *end = End::Ready;
            return true;
        }
        // Asks for no more than the rest of the fragment or of its 4-byte mark, so nothing behind
        // the first record is taken from the socket.
        const size_t want = w.frag_left > 0 ? std::min<size_t>(w.frag_left, kMaxBytes - w.c.bytes.size())
                                            : 4 - w.mark_have;
        const size_t at = w.c.bytes.size();
        w.c.bytes.resize(at + want);
        const ssize_t n = ::recv(w.c.fd, w.c.bytes.data() + at, want, MSG_DONTWAIT);
        // Cuts the buffer back to what really came; marks and data both stay in it.
        w.c.bytes.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0) {
            *end = End::Closed;
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            *end = End::Closed;
            return true;
        }
        w.c.received = true;
        if (w.frag_left > 0) {
            w.frag_left -= static_cast<uint32_t>(n);
        } else if ((w.mark_have += static_cast<unsigned>(n)) == 4) {
            // The mark may have come in pieces, but its four bytes are the last in the buffer. The
            // top bit flags the last fragment, the rest is the length: 80 00 00 28 is a last
            // fragment of 40 bytes.
            const auto* m = reinterpret_cast<const unsigned char*>(w.c.bytes.data() + w.c.bytes.size() - 4);
            const uint32_t mark = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
            w.mark_have = 0;
            w.frag_left = mark & 0x7fffffffu;
            w.last = (mark & 0x80000000u) != 0;
        }
        // An empty fragment that is not the last just leads to the next mark.
        if (w.frag_left == 0 && w.mark_have == 0 && w.last) w.complete = true;
    }
}

// False means the connection was not taken and the hook was not called for it, so it stays the
// caller's to deal with.
bool OpeningReader::add(Connection c, int wait_ms, const Limits& limits) {
    Waiting w;
    w.c = std::move(c);
    w.deadline = Clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 1);
    End end = End::Ready;
    // A client that wrote its opening before it was accepted never waits.
    if (read_some(w, &end)) {
        hook_(w.c, end);
        return true;
    }
    std::vector<std::pair<Connection, End>> ended;
    bool alone = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_ || !start_locked()) return false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = w.c.fd;
        // Registered before any other connection is pushed out, so a failure here costs nobody a
        // place. An event arriving at once is no problem: the poll thread needs mu_ to handle it.
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.c.fd, &ev) != 0) return false;
        PerSet& s = sets_[static_cast<int>(w.c.set)];
        // A connection about to go is read first: one whose record came in
        // meanwhile (a flood accepts faster than this thread's poll wakes)
        // is served, and the next oldest is looked at.
        for (int looked = 0; looked < kLookAhead; ++looked) {
            // Gives -1 once the new connection fits both limits.
            const int victim = victim_locked(w.c.set, w.c.peer, limits);
            if (victim < 0) break;
            auto mine = s.by_peer.find(w.c.peer);
            // Worked out before take_locked, which may erase the peer's entry that `mine` points
            // to.
            const End why = mine != s.by_peer.end() && static_cast<int>(mine->second.size()) >= std::max(1, limits.per_peer)
                                ? End::PeerFull
                                : End::SetFull;
            End end = why;
            const bool done = read_some(by_fd_.at(victim), &end);
            ended.emplace_back(take_locked(victim).c, done ? end : why);
            if (!done) break;
        }
        w.seq = next_seq_++;
        s.by_age[w.seq] = w.c.fd;
        s.by_peer[w.c.peer].insert(w.seq);
        // Copied first because w is moved from in the same call that needs the key.
        const int fd = w.c.fd;
        by_fd_.emplace(fd, std::move(w));
        alone = by_fd_.size() == 1;
    }
    for (auto& [c, end] : ended) hook_(c, end);
    // Only a connection alone may have the next deadline; the poll set itself takes new ones as they come.
    if (alone) {
        // With nobody waiting the thread sleeps up to 1000 ms; a lone connection with 300 ms to go
        // could otherwise expire 700 ms late.
        uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
    return true;
}

// Picks who must go for a newcomer: the peer's own oldest at its limit, else, in a full set, the
// oldest of the peer holding most. With A holding 3 of 4 places and B 1, a newcomer C displaces
// A's oldest. Limits below 1 count as 1.
int OpeningReader::victim_locked(Set set, const std::string& peer, const Limits& limits) const {
    const PerSet& s = sets_[static_cast<int>(set)];
    auto mine = s.by_peer.find(peer);
    if (mine != s.by_peer.end() && static_cast<int>(mine->second.size()) >= std::max(1, limits.per_peer))
        return s.by_age.at(*mine->second.begin());
    if (static_cast<int>(s.by_age.size()) < std::max(1, limits.total)) return -1;
    const std::set<uint64_t>* most = nullptr;
    for (const auto& [name, seqs] : s.by_peer)
        if (most == nullptr || seqs.size() > most->size()) most = &seqs;
    if (most == nullptr || most->empty()) return -1;
    return s.by_age.at(*most->begin());
}

// Removes a connection from every index together, which keeps by_fd_, by_age and by_peer in step.
// It leaves the epoll set too, since its descriptor stays open for the hook and would go on
// raising events here.
OpeningReader::Waiting OpeningReader::take_locked(int fd) {
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end()) return Waiting{};
    Waiting w = std::move(it->second);
    by_fd_.erase(it);
    PerSet& s = sets_[static_cast<int>(w.c.set)];
    s.by_age.erase(w.seq);
    auto p = s.by_peer.find(w.c.peer);
    if (p != s.by_peer.end()) {
        p->second.erase(w.seq);
        if (p->second.empty()) s.by_peer.erase(p);
    }
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return w;
}

void OpeningReader::run() {
    std::vector<epoll_event> events(256);
    for (;;) {
        int timeout = 1000;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
            const Clock::time_point now = Clock::now();
            for (const PerSet& s : sets_) {
                if (s.by_age.empty()) continue;
                const Clock::time_point next = by_fd_.at(s.by_age.begin()->second).deadline;
                // Rounded up by 1, so that 0.4 ms left does not become a time-out of 0 and a busy
                // loop. A passed deadline is raised to 0 below.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
                timeout = std::max<int>(0, std::min<int>(timeout, static_cast<int>(left)));
            }
        }
        const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
        std::vector<std::pair<Connection, End>> ended;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == wake_fd_) {
                    // Reading resets the counter; left unread, it would make each epoll_wait
                    // return at once.
                    uint64_t v;
                    (void)::read(wake_fd_, &v, sizeof v);
                    continue;
                }
                auto it = by_fd_.find(fd);
                if (it == by_fd_.end()) continue;   // ended since the wait returned
                End end = End::Ready;
                if (!read_some(it->second, &end)) continue;
                Waiting w = take_locked(fd);
                ended.emplace_back(std::move(w.c), end);
            }
            // Deadlines go in arrival order, so only the oldest need looking at.
            const Clock::time_point now = Clock::now();
            for (PerSet& s : sets_) {
                // Runs even when the wait failed or timed out. Looking only at the oldest relies
                // on the connections of a set being added with the same wait.
                while (!s.by_age.empty()) {
                    const int fd = s.by_age.begin()->second;
                    if (by_fd_.at(fd).deadline > now) break;
                    Waiting w = take_locked(fd);
                    ended.emplace_back(std::move(w.c), End::Expired);
                }
            }
        }
        // Called after mu_ is released, since a hook that asks waiting() would otherwise lock it
        // twice.
        for (auto& [c, end] : ended) hook_(c, end);
    }
}

// Must not be called from a hook on the poll thread, which would then join itself. Once stopping_
// is set, add refuses connections that would have to wait.
void OpeningReader::stop() {
    std::vector<Connection> left;
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        while (!by_fd_.empty()) left.push_back(take_locked(by_fd_.begin()->first).c);
    }
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
    std::thread t;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Moved out under the lock so that only one of two callers joins; the join itself is
        // outside it, because run needs mu_ to see stopping_.
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    for (Connection& c : left) hook_(c, End::Stopped);
}

int OpeningReader::waiting() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(by_fd_.size());
}
