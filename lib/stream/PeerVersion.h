// The protocol version of the peer at the other end of this thread's connection.
#pragma once

constexpr int kNoPeerVersion = -1;
// The version this build speaks, and what a decoder assumes without a peer.
constexpr int kCurrentProtocolVersion = 212;

// Whatever knows a peer's last version (the machine model implements it; the
// read there takes the machine's "protocol lock").
class PeerVersionSource {
public:
    virtual ~PeerVersionSource() = default;
    virtual int lastKnownVersion() = 0;
};

// The version recorded for the calling thread's current connection, or
// kNoPeerVersion when the thread records no peer.
int current_peer_version();

// Records `source` (not owned; may be null) as the calling thread's peer for
// the scope's lifetime; nests.
class ScopedPeer {
public:
    explicit ScopedPeer(PeerVersionSource* source);
    ~ScopedPeer();
    ScopedPeer(const ScopedPeer&) = delete;
    ScopedPeer& operator=(const ScopedPeer&) = delete;

private:
    PeerVersionSource* previous_;
};

// A peer of a fixed version, for callers that know it (and tests).
class ScopedPeerVersion : private PeerVersionSource {
public:
    explicit ScopedPeerVersion(int version) : version_(version), scope_(this) {}
    int lastKnownVersion() override { return version_; }

private:
    int version_;
    ScopedPeer scope_;
};
