// Per-thread record of the current peer.
#include "stream/PeerVersion.h"

namespace {
// A per-thread pointer names the current peer, and each scope restores the one it replaced,
// innermost first.
thread_local PeerVersionSource* t_peer = nullptr;
}

int current_peer_version() { return t_peer ? t_peer->lastKnownVersion() : kNoPeerVersion; }

ScopedPeer::ScopedPeer(PeerVersionSource* source) : previous_(t_peer) { t_peer = source; }

ScopedPeer::~ScopedPeer() { t_peer = previous_; }
