// Reads and writes bounded by a deadline instead of a time-out per byte.
#include "daemon/DeadlineFileDesc.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

void DeadlineFileDesc::arm(int ms) {
    deadline_ = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

void DeadlineFileDesc::per_record(int ms) {
    record_ms_ = ms;
    arm(ms);
}

void DeadlineFileDesc::record_boundary() {
    if (record_ms_ > 0) arm(record_ms_);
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

int DeadlineFileDesc::read(void* buf, unsigned len) {
    if (fd() < 0) return -1;
    for (;;) {
        if (!wait(POLLIN)) return -1;
        ssize_t n = ::recv(fd(), buf, len, MSG_DONTWAIT);
        if (n > 0) received_ = true;
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

int DeadlineFileDesc::write(const void* buf, unsigned len) {
    if (fd() < 0) return -1;
    const char* p = static_cast<const char*>(buf);
    unsigned left = len;
    while (left > 0) {
        if (!wait(POLLOUT)) return -1;
        ssize_t n = ::send(fd(), p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        p += n;
        left -= static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}
