// The master of a machine that runs neither startd nor schedd tells the real negotiator so.
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::MasterSandbox;
using master_test::wait_until;

TEST(MasterCmReport, AMachineWithoutStartdAndScheddIsReportedToTheNegotiator) {
    REQUIRE_MUNGE();
    MasterSandbox box;
    box.set("LOG", box.dir());
    box.set("NEGOTIATOR", QX_NEGOTIATOR_BIN);
    box.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_QUEUES D_TRANSACTION");
    box.machine_field("startd_runs_here = false");
    box.machine_field("schedd_runs_here = false");
    box.env("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket());
    box.start({"-f"});
    auto negotiator_log = [&] { return master_test::read_file(box.dir() + "/NEGOTIATORLog"); };
    // Sent before the negotiator is up, it arrives on a retry.
    EXPECT_TRUE(wait_until([&] { return negotiator_log().find("@@@ SendDaemonsRunsHere") != std::string::npos; }, 20000))
        << negotiator_log();
    const std::string log = negotiator_log();
    EXPECT_EQ(log.find("Could not receive startd_runs_here"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not receive schedd_runs_here"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot find machine"), std::string::npos) << log;
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(30000), 0) << box.master_log();
}
