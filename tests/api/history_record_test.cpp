// History records: the line form round trip, and damaged lines found and skipped alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/HistoryRecord.h"
#include "support/TempDir.h"

namespace {

HistoryRecord sample(const std::string& step) {
    HistoryRecord r;
    r.job_id = "sched.7";
    r.step_id = step;
    r.job_name = "odd\tname\\with\nbreaks";
    r.step_name = "compute";
    r.owner = "alice";
    r.unix_group = "staff";
    r.group = "physics";
    r.job_class = "small";
    r.account = "";
    r.submit_host = "sched";
    r.queue_date = 1700000000;
    r.dispatch_time = 1700000005;
    r.start_time = 1700000006;
    r.end_time = 1700000016;
    r.user_cpu_us = 1500000;
    r.system_cpu_us = 250000;
    r.wait_status = 3 << 8;
    r.state = "Completed";
    r.machines = "node1,node2";
    r.detail = "1,2,3,4,5,6,7,8,9,10,11,12,13,14";
    return r;
}

bool same(const HistoryRecord& a, const HistoryRecord& b) {
    return a.job_id == b.job_id && a.step_id == b.step_id && a.job_name == b.job_name && a.step_name == b.step_name &&
           a.owner == b.owner && a.unix_group == b.unix_group && a.group == b.group && a.job_class == b.job_class &&
           a.account == b.account && a.submit_host == b.submit_host && a.queue_date == b.queue_date &&
           a.dispatch_time == b.dispatch_time && a.start_time == b.start_time && a.end_time == b.end_time &&
           a.user_cpu_us == b.user_cpu_us && a.system_cpu_us == b.system_cpu_us && a.wait_status == b.wait_status &&
           a.state == b.state && a.machines == b.machines && a.detail == b.detail;
}

// Texts with tabs, newlines and backslashes come back as they were, and
// the line holds one newline only, at its end.
TEST(HistoryRecord, LineRoundTrip) {
    const HistoryRecord r = sample("sched.7.0");
    const std::string line = r.encode();
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    HistoryRecord back;
    ASSERT_EQ(decode_history_line(std::string_view(line).substr(0, line.size() - 1), back), HistoryLine::Good);
    EXPECT_TRUE(same(r, back));
    EXPECT_EQ(back.wall_clock(), 10);
    EXPECT_EQ(back.cpu_us(), 1750000);
}

// No damaged line decodes as a record: every prefix, every single changed
// byte, another version, a field too many.
TEST(HistoryRecord, DamagedLinesAreRefused) {
    const std::string line = sample("sched.7.0").encode();
    const std::string body = line.substr(0, line.size() - 1);
    HistoryRecord out;
    for (size_t n = 0; n < body.size(); ++n) {
        SCOPED_TRACE("prefix " + std::to_string(n));
        EXPECT_NE(decode_history_line(std::string_view(body).substr(0, n), out), HistoryLine::Good);
    }
    for (size_t i = 0; i < body.size(); ++i) {
        std::string bad = body;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        SCOPED_TRACE("byte " + std::to_string(i));
        EXPECT_NE(decode_history_line(bad, out), HistoryLine::Good);
    }
    std::string v2 = body;
    v2[3] = '2';
    EXPECT_EQ(decode_history_line(v2, out), HistoryLine::UnknownVersion);
    EXPECT_EQ(decode_history_line(body + "\textra", out), HistoryLine::Corrupt);
}

// A corrupt record in the middle and one cut off at the end are each
// skipped and named by line; the records around them are read.
TEST(HistoryRecord, FileReadingSkipsOnlyTheDamagedRecords) {
    qxtest::TempDir d("history");
    std::string corrupt = sample("sched.7.1").encode();
    corrupt[corrupt.size() / 2] ^= 0x20;
    const std::string torn = sample("sched.7.3").encode();
    const std::string path = d.write("history", sample("sched.7.0").encode() + corrupt + "garbage\n" +
                                                    sample("sched.7.2").encode() + torn.substr(0, torn.size() / 2));
    std::vector<std::string> steps;
    std::vector<std::pair<size_t, std::string>> problems;
    HistoryReadStats stats;
    std::string error;
    ASSERT_TRUE(read_history_file(
        path, [&](const HistoryRecord& r) { return steps.push_back(r.step_id), true; },
        [&](size_t line, const char* what) { problems.emplace_back(line, what); }, stats, error))
        << error;
    EXPECT_EQ(steps, (std::vector<std::string>{"sched.7.0", "sched.7.2"}));
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].first, 2u);
    EXPECT_NE(problems[0].second.find("corrupt"), std::string::npos);
    EXPECT_EQ(problems[1].first, 3u);
    EXPECT_EQ(problems[2].first, 5u);
    EXPECT_NE(problems[2].second.find("truncated"), std::string::npos);
    EXPECT_EQ(stats.records, 2u);
    EXPECT_EQ(stats.skipped, 3u);
    // What a writer keeps of it: everything up to the torn record.
    const std::string whole = sample("sched.7.0").encode() + corrupt + "garbage\n" + sample("sched.7.2").encode();
    EXPECT_EQ(history_complete_length(path), static_cast<int64_t>(whole.size()));

    EXPECT_FALSE(read_history_file(d.path("none"), [](const HistoryRecord&) { return true; }, nullptr, stats, error));
    EXPECT_NE(error.find("cannot open the history file"), std::string::npos) << error;
}

}  // namespace
