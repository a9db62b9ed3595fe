// The process framework: start-up, listeners and the serving of one connection.
#include "daemon/NetProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/DaemonSettings.h"
#include "daemon/DaemonVersion.h"
#include "daemon/DeadlineFileDesc.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/PeerSessions.h"
#include "daemon/TransactionHeader.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/FileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

// Accepts connections on a TCP port and a Unix-domain path, authenticates the peer and runs its
// requests through a command table. An accept loop hands a new descriptor to reader_, which
// collects the opening; opening_ended then refuses it or passes a ConnectionBlock to a pool
// thread. There serve checks version, credential and machine, and run_transaction finds and runs
// the handler, once or, in a session, request after request. Thread-local pointers carry the
// connection's state to code called beneath serve. conn_fds_ lists the descriptors in use, and
// stopListening waits on it.
NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

// The connection the calling thread serves, so a shutdown ordered from a
// handler does not wait for its own connection.
thread_local int t_serving_fd = -1;

// Where the connection of the calling thread stands with the gate.
enum class GateState { Unauthenticated, Authenticated, Released };

// Built by opening_ended, field by field in this order, so a new or moved field must be matched
// there. The pool thread that runs connection_thread deletes it together with conn; if the pool
// takes no work, opening_ended deletes both itself.
struct ConnectionBlock {
    NetProcess* process;
    ListenInfo* listener;
    FileDesc* conn;
    sockaddr_storage from;
    bool unix_domain;
    std::string peer;   // its address, or its uid on the Unix-domain socket
    // Tells connection_thread what to give back to the gate at the end: an opening while
    // Unauthenticated, a served connection while Authenticated, nothing once Released, which serve
    // sets when the gate turns the connection down.
    GateState state = GateState::Unauthenticated;
    std::string user;   // what the gate counts it under once authenticated
    // With user, repeats what was passed to the gate's authenticate, so that release gives back
    // the same count.
    bool daemon = false;
};

// Set by connection_thread while it serves. serve compares its conn with its own before touching
// the gate, so a call made outside such a thread leaves the counts alone.
thread_local ConnectionBlock* t_block = nullptr;

// The answers a session's handlers left for later, all of one transaction
// number, in the order of their requests.
struct LaterAnswers {
    // At 256 waiting answers serve writes them out before it reads on, even if another request is
    // already there, which bounds what a sender can pile up.
    static constexpr size_t kMax = 256;
    // Turned on by serve after a session's first request, once reads stop at record ends. Until
    // then answer_later declines.
    bool allowed = false;   // requests may come ahead of their answers here
    // answer_later stores it beside the answer; answer_now uses it in the log line of an answer
    // that threw.
    int number = 0;         // of the request being served
    std::vector<std::pair<int, std::function<int(QxStream&)>>> answers;
};

// Set only while a session's handler runs, so answer_later declines on a connection of a single
// transaction and also from inside an answer that is itself being given.
thread_local LaterAnswers* t_later = nullptr;

// A request has arrived and waits to be read.
bool request_waiting(int fd) {
    // The zero timeout makes this a look, not a wait. A hang-up or socket error also counts as
    // waiting; the read that follows then finds the end.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Writes held back until an end mark is written: whatever the transaction
// did, what it wrote goes out by the end of the hold.
class HeldWrites {
public:
    // Without a hold, or with a null conn (a connection that is no DeadlineFileDesc), the object
    // does nothing and release() reports success.
    HeldWrites(DeadlineFileDesc* conn, bool hold) : conn_(hold ? conn : nullptr) {
        if (conn_) conn_->hold_writes();
    }
    // Covers the early returns of the session loop, where there is no one left to tell about a
    // failed send.
    ~HeldWrites() { (void)release(); }
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;
    // False when what was held could not be sent.
    bool release() {
        // Cleared before the release, so the destructor does nothing after an explicit call.
        DeadlineFileDesc* c = conn_;
        conn_ = nullptr;
        return c == nullptr || c->release_writes();
    }

private:
    DeadlineFileDesc* conn_;
};

// Writes the answers left for later, each followed by its end mark. Each
// one is run even once the connection has failed: what it settles (a
// change made durable, the reports it sends) does not depend on the answer.
bool answer_now(FileDesc* conn, LaterAnswers& later) {
    // Taken out of the session first, so that AnswerAtEnd does not run the same answers again when
    // a failure here ends the session.
    std::vector<std::pair<int, std::function<int(QxStream&)>>> answers;
    answers.swap(later.answers);
    bool ok = true;
    // They leave together instead of two sends each.
    HeldWrites held(dynamic_cast<DeadlineFileDesc*>(conn), true);
    for (auto& [n, answer] : answers) {
        QxStream out(conn);
        out.encode();
        int number = n, more = 1;
        bool written = false;
        try {
            // An answer that throws leaves written false, which counts as a failed answer; the
            // loop still runs the ones behind it.
            written = answer(out) != 0;
        } catch (const std::exception& e) {
            dprintfx(D_ALWAYS, 0, "%s: the answer to transaction %d failed: %s\n", dprintf_command(), number, e.what());
        }
        // After the first failure no further end mark is written. With three answers of which the
        // second fails, the first gets its end mark, the second and third do not, all three are
        // run, and the result is false.
        ok = ok && written && PeerSessions::route_end(out, number, more);
    }
    // release() stands first so that what was held is sent even when an answer failed.
    return held.release() && ok;
}

// Answers left for later are given however the session ends.
struct AnswerAtEnd {
    FileDesc* conn;
    LaterAnswers& later;
    // In serve it is declared after the LaterAnswers it refers to, so it runs before they are
    // destroyed, and conn is still open because connection_thread deletes it only after serve has
    // returned.
    ~AnswerAtEnd() {
        if (!later.answers.empty()) (void)answer_now(conn, later);
    }
};

// The port in host byte order, or 0 for a null address or a family without ports, as on a
// Unix-domain connection.
int port_of(const sockaddr* a) {
    if (a == nullptr) return 0;
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return 0;
}

// max_connections sets two separate limits: with 200, users may have 200 connections and the
// daemons 200 of their own, so busy users do not use up the daemons' share.
ConnectionGate::Limits limits_of(const DaemonSettings& cfg) {
    ConnectionGate::Limits l;
    l.users = cfg.max_connections;
    l.per_user = cfg.max_connections_per_user;
    l.daemons = cfg.max_connections;
    return l;
}

// The total depends on the transport, while the limit for one peer is the same for both; a peer is
// an address on TCP and a uid on the Unix-domain socket.
OpeningReader::Limits opening_limits(const DaemonSettings& cfg, bool unix_domain) {
    OpeningReader::Limits l;
    l.total = unix_domain ? cfg.max_unauthenticated_unix : cfg.max_unauthenticated;
    l.per_peer = cfg.max_unauthenticated_per_peer;
    return l;
}

// Describes a peer whose credential has not been checked, so uid, user and machine stay unset. It
// serves the log lines of opening_ended.
PeerIdentity identity_of(const OpeningReader::Connection& c) {
    PeerIdentity id;
    id.transport = c.set == OpeningReader::Set::Unix ? PeerIdentity::Transport::Unix : PeerIdentity::Transport::Tcp;
    id.address = numeric_address(reinterpret_cast<const sockaddr*>(&c.from));
    id.port = port_of(reinterpret_cast<const sockaddr*>(&c.from));
    return id;
}

// The peer a Unix-domain connection is counted under: its user.
std::string unix_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Peers whose uid cannot be read share this one name, and so share one per-peer allowance.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "an unknown local user";
    return "uid " + std::to_string(cred.uid) + " on the Unix-domain socket";
}

// Clamps the settings to values a pool can work with. The floor is cut to the maximum already
// clamped above it: connection_threads 0 with a floor of 5 gives a maximum of 1 and a floor of 1.
WorkerPool::Limits pool_limits(const DaemonSettings& cfg) {
    WorkerPool::Limits l;
    l.max_threads = std::max(1, cfg.connection_threads);
    l.floor = std::max(0, std::min(cfg.connection_threads_floor, l.max_threads));
    l.idle_ms = std::max(1, cfg.thread_idle_ms);
    return l;
}

}  // namespace

// The first instance becomes theNetProcess and later ones leave it in place. Two callbacks tie the
// parts together: reader_ reports the end of an opening to opening_ended, and a pool out of
// threads calls release_idle_session to get one back from an idle session.
NetProcess::NetProcess()
    : pool_("connection", pool_limits(*DaemonSettings::current())),
      reader_([this](OpeningReader::Connection& c, OpeningReader::End end) { opening_ended(c, end); }) {
    if (theNetProcess == nullptr) theNetProcess = this;
    pool_.on_saturated([this] { release_idle_session(); });
}

// stopListening comes first because it ends the sources of new work and waits for the connections
// being served, whose threads belong to the pool; the pool is stopped after that.
NetProcess::~NetProcess() {
    stopListening();
    pool_.stop();
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
    if (theNetProcess == this) theNetProcess = nullptr;
}

// Starts the process and blocks until request_exit. A negative result of initialize or config is
// returned at once, before any listener is started.
int NetProcess::main(int argc, char** argv) {
    // The master's version listing runs each daemon with -v: it answers and
    // ends, and never starts a second copy of a running daemon.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], "-v") != 0) continue;
        // The listing gets the bare program name: "/usr/sbin/schedd" becomes "schedd", and a null
        // argv[0] becomes "?".
        const char* slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
        daemon_version::answer_and_exit(slash ? slash + 1 : (argv[0] ? argv[0] : "?"));
    }
    int rc = initialize(argc, argv);
    if (rc < 0) return rc;
    {
        // The read lock covers config() alone. Held on into the wait below, it would keep out
        // writers of the configuration for the life of the process.
        ConfigReadGuard g(SemaphoreConfig::process_lock(), "virtual int NetProcess::main(int, char**)");
        rc = config();
    }
    if (rc < 0) return rc;
    set_sigs();
    startThreads();
    std::unique_lock<std::mutex> g(conn_mu_);
    // connection_ends notifies the same condition variable, so the predicate is what keeps main
    // here. A request_exit that came before this wait is not lost, since the flag is already set.
    conn_cv_.wait(g, [&] { return exit_requested_; });
    return exit_code_;
}

// The first code stands: request_exit(0) followed by request_exit(1) ends with 0. It only wakes
// main; closing the connections is the work of stopListening.
void NetProcess::request_exit(int code) {
    std::lock_guard<std::mutex> g(conn_mu_);
    if (!exit_requested_) exit_code_ = code;
    exit_requested_ = true;
    conn_cv_.notify_all();
}

void NetProcess::acceptStreamConnection(FileDesc* conn, const sockaddr* from, InetListenInfo*) {
    serve(conn, PeerIdentity::Transport::Tcp, from);
}

// No address is passed: serve asks the socket itself for the peer's uid and pid.
void NetProcess::acceptUnixConnection(FileDesc* conn, UnixListenInfo*) {
    serve(conn, PeerIdentity::Transport::Unix, nullptr);
}

// A port of 0 or less leaves TCP off, and a null or empty path leaves the Unix-domain socket off.
// The second listener is tried even when the first fails; the result is -1 if either one failed.
int NetProcess::startThreads() {
    int rc = 0;
    if (netprocessStreamPort() > 0 && startStreamConnectionThread() < 0) rc = -1;
    const char* path = netprocessUnixPath();
    if (path != nullptr && *path != '\0' && startUnixConnectionThread() < 0) rc = -1;
    return rc;
}

// The leading :: is needed, as a plain exit(code) would call this method again without end.
void NetProcess::exit(int code) { ::exit(code); }

int NetProcess::initialize(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
    // Empties the command table, so handlers have to be registered after this call.
    initCommandTable();
    return 0;
}

// A write to a peer that has closed then fails with EPIPE instead of ending the process. main
// calls this before the first listener starts.
void NetProcess::set_sigs() { ::signal(SIGPIPE, SIG_IGN); }

void NetProcess::initCommandTable() { commands_.clear_all(); }

int NetProcess::startStreamConnectionThread() {
    stream_listener_.port = netprocessStreamPort();
    if (const char* service = netprocessService()) stream_listener_.set_service(service);
    return startStreamConnectionThread(&stream_listener_);
}

// Returns 0 once the accept thread runs and -1 for a null listener or a failure. The thread keeps
// the bare pointer, so the listener must live until its loop has ended.
int NetProcess::startStreamConnectionThread(InetListenInfo* listener) {
    if (listener == nullptr) return -1;
    std::string error;
    int bound = 0;
    // A cluster's machines report at once, and a flood must not crowd them
    // out of the queue; the kernel caps this at its own limit.
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    int fd = net::listen_tcp(listener->port, SOMAXCONN, bound, error, cfg->bind_address.c_str());
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot listen on %s: %s\n", dprintf_command(), listener->identity().c_str(),
                 error.c_str());
        return -1;
    }
    // Keeps the port that was really bound, which can differ from the one asked for, as when 0
    // lets the system choose.
    listener->port = bound;
    return start_listener(listener, fd, "stream listener");
}

int NetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    unix_listener_.path = path ? path : "";
    std::string error;
    int fd = net::listen_unix(unix_listener_.path.c_str(), SOMAXCONN, error);
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot listen on %s: %s\n", dprintf_command(), unix_listener_.identity().c_str(),
                 error.c_str());
        return -1;
    }
    return start_listener(&unix_listener_, fd, "unix listener");
}

// Takes one connection off the queue when no descriptor is left: it gives up a spare descriptor on
// /dev/null, accepts into the free slot, closes the connection and opens the spare again.
// Otherwise the waiting connection would keep poll reporting the socket ready. The accept loops
// share the one spare, hence the lock.
bool NetProcess::shed_connection(int listen_fd) {
    std::lock_guard<std::mutex> g(reserve_mu_);
    if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_fd_ < 0) return false;
    ::close(reserve_fd_);
    // Another thread may take the freed slot first. The accept then fails, false is returned and
    // the caller pauses instead.
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) ::close(c);
    // May fail and leave -1; the next call tries again at its start.
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return c >= 0;
}

int NetProcess::start_listener(ListenInfo* l, int fd, const char* what) {
    {
        std::lock_guard<std::mutex> g(reserve_mu_);
        // The spare is taken now, while descriptors are still to be had, because at the limit it
        // would be too late.
        if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    l->set_socket(new FileDesc(fd));
    l->state.store(0);
    // Marked looping before the thread exists, so that a stop never closes
    // the socket under an accept that has yet to begin.
    l->loop_started();
    {
        std::lock_guard<std::mutex> g(listeners_mu_);
        // A listener started again is not listed twice, so stopListening stops it once.
        if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
    }
    int rc = Thread::start(Thread::default_attrs, accept_loop, this, l, 0, what);
    if (rc < 0) {
        // No loop will ever run, so the mark made above is taken back before stop().
        l->loop_ended();
        l->stop();
        return -1;
    }
    return 0;
}

// The thread of one listener. It only accepts and hands over; reading the opening is left to
// reader_, so a slow peer does not hold up the next one.
void NetProcess::accept_loop(void* self, void* listener) {
    NetProcess* p = static_cast<NetProcess*>(self);
    ListenInfo* l = static_cast<ListenInfo*>(listener);
    const bool unix_domain = dynamic_cast<UnixListenInfo*>(l) != nullptr;
    while (!l->stopping()) {
        p->refusals_.flush();
        pollfd pf{l->fd(), POLLIN, 0};
        // The one-second timeout lets the loop notice stopping() and flush the held refusal lines
        // even when nobody connects.
        int ready = ::poll(&pf, 1, 1000);
        if (ready <= 0) {
            // A signal only means polling again; any other failure is followed by a 100 ms pause
            // so that a lasting error does not spin the thread.
            if (ready < 0 && errno != EINTR) ::usleep(100 * 1000);
            continue;
        }
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int fd = ::accept4(l->fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (l->stopping()) break;
            // These concern a signal or a single connection that went away, so the listener
            // carries on. An error named neither here nor below ends the loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EAGAIN) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Saved because the system calls in shed_connection may overwrite errno.
                const int e = errno;
                // Giving up the spare helps only against a descriptor limit; for lack of buffers
                // or memory the loop just pauses.
                const bool shed = (e == EMFILE || e == ENFILE) && p->shed_connection(l->fd());
                std::string why = std::string("no descriptor is left (") + std::strerror(e) + ")" +
                                  (shed ? "; the connection is closed" : "");
                p->refuse_connection("the descriptor limit", std::string("a peer of ") + l->identity().c_str(),
                                     why.c_str());
                if (!shed) ::usleep(100 * 1000);   // let connections finish
                continue;
            }
            dprintfx(D_ALWAYS, 0, "%s: accept on %s failed: %s\n", dprintf_command(), l->identity().c_str(),
                     std::strerror(errno));
            break;
        }
        if (!unix_domain) {
            int one = 1;   // small records in a row (an answer, a session's end mark) go out at once
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::string peer = unix_domain ? unix_peer(fd) : numeric_address(reinterpret_cast<sockaddr*>(&from)).c_str();
        // Entered before the reader gets the descriptor, since the opening may end, and
        // connection_ends run, before add() returns.
        p->connection_begins(fd);
        OpeningReader::Connection c;
        c.fd = fd;
        c.set = unix_domain ? OpeningReader::Set::Unix : OpeningReader::Set::Tcp;
        c.peer = peer;
        c.from = from;
        // opening_ended casts this back to ListenInfo* to fill the block.
        c.tag = l;
        std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
        // When the reader declines, the descriptor is still this loop's to take off the list and
        // close.
        if (!p->reader_.add(std::move(c), cfg->auth_timeout_ms, opening_limits(*cfg, unix_domain))) {
            p->connection_ends(fd);
            ::close(fd);
        }
    }
    l->loop_ended();
}

// The limits are set anew for each connection, so changed settings take effect without a restart.
// On false the block still belongs to the caller.
bool NetProcess::serve_on_pool(void* block) {
    pool_.set_limits(pool_limits(*DaemonSettings::current()));
    return pool_.submit([block] { connection_thread(block); });
}

// Waits up to idle_ms for a session's next request. Meanwhile the descriptor stands in parked_,
// which offers this thread to connections that have none. False means the session is to end: it
// was idle too long, or it was released.
bool NetProcess::wait_for_request(int fd, int idle_ms) {
    if (request_waiting(fd)) return true;
    {
        std::lock_guard<std::mutex> g(parked_mu_);
        parked_.push_back(fd);
    }
    // A connection that began waiting for a thread before this one parked.
    if (pool_.saturated()) release_idle_session();
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, idle_ms);
    } while (ready < 0 && errno == EINTR);
    std::lock_guard<std::mutex> g(parked_mu_);
    // Absence from the list is the sign of a release. It must be looked at before ready, because
    // the shutdown that releases a session also makes poll report the socket readable.
    auto it = std::find(parked_.begin(), parked_.end(), fd);
    if (it == parked_.end()) return false;   // released to a waiting connection
    parked_.erase(it);
    return ready > 0;
}

// Ends the session that has been parked longest, as the front of the list is the oldest entry.
// With nothing parked there is nothing to give back.
void NetProcess::release_idle_session() {
    std::lock_guard<std::mutex> g(parked_mu_);
    if (parked_.empty()) return;
    // Still open: its thread closes it only once it has left parked_.
    // Reading ends; answers left for later can still be written.
    ::shutdown(parked_.front(), SHUT_RD);
    // Tells wait_for_request that its session was released, and lets a second call pick the next
    // one.
    parked_.erase(parked_.begin());
}

void NetProcess::connection_thread(void* block) {
    ConnectionBlock* b = static_cast<ConnectionBlock*>(block);
    // Kept because conn is deleted before connection_ends needs the number.
    int fd = b->conn->fd();
    t_serving_fd = fd;
    t_block = b;
    if (b->unix_domain)
        b->process->acceptUnixConnection(b->conn, static_cast<UnixListenInfo*>(b->listener));
    else
        b->process->acceptStreamConnection(b->conn, reinterpret_cast<sockaddr*>(&b->from),
                                           static_cast<InetListenInfo*>(b->listener));
    // The pool thread goes on to other connections, so nothing of this one may stay behind in its
    // thread-local state.
    t_serving_fd = -1;
    t_block = nullptr;
    NetProcess* p = b->process;
    if (b->state == GateState::Unauthenticated) p->gate_.opening_ends();
    if (b->state == GateState::Authenticated) p->gate_.release(b->user, b->daemon);
    delete b->conn;   // closes the connection
    delete b;
    // Comes last: once the list is empty stopListening may return and the process object be
    // destroyed, so p must not be used after this call.
    p->connection_ends(fd);
}

void NetProcess::connection_begins(int fd) {
    std::lock_guard<std::mutex> g(conn_mu_);
    conn_fds_.push_back(fd);
}

// Takes over the descriptor however the opening ended. A Ready one goes to a pool thread with its
// bytes; the others are logged as fits their end, then taken off the list and closed.
void NetProcess::opening_ended(OpeningReader::Connection& c, OpeningReader::End end) {
    using End = OpeningReader::End;
    const int fd = c.fd;
    if (end == End::Ready) {
        auto* conn = new DeadlineFileDesc(fd);
        // Hands on what the reader has already taken from the socket, so that serve decodes the
        // opening from its first byte.
        conn->preload(std::move(c.bytes));
        auto* b = new ConnectionBlock{this, static_cast<ListenInfo*>(c.tag), conn, c.from,
                                      c.set == OpeningReader::Set::Unix, c.peer, GateState::Unauthenticated, "", false};
        // Counted before the hand-over, because the pool thread may finish and call opening_ends
        // before serve_on_pool returns.
        gate_.opening();
        // From here the block belongs to the pool thread and must not be touched.
        if (serve_on_pool(b)) return;
        gate_.opening_ends();
        connection_ends(fd);
        delete b->conn;
        delete b;
        return;
    }
    const PeerIdentity id = identity_of(c);
    const std::string who = id.describe().c_str();
    const char* const where = c.set == OpeningReader::Set::Unix ? "the Unix-domain socket" : "the TCP ports";
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    switch (end) {
    case End::Expired:
        refuse_connection(c.peer, who, string::format("no valid credential within %d ms", cfg->auth_timeout_ms).c_str());
        break;
    case End::Closed:
        // Only a peer that sent something is recorded as refused; port probes show up in the trace
        // alone.
        if (c.received) {
            refuse_connection(c.peer, who, "no readable connection opening");
        } else {
            // A peer that only sees whether the port answers closes without a word.
            dprintfx(0, D2_TRANSACTION, "%s: A connection from %s closed before its opening\n", dprintf_command(),
                     who.c_str());
        }
        break;
    case End::PeerFull:
        limits_log_.reached("peer " + c.peer,
                            string::format("Limit reached: too many connections from %s await their credential (%d); "
                                           "its oldest are closed",
                                           c.peer.c_str(), cfg->max_unauthenticated_per_peer)
                                .c_str());
        refuse_connection(c.peer, who, "too many connections from this peer await their credential");
        break;
    case End::SetFull:
        // Keyed by the transport, so TCP and the Unix-domain socket report their limits
        // separately.
        limits_log_.reached(where,
                            string::format("Limit reached: too many connections await their credential on %s (%d); "
                                           "the oldest of the peers with the most are closed",
                                           where, c.set == OpeningReader::Set::Unix ? cfg->max_unauthenticated_unix
                                                                                    : cfg->max_unauthenticated)
                                .c_str());
        refuse_connection(c.peer, who, "too many connections await their credential");
        break;
    // Stopping refuses nobody, so nothing is logged. Ready returned above and is listed to
    // complete the switch.
    case End::Stopped:
    case End::Ready:
        break;
    }
    connection_ends(fd);
    ::close(fd);
}

// A descriptor not on the list is ignored. The notification also reaches main, whose own condition
// is unaffected by it.
void NetProcess::connection_ends(int fd) {
    std::lock_guard<std::mutex> g(conn_mu_);
    auto it = std::find(conn_fds_.begin(), conn_fds_.end(), fd);
    if (it != conn_fds_.end()) conn_fds_.erase(it);
    conn_cv_.notify_all();
}

// Includes connections whose opening is still being read, since they are listed from the moment
// they are accepted.
int NetProcess::activeConnections() {
    std::lock_guard<std::mutex> g(conn_mu_);
    return static_cast<int>(conn_fds_.size());
}

// Works from the outside in: listeners first so nothing new arrives, then the openings being read,
// then the connections being served, which it waits for. It may be called from a handler, whose
// own connection is left open and not waited for.
void NetProcess::stopListening() {
    std::vector<ListenInfo*> ls;
    {
        std::lock_guard<std::mutex> g(listeners_mu_);
        // Swapped out so that stop() runs without the lock, and a second call finds no listeners.
        ls.swap(listeners_);
    }
    for (ListenInfo* l : ls) l->stop();
    reader_.stop();
    const int own = t_serving_fd;
    std::unique_lock<std::mutex> g(conn_mu_);
    // Shutting down both directions wakes threads blocked in reads or writes; they then close
    // their descriptors themselves.
    for (int fd : conn_fds_)
        if (fd != own) ::shutdown(fd, SHUT_RDWR);
    conn_cv_.wait(g, [&] {
        // Outside a serving thread own is -1, which matches no descriptor, so the list must become
        // empty.
        return conn_fds_.empty() || (conn_fds_.size() == 1 && conn_fds_.front() == own);
    });
}

void NetProcess::refuse(const PeerIdentity& id, int number, const char* why) {
    // The block's name is the one the opening was counted under, for example "uid 1000 on the
    // Unix-domain socket", so refusals of one peer fall together at both stages.
    std::string peer = t_block != nullptr ? t_block->peer : std::string(id.address.c_str());
    // Without a readable header there is no number to name, so the line speaks of the connection.
    if (number == kNoTransaction) {
        refuse_connection(peer, id.describe().c_str(), why);
        return;
    }
    string line = string::format("%s: Refused transaction %d from %s: %s\n", dprintf_command(), number,
                                 id.describe().c_str(), why);
    refusals_.refuse(peer, line.c_str());
}

void NetProcess::refuse_connection(const std::string& peer, const std::string& who, const char* why) {
    string line = string::format("%s: Refused a connection from %s: %s\n", dprintf_command(), who.c_str(), why);
    refusals_.refuse(peer, line.c_str());
}

// Checks run in order: opening, version, credential, machine, session right, gate. The first that
// fails logs a refusal and returns, which closes the connection without an answer. What passes is
// run as one transaction or as a session.
void NetProcess::serve(FileDesc* conn, PeerIdentity::Transport transport, const sockaddr* from) {
    static const char* const kLabel = "void NetProcess::serve(FileDesc*, PeerIdentity::Transport, const sockaddr*)";
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    net::set_io_timeout(conn->fd(), cfg->io_timeout_ms);
    // The whole opening, credential included, has the short deadline.
    auto* deadline = dynamic_cast<DeadlineFileDesc*>(conn);
    if (deadline != nullptr) deadline->arm(cfg->auth_timeout_ms);

    PeerIdentity id;
    id.transport = transport;
    uid_t socket_uid = static_cast<uid_t>(-1);
    if (transport == PeerIdentity::Transport::Tcp) {
        id.address = numeric_address(from);
        id.port = port_of(from);
    } else {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(conn->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            refuse(id, kNoTransaction, "the socket does not tell its peer");
            return;
        }
        socket_uid = cred.uid;
        id.pid = cred.pid;
    }

    QxStream stream(conn);
    stream.decode();
    TransactionHeader h;
    if (!h.route(stream)) {
        // The decode fails alike for a deadline, a silent close and a garbled opening; these tests
        // tell them apart for the log.
        if (deadline != nullptr && deadline->expired()) {
            string why = string::format("no valid credential within %d ms", cfg->auth_timeout_ms);
            refuse(id, kNoTransaction, why.c_str());
        } else if (deadline != nullptr && !deadline->received()) {
            // A peer that only sees whether the port answers closes without a word.
            dprintfx(0, D2_TRANSACTION, "%s: A connection from %s closed before its opening\n", dprintf_command(),
                     id.describe().c_str());
        } else {
            refuse(id, kNoTransaction, "no readable connection opening");
        }
        return;
    }
    // Tested before the credential, so a version not spoken here costs no round trip to the munge
    // daemon.
    if (!TransactionHeader::version_spoken(h.protocol.version)) {
        string why = string::format("protocol version %d is outside the versions %d to %d spoken here",
                                    h.protocol.version, TransactionHeader::kOldestVersion, kCurrentProtocolVersion);
        refuse(id, h.number, why.c_str());
        return;
    }
    MungeIdentity who;
    std::string error;
    if (!MungeCredential::decode(cfg->munge_socket.c_str(), h.credential.c_str(), who, error)) {
        refuse(id, h.number, (std::string("no valid credential (") + error + ")").c_str());
        return;
    }
    id.uid = who.uid;
    id.gid = who.gid;
    id.user = user_name_of(who.uid);
    // Binds the credential to the number in the header: one made for transaction 12 is refused
    // when it comes with 13.
    if (who.payload != TransactionHeader::payload_for(h.number)) {
        refuse(id, h.number, "the credential was made for another transaction");
        return;
    }
    // On this socket the kernel names the peer as well, and the two must agree: a credential of
    // uid 1000 sent by a process of uid 1001 is refused.
    if (transport == PeerIdentity::Transport::Unix && socket_uid != who.uid) {
        string why = string::format("the credential's uid %d is not the socket peer's uid %d",
                                    static_cast<int>(who.uid), static_cast<int>(socket_uid));
        refuse(id, h.number, why.c_str());
        return;
    }
    // The peer machine: configured ones from the registry, others as a
    // record of this connection only.
    const ConfiguredMachine* known = transport == PeerIdentity::Transport::Unix
                                         ? cfg->find(cfg->local_machine.c_str())
                                         : cfg->machine_for_address(from);
    Ref<Machine> machine;
    if (known != nullptr) {
        machine = Ref<Machine>::adopt(Machine::get_machine(known->name.c_str()), kLabel);
        if (machine) machine->set_configured(true);
    } else {
        const char* name = transport == PeerIdentity::Transport::Unix ? cfg->local_machine.c_str() : id.address.c_str();
        Machine* transient = Machine::allocate();
        transient->set_name(name);
        machine = Ref<Machine>(transient, kLabel);
    }
    // A bare pointer that the local Ref keeps valid, so id must not be used after serve has
    // returned.
    id.machine = machine.get();
    id.configured_machine = known != nullptr;
    if (!machine) {
        refuse(id, h.number, "no machine record");
        return;
    }
    // With machine_authenticate off an unknown machine may go on, but run_transaction still denies
    // it the commands of daemon access.
    if (known == nullptr && cfg->machine_authenticate) {
        refuse(id, h.number, "the machine is not configured");
        return;
    }
    // A session stays open between its transactions: only the cluster's daemons may hold one.
    if (h.number == kTransactionSession) {
        if (known == nullptr) {
            refuse(id, h.number, "a daemon transaction from a machine that is not configured");
            return;
        }
        if (!id.is_daemon(*cfg)) {
            refuse(id, h.number, "a daemon transaction without a daemon's credential");
            return;
        }
    }
    // Authenticated: counted as its user's, or as the cluster's daemons', and records timed one by one.
    if (t_block != nullptr && t_block->conn == conn && t_block->state == GateState::Unauthenticated) {
        // Both are needed: a daemon's credential from a machine that is not configured counts
        // against its user.
        const bool daemon = known != nullptr && id.is_daemon(*cfg);
        const std::string user = "uid " + std::to_string(who.uid);
        const ConnectionGate::Limits limits = limits_of(*cfg);
        const ConnectionGate::Refusal refused = gate_.authenticate(user, daemon, limits);
        if (refused != ConnectionGate::Refusal::None) {
            t_block->state = GateState::Released;
            std::string line;
            switch (refused) {
            case ConnectionGate::Refusal::User:
                line = string::format("Limit reached: too many connections are being served for %s (%s, %d)",
                                      id.user.c_str(), user.c_str(), limits.per_user).c_str();
                break;
            case ConnectionGate::Refusal::Daemons:
                line = string::format("Limit reached: too many connections are being served for the daemons (%d)",
                                      limits.daemons).c_str();
                break;
            default:
                line = string::format("Limit reached: too many connections are being served for users (%d)",
                                      limits.users).c_str();
                break;
            }
            // One key for each user, one for the daemons and one for all users together, so that
            // one limit's report does not stand in for another's.
            limits_log_.reached(refused == ConnectionGate::Refusal::User      ? user
                                : refused == ConnectionGate::Refusal::Daemons ? "daemons"
                                                                              : "users",
                                line);
            refuse(id, h.number, "too many connections are being served");
            return;
        }
        t_block->state = GateState::Authenticated;
        t_block->user = user;
        t_block->daemon = daemon;
    }
    if (deadline != nullptr)
        deadline->per_record(known != nullptr && id.is_daemon(*cfg) ? cfg->io_timeout_ms : cfg->record_timeout_ms);

    if (h.number != kTransactionSession) {
        (void)run_transaction(stream, h.number, h.protocol, id, known != nullptr);
        return;
    }
    // A session: transactions in turn, each after the end mark of the one
    // before, or, once reads stop at each record, requests that came ahead
    // of the answers before them.
    QxStream* cur = &stream;
    std::unique_ptr<QxStream> next;
    LaterAnswers later;
    AnswerAtEnd at_end{conn, later};
    for (bool first = true;; first = false) {
        // Answers are written before the loop would wait, since the peer may be waiting for them.
        // If three requests arrive together and each leaves its answer, the first two find another
        // request waiting and the three answers go out after the third.
        if (!later.answers.empty() && (later.answers.size() >= LaterAnswers::kMax || !request_waiting(conn->fd())) &&
            !answer_now(conn, later))
            return;
        // The first request came with the opening, perhaps read with it.
        if (!first && !wait_for_request(conn->fd(), PeerSessions::kReceiverIdleMs)) return;
        Protocol p;
        int number = 0;
        if (!p.route(*cur) || !cur->route(number)) return;   // ended by its sender, or idle too long
        if (!TransactionHeader::version_spoken(p.version)) {
            string why = string::format("protocol version %d is outside the versions %d to %d spoken here",
                                        p.version, TransactionHeader::kOldestVersion, kCurrentProtocolVersion);
            refuse(id, number, why.c_str());
            return;
        }
        // Replaces the idle deadline armed at the end of the last round with one for each record.
        if (deadline != nullptr) deadline->per_record(cfg->io_timeout_ms);
        // Only the kinds whose handlers all answer later may follow answers left for later.
        if (!later.answers.empty() &&
            std::find(answered_later_.begin(), answered_later_.end(), number) == answered_later_.end() &&
            !answer_now(conn, later))
            return;
        later.number = number;
        const size_t left_before = later.answers.size();
        // For the listed kinds the answer waits for its end mark, so both leave in one send.
        HeldWrites held(deadline, std::find(answered_with_end_.begin(), answered_with_end_.end(), number) !=
                                      answered_with_end_.end());
        t_later = &later;
        const int rc = run_transaction(*cur, number, p, id, known != nullptr);
        t_later = nullptr;
        // Only a transaction that ended well left the stream where the next begins.
        if (rc != 1 || conn->fd() < 0) return;
        // No new entry means the handler answered on the stream, so its end mark is due now.
        // Otherwise answer_now writes it after the answer; one written here would run ahead of it.
        if (later.answers.size() == left_before) {
            cur->encode();
            int more = 1;
            if (!PeerSessions::route_end(*cur, number, more)) return;
        }
        // Released by hand because the destructor would hide a failed send.
        if (!held.release()) return;
        // Nothing is read ahead of the record being read from here on.
        if (deadline != nullptr && !later.allowed) {
            deadline->bound_reads_to_records();
            later.allowed = true;
        }
        if (deadline != nullptr) deadline->arm(PeerSessions::kReceiverIdleMs);
        // Destroys the stream cur pointed to from the second round on, so cur must be set again
        // before it is used.
        next = std::make_unique<QxStream>(conn);
        cur = next.get();
        cur->decode();
    }
}

// Called by a handler to put off its answer; on false nothing is kept. The answer runs after the
// handler has returned, without the configuration lock and the scoped peer of run_transaction, so
// it must own what it uses and take the locks it needs.
bool NetProcess::answer_later(std::function<int(QxStream&)> answer) {
    if (t_later == nullptr || !t_later->allowed) return false;
    t_later->answers.emplace_back(t_later->number, std::move(answer));
    return true;
}

// serve reads this list, and the one below, without a lock, so both must be set before the
// listeners start.
void NetProcess::answerLaterFor(std::vector<int> numbers) { answered_later_ = std::move(numbers); }

void NetProcess::answerWithEndFor(std::vector<int> numbers) { answered_with_end_ = std::move(numbers); }

// Returns the handler's result, -1 for a refused request and 0 when the handler threw. A session
// goes on only after a 1.
int NetProcess::run_transaction(QxStream& stream, int number, const Protocol& protocol, PeerIdentity& id,
                                bool known) {
    static const char* const kLabel = "void NetProcess::serve(FileDesc*, PeerIdentity::Transport, const sockaddr*)";
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    Machine* machine = id.machine;
    const CommandTable::Entry* entry = commands_.lookup(number);
    if (entry == nullptr) {
        refuse(id, number, CommandTable::in_range(number) ? "no such transaction here" : "number outside the command table");
        return -1;
    }
    if (entry->access == CommandAccess::Daemon) {
        // Repeated for each request, since a single transaction did not pass the session check in
        // serve.
        if (!known) {
            refuse(id, number, "a daemon transaction from a machine that is not configured");
            return -1;
        }
        if (!id.is_daemon(*cfg)) {
            refuse(id, number, "a daemon transaction without a daemon's credential");
            return -1;
        }
    }

    machine->setVersion(protocol.version);
    machine->setSenderVersion(protocol.sender_version);
    // Count stands for no particular kind of sender, and then no daemon's version is recorded.
    if (entry->sender != DaemonKind::Count) machine->setDaemonVersion(entry->sender, protocol.version);
    // Keeps the low 24 bits: 0x01000005 becomes 5.
    stream.route_flag = number & 0xFFFFFF;
    ScopedPeer peer(machine);
    ScopedPeerIdentity scoped(&id);
    // The peer's description is made only for a trace that is on.
    if (dprintf_flag_is_set(0, D2_TRANSACTION))
        dprintfx(0, D2_TRANSACTION, "%s: %s (%d) from %s\n", dprintf_command(), entry->name.c_str(), number,
                 id.describe().c_str());
    int rc = 0;
    try {
        // Held while the handler runs, so the configuration under this lock does not change
        // beneath it; an exception releases it before the catch blocks log.
        ConfigReadGuard g(SemaphoreConfig::process_lock(), kLabel);
        rc = entry->run(stream, machine, &id);
    } catch (const std::exception& e) {
        // A failed transaction, not a failed daemon.
        dprintfx(D_ALWAYS, 0, "%s: %s (%d) from %s failed: %s\n", dprintf_command(), entry->name.c_str(), number,
                 id.describe().c_str(), e.what());
    } catch (...) {
        dprintfx(D_ALWAYS, 0, "%s: %s (%d) from %s failed with an exception.\n", dprintf_command(),
                 entry->name.c_str(), number, id.describe().c_str());
    }
    if (dprintf_flag_is_set(0, D2_TRANSACTION))
        dprintfx(0, D2_TRANSACTION, "%s: %s (%d) from %s ended (%d)\n", dprintf_command(), entry->name.c_str(),
                 number, id.describe().c_str(), rc);
    return rc;
}
