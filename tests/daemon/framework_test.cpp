// The process framework: start-up order and locks, listener identities, the comm directory, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ListenInfo.h"
#include "daemon/QxNetProcess.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

// Records the stages main() runs and the Configuration lock in each.
class StagedProcess : public QxNetProcess {
public:
    // One entry per note() call: the stage and what the calling thread held of the Configuration
    // lock at that moment.
    struct Stage {
        std::string name;
        bool config_held = false;
        bool config_held_for_write = false;
    };
    // Notes the stage before the base class runs, so the entry shows the lock as main() left it on
    // the way in.
    int initialize(int argc, char** argv) override {
        note("initialize");
        return QxNetProcess::initialize(argc, argv);
    }
    // Does not call the base class, so a test picks the outcome through config_rc and no
    // configuration is needed.
    int config() override {
        note("config");
        return config_rc;
    }
    void set_sigs() override { note("set_sigs"); }
    // Asks for the exit before returning 0, so main() has nothing to wait for and hands back 7.
    int startThreads() override {
        note("startThreads");
        request_exit(7);
        return 0;
    }
    void note(const char* name) {
        SemaphoreConfig* l = SemaphoreConfig::process_lock();
        // The null test comes first, so a stage noted while there is no process lock records false
        // twice.
        stages.push_back({name, l && l->held_by_this_thread(), l && l->held_for_write_by_this_thread()});
    }
    std::vector<Stage> stages;
    int config_rc = 0;
};

TEST(NetProcessMain, RunsTheFourStagesInOrderWithConfigurationHeldForReadDuringConfig) {
    StagedProcess p;
    // note() looks at process_lock(), so the recorded flags speak for p only if that is p's own
    // lock.
    ASSERT_EQ(SemaphoreConfig::process_lock(), &p.configLock());
    EXPECT_EQ(p.main(0, nullptr), 7);
    const char* order[] = {"initialize", "config", "set_sigs", "startThreads"};
    ASSERT_EQ(p.stages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(p.stages[i].name, order[i]);
        // Index 1 is config, the one stage that may run with the lock held.
        EXPECT_EQ(p.stages[i].config_held, i == 1);
        EXPECT_FALSE(p.stages[i].config_held_for_write);
    }
    EXPECT_FALSE(p.configLock().held_by_this_thread());
}

TEST(NetProcessMain, AFailedConfigEndsMainBeforeTheThreads) {
    StagedProcess p;
    p.config_rc = -3;
    EXPECT_EQ(p.main(0, nullptr), -3);
    // Only initialize and config were noted: -3 from config ends main() before set_sigs and
    // startThreads.
    ASSERT_EQ(p.stages.size(), 2u);
    EXPECT_EQ(p.stages.back().name, "config");
}

TEST(ListenInfo, InetIdentityIsFixedAtFirstUse) {
    InetListenInfo l;
    l.port = 9612;
    EXPECT_EQ(std::string(l.identity().c_str()), "port 9612");
    l.port = 9614;
    // The text made by the first identity() call is kept, so the later port 9614 does not show in
    // it.
    EXPECT_EQ(std::string(l.identity().c_str()), "port 9612");
    InetListenInfo fresh;
    EXPECT_EQ(std::string(fresh.identity().c_str()), "port 0");
    fresh.set_service("negotiator_collector");
    EXPECT_STREQ(fresh.service(), "negotiator_collector");
}

TEST(ListenInfo, StopWithoutASocketChangesTheStateOnce) {
    InetListenInfo l;
    l.stop();
    EXPECT_EQ(l.state.load(), 2);
    // A second stop() must find the state already at 2 and leave it there.
    l.stop();
    EXPECT_EQ(l.state.load(), 2);
    EXPECT_EQ(l.fd(), -1);
}

TEST(QxNetProcess, CommDirectoryIsFixedAtFirstUse) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        const char* expected;
    };
    // Without -c the installed comm_dir counts; with -c the argument wins over it.
    const Case kCases[] = {
        {"from the configuration", {"daemon", "-f"}, "/var/comm-a"},
        {"from -c", {"daemon", "-f", "-c", "/run/quorix"}, "/run/quorix"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DaemonSettings s;
        s.comm_dir = "/var/comm-a";
        DaemonSettings::install(s);
        QxNetProcess p;
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        ASSERT_EQ(p.initialize(static_cast<int>(argv.size()), argv.data()), 0);
        EXPECT_EQ(std::string(p.commDirectory().c_str()), c.expected);
        // Settings installed after the first commDirectory() call must not move a directory that
        // is already in use.
        s.comm_dir = "/var/comm-b";
        DaemonSettings::install(s);
        EXPECT_EQ(std::string(p.commDirectory().c_str()), c.expected);
    }
    // Installed settings outlive this test, so the defaults are put back for the tests that
    // follow.
    DaemonSettings::install(DaemonSettings());
}

TEST(QxNetProcess, FrameworkDefaults) {
    QxNetProcess p;
    EXPECT_EQ(p.netprocessDgramPort(), 0);
    EXPECT_EQ(p.netprocessUnixDgramPath(), nullptr);
    EXPECT_EQ(p.statusUpdateAck(17, nullptr), 17);
    EXPECT_EQ(p.get_reconfig_adapters(), 0);
    EXPECT_EQ(p.get_dynamic_adapters(), 0);
    EXPECT_EQ(p.switchTableIndex(), 0);
    EXPECT_FALSE(p.getProcessUidName().empty());
}

// Signals reach the handle operations on the signal thread.
class SignalledProcess : public QxNetProcess {
public:
    void handleSigusr1() override { hit(SIGUSR1); }
    void handleSigusr2() override { hit(SIGUSR2); }
    // Fulfils the promise only when the count equals expected: a third signal would otherwise set
    // it again, and std::promise throws on that. The mutex covers both the list and that check.
    void hit(int sig) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({sig, std::this_thread::get_id()});
        if (seen.size() == expected) done.set_value();
    }
    std::mutex mu;
    std::vector<std::pair<int, std::thread::id>> seen;
    size_t expected = 2;
    std::promise<void> done;
};

TEST(QxNetProcess, SignalsAreHandledOnTheSignalThread) {
    SignalledProcess p;
    ASSERT_EQ(p.registerSignal(SIGUSR1), 0);
    ASSERT_EQ(p.registerSignal(SIGUSR1), 0);   // once only
    ASSERT_EQ(p.registerSignal(SIGUSR2), 0);
    EXPECT_EQ(Thread::signal_handler_count(SIGUSR1), 1);
    EXPECT_EQ(p.registerSignal(0), -1);
    // SIGKILL cannot be caught, so registering it has to fail, as it does for the invalid number
    // 0.
    EXPECT_EQ(p.registerSignal(SIGKILL), -1);
    // Both signals are sent to the process and not to a thread, once from the test's thread and
    // once from another, so the sender has no say in where they are handled.
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
    // The last push_back comes before set_value(), so once the wait returns seen can be read
    // without the mutex.
    p.done.get_future().wait();
    // A set, because the two signals may be handled in either order.
    std::set<int> sigs;
    for (auto& [sig, id] : p.seen) {
        sigs.insert(sig);
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, p.seen.front().second);   // one signal thread for all
    }
    EXPECT_EQ(sigs, (std::set<int>{SIGUSR1, SIGUSR2}));
}

// SIGTERM's default ends main() through shutdown.
TEST(QxNetProcess, SigtermEndsMain) {
    // Returns from startThreads without asking for an exit, so main() stays up until SIGTERM
    // arrives.
    struct Waiting : QxNetProcess {
        int startThreads() override {
            up.set_value();
            return 0;
        }
        std::promise<void> up;
    } p;
    std::future<void> up = p.up.get_future();
    std::future<int> rc = std::async(std::launch::async, [&] { return p.main(0, nullptr); });
    // set_sigs runs before startThreads, so by now SIGTERM is taken care of. Sent earlier, it
    // could still have its default action and end the whole test program.
    up.wait();
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(rc.get(), 0);
}

}  // namespace
