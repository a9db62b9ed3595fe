// Memory-backed descriptor.
#include "stream/MemoryFileDesc.h"

#include <algorithm>
#include <cstring>

// Serves reads from one buffer by moving a position forward and appends writes to another; the
// datagram calls forward to the same two paths.
void MemoryFileDesc::set_input(std::vector<uint8_t> input) {
    in_ = std::move(input);
    pos_ = 0;
    split_used_ = false;
}

int MemoryFileDesc::read(void* buf, unsigned len) {
    size_t n = std::min<size_t>(len, in_.size() - pos_);
    if (!split_used_ && split_ > 0) {
        // The split is spent by the first read even when the chunk limit cuts it shorter: with
        // split 3, chunk 2 and ample input, a first read of 10 delivers 2 bytes.
        n = std::min<size_t>(n, split_);
        split_used_ = true;
    }
    if (chunk_ > 0) n = std::min<size_t>(n, chunk_);
    if (n > 0) memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
}

int MemoryFileDesc::write(const void* buf, unsigned len) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    out_.insert(out_.end(), p, p + len);
    return static_cast<int>(len);
}

int MemoryFileDesc::recvfrom(void* buf, unsigned len, int, sockaddr*, socklen_t* fromlen) {
    if (fromlen) *fromlen = 0;
    return read(buf, len);
}

int MemoryFileDesc::send(const void* buf, unsigned len, int) { return write(buf, len); }

int MemoryFileDesc::sendto(const void* buf, unsigned len, int, const sockaddr*, socklen_t) {
    return write(buf, len);
}
