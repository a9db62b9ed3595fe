// OutboundCalls: the connections the schedd opens to its peers itself, cut when it stops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "stream/FileDesc.h"

// A transaction the schedd sends on a connection of its own (an end owed to
// another cluster's schedd, a job's copy, a move, a reservation request)
// blocks in its connect, reads and writes for as long as their time-outs; a
// peer that took the connection and then stopped would hold the schedd's
// stop as long. stop() cuts every connection under way and refuses new
// ones: each such call fails at once as if the peer were not reached, and
// what it was to tell is still owed (the ledger's words stay in the spool).
//
// Lock: mu_ guards fds_; a leaf. A descriptor leaves fds_ before it is
// closed, so stop() never cuts a number that went to another file meanwhile.
class OutboundCalls {
public:
    // One connection, closed by the destructor.
    class Call {
    public:
        explicit Call(OutboundCalls& calls) : calls_(calls) {}
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // Connects to `host`:`port` (from `source` when given) within
        // `connect_ms` and gives reads and writes `io_ms` each; false with
        // `error` when it cannot, or once the schedd stops.
        bool open(const char* host, int port, int connect_ms, int io_ms, std::string& error,
                  const std::string& source = "");
        // Valid after a successful open().
        FileDesc& conn() { return *conn_; }

    private:
        OutboundCalls& calls_;
        std::unique_ptr<FileDesc> conn_;
    };

    OutboundCalls() = default;
    OutboundCalls(const OutboundCalls&) = delete;
    OutboundCalls& operator=(const OutboundCalls&) = delete;

    // Cuts the connections under way; every later open() fails. Once.
    void stop();
    // Whether the schedd stops: another wait that its stop waits for looks here too.
    bool stopping() const { return stop_.load(); }

private:
    std::mutex mu_;
    std::set<int> fds_;   // the connections of the calls under way
    std::atomic<bool> stop_{false};
};
