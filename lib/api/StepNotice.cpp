// Step-completion notices: the sender (the schedd) and the listener of qxsubmit -s.
#include "api/StepNotice.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>

#include "daemon/DeadlineFileDesc.h"
#include "daemon/MungeCredential.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "daemon/NetSockets.h"
#include "stream/FileDesc.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "thread/SenderQueue.h"

namespace step_notice {

// Sender and listener both build this text, and judge compares the two byte for byte, so a change
// here must reach both ends at once. A status outside 0 to 255 is left out: step h.12.0 with 3
// gives "quorix step notice h.12.0 status 3", with -1 it ends after the step id.
std::string payload_for(const char* step_id, int status) {
    std::string p = std::string("quorix step notice ") + (step_id ? step_id : "");
    if (status >= 0 && status <= 255) p += " status " + std::to_string(status);
    return p;
}

// completion_code is read as a wait status: 256 is exit code 1, and an end by signal 9 gives 137.
// A code that is neither an exit nor a signal counts as 1.
int step_status(const Step& step) {
    switch (step.state) {
    case Step::COMPLETED: {
        const int code = step.completion_code;
        if (WIFSIGNALED(code)) return 128 + WTERMSIG(code);
        return WIFEXITED(code) ? WEXITSTATUS(code) : 1;
    }
    case Step::NOTRUN: return step.dependency.empty() ? 1 : 0;
    default: return 1;
    }
}

// Writes host and port only on success. Splitting at the last colon lets the host hold colons
// itself: "::1:5000" gives "::1" and 5000.
bool parse_address(const char* address, std::string& host, int& port) {
    if (address == nullptr) return false;
    std::string a(address);
    size_t colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= a.size()) return false;
    std::string digits = a.substr(colon + 1);
    // Five digits at most keep atoi far from overflow; the range test below then refuses values
    // such as 0 and 70000.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    int p = std::atoi(digits.c_str());
    if (p < 1 || p > 65535) return false;
    host = a.substr(0, colon);
    port = p;
    return true;
}

// The credential comes first, so when none can be made no connection is opened. The caller owns
// the returned descriptor.
int connect_with_credential(const char* address, const std::string& host, int port, const std::string& payload,
                            const char* what, const DaemonSettings& s, std::string& cred, string& why) {
    std::string err;
    if (!MungeCredential::encode(s.munge_socket.c_str(), payload, cred, err)) {
        why = string::format("no credential for %s: %s", what, err.c_str());
        return -1;
    }
    int fd = net::connect_tcp(host.c_str(), port, s.connect_timeout_ms, err);
    if (fd < 0) {
        why = string::format("cannot reach %s: %s", address, err.c_str());
        return -1;
    }
    net::set_io_timeout(fd, s.io_timeout_ms);
    return fd;
}

int send(const char* address, const char* step_id, const DaemonSettings& s, string& why, int status) {
    // Brings every unusable status to -1, so that the payload and the record below agree on
    // whether one is carried.
    if (status < 0 || status > 255) status = -1;
    std::string host;
    int port = 0;
    if (!parse_address(address, host, port)) {
        why = string::format("\"%s\" is not a host:port notify address", address ? address : "");
        return -1;
    }
    if (step_id == nullptr || *step_id == '\0') {
        why = "a notice needs a step id";
        return -1;
    }
    std::string cred;
    int fd = connect_with_credential(address, host, port, payload_for(step_id, status), "the notice", s, cred, why);
    if (fd < 0) return -1;
    FileDesc conn(fd);
    // The marker goes out as raw bytes before the XDR stream starts, because judge compares it
    // before it decodes anything.
    int ok = conn.write(kMarker, kMarkerLength) == kMarkerLength;
    if (ok) {
        QxStream st(&conn);
        st.encode();
        string c(cred.c_str()), id(step_id);
        // Credential, step id, optional status: judge reads them in this order.
        ok = st.route(c) && st.route(id) && (status < 0 || st.route(status)) && st.endofrecord(1);
    }
    if (!ok) {
        why = string::format("the notice could not be written to %s", address);
        return -1;
    }
    ::shutdown(fd, SHUT_WR);
    return 0;
}

namespace {

bool ended(int state) { return Step::hasEnded(state) || state == Step::TERMINATED; }

// Holds copies of the strings, so the sender thread needs neither the job nor the caller's locks.
struct Notice {
    std::string address, step;
    int status;
};

// Created on first use and never deleted, so no destructor runs on the queue at process exit.
SenderQueue<Notice>& outbox() {
    static auto* o = new SenderQueue<Notice>([](Notice& n) {
        string why;
        bool sent = false;
        // Three tries with 200 ms before the second and third. Each calls send anew and so gets a
        // fresh credential, which the listener's service will not take for a replay. The log shows
        // the reason of the last try.
        for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sent = send(n.address.c_str(), n.step.c_str(), *DaemonSettings::current(), why, n.status) == 0;
        }
        if (!sent)
            dprintfx(D_ALWAYS, 0, "%s: cannot notify %s that step %s ended: %s\n", dprintf_command(),
                     n.address.c_str(), n.step.c_str(), why.c_str());
    });
    return *o;
}

// The steps already noticed; guarded by the outbox's lock (touched only in its post).
std::unordered_set<std::string>& noticed() {
    static auto* n = new std::unordered_set<std::string>;
    return *n;
}
// Bounds the memory the set of step ids takes in a long-running process.
constexpr size_t kMaxRemembered = 100000;

}  // namespace

void notify_ended_steps(Job& job) {
    // The job is read in full before the queue is touched; what follows works on these copies
    // alone.
    std::vector<Notice> found;
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        if (!ended(s->state) || s->stepVars() == nullptr || s->stepVars()->notify_address.empty()) continue;
        found.push_back({s->stepVars()->notify_address.c_str(), s->id.c_str(), step_status(*s)});
    }
    // With nothing to tell, the outbox is not even created.
    if (found.empty()) return;
    outbox().post([&](std::deque<Notice>& queue) {
        std::unordered_set<std::string>& seen = noticed();
        for (auto& f : found) {
            // A step is marked when it is queued, not when it is delivered, so a notice that
            // failed all its tries is not queued again by the next call.
            if (!seen.insert(f.step).second) continue;
            if (seen.size() > kMaxRemembered) seen.clear();
            queue.push_back(f);
        }
    });
}

void drain_for_tests() { outbox().drain(); }

}  // namespace step_notice

namespace {

std::string numeric_peer(const sockaddr_storage& ss) { return numeric_address(reinterpret_cast<const sockaddr*>(&ss)).c_str(); }

// Whether `step` is a step of `job`: "job.N" with N a number.
bool step_of_job(const std::string& step, const std::string& job) {
    // Leaves room for the dot and at least one digit. With no job set yet, no step matches.
    if (job.empty() || step.size() <= job.size() + 1) return false;
    // The dot must follow the job id directly: for job h.1, step h.1.0 passes and h.12.0 does not.
    if (step.compare(0, job.size(), job) != 0 || step[job.size()] != '.') return false;
    return step.find_first_not_of("0123456789", job.size() + 1) == std::string::npos;
}

}  // namespace

StepNoticeListener::StepNoticeListener(const DaemonSettings& settings) : settings_(settings) {
    fd_ = step_notice::listen_for_answers(port_, address_, why_);
    if (fd_ < 0) return;
    if (address_.size() > 512) address_.clear();
}

StepNoticeListener::~StepNoticeListener() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
}

// Handles one connection per call, whatever its verdict, so a caller waiting for several steps
// calls it again until it has them.
int StepNoticeListener::acceptOne(int timeout_ms, std::string* step_id) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A time-out (0) and a poll error both end as -1.
    if (n <= 0) return -1;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int c;
    do {
        c = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &len);
    } while (c < 0 && errno == EINTR);
    if (c < 0) return -1;
    // The whole notice, a credential and a step id, has the deadline of a
    // connection's opening: a sender trickling bytes cannot hold the listener.
    DeadlineFileDesc conn(c);
    // A setting of zero or less would give no usable deadline, so five seconds stand in.
    conn.arm(settings_.auth_timeout_ms > 0 ? settings_.auth_timeout_ms : 5000);
    std::vector<unsigned char> data;
    unsigned char buf[1024];
    bool failed = false;
    // Exactly 8192 bytes still lead to another read, which tells a notice that ends there from one
    // that goes on. The last read can pass the limit by up to 1024 bytes, and the size test below
    // then refuses the notice.
    while (data.size() <= static_cast<size_t>(step_notice::kMaxNoticeBytes)) {
        int r = conn.read(buf, sizeof buf);
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0) break;
        data.insert(data.end(), buf, buf + r);
    }
    ::shutdown(c, SHUT_RDWR);
    if (failed) return RECEIVE_FAILED;
    if (data.size() > static_cast<size_t>(step_notice::kMaxNoticeBytes)) return MALFORMED;
    return judge(data, numeric_peer(from), step_id);
}

// The checks run from cheap to costly: the marker and the record need no credential service.
// Nothing is recorded until every check has passed, so a refused notice leaves counted_ and
// statuses_ as they were.
int StepNoticeListener::judge(const std::vector<unsigned char>& data, const std::string& peer_address,
                              std::string* step_id) {
    using namespace step_notice;
    if (data.size() < static_cast<size_t>(kMarkerLength) || std::memcmp(data.data(), kMarker, kMarkerLength) != 0)
        return NO_MARKER;
    MemoryFileDesc in(std::vector<uint8_t>(data.begin() + kMarkerLength, data.end()));
    QxStream s(&in);
    s.decode();
    string cred_text, id_text;
    if (!s.route(cred_text) || !s.route(id_text) || cred_text.length() > 4096 || id_text.empty()) return MALFORMED;
    // The status is optional; one that is there is signed with the rest.
    int status = -1;
    // A record that ends after the step id makes this read fail, which means a notice without a
    // status.
    if (!s.route(status) || status < 0 || status > 255) status = -1;
    std::string cred(cred_text.c_str()), id(id_text.c_str());
    MungeIdentity who;
    std::string err;
    if (!MungeCredential::decode(settings_.munge_socket.c_str(), cred.c_str(), who, err)) return BAD_CREDENTIAL;
    // Ties the plain step id and status to the signed text: a changed id, or a status altered,
    // added or removed, gives another payload.
    if (who.payload != payload_for(id.c_str(), status)) return BAD_CREDENTIAL;
    if (!settings_.is_daemon_uid(who.uid)) return NOT_A_DAEMON;
    if (peer_address.empty() || settings_.machine_for_address(peer_address.c_str()) == nullptr) return NOT_A_MACHINE;
    if (!step_of_job(id, job_id_)) return OTHER_JOB;
    // A step counts once, even when a second notice has a valid credential of its own.
    for (const std::string& done : counted_)
        if (done == id) return OTHER_JOB;
    counted_.push_back(id);
    // The number follows the job id and its dot: h.12.3 for job h.12 gives 3. step_of_job has
    // already checked that only digits stand there. Zero statuses are not kept, since job_status
    // looks for the first non-zero one.
    if (status > 0) statuses_.emplace_back(std::atoi(id.c_str() + job_id_.size() + 1), status);
    if (step_id) *step_id = id;
    return COUNTED;
}

int StepNoticeListener::job_status() const {
    // The lowest step number wins, not the first arrival: step 2 with 4 followed by step 0 with
    // 137 gives 137.
    int first = -1, status = 0;
    for (const auto& [number, st] : statuses_)
        if (first < 0 || number < first) first = number, status = st;
    return status;
}

int step_notice::listen_for_answers(int& port, std::string& address, std::string& why) {
    std::string err;
    // Port 0 lets the system choose, and the chosen one comes back in port for the address below.
    int fd = net::listen_tcp(0, 5, port, err);
    if (fd < 0) {
        why = err;
        return -1;
    }
    // The zeroed buffer is one byte longer than the length passed, so even a name that is cut off
    // ends in a null.
    char host[257] = {0};
    if (::gethostname(host, 256) != 0) {
        why = std::string("cannot read the host name: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    address = std::string(host) + ":" + std::to_string(port);
    return fd;
}
