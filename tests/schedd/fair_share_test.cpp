// The schedd's fair-share table: charges saved in groups, kept through failed writes, and never behind a job's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "job/cluster/FairShareData.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "schedd/ScheddFairShare.h"
#include "schedd/SpoolStore.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "support/TempDir.h"

namespace {

const bool kRegistered = (register_model_allocators(), true);

double cpu_of(const std::vector<ScheddFairShare::Entry>& entries, const std::string& name, int type) {
    for (const ScheddFairShare::Entry& e : entries)
        if (e.name == name && e.type == type) return e.cpu;
    return -1;
}

// What a restart would find in the file.
double saved_cpu(const std::string& path, const std::string& name, int type) {
    ScheddFairShare again(path);
    std::string why;
    EXPECT_TRUE(again.load(why)) << why;
    return cpu_of(again.entries(), name, type);
}

class ScheddFairShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        ASSERT_FALSE(root_.empty());
    }

    const qxtest::TempDir scratch_{"fairshare"};
    const std::string root_ = scratch_.dir();
};

// A charge is only queued until a flush; a flush that cannot write keeps
// every charge for the next one, and an order's table replaces the charges
// queued before it but not those after it.
TEST_F(ScheddFairShareTest, ChargesReachTheFileWithTheNextFlush) {
    struct Case {
        const char* name;
        bool order;            // a reset between the two charges
        bool dir_missing;      // the first write fails
        double alice_after;    // on disk at the end
        double group_after;
    };
    const Case kCases[] = {
        {"two charges, one flush", false, false, 3.5, 3.5},
        {"the first write fails, the second takes both", false, true, 3.5, 3.5},
        {"a reset forgets the charge before it", true, false, 2.5, 2.5},
        {"a reset that fails forgets nothing", true, true, 3.5, 3.5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root_ + "/" + std::to_string(&c - kCases);
        if (!c.dir_missing) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        }
        const std::string path = dir + "/fairshare";
        ScheddFairShare fs(path);
        std::string why;
        ASSERT_TRUE(fs.load(why)) << why;
        EXPECT_FALSE(fs.has_unsaved());
        fs.charge("alice", "staff", 1.0, 100);
        EXPECT_TRUE(fs.has_unsaved());
        EXPECT_EQ(::access(path.c_str(), F_OK), -1);   // queued, not written
        EXPECT_EQ(cpu_of(fs.entries(), "alice", 0), 1.0);
        if (c.order) {
            EXPECT_EQ(fs.reset(why), !c.dir_missing) << why;
        } else if (c.dir_missing) {
            EXPECT_FALSE(fs.flush(why));
            EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
            EXPECT_TRUE(fs.has_unsaved());   // still queued for the next flush
        }
        fs.charge("alice", "staff", 2.5, 200);
        if (c.dir_missing) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        }
        EXPECT_EQ(cpu_of(fs.entries(), "alice", 0), c.alice_after);
        ASSERT_TRUE(fs.flush(why)) << why;
        EXPECT_FALSE(fs.has_unsaved());
        EXPECT_EQ(saved_cpu(path, "alice", 0), c.alice_after);
        EXPECT_EQ(saved_cpu(path, "staff", 1), c.group_after);
        EXPECT_EQ(::access((path + ".tmp").c_str(), F_OK), -1);
    }
}

// The schedd's order of saves: every group of job files is preceded by a
// flush. A writer killed at any moment leaves no job's end on disk whose
// charge is not in the fair-share file too.
TEST_F(ScheddFairShareTest, NoJobEndIsOnDiskWithoutItsChargeAfterSigkill) {
    const std::string dir = root_ + "/spool";
    const std::string path = dir + "/fairshare";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        SpoolStore spool(dir);
        std::string e;
        if (!spool.open(e)) _exit(2);
        ScheddFairShare fs(path);
        spool.before_each_group(
            [&fs] {
                std::string why;
                fs.flush(why);
            },
            [&fs] { return fs.has_unsaved(); });
        Job* j = Job::allocate();
        j->number = 1;
        j->id = "sched.1";
        j->credential = new Credential;
        j->credential->uname = "alice";
        j->get_ref("test");
        // Each round ends one more step: one CPU second, then the job's count of ended steps.
        for (int ended = 1;; ++ended) {
            fs.charge("alice", "staff", 1.0, ended);
            j->queue_date = ended;
            if (!spool.save(*j, e)) _exit(3);
            if (::write(fds[1], &ended, sizeof ended) != sizeof ended) _exit(4);
        }
    }
    ::close(fds[1]);
    int ended = 0, acked = 0;
    while (acked < 40 && ::read(fds[0], &ended, sizeof ended) == sizeof ended) ++acked;
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed on its own: " << st;

    SpoolStore reopened(dir);
    std::string err;
    ASSERT_TRUE(reopened.open(err)) << err;
    std::vector<std::string> problems;
    std::vector<Job*> jobs = reopened.load(problems);
    ASSERT_EQ(jobs.size(), 1u);
    const int on_disk = jobs[0]->queue_date;
    EXPECT_GE(on_disk, ended);
    EXPECT_GE(saved_cpu(path, "alice", 0), double(on_disk));
    for (Job* j : jobs) j->rel_ref("SpoolStore");
}

// Steps end faster than 153 is sent: a report still in the queue takes the
// charges made after it was queued, so no second one is made for them; once
// it is being sent, the next charge makes a new one.
TEST_F(ScheddFairShareTest, AnUnsentReportCarriesTheLaterCharges) {
    ScheddFairShare fs(root_ + "/fairshare");
    fs.charge("alice", "staff", 1.0, 100);
    OutboundTransAction* first = fs.dataTransaction("s1");
    ASSERT_NE(first, nullptr);
    fs.charge("alice", "staff", 2.0, 101);
    EXPECT_EQ(fs.dataTransaction("s1"), nullptr);

    // The negotiator's answer, 0, waits on the stream.
    MemoryFileDesc answer;
    {
        QxStream w(&answer);
        w.encode();
        int zero = 0;
        ASSERT_TRUE(w.route(zero) && w.endofrecord(1));
    }
    MemoryFileDesc io(answer.output());
    QxStream s(&io);
    first->stream = &s;
    first->do_command();
    EXPECT_EQ(first->status, 1);

    MemoryFileDesc sent(io.output());
    QxStream r(&sent);
    r.decode();
    string name;
    int count = 0;
    ASSERT_TRUE(r.route(name) && r.route(count));
    EXPECT_STREQ(name.c_str(), "ScheddFairShare::s1");
    std::vector<double> cpu;
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r, e));
        auto* d = dynamic_cast<FairShareData*>(e);
        ASSERT_NE(d, nullptr);
        cpu.push_back(d->cpu_share);
        Element::dispose(e);
    }
    EXPECT_EQ(cpu, (std::vector<double>{3.0, 3.0}));   // the group, then the user
    delete first;

    fs.charge("alice", "staff", 1.0, 102);
    OutboundTransAction* next = fs.dataTransaction("s1");
    EXPECT_NE(next, nullptr);
    delete next;
}

}  // namespace
