// Port reservation: distinct, outside the ephemeral range, never a port in use, never shared with another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "daemon/NetSockets.h"
#include "support/Ports.h"

namespace {

TEST(Ports, DistinctFreeAndOutsideTheEphemeralRange) {
    const auto [first, last] = qxtest::port_range();
    int lo = 0, hi = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = hi = 0;
        std::fclose(f);
    }
    std::set<int> seen;
    for (int k = 0; k < 200; ++k) {
        const int port = qxtest::reserve_port();
        ASSERT_GE(port, first);
        ASSERT_LE(port, last);
        if (last - first >= 1000 && lo > 0) {
            EXPECT_TRUE(port < lo || port > hi) << port;
        }
        EXPECT_TRUE(seen.insert(port).second) << "port " << port << " given twice";
        // The daemon can bind what it was given.
        std::string err;
        int bound = 0;
        int fd = net::listen_tcp(port, 1, bound, err);
        ASSERT_GE(fd, 0) << err;
        ::close(fd);
    }
}

// Two processes drawing at once, as parallel tests do, never share a port.
TEST(Ports, TwoProcessesNeverShareAPort) {
    constexpr int kEach = 300;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        for (int k = 0; k < kEach; ++k) {
            int port = qxtest::reserve_port();
            if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        }
        ::sleep(1);  // hold them while the parent draws its own
        _exit(0);
    }
    ::close(fds[1]);
    std::set<int> mine;
    for (int k = 0; k < kEach; ++k) mine.insert(qxtest::reserve_port());
    std::set<int> theirs;
    int port;
    while (::read(fds[0], &port, sizeof port) == sizeof port) theirs.insert(port);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(theirs.size(), static_cast<size_t>(kEach));
    for (int p : theirs) EXPECT_EQ(mine.count(p), 0u) << "port " << p << " in both processes";
}

}  // namespace
