// A connection flood against the real negotiator on loopback while a job submits, runs and reports its completion.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::read_file;

constexpr int kIdle = 1000;
constexpr int kSlow = 1000;

// Flood connections from one loopback address; they are kept open from
// this side, so that only the daemon can end them.
class Flood {
public:
    Flood(const char* from, int port, int count, bool slow) : from_(from), port_(port), slow_(slow) {
        fds_.assign(static_cast<size_t>(count), -1);
    }
    ~Flood() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // Opens every slot that is not open (non-blocking, so a full backlog
    // does not hold the test up).
    void fill() {
        for (int& fd : fds_) {
            if (fd >= 0) continue;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, from_, &a.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
                ::close(fd);
                fd = -1;
                continue;
            }
            ++opened_;
        }
    }
    // One byte on each slow connection; slots the daemon closed are freed.
    // The number still open.
    int tick() {
        int open = 0;
        for (int& fd : fds_) {
            if (fd < 0) continue;
            if (closed_by_peer(fd)) {
                ::close(fd);
                fd = -1;
                continue;
            }
            if (slow_) (void)::send(fd, "\x80", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++open;
        }
        return open;
    }
    int opened() const { return opened_; }

private:
    static bool closed_by_peer(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }

    const char* from_;
    int port_;
    bool slow_;
    std::vector<int> fds_;
    int opened_ = 0;
};

int sockets_of(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        char target[64] = "";
        ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

class ConnectionFlood : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        // Both flood sets, the cluster's own and some slack.
        rlimit r{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
        const rlim_t want = 4 * (kIdle + kSlow);
        if (r.rlim_cur < want) {
            if (r.rlim_max < want) r.rlim_max = want;   // only root may raise the hard limit
            r.rlim_cur = want;
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) GTEST_SKIP() << "cannot raise the descriptor limit to " << want;
        }
        ASSERT_NO_FATAL_FAILURE(open_dir("flood"));
        const road::ClusterPorts ports;
        neg_port_ = ports.negotiator;
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports, logs) +
                                                 "CONNECTION_AUTH_TIMEOUT = 2\n"
                                                 "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                                                 "default: type = machine\n    class = small(4)\nsmall: type = class\n"
                                                 "localhost: type = machine\n"));
        script("job.sh", "echo \"ran as $QX_STEP_ID\"\n");
        std::ofstream(dir_ + "/job.cmd") << "#QX job_name = flooded\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX shell = /bin/sh\n#QX executable = " << dir_ << "/job.sh\n"
                                         << "#QX output = " << dir_ << "/job.out\n#QX queue\n";
    }

    int neg_port_ = 0;
};

// 256 idle or slow connections without a credential took every slot of a
// daemon for ever, and a completion report was lost meanwhile.
TEST_F(ConnectionFlood, TheDaemonKeepsServingAndEndsEveryFloodConnection) {
    const pid_t neg = start_negotiator();
    start_local_startd({"-M", ""});
    start_schedd();
    ASSERT_TRUE(startd_known("localhost", 15)) << log();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    const int sockets_before = sockets_of(neg);
    ASSERT_GT(sockets_before, 0);

    Flood idle("127.0.0.2", neg_port_, kIdle, false);
    Flood slow("127.0.0.3", neg_port_, kSlow, true);
    std::atomic<bool> stop{false};
    // Closed connections are opened again, once a second, until the job is
    // through (bounded: at most 30 rounds).
    std::thread flooder([&] {
        for (int round = 0; round < 30 && !stop.load(); ++round) {
            idle.fill();
            slow.fill();
            for (int i = 0; i < 4 && !stop.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                idle.tick();
                slow.tick();
            }
        }
    });

    int st = programs_->run({QX_QXSUBMIT_BIN, dir_ + "/job.cmd"}, "submit.out");
    std::string out = read_file(dir_ + "/submit.out");
    const std::string job = st == 0 ? road::submitted_job(out) : "";
    const bool submitted = !job.empty();
    const bool completed = submitted && changed(job + ".0", "->Completed(new)", 60);
    stop = true;
    flooder.join();
    ASSERT_TRUE(submitted) << out;
    EXPECT_TRUE(completed) << log();
    EXPECT_EQ(read_file(dir_ + "/job.out"), "ran as " + job + ".0\n");
    EXPECT_GE(idle.opened(), kIdle);
    EXPECT_GE(slow.opened(), kSlow);

    // Every flood connection still open here is ended by the daemon: this
    // side never closes one. The bounds leave room for a sanitizer build.
    EXPECT_TRUE(eventually([&] { return idle.tick() + slow.tick() == 0; }, 60));
    EXPECT_TRUE(eventually([&] { return sockets_of(neg) <= sockets_before; }, 30))
        << sockets_of(neg) << " sockets, " << sockets_before << " before the flood";
    EXPECT_EQ(::kill(neg, 0), 0) << "the negotiator is gone";

    // The flood is logged with its peers, not once per connection.
    const std::string text = log();
    EXPECT_NE(text.find("Connection flood from 127.0.0.2"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection flood from 127.0.0.3"), std::string::npos) << text;
    EXPECT_LT(count(text, "Refused a connection from"), 60) << text;
}

}  // namespace
