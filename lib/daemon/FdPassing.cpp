// Descriptor passing with SCM_RIGHTS.
#include "daemon/FdPassing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int FdPassing::send(int sock, int fd, const char data[2]) {
    char bytes[2] = {data[0], data[1]};
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof bytes)) return 0;
    if (n >= 0) errno = EIO;
    return -1;
}

int FdPassing::receive(int sock, int* fd, char data[2]) {
    char bytes[2] = {0, 0};
    iovec iov{bytes, sizeof bytes};
    // Room for a few descriptors, so a peer that sends more is seen and cleaned up.
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    int got = -1;
    int extra = 0;
    if (n >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                if (got < 0) {
                    got = f;
                } else {
                    ::close(f);
                    ++extra;
                }
            }
        }
    }
    bool ok = n == static_cast<ssize_t>(sizeof bytes) && got >= 0 && extra == 0 && (msg.msg_flags & MSG_CTRUNC) == 0;
    if (!ok) {
        if (got >= 0) ::close(got);
        if (n >= 0) errno = EPROTO;
        return -1;
    }
    *fd = got;
    data[0] = bytes[0];
    data[1] = bytes[1];
    return 0;
}
