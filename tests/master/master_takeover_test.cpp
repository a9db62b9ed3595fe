// A master killed with SIGKILL: the next master adopts the daemons it left, watches them, and jobs still run.
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::alive;
using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

std::vector<pid_t> pids_after(const std::string& log, const std::string& key) {
    std::vector<pid_t> out;
    for (const std::string& l : master_test::lines_of(log)) {
        size_t at = l.find(key);
        if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + key.size()));
    }
    return out;
}

// Runs qxsubmit in the sandbox; its exit status.
int submit(MasterSandbox& box, const std::string& file) {
    return box.run_client(QX_QXSUBMIT_BIN, file, daemon_test::PrivateMunge::get().socket());
}

void real_cluster(MasterSandbox& box) {
    box.real_daemons(QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN, daemon_test::PrivateMunge::get().socket());
    box.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_QUEUES");
}

}   // namespace

// The new master starts where the old one refused ("Quorix not started."),
// adopts the three daemons, restarts one that dies afterwards, runs a job
// submitted after the takeover and stops everything on SIGTERM.
TEST(MasterTakeover, NewMasterAdoptsTheDaemonsOfAKilledOne) {
    REQUIRE_MUNGE();
    MasterSandbox box;
    real_cluster(box);
    box.start({"-f"});
    auto negotiator_log = [&] { return read_file(box.dir() + "/NEGOTIATORLog"); };
    ASSERT_TRUE(wait_until(
        [&] { return negotiator_log().find("Schedd on machine localhost is up") != std::string::npos; }, 30000))
        << box.master_log();
    std::vector<pid_t> daemons = pids_after(box.master_log(), " started, pid = ");
    ASSERT_EQ(daemons.size(), 3u) << box.master_log();
    for (pid_t p : daemons) box.forget_on_exit(p);

    box.signal(SIGKILL);
    ASSERT_EQ(box.wait_exit(10000), 128 + SIGKILL);
    for (pid_t p : daemons) ASSERT_TRUE(alive(p)) << "the daemons outlive their master: " << p;

    // The negotiator's up-notice went to the old master; whether a retry
    // reaches the new one depends on timing, so the adoption lines count.
    box.start({"-f"});
    ASSERT_TRUE(wait_until([&] { return pids_after(box.master_log(), " adopted, pid = ").size() == 3; }, 30000))
        << box.log_and_out();
    std::vector<pid_t> adopted = pids_after(box.master_log(), " adopted, pid = ");
    std::sort(adopted.begin(), adopted.end());
    std::sort(daemons.begin(), daemons.end());
    EXPECT_EQ(adopted, daemons);
    EXPECT_EQ(box.out().find("Quorix not started."), std::string::npos) << box.out();
    EXPECT_EQ(box.wait_exit(0), -1) << "the new master runs";

    std::ofstream(box.dir() + "/hello.sh") << "#!/bin/sh\necho \"ran as $QX_STEP_ID\"\n";
    ::chmod((box.dir() + "/hello.sh").c_str(), 0755);
    std::ofstream(box.dir() + "/one.cmd") << "#QX class = small\n#QX executable = " << box.dir()
                                          << "/hello.sh\n#QX output = " << box.dir() << "/one.out\n#QX queue\n";
    ASSERT_EQ(submit(box, box.dir() + "/one.cmd"), 0) << read_file(box.dir() + "/submit.out");
    EXPECT_TRUE(wait_until([&] { return read_file(box.dir() + "/one.out").find("ran as ") == 0; }, 30000))
        << negotiator_log();

    // An adopted daemon that dies is started again: the new master watches it.
    pid_t schedd = -1;
    for (pid_t p : daemons)
        if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("Quorx_schedd") == 0) schedd = p;
    ASSERT_GT(schedd, 0);
    ::kill(schedd, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !pids_after(box.master_log(), " started, pid = ").empty() &&
                                        pids_after(box.master_log(), " started, pid = ").size() > 3; },
                           20000))
        << box.master_log();
    for (pid_t p : pids_after(box.master_log(), " started, pid = ")) box.forget_on_exit(p);

    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(30000), 0) << box.master_log();
    for (pid_t p : pids_after(box.master_log(), " pid = ")) EXPECT_FALSE(alive(p)) << p;
}

// While the earlier master still runs, a second one refuses as before.
TEST(MasterTakeover, SecondMasterBesideALiveOneRefuses) {
    REQUIRE_MUNGE();
    MasterSandbox box;
    real_cluster(box);
    pid_t first = box.start({"-f"});
    ASSERT_TRUE(box.wait_for_log("CMnotify: the central manager on localhost is up.", 30000)) << box.log_and_out();
    for (pid_t p : pids_after(box.master_log(), " started, pid = ")) box.forget_on_exit(p);
    box.forget_on_exit(first);
    box.start({"-f"});
    EXPECT_EQ(box.wait_exit(20000), 1) << box.out();
    EXPECT_NE(box.out().find("Quorix not started."), std::string::npos) << box.out();
    EXPECT_EQ(box.master_log().find(" adopted, pid = "), std::string::npos);
    EXPECT_TRUE(alive(first));
    ::kill(first, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !alive(first); }, 30000));
}
