// Who is at the other end of a connection, as the connection (never the peer's data) shows it.
#pragma once

#include <sys/types.h>

#include "util/String.h"

class Machine;
struct DaemonSettings;

// Built by the framework for each accepted connection from the decoded
// credential, the socket's own peer data and the configuration; valid for
// the connection's lifetime. The transaction's argument points at it, and
// current() gives it to code that has no transaction at hand.
struct PeerIdentity {
    enum class Transport { Tcp, Unix };

    Transport transport = Transport::Tcp;
    string address;            // numeric peer address; empty for a Unix-domain peer
    int port = 0;
    uid_t uid = static_cast<uid_t>(-1);   // from the credential
    gid_t gid = static_cast<gid_t>(-1);
    string user;               // the uid's name on this machine; empty when it has none
    pid_t pid = 0;             // Unix-domain peers: the peer process
    Machine* machine = nullptr;   // the peer machine, borrowed for the connection
    bool configured_machine = false;

    // "user alice (uid 1000) at 127.0.0.1 port 40312 on machine node1";
    // what is not known yet is left out.
    string describe() const;
    bool is_daemon(const DaemonSettings& s) const;

    // The identity of the connection this thread serves; null elsewhere.
    static const PeerIdentity* current();
};

// Makes `id` the calling thread's current identity for the scope; nests.
class ScopedPeerIdentity {
public:
    explicit ScopedPeerIdentity(const PeerIdentity* id);
    ~ScopedPeerIdentity();
    ScopedPeerIdentity(const ScopedPeerIdentity&) = delete;
    ScopedPeerIdentity& operator=(const ScopedPeerIdentity&) = delete;

private:
    const PeerIdentity* previous_;
};

// May a request from `peer` name `named_user` as the user it acts for?
// Only for the credential's own user, unless that user is an administrator.
// 0 when allowed; -1 when refused (logged with the peer). A peer whose uid
// has no name here may name nobody.
int check_request_user(const PeerIdentity& peer, const char* named_user, const DaemonSettings& s);

// The name of a uid on this machine; empty when it has none.
string user_name_of(uid_t uid);
