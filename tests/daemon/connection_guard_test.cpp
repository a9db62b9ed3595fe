// Hostile connections against a toy daemon: deadlines, unauthenticated limits, flood logging, versions, descriptors.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DaemonTestUtil.h"
#include "daemon/RefusalLog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/TransactionNumbers.h"

using namespace daemon_test;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket bound to the loopback address `from`, not yet connected.
int bound_socket(const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind to " << from;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool connect_to(int fd, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// A TCP connection to the daemon from the loopback address `from`.
int connect_from(const char* from, int port) {
    int fd = bound_socket(from);
    if (fd >= 0 && !connect_to(fd, port)) {
        ADD_FAILURE() << "cannot connect from " << from;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the daemon closed `fd` within `ms` (end of input or a reset);
// the bytes that came before in `got`.
bool closed_within(int fd, int ms, size_t* got = nullptr) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
            if (left <= 0) return false;
            continue;
        }
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && got) *got += static_cast<size_t>(n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

class ConnectionGuard : public ToyDaemonTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("guard"));
        settings_.auth_timeout_ms = 300;
    }
    bool answers() {
        int answer = 0;
        return call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, &answer) && answer == 2;
    }
};

// A per-byte time-out let a peer hold a connection for ever with one byte
// now and then; the opening now has one deadline as a whole.
TEST_F(ConnectionGuard, OpeningsWithoutACredentialAreClosedAtTheDeadline) {
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    const std::string opening = request_bytes(kUserEcho, own_credential(kUserEcho), 1);
    struct Case {
        const char* name;
        size_t sent_at_once;   // bytes of the opening sent at once, the rest one every 50 ms
    };
    const Case kCases[] = {{"idle", 0}, {"slow from the first byte", 1}, {"slow after half the opening", 40}};
    std::vector<int> fds;
    for (const Case& c : kCases) {
        int fd = connect_from("127.0.0.1", daemon_->port());
        ASSERT_GE(fd, 0);
        if (c.sent_at_once > 0) {
            ASSERT_EQ(::send(fd, opening.data(), c.sent_at_once, MSG_NOSIGNAL), ssize_t(c.sent_at_once));
        }
        fds.push_back(fd);
    }
    const auto begun = Clock::now();
    size_t next = 1;
    std::vector<bool> closed(fds.size(), false);
    while (Clock::now() - begun < std::chrono::seconds(3)) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            if (kCases[i].sent_at_once > 0) {
                size_t at = kCases[i].sent_at_once + next;
                if (at < opening.size() - 8) (void)::send(fds[i], opening.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            closed[i] = closed_within(fds[i], 1);
        }
        ++next;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        EXPECT_TRUE(closed[i]);
        ::close(fds[i]);
    }
    EXPECT_NE(cap.text().find("no valid credential within 300 ms"), std::string::npos) << cap.text();
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 0; }, 2));
    EXPECT_TRUE(answers());
}

TEST_F(ConnectionGuard, AuthenticatedRecordsHaveADeadlineEachNotOnlyPerByte) {
    settings_.io_timeout_ms = 400;
    start();
    const std::string whole = request_bytes(kUserEcho, own_credential(kUserEcho), 1);
    int fd = connect_from("127.0.0.1", daemon_->port());
    ASSERT_GE(fd, 0);
    // Everything but the value at once, then its four bytes 200 ms apart:
    // each gap is well inside the time-out, the record is not.
    const size_t head = whole.size() - 4;
    ASSERT_EQ(::send(fd, whole.data(), head, MSG_NOSIGNAL), ssize_t(head));
    bool closed = false;
    for (size_t i = head; i < whole.size() && !closed; ++i) {
        closed = closed_within(fd, 200);
        if (!closed) (void)::send(fd, whole.data() + i, 1, MSG_NOSIGNAL);
    }
    if (!closed) closed = closed_within(fd, 1000);
    EXPECT_TRUE(closed) << "the record took longer than its deadline and still got an answer";
    ::close(fd);
    EXPECT_TRUE(answers());
}

// Limits: 3 per peer, 6 in all. Refusing the newest connection past a
// limit let peers holding connections open shut out everyone who came
// later: the newest is kept and the oldest of the peer with the most goes.
TEST_F(ConnectionGuard, UnauthenticatedConnectionsPastALimitEndTheOldestOfTheLargestPeer) {
    settings_.auth_timeout_ms = 3000;
    settings_.max_unauthenticated_per_peer = 3;
    settings_.max_unauthenticated = 6;
    settings_.max_unauthenticated_unix = 6;
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    struct Case {
        const char* name;
        const char* from;
        int closed;   // the connection (index in this table) that goes, or -1
    };
    const Case kCases[] = {
        {"first of a peer", "127.0.0.2", -1},
        {"second", "127.0.0.2", -1},
        {"third", "127.0.0.2", -1},
        {"fourth of the peer ends its first", "127.0.0.2", 0},
        {"another peer", "127.0.0.3", -1},
        {"another peer again", "127.0.0.3", -1},
        {"a third peer fills the set", "127.0.0.4", -1},
        {"past the set ends the oldest of the peer with the most", "127.0.0.4", 1},
    };
    std::vector<int> held;
    std::vector<bool> gone;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from(c.from, daemon_->port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        gone.push_back(false);
        EXPECT_FALSE(closed_within(fd, 200)) << "the newest connection was closed";
        for (size_t i = 0; i + 1 < held.size(); ++i) {
            if (gone[i]) continue;
            const bool expected = static_cast<int>(i) == c.closed;
            gone[i] = closed_within(held[i], expected ? 1000 : 1);
            EXPECT_EQ(gone[i], expected) << "connection " << i;
        }
    }
    EXPECT_EQ(daemon_->unauthenticatedConnections(), 6);
    const std::string text = cap.text();
    EXPECT_NE(text.find("Limit reached: too many connections from 127.0.0.2 await their credential (3)"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Limit reached: too many connections await their credential on the TCP ports (6)"),
              std::string::npos) << text;
    // A full set takes nothing from the Unix-domain socket's, nor from a
    // client that sends its opening at once.
    int answer = 0;
    EXPECT_TRUE(call(connect_unix(daemon_->unix_path()), kUserEcho, own_credential(kUserEcho), 1, &answer));
    EXPECT_EQ(answer, 2);
    EXPECT_TRUE(answers());
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 0; }, 2));
}

constexpr int kRecordedEcho = 63;
std::mutex g_servers_mu;
std::set<long> g_servers;   // kernel thread ids, which are not reused at once

int recorded_echo(QxStream& stream, Machine* peer, void* arg) {
    {
        std::lock_guard<std::mutex> g(g_servers_mu);
        g_servers.insert(static_cast<long>(::syscall(SYS_gettid)));
    }
    return CommandDriver<AddOne>::run(stream, peer, arg);
}

// A thread per connection made connection bursts a storm of thread starts:
// one connection after another is served by the same few threads, and
// connections held open at once each still get a thread of their own.
TEST_F(ConnectionGuard, ConnectionsAreServedByThreadsThatStay) {
    settings_.auth_timeout_ms = 3000;
    start();
    daemon_->commandTable().set(kRecordedEcho, "RecordedEcho", recorded_echo, CommandAccess::User);
    for (int i = 0; i < 40; ++i) {
        int answer = 0;
        ASSERT_TRUE(call(connect_tcp(daemon_->port()), kRecordedEcho, own_credential(kRecordedEcho), i, &answer));
        EXPECT_EQ(answer, i + 1);
    }
    {
        std::lock_guard<std::mutex> g(g_servers_mu);
        EXPECT_LE(g_servers.size(), 3u);
    }
    // Five openings held at once wait without a thread, and a user is
    // still answered beside them.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) held.push_back(connect_from("127.0.0.5", daemon_->port()));
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 5; }, 2));
    EXPECT_TRUE(answers());
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return daemon_->activeConnections() == 0; }, 2));
}

// Openings that are idle, trickle, or stall after their credential held a
// connection thread each until their deadline: with two threads and a long
// deadline a user waited seconds behind a handful of them.
TEST_F(ConnectionGuard, StalledOpeningsHoldNoThreadAndAUserIsAnsweredBesideThem) {
    settings_.auth_timeout_ms = 1500;
    settings_.connection_threads = 2;
    settings_.connection_threads_floor = 0;
    start();
    const std::string opening = request_bytes(kUserEcho, own_credential(kUserEcho), 1);
    struct Case {
        const char* name;
        size_t sent;   // bytes of the record sent
    };
    const Case kCases[] = {{"idle", 0}, {"one byte", 1}, {"stalled after its credential", opening.size() - 4}};
    std::vector<int> fds;
    for (const Case& c : kCases) {
        for (int i = 0; i < 10; ++i) {
            int fd = connect_from("127.0.0.6", daemon_->port());
            ASSERT_GE(fd, 0);
            if (c.sent > 0) {
                ASSERT_EQ(::send(fd, opening.data(), c.sent, MSG_NOSIGNAL), ssize_t(c.sent));
            }
            fds.push_back(fd);
        }
    }
    ASSERT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 30; }, 2));
    EXPECT_EQ(daemon_->connectionThreads(), 0);
    // Far inside the deadline: an answer only if no stalled opening holds a thread.
    for (int i = 0; i < 4; ++i) {
        int fd = connect_tcp(daemon_->port());
        ASSERT_GE(fd, 0);
        net::set_io_timeout(fd, 500);
        int answer = 0;
        EXPECT_TRUE(call(fd, kUserEcho, own_credential(kUserEcho), i, &answer)) << "call " << i;
        EXPECT_EQ(answer, i + 1);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(kCases[i / 10].name);
        EXPECT_TRUE(closed_within(fds[i], 3000));
        ::close(fds[i]);
    }
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 0; }, 2));
}

constexpr int kHeldEcho = 64;
std::mutex g_held_mu;
std::condition_variable g_held_cv;
int g_held_now = 0;
bool g_held_open = false;

int held_echo(QxStream& stream, Machine* peer, void* arg) {
    {
        std::unique_lock<std::mutex> g(g_held_mu);
        ++g_held_now;
        g_held_cv.notify_all();
        g_held_cv.wait_for(g, std::chrono::seconds(10), [] { return g_held_open; });
        --g_held_now;
    }
    return CommandDriver<AddOne>::run(stream, peer, arg);
}

// One user could take every connection thread with transactions that
// stall; a user has a share of its own, and the cluster's daemons (here the
// daemon user) count apart from the users.
TEST_F(ConnectionGuard, OneUsersConnectionsAreBoundedAndTheDaemonsCountApart) {
    if (nobody_credential(kHeldEcho).empty()) GTEST_SKIP() << "needs root to make another user's credential";
    settings_.max_connections_per_user = 2;
    start();
    daemon_->commandTable().set(kHeldEcho, "HeldEcho", held_echo, CommandAccess::User);
    {
        std::lock_guard<std::mutex> g(g_held_mu);
        g_held_open = false;
    }
    ScopedLogCapture cap(D_ALWAYS, 0);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = connect_tcp(daemon_->port());
        const std::string bytes = request_bytes(kHeldEcho, nobody_credential(kHeldEcho), i);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        held.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(g_held_mu);
        return g_held_now == 2;
    }, 5));
    struct Case {
        const char* name;
        bool nobody;
        bool answered;
    };
    const Case kCases[] = {{"the user past its share", true, false}, {"a daemon", false, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int answer = 0;
        const std::string cred = c.nobody ? nobody_credential(kUserEcho) : own_credential(kUserEcho);
        EXPECT_EQ(call(connect_tcp(daemon_->port()), kUserEcho, cred, 5, &answer), c.answered);
    }
    EXPECT_NE(cap.text().find("too many connections are being served"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Limit reached: too many connections are being served for nobody (uid 65534, 2)"),
              std::string::npos) << cap.text();
    {
        std::lock_guard<std::mutex> g(g_held_mu);
        g_held_open = true;
        g_held_cv.notify_all();
    }
    for (int fd : held) {
        FileDesc conn(fd);
        QxStream s(&conn);
        s.decode();
        int answer = 0;
        EXPECT_TRUE(s.route(answer));
    }
    int answer = 0;
    EXPECT_TRUE(eventually([&] { return call(connect_tcp(daemon_->port()), kUserEcho, nobody_credential(kUserEcho),
                                             1, &answer); }, 3))
        << "the share is given back";
}

// A session stays open between its transactions, so a user holding many
// could keep threads; only the cluster's daemons open one.
TEST_F(ConnectionGuard, OnlyADaemonOpensASession) {
    if (nobody_credential(kTransactionSession).empty()) GTEST_SKIP() << "needs root to make another user's credential";
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    int fd = connect_tcp(daemon_->port());
    const std::string bytes = request_bytes(kTransactionSession, nobody_credential(kTransactionSession), kUserEcho);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    size_t got = 0;
    EXPECT_TRUE(closed_within(fd, 2000, &got));
    EXPECT_EQ(got, 0u);
    ::close(fd);
    EXPECT_NE(cap.text().find("a daemon transaction without a daemon's credential"), std::string::npos) << cap.text();
}

TEST_F(ConnectionGuard, APeerOfAnotherProtocolVersionIsRefusedAtTheHeader) {
    start();
    struct Case {
        const char* name;
        int version;
        bool answered;
    };
    const Case kCases[] = {
        {"too old", TransactionHeader::kOldestVersion - 1, false},
        {"newer than this side", kCurrentProtocolVersion + 1, false},
        {"negative", -1, false},
        {"the oldest spoken", TransactionHeader::kOldestVersion, true},
        {"the current one", kCurrentProtocolVersion, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_ALWAYS, 0);
        int fd = connect_from("127.0.0.1", daemon_->port());
        ASSERT_GE(fd, 0);
        std::string bytes = request_bytes(kUserEcho, own_credential(kUserEcho), 1, c.version);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        size_t got = 0;
        EXPECT_TRUE(closed_within(fd, 2000, &got));
        EXPECT_EQ(got > 0, c.answered);
        std::string log = cap.text();
        const std::string why = "protocol version " + std::to_string(c.version) + " is outside the versions";
        if (c.answered) {
            EXPECT_EQ(log.find("Refused"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(why), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
        ::close(fd);
    }
}

// A peer that only checks the port answers is no intruder: its silent close
// is not logged as a refusal, where a broken opening still is.
TEST_F(ConnectionGuard, ASilentCloseIsNoRefusalAndABrokenOpeningIs) {
    start();
    struct Case {
        const char* name;
        std::string sent;
        bool refused;
    };
    const Case kCases[] = {
        {"closed at once", "", false},
        {"bytes that are no opening", std::string(16, '\x7f'), true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_ALWAYS, 0);
        int fd = connect_from("127.0.0.1", daemon_->port());
        ASSERT_GE(fd, 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
        }
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_within(fd, 2000));
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return daemon_->activeConnections() == 0; }, 2));
        const std::string log = cap.text();
        EXPECT_EQ(log.find("no readable connection opening") != std::string::npos, c.refused) << log;
        if (!c.refused) {
            EXPECT_EQ(log.find("Refused"), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(answers());
}

// The opening of a connection the daemon cannot take for want of
// descriptors is taken and closed, not left hanging; serving goes on after.
TEST_F(ConnectionGuard, RunningOutOfDescriptorsShedsTheWaitingConnection) {
    settings_.auth_timeout_ms = 5000;   // a connection accepted at all is not closed in time
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    // The undefined-behaviour checker reads /proc on its first look at a
    // type; a line written now spares it that when no descriptor is left.
    dprintfx(D_ALWAYS, 0, "descriptors run out next\n");
    const std::string cred = own_credential(kUserEcho);
    int client = bound_socket("127.0.0.1");
    ASSERT_GE(client, 0);
    // Every descriptor is taken before the connection is made, so that the
    // listener meets it with none left.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) low.rlim_cur = static_cast<rlim_t>(fd + 1);
    std::vector<int> fillers;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const bool connected = connect_to(client, daemon_->port());
    const bool shed = closed_within(client, 3000);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ::close(client);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(shed) << cap.text();
    // Logged once the connection is closed.
    EXPECT_TRUE(eventually([&] { return cap.text().find("no descriptor is left") != std::string::npos; }, 2))
        << cap.text();
    int answer = 0;
    EXPECT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, cred, 4, &answer));
    EXPECT_EQ(answer, 5);
}

// Each peer's first refusals are logged as they come, then one line says a
// flood began, then one line per interval counts the rest.
TEST(RefusalLog, AFloodIsLoggedOncePerIntervalWithItsPeer) {
    RefusalLog log(std::chrono::seconds(1), 3);
    ScopedLogCapture cap(D_ALWAYS, 0);
    for (int i = 0; i < 50; ++i) log.refuse("10.0.0.9", "Refused a connection from 10.0.0.9: no valid credential\n");
    log.refuse("10.0.0.8", "Refused a connection from 10.0.0.8: bad\n");
    std::string text = cap.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    EXPECT_NE(text.find("Connection flood from 10.0.0.9"), std::string::npos) << text;
    cap.clear();
    log.flush();
    EXPECT_EQ(cap.text(), "") << "the interval is not over";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.flush();
    text = cap.text();
    EXPECT_NE(text.find("Connection flood from 10.0.0.9: 46 more connections refused in 1 seconds"), std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
