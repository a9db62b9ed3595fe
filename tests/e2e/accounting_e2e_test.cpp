// Accounting on the real programs: each finished step's record in the schedd's history, read back by qxsummary,
// across SIGKILLs, cancels and purges too.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/HistoryRecord.h"
#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// One machine, localhost, running the negotiator, the schedd and a startd,
// with accounting on and the usage counters kept; the user's default group
// is "lab".
class Accounting : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("accounting"));
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\nACCT = A_ON A_DETAIL\n"
                  "default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n" +
                      road::user_name() + ": type = user\n    default_group = lab\n"));
    }

    void up() {
        start_negotiator();
        start_local_startd({"-M", ""});
        schedd_ = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost")) << log();
    }
    // A job of one step running `body`, its start and end times in
    // <name>.times; `lines` add to its job command file.
    std::string job(const std::string& name, const std::string& body, const std::string& lines = "") {
        script(name + ".sh", "date +%s >> " + dir_ + "/" + name + ".times\n" + body + "\nrc=$?\ndate +%s >> " + dir_ +
                                 "/" + name + ".times\nexit $rc\n");
        std::ofstream(dir_ + "/" + name + ".cmd") << "#QX job_name = " << name << "\n#QX class = small\n"
                                                  << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_ << "/"
                                                  << name << ".sh\n" << lines << "#QX queue\n";
        return qxsubmit(dir_ + "/" + name + ".cmd");
    }
    bool ended(const std::string& job, int seconds = 60) {
        return eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; },
                          seconds);
    }
    std::string history() { return dir_ + "/spool/history"; }
    std::map<std::string, HistoryRecord> records() {
        std::map<std::string, HistoryRecord> out;
        HistoryReadStats stats;
        std::string error;
        EXPECT_TRUE(read_history_file(
            history(), [&](const HistoryRecord& r) { return out.emplace(r.step_id, r), true; }, nullptr, stats, error))
            << error;
        return out;
    }
};

// The words of the row of `name` in the table headed `title`.
std::vector<std::string> row(const std::string& text, const std::string& title, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind(title + " ", 0) == 0) in_table = true;
        else if (line.empty()) in_table = false;
        else if (in_table && line.rfind(name + " ", 0) == 0) {
            std::istringstream w(line);
            std::vector<std::string> words;
            for (std::string x; w >> x;) words.push_back(x);
            return words;
        }
    }
    return {};
}

// Word `i` of a row, "" when it has none.
std::string cell(const std::vector<std::string>& r, size_t i) { return i < r.size() ? r[i] : ""; }

long seconds_of(const std::string& hms) {
    int h = 0, m = 0, s = 0;
    return std::sscanf(hms.c_str(), "%d:%d:%d", &h, &m, &s) == 3 ? h * 3600L + m * 60 + s : -1;
}

// The README's serial sample, a job that works the CPU and one that fails:
// qxsummary's totals and step lines say how long each ran, with what CPU
// time and exit status, as the jobs themselves measured it.
TEST_F(Accounting, SummaryOfFinishedJobsMatchesWhatRan) {
    ASSERT_NO_FATAL_FAILURE(up());
    const std::string hello = qxsubmit(std::string(QX_SOURCE_DIR) + "/samples/jobs/serial.cmd");
    const std::string busy = job("busy", "i=0; end=$(($(date +%s) + 2)); while [ $(date +%s) -lt $end ]; do i=$((i+1)); done");
    const std::string fails = job("fails", "sleep 2\nsh -c 'exit 3'");
    ASSERT_FALSE(hello.empty() || busy.empty() || fails.empty());
    for (const std::string& j : {hello, busy, fails}) ASSERT_TRUE(ended(j)) << j << schedd_log();

    const std::string me = road::user_name();
    road::Outcome all = command("qxsummary", {});
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(row(all.out, "User", me).size(), 5u) << all.out;
    EXPECT_EQ(cell(row(all.out, "User", me), 1), "3") << all.out;
    EXPECT_EQ(cell(row(all.out, "User", me), 2), "3");
    EXPECT_EQ(cell(row(all.out, "Class", "small"), 1), "3") << all.out;
    EXPECT_FALSE(row(all.out, "Group", "TOTAL").empty()) << all.out;
    EXPECT_FALSE(row(all.out, "Account", "TOTAL").empty()) << all.out;

    // Each job by itself: its wall clock against its own clock, within the
    // seconds a start and an end report take.
    for (const std::string name : {"busy", "fails"}) {
        SCOPED_TRACE(name);
        const std::string id = name == "busy" ? busy : fails;
        std::istringstream times(read_file(dir_ + "/" + name + ".times"));
        long from = 0, to = 0;
        ASSERT_TRUE(times >> from >> to);
        road::Outcome one = command("qxsummary", {"-j", id, "-r", "numeric", "-d", "jobid"});
        ASSERT_EQ(one.status, 0) << one.out;
        const std::vector<std::string> r = row(one.out, "JobID", id);
        ASSERT_EQ(r.size(), 5u) << one.out;
        EXPECT_EQ(r[1], "1");
        EXPECT_NEAR(seconds_of(r[4]), to - from, 2) << one.out;
        if (name == "busy") {
            EXPECT_GT(std::atof(r[3].c_str()), 0.5) << "its CPU time, in seconds";
        }
    }
    road::Outcome longform = command("qxsummary", {"-l", "-x", "-u", me});
    ASSERT_EQ(longform.status, 0) << longform.out;
    EXPECT_NE(longform.out.find("Step " + fails + ".0: Completed, exit 3"), std::string::npos) << longform.out;
    EXPECT_NE(longform.out.find("Step " + busy + ".0: Completed, exit 0"), std::string::npos) << longform.out;
    EXPECT_NE(longform.out.find("Job " + hello + " (hello)"), std::string::npos) << longform.out;
    EXPECT_NE(longform.out.find("usage: maxrss "), std::string::npos) << "A_DETAIL keeps the counters";
    EXPECT_EQ(longform.out.find("User "), std::string::npos) << "a long listing has no tables";

    // Today's jobs are in today's range and not in tomorrow's.
    char today[16], tomorrow[16];
    const std::time_t now = std::time(nullptr), next = now + 86400;
    std::strftime(today, sizeof today, "%m/%d/%Y", std::localtime(&now));
    std::strftime(tomorrow, sizeof tomorrow, "%m/%d/%Y", std::localtime(&next));
    road::Outcome in = command("qxsummary", {"-e", today, "to", today, history()});
    EXPECT_EQ(cell(row(in.out, "User", me), 1), "3") << in.out;
    road::Outcome out = command("qxsummary", {"-s", tomorrow, history()});
    EXPECT_TRUE(row(out.out, "User", me).empty()) << out.out;

    // A damaged record is named and left out; the others still count.
    std::string text = read_file(history());
    const size_t at = text.find(busy + ".0");
    ASSERT_NE(at, std::string::npos);
    text[at + 2] ^= 0x01;
    const std::string line = std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
    std::ofstream(dir_ + "/damaged") << text;
    road::Outcome damaged = command("qxsummary", {dir_ + "/damaged"});
    EXPECT_EQ(damaged.status, 0) << damaged.out;
    EXPECT_NE(damaged.out.find("line " + line + ": a corrupt record"), std::string::npos) << damaged.out;
    EXPECT_EQ(cell(row(damaged.out, "User", me), 2), "2") << damaged.out;

    // Another user cannot read the schedd's history.
    if (::geteuid() == 0) {
        passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        road::Outcome refused = command_as(nobody->pw_uid, {road::command_bin("qxsummary"), history()});
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_NE(refused.out.find("cannot open the history file " + history() + ": Permission denied"),
                  std::string::npos)
            << refused.out;
    }
}

// Each step is summed up under the group it ran under: the one its job
// names, else its owner's default group.
TEST_F(Accounting, StepsAreSummedUnderTheGroupTheyRanUnder) {
    ASSERT_NO_FATAL_FAILURE(up());
    struct Case {
        const char* name;
        const char* lines;
        const char* group;
    } cases[] = {{"unnamed", "", "lab"}, {"named", "#QX group = physics\n", "physics"}};
    for (const Case& c : cases) {
        const std::string j = job(c.name, "true", c.lines);
        ASSERT_FALSE(j.empty());
        ASSERT_TRUE(ended(j)) << j << schedd_log();
    }
    const road::Outcome all = command("qxsummary", {});
    ASSERT_EQ(all.status, 0) << all.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cell(row(all.out, "Group", c.group), 1), "1") << all.out;
    }
    EXPECT_TRUE(row(all.out, "Group", "-").empty()) << all.out;
}

// A running step ended by a cancel or by a purge of its machine is recorded
// Removed with the time it ran, from its start to its end.
TEST_F(Accounting, AStepEndedWhileItRunsKeepsTheTimeItRan) {
    ASSERT_NO_FATAL_FAILURE(up());
    struct Case {
        const char* name;
        std::vector<std::string> command;   // the command, then its words before the job
    } cases[] = {{"cancelled", {"qxcancel"}}, {"purged", {"qxctl", "purge", "localhost"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string j = job(c.name, "sleep 60");
        ASSERT_FALSE(j.empty());
        ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/" + c.name + ".times").empty(); }, 30)) << log();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<std::string> words(c.command.begin() + 1, c.command.end());
        if (c.command[0] == "qxcancel") words.push_back(j);
        const road::Outcome r = command(c.command[0], words);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(ended(j)) << j << schedd_log();
        const std::map<std::string, HistoryRecord> all = records();
        const auto it = all.find(j + ".0");
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->second.state, "Removed");
        EXPECT_GE(it->second.wall_clock(), 2) << "start " << it->second.start_time << ", end " << it->second.end_time;
        EXPECT_LT(it->second.wall_clock(), 60);
    }
}

// The schedd is killed (SIGKILL) again and again while short jobs end: the
// history still holds every step once, none lost and none twice.
TEST_F(Accounting, EveryStepOnceAcrossScheddKills) {
    ASSERT_NO_FATAL_FAILURE(up());
    std::vector<std::string> jobs;
    for (int i = 0; i < 16; ++i) {
        jobs.push_back(job("short" + std::to_string(i), "sleep 1"));
        ASSERT_FALSE(jobs.back().empty());
    }
    for (int kill = 0; kill < 4; ++kill) {
        ::usleep(1200 * 1000 + kill * 300 * 1000);
        kill_program(schedd_, "schedd.localhost");
        schedd_ = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
    }
    for (const std::string& j : jobs) ASSERT_TRUE(ended(j, 90)) << j << schedd_log();
    HistoryReadStats stats;
    std::string error;
    std::map<std::string, int> seen;
    ASSERT_TRUE(read_history_file(
        history(), [&](const HistoryRecord& r) { return ++seen[r.step_id], true; }, nullptr, stats, error))
        << error;
    EXPECT_EQ(stats.skipped, 0u);
    for (const std::string& j : jobs) {
        SCOPED_TRACE(j);
        EXPECT_EQ(seen[j + ".0"], 1) << read_file(history());
    }
    EXPECT_EQ(seen.size(), jobs.size());
}

// The schedd dies after its history got a step's record and before its
// spool shows the step ended, with a piece of a next record cut off: the
// next schedd cuts the piece, and the step's end, reported again, adds no
// second record.
TEST_F(Accounting, ARecordWrittenJustBeforeAKillIsNotWrittenAgain) {
    ASSERT_NO_FATAL_FAILURE(up());
    const std::string j = job("long", "sleep 8");
    ASSERT_FALSE(j.empty());
    const std::string step = j + ".0";
    // The task runs; its Running state is spooled once the startd's answer is in.
    ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/long.times").empty(); }, 20)) << schedd_log();
    ASSERT_TRUE(eventually([&] { return changed(step, "Starting(cur)->Running(new)", 1); }, 20)) << log();
    ::sleep(1);
    kill_program(schedd_, "schedd.localhost");
    HistoryRecord r;
    r.job_id = j;
    r.step_id = step;
    r.owner = road::user_name();
    r.state = "Completed";
    r.machines = "localhost";
    { std::ofstream(history(), std::ios::app) << r.encode() << "QXH1\t0badc0de\tcut off"; }
    const std::string times = read_file(dir_ + "/long.times");
    ASSERT_EQ(std::count(times.begin(), times.end(), '\n'), 1) << "still running when the schedd died";
    schedd_ = start_schedd();
    ASSERT_TRUE(ended(j)) << schedd_log();
    EXPECT_NE(schedd_log().find("step " + step + " has its record already"), std::string::npos) << schedd_log();
    EXPECT_NE(schedd_log().find("of a record cut off by a stop removed"), std::string::npos) << schedd_log();
    HistoryReadStats stats;
    std::string error;
    int seen = 0;
    ASSERT_TRUE(read_history_file(
        history(), [&](const HistoryRecord& x) { return seen += x.step_id == step, true; }, nullptr, stats, error))
        << error;
    EXPECT_EQ(seen, 1) << read_file(history());
    EXPECT_EQ(stats.skipped, 0u) << read_file(history());
}

}  // namespace
