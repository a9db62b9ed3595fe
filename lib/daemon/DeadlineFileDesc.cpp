// Reads and writes bounded by a deadline instead of a time-out per byte.
#include "daemon/DeadlineFileDesc.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void DeadlineFileDesc::arm(int ms) {
    arm_pending_ = false;
    deadline_ = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

void DeadlineFileDesc::per_record(int ms) {
    record_ms_ = ms;
    arm(ms);
}

void DeadlineFileDesc::record_boundary() {
    if (record_ms_ > 0) {
        deadline_ = Clock::time_point::max();
        arm_pending_ = true;
    }
}

bool DeadlineFileDesc::wait(short events) {
    for (;;) {
        int timeout = -1;
        if (deadline_ != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                expired_ = true;
                return false;
            }
            timeout = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd p{fd(), events, 0};
        int n = ::poll(&p, 1, timeout);
        if (n > 0) return true;   // readiness, or an error the next call reports
        if (n < 0 && errno != EINTR) return false;
    }
}

void DeadlineFileDesc::account(const void* buf, int n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    if (frag_left_ > 0) {
        frag_left_ -= static_cast<uint32_t>(n);
        return;
    }
    for (int i = 0; i < n && mark_have_ < 4; ++i) mark_[mark_have_++] = p[i];
    if (mark_have_ < 4) return;
    mark_have_ = 0;
    frag_left_ = ((uint32_t(mark_[0]) << 24) | (uint32_t(mark_[1]) << 16) | (uint32_t(mark_[2]) << 8) | mark_[3]) &
                 0x7fffffffu;
}

// The call is tried first and waited for only when it would block: one
// system call for what has already arrived.
int DeadlineFileDesc::read(void* buf, unsigned len) {
    if (fd() < 0) return -1;
    // What the peer is to answer may be among the kept writes.
    if (!held_.empty() && !send_held()) return -1;
    if (arm_pending_) arm(record_ms_);
    if (bounded_) {
        const unsigned room = frag_left_ > 0 ? frag_left_ : 4 - mark_have_;
        if (len > room) len = room;
    }
    if (preload_at_ < preload_.size()) {
        const size_t n = std::min<size_t>(len, preload_.size() - preload_at_);
        std::memcpy(buf, preload_.data() + preload_at_, n);
        preload_at_ += n;
        if (preload_at_ == preload_.size()) {
            preload_.clear();
            preload_at_ = 0;
        }
        received_ = true;
        bytes_read_ += static_cast<int64_t>(n);
        if (bounded_) account(buf, static_cast<int>(n));
        return static_cast<int>(n);
    }
    for (;;) {
        if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
            expired_ = true;
            return -1;
        }
        ssize_t n = ::recv(fd(), buf, len, MSG_DONTWAIT);
        if (n >= 0) {
            if (n > 0) received_ = true;
            bytes_read_ += n;
            if (bounded_ && n > 0) account(buf, static_cast<int>(n));
            return static_cast<int>(n);
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (errno != EINTR && !wait(POLLIN)) return -1;
    }
}

int DeadlineFileDesc::write(const void* buf, unsigned len) {
    if (fd() < 0) return -1;
    if (arm_pending_) arm(record_ms_);
    if (holding_) {
        held_.append(static_cast<const char*>(buf), len);
        if (held_.size() >= kHeldMax && !send_held()) return -1;
        return static_cast<int>(len);
    }
    return send_all(static_cast<const char*>(buf), len);
}

bool DeadlineFileDesc::release_writes() {
    holding_ = false;
    return fd() >= 0 && send_held();
}

bool DeadlineFileDesc::send_held() {
    if (held_.empty()) return true;
    // The records held have ended: what is sent now has a deadline of its own.
    if (arm_pending_) arm(record_ms_);
    std::string out;
    out.swap(held_);
    return send_all(out.data(), static_cast<unsigned>(out.size())) >= 0;
}

int DeadlineFileDesc::send_all(const char* p, unsigned len) {
    unsigned left = len;
    while (left > 0) {
        if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
            expired_ = true;
            return -1;
        }
        ssize_t n = ::send(fd(), p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
            return -1;
        }
        p += n;
        left -= static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}
