// A connection whose reads and writes must finish by a deadline, armed for the opening and again for each record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "stream/FileDesc.h"

// Owns the socket. Every read and write waits at most until the deadline,
// whatever the peer trickles, so a peer sending one byte at a time cannot
// hold the connection past it. arm() sets a deadline `ms` from now; with
// per_record(ms) each record has `ms` from the first read or write of it,
// so the time a daemon spends between two records is not the peer's.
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
    // From now on a read never goes past the end of the record being read
    // (the record marks are followed), so a stream made afterwards on the
    // same connection finds the next record whole.
    void bound_reads_to_records() { bounded_ = true; }
    // Bytes already read from the socket by someone else (the first record,
    // read while the connection waited for a thread): reads give them first.
    void preload(std::string bytes) {
        preload_ = std::move(bytes);
        preload_at_ = 0;
    }
    // Bytes read since the last reset_bytes_read().
    int64_t bytes_read() const { return bytes_read_; }
    void reset_bytes_read() { bytes_read_ = 0; }

    // While writes are held they are kept and sent together at the next
    // read, at release_writes(), or once kHeldMax bytes are kept, so an
    // answer and the end mark behind it leave in one send.
    void hold_writes() { holding_ = true; }
    // Sends what was kept and stops holding; false when it could not be sent.
    bool release_writes();

    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    void record_boundary() override;

private:
    using Clock = std::chrono::steady_clock;
    // Waits for `events`; false once the deadline has passed (or on error).
    bool wait(short events);
    // Sends len bytes, waiting at most until the deadline.
    int send_all(const char* p, unsigned len);
    // Sends what holding kept; false when it could not be sent.
    bool send_held();
    // Follows the record marks in what a bounded read returned.
    void account(const void* buf, int n);

    Clock::time_point deadline_ = Clock::time_point::max();
    int record_ms_ = 0;
    bool expired_ = false;
    bool received_ = false;
    bool bounded_ = false;
    bool arm_pending_ = false;   // the next read or write starts a record's deadline
    unsigned char mark_[4] = {};
    unsigned mark_have_ = 0;    // bytes of the next fragment mark read so far
    uint32_t frag_left_ = 0;    // bytes of the current fragment still to come
    int64_t bytes_read_ = 0;
    static constexpr size_t kHeldMax = 64 * 1024;
    bool holding_ = false;
    std::string held_;
    std::string preload_;
    size_t preload_at_ = 0;
};
