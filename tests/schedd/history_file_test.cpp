// The schedd's history: records synced with their spool group or not at all, torn ends cut, rotation by size.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "schedd/HistoryFile.h"
#include "schedd/SpoolStore.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

const bool kRegistered = (register_model_allocators(), true);

Job* make_job(int number, int version) {
    Job* j = Job::allocate();
    j->number = number;
    j->id = string::format("sched.%d", number);
    j->queue_date = version;
    j->credential = new Credential;
    j->credential->uname = "alice";
    Step* s = Step::allocate();
    s->id = string::format("sched.%d.0", number);
    s->state = Step::COMPLETED;
    s->stepVars()->job_class = "small";
    j->addStep(s);
    j->get_ref("test");
    return j;
}

std::string record(const std::string& step) {
    HistoryRecord r;
    r.job_id = step.substr(0, step.rfind('.'));
    r.step_id = step;
    r.owner = "alice";
    r.state = "Completed";
    return r.encode();
}

// Every step id the history files in `dir` hold, with how often.
std::map<std::string, int> steps_in(const std::string& dir) {
    std::map<std::string, int> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("history", 0) != 0) continue;
        HistoryReadStats stats;
        std::string error;
        EXPECT_TRUE(read_history_file(
            e.path().string(), [&](const HistoryRecord& r) { return ++seen[r.step_id], true; }, nullptr, stats, error))
            << error;
        EXPECT_EQ(stats.skipped, 0u) << e.path();
    }
    return seen;
}

class HistoryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        ASSERT_FALSE(scratch_.dir().empty());
        dir_ = scratch_.dir() + "/spool";
    }
    const qxtest::TempDir scratch_{"history"};
    std::string dir_;
};

// A record goes with its job's change, to a kept job and to a removal alike.
TEST_F(HistoryFileTest, RecordsAreSavedWithTheirGroup) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    HistoryFile history(dir_ + "/history", 0);
    ASSERT_TRUE(history.open(err)) << err;
    store.set_history(&history);
    Job* j = make_job(1, 10);
    ASSERT_TRUE(store.wait(store.stage(*j, err, record("sched.1.0")), err)) << err;
    EXPECT_EQ(SpoolStore::spooled_numbers(dir_), std::set<int>{1});
    EXPECT_TRUE(store.wait(store.stage_remove(1, record("sched.1.1")), err)) << err;
    EXPECT_TRUE(SpoolStore::spooled_numbers(dir_).empty());
    EXPECT_EQ(steps_in(dir_), (std::map<std::string, int>{{"sched.1.0", 1}, {"sched.1.1", 1}}));
    struct stat st;
    ASSERT_EQ(::stat(history.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the history is its owner's";
    j->rel_ref("test");
}

// The history cannot grow (a file size limit): the change that carries a
// record is not made, its ticket fails with the reason, and the history
// holds no piece of the record; a change without records goes through.
TEST_F(HistoryFileTest, AFailedAppendKeepsTheChangeBack) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    std::string filler;
    for (int i = 0; filler.size() < 64 * 1024; ++i) filler += record("sched.9." + std::to_string(i));
    { std::ofstream(dir_ + "/history") << filler; }
    HistoryFile history(dir_ + "/history", 0);
    ASSERT_TRUE(history.open(err)) << err;
    store.set_history(&history);
    Job* v1 = make_job(1, 10);
    ASSERT_TRUE(store.save(*v1, err)) << err;

    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = filler.size() + 40;   // room for part of a record, not all of it
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Job* v2 = make_job(1, 20);
    const bool saved = store.wait(store.stage(*v2, err, record("sched.1.0")), err);
    std::string other_err;
    Job* other = make_job(2, 30);
    const bool other_saved = store.save(*other, other_err);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_DFL);

    EXPECT_FALSE(saved);
    EXPECT_NE(err.find("history"), std::string::npos) << err;
    EXPECT_TRUE(other_saved) << other_err;
    EXPECT_EQ(qxtest::read_file(dir_ + "/history"), filler) << "cut back to what it held";
    std::vector<std::string> problems;
    std::vector<Job*> loaded = SpoolStore(dir_).load(problems);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->queue_date, 10) << "the job file keeps the version before";
    for (Job* j : loaded) j->rel_ref("SpoolStore");
    for (Job* j : {v1, v2, other}) j->rel_ref("test");
}

// A record a stop cut off is cut away at the next open; the steps that have
// a whole record are found.
TEST_F(HistoryFileTest, OpenCutsATornRecordAndFindsTheRecordedSteps) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    const std::string whole = record("sched.1.0") + record("sched.2.0");
    const std::string torn = record("sched.3.0");
    { std::ofstream(dir_ + "/history") << whole << torn.substr(0, torn.size() - 5); }
    HistoryFile history(dir_ + "/history", 0);
    std::string err;
    int64_t cut = 0;
    ASSERT_TRUE(history.open(err, &cut)) << err;
    EXPECT_EQ(cut, static_cast<int64_t>(torn.size() - 5));
    EXPECT_EQ(qxtest::read_file(dir_ + "/history"), whole);
    EXPECT_EQ(history.recorded_among({"sched.2.0", "sched.3.0", "sched.4.0"}), (std::set<std::string>{"sched.2.0"}));
    ASSERT_TRUE(history.append(record("sched.3.0"), err)) << err;
    EXPECT_EQ(steps_in(dir_), (std::map<std::string, int>{{"sched.1.0", 1}, {"sched.2.0", 1}, {"sched.3.0", 1}}));
}

// Past its size the file is renamed aside before the next append, and every
// record is in exactly one of the files.
TEST_F(HistoryFileTest, RotatesBySize) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    const int64_t one = static_cast<int64_t>(record("sched.1.0").size());
    HistoryFile history(dir_ + "/history", 2 * one);
    std::string err;
    ASSERT_TRUE(history.open(err)) << err;
    std::map<std::string, int> want;
    for (int i = 1; i <= 5; ++i) {
        const std::string step = "sched." + std::to_string(i) + ".0";
        ASSERT_TRUE(history.append(record(step), err)) << err;
        want[step] = 1;
    }
    EXPECT_EQ(steps_in(dir_), want);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().filename().string().rfind("history", 0) == 0;
    EXPECT_EQ(files, 3) << "two records a file";
    EXPECT_EQ(static_cast<int64_t>(qxtest::read_file(dir_ + "/history").size()), one);
}

}  // namespace
