// The master on a one-machine cluster: it brings up the real negotiator, schedd and startd and stops them.
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::alive;
using master_test::MasterSandbox;
using master_test::wait_until;

namespace {

std::vector<pid_t> started_pids(const std::string& log) {
    std::vector<pid_t> out;
    for (const std::string& l : master_test::lines_of(log)) {
        size_t at = l.find(" started, pid = ");
        if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + 16));
    }
    return out;
}

}   // namespace

class MasterCluster : public ::testing::TestWithParam<const char*> {};

// The cluster belongs to the user that runs the test; run as root, the test
// also runs it as the ordinary user "nobody".
TEST_P(MasterCluster, BringsUpTheRealDaemonsAndStopsThem) {
    REQUIRE_MUNGE();
    MasterSandbox box;
    if (std::string(GetParam()) == "nobody") {
        passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs root, the user nobody and setpriv";
        box.run_as(nobody);
    }
    box.set("LOG", box.dir());
    box.set("NEGOTIATOR", QX_NEGOTIATOR_BIN);
    box.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_QUEUES");
    box.set("SCHEDD", QX_SCHEDD_BIN);
    box.set("STARTD", QX_STARTD_BIN);
    // The stand-in startd runs its tasks itself; its starter only has to be there.
    box.set("STARTER", QX_STARTD_BIN);
    box.env("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket());
    box.start({"-f"});
    std::string schedd_socket = box.dir() + "/schedd.localhost";
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return ::stat(schedd_socket.c_str(), &st) == 0; }, 20000)) << box.master_log();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto negotiator_log = [&] { return master_test::read_file(box.dir() + "/NEGOTIATORLog"); };
    EXPECT_TRUE(wait_until(
        [&] { return negotiator_log().find("Schedd on machine localhost is up") != std::string::npos; }, 20000))
        << negotiator_log();
    EXPECT_TRUE(box.wait_for_log("CMnotify: the central manager on localhost is up.")) << box.master_log();
    std::vector<pid_t> daemons = started_pids(box.master_log());
    ASSERT_EQ(daemons.size(), 3u) << box.master_log();
    for (pid_t p : daemons) box.forget_on_exit(p);

    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(30000), 0) << box.master_log();
    for (pid_t p : daemons) EXPECT_FALSE(alive(p)) << p;
    std::string log = box.master_log();
    for (const char* d : {"Quorx_negotiator", "Quorx_schedd", "Quorx_startd"})
        EXPECT_NE(log.find(std::string("Stopping ") + d), std::string::npos) << d;
    EXPECT_NE(master_test::read_file(box.dir() + "/NEGOTIATORLog").find("Killed by SIGTERM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Users, MasterCluster, ::testing::Values("current", "nobody"));
