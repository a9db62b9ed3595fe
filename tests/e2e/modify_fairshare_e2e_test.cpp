// qxmodify and qxfs against a running cluster: a queued step changed and run so, the fair-share table saved, reset and restored.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::Outcome;
using road::read_file;

// One machine, the user running the test its administrator, fair share on
// with the snapshots in dir/fs.
class AdminRoad : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("modify"));
        ::mkdir((dir_ + "/fs").c_str(), 0700);
        me_ = road::user_name();
        ASSERT_FALSE(me_.empty());
    }

    // The configuration with `scheduler`, then the negotiator and the schedd.
    void start_daemons(const char* scheduler) {
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, me_, ports_, logs) + "SCHEDULER_TYPE = " + scheduler +
                                                 "\nFAIR_SHARE_TOTAL_SHARES = 2000000000\nFAIR_SHARE_INTERVAL = 1\n"
                                                 "FAIR_SHARE_DIR = " + dir_ + "/fs\n"
                                                 "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                                                 "localhost: type = machine\n    class = No_Class(1)\n"));
        start_central(count(log(), "Schedd on machine localhost is up") + 1);
    }
    void stop_daemons() { kill_central(); }

    void start_startd() { start_local_startd(); }

    // Submits a job whose step runs `body` under the wall-clock limit; its step id.
    std::string submit(const std::string& body, const std::string& limit) {
        const std::string sh = "step" + std::to_string(++jobs_) + ".sh";
        script(sh, body + "\n");
        const std::string cmd = dir_ + "/" + sh + ".cmd";
        std::ofstream(cmd) << "#QX wall_clock_limit = " << limit << "\n#QX executable = " << dir_ << "/" << sh
                           << "\n#QX queue\n";
        const std::string job = queued_job(command("qxsubmit", {cmd}));
        return job.empty() ? "" : job + ".0";
    }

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

    // The fair-share table where the schedd keeps it: its file, and the
    // logs whose groups carry it until a checkpoint writes the file.
    std::string spooled_table() {
        const std::string spool = dir_ + "/spool";
        std::string all = read_file(spool + "/fairshare");
        if (DIR* d = ::opendir(spool.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, "log.", 4) == 0) all += read_file(spool + "/" + e->d_name);
            ::closedir(d);
        }
        return all;
    }

    std::string me_;
    int jobs_ = 0;
    // The daemons' ports, the same over a restart.
    const road::ClusterPorts ports_;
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
        {"no minutes to add", {"-k", "wclimit_add=0", step},
         "2512-040 Invalid input specified: \"0\" is not valid for \"wclimit_add\"."},
        {"minutes to take away", {"-W", "-5", step}, "\"-5\" is not valid for \"wclimit_add_min\""},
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

// What an administrator changed of a queued step is the same over a restart
// of the negotiator and the schedd: a fixed system priority is not computed
// anew, and a limit raised past the largest one is the largest one.
TEST_F(AdminRoad, AdministratorChangesOutliveARestart) {
    start_daemons("BACKFILL");
    if (IsSkipped() || HasFatalFailure()) return;
    // No startd: the step stays queued.
    const std::string step = submit("sleep 1", "0:01:00");
    ASSERT_FALSE(step.empty());
    const std::vector<std::string> kChanges[] = {{"-s", "77"}, {"-W", "2147483647"}};
    for (std::vector<std::string> words : kChanges) {
        words.push_back(step);
        Outcome r = command("qxmodify", words);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    ASSERT_TRUE(eventually(
        [&] { return schedd_log().find("Step " + step + " modified (type 3)") != std::string::npos; }, 10))
        << schedd_log();
    const char* kShown[] = {"System Priority: 77\n", "Wall Clk Hard Limit: 24855+03:14:07 (2147483647 seconds)\n"};
    Outcome r = command("qxq", {"-l", step});
    for (const char* shown : kShown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown << r.out;

    stop_daemons();
    start_daemons("BACKFILL");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] { return command("qxq", {"-l", step}).out.find("Status: Idle") != std::string::npos; }, 30))
        << log();
    r = command("qxq", {"-l", step});
    for (const char* shown : kShown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown << r.out;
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
    ASSERT_TRUE(eventually([&] { return spooled_table().find(" " + me_ + "\n") != std::string::npos; }, 30))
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
        EXPECT_NE(r.out.find("qxfs: the central manager cannot read the saved file " + path + ".\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Check the central manager log"), std::string::npos) << r.out;
    }
    r = command("qxfs", {"-s", dir_});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("qxfs: the central manager cannot write the snapshot " + dir_ + "/fair_share_queue."),
              std::string::npos)
        << r.out;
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
