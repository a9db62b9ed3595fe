// Return data of the requests whose outcome comes later: the daemon's sender and the command's listener.
#include "api/ReturnData.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "api/StepNotice.h"
#include "log/Log.h"
#include "daemon/DeadlineFileDesc.h"
#include "daemon/MungeCredential.h"
#include "stream/FileDesc.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace return_data {

constexpr size_t kMaxBytes = 16384;

std::string payload_for(int transaction, const char* key) {
    return "quorix return data " + std::to_string(transaction) + " " + (key ? key : "");
}

void tell(const char* address, const char* key, int transaction, int rc, const std::string& message, const char* what) {
    Outcome o;
    o.type = 2;
    o.data_type = 1;
    o.transaction = transaction;
    o.rc = rc;
    o.message = message;
    string why;
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    if (!s || send(address, key, o, *s, why) != 0)
        dprintfx(D_ALWAYS, 0, "%s: cannot tell the command the outcome: %s\n", what, s ? why.c_str() : "no settings");
}

int send(const char* address, const char* key, const Outcome& o, const DaemonSettings& s, string& why) {
    std::string host;
    int port = 0;
    if (!step_notice::parse_address(address, host, port)) {
        why = string::format("\"%s\" is not a host:port address", address ? address : "");
        return -1;
    }
    std::string cred;
    const std::string payload = payload_for(o.transaction, key);
    int fd = step_notice::connect_with_credential(address, host, port, payload, "the return data", s, cred, why);
    if (fd < 0) return -1;
    FileDesc conn(fd);
    QxStream st(&conn);
    st.encode();
    string c(cred.c_str()), m(o.message.c_str());
    int type = o.type, data_type = o.data_type, transaction = o.transaction, rc = o.rc;
    if (!(st.route(c) && st.route(type) && st.route(data_type) && st.route(transaction) && st.route(rc) &&
          st.route(m) && st.endofrecord(1))) {
        why = string::format("the return data could not be written to %s", address);
        return -1;
    }
    ::shutdown(fd, SHUT_WR);
    return 0;
}

}  // namespace return_data

ReturnDataListener::ReturnDataListener(const DaemonSettings& settings, int transaction, std::string key)
    : settings_(settings), transaction_(transaction), key_(std::move(key)) {
    fd_ = step_notice::listen_for_answers(port_, address_, why_);
}

ReturnDataListener::~ReturnDataListener() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReturnDataListener::wait(int timeout_ms, return_data::Outcome& out) {
    if (fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) continue;
        DeadlineFileDesc conn(c);
        conn.arm(settings_.auth_timeout_ms > 0 ? settings_.auth_timeout_ms : 5000);
        std::vector<unsigned char> data;
        unsigned char buf[1024];
        bool failed = false;
        while (data.size() <= return_data::kMaxBytes) {
            int r = conn.read(buf, sizeof buf);
            if (r < 0) failed = true;
            if (r <= 0) break;
            data.insert(data.end(), buf, buf + r);
        }
        ::shutdown(c, SHUT_RDWR);
        if (failed || data.size() > return_data::kMaxBytes) continue;
        const std::string peer = numeric_address(reinterpret_cast<const sockaddr*>(&from)).c_str();
        if (peer.empty() || settings_.machine_for_address(peer.c_str()) == nullptr) continue;
        MemoryFileDesc in(std::vector<uint8_t>(data.begin(), data.end()));
        QxStream s(&in);
        s.decode();
        string cred, message;
        return_data::Outcome o;
        if (!(s.route(cred) && s.route(o.type) && s.route(o.data_type) && s.route(o.transaction) && s.route(o.rc) &&
              s.route(message)) ||
            cred.length() > 4096)
            continue;
        MungeIdentity who;
        std::string err;
        if (!MungeCredential::decode(settings_.munge_socket.c_str(), cred.c_str(), who, err)) continue;
        if (who.payload != return_data::payload_for(transaction_, key_.c_str()) || !settings_.is_daemon_uid(who.uid))
            continue;
        if (o.transaction != transaction_) continue;
        o.message = message.c_str();
        out = o;
        return true;
    }
}
