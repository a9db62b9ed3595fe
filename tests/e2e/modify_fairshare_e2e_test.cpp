// qxmodify and qxfs against a running cluster: a queued step changed and run so, the fair-share table saved, reset and restored.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

std::string commands_dir() {
    std::string submit = QX_QXSUBMIT_BIN;
    return submit.substr(0, submit.rfind('/'));
}

struct Outcome {
    int status = -1;
    std::string out;
};

// One machine, the user running the test its administrator, fair share on
// with the snapshots in dir/fs.
class AdminRoad : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-modify-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        ::mkdir((dir_ + "/fs").c_str(), 0700);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        me_ = pw->pw_name;
        neg_ = free_port(), col_ = free_port(), schedd_port_ = free_port(), startd_port_ = free_port();
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << me_ << "\nQuorxConfig = cluster.cfg\n";
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    // The configuration with `scheduler`, then the negotiator and the schedd.
    void start_daemons(const char* scheduler) {
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "QUORX_ADMIN = " << me_ << "\nSCHEDULER_TYPE = " << scheduler << "\n"
            << "FAIR_SHARE_TOTAL_SHARES = 2000000000\nFAIR_SHARE_INTERVAL = 1\nFAIR_SHARE_DIR = " << dir_ << "/fs\n"
            << "NEGOTIATOR_STREAM_PORT = " << neg_ << "\nNEGOTIATOR_COLLECTOR_PORT = " << col_ << "\n"
            << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\nSTARTD_STREAM_PORT = " << startd_port_ << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n"
            << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
            << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
            << "localhost: type = machine\n    class = No_Class(1)\n";
        const size_t seen = count(log(), "Schedd on machine localhost is up");
        negotiator_ = programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        schedd_ = programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"})
            ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/" + socket).c_str(), F_OK) == 0; }, 10)) << socket;
        ASSERT_TRUE(eventually([&] { return count(log(), "Schedd on machine localhost is up") > seen; }, 15)) << log();
    }

    void stop_daemons() {
        programs_->stop_started(negotiator_, SIGKILL);
        programs_->stop_started(schedd_, SIGKILL);
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"}) ::unlink((dir_ + "/" + socket).c_str());
    }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    void start_startd() { programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out"); }

    Outcome command(const std::string& name, std::vector<std::string> words) {
        std::vector<std::string> args = {commands_dir() + "/" + name};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = programs_->run(args, "command.out");
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // Submits a job whose step runs `script` under the wall-clock limit; its step id.
    std::string submit(const std::string& script, const std::string& limit) {
        const std::string sh = dir_ + "/step" + std::to_string(++jobs_) + ".sh";
        std::ofstream(sh) << "#!/bin/sh\n" << script << "\n";
        ::chmod(sh.c_str(), 0755);
        const std::string cmd = sh + ".cmd";
        std::ofstream(cmd) << "#QX wall_clock_limit = " << limit << "\n#QX executable = " << sh << "\n#QX queue\n";
        Outcome r = command("qxsubmit", {cmd});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        const std::string step = r.out.substr(a + 9, b - a - 9) + ".0";
        EXPECT_TRUE(eventually([&] { return log().find("Step " + step + " enqueued") != std::string::npos; }, 15))
            << log();
        return step;
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    std::string schedd_log() { return read_file(dir_ + "/ScheddLog"); }

    // The used shares of `name` in a qxfs listing; -1 when it has no line.
    static long used_shares(const std::string& listing, const std::string& name) {
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::string n, type;
            long allocated = 0, used = 0;
            if (ls >> n >> type >> allocated >> used && n == name) return used;
        }
        return -1;
    }

    std::string dir_;
    std::string me_;
    int jobs_ = 0;
    int neg_ = 0, col_ = 0, schedd_port_ = 0, startd_port_ = 0;
    pid_t negotiator_ = -1, schedd_ = -1;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

}  // namespace

// A queued step gets a new account and a longer wall-clock limit: qxq -l
// shows both, and the step then outlives its old limit.
TEST_F(AdminRoad, ModifiedQueuedStepShowsAndRunsWithItsChanges) {
    start_daemons("HOLD_AND_DEFER");
    if (IsSkipped() || HasFatalFailure()) return;
    // No startd yet: the step stays queued.
    const std::string step = submit("sleep 5\necho done > " + dir_ + "/ran.txt", "0:00:02");
    ASSERT_FALSE(step.empty());

    Outcome r = command("qxmodify", {"-a", "acct42", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxmodify: request has been sent to Quorix.\n");
    r = command("qxmodify", {"-W", "1", step});
    EXPECT_EQ(r.status, 0) << r.out;
    // The schedd keeps what it is told in its spool before the step runs.
    ASSERT_TRUE(eventually([&] { return schedd_log().find("Step " + step + " modified (type 3)") != std::string::npos; }, 10))
        << schedd_log();

    r = command("qxq", {"-l", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Account: acct42"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wall Clk Hard Limit: 00:01:02"), std::string::npos) << r.out;

    // Refusals change nothing and say why.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* says;
    };
    const Case kCases[] = {
        {"a step that does not exist", {"-a", "x", "localhost.999.0"}, "the step does not exist"},
        {"a new limit not above the current one", {"-k", "wall_clock_limit=0:00:30", step}, "not above the current one"},
        {"an unknown keyword", {"-k", "colour=blue", step}, "is not a valid keyword assignment"},
        {"two changes at once", {"-a", "x", "-C", "y", step}, "2512-039"},
        {"a plus sign in a CPU count", {"-c", "+4", step}, "2512-040"},
        {"minus zero CPUs", {"-c", "-0", step}, "2512-040"},
        {"yes is no -p word", {"-p", "yes", step}, "\"Preemptable\""},
        {"resources in upper case", {"-k", "RESOURCES=ConsumableCpus(1)", step}, "is not a valid keyword assignment"},
        {"a shape of two sides", {"-k", "zb_shape=4x4", step}, "2512-040"},
        {"two steps", {"-a", "x", step, step}, "Usage: qxmodify"},
        {"another cluster", {"-X", "any", "-a", "x", step}, "reserved word"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        r = command("qxmodify", c.words);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    r = command("qxq", {"-l", step});
    EXPECT_NE(r.out.find("Wall Clk Hard Limit: 00:01:02"), std::string::npos) << r.out;

    // The step runs past its old limit of two seconds and ends by itself.
    start_startd();
    ASSERT_TRUE(eventually([&] { return read_file(dir_ + "/ran.txt") == "done\n"; }, 30)) << log();
    EXPECT_EQ(schedd_log().find("reached its wall-clock limit"), std::string::npos) << schedd_log();
}

// The used shares of the user survive a snapshot, a reset and a restore;
// a file outside the fair-share directory is refused.
TEST_F(AdminRoad, FairShareSnapshotResetRestoreRoundTrips) {
    // A step's CPU time is charged by the schedd and kept in its spool;
    // the table is then administered under the backfill scheduler, which
    // this negotiator does not dispatch with yet.
    start_daemons("HOLD_AND_DEFER");
    if (IsSkipped() || HasFatalFailure()) return;
    start_startd();
    const std::string step = submit("end=$(( $(date +%s) + 2 )); while [ $(date +%s) -lt $end ]; do :; done", "0:01:00");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(eventually([&] { return read_file(dir_ + "/spool/fairshare").find(" " + me_ + "\n") != std::string::npos; }, 30))
        << schedd_log();
    // Under hold-and-defer the table is refused: 154 and 155 need the backfill scheduler.
    Outcome r = command("qxfs", {});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("only available under the \"BACKFILL\" scheduler"), std::string::npos) << r.out;
    stop_daemons();
    start_daemons("BACKFILL");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return used_shares(command("qxfs", {}).out, me_) > 0; }, 40)) << log();
    Outcome before = command("qxfs", {"-u", me_});
    EXPECT_EQ(before.status, 0) << before.out;
    EXPECT_NE(before.out.find("FAIR_SHARE_TOTAL_SHARES = 2000000000"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("Name                 Type  Allocated Shares Used Shares"), std::string::npos) << before.out;
    const long used = used_shares(before.out, me_);

    r = command("qxfs", {"-s", dir_ + "/fs"});
    ASSERT_EQ(r.status, 0) << r.out << log();
    const size_t at = r.out.find(dir_ + "/fs/");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string saved = r.out.substr(at, r.out.find(".\n", at) - at);
    struct stat st;
    ASSERT_EQ(::lstat(saved.c_str(), &st), 0) << saved;

    r = command("qxfs", {"-r"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("request has been sent"), std::string::npos) << r.out;
    ASSERT_TRUE(eventually([&] { return schedd_log().find("RESET order carried out") != std::string::npos; }, 10))
        << schedd_log();
    EXPECT_LE(used_shares(command("qxfs", {}).out, me_), 0);

    // A snapshot is restored only once its save time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    r = command("qxfs", {"-r", saved});
    EXPECT_EQ(r.status, 0) << r.out << log();
    ASSERT_TRUE(eventually([&] { return schedd_log().find("RESTORE order carried out") != std::string::npos; }, 10))
        << schedd_log();
    const long restored = used_shares(command("qxfs", {}).out, me_);
    // Usage decays by half an hour: seconds later it is within a percent.
    EXPECT_GT(restored, used * 98 / 100);
    EXPECT_LE(restored, used);

    // Outside the directory: refused, and the table stays as it is.
    std::ofstream(dir_ + "/elsewhere") << "x\n";
    ::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/fs/link").c_str());
    const char* kOutside[] = {"/etc/passwd", "../elsewhere", "link"};
    for (const char* file : kOutside) {
        SCOPED_TRACE(file);
        const std::string path = file[0] == '/' ? file : dir_ + "/fs/" + file;
        r = command("qxfs", {"-r", path});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Check the central manager log"), std::string::npos) << r.out;
    }
    r = command("qxfs", {"-s", dir_});
    EXPECT_EQ(r.status, 1) << r.out;
    // Options of different kinds exclude each other, in either order.
    for (std::vector<std::string> words : {std::vector<std::string>{"-s", dir_ + "/fs", "-u", me_},
                                           std::vector<std::string>{"-u", me_, "-s", dir_ + "/fs"},
                                           std::vector<std::string>{"-r", "-s", dir_ + "/fs"}}) {
        r = command("qxfs", words);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Usage: qxfs"), std::string::npos) << r.out;
    }
    EXPECT_GT(used_shares(command("qxfs", {}).out, me_), used * 98 / 100);
}
