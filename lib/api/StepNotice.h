// Step-completion notices: the schedd tells a waiting qxsubmit -s that a step of its job has ended.
#pragma once

#include <string>
#include <vector>

#include "daemon/DaemonSettings.h"
#include "util/String.h"

class Job;
class Step;

// One notice is one TCP connection to the listener's "host:port": the six
// marker bytes, then one XDR record holding a MUNGE credential (string)
// whose payload is "quorix step notice <step id>", and the step id again
// (string). The sender closes after writing; the listener reads to the end
// (at most kMaxNoticeBytes) before it judges the notice.
//
// A notice counts only when it begins with the marker, its credential
// decodes (once: the service refuses replays) to root or the daemon user,
// its payload names the step it carries, the step belongs to the job the
// listener waits for, and the connection comes from a configured machine.
namespace step_notice {

constexpr char kMarker[] = "QXSEND";   // six characters
constexpr int kMarkerLength = 6;
constexpr int kMaxNoticeBytes = 8192;

// The credential payload of a notice about `step_id`; with a status (0 to
// 255) the payload names it too: "... <step id> status <n>".
std::string payload_for(const char* step_id, int status = -1);

// What an ended step says to qxsubmit -s (0 to 255): a Completed step its
// exit code (128 + the signal when a signal ended it); a Removed, Canceled
// or Terminated step 1; a Not Run step 1, except one whose dependency was
// not met (its job went another way: 0).
int step_status(const Step& step);

// Sends a notice about `step_id` to `address` ("host:port"), after the
// step id the step's `status` (carried and signed when 0 to 255). 0 when it
// was written whole; -1 with `why` set. Makes the credential with the
// settings' credential service; connects within the settings' time-outs.
int send(const char* address, const char* step_id, const DaemonSettings& s, string& why, int status = -1);

// Connects to `host` and `port` (given as `address`) for a message whose
// credential carries `payload`, made first with the settings' credential
// service; the time-outs are the settings'. The descriptor, with `cred`
// set; -1 with `why` set (`what` names the message in it).
int connect_with_credential(const char* address, const std::string& host, int port, const std::string& payload,
                            const char* what, const DaemonSettings& s, std::string& cred, string& why);

// Splits "host:port" (the port 1..65535, the host non-empty; the last ":"
// separates them). False for anything else.
bool parse_address(const char* address, std::string& host, int& port);

// Queues one notice for every step of `job` that has ended (Completed,
// Removed, Canceled, Not Run, Terminated) and carries a notify address,
// once per step in this process. A sender thread of its own delivers them
// (three tries, logged when they fail), so the caller may hold its locks:
// it holds whatever guards the job while this reads it.
void notify_ended_steps(Job& job);
// Waits until every queued notice has been tried (tests; the end of a daemon).
void drain_for_tests();

// A listening TCP socket on a port of its own and "host:port" for a daemon
// to answer on; -1 with `why` set when it cannot be made.
int listen_for_answers(int& port, std::string& address, std::string& why);

}  // namespace step_notice

// The listener of qxsubmit -s. It listens (bound to every address, a port
// the system chooses) from construction on, so a notice that arrives
// before the job is even submitted waits in the backlog.
class StepNoticeListener {
public:
    // What one accepted connection was.
    enum Verdict : int {
        COUNTED = 0,      // a genuine notice about a step of the job
        NO_MARKER,        // the data does not begin with the marker
        MALFORMED,        // marker, but the record does not decode
        BAD_CREDENTIAL,   // forged, expired, replayed or another payload
        NOT_A_DAEMON,     // a credential of neither root nor the daemon user
        NOT_A_MACHINE,    // the connection is from no configured machine
        OTHER_JOB,        // a step of another job, or one already counted
        RECEIVE_FAILED,   // the connection failed while it was read
    };

    // Listens with backlog 5. ok() tells whether it could; why() the reason.
    explicit StepNoticeListener(const DaemonSettings& settings);
    ~StepNoticeListener();
    StepNoticeListener(const StepNoticeListener&) = delete;
    StepNoticeListener& operator=(const StepNoticeListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    // "host:port" with this machine's host name (at most 512 bytes); empty
    // when the host name cannot be read.
    const std::string& address() const { return address_; }

    // The job whose steps count ("host.N"); notices about other jobs do not.
    void expect_job(const std::string& job_id) { job_id_ = job_id; }

    // Accepts one connection (waiting at most `timeout_ms`, -1 without a
    // limit), reads it to its end and judges it. -1 when nothing was
    // accepted in time or accept failed; else the verdict. The step id of a
    // counted notice goes to *step_id when given.
    int acceptOne(int timeout_ms, std::string* step_id = nullptr);

    // The steps counted so far, in arrival order.
    const std::vector<std::string>& counted() const { return counted_; }
    // The job's status so far: the first non-zero status of the counted
    // steps in step order; 0 when every one said 0 or none said any.
    int job_status() const;

    // Judges the bytes of one connection from `peer_address` (numeric;
    // empty for none). For tests of the rules without sockets.
    int judge(const std::vector<unsigned char>& data, const std::string& peer_address,
              std::string* step_id);

private:
    DaemonSettings settings_;
    int fd_ = -1;
    int port_ = 0;
    std::string address_;
    std::string why_;
    std::string job_id_;
    std::vector<std::string> counted_;
    std::vector<std::pair<int, int>> statuses_;   // step number, status
};
