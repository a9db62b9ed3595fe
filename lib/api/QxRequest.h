// The commands' request interface: a connection to the central manager and the job-list requests over it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/Machine.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "util/String.h"

class CmdParms;
class QxError;

// The interface version the request functions take first.
constexpr int QX_API_VERSION = 410;

// One transaction to the central manager: connects (the negotiator's
// Unix-domain socket in the comm directory when `host` is this machine
// and the socket exists, else the negotiator's TCP port on `host`; a null
// or empty host is the first configured central manager), sends the
// opening with a MUNGE credential for `number`, and leaves the stream in
// encode mode for the request's body. Needs the process object's
// configuration (ApiProcess::create(1) is called when there is none).
// With the schedd as `daemon` the same goes to the schedd of `host` (its
// socket "schedd.HOST" in the comm directory, else its TCP port; a null
// host is this machine); the startd likewise ("startd.HOST").
class CmConnection {
public:
    CmConnection() = default;
    ~CmConnection();
    CmConnection(const CmConnection&) = delete;
    CmConnection& operator=(const CmConnection&) = delete;

    // 0 when connected and the opening went out; otherwise a negative
    // QxQueryError code (QX_QUERY_NO_CONFIG, QX_QUERY_CANNOT_CONNECT,
    // QX_QUERY_SEND_FAILED) with why() set.
    int open(int number, const char* host = nullptr, DaemonKind daemon = DaemonKind::Negotiator);
    QxStream* stream() { return stream_.get(); }
    // The host that was asked.
    const string& host() const { return host_; }
    const string& why() const { return why_; }
    void close();

private:
    std::unique_ptr<FileDesc> fd_;
    std::unique_ptr<QxStream> stream_;
    string host_;
    string why_;
};

// Sends `parms` as the body of transaction `number` to the central manager
// on `host` (null: the first configured) and reads the one-int answer into
// *answer. 0 when the request was sent and answered, otherwise a negative
// QxQueryError code; *error then receives an explanation (the caller
// explains and deletes it) when `error` is given. With `missed`, the
// answer goes on with the ids the request could not act on (cancel, hold
// and preempt answer so: the int is then the number of steps acted on, or
// negative when refused); an answer without them leaves `missed` empty.
int qx_cm_request(int number, CmdParms& parms, const char* host, int* answer, QxError** error,
                  std::vector<std::string>* missed = nullptr);
// The same to another daemon of `host` (null: for a schedd, startd or master,
// this machine): the daemon-control request goes to DaemonKind::Master.
int qx_daemon_request(int number, CmdParms& parms, const char* host, DaemonKind daemon, int* answer,
                      QxError** error, std::vector<std::string>* missed = nullptr);

// The job-list requests of the commands (cancel, hold, priority, favour):
// built with the program name (which makes the process object, and may
// throw QxError like it) and the transaction number of the request.
class QxJobListCommand {
public:
    QxJobListCommand(const char* program, int number);
    virtual ~QxJobListCommand();

    // Sends the parameters to the central manager: 1 when the request was
    // accepted (answer 0), -1 when it was refused (a negative answer), 0
    // when it could not be sent or answered (lastError() explains).
    int sendTransaction(CmdParms& parms);
    // The same parameters to the central manager of another cluster, named
    // by its host; the result as sendTransaction's.
    int sendRemoteCommand(CmdParms& parms, const char* cluster_cm_host);

    // The answer of the last request (0 accepted, negative refused; for
    // cancel and hold the number of steps acted on).
    int answer() const { return answer_; }
    // The ids the last cancel or hold could not act on.
    const std::vector<std::string>& missed() const { return missed_; }
    QxError* lastError() const { return error_; }
    const string& program() const { return program_; }
    int number() const { return number_; }

private:
    int send(CmdParms& parms, const char* host);

    string program_;
    int number_;
    int answer_ = 0;
    std::vector<std::string> missed_;
    QxError* error_ = nullptr;
};
