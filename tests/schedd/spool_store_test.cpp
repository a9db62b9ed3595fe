// The schedd's spool: round trip, damaged files and logs, job numbers, and no lost job after SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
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
        if (i == 0) s->zb_partition_id = "QX0101";   // what its start named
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
    EXPECT_EQ(first->zb_partition_id, "QX0101");
    EXPECT_EQ(first->stepVars()->initial_dir, "/home/alice");
    EXPECT_EQ(jobs[0]->stepList()->size(), 2);
    release(jobs);
}

TEST_F(SpoolStoreTest, DamagedFilesAreSetAsideAndTheRestLoads) {
    std::string err;
    {
        SpoolStore store(dir_);   // its close checkpoints the jobs into their files
        ASSERT_TRUE(store.open(err)) << err;
        Job* good = make_job(1, 1);
        ASSERT_TRUE(store.save(*good, err)) << err;
        Job* other = make_job(5, 1);
        ASSERT_TRUE(store.save(*other, err)) << err;
        other->rel_ref("test");
        good->rel_ref("test");
    }

    std::ifstream in(dir_ + "/job.1", std::ios::binary);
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

// The log cannot grow by the next record (a file size limit): the save
// fails with the reason, no piece of it stays, and the next save goes on.
TEST_F(SpoolStoreTest, FailedSaveKeepsThePreviousVersion) {
    std::string err;
    std::string failed;
    bool saved_after = false;
    {
        SpoolStore store(dir_);
        ASSERT_TRUE(store.open(err)) << err;
        Job* j = make_job(1, 1);
        ASSERT_TRUE(store.save(*j, err)) << err;
        struct rlimit old;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 4096;   // room for the first record and part of the second
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        j->queue_date = 2;
        j->schedd_host = std::string(5000, 'x').c_str();   // a record past the limit
        const bool saved = store.save(*j, failed);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        ::signal(SIGXFSZ, SIG_DFL);
        EXPECT_FALSE(saved);
        EXPECT_NE(failed.find("cannot write"), std::string::npos) << failed;
        Job* after = make_job(3, 3);
        saved_after = store.save(*after, err);
        EXPECT_TRUE(saved_after) << err;
        for (Job* x : {j, after}) x->rel_ref("test");
        EXPECT_EQ(SpoolStore::spooled_numbers(dir_), (std::set<int>{1, 3})) << "the failed record left nothing";
    }
    SpoolStore reopened(dir_);
    std::vector<std::string> problems;
    std::vector<Job*> jobs = reopened.load(problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->queue_date, 1);
    EXPECT_EQ(jobs[1]->number, 3);
    release(jobs);

    SpoolStore nowhere("");
    EXPECT_FALSE(nowhere.open(err));
    std::ofstream(root_ + "/plain") << "x";
    SpoolStore on_file(root_ + "/plain");
    EXPECT_FALSE(on_file.open(err));
}

// Writers are killed with SIGKILL while they rewrite their jobs over and
// over, one thread alone and four at once (their changes committed in
// groups), with the logs checkpointed now and then or every few records:
// every save reported done is there afterwards, at that version or a later
// one, a job whose removal was reported done stays gone, no file is
// damaged, and no job number handed out comes back.
TEST_F(SpoolStoreTest, NoAcknowledgedChangeIsLostToSigkill) {
    struct Case {
        const char* name;
        int threads;
        int64_t checkpoint_bytes;
    };
    const Case kCases[] = {{"one writer", 1, SpoolStore::kCheckpointBytes},
                           {"four writers in groups", 4, SpoolStore::kCheckpointBytes},
                           {"one writer, checkpoints every few records", 1, 2048},
                           {"four writers, checkpoints every few records", 4, 2048}};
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
            SpoolStore w(dir_, c.checkpoint_bytes);
            std::vector<std::string> none;
            w.load(none);
            std::vector<std::thread> writers;
            for (int k = 0; k < c.threads; ++k)
                writers.emplace_back([&, k] {
                    std::string e;
                    for (int version = 1;; ++version) {
                        // A job saved first and removed later: the removal is acknowledged with version -1.
                        const int passing = 100 + k;
                        if (version == 1 || version == 10) {
                            Job* j = make_job(passing, version);
                            if (version == 1 ? !w.save(*j, e) : !w.remove(passing, e)) _exit(2);
                            j->rel_ref("test");
                            int ack[3] = {passing, version == 1 ? 1 : -1, 0};
                            if (::write(fds[1], ack, sizeof ack) != sizeof ack) _exit(3);
                        }
                        for (int n = 1 + k; n <= 4; n += c.threads) {
                            Job* j = make_job(n, version);
                            if (!w.save(*j, e)) _exit(2);
                            int number = w.take_job_number(e);   // numbers taken are acknowledged too
                            int ack[3] = {n, version, number};
                            if (number < 0 || ::write(fds[1], ack, sizeof ack) != sizeof ack) _exit(3);
                        }
                    }
                });
            for (std::thread& t : writers) t.join();
            _exit(4);
        }
        ::close(fds[1]);
        std::map<int, int> acked;
        std::set<int> removed;
        int highest_number = 0;
        int ack[3];
        int seen = 0;
        auto take = [&] {
            if (ack[1] < 0) removed.insert(ack[0]);
            else if (ack[0] < 100) acked[ack[0]] = std::max(acked[ack[0]], ack[1]);
            highest_number = std::max(highest_number, ack[2]);
        };
        while (seen < 100 && ::read(fds[0], ack, sizeof ack) == sizeof ack) {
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
        EXPECT_FALSE(removed.empty());
        for (int n : removed) EXPECT_FALSE(found.count(n)) << "job " << n << " came back";
        EXPECT_GT(reopened.take_job_number(err), highest_number);
        release(jobs);
    }
}

// An action waits for its change to be durable; a change that cannot be
// made durable (its history record has nowhere to go) says so to its
// action and to its waiter.
TEST_F(SpoolStoreTest, ActionsRunOnceTheirChangeIsDurable) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<bool, bool>> ran;   // (spooled when it ran, durable)
    auto record = [&](int number) {
        return [&, number](bool ok) {
            std::lock_guard<std::mutex> g(mu);
            ran.emplace_back(SpoolStore::spooled_numbers(dir_).count(number) == 1, ok);
            cv.notify_all();
        };
    };
    Job* good = make_job(1, 1);
    Job* bad = make_job(2, 1);
    SpoolStore::Ticket t1 = store.stage(*good, err);
    SpoolStore::Ticket t2 = store.stage(*bad, err, "a record");
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    store.when_durable(t1, record(1));
    store.when_durable(t2, record(2));
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ran.size() == 2; }));
    }
    EXPECT_EQ(ran[0], std::make_pair(true, true));
    EXPECT_EQ(ran[1], std::make_pair(false, false));
    std::string why;
    EXPECT_TRUE(store.wait(t1, why));
    store.when_durable(t1, record(1));   // settled already: at once
    EXPECT_EQ(ran.size(), 3u);
    SpoolStore::Ticket t3 = store.stage(*bad, err, "a record");
    EXPECT_FALSE(store.wait(t3, why));
    EXPECT_NE(why.find("no history file"), std::string::npos) << why;
    good->rel_ref("test");
    bad->rel_ref("test");
}

// Many jobs committed together, one of them refused: each ticket gets its
// own job's outcome and the others are all spooled.
TEST_F(SpoolStoreTest, ALargeGroupSettlesEachJobByItsOwn) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    constexpr int kJobs = 200, kRefused = 77;
    std::vector<Job*> jobs;
    std::vector<SpoolStore::Ticket> tickets;
    for (int n = 1; n <= kJobs; ++n) {
        jobs.push_back(make_job(n, 1));
        tickets.push_back(store.stage(*jobs.back(), err, n == kRefused ? "a record" : ""));
        ASSERT_NE(tickets.back(), 0u) << err;
    }
    for (int n = 1; n <= kJobs; ++n) {
        SCOPED_TRACE(n);
        std::string why;
        EXPECT_EQ(store.wait(tickets[n - 1], why), n != kRefused) << why;
    }
    const std::set<int> spooled = SpoolStore::spooled_numbers(dir_);
    EXPECT_EQ(spooled.size(), size_t{kJobs - 1});
    EXPECT_EQ(spooled.count(kRefused), 0u);
    for (Job* j : jobs) j->rel_ref("test");
}

// What a group relies on is in place first: none of its changes, new or
// removed, is spooled before the group's first action has returned.
TEST_F(SpoolStoreTest, NoChangeOfAGroupTakesItsPlaceBeforeItsFirstAction) {
    SpoolStore store(dir_);
    std::string err;
    ASSERT_TRUE(store.open(err)) << err;
    Job* kept = make_job(1, 1);
    Job* gone = make_job(2, 1);
    ASSERT_TRUE(store.save(*gone, err)) << err;
    std::vector<std::set<int>> seen;   // the jobs spooled as each action ends
    store.before_each_group([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        seen.push_back(SpoolStore::spooled_numbers(dir_));
    });
    SpoolStore::Ticket t1 = store.stage(*kept, err);
    SpoolStore::Ticket t2 = store.stage_remove(2);
    ASSERT_TRUE(store.wait(t1, err)) << err;
    ASSERT_TRUE(store.wait(t2, err)) << err;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::set<int>{2});
    EXPECT_EQ(SpoolStore::spooled_numbers(dir_), std::set<int>{1});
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
    needed = true;
    ASSERT_TRUE(store.save(*job, err)) << err;
    EXPECT_EQ(ran.load(), 1);
    job->rel_ref("test");
}

// The log after a crash: a record cut off in its middle, or one whose bytes
// were not all written, is cut away; the whole records before it are
// replayed over the job files (a removal too), checkpointed into them, and
// the logs are gone.
TEST_F(SpoolStoreTest, ReplayTakesTheWholeRecordsAndCutsATornTail) {
    struct Case {
        const char* name;
        bool torn;   // a last record of which only a part is there
    };
    const Case kCases[] = {{"clean", false}, {"torn last record", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        std::string err;
        {
            SpoolStore store(dir_);
            ASSERT_TRUE(store.open(err)) << err;
            for (int n : {1, 2, 3}) {
                Job* j = make_job(n, 1);
                ASSERT_TRUE(store.save(*j, err)) << err;
                j->rel_ref("test");
            }
        }   // closed: the three are in their files
        ASSERT_EQ(::access((dir_ + "/job.2").c_str(), F_OK), 0);
        // A second life that is killed: its log is all that has its changes.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SpoolStore w(dir_);
            std::vector<std::string> none;
            w.load(none);
            std::string e;
            Job* j = make_job(1, 2);
            Job* k = make_job(4, 2);
            if (!w.save(*j, e) || !w.remove(2, e) || !w.save(*k, e)) _exit(2);
            ::kill(::getpid(), SIGKILL);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        std::string log;
        for (const char* name : {"log.1", "log.2", "log.3"})
            if (::access((dir_ + "/" + name).c_str(), F_OK) == 0) {
                std::ifstream in(dir_ + "/" + name, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (!bytes.empty()) log = dir_ + "/" + name;
            }
        ASSERT_FALSE(log.empty()) << "the killed store's log";
        if (c.torn) {
            std::ifstream in(log, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(log, std::ios::binary | std::ios::app) << bytes.substr(0, bytes.size() / 2);
        }

        SpoolStore reopened(dir_);
        ASSERT_TRUE(reopened.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = reopened.load(problems);
        EXPECT_TRUE(problems.empty()) << problems.front();
        std::map<int, int> found;
        for (Job* j : jobs) found[j->number] = j->queue_date;
        EXPECT_EQ(found, (std::map<int, int>{{1, 2}, {3, 1}, {4, 2}}));
        EXPECT_NE(::access(log.c_str(), F_OK), 0) << "a replayed log is checkpointed and goes";
        EXPECT_NE(::access((dir_ + "/job.2").c_str(), F_OK), 0) << "the logged removal is in the files";
        EXPECT_EQ(::access((dir_ + "/job.4").c_str(), F_OK), 0);
        release(jobs);
        SpoolStore again(dir_);
        jobs = again.load(problems);
        EXPECT_EQ(jobs.size(), 3u);
        release(jobs);
    }
}

// A distributed copy's maps ride in its record: they come back with the
// job from the log of a killed store and from the files of a closed one; a
// version staged without them drops them, and a removed job leaves none.
TEST_F(SpoolStoreTest, AJobsMapsComeBackWithIt) {
    const JobMaps maps{std::string("job\0map", 7), std::string("cred\0\1map", 9)};
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "replayed from the log of a killed store" : "from the files of a closed store");
        std::system(("rm -rf '" + dir_ + "'").c_str());
        const auto write = [&] {
            SpoolStore w(dir_);
            std::string e;
            if (!w.open(e)) return false;
            std::vector<std::string> none;
            w.load(none);
            bool ok = true;
            for (int n : {1, 2, 3}) {
                Job* j = make_job(n, 1);
                ok = ok && w.wait(w.stage(*j, e, {}, &maps), e);
                j->rel_ref("test");
            }
            Job* plain = make_job(2, 2);
            ok = ok && w.wait(w.stage(*plain, e), e) && w.remove(3, e);
            plain->rel_ref("test");
            return ok;
        };
        if (killed) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (!write()) _exit(2);
                ::kill(::getpid(), SIGKILL);
            }
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(st)) << st;
        } else {
            ASSERT_TRUE(write());
        }
        for (int life = 0; life < 2; ++life) {   // the second reads the checkpoint the first made
            SpoolStore reopened(dir_);
            std::string err;
            ASSERT_TRUE(reopened.open(err)) << err;
            std::vector<std::string> problems;
            std::vector<Job*> jobs = reopened.load(problems);
            EXPECT_TRUE(problems.empty()) << problems.front();
            EXPECT_EQ(jobs.size(), 2u);
            std::map<int, JobMaps> got = reopened.take_job_maps();
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got.count(1), 1u);
            EXPECT_EQ(got[1].job_map, maps.job_map);
            EXPECT_EQ(got[1].credential_map, maps.credential_map);
            EXPECT_TRUE(reopened.take_job_maps().empty()) << "handed out once";
            release(jobs);
        }
    }
}

}  // namespace
