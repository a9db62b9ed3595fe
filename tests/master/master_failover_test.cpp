// Three real masters on their own loopback addresses: the alternate takes over from a killed primary, the primary comes
// back and the alternate stands down, never two negotiators (resource managers, region managers) at once; forged
// failover messages change nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::alive;
using master_test::read_file;
using master_test::wait_until;

namespace {

const char* const kAddress[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

// Machines 1 and 2 are the central manager and its alternate and run only
// the negotiator; machine 3 runs the schedd and the startd, where the user
// works. Heartbeats every second, a 5 s timeout.
class Failover : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-failover-XXXXXX";
        top_ = ::mkdtemp(tmpl);
        ::chmod(top_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        user_ = pw ? pw->pw_name : "root";
        for (const char* k : {"MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "RESOURCE_MGR_PORT",
                              "REGION_MGR_PORT"})
            ports_.emplace_back(k, qxtest::reserve_port());
        for (int i = 0; i < 3; ++i) write_machine(i);
        std::ofstream(top_ + "/m3/task.sh") << "#!/bin/sh\necho \"$1\" >> " << top_ << "/m3/ran\n";
        ::chmod((top_ + "/m3/task.sh").c_str(), 0755);
        // Ends two seconds after it says it started.
        std::ofstream(top_ + "/m3/slow.sh") << "#!/bin/sh\necho \"$1\" >> " << top_
                                            << "/m3/started\nsleep 2\necho \"$1\" >> " << top_ << "/m3/ran\n";
        ::chmod((top_ + "/m3/slow.sh").c_str(), 0755);
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i)
            if (master_[i] > 0 && alive(master_[i])) ::kill(master_[i], SIGTERM);
        for (int i = 0; i < 3; ++i)
            if (master_[i] > 0) wait_until([&] { return !alive(master_[i]); }, 30000);
        for (pid_t p : test_processes()) ::kill(p, SIGKILL);
        for (int i = 0; i < 3; ++i)
            if (master_[i] > 0) ::waitpid(master_[i], nullptr, WNOHANG);
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "failover files kept in %s\n", top_.c_str());
        else
            (void)!std::system(("rm -rf '" + top_ + "'").c_str());
    }

    std::string dir(int i) const { return top_ + "/m" + std::to_string(i + 1); }

    void write_machine(int i) {
        const std::string d = dir(i);
        ::mkdir(d.c_str(), 0755);
        std::ostringstream c;
        c << "COMM = " << d << "\nLOG = " << d << "\nBIND_ADDRESS = " << kAddress[i]
          << "\nCENTRAL_MANAGER_LIST = 127.0.0.1 127.0.0.2\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\n"
          << "CENTRAL_MANAGER_TIMEOUT = 5\nQUORX_ADMIN = " << user_ << "\nMASTER = " << QX_MASTER_BIN
          << "\nMASTER_LOG = " << d << "/MasterLog\nMASTER_DEBUG = D_ALWAYS D_QUEUES\nMAIL_SPOOL = " << d
          << "/mail\nRESTARTS_PER_HOUR = 60\nNEGOTIATOR = " << QX_NEGOTIATOR_BIN << "\nNEGOTIATOR_LOG = " << d
          << "/NegotiatorLog\nNEGOTIATOR_INTERVAL = 1\nSCHEDD = " << QX_SCHEDD_BIN << "\nSCHEDD_LOG = " << d
          << "/ScheddLog\nSTARTD = " << QX_STARTD_BIN << "\nSTARTER = " << QX_STARTD_BIN << "\nSTARTD_LOG = " << d
          << "/StartdLog\nSTARTER_LOG = " << d << "/StarterLog\n";
        for (auto& [k, v] : ports_) c << k << " = " << v << "\n";
        // With the other managers: machines 1 and 2 are also the resource
        // manager and the region manager of region north, with their
        // alternates, and all three machines are in that region.
        const char* region = managers_ ? "    region = north\n" : "";
        if (managers_)
            c << "RESOURCE_MANAGER_LIST = 127.0.0.1 127.0.0.2\nREGION_MANAGER_LIST[north] = 127.0.0.1 127.0.0.2\n"
              << "RESOURCE_MGR = " << QX_RESMGR_BIN << "\nRESOURCE_MGR_LOG = " << d << "/ResourceMgrLog\n"
              << "REGION_MGR = " << QX_REGMGR_BIN << "\nREGION_MGR_LOG = " << d << "/RegionMgrLog\n";
        for (int m : {0, 1})
            c << kAddress[m] << ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
              << region;
        c << kAddress[2] << ": type = machine\n    class = small(4)\n" << region << "small: type = class\n";
        // A machine machine 3's startd stands for: it has no master.
        c << "sim9: type = machine\n    startd_host = " << kAddress[2] << "\n    schedd_runs_here = false\n"
          << region;
        std::ofstream(d + "/Quorx.cfg") << "QuorxUserid = " << user_ << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(d + "/cluster.cfg") << c.str();
    }

    pid_t start_master(int i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir(i) + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
            int out = ::open((dir(i) + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1), ::dup2(out, 2);
            ::execl(QX_MASTER_BIN, QX_MASTER_BIN, "-f", (char*)nullptr);
            ::_exit(127);
        }
        master_[i] = pid;
        return pid;
    }

    std::string master_log(int i) const { return read_file(dir(i) + "/MasterLog"); }
    pid_t negotiator_of(int i) const { return daemon_of(i, "Quorx_negotiator"); }
    pid_t daemon_of(int i, const char* name) const {
        const pid_t p = std::atoi(read_file(dir(i) + "/" + name + ".pid").c_str());
        return p > 0 && alive(p) ? p : -1;
    }
    void with_managers() {
        managers_ = true;
        for (int i = 0; i < 3; ++i) write_machine(i);
    }
    bool mailed(int i, const std::string& text) const {
        bool found = false;
        if (DIR* d = ::opendir((dir(i) + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (read_file(dir(i) + "/mail/" + e->d_name).find(text) != std::string::npos) found = true;
            ::closedir(d);
        }
        return found;
    }
    bool negotiator_up(int i, size_t from = 0) const {
        return master_log(i).find(std::string("CMnotify: the central manager on ") + kAddress[i] + " is up.",
                                  from) != std::string::npos;
    }

    bool schedd_known(int i) const {
        return read_file(dir(i) + "/NegotiatorLog").find("Schedd on machine 127.0.0.3 is up") != std::string::npos;
    }

    // A command of machine 3, as its user runs it.
    std::pair<int, std::string> command(const std::string& program, std::vector<std::string> args) {
        const std::string out = dir(2) + "/command.out";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir(2) + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1), ::dup2(o, 2);
            args.insert(args.begin(), program);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return {-1, read_file(out)};
        return {WEXITSTATUS(st), read_file(out)};
    }
    int submit(const std::string& tag, const char* script = "task.sh") {
        const std::string file = dir(2) + "/" + tag + ".cmd";
        std::ofstream(file) << "#QX class = small\n#QX executable = " << dir(2) << "/" << script
                            << "\n#QX arguments = " << tag << "\n#QX queue\n";
        return command(QX_QXSUBMIT_BIN, {file}).first;
    }
    int ran(const std::string& tag) const {
        const std::string all = read_file(dir(2) + "/ran");
        int n = 0;
        for (size_t at = all.find(tag + "\n"); at != std::string::npos; at = all.find(tag + "\n", at + 1))
            if (at == 0 || all[at - 1] == '\n') ++n;
        return n;
    }
    std::pair<int, std::string> failover_send(const char* source, int to, int number, const std::string& name = "") {
        std::vector<std::string> args = {source, kAddress[to], std::to_string(port("MASTER_STREAM_PORT")),
                                         std::to_string(number)};
        if (!name.empty()) args.push_back(name);
        return command(QX_FAILOVER_CLIENT, args);
    }
    int port(const std::string& k) const {
        for (auto& [n, v] : ports_)
            if (n == k) return v;
        return 0;
    }

    // Every process of this test: its environment names one of the masters' files.
    std::vector<pid_t> test_processes() const {
        std::vector<pid_t> out;
        const std::string mark = "QUORX_CONFIG=" + top_ + "/";
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return out;
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            long p = std::strtol(e->d_name, &end, 10);
            if (p <= 1 || *end != '\0' || p == ::getpid()) continue;
            const std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
            if (env.find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(p));
        }
        ::closedir(proc);
        return out;
    }

    std::string top_;
    std::string user_;
    std::vector<std::pair<std::string, int>> ports_;
    pid_t master_[3] = {-1, -1, -1};
    bool managers_ = false;
};

}   // namespace

TEST_F(Failover, AlternateTakesOverFromAKilledPrimaryAndStandsDownWhenItIsBack) {
    // The record file is written by root: a link left in its place is
    // replaced, never followed.
    std::ofstream(top_ + "/victim") << "keep\n";
    ASSERT_EQ(::symlink((top_ + "/victim").c_str(), (dir(2) + "/Quorx_CM").c_str()), 0);
    for (int i = 0; i < 3; ++i) start_master(i);
    ASSERT_TRUE(wait_until([&] { return negotiator_up(0) && schedd_known(0); }, 30000)) << master_log(0);
    ASSERT_EQ(submit("before"), 0) << read_file(dir(2) + "/command.out");
    ASSERT_TRUE(wait_until([&] { return ran("before") == 1; }, 30000)) << read_file(dir(0) + "/NegotiatorLog");
    EXPECT_EQ(negotiator_of(1), -1);

    // Sampled every 100 ms from here on: never two negotiators.
    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling) {
            int n = (negotiator_of(0) > 0) + (negotiator_of(1) > 0);
            most = std::max(most.load(), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The primary's master and negotiator die at once, while a step runs
    // that ends before the alternate takes over: its end report cannot
    // reach the primary.
    ASSERT_EQ(submit("slow", "slow.sh"), 0) << read_file(dir(2) + "/command.out");
    ASSERT_TRUE(wait_until([&] { return read_file(dir(2) + "/started") == "slow\n"; }, 30000));
    const pid_t old_negotiator = negotiator_of(0);
    ASSERT_GT(old_negotiator, 0);
    ::kill(master_[0], SIGKILL);
    ::kill(old_negotiator, SIGKILL);
    ::waitpid(master_[0], nullptr, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return negotiator_up(1); }, 30000)) << master_log(1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::fprintf(stderr, "take-over %.1f s after the kill (timeout 5 s)\n", took);
    EXPECT_LT(took, 10.0);
    const std::string log1 = master_log(1);
    EXPECT_NE(log1.find("NOT receiving heartbeat from central manager 127.0.0.1"), std::string::npos) << log1;
    EXPECT_NE(log1.find("Alternate central manager 127.0.0.2 will become an active central manager"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return read_file(dir(1) + "/Quorx_CM") == "127.0.0.2\n"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_CM") == "127.0.0.2\n"; }, 10000));
    // Every master is told of the new manager (a line the new manager may
    // write after the files above), and no machine without one.
    EXPECT_TRUE(wait_until(
        [&] { return master_log(1).find("Notifying 127.0.0.3, that central manager is 127.0.0.2") != std::string::npos; },
        10000))
        << master_log(1);
    EXPECT_EQ(master_log(1).find("Notifying sim9"), std::string::npos) << master_log(1);
    struct stat st;
    ASSERT_EQ(::lstat((dir(2) + "/Quorx_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(top_ + "/victim"), "keep\n");
    bool mailed = false;
    if (DIR* d = ::opendir((dir(1) + "/mail").c_str())) {
        while (dirent* e = ::readdir(d))
            if (read_file(dir(1) + "/mail/" + e->d_name).find("Central manager recovery took place") !=
                std::string::npos)
                mailed = true;
        ::closedir(d);
    }
    EXPECT_TRUE(mailed);

    // The user changes nothing: a job goes in and runs through the new
    // manager, and qxq asks it.
    ASSERT_EQ(submit("during"), 0) << read_file(dir(2) + "/command.out");
    EXPECT_TRUE(wait_until([&] { return ran("during") == 1; }, 30000)) << read_file(dir(1) + "/NegotiatorLog");
    auto q = command(QX_QXQ_BIN, {});
    EXPECT_EQ(q.first, 0) << q.second;
    EXPECT_NE(read_file(dir(1) + "/NegotiatorLog").find("Schedd on machine 127.0.0.3 is up"), std::string::npos);
    // So does qxstatus, and it says who serves.
    auto status = command(QX_QXSTATUS_BIN, {});
    EXPECT_EQ(status.first, 0) << status.second;
    EXPECT_NE(status.second.find("The Central Manager is defined on 127.0.0.1, but is unusable"), std::string::npos)
        << status.second;
    EXPECT_NE(status.second.find("Alternate Central Manager is serving from 127.0.0.2"), std::string::npos)
        << status.second;
    // The slow step's end was kept for the primary; the alternate was sent
    // every job instead, so the report is dropped, not retried for good.
    EXPECT_TRUE(wait_until([&] { return ran("slow") == 1; }, 30000));
    const std::string dropped = "is dropped: the central manager is now 127.0.0.2";
    EXPECT_TRUE(
        wait_until([&] { return read_file(dir(2) + "/ScheddLog").find(dropped) != std::string::npos; }, 30000))
        << read_file(dir(2) + "/ScheddLog");

    // And it is not tried again (what was queued behind it is, once).
    const std::string schedd_log = read_file(dir(2) + "/ScheddLog");
    const size_t at = schedd_log.find(dropped);
    const size_t line = schedd_log.rfind("Transaction ", at);
    if (at != std::string::npos && line != std::string::npos) {
        const std::string again = "for transaction " + std::to_string(std::atoi(schedd_log.c_str() + line + 12)) + ":";
        std::istringstream after(schedd_log.substr(at));
        for (std::string l; std::getline(after, l);)
            EXPECT_FALSE(l.find("negotiator of 127.0.0.1 at") != std::string::npos &&
                         l.find(again) != std::string::npos)
                << l;
    }

    // The primary back: the alternate stands down, tells it, and the
    // primary's negotiator takes over again.
    const size_t mark = master_log(0).size();
    start_master(0);
    ASSERT_TRUE(wait_until([&] { return negotiator_up(0, mark); }, 30000)) << master_log(0);
    EXPECT_TRUE(wait_until([&] { return negotiator_of(1) == -1; }, 10000));
    const std::string back1 = master_log(1);
    EXPECT_NE(back1.find("Alternate central manager 127.0.0.2 will return to stand-by state"), std::string::npos)
        << back1;
    const std::string back0 = master_log(0).substr(mark);
    EXPECT_NE(back0.find("CMretiring from machine = 127.0.0.2"), std::string::npos) << back0;
    EXPECT_NE(back0.find("The negotiator is started: the alternate stood down."), std::string::npos) << back0;
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_CM") == "127.0.0.1\n"; }, 10000));
    ASSERT_EQ(submit("after"), 0);
    EXPECT_TRUE(wait_until([&] { return ran("after") == 1; }, 30000)) << read_file(dir(0) + "/NegotiatorLog");
    sampling = false;
    sampler.join();
    EXPECT_EQ(most.load(), 1);
    for (const char* tag : {"before", "slow", "during", "after"}) EXPECT_EQ(ran(tag), 1) << tag;
}

// A failover message from a machine that is not a listed manager, or from an
// address the configuration does not name, is logged and ignored: the
// alternate keeps standing by and the primary's negotiator keeps running.
TEST_F(Failover, ForgedMessagesFromOthersThanTheManagersStopNothing) {
    for (int i = 0; i < 3; ++i) start_master(i);
    // Up, and its pid recorded (the master writes the record after the log line).
    ASSERT_TRUE(wait_until([&] { return negotiator_up(0) && negotiator_of(0) > 0; }, 30000)) << master_log(0);
    const pid_t negotiator = negotiator_of(0);
    struct Case {
        const char* source;
        int to;
        int number;
        const char* name;
        const char* logged;
    };
    const Case cases[] = {
        {"127.0.0.3", 1, 67, "127.0.0.3", "CMnotify from 127.0.0.3, which is not in CENTRAL_MANAGER_LIST: ignored."},
        {"127.0.0.3", 1, 68, "", "CMheartbeat from 127.0.0.3, which is not in CENTRAL_MANAGER_LIST: ignored."},
        {"127.0.0.3", 0, 70, "", "CMretiring from 127.0.0.3, which is not in CENTRAL_MANAGER_LIST: ignored."},
        {"127.0.0.3", 0, 66, "127.0.0.1", "CMtimeout from 127.0.0.3, which is not this machine: ignored."},
        // An address no machine has: on a loopback host it counts as the
        // receiving machine itself, which never sends these to itself.
        {"127.0.0.9", 1, 68, "", "CMheartbeat from this machine itself: ignored."},
        {"127.0.0.9", 0, 70, "", "CMretiring from this machine itself: ignored."},
        {"127.0.0.9", 1, 67, "", "CMnotify from this machine, where no negotiator runs: ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.number));
        const auto sent = failover_send(c.source, c.to, c.number, c.name);
        EXPECT_TRUE(wait_until([&] { return master_log(c.to).find(c.logged) != std::string::npos; }, 10000))
            << sent.second << master_log(c.to);
    }
    // Past the timeout: still one negotiator, the primary's.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(negotiator_of(0), negotiator);
    EXPECT_EQ(negotiator_of(1), -1);
    EXPECT_EQ(master_log(1).find("will become an active central manager"), std::string::npos) << master_log(1);
    EXPECT_NE(read_file(dir(1) + "/Quorx_CM"), "127.0.0.3\n");
}

// The resource manager and the region manager fail over with the central
// manager: the alternate starts both when the primary's master dies, the
// other machines follow it, the active schedd list comes from the resource
// manager, and the returning primary takes both back; never two of a kind.
TEST_F(Failover, ResourceAndRegionManagersTakeOverAndStandDown) {
    with_managers();
    for (int i = 0; i < 3; ++i) start_master(i);
    const char* kResd = "Quorx_resource_mgr";
    const char* kRegMgr = "Quorx_region_mgr";
    ASSERT_TRUE(wait_until([&] { return daemon_of(0, kResd) > 0 && daemon_of(0, kRegMgr) > 0; }, 30000))
        << master_log(0);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string l = master_log(0);
            return l.find("RESDnotify: the resource manager on 127.0.0.1 is up.") != std::string::npos &&
                   l.find("RegMgrnotify: the region manager on 127.0.0.1 is up.") != std::string::npos;
        },
        30000))
        << master_log(0);
    // The user's machine follows both, and so does its startd.
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RESD") == "127.0.0.1\n"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RegMgr") == "127.0.0.1\n"; }, 10000));
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(dir(2) + "/StartdLog").find("RESD_NOTIFY: Received new resource manager: 127.0.0.1") !=
                   std::string::npos;
        },
        10000))
        << read_file(dir(2) + "/StartdLog");
    EXPECT_EQ(daemon_of(1, kResd), -1);
    EXPECT_EQ(daemon_of(1, kRegMgr), -1);

    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling) {
            for (const char* d : {"Quorx_negotiator", kResd, kRegMgr}) {
                int n = (daemon_of(0, d) > 0) + (daemon_of(1, d) > 0);
                most = std::max(most.load(), n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const pid_t dead[] = {negotiator_of(0), daemon_of(0, kResd), daemon_of(0, kRegMgr)};
    ::kill(master_[0], SIGKILL);
    for (pid_t p : dead)
        if (p > 0) ::kill(p, SIGKILL);
    ::waitpid(master_[0], nullptr, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return daemon_of(1, kResd) > 0 && daemon_of(1, kRegMgr) > 0; }, 30000))
        << master_log(1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::fprintf(stderr, "resource and region managers taken over %.1f s after the kill (timeout 5 s)\n", took);
    EXPECT_LT(took, 10.0);
    const std::string log1 = master_log(1);
    for (const char* line : {"NOT receiving heartbeat from resource manager 127.0.0.1",
                             "Alternate resource manager 127.0.0.2 will become an active resource manager",
                             "NOT receiving heartbeat from region manager 127.0.0.1",
                             "Alternate region manager 127.0.0.2 will become an active region manager"})
        EXPECT_NE(log1.find(line), std::string::npos) << line;
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RESD") == "127.0.0.2\n"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RegMgr") == "127.0.0.2\n"; }, 10000));
    struct stat st;
    ASSERT_EQ(::lstat((dir(2) + "/Quorx_RESD").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(wait_until([&] { return mailed(1, "Resource manager recovery took place"); }, 10000));
    EXPECT_TRUE(mailed(1, "Region manager recovery took place"));

    // The alternate that took over as central manager asks the resource
    // manager for the active schedds: 15 answers the user's machine.
    ASSERT_TRUE(wait_until([&] { return negotiator_up(1); }, 30000)) << master_log(1);
    EXPECT_TRUE(wait_until(
        [&] { return master_log(1).find("Received 1 active schedds from central manager.") != std::string::npos; },
        20000))
        << master_log(1) << read_file(dir(1) + "/ResourceMgrLog");
    const auto list = failover_send("127.0.0.3", 1, 15);
    EXPECT_EQ(list.first, 0) << list.second;
    EXPECT_NE(list.second.find("sent\n127.0.0.3\n"), std::string::npos) << list.second;

    // The primary back: the alternate stops both and tells it; the primary
    // starts its own.
    const size_t mark = master_log(0).size();
    start_master(0);
    ASSERT_TRUE(wait_until([&] { return daemon_of(0, kResd) > 0 && daemon_of(0, kRegMgr) > 0; }, 30000))
        << master_log(0);
    EXPECT_TRUE(wait_until([&] { return daemon_of(1, kResd) == -1 && daemon_of(1, kRegMgr) == -1; }, 10000));
    const std::string back1 = master_log(1);
    EXPECT_NE(back1.find("Alternate resource manager 127.0.0.2 will return to stand-by state"), std::string::npos);
    EXPECT_NE(back1.find("Alternate region manager 127.0.0.2 will return to stand-by state"), std::string::npos);
    const std::string back0 = master_log(0).substr(mark);
    EXPECT_NE(back0.find("The resource manager is started: the alternate stood down."), std::string::npos) << back0;
    EXPECT_NE(back0.find("The region manager is started: the alternate stood down."), std::string::npos) << back0;
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RESD") == "127.0.0.1\n"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return read_file(dir(2) + "/Quorx_RegMgr") == "127.0.0.1\n"; }, 10000));
    sampling = false;
    sampler.join();
    EXPECT_EQ(most.load(), 1);
}

// The resource and region managers' messages from others than their
// managers are logged and ignored; nothing is started or stopped.
TEST_F(Failover, ForgedManagerMessagesOfTheOtherFamiliesStopNothing) {
    with_managers();
    for (int i = 0; i < 3; ++i) start_master(i);
    ASSERT_TRUE(wait_until([&] { return daemon_of(0, "Quorx_resource_mgr") > 0 && daemon_of(0, "Quorx_region_mgr") > 0; },
                           30000))
        << master_log(0);
    const pid_t resd = daemon_of(0, "Quorx_resource_mgr");
    const pid_t regmgr = daemon_of(0, "Quorx_region_mgr");
    struct Case {
        const char* source;
        int to;
        int number;
        const char* name;
        const char* logged;
    };
    const Case cases[] = {
        {"127.0.0.3", 1, 193, "127.0.0.3", "RESDnotify from 127.0.0.3, which is not in RESOURCE_MANAGER_LIST: ignored."},
        {"127.0.0.1", 1, 193, "127.0.0.3",
         "RESDnotify from 127.0.0.1 names 127.0.0.3, which is not in RESOURCE_MANAGER_LIST: ignored."},
        {"127.0.0.3", 1, 194, "", "RESDheartbeat from 127.0.0.3, which is not in RESOURCE_MANAGER_LIST: ignored."},
        {"127.0.0.3", 0, 196, "", "RESDretiring from 127.0.0.3, which is not in RESOURCE_MANAGER_LIST: ignored."},
        {"127.0.0.3", 0, 192, "127.0.0.1", "RESDtimeout from 127.0.0.3, which is not this machine: ignored."},
        {"127.0.0.3", 1, 189, "127.0.0.1",
         "RegMgrnotify from 127.0.0.3, which is not in this region's REGION_MANAGER_LIST: ignored."},
        {"127.0.0.1", 1, 189, "127.0.0.3",
         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine 127.0.0.3, which cannot be the region "
         "manager"},
        {"127.0.0.3", 1, 198, "", "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine 127.0.0.3"},
        {"127.0.0.3", 0, 200, "",
         "RegMgrretiring from 127.0.0.3, which is not in this region's REGION_MANAGER_LIST: ignored."},
        {"127.0.0.3", 0, 197, "127.0.0.1", "RegMgrtimeout from 127.0.0.3, which is not this machine: ignored."},
        // An address no machine has counts as the receiving machine itself.
        {"127.0.0.9", 1, 194, "", "RESDheartbeat from this machine itself: ignored."},
        {"127.0.0.9", 1, 198, "", "RegMgrheartbeat from this machine itself: ignored."},
        {"127.0.0.9", 1, 193, "", "RESDnotify from this machine, where no resource manager runs: ignored."},
        {"127.0.0.9", 1, 189, "", "RegMgrnotify from this machine, where no region manager runs: ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.number));
        const auto sent = failover_send(c.source, c.to, c.number, c.name);
        EXPECT_TRUE(wait_until([&] { return master_log(c.to).find(c.logged) != std::string::npos; }, 10000))
            << sent.second << master_log(c.to);
    }
    // Past the timeout: the primary's daemons still run, the alternate's never started.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(daemon_of(0, "Quorx_resource_mgr"), resd);
    EXPECT_EQ(daemon_of(0, "Quorx_region_mgr"), regmgr);
    EXPECT_EQ(daemon_of(1, "Quorx_resource_mgr"), -1);
    EXPECT_EQ(daemon_of(1, "Quorx_region_mgr"), -1);
    const std::string log1 = master_log(1);
    EXPECT_EQ(log1.find("will become an active resource manager"), std::string::npos) << log1;
    EXPECT_EQ(log1.find("will become an active region manager"), std::string::npos) << log1;
    EXPECT_NE(read_file(dir(1) + "/Quorx_RESD"), "127.0.0.3\n");
    EXPECT_NE(read_file(dir(1) + "/Quorx_RegMgr"), "127.0.0.3\n");
}
