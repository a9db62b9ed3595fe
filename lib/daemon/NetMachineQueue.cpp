// Outbound machine queues: the worker thread, attempts and retries.
#include "daemon/NetMachineQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/DaemonSettings.h"
#include "daemon/DeadlineFileDesc.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/PeerSessions.h"
#include "daemon/QueueTurns.h"
#include "daemon/TransactionHeader.h"
#include "log/Log.h"
#include "stream/FileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/PipelinedRequest.h"
#include "stream/Protocol.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "thread/Thread.h"

// Shared by the queue and its turns, so that a queue deleted by its own
// turn (the machine's last reference went in a transaction) leaves the turn
// something to finish on.
struct NetMachineQueue::State : QueueTurns::Turn {
    std::mutex mu;   // guards everything below
    std::condition_variable cv;
    struct Entry {
        OutboundTransAction* t;
        int failures = 0;   // rounds the peer could not be reached while it waited
    };
    std::deque<Entry> queue;
    OutboundTransAction* running = nullptr;   // also while it waits to be retried
    int running_failures = 0;
    // The session on which the queuing thread sent the running one's
    // request itself: its turn reads the answer there first.
    PeerSessions::Lease sent;
    bool worker = false;        // the queue has a turn: waiting, running or timed
    bool stopping = false;
    int active_fd = -1;         // the running attempt's connection
    std::thread::id worker_id;
    Machine* machine;
    DaemonKind daemon;
    MachineQueue* owner;        // valid while !stopping
    State(Machine* m, DaemonKind d, MachineQueue* q) : machine(m), daemon(d), owner(q) {}

    std::string peer() override;
    int64_t run() override;
    void not_run() override;
};

namespace {

const char* const kLabel = "NetMachineQueue";

// A peer that refused is often just starting (or briefly full): the first
// retries come soon, doubling up to the configured interval.
int64_t retry_delay_ms(int interval_ms, int failures) {
    int64_t d = 100;
    for (int i = 1; i < failures && d < interval_ms; ++i) d *= 2;
    return std::min<int64_t>(d, interval_ms);
}

enum class Attempt { kSent, kFailed, kUnreachable };

// Where the queue's daemon is: the machine's Unix-domain path for it (the
// socket it names, so the machines a startd stands for share sessions),
// else its address and port.
struct Endpoint {
    string path;
    string host;
    int port = 0;
    std::string key;   // what its sessions are kept under
    string where;      // for the log
};

Endpoint endpoint_of(NetMachineQueue::State& st, const DaemonSettings& cfg) {
    Endpoint e;
    Machine* m = st.machine;
    e.path = m->daemonPath(st.daemon);
    // A daemon of this host that stands for the machine may have made its
    // socket only after the queue's first attempt (a negotiator that starts
    // before the startd): retries by the machine's name never reached it.
    if (e.path.empty() && (st.daemon == DaemonKind::Startd || st.daemon == DaemonKind::Schedd) &&
        !cfg.comm_dir.empty() && use_local_daemon_socket(m, st.daemon, cfg.comm_dir.c_str(), m->name().c_str()))
        e.path = m->daemonPath(st.daemon);
    if (!e.path.empty()) {
        e.where = e.path;
        char real[PATH_MAX];
        e.key = std::string("unix ") + (::realpath(e.path.c_str(), real) != nullptr ? real : e.path.c_str());
        return e;
    }
    std::vector<string> addrs = m->addresses();
    e.host = addrs.empty() ? m->name() : addrs.front();
    e.port = m->daemonPort(st.daemon);
    if (e.port <= 0) e.port = cfg.port(st.daemon);
    e.where = string::format("%s port %d", e.host.c_str(), e.port);
    e.key = e.where.c_str();
    return e;
}

struct Outcome {
    bool ok = false;         // the transaction's own exchange succeeded
    bool keep = false;       // its end mark came: the session carries the next one
    bool answered = false;   // the peer sent something back
};

// Runs `t` on `conn`: the session's opening when it is new, then the
// transaction's own opening and exchange, then its end mark.
Outcome run_on(DeadlineFileDesc& conn, bool reused, Machine* m, const DaemonSettings& cfg, OutboundTransAction* t) {
    Outcome o;
    const int number = t->transactionNumber();
    TransactionHeader h;
    h.number = kTransactionSession;
    if (!reused) {
        std::string error;
        if (!MungeCredential::encode(cfg.munge_socket.c_str(), TransactionHeader::payload_for(h.number), h.credential,
                                     error)) {
            dprintfx(D_ALWAYS, 0, "%s: No credential for transaction %d to %s: %s\n", dprintf_command(), number,
                     m->name().c_str(), error.c_str());
            return o;
        }
    }
    conn.reset_bytes_read();
    {
        QxStream s(&conn);
        s.encode();
        s.route_flag = t->routeFlag();
        ScopedPeer peer(m);
        Protocol p;
        p.peer_version = m->lastKnownVersion();
        p.socket_type = t->socketType();
        h.protocol = p;
        int n = number;
        if ((!reused && !h.route(s)) || !p.route(s) || !s.route(n)) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot send the opening of transaction %d to %s.\n", dprintf_command(), number,
                     m->name().c_str());
        } else {
            o.ok = t->executeCommand(&s) != 0;
            if (Thread* th = Thread::current()) th->loseControl();
        }
        t->stream = nullptr;
    }
    if (o.ok) {
        // A stream of its own: the transaction's never read past its records.
        QxStream e(&conn);
        e.decode();
        int ended = 0, more = 0;
        o.keep = PeerSessions::route_end(e, ended, more) && ended == number && more == 1;
    }
    o.answered = conn.bytes_read() > 0;
    return o;
}

// The peer could not be reached for the running order, which will be tried
// again: the orders waiting behind it share that failed round, so that one
// retried without end cannot hold back, past their own retry allowance, the
// ones that give up (they run their give-up as if tried). The order of what
// stays queued is kept. Caller is the worker, without the queue's lock.
void share_failed_round(NetMachineQueue::State& st) {
    std::vector<std::pair<OutboundTransAction*, int>> behind;
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (st.stopping) return;
        for (NetMachineQueue::State::Entry& e : st.queue) {
            e.t->get_ref(kLabel);   // kept while reInit runs without the lock
            behind.emplace_back(e.t, ++e.failures);
        }
    }
    std::vector<OutboundTransAction*> gone;
    for (auto& [t, failures] : behind) {
        if (t->reInit(failures)) continue;
        dprintfx(D_ALWAYS, 0, "%s: Transaction %d to %s is given up while an earlier one waits for the peer.\n",
                 dprintf_command(), t->transactionNumber(), st.machine->name().c_str());
        std::lock_guard<std::mutex> g(st.mu);
        auto it = std::find_if(st.queue.begin(), st.queue.end(),
                               [t = t](const NetMachineQueue::State::Entry& e) { return e.t == t; });
        if (it == st.queue.end()) continue;   // purged by a shutdown meanwhile
        st.queue.erase(it);
        gone.push_back(t);
    }
    for (OutboundTransAction* t : gone) {
        t->dequeued();
        t->rel_ref(kLabel);
    }
    for (auto& entry : behind) entry.first->rel_ref(kLabel);
}

// One attempt of `t` to the queue's daemon, on a kept session when there is
// one. Caller is the worker.
Attempt attempt(NetMachineQueue::State& st, OutboundTransAction* t) {
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    Machine* m = st.machine;
    const Endpoint e = endpoint_of(st, *cfg);
    for (int round = 0; round < 2; ++round) {
        PeerSessions::Lease lease = PeerSessions::acquire(e.key);
        if (round > 0) lease.conn.reset();   // not the kept kind again
        const bool reused = lease.conn != nullptr;
        if (!reused) {
            std::string error;
            int fd = !e.path.empty() ? net::connect_unix(e.path.c_str(), cfg->connect_timeout_ms, error)
                                     : net::connect_tcp(e.host.c_str(), e.port, cfg->connect_timeout_ms, error,
                                                        cfg->bind_address.c_str());
            if (fd < 0) {
                dprintfx(D_ALWAYS, 0, "%s: Cannot connect to the %s of %s at %s for transaction %d: %s\n",
                         dprintf_command(), daemon_kind_name(st.daemon), m->name().c_str(), e.where.c_str(),
                         t->transactionNumber(), error.c_str());
                PeerSessions::release(lease, false);
                return Attempt::kUnreachable;
            }
            net::set_io_timeout(fd, cfg->io_timeout_ms);
            lease.conn = std::make_unique<DeadlineFileDesc>(fd);
            lease.conn->bound_reads_to_records();
        }
        DeadlineFileDesc& conn = *lease.conn;
        // A peer that trickles its answer cannot hold the queue past a record's deadline.
        conn.per_record(cfg->io_timeout_ms);
        {
            std::lock_guard<std::mutex> g(st.mu);
            if (st.stopping) {
                PeerSessions::release(lease, false);
                return Attempt::kFailed;
            }
            st.active_fd = conn.fd();
        }
        const Outcome o = run_on(conn, reused, m, *cfg, t);
        bool stopping;
        {
            std::lock_guard<std::mutex> g(st.mu);
            st.active_fd = -1;
            stopping = st.stopping;
        }
        PeerSessions::release(lease, o.keep && !stopping);
        if (stopping) return o.ok ? Attempt::kSent : Attempt::kFailed;
        // A kept session that failed before its peer answered was ended by
        // the peer before it read the transaction: it goes on a new one now.
        if (o.ok || !reused || o.answered) return o.ok ? Attempt::kSent : Attempt::kFailed;
        dprintfx(0, D2_TRANSACTION, "%s: a kept session to %s had ended; transaction %d goes on a new one\n",
                 dprintf_command(), e.where.c_str(), t->transactionNumber());
    }
    return Attempt::kFailed;
}

PipelinedRequest* pipelined(OutboundTransAction* t) { return dynamic_cast<PipelinedRequest*>(t); }

// A kept session to the queue's daemon with its record deadline set; one
// without a connection (and holding nothing) when none is at hand.
PeerSessions::Lease kept_session(NetMachineQueue::State& st) {
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    PeerSessions::Lease lease = PeerSessions::acquire(endpoint_of(st, *cfg).key);
    if (!lease.conn) {
        PeerSessions::release(lease, false);
        return lease;
    }
    lease.conn->per_record(cfg->io_timeout_ms);
    return lease;
}

// Writes the opening and the request of pipelined `t` on a kept session.
bool send_request(DeadlineFileDesc& conn, Machine* m, OutboundTransAction* t) {
    QxStream s(&conn);
    s.encode();
    s.route_flag = t->routeFlag();
    Protocol p;
    p.peer_version = m->lastKnownVersion();
    p.socket_type = t->socketType();
    int n = t->transactionNumber();
    const bool ok = p.route(s) && s.route(n) && pipelined(t)->sendRequest(&s);
    t->stream = nullptr;
    return ok;
}

// At most this many requests of a run go out before their answers are read:
// the receiver holds their answers in order until no request is left to read.
constexpr size_t kRunMax = 64;

// Sends a run of pipelined transactions on a kept session: every request,
// then each answer with its end mark in turn. How many of the run, from its
// front, were sent and answered; 0 when no kept session was at hand (the
// first then goes the usual way, opening one). Caller is the worker.
size_t send_run(NetMachineQueue::State& st, const std::vector<OutboundTransAction*>& run) {
    Machine* m = st.machine;
    PeerSessions::Lease lease = kept_session(st);
    if (!lease.conn) return 0;
    DeadlineFileDesc& conn = *lease.conn;
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (st.stopping) {
            PeerSessions::release(lease, false);
            return 0;
        }
        st.active_fd = conn.fd();
    }
    ScopedPeer peer(m);
    run.front()->set_thread_control();
    // The run's requests leave together, not one send each.
    conn.hold_writes();
    size_t sent = 0;
    for (OutboundTransAction* t : run) {
        if (!send_request(conn, m, t)) break;
        ++sent;
    }
    size_t done = 0;
    bool keep = conn.release_writes() && sent == run.size();
    for (size_t i = 0; i < sent; ++i) {
        OutboundTransAction* t = run[i];
        QxStream s(&conn);
        s.decode();
        s.route_flag = t->routeFlag();
        const bool ok = pipelined(t)->readAnswer(&s) != 0;
        t->stream = nullptr;
        if (!ok) {
            keep = false;
            break;
        }
        ++done;
        QxStream end(&conn);
        end.decode();
        int ended = 0, more = 0;
        if (!PeerSessions::route_end(end, ended, more) || ended != t->transactionNumber() || more != 1) {
            keep = false;
            break;
        }
    }
    if (Thread* th = Thread::current()) th->loseControl();
    bool stopping;
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.active_fd = -1;
        stopping = st.stopping;
    }
    PeerSessions::release(lease, keep && !stopping);
    return done;
}

// Moves a lease, leaving `from` with nothing to give back.
PeerSessions::Lease take_lease(PeerSessions::Lease& from) {
    PeerSessions::Lease l = std::move(from);
    from.conn.reset();
    from.counted = false;
    return l;
}

// Sends the request of `t`, the running one, on a kept session, and keeps
// the session for the turn that reads its answer; false (nothing kept)
// when no kept session was at hand or the request could not go. Caller is
// the queuing thread, without the queue's lock.
bool send_at_once(NetMachineQueue::State& st, OutboundTransAction* t) {
    Machine* m = st.machine;
    PeerSessions::Lease lease = kept_session(st);
    if (!lease.conn) return false;
    DeadlineFileDesc& conn = *lease.conn;
    bool stopping;
    {
        std::lock_guard<std::mutex> g(st.mu);
        stopping = st.stopping;
        if (!stopping) st.active_fd = conn.fd();
    }
    if (stopping) {
        PeerSessions::release(lease, false);
        return false;
    }
    conn.reset_bytes_read();
    bool ok;
    {
        ScopedPeer peer(m);
        ok = send_request(conn, m, t);
    }
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.active_fd = -1;
        if (ok && !st.stopping) {
            st.sent = take_lease(lease);
            return true;
        }
    }
    PeerSessions::release(lease, false);
    return false;
}

// Reads the answer and end mark of the running transaction, whose request
// the queuing thread sent on st.sent. kUnreachable when the session had
// ended before the peer sent anything back: the request was not read, and
// goes again at once on a new one. Caller is the turn.
Attempt read_sent(NetMachineQueue::State& st, OutboundTransAction* t) {
    PeerSessions::Lease lease;
    {
        std::lock_guard<std::mutex> g(st.mu);
        lease = take_lease(st.sent);
        if (lease.conn) st.active_fd = lease.conn->fd();
    }
    if (!lease.conn) return Attempt::kUnreachable;
    DeadlineFileDesc& conn = *lease.conn;
    bool ok, keep = false;
    {
        QxStream s(&conn);
        s.decode();
        s.route_flag = t->routeFlag();
        ScopedPeer peer(st.machine);
        ok = pipelined(t)->readAnswer(&s) != 0;
        t->stream = nullptr;
    }
    if (ok) {
        QxStream end(&conn);
        end.decode();
        int ended = 0, more = 0;
        keep = PeerSessions::route_end(end, ended, more) && ended == t->transactionNumber() && more == 1;
    }
    const bool answered = conn.bytes_read() > 0;
    bool stopping;
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.active_fd = -1;
        stopping = st.stopping;
    }
    PeerSessions::release(lease, keep && !stopping);
    if (ok) return Attempt::kSent;
    return answered || stopping ? Attempt::kFailed : Attempt::kUnreachable;
}

// Runs the queue's transactions in order until it is empty, or until the
// running one waits to be retried: the milliseconds of that wait then, with
// the transaction kept as running (-1 when the queue is done). Caller is the
// queue's turn.
int64_t run_turn(NetMachineQueue::State& st) {
    std::unique_lock<std::mutex> g(st.mu);
    st.worker_id = std::this_thread::get_id();
    Machine* m = st.machine;
    for (;;) {
        OutboundTransAction* t = st.running;
        int failures = st.running_failures;
        // A retry whose wait is over goes on, unless a shutdown came meanwhile.
        bool go_on = t == nullptr || !st.stopping;
        if (t == nullptr) {
            if (st.stopping || st.queue.empty()) break;
            t = st.queue.front().t;
            failures = st.queue.front().failures;
            st.queue.pop_front();
            st.running = t;
            std::vector<NetMachineQueue::State::Entry> run;
            if (pipelined(t))
                while (run.size() + 1 < kRunMax && !st.queue.empty() && pipelined(st.queue.front().t)) {
                    run.push_back(st.queue.front());
                    st.queue.pop_front();
                }
            g.unlock();

            t->start();
            if (!run.empty()) {
                // A run of requests on a kept session: those answered are done,
                // the first that is not goes the usual way, the rest wait again.
                std::vector<OutboundTransAction*> all{t};
                for (NetMachineQueue::State::Entry& e : run) {
                    e.t->start();
                    all.push_back(e.t);
                }
                size_t done = 0;
                try {
                    done = send_run(st, all);
                } catch (...) {
                    dprintfx(D_ALWAYS, 0, "%s: A run of transaction %d to %s failed with an exception.\n",
                             dprintf_command(), t->transactionNumber(), m->name().c_str());
                }
                for (size_t i = 0; i < done; ++i) m->transactionCounter().incrData(TransActionCounter::kSent);
                // The ones behind the first left go back in their order, unless a
                // shutdown purged the queue meanwhile: then they are purged too.
                std::vector<OutboundTransAction*> purged;
                g.lock();
                for (size_t i = run.size(); i-- > done;) {
                    if (st.stopping)
                        purged.push_back(run[i].t);
                    else
                        st.queue.push_front(run[i]);
                }
                g.unlock();
                for (OutboundTransAction* p : purged) {
                    p->purge();
                    p->dequeued();
                    p->rel_ref(kLabel);
                }
                for (size_t i = 0; i < done; ++i) {
                    all[i]->dequeued();
                    all[i]->rel_ref(kLabel);
                }
                if (done == all.size()) {
                    g.lock();
                    st.running = nullptr;
                    continue;
                }
                t = all[done];
                if (done > 0) failures = run[done - 1].failures;
                g.lock();
                st.running = t;
                g.unlock();
            }
        } else {
            g.unlock();
        }
        bool sent_at_once;
        {
            std::lock_guard<std::mutex> lg(st.mu);
            sent_at_once = st.sent.conn != nullptr;
        }
        while (go_on) {
            Attempt outcome = Attempt::kFailed;
            try {
                if (sent_at_once) {
                    sent_at_once = false;
                    outcome = read_sent(st, t);
                    // Not read by the peer: on a new session at once.
                    if (outcome == Attempt::kUnreachable) outcome = attempt(st, t);
                } else {
                    outcome = attempt(st, t);
                }
            } catch (const std::exception& e) {
                dprintfx(D_ALWAYS, 0, "%s: Transaction %d to %s failed: %s\n", dprintf_command(),
                         t->transactionNumber(), m->name().c_str(), e.what());
            } catch (...) {
                dprintfx(D_ALWAYS, 0, "%s: Transaction %d to %s failed with an exception.\n", dprintf_command(),
                         t->transactionNumber(), m->name().c_str());
            }
            if (outcome == Attempt::kSent) {
                m->transactionCounter().incrData(TransActionCounter::kSent);
                break;
            }
            m->transactionCounter().incrData(TransActionCounter::kFailed);
            ++failures;
            {
                std::lock_guard<std::mutex> lg(st.mu);
                if (st.stopping) break;
            }
            if (!t->reInit(failures)) {
                dprintfx(D_ALWAYS, 0, "%s: Transaction %d to %s is given up after %d failed tries.\n",
                         dprintf_command(), t->transactionNumber(), m->name().c_str(), failures);
                break;
            }
            if (outcome == Attempt::kUnreachable) share_failed_round(st);
            std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
            // The wait holds no thread: the queue's next turn comes after it.
            std::lock_guard<std::mutex> lg(st.mu);
            if (st.stopping) break;
            st.running_failures = failures;
            st.worker_id = std::thread::id();
            return retry_delay_ms(cfg->retry_interval_ms, failures);
        }
        // A shutdown that came before the answer was read leaves the session
        // its request went on: closed, so it counts no more against the peer.
        PeerSessions::Lease unread;
        {
            std::lock_guard<std::mutex> lg(st.mu);
            unread = take_lease(st.sent);
        }
        PeerSessions::release(unread, false);
        t->dequeued();
        g.lock();
        st.running = nullptr;
        st.running_failures = 0;
        g.unlock();
        // This release may end the machine, and with it this queue (its
        // shutdown then runs on this thread and does not wait for it).
        t->rel_ref(kLabel);
        g.lock();
    }
    st.worker = false;
    st.worker_id = std::thread::id();
    st.cv.notify_all();
    return -1;
}

// Caller holds st.mu.
bool without_work(const NetMachineQueue::State& st) {
    return !st.worker && st.running == nullptr && st.queue.empty();
}

}  // namespace

std::string NetMachineQueue::State::peer() { return endpoint_of(*this, *DaemonSettings::current()).key; }

int64_t NetMachineQueue::State::run() { return run_turn(*this); }

void NetMachineQueue::State::not_run() {
    // What is queued stays; the next transaction queued asks for a turn again.
    std::lock_guard<std::mutex> g(mu);
    worker = false;
    cv.notify_all();
}

NetMachineQueue::NetMachineQueue(Machine* machine, DaemonKind daemon)
    : MachineQueue(machine, daemon), state_(std::make_shared<State>(machine, daemon, this)) {}

NetMachineQueue::~NetMachineQueue() { shutdown(); }

MachineQueue* NetMachineQueue::create(Machine* machine, DaemonKind daemon) {
    return new NetMachineQueue(machine, daemon);
}

int NetMachineQueue::enQueue(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    bool start = false;
    // An idle queue's request that its sender waits on goes from this
    // thread; the turn then only reads its answer.
    if (PipelinedRequest* r = pipelined(t); r != nullptr && r->sentByQueuer()) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> g(state_->mu);
            if (state_->stopping) return 0;
            idle = without_work(*state_);
            if (idle) {
                t->get_ref(kLabel);
                t->enqueued(this);
                machine()->transactionCounter().incrData(TransActionCounter::kQueued);
                state_->running = t;
                state_->worker = true;
            }
        }
        if (idle) {
            t->start();
            (void)send_at_once(*state_, t);
            start = true;
        }
    }
    if (!start) {
        // All before the push: once queued, the worker may finish it at once.
        std::lock_guard<std::mutex> g(state_->mu);
        if (state_->stopping) return 0;
        t->get_ref(kLabel);
        t->enqueued(this);
        machine()->transactionCounter().incrData(TransActionCounter::kQueued);
        state_->queue.push_back({t});
        if (!state_->worker) {
            state_->worker = true;
            start = true;
        }
    }
    if (start) {
        std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
        QueueTurns::instance().set_limits(
            QueueTurns::Limits{cfg->queue_threads, PeerSessions::kMaxPerPeer, cfg->thread_idle_ms});
        QueueTurns::instance().ask(state_);
    }
    return 1;
}

int NetMachineQueue::pending() {
    std::lock_guard<std::mutex> g(state_->mu);
    return static_cast<int>(state_->queue.size()) + (state_->running ? 1 : 0);
}

bool NetMachineQueue::idle() {
    std::lock_guard<std::mutex> g(state_->mu);
    return without_work(*state_);
}

void NetMachineQueue::shutdown() {
    std::deque<State::Entry> purged;
    bool on_worker;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        state_->stopping = true;
        purged.swap(state_->queue);
        if (state_->active_fd >= 0) ::shutdown(state_->active_fd, SHUT_RDWR);
        on_worker = state_->worker && state_->worker_id == std::this_thread::get_id();
        state_->cv.notify_all();
    }
    for (State::Entry& e : purged) {
        e.t->purge();
        e.t->dequeued();
        e.t->rel_ref(kLabel);
    }
    if (on_worker) return;
    // Waiting for a thread or for its retry, the queue is ended here.
    if (QueueTurns::instance().cancel(state_.get())) {
        OutboundTransAction* t = nullptr;
        PeerSessions::Lease sent;
        {
            std::lock_guard<std::mutex> g(state_->mu);
            std::swap(t, state_->running);
            sent = take_lease(state_->sent);
            state_->worker = false;
            state_->cv.notify_all();
        }
        PeerSessions::release(sent, false);
        if (t != nullptr) {
            t->dequeued();
            t->rel_ref(kLabel);
        }
        return;
    }
    std::unique_lock<std::mutex> g(state_->mu);
    state_->cv.wait(g, [&] { return !state_->worker; });
}
