// File descriptors under the record streams.
#include "stream/FileDesc.h"

#include <unistd.h>

#include <cerrno>

// Puts the system calls on one descriptor behind methods that repeat a call interrupted by a
// signal. They share fd_: release and close set it to -1, after which the transfer methods answer
// -1 without a system call and another close does nothing. The destructor relies on this when the
// descriptor was already closed or handed over. A read or a single send may move fewer bytes than
// asked, while write loops until all are out.
FileDesc::~FileDesc() { close(); }

int FileDesc::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int rc = own_ ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
}

int FileDesc::read(void* buf, unsigned len) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int FileDesc::write(const void* buf, unsigned len) {
    if (fd_ < 0) return -1;
    const char* p = static_cast<const char*>(buf);
    unsigned left = len;
    bool socket = true;
    while (left > 0) {
        // send comes first because MSG_NOSIGNAL suppresses SIGPIPE. For a pipe or file it fails
        // with ENOTSOCK before moving a byte, so the loop carries on with plain write from the
        // same position.
        ssize_t n = socket ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (socket && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            return -1;
        }
        // A short write continues where it stopped: if 4 of 10 bytes went out, p moves on by 4 and
        // left becomes 6.
        p += n;
        left -= static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int FileDesc::recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buf, len, flags, from, fromlen);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int FileDesc::send(const void* buf, unsigned len, int flags) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::send(fd_, buf, len, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int FileDesc::sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::sendto(fd_, buf, len, flags | MSG_NOSIGNAL, to, tolen);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

bool FileDesc::socketpair(FileDesc*& a, FileDesc*& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    a = new FileDesc(sv[0]);
    b = new FileDesc(sv[1]);
    return true;
}
