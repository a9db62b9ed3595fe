// OutboundCalls: the schedd's own connections to its peers, registered while in use and cut by its stop.
#include "schedd/OutboundCalls.h"

#include <sys/socket.h>

#include "daemon/NetSockets.h"

namespace {
const char* const kStopping = "this schedd is stopping";
}  // namespace

OutboundCalls::Call::~Call() {
    if (!conn_) return;
    {
        std::lock_guard<std::mutex> g(calls_.mu_);
        calls_.fds_.erase(conn_->fd());
    }
    conn_.reset();
}

bool OutboundCalls::Call::open(const char* host, int port, int connect_ms, int io_ms, std::string& error,
                               const std::string& source) {
    if (calls_.stopping()) {
        error = kStopping;
        return false;
    }
    const int fd = net::connect_tcp(host, port, connect_ms, error, source, &calls_.stop_);
    if (fd < 0) {
        if (calls_.stopping()) error = kStopping;
        return false;
    }
    net::set_io_timeout(fd, io_ms);
    auto conn = std::make_unique<FileDesc>(fd);
    std::lock_guard<std::mutex> g(calls_.mu_);
    // A stop that came during the connect has not seen it.
    if (calls_.stopping()) {
        error = kStopping;
        return false;
    }
    calls_.fds_.insert(fd);
    conn_ = std::move(conn);
    return true;
}

void OutboundCalls::stop() {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}
