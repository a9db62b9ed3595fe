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
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DaemonTestUtil.h"
#include "daemon/RefusalLog.h"
#include "log/Log.h"
#include "log/Printer.h"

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

// The bytes of one whole transaction record as a client sends it.
std::string record_bytes(int number, const std::string& credential, int value, int version = kCurrentProtocolVersion) {
    FileDesc *a = nullptr, *b = nullptr;
    EXPECT_TRUE(FileDesc::socketpair(a, b));
    {
        QxStream s(a);
        s.encode();
        TransactionHeader h;
        h.number = number;
        h.credential = credential;
        h.protocol.version = version;
        EXPECT_TRUE(h.route(s) && s.route(value) && s.endofrecord(TRUE));
    }
    ::shutdown(a->fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (int n; (n = b->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    delete a;
    delete b;
    return out;
}

class ConnectionGuard : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-guard-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        settings_.local_machine = "toyhost";
        settings_.machines = {{"toyhost", {}}};
        settings_.munge_socket = PrivateMunge::get().socket().c_str();
        settings_.daemon_uid = ::geteuid();
        settings_.io_timeout_ms = 5000;
        settings_.auth_timeout_ms = 300;
    }
    void TearDown() override {
        daemon_.reset();
        Machine::clear_registry();
        if (!dir_.empty()) run_command("rm -rf '" + dir_ + "'");
    }
    void start() {
        daemon_ = std::make_unique<ToyDaemon>(dir_ + "/toy.socket");
        daemon_->applySettings(settings_);
        ASSERT_TRUE(daemon_->run());
    }
    bool answers() {
        int answer = 0;
        return call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, &answer) && answer == 2;
    }

    std::string dir_;
    DaemonSettings settings_;
    std::unique_ptr<ToyDaemon> daemon_;
};

// A per-byte time-out let a peer hold a connection for ever with one byte
// now and then; the opening now has one deadline as a whole.
TEST_F(ConnectionGuard, OpeningsWithoutACredentialAreClosedAtTheDeadline) {
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    const std::string opening = record_bytes(kUserEcho, own_credential(kUserEcho), 1);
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
    const std::string whole = record_bytes(kUserEcho, own_credential(kUserEcho), 1);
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

// Limits: 3 per peer, 6 in all. Daemons and users from another address
// still get through while one peer floods.
TEST_F(ConnectionGuard, UnauthenticatedConnectionsHaveLimitsOfTheirOwn) {
    settings_.auth_timeout_ms = 3000;
    settings_.max_unauthenticated_per_peer = 3;
    settings_.max_unauthenticated = 6;
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    struct Case {
        const char* name;
        const char* from;
        bool admitted;
    };
    const Case kCases[] = {
        {"first of a peer", "127.0.0.2", true},   {"second", "127.0.0.2", true},
        {"third", "127.0.0.2", true},             {"fourth of the peer", "127.0.0.2", false},
        {"another peer", "127.0.0.3", true},      {"another peer again", "127.0.0.3", true},
    };
    std::vector<int> held;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from(c.from, daemon_->port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(closed_within(fd, 300), !c.admitted);
        held.push_back(fd);
    }
    EXPECT_NE(cap.text().find("too many connections from this peer await their credential"), std::string::npos);
    EXPECT_EQ(daemon_->unauthenticatedConnections(), 5);
    EXPECT_TRUE(answers()) << "the sixth slot is a user's";
    int a = connect_from("127.0.0.4", daemon_->port());
    int b = connect_from("127.0.0.4", daemon_->port());
    EXPECT_FALSE(closed_within(a, 300));
    EXPECT_TRUE(closed_within(b, 300)) << "no slot is left in all";
    EXPECT_NE(cap.text().find("too many connections await their credential"), std::string::npos) << cap.text();
    for (int fd : held) ::close(fd);
    ::close(a);
    ::close(b);
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 0; }, 2));
    EXPECT_TRUE(answers());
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
    // Five openings held at once: each one waits on its own thread, and a
    // user is still answered beside them.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) held.push_back(connect_from("127.0.0.5", daemon_->port()));
    EXPECT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 5; }, 2));
    EXPECT_TRUE(answers());
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return daemon_->activeConnections() == 0; }, 2));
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
        std::string bytes = record_bytes(kUserEcho, own_credential(kUserEcho), 1, c.version);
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
