// The bounded pool of connection threads of a toy daemon: waiting in arrival order, idle threads ending.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestUtil.h"

using namespace daemon_test;

namespace {

// Handlers that hold their thread until the test hands out a ticket, in
// the order they began.
constexpr int kHeld = 66;
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int> g_began;
int g_tickets = 0;
int g_running = 0;
int g_most_running = 0;

class Held : public InboundTransAction {
public:
    Held(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v)) {
            status = 0;
            return;
        }
        {
            std::unique_lock<std::mutex> g(g_mu);
            g_began.push_back(v);
            g_most_running = std::max(g_most_running, ++g_running);
            g_cv.notify_all();
            g_cv.wait(g, [] { return g_tickets > 0; });
            --g_tickets;
            --g_running;
        }
        stream->encode();
        int r = v + 1;
        status = stream->route(r) && stream->endofrecord(TRUE);
    }
};

// Two records each way: the handler thinks `pause_ms` before it answers
// the first, then reads the second.
constexpr int kTwoRecords = 67;
int g_pause_ms = 0;
class TwoRecords : public InboundTransAction {
public:
    TwoRecords(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        int v = 0;
        status = 0;
        if (!stream->route(v) || !stream->skiprecord()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
        stream->encode();
        int r = v + 1;
        if (!stream->route(r) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        int w = 0;
        if (!stream->route(w) || !stream->skiprecord()) return;
        stream->encode();
        r = w + 1;
        status = stream->route(r) && stream->endofrecord(TRUE);
    }
};

class ConnectionPool : public ToyDaemonTest {
protected:
    static constexpr int kBound = 4;
    static constexpr int kFloor = 1;
    static constexpr int kRecordMs = 400;
    bool user_peer_ = false;

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("pool"));
        settings_.auth_timeout_ms = 3000;
        settings_.connection_threads = kBound;
        settings_.connection_threads_floor = kFloor;
        settings_.thread_idle_ms = 200;
        settings_.io_timeout_ms = 60000;
        settings_.record_timeout_ms = kRecordMs;
        // The test's credentials must be a user's, not the cluster's daemons' (root's are always theirs).
        if (user_peer_) settings_.daemon_uid = ::geteuid() + 1;
        ASSERT_NO_FATAL_FAILURE(start());
        daemon_->commandTable().set(kHeld, "Held", CommandDriver<Held>::run, CommandAccess::User);
        daemon_->commandTable().set(kTwoRecords, "TwoRecords", CommandDriver<TwoRecords>::run, CommandAccess::User);
        std::lock_guard<std::mutex> g(g_mu);
        g_began.clear();
        g_tickets = g_running = g_most_running = 0;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_tickets = 1 << 20;   // nothing stays held
            g_cv.notify_all();
        }
        ToyDaemonTest::TearDown();
    }
    size_t began() {
        std::lock_guard<std::mutex> g(g_mu);
        return g_began.size();
    }
    void hand_out_ticket() {
        std::lock_guard<std::mutex> g(g_mu);
        ++g_tickets;
        g_cv.notify_all();
    }
};

// A thread per connection, kept for good, grew a busy negotiator to more
// than a thousand threads: connections past the bound now wait their turn
// and are all answered, in the order they came, and the threads of the
// burst end once idle, down to the floor.
TEST_F(ConnectionPool, ConnectionsPastTheBoundWaitTheirTurnAndIdleThreadsEnd) {
    constexpr int kConnections = 3 * kBound;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        int fd = connect_tcp(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string bytes = request_bytes(kHeld, own_credential(kHeld), i);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        fds.push_back(fd);
        // Each one served or queued before the next is made, so the order they came in is known: an
        // opening read at accept goes to the pool at once, one that comes in later through the reader.
        ASSERT_TRUE(eventually([&] {
            return i < kBound ? began() == static_cast<size_t>(i + 1)
                              : daemon_->connectionsWaitingForThread() == i - kBound + 1;
        }, 5)) << "connection " << i;
    }
    EXPECT_EQ(daemon_->activeConnections(), kConnections);
    // (An earlier test's daemon may still be ending its threads.)
    EXPECT_TRUE(eventually([&] { return threads_named("connection") == kBound; }, 2)) << threads_named("connection");
    EXPECT_EQ(daemon_->connectionThreads(), kBound);

    // One ticket at a time: each frees a thread for the next one waiting.
    for (int i = 0; i < kConnections; ++i) {
        hand_out_ticket();
        const size_t want = std::min<size_t>(kConnections, kBound + i + 1);
        ASSERT_TRUE(eventually([&] { return began() == want; }, 5)) << "after ticket " << i;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_most_running, kBound);
        const std::vector<int> waited(g_began.begin() + kBound, g_began.end());
        std::vector<int> in_order;
        for (int i = kBound; i < kConnections; ++i) in_order.push_back(i);
        EXPECT_EQ(waited, in_order) << "the connections that waited are served in arrival order";
    }
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        FileDesc conn(fds[i]);
        QxStream s(&conn);
        s.decode();
        int answer = 0;
        EXPECT_TRUE(s.route(answer));
        EXPECT_EQ(answer, i + 1);
    }
    EXPECT_TRUE(eventually([&] { return threads_named("connection") == kFloor; }, 10))
        << threads_named("connection") << " connection threads are left";
    EXPECT_EQ(daemon_->connectionThreads(), kFloor);
    // The floor waits asleep; past its idle time it spun on an expired deadline.
    for (int look = 0; look < 5; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings_.thread_idle_ms));
        EXPECT_EQ(threads_named("connection", true), 0) << "look " << look;
    }

    // The floor serves the next connection; a new burst starts threads again.
    int answer = 0;
    ASSERT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 7, &answer));
    EXPECT_EQ(answer, 8);
}

// Connections held open before their first record took a connection
// thread each, so a few idle peers stopped every user: they wait without a
// thread, still counted as unauthenticated, and one that gives up while it
// waits leaves nothing taken.
TEST_F(ConnectionPool, ConnectionsWaitingForTheirOpeningHoldNoThread) {
    std::vector<int> held;
    for (int i = 0; i < 2 * kBound; ++i) {
        int fd = connect_tcp(daemon_->port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return daemon_->unauthenticatedConnections() == 2 * kBound; }, 5));
    EXPECT_EQ(daemon_->connectionThreads(), 0);
    // Every thread busy with a held transaction: a new opening still waits, and its peer is answered once one frees.
    std::vector<int> busy;
    for (int i = 0; i < kBound; ++i) {
        int fd = connect_tcp(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string bytes = request_bytes(kHeld, own_credential(kHeld), i);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        busy.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return began() == static_cast<size_t>(kBound); }, 5));
    EXPECT_EQ(daemon_->unauthenticatedConnections(), 2 * kBound);
    for (int i = 0; i < kBound; ++i) hand_out_ticket();
    int answer = 0;
    ASSERT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, &answer));
    EXPECT_EQ(answer, 2);
    for (int fd : held) ::close(fd);
    for (int fd : busy) ::close(fd);
    EXPECT_TRUE(eventually([&] { return daemon_->activeConnections() == 0; }, 10));
    EXPECT_EQ(daemon_->unauthenticatedConnections(), 0);
}

// A user's connection that stalled after its first record held a
// connection thread for the 60 s I/O timeout, so a few such users emptied
// the pool: each later record has the short record deadline, counted from
// its first byte, so the daemon's own thinking between records is not held
// against the peer.
class UserConnections : public ConnectionPool {
protected:
    UserConnections() { user_peer_ = true; }
    void SetUp() override {
        ConnectionPool::SetUp();
        if (::geteuid() == 0 && nobody_credential(kTwoRecords).empty())
            GTEST_SKIP() << "run as root, the test needs a credential of nobody";
    }
    // A fresh one each time: a credential is good once.
    static std::string credential() {
        return ::geteuid() == 0 ? nobody_credential(kTwoRecords) : own_credential(kTwoRecords);
    }
};

TEST_F(UserConnections, AUserStalledWithinATransactionGivesItsThreadBackSoon) {
    g_pause_ms = 3 * kRecordMs;
    std::vector<int> stalled;
    for (int i = 0; i < kBound; ++i) {
        int fd = connect_tcp(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string bytes = request_bytes(kTwoRecords, credential(), i);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        stalled.push_back(fd);
    }
    // Every thread answers after its pause, then waits for a second record that never comes.
    ASSERT_TRUE(eventually([&] { return daemon_->activeConnections() == kBound; }, 5));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return daemon_->activeConnections() == 0; }, 10))
        << "the stalled connections still hold their threads";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    // A peer that sends its second record at once is answered in whole, the pause notwithstanding.
    int fd = connect_tcp(daemon_->port());
    ASSERT_GE(fd, 0);
    FileDesc conn(fd);
    QxStream s(&conn);
    s.encode();
    TransactionHeader h;
    h.number = kTwoRecords;
    h.credential = credential();
    int v = 10;
    ASSERT_TRUE(h.route(s) && s.route(v) && s.endofrecord(TRUE));
    s.decode();
    int a = 0;
    ASSERT_TRUE(s.route(a) && s.skiprecord());
    EXPECT_EQ(a, 11);
    s.encode();
    v = 20;
    ASSERT_TRUE(s.route(v) && s.endofrecord(TRUE));
    s.decode();
    ASSERT_TRUE(s.route(a));
    EXPECT_EQ(a, 21);
    for (int f : stalled) ::close(f);
}

}  // namespace
