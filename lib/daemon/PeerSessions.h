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
// The sender side keeps its idle sessions here, by peer endpoint. A session
// idle for longer than kReuseMs is closed instead of reused, and the
// receiver ends one idle for kReceiverIdleMs, several times longer, so a
// sender never writes into a session its receiver has just ended.
class PeerSessions {
public:
    static constexpr int kReuseMs = 1000;
    static constexpr int kReceiverIdleMs = 10000;
    static constexpr int kKeptPerPeer = 4;

    // An idle session to `peer` that is still open; null when there is none.
    static std::unique_ptr<DeadlineFileDesc> take(const std::string& peer);
    // Keeps `conn` for the next transaction to `peer`.
    static void give(const std::string& peer, std::unique_ptr<DeadlineFileDesc> conn);
    // Closes every kept session (a test's or a stopping daemon's clean-up).
    static void close_all();

    // The end mark of transaction `number`: the session number, `number`,
    // and 1 when the receiver reads a next transaction. Reads or writes in
    // the stream's direction and ends the record it writes.
    [[nodiscard]] static bool route_end(QxStream& s, int& number, int& more);
};
