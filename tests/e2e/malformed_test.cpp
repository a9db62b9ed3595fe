// Malformed transactions from an ordinary user against the real daemons, run by their master on loopback: each refused, no daemon dies, qxq still works.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "daemon/TransactionHeader.h"
#include "e2e/RoadTest.h"
#include "e2e/WireCapture.h"
#include "fuzz/TransactionDecoders.h"
#include "stream/FileDesc.h"
#include "stream/MemoryFileDesc.h"

namespace {

using road::eventually;
using road::read_file;

using Bytes = std::vector<uint8_t>;

struct Seed {
    std::string name;
    wire_fuzz::Family family;
    int number = 0;
    Bytes payload;
};

// The committed captures of what the commands send (fuzz/corpus).
std::vector<Seed> user_seeds() {
    std::vector<Seed> out;
    for (wire_fuzz::Family f : {wire_fuzz::Family::Submit, wire_fuzz::Family::Query, wire_fuzz::Family::Request}) {
        const std::string dir = std::string(QX_SOURCE_DIR) + "/fuzz/corpus/" + wire_fuzz::family_name(f);
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            wire_fuzz::Input input;
            // JobNew is the schedd's, not a user's.
            if (!wire_fuzz::parse_input(b.data(), b.size(), input) || input.number == 7) continue;
            out.push_back(Seed{e->d_name, f, input.number, input.payload});
        }
        ::closedir(d);
    }
    return out;
}

// The seed's first word `from`, its top byte made `top`; false without one.
bool retag(Bytes& b, uint32_t from, uint8_t top) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        if ((uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3]) == from) {
            b[i] = top;
            return true;
        }
    return false;
}

// Mutations of a capture: cut short, a word made huge or negative, a byte
// flipped; the same ones on every run.
std::vector<Bytes> mutations(const Bytes& p, unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (int k = 0; k < n && p.size() >= 8; ++k) {
        Bytes m = p;
        const size_t words = m.size() / 4;
        const size_t w = std::uniform_int_distribution<size_t>(0, words - 1)(rng) * 4;
        switch (k % 4) {
        case 0:
            m.resize(std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng));
            break;
        case 1:
            m[w] = 0x7f, m[w + 1] = 0xff, m[w + 2] = 0xff, m[w + 3] = 0xf0;
            break;
        case 2:
            m[w] = 0xff, m[w + 1] = 0xff, m[w + 2] = 0xff, m[w + 3] = 0xfe;
            break;
        default:
            m[w + std::uniform_int_distribution<size_t>(0, 3)(rng)] ^= uint8_t(1u << (k % 8));
            break;
        }
        out.push_back(std::move(m));
    }
    return out;
}

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// How a daemon answered one raw transaction.
struct Answer {
    bool connected = false;
    bool answered = false;   // at least the first int came back
    int rc = 0;
    std::string message;     // SubmitJob's reason
};

class Malformed : public road::RoadTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "sending as an ordinary user needs root: skipped";
        REQUIRE_MUNGE();
        passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user nobody here: skipped";
        nobody_ = User{pw->pw_uid, pw->pw_gid};
        ASSERT_NO_FATAL_FAILURE(open_dir("malformed", 01777));
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        // The master starts the daemons, as on a cluster, and would restart
        // one that died.
        std::string master = "MASTER = " QX_MASTER_BIN "\nMASTER_LOG = " + dir_ + "/MasterLog\nMASTER_DEBUG = D_ALWAYS\n"
                             "MAIL_SPOOL = " + dir_ + "/mail\nRESTARTS_PER_HOUR = 120\n"
                             "MASTER_STREAM_PORT = " + std::to_string(road::free_port()) + "\n"
                             "SCHEDD_STATUS_PORT = " + std::to_string(road::free_port()) + "\n"
                             "NEGOTIATOR = " QX_NEGOTIATOR_BIN "\nSCHEDD = " QX_SCHEDD_BIN "\n"
                             "STARTD = " QX_STARTD_BIN "\nSTARTER = " QX_STARTD_BIN "\nSTARTER_LOG = " + dir_ + "/StarterLog\n";
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, "root", ports_, logs) + master +
                                                 "NEGOTIATOR_INTERVAL = 1\n"
                                                 "default: type = machine\n    class = small(4)\nsmall: type = class\n"
                                                 "localhost: type = machine\n"));
        script("ok.sh", "echo ok\n");
        ::chmod(dir_.c_str(), 01777);
        std::ofstream(dir_ + "/ok.cmd") << "#QX class = small\n#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                        << "/ok.sh\n#QX output = " << dir_ << "/ok.out\n#QX queue\n";
    }

    // A credential of nobody for transaction `number`.
    std::string credential(int number) {
        return daemon_test::run_command("setpriv --reuid=" + std::to_string(nobody_.uid) + " --regid=" +
                                        std::to_string(nobody_.gid) + " --clear-groups munge -S '" +
                                        daemon_test::PrivateMunge::get().socket() + "' -s '" +
                                        TransactionHeader::payload_for(number) + "' 2>/dev/null");
    }

    void TearDown() override {
        // The master stops its daemons; any it left are ended by their pids.
        if (master_ > 0) programs_->stop_started(master_, SIGTERM);
        for (pid_t p : {negotiator_, schedd_, startd_})
            if (p > 0 && ::kill(p, 0) == 0 && read_file("/proc/" + std::to_string(p) + "/cmdline").find("Quorx_") != std::string::npos)
                ::kill(p, SIGKILL);
        RoadTest::TearDown();
    }

    int port_of(int number) const {
        if (number == 303 || number == 320 || number == 147) return ports_.schedd;
        if (number == 304) return ports_.startd;
        return ports_.negotiator;
    }

    // Sends the opening of `number` with nobody's credential and then
    // `payload` as the rest of the record; reads what comes back.
    Answer send(int number, const Bytes& payload) {
        Answer a;
        std::string err;
        int fd = net::connect_tcp("127.0.0.1", port_of(number), 2000, err);
        if (fd < 0) return a;
        a.connected = true;
        net::set_io_timeout(fd, 10000);
        MemoryFileDesc head;
        {
            QxStream h(&head);
            h.encode();
            TransactionHeader t;
            t.number = number;
            t.credential = credential(number);
            if (!t.route(h) || !h.endofrecord(TRUE)) {
                ::close(fd);
                return a;
            }
        }
        Bytes body(head.output().begin() + 4, head.output().end());
        body.insert(body.end(), payload.begin(), payload.end());
        const uint32_t mark = 0x80000000u | uint32_t(body.size());
        Bytes rec = {uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)};
        rec.insert(rec.end(), body.begin(), body.end());
        if (::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rec.size())) {
            ::close(fd);
            return a;
        }
        FileDesc conn(fd);
        QxStream s(&conn);
        s.decode();
        a.answered = s.route(a.rc) != 0;
        if (a.answered && number == 303) {
            string id, host, message;
            int n = 0;
            if (s.route(id) && s.route(n) && s.route(host) && s.route(message)) a.message = message.c_str();
        }
        return a;
    }

    // The pid the master recorded for its daemon `name`, -1 without one.
    pid_t recorded(const std::string& name) {
        const std::string text = read_file(dir_ + "/Quorx_" + name + ".pid");
        return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
    }

    // Every daemon is still the one the master first started: none died
    // and was restarted, and the master restarted nothing; qxq lists the
    // queue.
    void expect_alive(const char* when) {
        SCOPED_TRACE(when);
        for (pid_t p : {negotiator_, schedd_, startd_}) EXPECT_EQ(::kill(p, 0), 0) << "daemon " << p << " is gone";
        EXPECT_EQ(recorded("negotiator"), negotiator_);
        EXPECT_EQ(recorded("schedd"), schedd_);
        EXPECT_EQ(recorded("startd"), startd_);
        const std::string master_log = read_file(dir_ + "/MasterLog");
        EXPECT_EQ(road::count(master_log, "attempting to restart"), 0) << master_log;
        EXPECT_EQ(::kill(master_, 0), 0) << "the master is gone";
        const road::Outcome q = command("qxq", {});
        EXPECT_EQ(q.status, 0) << q.out;
    }

    // What qxsubmit sends for ok.cmd, captured where the schedd listens
    // before the cluster starts: a job that can run here.
    Bytes captured_submission() {
        road::WireCapture cap;
        EXPECT_TRUE(cap.listen_unix(dir_ + "/schedd.localhost"));
        EXPECT_TRUE(cap.listen_tcp(ports_.schedd));
        cap.start();
        (void)command("qxsubmit", {dir_ + "/ok.cmd"});
        cap.stop();
        ::unlink((dir_ + "/schedd.localhost").c_str());
        for (const road::Captured& c : cap.taken())
            if (c.number == 303) return c.payload;
        return {};
    }

    void start_cluster() {
        master_ = programs_->start({QX_MASTER_BIN, "-f"}, "master.out");
        ASSERT_TRUE(eventually(
            [&] {
                negotiator_ = recorded("negotiator"), schedd_ = recorded("schedd"), startd_ = recorded("startd");
                return negotiator_ > 0 && schedd_ > 0 && startd_ > 0;
            },
            30))
            << read_file(dir_ + "/MasterLog");
        ASSERT_TRUE(socket_up("schedd.localhost", 30));
        ASSERT_TRUE(startd_known("localhost", 30)) << log();
    }

    road::ClusterPorts ports_;
    User nobody_;
    pid_t master_ = -1;
    pid_t startd_ = -1;
};

// A SubmitJob whose machine list carries a broken field number (2002 made
// 0xa20007d2) was taken, and the schedd then died at every start order for
// its step, and every qxq with it.
TEST_F(Malformed, ThePoisonedSubmissionIsRefusedAndTheClusterGoesOn) {
    Bytes poison = captured_submission();
    ASSERT_FALSE(poison.empty()) << "qxsubmit sent no SubmitJob";
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    ASSERT_TRUE(retag(poison, 2002, 0xa2));
    const Answer a = send(303, poison);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.rc, -1);
    EXPECT_NE(a.message.find("cannot be read"), std::string::npos) << a.message;
    // Dispatch cycles run every second: give them a few.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    expect_alive("after the poison");
    // The cluster still runs a job of the test's user.
    const std::string job = qxsubmit(dir_ + "/ok.cmd");
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(eventually([&] { return read_file(dir_ + "/ok.out") == "ok\n"; }, 30)) << log();
    expect_alive("after a good job");
}

}  // namespace

namespace {

// Mutations of every capture of what a user sends, each sent by nobody.
// Whatever the decoders here cannot read whole must be refused: a
// SubmitJob with rc -1 and a reason, nothing spooled; every other request
// ends (an answer or a close) within the I/O time-out. No daemon dies, and
// qxq works after each seed's mutations.
TEST_F(Malformed, MutatedRequestsOfEveryCommandAreRefusedAndNoDaemonDies) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::vector<Seed> seeds = user_seeds();
    ASSERT_GE(seeds.size(), 12u) << "the captures of fuzz/corpus are missing";
    int sent = 0, accepted_jobs = 0, refused_jobs = 0;
    for (const Seed& seed : seeds) {
        SCOPED_TRACE(seed.name);
        std::vector<Bytes> cases = mutations(seed.payload, static_cast<unsigned>(seed.number), seed.number == 303 ? 24 : 8);
        Bytes poison = seed.payload;
        if (retag(poison, 2002, 0xa2)) cases.push_back(poison);
        for (size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(k);
            wire_fuzz::Input in;
            in.number = seed.number;
            in.payload = cases[k];
            const bool whole = wire_fuzz::run(seed.family, in) == 1;
            const Answer a = send(seed.number, cases[k]);
            ++sent;
            ASSERT_TRUE(a.connected);
            if (seed.number != 303) continue;
            ASSERT_TRUE(a.answered) << "the schedd gave no answer";
            if (a.rc == 0) ++accepted_jobs;
            if (a.rc == -1) ++refused_jobs;
            if (!whole) {
                EXPECT_EQ(a.rc, -1) << "a damaged job was taken";
            }
            if (a.rc != 0) {
                EXPECT_FALSE(a.message.empty());
            }
        }
        expect_alive(seed.name.c_str());
    }
    EXPECT_GT(sent, 100);
    EXPECT_GT(refused_jobs, 12) << "the damaged submissions did not reach the decoders";
    // Only what was taken was spooled.
    EXPECT_EQ(road::count(schedd_log(), "step(s) submitted"), accepted_jobs) << schedd_log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    expect_alive("at the end");
}

}  // namespace
