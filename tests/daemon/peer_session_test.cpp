// Sessions: a daemon's outbound transactions carried in turn on one authenticated connection per peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DaemonTestUtil.h"
#include "daemon/DeadlineFileDesc.h"
#include "daemon/NetMachineQueue.h"
#include "daemon/NetProcess.h"
#include "daemon/PeerIdentity.h"
#include "daemon/PeerSessions.h"
#include "daemon/QueueTurns.h"
#include "stream/PipelinedRequest.h"
#include "support/Ports.h"

using namespace daemon_test;

namespace {

constexpr int kCounted = 64;   // a daemon transaction the server counts

std::mutex g_mu;
std::vector<int> g_values;       // as the server received them
std::set<ino_t> g_connections;   // the socket of each transaction (inodes are not reused at once)

void note_connection(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    std::lock_guard<std::mutex> g(g_mu);
    g_connections.insert(st.st_ino);
}

// Records the value and its connection, then answers it plus one.
class Counted : public InboundTransAction {
public:
    Counted(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v)) {
            status = 0;
            return;
        }
        note_connection(stream->get_fd());
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_values.push_back(v);
        }
        stream->encode();
        int r = v + 1;
        status = stream->route(r) && stream->endofrecord(TRUE);
    }
};

// Sends `value` under `number` and keeps the answer (-1 when none came).
class ValueOut : public OutboundTransAction {
public:
    ValueOut(int number, int value, std::promise<int>* done)
        : OutboundTransAction(number, 1), value_(value), done_(done) {}
    ~ValueOut() override { done_->set_value(got_); }
    void do_command() override {
        int v = value_;
        if (!stream->route(v) || !stream->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        stream->decode();
        int a = 0;
        status = stream->route(a);
        if (status) got_ = a;
    }
    int reInit(int failures) override { return failures < 3; }

protected:
    int value() const { return value_; }
    void set_got(int a) { got_ = a; }

private:
    int value_;
    std::promise<int>* done_;
    int got_ = -1;
};

constexpr int kLater = 65;   // answered later when the session allows it
constexpr int kRunFirst = 100;   // it and the one before it are read slowly, so the run gathers behind them
std::atomic<int> g_refuse{-1};   // a value the server refuses, ending the session
std::vector<size_t> g_seen_at_answer;   // requests received when each later answer went out

class Later : public InboundTransAction {
public:
    Later(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v) || v == g_refuse.load()) {
            status = 0;
            return;
        }
        if (v == kRunFirst - 1 || v == kRunFirst) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_values.push_back(v);
        }
        auto reply = [v](QxStream& out) {
            {
                std::lock_guard<std::mutex> g(g_mu);
                g_seen_at_answer.push_back(g_values.size());
            }
            int r = v + 1;
            out.encode();
            return out.route(r) && out.endofrecord(TRUE);
        };
        status = NetProcess::answer_later(reply) ? 1 : reply(*stream);
    }
};

// Like ValueOut, in the two halves a run of requests is sent in.
class PipedOut : public ValueOut, public PipelinedRequest {
public:
    using ValueOut::ValueOut;
    int sendRequest(QxStream* s) override {
        stream = s;
        int v = value();
        return status = s->route(v) && s->endofrecord(TRUE);
    }
    int readAnswer(QxStream* s) override {
        s->decode();
        int a = 0;
        status = s->route(a);
        if (status) set_got(a);
        return status;
    }
};

class PeerSession : public ToyDaemonTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("session"));
        settings_.daemon_user = "no-such-daemon-user";
        settings_.retry_interval_ms = 5;
        DaemonSettings::install(settings_);
        Machine::set_queue_factory(&NetMachineQueue::create);
        std::lock_guard<std::mutex> g(g_mu);
        g_values.clear();
        g_connections.clear();
        g_seen_at_answer.clear();
        g_refuse = -1;
    }
    void TearDown() override {
        PeerSessions::close_all();
        ToyDaemonTest::TearDown();
    }
    void start(int port) {
        ASSERT_NO_FATAL_FAILURE(ToyDaemonTest::start(port));
        daemon_->commandTable().set(kCounted, "Counted", CommandDriver<Counted>::run, CommandAccess::Daemon);
        daemon_->commandTable().set(kLater, "Later", CommandDriver<Later>::run, CommandAccess::Daemon);
        daemon_->answerLaterFor({kLater});
    }
    // Queues `values` to `peer` one after another and waits for their answers.
    std::vector<int> send(Machine* peer, int number, const std::vector<int>& values) {
        std::vector<std::promise<int>> done(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(peer->queueTransaction(DaemonKind::Startd, new ValueOut(number, values[i], &done[i])), 1);
        std::vector<int> got;
        for (auto& d : done) got.push_back(d.get_future().get());
        return got;
    }
    size_t connections() {
        std::lock_guard<std::mutex> g(g_mu);
        return g_connections.size();
    }
    std::vector<int> received() {
        std::lock_guard<std::mutex> g(g_mu);
        return g_values;
    }

};

// Each transaction was a connection with a credential of its own, which
// capped the rate between two daemons; now one session carries them in
// order, also for the many machines one startd stands for (their sockets
// are links to one).
TEST_F(PeerSession, ATransactionStreamGoesInOrderOnOneSession) {
    const int port = qxtest::reserve_port();
    start(port);
    struct Case {
        const char* name;
        bool unix_domain;
        int machines;
    };
    const Case kCases[] = {{"tcp, one machine", false, 1}, {"unix, three machines linked to one socket", true, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Machine*> peers;
        for (int i = 0; i < c.machines; ++i) {
            Machine* m = Machine::get_machine(("peer" + std::to_string(i) + (c.unix_domain ? "u" : "t")).c_str());
            if (c.unix_domain) {
                std::string link = dir_ + "/link" + std::to_string(i);
                ASSERT_EQ(::symlink(daemon_->unix_path().c_str(), link.c_str()), 0);
                m->setDaemonPath(DaemonKind::Startd, link.c_str());
            } else {
                m->set_addresses({"127.0.0.1"});
                m->setDaemonPort(DaemonKind::Startd, port);
            }
            peers.push_back(m);
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_connections.clear();
            g_values.clear();
        }
        std::vector<int> values, expected;
        for (int i = 0; i < 40; ++i) {
            values.push_back(i * 3);
            expected.push_back(i * 3 + 1);
        }
        // The machines one after another, each queue's transactions in turn.
        std::vector<int> all;
        for (Machine* m : peers) {
            EXPECT_EQ(send(m, kCounted, values), expected);
            all.insert(all.end(), values.begin(), values.end());
        }
        EXPECT_EQ(received(), all);
        EXPECT_EQ(connections(), 1u);
        for (Machine* m : peers) {
            EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kSent), 40);
            EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kFailed), 0);
            m->rel_ref("test");
        }
    }
}

// Many queues to one peer at once (a schedd's start orders to the machines
// of one startd) each opened a connection, and past the peer's limit of
// connections awaiting their credential the orders were refused and lost:
// now they share at most kMaxPerPeer sessions.
TEST_F(PeerSession, ABurstOfQueuesToOnePeerSharesABoundedNumberOfSessions) {
    const int port = qxtest::reserve_port();
    start(port);
    constexpr int kQueues = 40;
    std::vector<Machine*> peers;
    std::vector<std::promise<int>> done(kQueues * 3);
    for (int i = 0; i < kQueues; ++i) {
        Machine* m = Machine::get_machine(("burst" + std::to_string(i)).c_str());
        m->set_addresses({"127.0.0.1"});
        m->setDaemonPort(DaemonKind::Startd, port);
        peers.push_back(m);
    }
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kQueues; ++i)
            ASSERT_EQ(peers[i]->queueTransaction(DaemonKind::Startd,
                                                 new ValueOut(kCounted, i, &done[round * kQueues + i])),
                      1);
    for (int k = 0; k < kQueues * 3; ++k) EXPECT_EQ(done[k].get_future().get(), k % kQueues + 1);
    EXPECT_EQ(received().size(), static_cast<size_t>(kQueues * 3));
    EXPECT_LE(connections(), static_cast<size_t>(PeerSessions::kMaxPerPeer));
    for (Machine* m : peers) m->rel_ref("test");
}

// Samples this process's queue-worker threads until stopped: the most seen at once.
class ThreadPeak {
public:
    ThreadPeak()
        : sampler_([this] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), threads_named("queue worker"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ThreadPeak() { stop(); }
    int stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread sampler_;
};

// Machines one after another on one peer's loopback port.
std::vector<Machine*> machines_at(const char* prefix, int count, int port) {
    std::vector<Machine*> out;
    for (int i = 0; i < count; ++i) {
        Machine* m = Machine::get_machine((prefix + std::to_string(i)).c_str());
        m->set_addresses({"127.0.0.1"});
        m->setDaemonPort(DaemonKind::Startd, port);
        out.push_back(m);
    }
    return out;
}

// Each queue waiting for one of its peer's few sessions held a thread (a
// schedd's orders to the machines of one startd took 900): a queue now
// waits for its turn without one, and each still goes in its own order.
TEST_F(PeerSession, ManyQueuesToOnePeerTakeNoMoreThreadsThanItsSessions) {
    const int port = qxtest::reserve_port();
    start(port);
    ASSERT_TRUE(eventually([] { return threads_named("queue worker") <= 2; }, 10));   // earlier tests' ended
    constexpr int kQueues = 60, kEach = 5;
    std::vector<Machine*> peers = machines_at("many", kQueues, port);
    std::vector<std::promise<int>> done(kQueues * kEach);
    ThreadPeak peak;
    for (int k = 0; k < kEach; ++k)
        for (int i = 0; i < kQueues; ++i)
            ASSERT_EQ(peers[i]->queueTransaction(DaemonKind::Startd,
                                                 new ValueOut(kCounted, i * 100 + k, &done[i * kEach + k])),
                      1);
    for (int i = 0; i < kQueues; ++i)
        for (int k = 0; k < kEach; ++k) EXPECT_EQ(done[i * kEach + k].get_future().get(), i * 100 + k + 1);
    EXPECT_LE(peak.stop(), PeerSessions::kMaxPerPeer);
    std::vector<int> next(kQueues, 0);
    for (int v : received()) EXPECT_EQ(v % 100, next[v / 100]++) << "queue " << v / 100;
    EXPECT_EQ(next, std::vector<int>(kQueues, kEach));
    for (Machine* m : peers) m->rel_ref("test");
}

// Gives up after five tries: waits of 100, 200, 400 and 800 ms, long
// enough that a busy host's late first tries still overlap the others' waits.
class FiveTriesOut : public ValueOut {
public:
    using ValueOut::ValueOut;
    int reInit(int failures) override { return failures < 5; }
};

// A queue waiting out a dead peer's retries held its thread through the
// wait: the waits hold none (all of them are kept at once, past the
// threads the peer may have), and each still gives up after its tries.
TEST_F(PeerSession, RetryWaitsForADeadPeerHoldNoThreadAndGiveUpAfterTheirTries) {
    settings_.retry_interval_ms = 2000;
    DaemonSettings::install(settings_);
    constexpr int kQueues = 30;
    std::vector<Machine*> peers = machines_at("dead", kQueues, qxtest::reserve_port());   // nothing listens
    std::vector<std::promise<int>> done(kQueues);
    std::vector<std::future<int>> answers;
    ThreadPeak peak;
    for (int i = 0; i < kQueues; ++i) {
        answers.push_back(done[i].get_future());
        ASSERT_EQ(peers[i]->queueTransaction(DaemonKind::Startd, new FiveTriesOut(kCounted, i, &done[i])), 1);
    }
    int most_waiting = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.back().wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
        most_waiting = std::max(most_waiting, QueueTurns::instance().timed());
    EXPECT_EQ(most_waiting, kQueues);
    for (std::future<int>& a : answers) EXPECT_EQ(a.get(), -1);   // given up unanswered
    EXPECT_LE(peak.stop(), PeerSessions::kMaxPerPeer);
    for (Machine* m : peers) {
        EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kFailed), 5) << m->name().c_str();
        EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kSent), 0) << m->name().c_str();
        m->rel_ref("test");
    }
}

// Retried for as long as the test needs.
class PatientOut : public ValueOut {
public:
    using ValueOut::ValueOut;
    int reInit(int failures) override { return failures < 1000; }
};

// A queue ended while its transaction waits for a retry, with no thread to
// wake: the shutdown ends the transaction itself, at once, and none is left.
TEST_F(PeerSession, AShutdownDuringARetryWaitEndsTheTransaction) {
    settings_.retry_interval_ms = 60000;
    DaemonSettings::install(settings_);
    Machine* m = machines_at("stopped", 1, qxtest::reserve_port()).front();   // nothing listens
    std::promise<int> done;
    std::future<int> answer = done.get_future();
    ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new PatientOut(kCounted, 1, &done)), 1);
    ASSERT_TRUE(eventually([&] { return m->transactionCounter().getData(TransActionCounter::kFailed) >= 2; }, 10));
    m->queue(DaemonKind::Startd)->shutdown();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), -1);
    EXPECT_EQ(m->queue(DaemonKind::Startd)->pending(), 0);
    m->rel_ref("test");
}

// A thousand queues that had waited for a session all opened one of their
// own at the end of the wait, and the peer refused most of them: past the
// wait only so many are opened, the rest wait on until one is given back.
TEST(PeerSessionBound, PastTheWaitOnlyTheBurstBoundIsOpened) {
    const std::string peer = "bound.peer:1";
    std::vector<PeerSessions::Lease> held;
    for (int i = 0; i < PeerSessions::kMaxPerPeer; ++i) held.push_back(PeerSessions::acquire(peer));
    constexpr int kWaiting = PeerSessions::kBurstPerPeer - PeerSessions::kMaxPerPeer + 3;
    std::vector<std::future<PeerSessions::Lease>> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return PeerSessions::acquire(peer); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(PeerSessions::kWaitMs + 1500));
    auto through = [&] {
        int n = 0;
        for (auto& f : waiting)
            if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++n;
        return n;
    };
    EXPECT_EQ(through(), PeerSessions::kBurstPerPeer - PeerSessions::kMaxPerPeer);
    for (PeerSessions::Lease& l : held) PeerSessions::release(l, false);
    for (auto& f : waiting) {
        PeerSessions::Lease l = f.get();
        EXPECT_TRUE(l.counted);
        PeerSessions::release(l, false);
    }
}

// A session its receiver ended (here the daemon restarting on its port), or
// one closed after a refused transaction, is not written into: the next
// transaction opens a new session and runs exactly once.
TEST_F(PeerSession, AnEndedSessionIsReplacedAndNothingRunsTwice) {
    const int port = qxtest::reserve_port();
    start(port);
    Machine* m = Machine::get_machine("peerhost");
    m->set_addresses({"127.0.0.1"});
    m->setDaemonPort(DaemonKind::Startd, port);
    EXPECT_EQ(send(m, kCounted, {1, 2}), (std::vector<int>{2, 3}));

    daemon_->stop();
    daemon_.reset();
    start(port);
    EXPECT_EQ(send(m, kCounted, {10}), std::vector<int>{11});

    // A transaction the receiver has no entry for is refused and ends the
    // session; the one after it goes on a new session.
    EXPECT_EQ(send(m, kNoEntry, {5}), std::vector<int>{-1});
    EXPECT_EQ(send(m, kCounted, {20}), std::vector<int>{21});
    EXPECT_EQ(received(), (std::vector<int>{1, 2, 10, 20}));
    EXPECT_EQ(connections(), 3u);
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kSent), 4);
    m->rel_ref("test");
}

// With every connection thread held by a session idle between its
// transactions, a user's connection waited for the session's idle end,
// longer than the user waits: the idle session gives its thread up, and
// its sender goes on on a new session without a failure.
TEST_F(PeerSession, AnIdleSessionGivesItsThreadToAWaitingConnection) {
    settings_.connection_threads = 1;
    settings_.connection_threads_floor = 1;
    const int port = qxtest::reserve_port();
    start(port);
    struct Case {
        const char* name;
        bool unix_domain;
    };
    const Case kCases[] = {{"tcp", false}, {"unix", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerSessions::close_all();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_values.clear();
            g_connections.clear();
        }
        Machine* m = Machine::get_machine(c.unix_domain ? "idlepeeru" : "idlepeert");
        if (c.unix_domain) {
            m->setDaemonPath(DaemonKind::Startd, daemon_->unix_path().c_str());
        } else {
            m->set_addresses({"127.0.0.1"});
            m->setDaemonPort(DaemonKind::Startd, port);
        }
        EXPECT_EQ(send(m, kCounted, {1}), std::vector<int>{2});   // its session now holds the one thread
        int answer = 0;
        EXPECT_TRUE(call(connect_tcp(port), kUserEcho, own_credential(kUserEcho), 5, &answer));
        EXPECT_EQ(answer, 6);
        EXPECT_EQ(send(m, kCounted, {2}), std::vector<int>{3});
        EXPECT_EQ(received(), (std::vector<int>{1, 2}));
        EXPECT_EQ(connections(), 2u);
        EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kFailed), 0);
        m->rel_ref("test");
    }
}

// A negotiator that starts before the startd queued its first orders while
// the startd's socket was not there yet: every retry went on by the
// machine's name and address and failed until it gave up. A retry now takes
// the socket of this host's daemon for the machine once it exists.
TEST_F(PeerSession, ARetryTakesTheLocalSocketMadeAfterTheFirstAttempt) {
    settings_.comm_dir = dir_.c_str();
    start(qxtest::reserve_port());
    Machine* m = Machine::get_machine("latepeer");
    m->set_addresses({"127.0.0.1"});
    m->setDaemonPort(DaemonKind::Startd, qxtest::reserve_port());   // nothing listens there
    std::promise<int> done;
    ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new PatientOut(kCounted, 7, &done)), 1);
    for (int i = 0; i < 500 && m->transactionCounter().getData(TransActionCounter::kFailed) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(m->transactionCounter().getData(TransActionCounter::kFailed), 0);
    const std::string socket = dir_ + "/startd.latepeer";
    ASSERT_EQ(::symlink(daemon_->unix_path().c_str(), socket.c_str()), 0);
    EXPECT_EQ(done.get_future().get(), 8);
    EXPECT_EQ(received(), std::vector<int>{7});
    EXPECT_EQ(std::string(m->daemonPath(DaemonKind::Startd).c_str()), socket);
    m->rel_ref("test");
}

// A release's flag changes went one at a time, each waiting for its own
// sync before the next was sent: a run of them now goes out at once on a
// kept session, the receiver answers them together once it has read all
// that came, and a session ended in the middle of a run loses none and
// still settles every request it read.
TEST_F(PeerSession, ARunOfRequestsGoesAheadOfItsAnswersAndIsAnsweredInOrder) {
    const int port = qxtest::reserve_port();
    start(port);
    struct Case {
        const char* name;
        int refuse;   // the value whose request ends the session, or -1
    };
    const Case kCases[] = {{"the whole run answered together", -1},
                           {"the session ends in the middle of the run", kRunFirst + 20}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerSessions::close_all();
        Machine* m = Machine::get_machine(c.refuse < 0 ? "runpeer0" : "runpeer1");
        m->set_addresses({"127.0.0.1"});
        m->setDaemonPort(DaemonKind::Startd, port);
        EXPECT_EQ(send(m, kCounted, {1}), std::vector<int>{2});   // a kept session
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_values.clear();
            g_seen_at_answer.clear();
        }
        g_refuse = c.refuse;
        constexpr int kRun = 40;
        // A plain one first: the run is queued while it is being served.
        std::promise<int> before;
        ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new ValueOut(kLater, kRunFirst - 1, &before)), 1);
        std::vector<std::promise<int>> done(kRun);
        for (int i = 0; i < kRun; ++i)
            ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new PipedOut(kLater, kRunFirst + i, &done[i])), 1);
        EXPECT_EQ(before.get_future().get(), kRunFirst);
        for (int i = 0; i < kRun; ++i) {
            const int v = kRunFirst + i;
            EXPECT_EQ(done[i].get_future().get(), v == c.refuse ? -1 : v + 1) << v;
        }
        std::vector<int> got = received();
        {
            // Each request read was settled, also those whose session ended before their answers.
            std::lock_guard<std::mutex> g(g_mu);
            EXPECT_EQ(g_seen_at_answer.size(), got.size());
        }
        std::set<int> distinct(got.begin(), got.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(c.refuse < 0 ? kRun + 1 : kRun));
        if (c.refuse < 0) {
            std::vector<int> expected;
            for (int i = -1; i < kRun; ++i) expected.push_back(kRunFirst + i);
            EXPECT_EQ(got, expected);
            // Every answer of the run went out after all its requests were read.
            std::lock_guard<std::mutex> g(g_mu);
            ASSERT_EQ(g_seen_at_answer.size(), static_cast<size_t>(kRun + 1));
            for (size_t i = 1; i < g_seen_at_answer.size(); ++i) EXPECT_EQ(g_seen_at_answer[i], static_cast<size_t>(kRun + 1));
        }
        m->rel_ref("test");
    }
}

// A request whose sender waits on it went to a queue thread before it
// left, a thread hand-off on the way of every exchange between two
// negotiators; an idle queue with a kept session now sends it from the
// queuing thread, and its turn reads the answer. Without a kept session, or
// behind another transaction, it goes from the turn as before.
TEST_F(PeerSession, AnIdleQueueSendsAWaitedRequestFromTheQueuingThread) {
    class Waited : public PipedOut {
    public:
        Waited(int number, int value, std::promise<int>* done, std::thread::id* sent_on)
            : PipedOut(number, value, done), sent_on_(sent_on) {}
        int sendRequest(QxStream* s) override {
            *sent_on_ = std::this_thread::get_id();
            return PipedOut::sendRequest(s);
        }
        bool sentByQueuer() const override { return true; }

    private:
        std::thread::id* sent_on_;
    };
    const int port = qxtest::reserve_port();
    start(port);
    struct Case {
        const char* name;
        bool stale_session;   // the kept session is past its reuse when the request is queued
        bool busy_queue;      // a slow transaction is queued ahead of it
        bool from_queuer;
    };
    const Case kCases[] = {{"idle queue, kept session", false, false, true},
                           {"no kept session to reuse", true, false, false},
                           {"behind another transaction", false, true, false}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerSessions::close_all();
        Machine* m = Machine::get_machine(("waitpeer" + std::to_string(n++)).c_str());
        m->set_addresses({"127.0.0.1"});
        m->setDaemonPort(DaemonKind::Startd, port);
        EXPECT_EQ(send(m, kCounted, {1}), std::vector<int>{2});   // a kept session
        // Its answer is in before its turn ends; a busy host can still be in it.
        auto* q = static_cast<NetMachineQueue*>(m->queue(DaemonKind::Startd));
        for (int i = 0; i < 500 && !q->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(q->idle());
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_values.clear();
        }
        if (c.stale_session) std::this_thread::sleep_for(std::chrono::milliseconds(PeerSessions::kReuseMs + 200));
        std::promise<int> before, done;
        if (c.busy_queue) {
            ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new ValueOut(kLater, kRunFirst - 1, &before)), 1);
        }
        std::thread::id sent_on;
        ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new Waited(kCounted, 7, &done, &sent_on)), 1);
        if (c.busy_queue) {
            EXPECT_EQ(before.get_future().get(), kRunFirst);
        }
        EXPECT_EQ(done.get_future().get(), 8);
        EXPECT_EQ(sent_on == std::this_thread::get_id(), c.from_queuer);
        std::vector<int> got = received();
        EXPECT_EQ(std::count(got.begin(), got.end(), 7), 1);
        if (c.busy_queue) {
            EXPECT_EQ(got.back(), 7);
        }
        m->rel_ref("test");
    }
}

// A report's answer and the session's end mark behind it were two sends,
// and the sender took two reads for them; for the kinds named to
// answerWithEndFor they now leave together once the handler is done. A
// handler that reads again after answering still has its answer sent first.
TEST_F(PeerSession, NamedKindsSendTheirAnswerWithTheEndMark) {
    constexpr int kAnswerFirst = 66;   // answers, then waits to see the sender get it
    constexpr int kTwoRounds = 67;     // answers, reads a second value, answers that
    static std::atomic<bool> client_got{false};
    static std::atomic<int> handler_saw{-1};   // 1: the sender had the answer before the handler ended
    class AnswerFirst : public InboundTransAction {
    public:
        AnswerFirst(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
        void do_command() override {
            int v = 0;
            if (!stream->route(v)) {
                status = 0;
                return;
            }
            note_connection(stream->get_fd());
            stream->encode();
            int r = v + 1;
            status = stream->route(r) && stream->endofrecord(TRUE);
            // A held answer cannot reach the sender: the wait is short then.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(v == 0 ? 300 : 5000);
            while (!client_got && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler_saw = client_got ? 1 : 0;
        }
    };
    class TwoRounds : public InboundTransAction {
    public:
        TwoRounds(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
        void do_command() override {
            int v = 0, w = 0;
            status = stream->route(v) && stream->skiprecord();
            note_connection(stream->get_fd());
            stream->encode();
            int r = v + 1;
            status = status && stream->route(r) && stream->endofrecord(TRUE);
            stream->decode();
            status = status && stream->route(w);
            stream->encode();
            r = w + 1;
            status = status && stream->route(r) && stream->endofrecord(TRUE);
        }
    };
    // Sends value, and for kTwoRounds the first answer times ten.
    class Out : public ValueOut {
    public:
        using ValueOut::ValueOut;
        void do_command() override {
            int v = value();
            if (!stream->route(v) || !stream->endofrecord(TRUE)) {
                status = 0;
                return;
            }
            stream->decode();
            int a = 0;
            status = stream->route(a) && stream->skiprecord();
            client_got = true;
            if (status && transactionNumber() == kTwoRounds) {
                stream->encode();
                int w = a * 10;
                status = stream->route(w) && stream->endofrecord(TRUE);
                stream->decode();
                status = status && stream->route(a);
            }
            if (status) set_got(a);
        }
    };
    const int port = qxtest::reserve_port();
    start(port);
    daemon_->commandTable().set(kAnswerFirst, "AnswerFirst", CommandDriver<AnswerFirst>::run, CommandAccess::Daemon);
    daemon_->commandTable().set(kTwoRounds, "TwoRounds", CommandDriver<TwoRounds>::run, CommandAccess::Daemon);
    struct Case {
        const char* name;
        bool named;
        int number;
        int value;      // for kAnswerFirst, 0: its handler waits only briefly
        int answer;
        int sender_first;   // handler_saw for kAnswerFirst
    };
    const Case kCases[] = {{"not named: the answer goes as written", false, kAnswerFirst, 1, 2, 1},
                           {"named: the answer waits for the end mark", true, kAnswerFirst, 0, 1, 0},
                           {"named, read again after answering", true, kTwoRounds, 4, 51, -1}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        daemon_->answerWithEndFor(c.named ? std::vector<int>{kAnswerFirst, kTwoRounds} : std::vector<int>{});
        Machine* m = Machine::get_machine(("endpeer" + std::to_string(n++)).c_str());
        m->set_addresses({"127.0.0.1"});
        m->setDaemonPort(DaemonKind::Startd, port);
        client_got = false;
        handler_saw = -1;
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_connections.clear();
        }
        std::promise<int> done;
        ASSERT_EQ(m->queueTransaction(DaemonKind::Startd, new Out(c.number, c.value, &done)), 1);
        EXPECT_EQ(done.get_future().get(), c.answer);
        if (c.number == kAnswerFirst) {
            EXPECT_EQ(handler_saw.load(), c.sender_first);
        }
        // The session was kept: the next transactions go on its socket.
        EXPECT_EQ(send(m, kCounted, {5, 6}), (std::vector<int>{6, 7}));
        EXPECT_EQ(connections(), 1u);
        m->rel_ref("test");
    }
}

// Held writes go out when released, under the record deadline that a
// write of them would have had: toward a peer that stops reading, the
// release fails by the deadline instead of waiting for good.
TEST(DeadlineFileDesc, HeldWritesAreSentOnReleaseWithinTheRecordDeadline) {
    FileDesc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(FileDesc::socketpair(a, b));
    std::unique_ptr<FileDesc> reader(b);
    auto writer = std::make_shared<DeadlineFileDesc>(a->release());
    delete a;
    writer->per_record(300);
    const std::string record(60 * 1024, 'x');
    // Sent on release, in order, in one send.
    writer->hold_writes();
    ASSERT_EQ(writer->write("ab", 2), 2);
    ASSERT_EQ(writer->write("cd", 2), 2);
    char got[8] = {};
    EXPECT_LT(::recv(reader->fd(), got, sizeof got, MSG_DONTWAIT), 0);   // nothing yet
    ASSERT_TRUE(writer->release_writes());
    ASSERT_EQ(::recv(reader->fd(), got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "abcd");
    // The reader stops reading: records ended while held still fail by the deadline.
    auto ended = std::make_shared<std::promise<bool>>();
    std::thread([writer, ended, record] {
        bool failed = false;
        for (int i = 0; i < 1000 && !failed; ++i) {
            writer->hold_writes();
            failed = writer->write(record.data(), static_cast<unsigned>(record.size())) < 0;
            writer->record_boundary();
            failed = failed || !writer->release_writes();
        }
        ended->set_value(failed);
    }).detach();
    auto f = ended->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a release waited past its deadline";
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(writer->expired());
}

// A stream reading one record must not swallow the next from the socket,
// or the stream made for the next transaction of the session finds it gone.
TEST(DeadlineFileDesc, BoundedReadsStopAtTheEndOfEachRecord) {
    FileDesc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(FileDesc::socketpair(a, b));
    std::unique_ptr<FileDesc> writer(a);
    std::unique_ptr<FileDesc> raw(b);
    DeadlineFileDesc reader(raw->release());
    reader.bound_reads_to_records();
    reader.arm(2000);   // a swallowed record fails the test instead of hanging it
    {
        QxStream s(writer.get(), 64, 64);   // small buffers: the second record is in fragments
        s.encode();
        int one = 7;
        string text("a text longer than one fragment of sixty-four bytes, so the record has several");
        int two = 9;
        ASSERT_TRUE(s.route(one) && s.endofrecord(TRUE));
        ASSERT_TRUE(s.route(text) && s.route(two) && s.endofrecord(TRUE));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QxStream s(&reader);
        s.decode();
        if (round == 0) {
            int one = 0;
            ASSERT_TRUE(s.route(one));
            EXPECT_EQ(one, 7);
        } else {
            string text;
            int two = 0;
            ASSERT_TRUE(s.route(text) && s.route(two));
            EXPECT_EQ(text.length(), 78u);
            EXPECT_EQ(two, 9);
        }
    }
}

}  // namespace
