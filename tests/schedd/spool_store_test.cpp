// The schedd's spool: round trip, damaged files, job numbers, and no lost job after SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <algorithm>

#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "schedd/SpoolStore.h"
#include "support/TempDir.h"

namespace {

const bool kRegistered = (register_model_allocators(), true);

Job* make_job(int number, int version) {
    Job* j = Job::allocate();
    j->number = number;
    j->id = string::format("sched.%d", number);
    j->schedd_host = "sched";
    j->queue_date = version;
    j->credential = new Credential;
    j->credential->uname = "alice";
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::allocate();
        s->id = string::format("sched.%d.%d", number, i);
        s->number = i;
        s->state = i == 0 ? Step::RUNNING : Step::IDLE;
        s->stepVars()->job_class = "small";
        s->stepVars()->initial_dir = "/home/alice";
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

void release(std::vector<Job*>& jobs) {
    for (Job* j : jobs) j->rel_ref("SpoolStore");
    jobs.clear();
}

class SpoolStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        ASSERT_FALSE(root_.empty());
        dir_ = root_ + "/spool";
    }

    const qxtest::TempDir scratch_{"spool"};
    const std::string root_ = scratch_.dir();
    std::string dir_;
};

TEST_F(SpoolStoreTest, SavedJobsComeBackWithTheirSteps) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    for (int n : {3, 1, 2}) {
        Job* j = make_job(n, 100 + n);
        ASSERT_TRUE(store.save(*j, err)) << err;
        j->rel_ref("test");
    }
    Job* again = make_job(2, 999);   // a second save replaces the first
    ASSERT_TRUE(store.save(*again, err)) << err;
    again->rel_ref("test");
    ASSERT_TRUE(store.remove(3, err)) << err;
    ASSERT_TRUE(store.remove(3, err)) << "removing a job twice is no error";

    SpoolStore reopened(dir_);
    ASSERT_TRUE(reopened.open(err)) << err;
    std::vector<std::string> problems;
    std::vector<Job*> jobs = reopened.load(problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->number, 1);
    EXPECT_EQ(jobs[1]->queue_date, 999);
    EXPECT_EQ(jobs[1]->credential->uname, "alice");
    UiLink<Step>* c = nullptr;
    Step* first = jobs[0]->getFirstStep(c);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, "sched.1.0");
    EXPECT_EQ(first->state, Step::RUNNING);
    EXPECT_EQ(first->stepVars()->initial_dir, "/home/alice");
    EXPECT_EQ(jobs[0]->stepList()->size(), 2);
    release(jobs);
}

TEST_F(SpoolStoreTest, DamagedFilesAreSetAsideAndTheRestLoads) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    Job* good = make_job(1, 1);
    ASSERT_TRUE(store.save(*good, err)) << err;
    Job* other = make_job(5, 1);
    ASSERT_TRUE(store.save(*other, err)) << err;
    other->rel_ref("test");
    good->rel_ref("test");

    std::ifstream in(store.job_path(1), std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        const char* file;
        std::string content;
    };
    const Case kCases[] = {
        {"truncated", "job.2", whole.substr(0, whole.size() / 2)},
        {"empty", "job.3", ""},
        {"garbage", "job.4", "not a record at all, not at all"},
        {"another job's number", "job.6", whole},
        {"wrong format mark", "job.7", whole.substr(0, 4) + "XXXX" + whole.substr(8)},
    };
    for (const Case& c : kCases) std::ofstream(dir_ + "/" + c.file, std::ios::binary) << c.content;
    std::ofstream(dir_ + "/job.8.tmp") << "left by a crash";
    std::ofstream(dir_ + "/notes.txt") << "not ours";

    SpoolStore reopened(dir_);
    ASSERT_TRUE(reopened.open(err)) << err;
    EXPECT_NE(::access((dir_ + "/job.8.tmp").c_str(), F_OK), 0) << "temporary files go at open";
    std::vector<std::string> problems;
    std::vector<Job*> jobs = reopened.load(problems);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->number, 1);
    EXPECT_EQ(jobs[1]->number, 5);
    EXPECT_EQ(problems.size(), std::size(kCases));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(::access((dir_ + "/" + c.file + ".bad").c_str(), F_OK), 0);
        EXPECT_NE(::access((dir_ + "/" + c.file).c_str(), F_OK), 0);
    }
    EXPECT_EQ(::access((dir_ + "/notes.txt").c_str(), F_OK), 0);
    release(jobs);
}

TEST_F(SpoolStoreTest, JobNumbersNeverComeBack) {
    std::string err;
    {
        SpoolStore store(dir_);
        ASSERT_TRUE(store.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> none = store.load(problems);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(store.take_job_number(err), 1);
        EXPECT_EQ(store.take_job_number(err), 2);
    }
    {
        SpoolStore store(dir_);
        ASSERT_TRUE(store.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> none = store.load(problems);
        EXPECT_EQ(store.take_job_number(err), 3) << "numbers go on after a restart, with no job spooled";
    }
    // A lost number file: the spooled jobs still keep their numbers taken.
    Job* j = make_job(9, 1);
    {
        SpoolStore store(dir_);
        ASSERT_TRUE(store.open(err)) << err;
        ASSERT_TRUE(store.save(*j, err)) << err;
    }
    j->rel_ref("test");
    ::unlink((dir_ + "/next_job").c_str());
    SpoolStore store(dir_);
    ASSERT_TRUE(store.open(err)) << err;
    std::vector<std::string> problems;
    std::vector<Job*> jobs = store.load(problems);
    EXPECT_EQ(store.take_job_number(err), 10);
    release(jobs);
}

TEST_F(SpoolStoreTest, FailedSaveKeepsThePreviousVersion) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    Job* j = make_job(1, 1);
    ASSERT_TRUE(store.save(*j, err)) << err;
    // The temporary file's name is taken by a directory: the save fails.
    ::mkdir((store.job_path(1) + ".tmp").c_str(), 0700);
    j->queue_date = 2;
    EXPECT_FALSE(store.save(*j, err));
    EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
    j->rel_ref("test");
    ::rmdir((store.job_path(1) + ".tmp").c_str());
    std::vector<std::string> problems;
    std::vector<Job*> jobs = store.load(problems);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->queue_date, 1);
    release(jobs);

    SpoolStore nowhere("");
    EXPECT_FALSE(nowhere.open(err));
    std::ofstream(root_ + "/plain") << "x";
    SpoolStore on_file(root_ + "/plain");
    EXPECT_FALSE(on_file.open(err));
}

// Writers are killed with SIGKILL while they rewrite their jobs over and
// over, one thread alone and four at once (their changes committed in
// groups): every save reported done is there afterwards, at that version or
// a later one, no file is damaged, and no job number handed out comes back.
TEST_F(SpoolStoreTest, NoAcknowledgedChangeIsLostToSigkill) {
    struct Case {
        const char* name;
        int threads;
    };
    const Case kCases[] = {{"one writer", 1}, {"four writers in groups", 4}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        SpoolStore store(dir_);
        std::string err;
        ASSERT_TRUE(store.open(err)) << err;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            SpoolStore w(dir_);
            std::vector<std::string> none;
            w.load(none);
            std::vector<std::thread> writers;
            for (int k = 0; k < c.threads; ++k)
                writers.emplace_back([&, k] {
                    std::string e;
                    for (int version = 1;; ++version)
                        for (int n = 1 + k; n <= 4; n += c.threads) {
                            Job* j = make_job(n, version);
                            if (!w.save(*j, e)) _exit(2);
                            int number = w.take_job_number(e);   // numbers taken are acknowledged too
                            int ack[3] = {n, version, number};
                            if (number < 0 || ::write(fds[1], ack, sizeof ack) != sizeof ack) _exit(3);
                        }
                });
            for (std::thread& t : writers) t.join();
            _exit(4);
        }
        ::close(fds[1]);
        std::map<int, int> acked;
        int highest_number = 0;
        int ack[3];
        int seen = 0;
        auto take = [&] {
            acked[ack[0]] = std::max(acked[ack[0]], ack[1]);
            highest_number = std::max(highest_number, ack[2]);
        };
        while (seen < 60 && ::read(fds[0], ack, sizeof ack) == sizeof ack) {
            take();
            ++seen;
        }
        ::kill(pid, SIGKILL);
        while (::read(fds[0], ack, sizeof ack) == sizeof ack) take();
        ::close(fds[0]);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed on its own: " << st;

        SpoolStore reopened(dir_);
        ASSERT_TRUE(reopened.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = reopened.load(problems);
        EXPECT_TRUE(problems.empty()) << problems.front();
        std::map<int, int> found;
        for (Job* j : jobs) found[j->number] = j->queue_date;
        ASSERT_EQ(acked.size(), 4u);
        for (auto [n, version] : acked) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(found.count(n));
            EXPECT_GE(found[n], version);
        }
        EXPECT_GT(reopened.take_job_number(err), highest_number);
        release(jobs);
    }
}

// An action waits for its change to be durable; a change that cannot be
// made durable says so to its action and to its waiter.
TEST_F(SpoolStoreTest, ActionsRunOnceTheirChangeIsDurable) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> ran;   // (file present when it ran, durable)
    auto record = [&](int number) {
        return [&, number](bool ok) {
            std::lock_guard<std::mutex> g(mu);
            ran.emplace_back(::access(store.job_path(number).c_str(), F_OK) == 0, ok);
            cv.notify_all();
        };
    };
    Job* good = make_job(1, 1);
    Job* bad = make_job(2, 1);
    ::mkdir((store.job_path(2) + ".tmp").c_str(), 0700);   // its temporary file cannot be made
    SpoolStore::Ticket t1 = store.stage(*good, err);
    SpoolStore::Ticket t2 = store.stage(*bad, err);
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    store.when_durable(t1, record(1));
    store.when_durable(t2, record(2));
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ran.size() == 2; }));
    }
    EXPECT_EQ(ran[0], std::make_pair(1, true));
    EXPECT_EQ(ran[1], std::make_pair(0, false));
    std::string why;
    EXPECT_TRUE(store.wait(t1, why));
    store.when_durable(t1, record(1));   // settled already: at once
    EXPECT_EQ(ran.size(), 3u);
    SpoolStore::Ticket t3 = store.stage(*bad, err);
    EXPECT_FALSE(store.wait(t3, why));
    EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
    good->rel_ref("test");
    bad->rel_ref("test");
}

// Many jobs committed together, one of them refused by the disk: each
// ticket gets its own job's outcome and the others are all on disk.
TEST_F(SpoolStoreTest, ALargeGroupSettlesEachJobByItsOwnFile) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    constexpr int kJobs = 200, kRefused = 77;
    ::mkdir((store.job_path(kRefused) + ".tmp").c_str(), 0700);
    std::vector<Job*> jobs;
    std::vector<SpoolStore::Ticket> tickets;
    for (int n = 1; n <= kJobs; ++n) {
        jobs.push_back(make_job(n, 1));
        tickets.push_back(store.stage(*jobs.back(), err));
        ASSERT_NE(tickets.back(), 0u) << err;
    }
    for (int n = 1; n <= kJobs; ++n) {
        SCOPED_TRACE(n);
        std::string why;
        EXPECT_EQ(store.wait(tickets[n - 1], why), n != kRefused) << why;
        EXPECT_EQ(::access(store.job_path(n).c_str(), F_OK) == 0, n != kRefused);
    }
    for (Job* j : jobs) j->rel_ref("test");
}


// What a group's files rely on is in place first: no file of the group, new
// or removed, takes its place before the group's first action has returned.
TEST_F(SpoolStoreTest, NoFileOfAGroupTakesItsPlaceBeforeItsFirstAction) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    Job* kept = make_job(1, 1);
    Job* gone = make_job(2, 1);
    ASSERT_TRUE(store.save(*gone, err)) << err;
    std::vector<std::pair<bool, bool>> seen;   // (job 1 there, job 2 there) as each action ends
    store.before_each_group([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the files are written meanwhile
        seen.emplace_back(::access(store.job_path(1).c_str(), F_OK) == 0, ::access(store.job_path(2).c_str(), F_OK) == 0);
    });
    SpoolStore::Ticket t1 = store.stage(*kept, err);
    SpoolStore::Ticket t2 = store.stage_remove(2);
    ASSERT_TRUE(store.wait(t1, err)) << err;
    ASSERT_TRUE(store.wait(t2, err)) << err;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(false, true));
    EXPECT_EQ(::access(store.job_path(1).c_str(), F_OK), 0);
    EXPECT_EQ(::access(store.job_path(2).c_str(), F_OK), -1);
    kept->rel_ref("test");
    gone->rel_ref("test");
}

// A group that needs nothing first goes without it; the next that does waits for it again.
TEST_F(SpoolStoreTest, AGroupThatNeedsNoFirstActionGoesWithoutIt) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    std::atomic<bool> needed{false};
    std::atomic<int> ran{0};
    store.before_each_group([&] { ++ran; }, [&] { return needed.load(); });
    Job* job = make_job(1, 1);
    ASSERT_TRUE(store.save(*job, err)) << err;
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(::access(store.job_path(1).c_str(), F_OK), 0);
    needed = true;
    ASSERT_TRUE(store.save(*job, err)) << err;
    EXPECT_EQ(ran.load(), 1);
    job->rel_ref("test");
}

}  // namespace
