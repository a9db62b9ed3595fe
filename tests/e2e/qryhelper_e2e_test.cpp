// The query helper on loopback: the negotiator hands job queries over to Quorx_qryhelper and answers itself when the helper is gone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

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

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One machine running a schedd and a startd; the negotiator runs with the
// hand-over on (QRYHELPER_ENABLED=1 in its environment), the helper
// refreshes every second.
class QueryHelperRoad : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-qryhelper-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << pw->pw_name << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "QUORX_ADMIN = " << pw->pw_name << "\n"
            << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
            << "SCHEDD_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << free_port() << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n"
            << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
            << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 60\n"
            << "localhost: type = machine\n    class = small(2)\nsmall: type = class\n";
        std::ofstream(dir_ + "/long.sh") << "#!/bin/sh\nexec sleep 300\n";
        ::chmod((dir_ + "/long.sh").c_str(), 0755);
        std::ofstream(dir_ + "/long.cmd") << "#QX job_name = long\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                          << "#QX executable = " << dir_ << "/long.sh\n#QX queue\n#QX queue\n"
                                          << "#QX queue\n";
        ::setenv("QRYHELPER_ENABLED", "1", 1);
        ::setenv("QRYHELPER_INTERVAL", "1", 1);
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    void TearDown() override {
        programs_.reset();
        ::unsetenv("QRYHELPER_ENABLED");
        ::unsetenv("QRYHELPER_INTERVAL");
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    void start_cluster() {
        programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"})
            ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/" + socket).c_str(), F_OK) == 0; }, 10)) << socket;
        ASSERT_TRUE(eventually([&] { return log().find("Schedd on machine localhost is up") != std::string::npos; }, 15))
            << log();
    }
    pid_t start_helper() {
        pid_t pid = programs_->start({QX_QRYHELPER_BIN, "-c", dir_}, "qryhelper.out");
        // Up once it has replaced its copy twice: the second refresh began after the first ended.
        EXPECT_TRUE(eventually([&] { return count(helper_log(), "Get updated jobs from CM.") >= 2; }, 15))
            << helper_log() << read_file(dir_ + "/qryhelper.out");
        return pid;
    }

    std::string qxq(std::vector<std::string> words = {}) {
        std::vector<std::string> args{commands_dir() + "/qxq"};
        args.insert(args.end(), words.begin(), words.end());
        int st = programs_->run(args, "qxq.out");
        std::string out = read_file(dir_ + "/qxq.out");
        EXPECT_EQ(st, 0) << out;
        return out;
    }
    std::string submit() {
        int st = programs_->run({QX_QXSUBMIT_BIN, dir_ + "/long.cmd"}, "submit.out");
        std::string out = read_file(dir_ + "/submit.out");
        EXPECT_EQ(st, 0) << out;
        size_t a = out.find("The job \""), b = a == std::string::npos ? a : out.find('"', a + 9);
        return b == std::string::npos ? "" : out.substr(a + 9, b - a - 9);
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    std::string helper_log() { return read_file(dir_ + "/NegotiatorLog.qryhelper"); }

    std::string dir_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

// Without the helper the negotiator answers (and says why); with it the
// helper answers the same listing on a thread of its own over the handed
// descriptor; once it is stopped the negotiator answers again.
TEST_F(QueryHelperRoad, HelperAnswersAsTheNegotiatorAndTheNegotiatorFallsBack) {
    start_cluster();
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    // Two steps run and one waits: the listing no longer changes.
    ASSERT_TRUE(eventually([&] { return count(log(), "Idle(cur)->Pending(new)") >= 2; }, 20)) << log();
    ASSERT_TRUE(eventually([&] { return count(qxq(), " R ") == 2; }, 20)) << qxq();
    const std::string fallback = "Cannot connect to query helper daemon at " + dir_ + "/qryhelper_unix_stream_socket";
    const std::string by_negotiator = qxq();
    const std::string by_negotiator_long = qxq({"-l", job + ".0"});
    ASSERT_EQ(count(by_negotiator, job + "."), 3) << by_negotiator;
    ASSERT_NE(by_negotiator_long.find(job + ".0"), std::string::npos) << by_negotiator_long;
    const int fallbacks = count(log(), fallback);
    EXPECT_GE(fallbacks, 2) << log();

    pid_t helper = start_helper();
    EXPECT_EQ(qxq(), by_negotiator);
    EXPECT_EQ(qxq({"-l", job + ".0"}), by_negotiator_long);
    EXPECT_EQ(count(log(), fallback), fallbacks) << "the helper took both";
    const std::string hl = helper_log();
    EXPECT_GE(count(hl, "Enter QueryJobs::do_command for QRYHELPER, pass = 0."), 2) << hl;
    EXPECT_GE(count(hl, "QueryJobs: Received fd "), 2) << hl;
    EXPECT_GE(count(hl, "QueryJobs on fd "), 2) << hl;
    EXPECT_NE(hl.find("QUORX_QRYHELPER STARTING UP"), std::string::npos);

    // Answers are shared while the helper's copy stands; a refresh brings
    // the next job into them.
    const std::string second = submit();
    ASSERT_FALSE(second.empty());
    const int refreshes = count(helper_log(), "Get updated jobs from CM.");
    ASSERT_TRUE(eventually([&] { return count(helper_log(), "Get updated jobs from CM.") >= refreshes + 2; }, 15));
    const std::string both = qxq();
    EXPECT_EQ(count(both, job + "."), 3) << both;
    EXPECT_EQ(count(both, second + "."), 3) << both;
    EXPECT_EQ(qxq(), both);

    programs_->stop_started(helper, SIGTERM);
    EXPECT_EQ(qxq(), both);
    EXPECT_EQ(count(log(), fallback), fallbacks + 1) << log();
}

}  // namespace
