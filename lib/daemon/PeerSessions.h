// Authenticated connections kept open between a daemon's transactions to the same peer daemon.
#pragma once

#include <memory>
#include <string>

#include "daemon/DeadlineFileDesc.h"

class QxStream;

// A session is a connection opened with one credential (for
// kTransactionSession) that then carries many transactions in turn, each
// opened by the seven protocol words and its number; after each one the
// receiver writes the end mark, and the sender sends the next only once it
// has read it (docs/wire.md, "Sessions").
//
// The sender side keeps its sessions here, by peer endpoint, at most
// kMaxPerPeer to one peer: a queue that finds them all in use waits for one
// (up to kWaitMs), so a burst of queues to one peer shares a few sessions
// instead of opening a connection each past the peer's limits. Past the
// wait one more is opened, but never more than kBurstPerPeer in all: a
// thousand queues waiting at once would otherwise open a thousand
// connections together, and the peer refuses most of them. A session
// idle for longer than kReuseMs is closed instead of reused, and the
// receiver ends one idle for kReceiverIdleMs, several times longer, so a
// sender never writes into a session its receiver has just ended.
class PeerSessions {
public:
    static constexpr int kReuseMs = 1000;
    static constexpr int kReceiverIdleMs = 10000;
    static constexpr int kMaxPerPeer = 8;
    static constexpr int kWaitMs = 5000;
    static constexpr int kBurstPerPeer = 12;

    // One session's use by a sender: an idle session to reuse (conn set) or
    // leave to open a new one (conn null). Give it back with release().
    struct Lease {
        std::string peer;
        std::unique_ptr<DeadlineFileDesc> conn;
        bool counted = false;
    };
    static Lease acquire(const std::string& peer);
    // Ends the use: with keep, the session waits for the next transaction to
    // its peer; otherwise it is closed.
    static void release(Lease& lease, bool keep);
    // Closes every idle session (a test's clean-up).
    static void close_all();

    // The end mark of transaction `number`: the session number, `number`,
    // and 1 when the receiver reads a next transaction. Reads or writes in
    // the stream's direction and ends the record it writes.
    [[nodiscard]] static bool route_end(QxStream& s, int& number, int& more);
};
