// The accounting summary: totals by section, whole jobs in date ranges, throughput, and the date words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "api/QxSummary.h"
#include "api/SummaryDates.h"

namespace {

// Builds history records by hand, feeds them to a SummaryCollector and checks the text it renders.
// The row helper cuts one table line into words, so the tests compare whole columns without
// depending on the spacing. The tests of selection texts and date words skip the collector and
// call the matcher and the date functions directly. The fixture fixes the time zone and a base
// time, and the expected values are worked out by hand from offsets to that base.
HistoryRecord step(const std::string& job, int n, const std::string& user, const std::string& cls, int64_t queue,
                   int64_t start, int64_t end, int64_t cpu_us, const std::string& machines = "node1") {
    HistoryRecord r;
    r.job_id = job;
    r.step_id = job + "." + std::to_string(n);
    r.job_name = "name-" + job;
    r.owner = user;
    r.unix_group = "staff";
    r.group = "No_Group";
    r.job_class = cls;
    r.account = "acct";
    r.queue_date = queue;
    r.dispatch_time = start;
    r.start_time = start;
    r.end_time = end;
    r.user_cpu_us = cpu_us;
    // A start of 0 stands for a step that never ran: dispatch_time is 0 as well and the state
    // becomes "Removed". The end time is still set, so a run time must not be taken from end minus
    // start alone.
    r.state = start > 0 ? "Completed" : "Removed";
    r.machines = machines;
    return r;
}

// The row of `name` in the first table of `text` that is headed `title`.
std::vector<std::string> row(const std::string& text, const std::string& title, const std::string& name) {
    // The space added to title and name makes the match end at a whole word, so "s" would not find
    // "small". A blank line closes a table. If the row is not there, the search goes on to a later
    // table with the same title, and an empty vector means no row was found.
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

class Summary : public ::testing::Test {
protected:
    // The expected seconds for date words are UTC, for example 1325376000 for 01/01/2012 at
    // midnight, so the machine's own zone must not count. tzset makes the C library take up the
    // changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // 2023-11-14 22:13:20 UTC
    static constexpr int64_t T = 1700000000;
};

// alice's job has two steps (one of them in class large), bob's one step
// never ran: jobs count once per name, a step that never ran counts with
// no time, and the totals add up.
TEST_F(Summary, ResourceTotalsBySection) {
    SummaryCollector c;
    c.add(step("s.1", 0, "alice", "small", T, T + 10, T + 70, 2500000));
    c.add(step("s.1", 1, "alice", "large", T, T + 80, T + 200, 500000, "node1,node2"));
    c.add(step("s.2", 0, "bob", "small", T + 5, 0, T + 30, 0));
    const std::string out = c.render(summary::kResource, summary::kUser | summary::kClass | summary::kAllocated);
    // Alice's steps ran 60 s and 120 s, which gives 00:03:00, and used 2.5 s and 0.5 s of CPU,
    // which gives 00:00:03. Her two steps share one job name, so the job column says 1.
    EXPECT_EQ(row(out, "User", "alice"), (std::vector<std::string>{"alice", "1", "2", "00:00:03", "00:03:00"})) << out;
    EXPECT_EQ(row(out, "User", "bob"), (std::vector<std::string>{"bob", "1", "1", "00:00:00", "00:00:00"})) << out;
    EXPECT_EQ(row(out, "User", "TOTAL"), (std::vector<std::string>{"TOTAL", "2", "3", "00:00:03", "00:03:00"}));
    // Class small holds one step of s.1 and the step of s.2. Its 2.5 s of CPU show as 00:00:03,
    // and the 0.5 s of class large as 00:00:01, so halves round up. Job s.1 counts in both classes
    // but only once in TOTAL.
    EXPECT_EQ(row(out, "Class", "small"), (std::vector<std::string>{"small", "2", "2", "00:00:03", "00:01:00"}));
    EXPECT_EQ(row(out, "Class", "large"), (std::vector<std::string>{"large", "1", "1", "00:00:01", "00:02:00"}));
    // A step of two machines counts on both.
    EXPECT_EQ(row(out, "Allocated", "node2"), (std::vector<std::string>{"node2", "1", "1", "00:00:01", "00:02:00"}));
    // All three steps name node1, also the one that never ran. The two-machine step gives its full
    // 120 s to each machine, so these rows can add up to more than TOTAL.
    EXPECT_EQ(row(out, "Allocated", "node1"), (std::vector<std::string>{"node1", "2", "3", "00:00:03", "00:03:00"}));
    EXPECT_EQ(out.find("Group "), std::string::npos) << "only the sections asked for";
    EXPECT_EQ(out.find("QueueTime"), std::string::npos) << "only the reports asked for";
}

// Throughput counts the steps that ran; numeric gives CPU seconds.
TEST_F(Summary, ThroughputOfTheStepsThatRan) {
    SummaryCollector c;
    c.add(step("s.1", 0, "alice", "small", T, T + 10, T + 70, 2500000));
    c.add(step("s.1", 1, "alice", "small", T, T + 40, T + 160, 500000));
    c.add(step("s.2", 0, "alice", "small", T, 0, T + 30, 0));
    // The third step has no start, so the averages divide by 2 and not 3: queue (10+40)/2 = 25,
    // run (60+120)/2 = 90, CPU 3.0/2 = 1.50.
    const std::string out = c.render(summary::kNumeric | 28, summary::kUser);
    // queue 10 and 40, run 60 and 120, cpu 2.5 and 0.5
    EXPECT_EQ(row(out, "User", "alice"), (std::vector<std::string>{"alice", "1", "2", "00:00:25", "00:01:30", "1.50"}))
        << out;
    const size_t max = out.find("MaxQueueTime"), min = out.find("MinQueueTime");
    ASSERT_NE(max, std::string::npos);
    ASSERT_NE(min, std::string::npos);
    // The text is cut at the start of the heading line that holds the word, because row looks for
    // a title at the start of a line. If no newline comes before it, npos + 1 wraps to 0 and the
    // whole text is searched.
    EXPECT_EQ(row(out.substr(out.rfind('\n', max) + 1), "User", "alice"),
              (std::vector<std::string>{"alice", "1", "2", "00:00:40", "00:02:00", "2.50"}));
    // Each column has its own extreme: the least queue and run times come from the first step, the
    // least CPU from the second.
    EXPECT_EQ(row(out.substr(out.rfind('\n', min) + 1), "User", "alice"),
              (std::vector<std::string>{"alice", "1", "2", "00:00:10", "00:01:00", "0.50"}));
}

// A job is in when one of its steps is: its other steps come with it.
TEST_F(Summary, DateRangesSelectWholeJobs) {
    struct Case {
        const char* name;
        // Entry 0 is the earliest queue time, entries 2 and 3 bound the end time, and 0 leaves a
        // bound open.
        int64_t dates[4];
        const char* jobs;   // alice's jobs and steps
        const char* steps;
    };
    // With the end bound at T + 70, step s.1.0 ends exactly on it and is in, so the bound is
    // inclusive. Step s.1.1 ends at T + 200 but comes along with its job, while s.2 ends at T + 90
    // and stays out: 1 job, 2 steps.
    const Case kCases[] = {
        {"no bounds", {0, 0, 0, 0}, "2", "3"},
        {"queued from the second job on", {T + 50, 0, 0, 0}, "1", "1"},
        {"ended by the first step's end", {0, 0, 0, T + 70}, "1", "2"},
        {"ended in a range of neither", {0, 0, T + 1000, T + 2000}, "", ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        SummaryCollector c;
        SummarySelection sel;
        for (int i = 0; i < 4; ++i) sel.dates[i] = k.dates[i];
        c.set_selection(sel);
        c.add(step("s.1", 0, "alice", "small", T, T + 10, T + 70, 0));
        c.add(step("s.1", 1, "alice", "small", T, T + 80, T + 200, 0));
        c.add(step("s.2", 0, "alice", "small", T + 60, T + 61, T + 90, 0));
        const std::vector<std::string> r = row(c.render(summary::kResource, summary::kUser), "User", "alice");
        if (*k.jobs == '\0') {
            EXPECT_TRUE(r.empty());
            continue;
        }
        // Name, jobs, steps and two times make five words; the assertion guards the indexing
        // below.
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[1], k.jobs);
        EXPECT_EQ(r[2], k.steps);
    }
}

// The texts of a selection: every one given must match; the allocated
// host in its short or long form.
TEST_F(Summary, SelectionTexts) {
    HistoryRecord r = step("s.1", 0, "alice", "small", T, T, T, 0, "node1.lab.example,node2.lab.example");
    struct Case {
        const char* name;
        SummarySelection sel;
        bool matches;
    };
    // Each case sets only the fields it is about; those left at their defaults ask for nothing, as
    // the first case shows.
    auto with = [](auto set) {
        SummarySelection s;
        set(s);
        return s;
    };
    // Job "s.12" against "s.1" shows that names are compared whole. In the long host case the
    // short form "x" fits nothing, so one matching form is enough.
    const Case kCases[] = {
        {"nothing asked", {}, true},
        {"the owner", with([](SummarySelection& s) { s.user = "alice"; }), true},
        {"another owner", with([](SummarySelection& s) { s.user = "bob"; }), false},
        {"the job", with([](SummarySelection& s) { s.job = "s.1"; }), true},
        {"another job", with([](SummarySelection& s) { s.job = "s.12"; }), false},
        {"a short host", with([](SummarySelection& s) { s.allocated = "node2"; }), true},
        {"a long host", with([](SummarySelection& s) { s.allocated = "x"; s.allocated_long = "node1.lab.example"; }), true},
        {"a host it did not run on", with([](SummarySelection& s) { s.allocated = "node3"; }), false},
        {"the unix group and class", with([](SummarySelection& s) { s.unix_group = "staff"; s.job_class = "small"; }), true},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.sel.step_matches(r), k.matches);
    }
}

// Date words: the forms read, the bounds' preset times, and what is no date.
TEST_F(Summary, DateWords) {
    struct Case {
        const char* word;
        const char* preset;
        int read;       // get_start_date's answer
        long seconds;   // time_cvt's, when read
    };
    // The preset's last six digits are the time of day, so 235959 gives the last second of the
    // day. Plain digits are taken as seconds and the preset has no effect. A month 13 or a 30
    // February has the right form and passes get_start_date; time_cvt is what refuses it.
    const Case kCases[] = {
        {"01/01/2012", "000000000000", 0, 1325376000},
        {"12/31/2012", "000000235959", 0, 1356998399},
        {"06/30/12", "000000000000", 0, 1341014400},
        {"1700000000", "000000235959", 0, 1700000000},
        {"13/01/2012", "000000000000", 0, -1},
        {"02/30/2012", "000000000000", 0, -1},
        {"1/2/2012", "000000000000", 1, 0},
        {"01-01-2012", "000000000000", 1, 0},
        {"01/01/1900", "000000000000", 1, 0},
        {"tomorrow", "000000000000", 1, 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.word);
        std::string work = k.preset;
        // Only zero or not zero is compared, so the exact error value is free to change.
        ASSERT_EQ(get_start_date(k.word, k.word, "date", &work, "qxsummary") != 0, k.read != 0);
        if (k.read == 0) EXPECT_EQ(time_cvt(work, "date", "qxsummary") < 0 ? -1 : time_cvt(work, "date", "qxsummary"), k.seconds);
        else EXPECT_EQ(work, k.preset) << "left as it was";
    }
}

}  // namespace
