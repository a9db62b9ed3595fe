// What the daemon framework needs of the configuration: ports, users, machines, the credential service.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "job/Machine.h"
#include "util/String.h"

class ClusterConfig;
class MasterConfig;

// A machine the configuration names, with the numeric addresses its
// connections come from: those known without a lookup (numeric aliases,
// or given directly) and the names (its own, its aliases) that are resolved
// only when a connection's address must be matched.
struct ConfiguredMachine {
    string name;
    std::vector<string> addresses;
    std::vector<string> lookup_names = {};
};

// Filled from the loaded configuration (from_config) or directly (tests, a
// one-machine cluster). The process's settings are installed as a whole and
// read through current(): a reader keeps the settings it took while a
// reconfiguration installs new ones.
struct DaemonSettings {
    // This machine's configured name; connections over loopback and over
    // the Unix-domain socket come from it. From a configuration: the machine
    // whose name or alias is the host's name, else one whose name resolves
    // to a loopback address, else the host's name.
    string local_machine;
    std::vector<ConfiguredMachine> machines;
    std::vector<string> central_managers;
    // The user the daemons run as; its credentials and root's are daemons'.
    string daemon_user = "quorx";
    uid_t daemon_uid = static_cast<uid_t>(-1);   // -1: looked up by name
    std::vector<string> administrators;
    string comm_dir = "/tmp";
    // BIND_ADDRESS: the numeric address the daemons listen on and connect
    // from (several clusters on one host each take their own 127/8 address,
    // so their peers tell them apart); empty: every address.
    string bind_address;
    int ports[kDaemonKinds] = {9616, 9605, 9611, 9614, 9612, 9619, 9620};
    // The credential service's socket; empty: the library's default.
    string munge_socket;
    // Only configured machines may send anything at all.
    bool machine_authenticate = false;
    int connect_timeout_ms = 10000;
    int io_timeout_ms = 60000;
    int retry_interval_ms = 5000;
    // Users' authenticated connections served at once, and of them one
    // user's; the cluster's daemons' connections count apart, up to
    // max_connections of their own.
    int max_connections = 256;
    int max_connections_per_user = 32;
    // A connection's first record (its credential, its request) must be in
    // within this time; until then it waits without a thread, in a set of
    // its own (TCP, or the Unix-domain socket) bounded in total and per
    // peer (address, or uid on the Unix-domain socket): past a bound the
    // oldest of the peer with the most goes.
    int auth_timeout_ms = 2000;
    // Each later record of a user's connection, from the first read or
    // write of it (the cluster's daemons have io_timeout_ms): a user who
    // stalls within a transaction gives its thread back soon.
    int record_timeout_ms = 5000;
    int max_unauthenticated = 512;
    int max_unauthenticated_unix = 256;
    int max_unauthenticated_per_peer = 64;
    // The threads that serve connections: at most connection_threads at
    // once (accepted connections past them wait, in arrival order, and an
    // idle session gives its thread up to them); one idle for thread_idle_ms
    // ends unless only connection_threads_floor are left. Outbound queues'
    // threads end after the same idle time; at most queue_threads of them
    // run at once (and no more to one peer than it has sessions).
    int connection_threads = 64;
    int connection_threads_floor = 4;
    int thread_idle_ms = 2000;
    int queue_threads = 64;

    // From the cluster's keywords and machine stanzas (names and aliases
    // kept for a later lookup: nothing is resolved unless the local machine
    // can be told no other way), the daemon user from the master file when
    // given. The credential socket: QUORX_MUNGE_SOCKET from the
    // environment, else the configuration's MUNGE_SOCKET.
    static DaemonSettings from_config(const ClusterConfig& cfg, const MasterConfig* master = nullptr);

    int port(DaemonKind d) const;
    const ConfiguredMachine* find(const char* name) const;
    bool is_configured(const char* name) const { return find(name) != nullptr; }
    // The configured machine a connection from `addr` comes from: loopback
    // (127.0.0.0/8, ::1) is the local machine, unless the daemons bind to
    // their own address and a machine is named by the peer's address or lists
    // it as an alias; otherwise the machine that
    // lists the address, resolving the machines' names only now and only
    // until one matches (each name once per process). Null when none matches.
    const ConfiguredMachine* machine_for_address(const sockaddr* addr) const;
    const ConfiguredMachine* machine_for_address(const char* numeric) const;
    bool is_administrator(const char* user) const;
    // Root, or the daemon user.
    bool is_daemon_uid(uid_t uid) const;

    // The process's settings; defaults until something is installed.
    static std::shared_ptr<const DaemonSettings> current();
    static void install(const DaemonSettings& s);
};

// The numeric text of an address ("10.1.2.3", "::1"); an IPv4 address
// mapped into IPv6 reads as IPv4. Empty for other families.
string numeric_address(const sockaddr* addr);
bool is_loopback_address(const char* numeric);
// Every numeric address a host name resolves to (none when it does not).
std::vector<string> resolve_host(const char* host);
// The lookup resolve_host uses (tests count or stall lookups); null puts
// the system's back. Returns the one it replaced.
using HostAddressResolver = std::vector<string> (*)(const char* host);
HostAddressResolver set_host_address_resolver(HostAddressResolver resolver);

// The Unix socket on which the daemon `kind` (schedd or startd) standing for
// `machine` listens on this host: "<comm dir>/schedd.<machine>" and the like.
std::string local_daemon_socket(const std::string& comm_dir, DaemonKind kind, const std::string& machine);
// Routes `m`'s traffic for `kind` through the socket of `machine` when one
// exists on this host (a daemon of this host stands for it); true when it does.
bool use_local_daemon_socket(Machine* m, DaemonKind kind, const std::string& comm_dir, const std::string& machine);
