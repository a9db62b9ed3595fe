// The startd's run journal: records appended per change, replayed at start, torn tails cut, rewritten whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "startd/RunJournal.h"

namespace {

class RunJournal : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx-run-journal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/startd.h.runs";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::unlink((path_ + ".tmp").c_str());
        ::rmdir(dir_.c_str());
    }
    static JournalRun run(const std::string& key, int tasks = 1) {
        JournalRun r;
        r.key = key;
        r.step_id = "h.1." + key;
        r.machine = "node\t%1\n";   // escaped in the file
        r.schedd_host = "h";
        r.hard_deadline_ms = 1700000000000;
        for (int i = 0; i < tasks; ++i) r.tasks.emplace_back(1000 + i, 42 + i);
        return r;
    }
    static std::vector<std::string> keys(const std::vector<JournalRun>& runs) {
        std::vector<std::string> k;
        for (const JournalRun& r : runs) k.push_back(r.key);
        return k;
    }
    off_t size() const {
        struct stat st{};
        return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::vector<JournalRun> reload(int& bad, int& torn) {
        RunJournalFile again(path_);
        return again.load(bad, torn);
    }

    std::string dir_, path_;
};

// What a restarted startd reads back is the last state of each run that
// is still there, in the order they were filed, whatever was appended.
TEST_F(RunJournal, AppendedChangesReplayToTheLastState) {
    RunJournalFile j(path_);
    std::string error;
    ASSERT_TRUE(j.rewrite({run("a"), run("b")}, error)) << error;
    JournalRun b2 = run("b", 3);
    b2.wait_status = 9;
    b2.terminated = true;
    b2.resources = {{"ConsumableMemory", 2048, 2}, {"odd,name:x", 1, 1}};
    b2.hard_limit_s = 600;
    b2.soft_limit_s = 540;
    b2.suspended_ms = 1700000001234;
    b2.task_count = 6;
    ASSERT_TRUE(j.append({run("c"), b2}, {"a"}, error)) << error;
    ASSERT_TRUE(j.append({run("a")}, {"c"}, error)) << error;
    int bad = -1, torn = -1;
    std::vector<JournalRun> got = reload(bad, torn);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(torn, 0);
    ASSERT_EQ(keys(got), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(got[0].tasks.size(), 3u);
    EXPECT_EQ(got[0].wait_status, 9);
    EXPECT_TRUE(got[0].terminated);
    EXPECT_EQ(got[0].machine, "node\t%1\n");
    ASSERT_EQ(got[0].resources.size(), 2u);
    EXPECT_EQ(got[0].resources[0].name, "ConsumableMemory");
    EXPECT_EQ(got[0].resources[0].amount, 2048);
    EXPECT_EQ(got[0].resources[0].instances, 2);
    EXPECT_EQ(got[0].resources[1].name, "odd,name:x");
    EXPECT_EQ(got[0].hard_limit_s, 600);
    EXPECT_EQ(got[0].soft_limit_s, 540);
    EXPECT_EQ(got[0].suspended_ms, 1700000001234);
    EXPECT_EQ(got[0].task_count, 6);
    EXPECT_EQ(got[1].task_count, 1);
    EXPECT_TRUE(got[1].resources.empty());
    EXPECT_EQ(got[1].hard_limit_s, -1);
    EXPECT_EQ(got[1].suspended_ms, 0);
    EXPECT_EQ(got[1].hard_deadline_ms, 1700000000000);
}

// A crash in the middle of an append leaves a torn line: it is cut off,
// the records before it stay, and appends after the cut read back whole.
TEST_F(RunJournal, TornLastRecordIsCutAtStart) {
    std::string error;
    off_t whole = 0;
    {
        RunJournalFile j(path_);
        ASSERT_TRUE(j.rewrite({run("a")}, error)) << error;
        ASSERT_TRUE(j.append({run("b")}, {}, error)) << error;
        whole = size();
    }
    std::ofstream(path_, std::ios::app) << "c\th.1.c\tno";
    ASSERT_GT(size(), whole);
    RunJournalFile j(path_);
    int bad = -1, torn = -1;
    EXPECT_EQ(keys(j.load(bad, torn)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(torn, 1);
    EXPECT_EQ(size(), whole) << "the torn record is cut off the file";
    ASSERT_TRUE(j.rewrite({run("a"), run("b")}, error)) << error;
    ASSERT_TRUE(j.append({run("d")}, {}, error)) << error;
    EXPECT_EQ(keys(reload(bad, torn)), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(torn, 0);
}

// Lines that cannot be read are skipped and counted; the first form of the
// journal (written whole, no removals) and lines without the resources held,
// the limits, the suspend and the task count still load.
TEST_F(RunJournal, BadLinesAndTheFirstForm) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
        int bad;
    };
    const std::string line = "a\th.1.a\tn\th\tc\t\t0\t0\t0\t0\t0\t0\t0\t0\t100:5\n";
    const std::string held = "b\th.1.b\tn\th\tc\t\t0\t0\t0\t0\t0\t0\t0\t0\t100:5\t";
    const Case cases[] = {
        {"first form", "quorix startd runs 1\n" + line, {"a"}, 0},
        {"unknown header", "quorix startd runs 9\n" + line, {}, 1},
        {"short line and bad pid", "quorix startd runs 2\nx\ty\n" + line + "b\th.1.b\tn\th\tc\t\t0\t0\t0\t0\t0\t0\t0\t0\t1:5\n",
         {"a"}, 2},
        {"bad escape in a removal", "quorix startd runs 2\n" + line + "-\ta%G\n", {"a"}, 1},
        {"resources, limits and suspend, and lines where they cannot be read",
         "quorix startd runs 2\n" + line.substr(0, line.size() - 1) +
             "\tConsumableMemory:800:1\t60:-1\t1700000000000\n" +
             held + "ConsumableMemory:-1:1\t60:-1\t0\n" + held + "\t60\t0\n" + held + "\t60:-1\t-5\n" + held +
             "\t60:-1\n" + held + "\n",
         {"a"}, 5},
        {"a task count, and ones that cannot be read",
         "quorix startd runs 2\n" + held + "\t60:-1\t0\t4\n" + held + "\t60:-1\t0\t0\n" + held +
             "\t60:-1\t0\tx\n",
         {"b"}, 2},
        {"empty file", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path_, std::ios::trunc) << c.text;
        int bad = -1, torn = -1;
        EXPECT_EQ(keys(reload(bad, torn)), c.keys);
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(torn, 0);
    }
}

// Appends are refused until the journal was written whole, and a journal
// whose appends far outnumber its runs asks to be written whole again.
TEST_F(RunJournal, RewrittenWholeNowAndThen) {
    RunJournalFile j(path_);
    std::string error;
    EXPECT_FALSE(j.is_open());
    EXPECT_FALSE(j.append({run("a")}, {}, error));
    ASSERT_TRUE(j.rewrite({}, error)) << error;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(j.append({run("r")}, {}, error)) << error;
    EXPECT_TRUE(j.wants_rewrite(1));
    EXPECT_FALSE(j.wants_rewrite(100));
    const off_t grown = size();
    ASSERT_TRUE(j.rewrite({run("r")}, error)) << error;
    EXPECT_FALSE(j.wants_rewrite(1));
    EXPECT_LT(size(), grown / 50);
    int bad = -1, torn = -1;
    EXPECT_EQ(keys(reload(bad, torn)), (std::vector<std::string>{"r"}));
    EXPECT_EQ(::access((path_ + ".tmp").c_str(), F_OK), -1) << "no temporary file is left";
}

}  // namespace
