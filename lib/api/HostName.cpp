// Host-name resolution for the commands.
#include "api/HostName.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace {

// Turns host names into full names through a replaceable resolver that the whole process shares.
// adjustHostName calls the resolver, local_host_name passes gethostname's answer through it, and
// get_domain cuts the domain from that result. The pointer is atomic, so it can be exchanged while
// other threads resolve names.
bool system_resolver(const char* name, string& full) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = res->ai_canonname && res->ai_canonname[0];
    if (ok) full = res->ai_canonname;
    freeaddrinfo(res);
    return ok;
}

std::atomic<HostResolver> g_resolver{system_resolver};

}  // namespace

HostResolver set_host_resolver(HostResolver resolver) {
    return g_resolver.exchange(resolver ? resolver : system_resolver);
}

void adjustHostName(string& name) {
    name.strip();
    if (name.empty()) return;
    string full;
    if (g_resolver.load()(name.c_str(), full) && !full.empty()) name = full;
}

string local_host_name() {
    char buf[HOST_NAME_MAX + 1];
    if (gethostname(buf, sizeof buf) != 0) return string();
    // gethostname may leave a name that was cut without its terminator.
    buf[sizeof buf - 1] = '\0';
    string name(buf);
    adjustHostName(name);
    return name;
}

void get_domain(char* buf, int limit) {
    if (buf == nullptr || limit <= 0) return;
    buf[0] = '\0';
    const string full = local_host_name();
    const char* dot = std::strchr(full.c_str(), '.');
    if (dot == nullptr) return;
    // strncpy adds no terminator when it cuts, so the next line does: limit 4 turns "example.com"
    // into "exa".
    std::strncpy(buf, dot + 1, static_cast<size_t>(limit) - 1);
    buf[limit - 1] = '\0';
}
