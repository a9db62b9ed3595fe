// A toy daemon over TCP and its Unix-domain socket: answers, refusals with the peer, and an outbound queue's retries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/Ports.h"
#include "DaemonTestUtil.h"
#include "daemon/NetMachineQueue.h"
#include "log/Printer.h"

using namespace daemon_test;

namespace {

class DaemonTest : public ToyDaemonTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("daemon"));
        settings_.machines = {{"toyhost", {}}, {"farhost", {"192.0.2.7"}}};
        settings_.daemon_user = "no-such-daemon-user";
        settings_.retry_interval_ms = 5;
    }
    Machine* toyhost() {
        Machine* m = Machine::find_machine("toyhost");
        if (m) m->rel_ref("test");   // the registry keeps it alive
        return m;
    }

};

TEST_F(DaemonTest, AnswersOnTcpAndOnItsUnixSocket) {
    start();
    int answer = 0;
    ASSERT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 41, &answer));
    EXPECT_EQ(answer, 42);
    ASSERT_TRUE(call(connect_unix(daemon_->unix_path()), kDaemonEcho, own_credential(kDaemonEcho), 9, &answer));
    EXPECT_EQ(answer, 10);
    Machine* m = toyhost();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kReceived), 2);
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::kFailed), 0);
    EXPECT_EQ(m->lastKnownVersion(), kCurrentProtocolVersion);
    EXPECT_EQ(m->getSenderVersion(), kCurrentProtocolVersion);
    // The socket file lets any local user connect; what they may do is the credential's.
    struct stat st;
    ASSERT_EQ(::stat(daemon_->unix_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Every refusal closes the connection unanswered and names the peer in the log.
TEST_F(DaemonTest, RefusesWithThePeerInTheLog) {
    start();
    std::string replayed = own_credential(kUserEcho);
    ASSERT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, replayed, 1, nullptr));
    struct Case {
        const char* name;
        bool unix_socket;
        int number;
        std::string credential;
        const char* why;
    };
    const Case kCases[] = {
        {"number without an entry", false, kNoEntry, own_credential(kNoEntry), "no such transaction here"},
        {"number outside the table", false, 700, own_credential(700), "number outside the command table"},
        {"negative number", true, -3, own_credential(-3), "number outside the command table"},
        {"no credential", false, kUserEcho, "", "no valid credential"},
        {"forged credential", true, kUserEcho, "MUNGE:AwQDAACdeadbeef:", "no valid credential"},
        {"credential replayed", false, kUserEcho, replayed, "no valid credential"},
        {"credential of another transaction", false, kUserEcho, own_credential(kDaemonEcho),
         "the credential was made for another transaction"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_ALWAYS, 0);
        int fd = c.unix_socket ? connect_unix(daemon_->unix_path()) : connect_tcp(daemon_->port());
        EXPECT_FALSE(call(fd, c.number, c.credential, 1, nullptr));
        std::string log = cap.text();
        EXPECT_NE(log.find("Refused transaction " + std::to_string(c.number) + " from "), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find(c.unix_socket ? "on the Unix-domain socket" : "at 127.0.0.1 port "), std::string::npos)
            << log;
    }
    EXPECT_EQ(toyhost()->transactionCounter().getData(TransActionCounter::kReceived), 1);
}

TEST_F(DaemonTest, DaemonTransactionsNeedADaemonCredential) {
    std::string probe = nobody_credential(kUserEcho);
    if (probe.empty()) {
        // Not root: this process's own uid is then the one that is no daemon.
        settings_.daemon_uid = ::geteuid() + 1;
    }
    start();
    auto other = [&](int number) { return probe.empty() ? own_credential(number) : nobody_credential(number); };
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_FALSE(call(connect_tcp(daemon_->port()), kDaemonEcho, other(kDaemonEcho), 1, nullptr));
    EXPECT_NE(cap.text().find("a daemon transaction without a daemon's credential"), std::string::npos) << cap.text();
    // The same user may send what users may send.
    int answer = 0;
    EXPECT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, other(kUserEcho), 5, &answer));
    EXPECT_EQ(answer, 6);
    if (!probe.empty()) {
        // On the Unix-domain socket the credential must be the connecting process's own.
        EXPECT_FALSE(call(connect_unix(daemon_->unix_path()), kUserEcho, other(kUserEcho), 5, nullptr));
        EXPECT_NE(cap.text().find("the credential's uid 65534 is not the socket peer's uid 0"), std::string::npos)
            << cap.text();
    }
}

TEST_F(DaemonTest, DaemonTransactionsNeedAConfiguredMachine) {
    settings_.local_machine = "thishost-unlisted";   // loopback then maps to no configured machine
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_FALSE(call(connect_tcp(daemon_->port()), kDaemonEcho, own_credential(kDaemonEcho), 1, nullptr));
    EXPECT_NE(cap.text().find("a daemon transaction from a machine that is not configured"), std::string::npos)
        << cap.text();
    int answer = 0;
    EXPECT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, &answer));
    EXPECT_EQ(answer, 2);
}

// Regression: the version kept for the schedd was that of whatever program
// last connected from its machine. A command from there leaves it alone.
TEST_F(DaemonTest, TheScheddsVersionIsKeptApartFromACommandsOnTheSameMachine) {
    start();
    int answer = 0;
    ASSERT_TRUE(call(connect_unix(daemon_->unix_path()), kDaemonEcho, own_credential(kDaemonEcho), 1, &answer, 159));
    ASSERT_TRUE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, &answer, 212));
    EXPECT_EQ(toyhost()->daemonVersion(DaemonKind::Schedd), 159);
    EXPECT_EQ(toyhost()->daemonVersion(DaemonKind::Startd), kNoPeerVersion);
    EXPECT_EQ(toyhost()->lastKnownVersion(), 212);
}

TEST_F(DaemonTest, MachineAuthenticationRefusesEverythingFromUnconfiguredMachines) {
    settings_.local_machine = "thishost-unlisted";
    settings_.machine_authenticate = true;
    start();
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_FALSE(call(connect_tcp(daemon_->port()), kUserEcho, own_credential(kUserEcho), 1, nullptr));
    EXPECT_NE(cap.text().find("the machine is not configured"), std::string::npos) << cap.text();
}

// Sends an int to AddOne and keeps the answer; tells the test when it is gone.
class AddOneOut : public OutboundTransAction {
public:
    AddOneOut(int value, std::promise<int>* answer, std::shared_future<void> go, int limit = 5)
        : OutboundTransAction(kDaemonEcho, 1), value_(value), answer_(answer), go_(std::move(go)), limit_(limit) {}
    ~AddOneOut() override { answer_->set_value(got_); }
    void do_command() override {
        int v = value_;
        if (!stream->route(v) || !stream->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        stream->decode();
        status = stream->route(got_);
    }
    // The first failure waits until the test has started the daemon.
    int reInit(int failures) override {
        ++reinit_calls;
        if (failures == 1) go_.wait();
        return failures < limit_;
    }
    std::atomic<int> reinit_calls{0};

private:
    int value_;
    std::promise<int>* answer_;
    std::shared_future<void> go_;
    int limit_;
    int got_ = -1;
};

TEST_F(DaemonTest, OutboundQueueRetriesARefusedConnectionAndCountsBoth) {
    const int port = qxtest::reserve_port();
    Machine::set_queue_factory(&NetMachineQueue::create);
    DaemonSettings::install(settings_);
    Machine* peer = Machine::get_machine("peerhost");
    ASSERT_NE(peer, nullptr);
    peer->set_addresses({"127.0.0.1"});
    peer->setDaemonPort(DaemonKind::Schedd, port);

    std::promise<int> answer;
    std::promise<void> go;
    auto* t = new AddOneOut(20, &answer, go.get_future().share());
    ASSERT_EQ(peer->queueTransaction(DaemonKind::Schedd, t), 1);
    // Nobody listens yet: the first attempt fails and waits in reInit.
    while (peer->transactionCounter().getData(TransActionCounter::kFailed) < 1) std::this_thread::yield();
    start(port);
    go.set_value();
    EXPECT_EQ(answer.get_future().get(), 21);

    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kQueued), 1);
    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kFailed), 1);
    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kSent), 1);
    EXPECT_EQ(toyhost()->transactionCounter().getData(TransActionCounter::kReceived), 1);
    EXPECT_EQ(toyhost()->transactionCounter().getData(TransActionCounter::kFailed), 0);
    peer->rel_ref("test");
}

TEST_F(DaemonTest, OutboundQueueGivesUpWhenReInitDeclines) {
    Machine::set_queue_factory(&NetMachineQueue::create);
    DaemonSettings::install(settings_);
    Machine* peer = Machine::get_machine("peerhost");
    peer->setDaemonPath(DaemonKind::Startd, (dir_ + "/nobody-listens").c_str());
    std::promise<int> answer;
    std::promise<void> go;
    go.set_value();
    auto* t = new AddOneOut(1, &answer, go.get_future().share());
    ASSERT_EQ(peer->queueTransaction(DaemonKind::Startd, t), 1);
    EXPECT_EQ(answer.get_future().get(), -1);   // destroyed unanswered
    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kFailed), 5);
    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kSent), 0);
    peer->rel_ref("test");
}

// A transaction retried without end while the peer stays away held back the
// one behind it, whose own retries were never counted: it never gave up.
TEST_F(DaemonTest, OutboundQueueGivesUpABoundedTransactionBehindOneRetriedWithoutEnd) {
    const int port = qxtest::reserve_port();
    Machine::set_queue_factory(&NetMachineQueue::create);
    DaemonSettings::install(settings_);
    Machine* peer = Machine::get_machine("peerhost");
    peer->set_addresses({"127.0.0.1"});
    peer->setDaemonPort(DaemonKind::Schedd, port);
    std::promise<void> go;
    go.set_value();
    std::shared_future<void> ready = go.get_future().share();
    std::promise<int> first, second;
    ASSERT_EQ(peer->queueTransaction(DaemonKind::Schedd, new AddOneOut(1, &first, ready, 1 << 30)), 1);
    ASSERT_EQ(peer->queueTransaction(DaemonKind::Schedd, new AddOneOut(2, &second, ready, 3)), 1);
    std::future<int> second_answer = second.get_future();
    ASSERT_EQ(second_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(second_answer.get(), -1);   // given up untried
    EXPECT_EQ(peer->queue(DaemonKind::Schedd)->pending(), 1);
    // The first still goes out once the peer is there.
    start(port);
    EXPECT_EQ(first.get_future().get(), 2);
    EXPECT_EQ(peer->transactionCounter().getData(TransActionCounter::kSent), 1);
    peer->rel_ref("test");
}

}  // namespace
