// The schedd's fair-share table: charges saved in the spool's groups, kept through failed groups, and never behind a job's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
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

// What a restart would find: the spool loaded, then the table from its file.
double saved_cpu(const std::string& dir, const std::string& name, int type) {
    SpoolStore spool(dir);
    std::string why;
    EXPECT_TRUE(spool.open(why)) << why;
    ScheddFairShare again(&spool);
    std::vector<std::string> problems;
    for (Job* j : spool.load(problems)) j->rel_ref("SpoolStore");
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_TRUE(again.load(why)) << why;
    return cpu_of(again.entries(), name, type);
}

Job* new_job(int number) {
    Job* j = Job::allocate();
    j->number = number;
    j->id = string::format("sched.%d", number);
    j->credential = new Credential;
    j->credential->uname = "alice";
    j->get_ref("test");
    return j;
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

// A charge rides in the spool's next group: a group that cannot be logged
// leaves it for the one after, and an order's table replaces the charges
// made before it but not those after it; an order that cannot be saved
// changes nothing. Every table is read back as a restart would.
TEST_F(ScheddFairShareTest, ChargesRideInTheNextGroup) {
    struct Case {
        const char* name;
        bool order;           // a reset between the two charges
        bool dir_missing;     // the group of the first charge (or the order) fails
        bool second;          // a second charge before the job's group
        double alice_after;   // on disk at the end
        double group_after;
    };
    const Case kCases[] = {
        {"two charges", false, false, true, 3.5, 3.5},
        {"the first group fails, the second takes both", false, true, true, 3.5, 3.5},
        {"a failed group's table rides with a job's group", false, true, false, 1.0, 1.0},
        {"a reset forgets the charge before it", true, false, true, 2.5, 2.5},
        {"a reset that fails forgets nothing", true, true, true, 3.5, 3.5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root_ + "/" + std::to_string(&c - kCases);
        std::string why;
        {
            SpoolStore spool(dir);
            ASSERT_TRUE(spool.open(why)) << why;
            ScheddFairShare fs(&spool);
            std::vector<std::string> problems;
            EXPECT_TRUE(spool.load(problems).empty());
            ASSERT_TRUE(fs.load(why)) << why;
            // No log can be made in a directory that has gone.
            if (c.dir_missing) {
                ASSERT_EQ(::rmdir(dir.c_str()), 0);
            }
            fs.charge("alice", "staff", 1.0, 100);
            EXPECT_EQ(cpu_of(fs.entries(), "alice", 0), 1.0);
            if (c.order) {
                EXPECT_EQ(fs.reset(why), !c.dir_missing) << why;
            } else {
                spool.wait_all();
            }
            if (c.dir_missing) {
                ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            }
            if (c.second) fs.charge("alice", "staff", 2.5, 200);
            EXPECT_EQ(cpu_of(fs.entries(), "alice", 0), c.alice_after);
            Job* j = new_job(1);
            ASSERT_TRUE(spool.save(*j, why)) << why;
            j->rel_ref("test");
        }
        EXPECT_EQ(saved_cpu(dir, "alice", 0), c.alice_after);
        EXPECT_EQ(saved_cpu(dir, "staff", 1), c.group_after);
        EXPECT_EQ(::access((dir + "/fairshare.tmp").c_str(), F_OK), -1);
    }
}

// The schedd's order of saves: a step's charge, then its end. A writer
// killed at any moment leaves no job's end on disk whose charge is not in
// the table a restart finds.
TEST_F(ScheddFairShareTest, NoJobEndIsOnDiskWithoutItsChargeAfterSigkill) {
    const std::string dir = root_ + "/spool";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        SpoolStore spool(dir);
        std::string e;
        if (!spool.open(e)) _exit(2);
        ScheddFairShare fs(&spool);
        Job* j = new_job(1);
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

    int on_disk = 0;
    {
        SpoolStore reopened(dir);
        std::string err;
        ASSERT_TRUE(reopened.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = reopened.load(problems);
        ASSERT_EQ(jobs.size(), 1u);
        on_disk = jobs[0]->queue_date;
        for (Job* j : jobs) j->rel_ref("SpoolStore");
    }
    EXPECT_GE(on_disk, ended);
    EXPECT_GE(saved_cpu(dir, "alice", 0), double(on_disk));
}

// Runs `t` against a negotiator whose answer is `answer`; what was sent.
std::vector<uint8_t> sent_with_answer(OutboundTransAction* t, int answer) {
    MemoryFileDesc reply;
    {
        QxStream w(&reply);
        w.encode();
        EXPECT_TRUE(w.route(answer) && w.endofrecord(1));
    }
    MemoryFileDesc io(reply.output());
    QxStream s(&io);
    t->stream = &s;
    t->do_command();
    EXPECT_EQ(t->status, 1);
    return io.output();
}

// Steps end faster than 153 is sent: a report still in the queue takes the
// charges made after it was queued, so no second one is made for them; once
// it is being sent, the next charge makes a new one.
TEST_F(ScheddFairShareTest, AnUnsentReportCarriesTheLaterCharges) {
    ScheddFairShare fs;
    fs.charge("alice", "staff", 1.0, 100);
    OutboundTransAction* first = fs.dataTransaction("s1");
    ASSERT_NE(first, nullptr);
    fs.charge("alice", "staff", 2.0, 101);
    EXPECT_EQ(fs.dataTransaction("s1"), nullptr);

    MemoryFileDesc sent(sent_with_answer(first, 300));   // the negotiator's interval: taken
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

// A negotiator without fair share answers 0: the step ends after that make
// no send of their own for a while, but its asking for everything does, and
// a table it takes again ends the pause.
TEST_F(ScheddFairShareTest, ARefusedTableWaitsUnlessAskedFor) {
    ScheddFairShare fs;
    fs.charge("alice", "staff", 1.0, 100);
    OutboundTransAction* first = fs.dataTransaction("s1");
    ASSERT_NE(first, nullptr);
    sent_with_answer(first, 0);
    delete first;

    fs.charge("alice", "staff", 1.0, 101);
    EXPECT_EQ(fs.dataTransaction("s1"), nullptr);
    OutboundTransAction* asked = fs.dataTransaction("s1", true);
    ASSERT_NE(asked, nullptr);
    sent_with_answer(asked, 300);
    delete asked;

    fs.charge("alice", "staff", 1.0, 102);
    OutboundTransAction* next = fs.dataTransaction("s1");
    EXPECT_NE(next, nullptr);
    delete next;
}

}  // namespace
