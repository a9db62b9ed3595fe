// A connection flood against the real negotiator on loopback while a job submits, runs and reports its completion.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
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

enum class Kind { Idle, Slow, Stalled };

// Flood connections from loopback addresses (in turn), or to a Unix-domain
// socket; they are kept open from this side, so that only the daemon can end
// them. A stalled one sends a whole opening with a valid credential, all of
// its record but the last bytes.
class Flood {
public:
    Flood(std::vector<std::string> from, int port, int count, Kind kind, std::string path = "")
        : from_(std::move(from)), port_(port), path_(std::move(path)), kind_(kind) {
        fds_.assign(static_cast<size_t>(count), -1);
        sent_.assign(static_cast<size_t>(count), false);
        if (kind_ == Kind::Stalled) {
            stalled_ = daemon_test::request_bytes(kUserEcho, daemon_test::own_credential(kUserEcho), 1);
            stalled_.resize(stalled_.size() - 4);
        }
    }
    Flood(const char* from, int port, int count, bool slow)
        : Flood(std::vector<std::string>{from}, port, count, slow ? Kind::Slow : Kind::Idle) {}
    ~Flood() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // Opens every slot that is not open (non-blocking, so a full backlog
    // does not hold the test up).
    void fill() {
        for (size_t i = 0; i < fds_.size(); ++i) {
            int& fd = fds_[i];
            if (fd >= 0) continue;
            sent_[i] = false;
            fd = path_.empty() ? tcp(from_[i % from_.size()]) : unix_socket();
            if (fd >= 0) ++opened_;
        }
    }
    // One byte on each slow connection, the opening on each stalled one not
    // yet sent; slots the daemon closed are freed. The number still open.
    int tick() {
        int open = 0;
        for (size_t i = 0; i < fds_.size(); ++i) {
            int& fd = fds_[i];
            if (fd < 0) continue;
            if (closed_by_peer(fd)) {
                ::close(fd);
                fd = -1;
                continue;
            }
            if (kind_ == Kind::Slow) (void)::send(fd, "\x80", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (kind_ == Kind::Stalled && !sent_[i])
                sent_[i] = ::send(fd, stalled_.data(), stalled_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                           static_cast<ssize_t>(stalled_.size());
            ++open;
        }
        return open;
    }
    int opened() const { return opened_; }

private:
    static constexpr int kUserEcho = 60;   // any number: the record never ends

    int tcp(const std::string& from) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int unix_socket() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static bool closed_by_peer(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }

    std::vector<std::string> from_;
    int port_;
    std::string path_;
    Kind kind_;
    std::string stalled_;
    std::vector<int> fds_;
    std::vector<bool> sent_;
    int opened_ = 0;
};

// 127.1.0.1 and up: `n` addresses any local user may bind; one is the
// daemons' own, 127.0.0.1, which every loopback connection comes from.
std::vector<std::string> loopback_addresses(int n) {
    if (n == 1) return {"127.0.0.1"};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return out;
}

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
        schedd_port_ = ports.schedd;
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
    int schedd_port_ = 0;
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

enum class Target { NegotiatorPort, ScheddPort, ScheddSocket };

struct Row {
    const char* name;
    Target target;
    Kind kind;
    int addresses;
};

const Row kRows[] = {
    {"IdleFromTheDaemonsOwnAddressToTheNegotiator", Target::NegotiatorPort, Kind::Idle, 1},
    {"SlowFrom200AddressesToTheSchedd", Target::ScheddPort, Kind::Slow, 200},
    {"StalledAfterTheCredentialFrom200AddressesToTheNegotiator", Target::NegotiatorPort, Kind::Stalled, 200},
    {"StalledAfterTheCredentialOnTheScheddsSocket", Target::ScheddSocket, Kind::Stalled, 1},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ConnectionFloodRow : public ConnectionFlood, public ::testing::WithParamInterface<Row> {};

// 2,000 connections that never deliver their first record took every slot
// and thread of a daemon: from 200 addresses no command was answered for
// the whole flood, the Unix-domain socket shared the slots, and stalled
// connections held a thread each for the I/O time-out. Through the flood a
// user's qxq and qxsubmit are answered and the job runs; afterwards every
// flood connection has been ended by the daemon and the limit was logged
// once, not per connection.
TEST_P(ConnectionFloodRow, CommandsAreAnsweredAndTheJobRunsThroughTheFlood) {
    const Row& row = GetParam();
    const pid_t neg = start_negotiator();
    start_local_startd({"-M", ""});
    const pid_t schedd = start_schedd();
    ASSERT_TRUE(startd_known("localhost", 15)) << log();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    const pid_t target = row.target == Target::NegotiatorPort ? neg : schedd;
    const int port = row.target == Target::NegotiatorPort ? neg_port_ : schedd_port_;
    const std::string path = row.target == Target::ScheddSocket ? dir_ + "/schedd.localhost" : "";
    Flood flood(loopback_addresses(row.addresses), port, kIdle + kSlow, row.kind, path);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        for (int round = 0; round < 60 && !stop.load(); ++round) {
            flood.fill();
            for (int i = 0; i < 4 && !stop.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                flood.tick();
            }
        }
    });
    // Into the flood before anything is asked.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int queried = programs_->run({road::command_bin("qxq")}, "qxq.out");
    const int st = programs_->run({QX_QXSUBMIT_BIN, dir_ + "/job.cmd"}, "submit.out");
    const std::string out = read_file(dir_ + "/submit.out");
    const std::string job = st == 0 ? road::submitted_job(out) : "";
    const bool completed = !job.empty() && changed(job + ".0", "->Completed(new)", 60);
    const int queried_again = programs_->run({road::command_bin("qxq")}, "qxq2.out");
    stop = true;
    flooder.join();
    EXPECT_EQ(queried, 0) << read_file(dir_ + "/qxq.out");
    EXPECT_EQ(queried_again, 0) << read_file(dir_ + "/qxq2.out");
    ASSERT_FALSE(job.empty()) << out;
    EXPECT_TRUE(completed) << log();
    EXPECT_GE(flood.opened(), kIdle + kSlow);

    EXPECT_TRUE(eventually([&] { return flood.tick() == 0; }, 30)) << flood.tick() << " flood connections still open";
    EXPECT_EQ(::kill(target, 0), 0) << "the flooded daemon is gone";
    const std::string text = read_file(dir_ + (target == neg ? "/NegotiatorLog" : "/ScheddLog"));
    EXPECT_NE(text.find("Limit reached: too many connections"), std::string::npos) << text.substr(0, 4000);
    EXPECT_LT(count(text, "Limit reached: too many connections"), 10) << text.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionFloodRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
