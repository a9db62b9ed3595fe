// A descriptor over memory: reads from a given buffer, writes collect in another.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/FileDesc.h"

// For tests and fuzzing: the same record streams as on a socket, with the
// input handed in whole and delivered a few bytes at a time as the split
// settings say.
class MemoryFileDesc : public FileDesc {
public:
    MemoryFileDesc() = default;
    explicit MemoryFileDesc(std::vector<uint8_t> input) : in_(std::move(input)) {}

    void set_input(std::vector<uint8_t> input);
    // Adds bytes behind what is still to be read.
    void append_input(const std::vector<uint8_t>& more) { in_.insert(in_.end(), more.begin(), more.end()); }
    // The first read delivers at most `first` bytes (then reads are whole):
    // a message split at that byte offset.
    void set_split(unsigned first) { split_ = first; }
    // Every read delivers at most `n` bytes (0: no limit).
    void set_read_chunk(unsigned n) { chunk_ = n; }

    const std::vector<uint8_t>& output() const { return out_; }
    void clear_output() { out_.clear(); }

    int close() override { return 0; }
    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    int recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen) override;
    int send(const void* buf, unsigned len, int flags) override;
    int sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen) override;
    int64_t bytes_left() const override { return static_cast<int64_t>(in_.size() - pos_); }

private:
    std::vector<uint8_t> in_;
    size_t pos_ = 0;
    std::vector<uint8_t> out_;
    unsigned split_ = 0;
    bool split_used_ = false;
    unsigned chunk_ = 0;
};
