// qxsummary as a program: its report and section words, date ranges, files, and the failures it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/HistoryRecord.h"
#include "qxq_program.h"
#include "support/TempDir.h"

namespace {

// Builds a completed step that waits 30 seconds in the queue and then runs for 60. Everything that
// the tests tell apart comes from the arguments: job, step number, user, queue date and processor
// time in microseconds.
HistoryRecord step(const std::string& job, int n, const std::string& user, int64_t queue, int64_t cpu_us) {
    HistoryRecord r;
    r.job_id = job;
    r.step_id = job + "." + std::to_string(n);
    r.job_name = "name-" + job;
    r.owner = user;
    r.unix_group = "staff";
    r.group = "No_Group";
    r.job_class = "small";
    r.account = "a1";
    r.submit_host = "sched";
    r.queue_date = queue;
    r.dispatch_time = r.start_time = queue + 30;
    r.end_time = queue + 90;
    r.user_cpu_us = cpu_us;
    r.state = "Completed";
    r.machines = "node1";
    return r;
}

class QxsummaryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.dir().empty());
        // alice's job was queued on 06/01/2012, bob's on 01/15/2013 (UTC).
        a_ = dir_.write("a", step("sched.1", 0, "alice", 1338508800, 1250000).encode() +
                                 step("sched.1", 1, "alice", 1338508800, 0).encode());
        // Both queue dates are midnight UTC. This is why run() sets TZ=UTC: in a zone west of it,
        // alice's job would fall on 05/31/2012 and the day section would show another date.
        b_ = dir_.write("b", step("sched.2", 0, "bob", 1358208000, 500000).encode());
        // Encoded records can simply be joined. The name "history" matters too: this is the file
        // that the command finds through SPOOL when no file is given.
        both_ = dir_.write("history", read(a_) + read(b_));
        dir_.write("Quorx.cfg", "QuorxUserid = root\nQuorxConfig = cluster.cfg\n");
        // Quorx.cfg names this second file, and its SPOOL line leads the command to the test's own
        // directory.
        dir_.write("cluster.cfg", "SPOOL = " + dir_.dir() + "\n");
    }
    static std::string read(const std::string& p) { return qxqtest::read_text(p); }
    qxqtest::Outcome run(const std::vector<std::string>& words) {
        return qxqtest::run_program(qxqtest::built_program("commands/qxsummary"), words,
                                    {"TZ=UTC", "QUORX_CONFIG=" + dir_.path("Quorx.cfg")}, dir_.path("out"));
    }

    qxtest::TempDir dir_{"qxsummary"};
    std::string a_, b_, both_;
};

// The tests search with a trailing space, as in "User ", to hit a table cell rather than a longer
// word. An absent "Group " also rules out "UnixGroup ", which contains it, and an absent
// "QueueTime" rules out the average, maximum and minimum columns together.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Each case: the words, the exit status, texts the output holds and texts it must not.
TEST_F(QxsummaryCommand, WordsRangesAndFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> words;   // "@" stands for the history file of both users
        int status;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const std::string usage = "Usage: qxsummary [-?]";
    // The " 1.25 " is alice's 1250000 microseconds in seconds, her second step adding 0.
    // 13/45/2012 has the shape of a date and fails in the conversion, which quotes it; 1/2/2012
    // lacks the two-digit form and ends with the usage text before any conversion. In a range, the
    // word after "to" belongs to the date, so the file after "to all" must still be read as a
    // file.
    const std::vector<Case> kCases = {
        {"the resource report over user, group, class and account", {"@"}, 0,
         {"User ", "Group ", "Class ", "Account ", "Job Cpu", "alice ", "bob "}, {"QueueTime", "Day ", "UnixGroup "}},
        {"-r avgthroughput -r numeric", {"-r", "avgthroughput", "-r", "numeric", "@"}, 0,
         {"AvgQueueTime", " 0.50\n"}, {"Job Cpu", "MaxQueueTime"}},
        {"-r numeric alone", {"-r", "numeric", "@"}, 0, {"Job Cpu", " 1.25 "}, {"QueueTime"}},
        {"-r throughput", {"-r", "throughput", "@"}, 0, {"AvgQueueTime", "MaxQueueTime", "MinQueueTime"}, {"Job Cpu"}},
        {"-r ALL", {"-r", "ALL", "@"}, 0, {"Job Cpu", "MinQueueTime", " 1.25 "}, {}},
        {"-d user -d day", {"-d", "user", "-d", "day", "@"}, 0, {"User ", "Day ", "06/01/2012 "}, {"Class ", "Group "}},
        {"-d all", {"-d", "all", "@"}, 0, {"UnixGroup ", "Week ", "Month ", "JobID ", "JobName ", "Allocated "}, {}},
        {"a range of start dates", {"-s", "01/01/2012", "to", "12/31/2012", "@"}, 0, {"alice "}, {"bob "}},
        {"a range from all", {"-s", "all", "to", "06/30/2012", "@"}, 0, {"alice "}, {"bob "}},
        {"a lower bound alone", {"-s", "01/01/2013", "@"}, 0, {"bob "}, {"alice "}},
        {"a range to all, then the file", {"-s", "01/01/2012", "to", "all", "@"}, 0, {"alice ", "bob "}, {}},
        {"an end before its start", {"-e", "01/31/2013", "to", "01/01/2013", "@"}, 1,
         {"2512-313 The date range specified is not valid.", usage}, {"User "}},
        {"to without a date", {"-s", "01/01/2012", "to"}, 1, {"2512-312 Missing date for -s or -e flag", usage}, {}},
        {"an unknown report word", {"-r", "fast", "@"}, 1, {"2512-311 fast is not a valid option for the -r flag."},
         {"User "}},
        {"an unknown section word", {"-d", "planet", "@"}, 1, {"2512-318 planet is not a valid option for the -d flag."},
         {}},
        {"a date that is none", {"-s", "13/45/2012", "@"}, 1,
         {"2512-125 Unable to convert \"date = 134512000000\" to a valid date/time format.", usage}, {}},
        {"a word that is no date", {"-s", "1/2/2012", "@"}, 1, {usage}, {"2512-125"}},
        {"an unknown option", {"-q", "@"}, 1, {usage}, {}},
        {"-?", {"-?"}, 0, {usage, "Date can be specified as MM/DD/YYYY or as MM/DD/YY."}, {"Options:"}},
        {"-H", {"-H"}, 0, {usage, "Options:", " -x  Provides extended information"}, {}},
        {"a word outside ASCII", {"-u", "\xc3\xa9t\xc3\xa9"}, 1, {"2512-297"}, {}},
        {"the default history file", {}, 0, {"alice ", "bob "}, {}},
        {"-u selects the user", {"-u", "bob", "@"}, 0, {"bob "}, {"alice "}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are constant and the path for "@" is known only after SetUp.
        std::vector<std::string> words = c.words;
        for (std::string& w : words)
            if (w == "@") w = both_;
        const qxqtest::Outcome r = run(words);
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string& s : c.shown) EXPECT_TRUE(has(r.out, s)) << s << " in:\n" << r.out;
        for (const std::string& s : c.absent) EXPECT_FALSE(has(r.out, s)) << s << " in:\n" << r.out;
    }
}

// One call per file in order; a long listing prints jobs, never tables; a
// file that cannot be read stops the command before the next one.
TEST_F(QxsummaryCommand, FilesInOrderAndTheFirstFailureStops) {
    qxqtest::Outcome r = run({"-x", "-l", a_, b_});
    ASSERT_EQ(r.status, 0) << r.out;
    // Both positions are asserted before they are compared: npos is the largest value, so a
    // missing second job would otherwise pass as coming later.
    const size_t first = r.out.find("Job sched.1 "), second = r.out.find("Job sched.2 ");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_TRUE(has(r.out, "  Step sched.1.1: Completed, exit 0")) << r.out;
    EXPECT_TRUE(has(r.out, "usage: not recorded")) << "-x without recorded counters says so";
    EXPECT_FALSE(has(r.out, "Job Cpu"));

    // The missing file comes first and the good one second, so that bob's name in the output would
    // show that the command went on.
    r = run({dir_.path("missing"), b_});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "cannot open the history file " + dir_.path("missing"))) << r.out;
    EXPECT_FALSE(has(r.out, "bob")) << "the second file is left unread";

    // A truncated last record is named and skipped; the rest is summed.
    const std::string cut = read(b_);
    dir_.write("torn", read(a_) + cut.substr(0, cut.size() / 2));
    r = run({"-d", "user", dir_.path("torn")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, dir_.path("torn") + ", line 3: a truncated record")) << r.out;
    EXPECT_TRUE(has(r.out, "alice ")) << r.out;
}

}  // namespace
