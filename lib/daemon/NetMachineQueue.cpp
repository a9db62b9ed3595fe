// Outbound machine queues: the worker thread, attempts and retries.
#include "daemon/NetMachineQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "daemon/TransactionHeader.h"
#include "log/Log.h"
#include "stream/FileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "thread/Thread.h"

// Shared by the queue and its worker thread, so that a queue deleted by its
// own worker (the machine's last reference went in a transaction) leaves
// the worker something to finish on.
struct NetMachineQueue::State {
    std::mutex mu;   // guards everything below
    std::condition_variable cv;
    struct Entry {
        OutboundTransAction* t;
        int failures = 0;   // rounds the peer could not be reached while it waited
    };
    std::deque<Entry> queue;
    OutboundTransAction* running = nullptr;
    bool worker = false;        // a worker thread runs
    bool stopping = false;
    int active_fd = -1;         // the running attempt's connection
    std::thread::id worker_id;
    Machine* machine;
    DaemonKind daemon;
    MachineQueue* owner;        // valid while !stopping
    State(Machine* m, DaemonKind d, MachineQueue* q) : machine(m), daemon(d), owner(q) {}
};

namespace {

const char* const kLabel = "NetMachineQueue";

struct WorkerStart {
    std::shared_ptr<NetMachineQueue::State> state;
};

// A peer that refused is often just starting (or briefly full): the first
// retries come soon, doubling up to the configured interval.
int64_t retry_delay_ms(int interval_ms, int failures) {
    int64_t d = 100;
    for (int i = 1; i < failures && d < interval_ms; ++i) d *= 2;
    return std::min<int64_t>(d, interval_ms);
}

enum class Attempt { kSent, kFailed, kUnreachable };

// One attempt of `t` to the queue's daemon. Caller is the worker.
Attempt attempt(NetMachineQueue::State& st, OutboundTransAction* t) {
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    Machine* m = st.machine;
    std::string error;
    string path = m->daemonPath(st.daemon);
    int fd;
    string where;
    if (!path.empty()) {
        where = path;
        fd = net::connect_unix(path.c_str(), cfg->connect_timeout_ms, error);
    } else {
        std::vector<string> addrs = m->addresses();
        string host = addrs.empty() ? m->name() : addrs.front();
        int port = m->daemonPort(st.daemon);
        if (port <= 0) port = cfg->port(st.daemon);
        where = string::format("%s port %d", host.c_str(), port);
        fd = net::connect_tcp(host.c_str(), port, cfg->connect_timeout_ms, error);
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot connect to the %s of %s at %s for transaction %d: %s\n",
                 dprintf_command(), daemon_kind_name(st.daemon), m->name().c_str(), where.c_str(),
                 t->transactionNumber(), error.c_str());
        return Attempt::kUnreachable;
    }
    net::set_io_timeout(fd, cfg->io_timeout_ms);
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (st.stopping) {
            ::close(fd);
            return Attempt::kFailed;
        }
        st.active_fd = fd;
    }
    // A peer that trickles its answer cannot hold the queue past a record's deadline.
    DeadlineFileDesc conn(fd);
    conn.per_record(cfg->io_timeout_ms);
    TransactionHeader h;
    h.number = t->transactionNumber();
    h.protocol.peer_version = m->lastKnownVersion();
    h.protocol.socket_type = t->socketType();
    bool ok = MungeCredential::encode(cfg->munge_socket.c_str(), TransactionHeader::payload_for(h.number),
                                      h.credential, error);
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s: No credential for transaction %d to %s: %s\n", dprintf_command(), h.number,
                 m->name().c_str(), error.c_str());
    } else {
        QxStream s(&conn);
        s.encode();
        s.route_flag = t->routeFlag();
        ScopedPeer peer(m);
        if (!h.route(s)) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot send the opening of transaction %d to %s.\n", dprintf_command(),
                     h.number, m->name().c_str());
            ok = false;
        } else {
            ok = t->executeCommand(&s) != 0;
            if (Thread* th = Thread::current()) th->loseControl();
        }
        t->stream = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.active_fd = -1;
    }
    conn.close();
    return ok ? Attempt::kSent : Attempt::kFailed;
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

void worker(void* arg) {
    std::shared_ptr<NetMachineQueue::State> keep = static_cast<WorkerStart*>(arg)->state;
    delete static_cast<WorkerStart*>(arg);
    NetMachineQueue::State& st = *keep;
    std::unique_lock<std::mutex> g(st.mu);
    st.worker_id = std::this_thread::get_id();
    for (;;) {
        if (st.stopping || st.queue.empty()) break;
        OutboundTransAction* t = st.queue.front().t;
        int failures = st.queue.front().failures;
        st.queue.pop_front();
        st.running = t;
        g.unlock();

        Machine* m = st.machine;
        t->start();
        for (;;) {
            Attempt outcome = Attempt::kFailed;
            try {
                outcome = attempt(st, t);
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
            if (!t->reInit(failures)) break;
            if (outcome == Attempt::kUnreachable) share_failed_round(st);
            std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
            std::unique_lock<std::mutex> wg(st.mu);
            st.cv.wait_for(wg, std::chrono::milliseconds(retry_delay_ms(cfg->retry_interval_ms, failures)),
                           [&] { return st.stopping; });
            if (st.stopping) break;
        }
        t->dequeued();
        g.lock();
        st.running = nullptr;
        g.unlock();
        // This release may end the machine, and with it this queue (its
        // shutdown then runs on this thread and does not wait for it).
        t->rel_ref(kLabel);
        g.lock();
    }
    st.worker = false;
    st.worker_id = std::thread::id();
    st.cv.notify_all();
}

}  // namespace

NetMachineQueue::NetMachineQueue(Machine* machine, DaemonKind daemon)
    : MachineQueue(machine, daemon), state_(std::make_shared<State>(machine, daemon, this)) {}

NetMachineQueue::~NetMachineQueue() { shutdown(); }

MachineQueue* NetMachineQueue::create(Machine* machine, DaemonKind daemon) {
    return new NetMachineQueue(machine, daemon);
}

int NetMachineQueue::enQueue(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    bool start = false;
    {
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
        string name = string::format("%s queue of %s", daemon_kind_name(daemon()), machine()->name().c_str());
        int rc = Thread::start(Thread::default_attrs, worker, new WorkerStart{state_}, 0, name.c_str());
        if (rc < 0) {
            // The transaction stays queued; the next one queued starts a worker again.
            std::lock_guard<std::mutex> g(state_->mu);
            state_->worker = false;
            state_->cv.notify_all();
        }
    }
    return 1;
}

int NetMachineQueue::pending() {
    std::lock_guard<std::mutex> g(state_->mu);
    return static_cast<int>(state_->queue.size()) + (state_->running ? 1 : 0);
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
    std::unique_lock<std::mutex> g(state_->mu);
    state_->cv.wait(g, [&] { return !state_->worker; });
}
