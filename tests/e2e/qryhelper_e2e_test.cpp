// The query helper on loopback: the negotiator hands job queries over to Quorx_qryhelper and answers itself when the helper is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::read_file;

// One machine running a schedd and a startd; the negotiator runs with the
// hand-over on (QRYHELPER_ENABLED=1 in its environment), the helper
// refreshes every second.
class QueryHelperRoad : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("qryhelper"));
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), {}, logs) +
                                                 "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 60\n"
                                                 "localhost: type = machine\n    class = small(2)\nsmall: type = class\n"));
        script("long.sh", "exec sleep 300\n");
        std::ofstream(dir_ + "/long.cmd") << "#QX job_name = long\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                          << "#QX executable = " << dir_ << "/long.sh\n#QX queue\n#QX queue\n"
                                          << "#QX queue\n";
        ::setenv("QRYHELPER_ENABLED", "1", 1);
        ::setenv("QRYHELPER_INTERVAL", "1", 1);
    }

    void TearDown() override {
        RoadTest::TearDown();
        ::unsetenv("QRYHELPER_ENABLED");
        ::unsetenv("QRYHELPER_INTERVAL");
    }

    void start_cluster() {
        start_central(1);
        start_local_startd();
    }
    pid_t start_helper() {
        pid_t pid = programs_->start({QX_QRYHELPER_BIN, "-c", dir_}, "qryhelper.out");
        // Up once it has replaced its copy twice: the second refresh began after the first ended.
        EXPECT_TRUE(eventually([&] { return count(helper_log(), "Get updated jobs from CM.") >= 2; }, 15))
            << helper_log() << read_file(dir_ + "/qryhelper.out");
        return pid;
    }

    std::string qxq(std::vector<std::string> words = {}) { return qxq_listing(std::move(words)); }
    std::string submit() { return qxsubmit(dir_ + "/long.cmd"); }

    std::string helper_log() { return read_file(dir_ + "/NegotiatorLog.qryhelper"); }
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
