// A connection whose reads and writes must finish by a deadline, armed for the opening and again for each record.
#pragma once

#include <chrono>

#include "stream/FileDesc.h"

// Owns the socket. Every read and write waits at most until the deadline,
// whatever the peer trickles, so a peer sending one byte at a time cannot
// hold the connection past it. arm() sets a deadline `ms` from now; with
// per_record(ms) every record boundary of the stream arms it again.
class DeadlineFileDesc : public FileDesc {
public:
    explicit DeadlineFileDesc(int fd) : FileDesc(fd) {}

    void arm(int ms);
    // From now on each record has `ms` (0: no deadline).
    void per_record(int ms);
    // Whether a read or write failed because the deadline passed.
    bool expired() const { return expired_; }
    // Whether the peer has sent a byte yet.
    bool received() const { return received_; }

    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    void record_boundary() override;

private:
    using Clock = std::chrono::steady_clock;
    // Waits for `events`; false once the deadline has passed (or on error).
    bool wait(short events);

    Clock::time_point deadline_ = Clock::time_point::max();
    int record_ms_ = 0;
    bool expired_ = false;
    bool received_ = false;
};
