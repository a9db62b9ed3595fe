// The daemon process framework: start-up sequence, listeners, the serving of connections and the command table.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/CommandTable.h"
#include "daemon/ConnectionGate.h"
#include "daemon/LimitLog.h"
#include "daemon/ListenInfo.h"
#include "daemon/OpeningReader.h"
#include "daemon/PeerIdentity.h"
#include "daemon/RefusalLog.h"
#include "thread/WorkerPool.h"

class FileDesc;
class Protocol;
class QxStream;

// A daemon is one object of a subclass (through QxNetProcess) whose virtual
// operations the framework calls. main() runs initialize, then config with
// the Configuration lock held for read, then set_sigs and startThreads, and
// then waits until the process is asked to end (request_exit).
//
// An accepted connection waits without a thread (OpeningReader) until its
// first record, which carries its credential and its request, is in; it
// then goes to a thread of a bounded pool (DaemonSettings::connection_threads)
// whose threads serve one connection after another and end when idle; past
// the bound, those connections wait in arrival order, and a session idle
// between its transactions is ended to give its thread to them (its sender
// goes on on a new one): its opening (credential, protocol header,
// transaction number) is read, the peer is identified from the connection,
// refusals are logged with the peer, and the command-table entry's run
// function gets the stream, the peer machine and the peer's identity as its
// argument.
//
// A connection has DaemonSettings::auth_timeout_ms for its first record;
// the connections waiting for theirs have bounds of their own, TCP and
// Unix-domain apart. Once its credential is valid a connection counts
// against the users' limits, in all and per user, or, for the cluster's
// daemons, against theirs (ConnectionGate); each further record has
// record_timeout_ms from its first byte (a daemon's, io_timeout_ms). Refusals are logged at a bounded rate per peer
// (RefusalLog), so a flood gives a line per interval, not per connection,
// and a limit reached gives a line per interval (LimitLog).
class NetProcess {
public:
    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The framework's operations, in slot order.
    virtual int main(int argc, char** argv);
    // Serve one accepted connection (the connection's thread; the caller
    // closes it afterwards).
    virtual void acceptStreamConnection(FileDesc* conn, const sockaddr* from, InetListenInfo* listener);
    virtual void acceptUnixConnection(FileDesc* conn, UnixListenInfo* listener);
    // The stream listener when netprocessStreamPort() is above 0, the
    // Unix-domain listener when netprocessUnixPath() names a path.
    virtual int startThreads();
    virtual void listen() {}
    virtual void exit(int code);
    // Keeps the arguments and builds the empty command table.
    virtual int initialize(int argc, char** argv);
    virtual int config() { return 0; }
    // Writes to a closed connection then fail instead of raising SIGPIPE.
    virtual void set_sigs();
    virtual void usage() {}
    virtual int validate() { return 0; }
    virtual void protocol_recovery() {}
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName() { return ""; }
    virtual const char* myDebugName() { return ""; }
    virtual void handleOpenReturn(int) {}
    virtual void initCommandTable();

    // Listener threads: the process's own TCP port, the given description,
    // the Unix-domain socket. The socket is open when they return (0), so
    // the description's port is the one listened on; -1 (logged) when it
    // cannot be opened or its thread cannot start.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* listener);
    int startUnixConnectionThread();

    CommandTable& commandTable() { return commands_; }
    InetListenInfo& streamListener() { return stream_listener_; }
    UnixListenInfo& unixListener() { return unix_listener_; }

    // A handler serving a request on a session whose requests may come
    // ahead of their answers may leave its answer for later: `answer` writes
    // it (its record ended) in turn with the others left so, once no further
    // request is waiting to be read, and before a request of a kind not
    // named to answerLaterFor is served. False when it must answer now. The
    // handlers of the kinds named there answer later whenever they may.
    static bool answer_later(std::function<int(QxStream&)> answer);
    void answerLaterFor(std::vector<int> numbers);
    // On a session, the answers of the kinds named here leave with the end
    // mark behind them in one send instead of as they are written: kinds
    // whose handlers, once they have answered, only do work of their own.
    void answerWithEndFor(std::vector<int> numbers);

    // Ends main(): it returns `code`. Any thread may call it.
    void request_exit(int code);
    // Stops every listener and ends the connections being served, waiting
    // for their threads (not for the caller's own connection).
    void stopListening();
    // Connections being served now.
    int activeConnections();
    // Of those, the ones that have yet to present a valid credential.
    int unauthenticatedConnections() { return reader_.waiting() + gate_.openings(); }
    // The threads serving connections now (busy or idle).
    int connectionThreads() { return pool_.threads(); }
    // The admitted connections waiting for a thread.
    int connectionsWaitingForThread() { return pool_.waiting(); }

    // The one process object; null before it is built.
    static NetProcess* theNetProcess;

protected:
    // Serves one connection: opening, identity, refusals, the entry's run.
    void serve(FileDesc* conn, PeerIdentity::Transport transport, const sockaddr* from);
    // Runs one transaction of an identified connection: its entry, the
    // checks of who may send it, the entry's run. The run's result; -1 when
    // it was refused.
    int run_transaction(QxStream& stream, int number, const Protocol& protocol, PeerIdentity& id, bool known);
    // Logs a refused transaction (or, with kNoTransaction, a connection
    // refused before its opening was read) with its peer.
    static constexpr int kNoTransaction = -2147483647 - 1;
    void refuse(const PeerIdentity& id, int number, const char* why);

    char** argv_ = nullptr;
    int argc_ = 0;

private:
    static void accept_loop(void* self, void* listener);
    static void connection_thread(void* block);

    // Hands an admitted connection to the pool; false when no thread could take it.
    bool serve_on_pool(void* block);
    // A session between its transactions waits here for the next request:
    // true when one came; false when the session is to end (idle too long,
    // or its thread was asked for by a connection waiting for one).
    bool wait_for_request(int fd, int idle_ms);
    // Ends the session that has waited longest between its transactions.
    void release_idle_session();
    int start_listener(ListenInfo* l, int fd, const char* what);
    void connection_begins(int fd);
    // A connection stops waiting for its first record: to a thread, or closed with the reason logged.
    void opening_ended(OpeningReader::Connection& c, OpeningReader::End end);
    void connection_ends(int fd);
    // A refusal before a connection is served, logged through refusals_.
    void refuse_connection(const std::string& peer, const std::string& who, const char* why);
    // Descriptors ran out: gives up the reserve to accept the waiting
    // connection and close it, so the peer is not left hanging; true when one was.
    bool shed_connection(int listen_fd);

    CommandTable commands_;
    std::vector<int> answered_later_;   // set before the listeners start
    std::vector<int> answered_with_end_;   // the same
    ConnectionGate gate_;
    RefusalLog refusals_;
    LimitLog limits_log_;
    InetListenInfo stream_listener_;
    UnixListenInfo unix_listener_;

    std::mutex listeners_mu_;   // guards listeners_
    std::vector<ListenInfo*> listeners_;   // started listeners, not owned

    std::mutex reserve_mu_;   // guards reserve_fd_
    int reserve_fd_ = -1;     // held for shed_connection, opened with the first listener

    WorkerPool pool_;   // serves the admitted connections
    OpeningReader reader_;   // after pool_: its hook hands connections to the pool
    std::mutex parked_mu_;     // guards parked_
    std::vector<int> parked_;  // sessions waiting for their next request, oldest first
    std::mutex conn_mu_;   // guards the connection set and the exit state
    std::condition_variable conn_cv_;
    std::vector<int> conn_fds_;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};
