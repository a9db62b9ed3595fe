// Port reservation by an abstract Unix socket per port: the kernel releases it when the process ends, leaving no file behind.
#include "support/Ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {
namespace {

std::mutex reservations_lock;
std::vector<int> reservations;  // kept open for the life of the process

// Claims `port` among every process on this host; the descriptor is the claim.
int claim(int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "quorix-test-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // leading NUL: abstract namespace
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds the way the daemons do (dual stack, SO_REUSEADDR): a listener or any
// other live socket on the port makes this fail; a TIME-WAIT one does not,
// and does not stop the daemon either.
bool tcp_free(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc == 0;
}

}  // namespace

std::pair<int, int> port_range() {
    int lo = 32768, hi = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(in >> lo >> hi) || lo > hi) lo = 32768, hi = 60999;
    // The larger gap beside the ephemeral range, above the ports services use.
    constexpr int kFloor = 10000, kTop = 65535;
    const int below = lo - kFloor, above = kTop - hi;
    if (below >= above && below >= 1000) return {kFloor, lo - 1};
    if (above >= 1000) return {hi + 1, kTop};
    return {1024, kTop};  // no room outside it: take what is free
}

int reserve_port() {
    const auto [first, last] = port_range();
    const int span = last - first + 1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Spread processes over the range so they rarely probe the same ports.
    unsigned start = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec);
    std::lock_guard<std::mutex> hold(reservations_lock);
    for (int k = 0; k < span; ++k) {
        const int port = first + static_cast<int>((start + static_cast<unsigned>(k)) % static_cast<unsigned>(span));
        int fd = claim(port);
        if (fd < 0) continue;
        if (!tcp_free(port)) {
            ::close(fd);
            continue;
        }
        reservations.push_back(fd);
        return port;
    }
    return 0;
}

}  // namespace qxtest
