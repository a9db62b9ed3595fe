// Jobs submitted and steps ended while the negotiator cannot be reached, on the real daemons: all run, and the views agree.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;

// Connections without a credential from 127.0.0.1 (the schedd's address) to
// one port, opened again once a second while they are wanted: the per-peer
// quota then refuses the schedd's own connections too.
class Flood {
public:
    Flood(int port, int count) : port_(port), fds_(static_cast<size_t>(count), -1) {}
    ~Flood() { close_all(); }

    void fill() {
        for (int& fd : fds_) {
            if (fd >= 0 && !closed_by_peer(fd)) continue;
            if (fd >= 0) ::close(fd);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    void close_all() {
        for (int& fd : fds_)
            if (fd >= 0) ::close(fd), fd = -1;
    }

private:
    static bool closed_by_peer(int fd) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS);
    }

    int port_;
    std::vector<int> fds_;
};

// localhost runs four steps at once. The schedd reports its queue every
// two seconds, the startd every second; each step notes its id in
// order.txt when it ends.
class LostContact : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("contact"));
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports_) +
                                                 "CONNECTION_AUTH_TIMEOUT = 120\n"
                                                 "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                                                 "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n"
                                                 "localhost: type = machine\n    class = small(4)\n"
                                                 "small: type = class\n"));
        for (const auto& [name, seconds] : {std::pair<const char*, int>{"short", 1}, {"long", 8}}) {
            script(std::string(name) + ".sh",
                   "sleep " + std::to_string(seconds) + "\necho \"$QX_STEP_ID\" >> " + dir_ + "/order.txt\n");
            std::ofstream(dir_ + "/" + name + ".cmd")
                << "#QX class = small\n#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_ << "/" << name
                << ".sh\n#QX queue\n";
        }
    }

    void start_cluster() {
        start_central(1);
        start_local_startd();
        ASSERT_TRUE(startd_known("localhost")) << log();
    }

    // Four steps that run until after the contact is lost.
    void start_long_steps() {
        for (int i = 0; i < 4; ++i) {
            const std::string job = qxsubmit(dir_ + "/long.cmd");
            ASSERT_FALSE(job.empty());
            jobs_.push_back(job);
        }
        for (const std::string& job : jobs_) ASSERT_TRUE(changed(job + ".0", "->Running(new)", 20)) << log();
    }
    // Jobs that the schedd takes while the negotiator cannot be reached.
    void submit_short_jobs(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string job = qxsubmit(dir_ + "/short.cmd");
            ASSERT_FALSE(job.empty());
            jobs_.push_back(job);
        }
    }

    // Step id -> the status column of a standard listing (the negotiator's
    // with qxq, the schedd's with qxq -x), for this test's steps.
    std::map<std::string, std::string> listed(bool schedd) {
        std::map<std::string, std::string> m;
        std::istringstream in(qxq_listing(schedd ? std::vector<std::string>{"-x"} : std::vector<std::string>{}));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string id, owner, day, time, st;
            if (words >> id >> owner >> day >> time >> st && id.rfind("localhost.", 0) == 0) m[id] = st;
        }
        return m;
    }

    // Every job ran to its end, the schedd holds none of them, and the
    // negotiator neither: no step stranded, none Running or Starting there
    // for ever.
    void expect_all_ended_and_agreed() {
        std::vector<std::string> ran;
        const bool all_ran = eventually(
            [&] {
                ran = order();
                return ran.size() >= jobs_.size();
            },
            90);
        EXPECT_TRUE(all_ran) << ran.size() << " of " << jobs_.size() << " steps ran\n" << schedd_log();
        for (const std::string& job : jobs_)
            EXPECT_EQ(std::count(ran.begin(), ran.end(), job + ".0"), 1) << job << " ran once";
        std::map<std::string, std::string> by_schedd, by_negotiator;
        const bool agreed = eventually(
            [&] {
                by_schedd = listed(true);
                by_negotiator = listed(false);
                return by_schedd.empty() && by_negotiator.empty();
            },
            60);
        std::ostringstream both;
        for (const auto& [id, st] : by_schedd) both << "schedd: " << id << " " << st << "\n";
        for (const auto& [id, st] : by_negotiator) both << "negotiator: " << id << " " << st << "\n";
        EXPECT_TRUE(agreed) << both.str();
    }

    road::ClusterPorts ports_;
    std::vector<std::string> jobs_;
};

// The negotiator is stopped past the connection and I/O deadlines while
// four steps end and six jobs are submitted; once it runs again every job
// runs and ends, and nothing is left Running or Starting in it.
TEST_F(LostContact, JobsAndEndsWhileTheNegotiatorIsStoppedAreAllTaken) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    ASSERT_NO_FATAL_FAILURE(start_long_steps());
    ASSERT_EQ(::kill(negotiator_, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(submit_short_jobs(6));
    std::this_thread::sleep_for(std::chrono::seconds(75));
    ASSERT_EQ(::kill(negotiator_, SIGCONT), 0);
    expect_all_ended_and_agreed();
    // A report failed at the I/O deadline: kept, said so, and the views
    // reconciled once the negotiator took it.
    const std::string log = schedd_log();
    EXPECT_GE(count(log, "reports to it are kept and retried in order"), 1) << log;
    EXPECT_GE(count(log, "Reconciled with the negotiator"), 1) << log;
}

// Idle connections from the schedd's own address fill the negotiator's
// quota for that peer, so it refuses the schedd's reports while four steps
// end and six jobs are submitted; once the flood is over every job runs
// and ends, and the views agree. (Were the cluster's own connections kept
// apart from the quota, nothing would be refused here: the test would
// still hold.)
TEST_F(LostContact, JobsAndEndsWhileTheNegotiatorRefusesAreAllTaken) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    ASSERT_NO_FATAL_FAILURE(start_long_steps());
    Flood stream(ports_.negotiator, 48), collector(ports_.collector, 48);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        while (!stop.load()) {
            stream.fill();
            collector.fill();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    submit_short_jobs(6);
    std::this_thread::sleep_for(std::chrono::seconds(25));
    stop = true;
    flooder.join();
    stream.close_all();
    collector.close_all();
    expect_all_ended_and_agreed();
}

// The negotiator is killed while four steps run, six jobs are submitted
// while nothing listens, and it is started anew: the reports kept for the
// old one (starts and ends of steps it never heard of) reach the new one
// after its own resend, and change nothing there: every job runs once and
// the views agree.
TEST_F(LostContact, ReportsKeptForAKilledNegotiatorLeaveTheNewOneRight) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    ASSERT_NO_FATAL_FAILURE(start_long_steps());
    kill_program(negotiator_, "negotiator_unix_stream_socket");
    submit_short_jobs(6);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    negotiator_ = start_negotiator();
    expect_all_ended_and_agreed();
    const std::string log = schedd_log();
    EXPECT_GE(count(log, "reports to it are kept and retried in order"), 1) << log;
}

}  // namespace
