// Socket set-up of the framework: listening and connecting over TCP and Unix-domain sockets.
#pragma once

#include <atomic>
#include <string>

// Each returns a descriptor (close-on-exec) or -1 with `error` set.
namespace net {

// Listens on every address at `port` (0: a free port), IPv6 and IPv4 where
// the host has both; on `address` alone when one is given (numeric). `bound_port` receives the port listened on.
int listen_tcp(int port, int backlog, int& bound_port, std::string& error, const std::string& address = "");
// Listens at `path`, replacing a stale socket file; any local user may
// connect (the credential decides what they may do).
int listen_unix(const char* path, int backlog, std::string& error);
// Connects within `timeout_ms` to the first address of `host` that answers.
// With a `source` address (numeric) the socket is bound to it first, so the
// peer sees the connection come from there. It gives up soon after
// `give_up` is raised.
int connect_tcp(const char* host, int port, int timeout_ms, std::string& error, const std::string& source = "",
                const std::atomic<bool>* give_up = nullptr);
int connect_unix(const char* path, int timeout_ms, std::string& error);
// Send and receive time-outs of a connected socket (0: none).
void set_io_timeout(int fd, int timeout_ms);

}  // namespace net
