// Passing a descriptor with two data bytes over a Unix-domain socket pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "daemon/FdPassing.h"

namespace {

// Checks FdPassing over a connected AF_UNIX stream pair. One test sends a pipe's write end with
// two data bytes and then writes through the descriptor that arrives; the other feeds receive()
// four kinds of input it must refuse. Pair owns both socket ends and closes whichever is not -1,
// so a test that closes an end early has to store -1 there.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(FdPassing, TheReceivedDescriptorReachesTheSameFile) {
    Pair sock;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const char data[2] = {'Q', 7};
    ASSERT_EQ(FdPassing::send(sock.fd[0], pipe_fds[1], data), 0);
    ::close(pipe_fds[1]);   // the receiver's copy keeps the pipe open

    int got = -1;
    char back[2] = {0, 0};
    ASSERT_EQ(FdPassing::receive(sock.fd[1], &got, back), 0);
    EXPECT_EQ(back[0], 'Q');
    EXPECT_EQ(back[1], 7);
    EXPECT_NE(::fcntl(got, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(got, "hi", 2), 2);
    ::close(got);
    // Four zero bytes, so the two that are read stay NUL-terminated for the string comparison.
    char buf[4] = {};
    EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "hi");
    ::close(pipe_fds[0]);
}

TEST(FdPassing, RefusesMessagesWithoutExactlyOneDescriptor) {
    struct Case {
        const char* name;
        int descriptors;   // sent with the two bytes
        int bytes;         // data bytes sent
        bool close_first;  // the sender closes instead
    };
    const Case kCases[] = {
        {"two bytes without a descriptor", 0, 2, false},
        {"two descriptors", 2, 2, false},
        {"one byte only", 1, 1, false},
        {"the peer closed", 0, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Pair sock;
        // Real descriptors to attach, two because the largest case sends two. This process closes
        // its own copies at the end of the pass.
        int extra[2] = {::dup(0), ::dup(0)};
        if (c.close_first) {
            ::close(sock.fd[0]);
            // Keeps Pair's destructor from closing the same number twice, which by then could
            // belong to another file.
            sock.fd[0] = -1;
        } else {
            char bytes[2] = {'a', 'b'};
            iovec iov{bytes, static_cast<size_t>(c.bytes)};
            alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (c.descriptors > 0) {
                msg.msg_control = control;
                // CMSG_SPACE counts the trailing padding as well, while cmsg_len below takes
                // CMSG_LEN, which ends with the last descriptor.
                msg.msg_controllen = CMSG_SPACE(c.descriptors * sizeof(int));
                cmsghdr* h = CMSG_FIRSTHDR(&msg);
                h->cmsg_level = SOL_SOCKET;
                h->cmsg_type = SCM_RIGHTS;
                h->cmsg_len = CMSG_LEN(c.descriptors * sizeof(int));
                std::memcpy(CMSG_DATA(h), extra, c.descriptors * sizeof(int));
            }
            // The shutdown after this gives the one-byte case an end of stream, so a receiver that
            // waits for the second byte cannot block.
            ASSERT_EQ(::sendmsg(sock.fd[0], &msg, 0), c.bytes);
            ::shutdown(sock.fd[0], SHUT_WR);
        }
        int got = -1;
        char back[2];
        EXPECT_EQ(FdPassing::receive(sock.fd[1], &got, back), -1);
        EXPECT_EQ(got, -1);
        ::close(extra[0]);
        ::close(extra[1]);
    }
}

}  // namespace
