// Listener descriptions.
#include "daemon/ListenInfo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "stream/FileDesc.h"
#include "util/CString.h"

ListenInfo::~ListenInfo() {
    stop();
    delete socket_;
}

void ListenInfo::close() {
    std::lock_guard<std::mutex> g(mu_);
    if (socket_ != nullptr) socket_->close();
}

void ListenInfo::set_socket(FileDesc* s) {
    FileDesc* old;
    {
        std::lock_guard<std::mutex> g(mu_);
        old = socket_;
        socket_ = s;
    }
    delete old;
}

int ListenInfo::fd() const {
    std::lock_guard<std::mutex> g(mu_);
    return socket_ ? socket_->fd() : -1;
}

void ListenInfo::loop_started() {
    std::lock_guard<std::mutex> g(mu_);
    looping_ = true;
}

void ListenInfo::loop_ended() {
    std::lock_guard<std::mutex> g(mu_);
    looping_ = false;
    cv_.notify_all();
}

void ListenInfo::stop() {
    int expected = 0;
    if (!state.compare_exchange_strong(expected, 2)) return;
    {
        std::unique_lock<std::mutex> g(mu_);
        if (socket_ != nullptr && socket_->fd() >= 0) ::shutdown(socket_->fd(), SHUT_RDWR);
        cv_.wait(g, [&] { return !looping_; });
    }
    close();
}

InetListenInfo::~InetListenInfo() { std::free(service_); }

const string& InetListenInfo::identity() {
    if (identity_.empty()) identity_ += string::format("port %d", port);
    return identity_;
}

void InetListenInfo::set_service(const char* name) {
    std::free(service_);
    service_ = name ? strdupx(name) : nullptr;
}

const string& UnixListenInfo::identity() {
    if (identity_.empty()) identity_ += string::format("path %s", path.c_str());
    return identity_;
}

void UnixListenInfo::close() {
    const bool had = fd() >= 0;
    ListenInfo::close();
    if (had && !path.empty()) ::unlink(path.c_str());
}
