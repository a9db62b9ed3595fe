// End to end: qxstatus against the real negotiator with a startd standing for itself and two simulated machines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "qxq_program.h"

namespace {

using road::eventually;
using road::read_file;

struct Piece {
    const char* name;
    const char* text;
};

// Every piece appears somewhere in the output.
void expect_pieces(const std::string& out, std::initializer_list<Piece> pieces) {
    for (const Piece& p : pieces) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(out.find(p.text), std::string::npos) << out;
    }
}

class QxstatusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        for (const std::string& p : {negotiator(), startd(), qxstatus()})
            if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
        dir_ = road::make_test_dir("qxstatus-e2e");
        ASSERT_FALSE(dir_.empty());
        // The daemons log at their default levels.
        const road::ClusterLogs logs{"", "", ""};
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), {}, logs) +
                                                 "localhost: type = machine\n"
                                                 "sim1: type = machine\n    startd_host = localhost\n    class = small(2) large(1)\n"
                                                 "    max_starters = 2\n    resources = ConsumableMemory(2 gb) licA(3)\n"
                                                 "sim2: type = machine\n    startd_host = localhost\n"
                                                 "away1: type = machine\n"));
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    void TearDown() override {
        programs_.reset();
        road::drop_test_dir(dir_, HasFailure());
    }

    static std::string negotiator() { return qxqtest::built_program("cm/Quorx_negotiator"); }
    static std::string startd() { return qxqtest::built_program("startd/Quorx_startd"); }
    static std::string qxstatus() { return qxqtest::built_program("commands/qxstatus"); }

    // qxstatus with `words`; its output.
    std::string run(std::vector<std::string> words, int* status = nullptr) {
        words.insert(words.begin(), qxstatus());
        int rc = programs_->run(words, "qxstatus.out");
        if (status) *status = rc;
        return read_file(dir_ + "/qxstatus.out");
    }

    std::string dir_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

TEST_F(QxstatusEndToEnd, ListsTheMachinesTheNegotiatorKnows) {
    programs_->start({negotiator(), "-c", dir_}, "negotiator.out");
    programs_->start({startd(), "-f", "-c", dir_, "-n", "localhost", "-M", "sim1 sim2", "-u", "1"}, "startd.out");
    std::string raw;
    ASSERT_TRUE(eventually(
        [&] {
            raw = run({"-r", "%n", "%sts"});
            return raw.find("localhost!Idle\nsim1!Idle\nsim2!Idle\n") != std::string::npos;
        },
        20))
        << raw << read_file(dir_ + "/NegotiatorLog");

    int status = -1;
    const std::string standard = run({}, &status);
    EXPECT_EQ(status, 0);
    expect_pieces(standard, {
        {"header", "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"},
        // No schedd runs here: the startd's reports do not make one up.
        {"a simulated machine", "\nsim1                      Down      0   0 Idle     0 "},
        {"the machine that never reported", "\naway1                     "},
        {"total", "Total Machines              4 machines"},
        {"central manager", "\nThe Central Manager is defined on localhost\n\nThe "},
        {"scheduler", " scheduler is in use\n\n"},
        {"everyone on the machine list", "All machines on the machine_list are present.\n"},
    });

    const std::string one = run({"-h", "sim1"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(one.find("\nsim1 "), std::string::npos) << one;
    EXPECT_EQ(one.find("sim2"), std::string::npos) << one;
    EXPECT_EQ(one.find("Total Machines"), std::string::npos) << one;

    const std::string lng = run({"-l", "sim2"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lng.rfind(std::string(79, '=') + "\nName                = sim2\n", 0), 0u) << lng;
    EXPECT_NE(lng.find("\nState               = Idle\n"), std::string::npos) << lng;
    EXPECT_NE(lng.find("\nScheddState         = Down\n"), std::string::npos) << lng;

    // A machine that reported still shows its configured run policy and
    // consumable resources.
    const std::string configured = run({"-l", "sim1"}, &status);
    EXPECT_EQ(status, 0);
    expect_pieces(configured, {
        {"classes", "\nConfiguredClasses   = small(2) large(1) \n"},
        {"free classes", "\nAvailableClasses    = small(2) large(1) \n"},
        {"starters", "\nMax_Starters        = 2\n"},
        {"resources", "\nConsumableResources = ConsumableMemory(2048,2048)* licA(3,3)*\n"},
        {"reported state", "\nState               = Idle\n"},
    });
    const std::string resources = run({"-R", "sim1"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(resources.find("\nsim1                           ConsumableMemory(2048,2048)* licA(3,3)*"),
              std::string::npos)
        << resources;
    EXPECT_EQ(resources.find("is configured to use"), std::string::npos) << resources;

    // A cluster of no multicluster has no cluster listing, and that is no error.
    EXPECT_EQ(run({"-C"}, &status), "qxstatus: No multicluster environment found.\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
