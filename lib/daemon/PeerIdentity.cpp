// Peer identities and the check of the user a request names.
#include "daemon/PeerIdentity.h"

#include "daemon/DaemonSettings.h"
#include "daemon/UserNameCache.h"
#include "job/Machine.h"
#include "log/Log.h"

namespace {
// Describes a connection's peer for log lines, keeps a per-thread pointer to the identity being
// served, and decides which user a request may name. ScopedPeerIdentity sets and restores that
// pointer and PeerIdentity::current() reads it; the identity is borrowed, so it must outlive the
// scope.
thread_local const PeerIdentity* t_identity = nullptr;
}

string PeerIdentity::describe() const {
    string d;
    if (uid != static_cast<uid_t>(-1)) {
        if (!user.empty()) d = string::format("user %s (uid %d)", user.c_str(), static_cast<int>(uid));
        else d = string::format("uid %d", static_cast<int>(uid));
    } else {
        d = "unauthenticated peer";
    }
    if (transport == Transport::Unix) {
        d += " on the Unix-domain socket";
        if (pid > 0) d += string::format(" (pid %d)", static_cast<int>(pid));
    } else {
        d += string::format(" at %s port %d", address.empty() ? "?" : address.c_str(), port);
    }
    if (machine != nullptr && !machine->name().empty()) {
        d += " on machine ";
        d += machine->name();
        if (!configured_machine) d += " (not configured)";
    }
    return d;
}

bool PeerIdentity::is_daemon(const DaemonSettings& s) const { return s.is_daemon_uid(uid); }

const PeerIdentity* PeerIdentity::current() { return t_identity; }

// Nested scopes must end in reverse order on the thread that opened them, since each one puts back
// the pointer it found.
ScopedPeerIdentity::ScopedPeerIdentity(const PeerIdentity* id) : previous_(t_identity) { t_identity = id; }

ScopedPeerIdentity::~ScopedPeerIdentity() { t_identity = previous_; }

string user_name_of(uid_t uid) { return string(UserNameCache::system().name_of(uid).c_str()); }

int check_request_user(const PeerIdentity& peer, const char* named_user, const DaemonSettings& s) {
    const char* named = named_user ? named_user : "";
    // A peer without a name must not reach the comparison: its empty user would equal a null or
    // empty named_user and be allowed.
    if (!peer.user.empty()) {
        if (peer.user == named) return 0;
        if (s.is_administrator(peer.user.c_str())) return 0;
    }
    dprintfx(D_ALWAYS, 0, "%s: request for user \"%s\" refused: %s may act only for itself.\n", dprintf_command(),
             named, peer.describe().c_str());
    return -1;
}
