// Listening and connecting sockets.
#include "daemon/NetSockets.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace net {

namespace {

// Builds the one-line reason callers hand back, such as "bind: Address already in use". The errno
// value is passed in, so it is read before a later close can overwrite it.
std::string err_text(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// Shared last step of the TCP and Unix-domain listeners. On -1 the descriptor is still open and
// the caller must close it.
int bind_listen(int fd, const sockaddr* a, socklen_t len, int backlog, std::string& error) {
    if (::bind(fd, a, len) != 0) {
        error = err_text("bind", errno);
        return -1;
    }
    if (::listen(fd, backlog) != 0) {
        error = err_text("listen", errno);
        return -1;
    }
    return 0;
}

// Longest sleep between two looks at the give-up flag, so raising it ends a waiting connect within
// about 100 ms even when the time-out is far longer or there is none.
constexpr int kGiveUpSliceMs = 100;

// Milliseconds left until `end`, 0 once it has passed.
int ms_left(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative time-out as no limit. Part milliseconds are
    // cut off: 0.6 ms left gives 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Finishes a non-blocking connect within the time-out and makes the
// descriptor blocking again; gives up once `give_up` is raised.
int finish_connect(int fd, const sockaddr* a, socklen_t len, int timeout_ms, std::string& error,
                   const std::atomic<bool>* give_up = nullptr) {
    // The flags are kept so that blocking mode can be put back once connected. After a failure the
    // descriptor stays non-blocking, which does no harm because both callers close it.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, a, len);
    // EINPROGRESS means the connect goes on in the background and is waited for below; any other
    // error is final.
    if (rc != 0 && errno != EINPROGRESS) {
        error = err_text("connect", errno);
        return -1;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        // A fixed end point, so that slices and interrupted polls do not stretch the total wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int n;
        for (;;) {
            // A timeout_ms of 0 or less waits without limit. With 250 and a give-up flag, the
            // waits are about 100, 100 and 50 ms, with a look at the flag after each.
            int wait_ms = timeout_ms > 0 ? ms_left(end) : -1;
            // In slices while it may be given up.
            if (give_up != nullptr && (wait_ms < 0 || wait_ms > kGiveUpSliceMs)) wait_ms = kGiveUpSliceMs;
            n = ::poll(&p, 1, wait_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n != 0) break;
            if (give_up != nullptr && give_up->load()) {
                error = "connect: given up";
                return -1;
            }
            // An empty poll may only be the end of a slice; it counts as a time-out once the whole
            // period is used up.
            if (timeout_ms > 0 && ms_left(end) == 0) break;
        }
        if (n == 0) {
            error = "connect: timed out";
            return -1;
        }
        // A socket turns writable when its connect fails as well as when it succeeds, so poll
        // alone proves nothing; SO_ERROR holds the outcome.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
            error = err_text("connect", n < 0 ? errno : soerr);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return 0;
}

// The address of a Unix-domain socket at `path`; false, with the reason,
// for a path that cannot be one.
bool unix_address(const char* path, sockaddr_un& a, std::string& error) {
    // A length equal to the size of sun_path is refused too, since the closing null byte needs a
    // place.
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof a.sun_path) {
        error = "bad Unix-domain socket path";
        return false;
    }
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the terminator comes from the caller
    // having zeroed the structure.
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return true;
}

// A numeric IPv4 or IPv6 address with `port` in `out`; false when `text` is neither.
bool numeric_sockaddr(const std::string& text, int port, sockaddr_storage& out, socklen_t& len) {
    out = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    len = 0;
    return false;
}

int unix_socket(std::string& error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error = err_text("socket", errno);
    return fd;
}

}  // namespace

// Goes from the socket through its options and bind to listen, then asks which port was given.
// Each failure after the socket exists closes it, so -1 leaves nothing open.
int listen_tcp(int port, int backlog, int& bound_port, std::string& error, const std::string& address) {
    sockaddr_storage own{};
    socklen_t own_len = 0;
    // A filled own_len marks from here on that one address was asked for; 0 means every address.
    if (!address.empty() && !numeric_sockaddr(address, port, own, own_len)) {
        error = "not a numeric address: " + address;
        return -1;
    }
    int fd = ::socket(own_len > 0 ? own.ss_family : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // True only for an IPv6 socket meant for every address. IPv4 is the fallback when such a
    // socket cannot be created, not when its bind fails.
    bool v6 = fd >= 0 && own_len == 0;
    if (fd < 0 && own_len == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = err_text("socket", errno);
        return -1;
    }
    // Address reuse has to be set before bind; it lets a restarted daemon take its port while
    // connections of the previous run linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Records go out whole at their end, and a small one after another (an
    // answer, then a session's end mark) must not wait for the peer's
    // delayed acknowledgement; accepted connections inherit it.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (own_len > 0) {
        rc = bind_listen(fd, reinterpret_cast<sockaddr*>(&own), own_len, backlog, error);
    } else if (v6) {
        // Switches IPv6-only off whatever the system default, so one socket also takes IPv4
        // clients, which then appear as mapped addresses like ::ffff:192.0.2.1.
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = bind_listen(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, backlog, error);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind_listen(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, backlog, error);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // Asked of the kernel because with port 0 it chose the port itself. The family of the answer
    // tells which structure holds it.
    sockaddr_storage got{};
    socklen_t gl = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
    bound_port = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    return fd;
}

// The mode is set by chmod after the bind because the umask cuts the mode bind gives the file, and
// on Linux connecting needs write permission on it.
int listen_unix(const char* path, int backlog, std::string& error) {
    sockaddr_un a{};
    if (!unix_address(path, a, error)) return -1;
    // A socket file left by an earlier run goes; any other file stays and fails the bind.
    struct stat st;
    // bind fails on a path that exists, even when nobody listens there. lstat does not follow
    // links, so a symbolic link to a socket is left alone.
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
    int fd = unix_socket(error);
    if (fd < 0) return -1;
    if (bind_listen(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, backlog, error) != 0) {
        ::close(fd);
        return -1;
    }
    ::chmod(path, 0666);
    return fd;
}

int connect_tcp(const char* host, int port, int timeout_ms, std::string& error, const std::string& source,
                const std::atomic<bool>* give_up) {
    // Unlike for listening, port 0 has no meaning here and is refused.
    if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) {
        error = "no address or port to connect to";
        return -1;
    }
    // Parsed once up front only to reject a bad source before the name is looked up; the loop
    // parses it again for each socket.
    sockaddr_storage probe{};
    socklen_t probe_len = 0;
    if (!source.empty() && !numeric_sockaddr(source, 0, probe, probe_len)) {
        error = "not a numeric address: " + source;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming the socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    int g = ::getaddrinfo(host, service, &hints, &res);
    if (g != 0) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(g);
        return -1;
    }
    int fd = -1;
    // Addresses are tried in the resolver's order, each with a new socket and a time-out starting
    // anew. An earlier failure leaves its text in `error` even when a later address connects, so
    // callers must go by the returned descriptor.
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = err_text("socket", errno);
            continue;
        }
        // The source has port 0, so the kernel picks the local port and only the address is fixed.
        sockaddr_storage own{};
        socklen_t own_len = 0;
        if (!source.empty() && numeric_sockaddr(source, 0, own, own_len)) {
            // A name of both families may resolve to one the source is not of.
            if (own.ss_family != a->ai_family) {
                ::close(fd);
                fd = -1;
                error = "no address of " + std::string(host) + " in the family of " + source;
                continue;
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&own), own_len) != 0) {
                error = err_text("bind", errno);
                ::close(fd);
                fd = -1;
                continue;
            }
        }
        if (finish_connect(fd, a->ai_addr, a->ai_addrlen, timeout_ms, error, give_up) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    // Still -1 when no address could be connected; `error` then holds the reason of the last one
    // tried.
    return fd;
}

int connect_unix(const char* path, int timeout_ms, std::string& error) {
    sockaddr_un a{};
    if (!unix_address(path, a, error)) return -1;
    int fd = unix_socket(error);
    if (fd < 0) return -1;
    if (finish_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_ms, error) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. With 0 both
// parts are 0, which the socket options take as no time-out.
void set_io_timeout(int fd, int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace net
