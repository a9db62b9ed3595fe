// The job query in process: its four answer modes, the requester and the ending integer, the hand-over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cm/RequestFixture.h"
#include "cm/TestCluster.h"
#include "cm/requests/QueryJobs.h"
#include "daemon/DaemonTestUtil.h"
#include "daemon/FdPassing.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "log/Printer.h"

namespace {

using request_test::Answer;
using request_test::encode_parms;
using request_test::identity_of;
using request_test::run;

// Enters a job of `user` and `group` with the given steps.
void enter(TestCluster& tc, const std::string& id, const std::vector<StepSpec>& steps, const char* user,
           const char* group = "physics") {
    cmJob* job = TestCluster::makeJob(id, steps, user, group);
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
}

StepSpec named(const char* name, int state = Step::IDLE) {
    StepSpec s;
    s.name = name;
    s.state = state;
    return s;
}

// A client's socket pair with the request `p` already sent on it: [0] is
// the negotiator's end, [1] the client's. With `small`, buffers of 4 KiB
// that a large answer fills.
void send_request(int pair[2], QueryParms& p, bool small = false) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (small) {
        int size = 4096;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::vector<uint8_t> req = encode_parms(p);
    ASSERT_EQ(::write(pair[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
}

// The query served on the negotiator's end `fd` as transaction `number`
// for bob: its status, and whether it left the descriptor to another.
struct Served {
    int status = -1;
    bool detached = false;
};
Served serve(int fd, int number) {
    FileDesc conn(fd);
    QxStream st(&conn);
    st.route_flag = number;
    PeerIdentity id = identity_of("bob");
    QueryJobs h(st, nullptr);
    h.argument = &id;
    h.do_command();
    return {h.status, conn.fd() < 0};
}

// A client that asks and then does not read: the answer, larger than the
// small buffers, waits in a write on a thread of its own until read_all().
class StalledClient {
public:
    // Sends `p`; the answer is seen to wait.
    void ask(QueryParms& p) {
        ASSERT_NO_FATAL_FAILURE(send_request(pair_, p, true));
        answering_ = std::thread([this] {
            serve(pair_[0], 31);
            answered_ = true;
        });
        ::usleep(300000);
        ASSERT_FALSE(answered_) << "the answer fits the socket: nothing is shown";
    }
    // The whole answer, once its thread has ended.
    std::vector<uint8_t> read_all() {
        std::vector<uint8_t> bytes;
        char buf[65536];
        for (ssize_t n; (n = ::read(pair_[1], buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        ::close(pair_[1]);
        answering_.join();
        return bytes;
    }
    ~StalledClient() {
        if (answering_.joinable()) read_all();
    }

private:
    int pair_[2] = {-1, -1};
    std::thread answering_;
    std::atomic<bool> answered_{false};
};

// Three jobs: bob's two-step job, carol's one-step job, bob's second job.
class QueryJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        request_test::set_admins({"root"});
        enter(tc, "m1.1", {named("a"), named("b")}, "bob");
        enter(tc, "m1.2", {named("a")}, "carol", "chemistry");
        enter(tc, "m1.3", {named("a"), named("b")}, "bob");
    }
    void TearDown() override { request_test::set_admins({}); }

    void query(QueryParms& p, Answer& a, const char* user = "bob", int number = 31) {
        PeerIdentity id = identity_of(user);
        run<QueryJobs>(encode_parms(p), number, user ? &id : nullptr, a);
    }

    TestCluster tc;
};

TEST_F(QueryJobsTest, ModesSelectJobsAndOnlyTheirSelectedSteps) {
    struct Case {
        const char* name;
        int flags;
        std::vector<const char*> jobs, steps, users, classes, groups, hosts;
        const char* shape;
    };
    const Case kCases[] = {
        {"all jobs", 0x1, {}, {}, {}, {}, {}, {}, "m1.1:0,1 m1.2:0 m1.3:0,1"},
        {"all wins over names", 0x1, {"m1.2"}, {}, {}, {}, {}, {}, "m1.1:0,1 m1.2:0 m1.3:0,1"},
        {"one job by name", 0x2, {"m1.3"}, {}, {}, {}, {}, {}, "m1.3:0,1"},
        {"a job named twice goes once", 0x2, {"m1.3", "m1.3"}, {}, {}, {}, {}, {}, "m1.3:0,1"},
        {"one step by name", 0x4, {}, {"m1.1.1"}, {}, {}, {}, {}, "m1.1:1"},
        {"job and step lists add up", 0x6, {"m1.2"}, {"m1.3.0"}, {}, {}, {}, {}, "m1.2:0 m1.3:0"},
        {"names win over the filter bits", 0x8, {"m1.2"}, {}, {"bob"}, {}, {}, {}, "m1.2:0"},
        {"unknown job", 0x2, {"m1.9"}, {}, {}, {}, {}, {}, ""},
        {"users", 0x8, {}, {}, {"bob"}, {}, {}, {}, "m1.1:0,1 m1.3:0,1"},
        {"groups", 0x10, {}, {}, {}, {}, {"chemistry"}, {}, "m1.2:0"},
        {"classes", 0x20, {}, {}, {}, {"small"}, {}, {}, "m1.1:0,1 m1.2:0 m1.3:0,1"},
        {"unknown class", 0x20, {}, {}, {}, {"huge"}, {}, {}, ""},
        {"hosts", 0x40, {}, {}, {}, {}, {}, {"m1"}, "m1.1:0,1 m1.2:0 m1.3:0,1"},
        {"hosts flag with an empty list", 0x40, {}, {}, {}, {}, {}, {}, ""},
        {"users and groups together", 0x18, {}, {}, {"carol"}, {}, {"physics"}, {}, ""},
        {"torrix steps only", 0x2000, {}, {}, {}, {}, {}, {}, ""},
        {"no filter at all", 0, {}, {}, {}, {}, {}, {}, "m1.1:0,1 m1.2:0 m1.3:0,1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QueryParms p;
        p.query_flags = c.flags;
        for (const char* n : c.jobs) p.jobs.insert(string(n));
        for (const char* n : c.steps) p.steps.insert(string(n));
        for (const char* n : c.users) p.users.insert(string(n));
        for (const char* n : c.classes) p.classes.insert(string(n));
        for (const char* n : c.groups) p.groups.insert(string(n));
        for (const char* n : c.hosts) p.hosts.insert(string(n));
        Answer a;
        query(p, a);
        EXPECT_EQ(a.shape(), c.shape);
        EXPECT_EQ(a.ending, 0);
    }
}

TEST_F(QueryJobsTest, EndingIntegerComesFromTheAuthenticatedUserNotTheRequest) {
    struct Case {
        const char* name;
        const char* connection_user;   // null: a connection without identity
        const char* claimed;
        int ending;
    };
    const Case kCases[] = {
        {"a user", "bob", "", 0},
        {"an administrator", "root", "", 1},
        {"a user claiming the administrator's name", "bob", "root", 0},
        {"an administrator claiming a user's name", "root", "bob", 1},
        {"no identity, no name", nullptr, "", 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QueryParms p;
        p.query_flags = 0x1;
        p.user_name = c.claimed;
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        query(p, a, c.connection_user);
        EXPECT_EQ(a.ending, c.ending);
        EXPECT_EQ(a.jobs().size(), 3u);
        if (*c.claimed && c.connection_user) {
            EXPECT_NE(cap.text().find(std::string("acting for the authenticated user ") + c.connection_user),
                      std::string::npos);
        }
        EXPECT_NE(cap.text().find(std::string("qxq: by ") + (c.connection_user ? c.connection_user : "") + " from"),
                  std::string::npos);
    }
}

TEST_F(QueryJobsTest, ANameClaimedOverAConnectionWithoutIdentityIsRefused) {
    QueryParms p;
    p.query_flags = 0x1;
    p.user_name = "root";
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    query(p, a, nullptr);
    EXPECT_TRUE(a.jobs().empty());
    EXPECT_EQ(a.ending, 2);
    EXPECT_NE(cap.text().find("Error found processing Query command\n"), std::string::npos);
}

TEST_F(QueryJobsTest, UnknownNamesAreLoggedAndOnlyTheEndingIntegerGoesOut) {
    QueryParms p;
    p.query_flags = 0x6;
    p.jobs.insert("m1.77");
    p.steps.insert("m1.1.9");
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    query(p, a);
    EXPECT_TRUE(a.objects.empty());
    EXPECT_EQ(a.ending, 0);
    EXPECT_NE(cap.text().find("Job m1.77 does not exist\n"), std::string::npos);
    EXPECT_NE(cap.text().find("Step m1.1.9 does not exist\n"), std::string::npos);
}

// dave's job carries an environment the job shares, one a step owns, its
// job command file and a user script: private to dave and the administrators.
TEST_F(QueryJobsTest, PrivateFieldsGoOnlyToTheOwnerAndAdministrators) {
    {
        cmJob* job = TestCluster::makeJob("m1.4", {named("a"), named("b")}, "dave");
        job->jcf_text = "#!/bin/sh\necho secret-script\n";
        Vector<string> env(0, 5);
        env.insert(string("API_TOKEN=secret-env"));
        job->environments.insert(env);
        UiLink<Step>* c = nullptr;
        Step* first = job->getFirstStep(c);
        Step* second = job->getNextStep(c);
        first->stepVars()->env_ref.bind(0, job->environment(0));
        Vector<string> own(0, 5);
        own.insert(string("STEP_TOKEN=secret-step"));
        second->stepVars()->env_ref.set_texts(own);
        second->user_script = "secret-user-script";
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        ASSERT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
    }
    struct Case {
        const char* name;
        const char* user;
        int flags;
        bool sees;
    };
    const Case kCases[] = {
        {"the owner, all jobs", "dave", 0x1, true},
        {"an administrator, all jobs", "root", 0x1, true},
        {"another user, all jobs", "bob", 0x1, false},
        {"the owner, by name", "dave", 0x2, true},
        {"an administrator, by name", "root", 0x2, true},
        {"another user, by name", "carol", 0x2, false},
        {"another user, filtered by owner", "bob", 0x8, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QueryParms p;
        p.query_flags = c.flags;
        p.jobs.insert("m1.4");
        p.users.insert("dave");
        Answer a;
        query(p, a, c.user);
        Job* j = nullptr;
        for (Job* k : a.jobs())
            if (k->id == "m1.4") j = k;
        ASSERT_NE(j, nullptr);
        // The layout stays: one environment, both steps, their references.
        ASSERT_EQ(j->environments.size(), 1);
        UiLink<Step>* cur = nullptr;
        Step* first = j->getFirstStep(cur);
        Step* second = j->getNextStep(cur);
        ASSERT_TRUE(first && second);
        ASSERT_NE(second->stepVars()->env_ref.texts(), nullptr);
        const Vector<string>* shared = first->stepVars()->env_ref.texts();
        ASSERT_NE(shared, nullptr);
        const Vector<string>& own = *second->stepVars()->env_ref.texts();
        EXPECT_EQ(j->jcf_text == "#!/bin/sh\necho secret-script\n", c.sees);
        EXPECT_EQ(j->jcf_text.empty(), !c.sees);
        EXPECT_EQ(j->environments[0].size(), c.sees ? 1 : 0);
        EXPECT_EQ(shared->size(), c.sees ? 1 : 0);
        EXPECT_EQ(own.size(), c.sees ? 1 : 0);
        if (c.sees) {
            EXPECT_EQ(own[0], "STEP_TOKEN=secret-step");
        }
        EXPECT_EQ(second->user_script.empty(), !c.sees);
        // What everybody may see is there for everybody.
        EXPECT_EQ(j->credential ? std::string(j->credential->uname.c_str()) : "", "dave");
        EXPECT_EQ(std::string(second->name.c_str()), "b");
    }
}

TEST_F(QueryJobsTest, TopDogsAreTheMarkedStepsWithTheirCount) {
    {
        QueryParms p;
        p.query_flags = 0x10000;
        Answer a;
        ScopedLogCapture cap(D_QUEUES, 0);
        query(p, a);
        EXPECT_TRUE(a.objects.empty());
        EXPECT_EQ(a.ending, 0);
        EXPECT_NE(cap.text().find("TD: QUERY_TOP_DOG: 0 top dogs were found.\n"), std::string::npos);
    }
    tc.step("m1.3.1")->top_dog = 1;
    for (int flags : {0x10000, 0x10008}) {
        SCOPED_TRACE(flags);
        QueryParms p;
        p.query_flags = flags;
        Answer a;
        ScopedLogCapture cap(D_QUEUES, 0);
        query(p, a);
        EXPECT_EQ(a.shape(), "m1.3:1");
        EXPECT_NE(cap.text().find("TD: QUERY_TOP_DOG: 1 top dogs were found.\n"), std::string::npos);
    }
    // All jobs wins over top dogs.
    QueryParms p;
    p.query_flags = 0x10001;
    Answer a;
    query(p, a);
    EXPECT_EQ(a.jobs().size(), 3u);
}

TEST_F(QueryJobsTest, TransactionNumberPicksTheArrivalLine) {
    for (int number : {31, 147}) {
        SCOPED_TRACE(number);
        QueryParms p;
        p.query_flags = 0x1;
        Answer a;
        ScopedLogCapture cap(D_QUEUES, 0);
        query(p, a, "bob", number);
        EXPECT_EQ(a.jobs().size(), 3u);
        const char* line = number == 147 ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n";
        EXPECT_NE(cap.text().find(line), std::string::npos);
    }
}

TEST_F(QueryJobsTest, OptionBitRefreshesTheClassLimitMark) {
    cmStep* s = tc.step("m1.1.0");
    ASSERT_NE(s->class_rec, nullptr);
    const int saved = s->class_rec->maxjobs;
    struct Case {
        const char* name;
        int maxjobs;
        int options;
        bool marked;
    };
    const Case kCases[] = {
        {"maxjobs 0 reached", 0, 0x1, true},
        {"unlimited", -1, 0x1, false},
        {"option off leaves the mark alone", 0, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->flags &= ~0x4000000;
        s->class_rec->maxjobs = c.maxjobs;
        QueryParms p;
        p.query_flags = 0x2;
        p.jobs.insert("m1.1");
        p.int5 = c.options;
        Answer a;
        query(p, a);
        EXPECT_EQ((s->flags & 0x4000000) != 0, c.marked);
        EXPECT_EQ((tc.step("m1.1.1")->flags & 0x4000000) != 0, c.marked);
    }
    s->class_rec->maxjobs = saved;
}

TEST_F(QueryJobsTest, OversizedSelectionListsKeepNothing) {
    QueryParms p;
    p.query_flags = 0x8;
    for (int i = 0; i <= QueryJobs::kMaxNames; ++i) p.users.insert(string("bob"));
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    query(p, a);
    EXPECT_NE(cap.text().find("error receiving QueryParms. Continuing...\n"), std::string::npos);
    // The defaults: no flag, so the filtered scan with no filter.
    EXPECT_EQ(a.jobs().size(), 3u);
}

// ---- the hand-over to the query helper --------------------------------------

// A client that asks for all jobs and stops reading fills its socket: the
// answering thread then waits in a write, and no step may stay locked
// meanwhile, or the dispatch cycle would wait on that client too.
TEST_F(QueryJobsTest, AClientThatStopsReadingHoldsNoStepLock) {
    for (int i = 4; i < 40; ++i) enter(tc, "m1." + std::to_string(i), {named("a"), named("b")}, "bob");
    QueryParms p;
    p.query_flags = 0x1;
    StalledClient client;
    ASSERT_NO_FATAL_FAILURE(client.ask(p));
    // Each step's write lock, as the cycle takes it; a step the stalled
    // answer holds would keep this waiting until the client reads.
    std::atomic<bool> locked_all{false};
    std::thread cycle([&] {
        for (int i = 1; i < 40; ++i)
            for (const char* n : {".0", ".1"}) {
                cmStep* st = tc.step("m1." + std::to_string(i) + n);
                if (st == nullptr) continue;
                Step::writeLock(st, "test", __LINE__);
                Step::unlock(st, "test", __LINE__);
            }
        locked_all = true;
    });
    for (int i = 0; i < 200 && !locked_all; ++i) ::usleep(10000);
    EXPECT_TRUE(locked_all) << "a step stayed locked while its answer waited for the client";
    client.read_all();
    cycle.join();
}

// One query of 40 jobs, answered to a client that does not read while the
// last job in the tree's order leaves and is let go.
void let_go_while_read(int flags, bool by_job, bool by_step) {
    TestCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 3600\n");
    cm& p = tc.process();
    for (int i = 1; i < 40; ++i) enter(tc, "m1." + std::to_string(i), {named("a"), named("b")}, "bob");
    // Last in the step tree's order; it waits in the inactive queue.
    enter(tc, "m1.99", {named("a", Step::COMPLETED), named("b", Step::COMPLETED)}, "bob");
    ASSERT_EQ(p.inactivequeue.count(), 1);
    QueryParms parms;
    parms.query_flags = flags;
    for (int i = 1; i < 40; ++i) {
        const std::string job = "m1." + std::to_string(i);
        if (by_job) parms.jobs.insert(string(job.c_str()));
        for (const char* step : {".0", ".1"})
            if (by_step) parms.steps.insert(string((job + step).c_str()));
    }
    if (by_job) parms.jobs.insert("m1.99");
    for (const char* step : {"m1.99.0", "m1.99.1"})
        if (by_step) parms.steps.insert(step);
    StalledClient client;
    ASSERT_NO_FATAL_FAILURE(client.ask(parms));
    // The job's time is up: its steps leave the tree, and the next cycle
    // lets the job go.
    InactiveQueue::fixed_now = 2000000000;
    {
        WriteGuard g(p.inactivequeue.timer_lock(), "test");
        p.inactivequeue.IntervalAction();
    }
    EXPECT_EQ(p.jobpath.count(), 39);
    p.Max_CM_cycle_delay = 0;
    p.postNegotiatorEvent();
    p.dispatchLoop(1);
    const std::vector<uint8_t> bytes = client.read_all();
    InactiveQueue::fixed_now = 0;
    // The answer's last references wait for the dispatch thread's next cycle.
    EXPECT_GT(p.laterReleases.waiting(), 0);
    p.postNegotiatorEvent();
    p.dispatchLoop(1);
    EXPECT_EQ(p.laterReleases.waiting(), 0);
    Answer a;
    request_test::read_answer(bytes, a);
    EXPECT_EQ(a.jobs().size(), 40u);
    EXPECT_NE(a.shape().find("m1.99:0,1"), std::string::npos) << a.shape();
}

// Regression: the answers held their steps but not their jobs, so a job
// that ended and was let go while a slow client read freed the job under
// the answer, which then encoded freed memory. All jobs, and jobs or steps
// asked for by name. The ended job is freed by the dispatch thread, not
// by the answer's.
TEST(QueryJobsWhileJobsEnd, AJobLetGoMeanwhileIsStillSentWhole) {
    struct Case {
        const char* name;
        int flags;
        bool by_job;
        bool by_step;
    };
    const Case kCases[] = {
        {"all jobs", 0x1, false, false},
        {"jobs by name", 0x2, true, false},
        {"steps by name", 0x4, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        let_go_while_read(c.flags, c.by_job, c.by_step);
    }
}

class HandOverTest : public QueryJobsTest {
protected:
    void SetUp() override {
        QueryJobsTest::SetUp();
        tc.process().qryhelper_enabled = true;
        path = tc.dir() + "/" + QueryJobs::kHelperSocket;
    }
    void TearDown() override {
        tc.process().qryhelper_enabled = false;
        QueryJobsTest::TearDown();
    }
    std::string path;
};

TEST_F(HandOverTest, HelperMissingMeansOneLineAndAnOrdinaryAnswer) {
    QueryParms p;
    p.query_flags = 0x3;
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    query(p, a);
    EXPECT_NE(cap.text().find("Cannot connect to query helper daemon at " + path + ". errno="), std::string::npos);
    EXPECT_EQ(a.jobs().size(), 3u);
    EXPECT_EQ(a.ending, 0);
}

// The refresh is recognised by its content, but only a daemon of this
// machine may send it: the same content from a user is handed over.
TEST_F(HandOverTest, OnlyTheHelpersOwnRefreshIsAnsweredHere) {
    enum Peer { kUser, kLocalDaemon, kRemoteDaemon };
    struct Case {
        const char* name;
        int flags;
        std::vector<const char*> users;
        Peer peer;
        bool handed_over;
    };
    const Case kCases[] = {
        {"the refresh from a local daemon", 0x1, {"qryhelper"}, kLocalDaemon, false},
        {"the refresh's content from a user", 0x1, {"qryhelper"}, kUser, true},
        {"the refresh's content from another machine's daemon", 0x1, {"qryhelper"}, kRemoteDaemon, true},
        {"other flags", 0x3, {"qryhelper"}, kLocalDaemon, true},
        {"a second user", 0x1, {"qryhelper", "bob"}, kLocalDaemon, true},
        {"another user", 0x1, {"bob"}, kLocalDaemon, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QueryParms p;
        p.query_flags = c.flags;
        for (const char* u : c.users) p.users.insert(string(u));
        PeerIdentity id = identity_of("bob");
        if (c.peer != kUser) {
            id.user = "root";
            id.uid = 0;   // a daemon's credential
        }
        if (c.peer == kLocalDaemon) {
            id.transport = PeerIdentity::Transport::Unix;
            id.address = "";
        }
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        run<QueryJobs>(encode_parms(p), 31, &id, a);
        EXPECT_EQ(cap.text().find("Cannot connect to query helper daemon") != std::string::npos, c.handed_over);
    }
}

TEST_F(HandOverTest, HelperThatClosesUnansweredLeavesTheClientClosedWithNothing) {
    std::string err;
    int lfd = net::listen_unix(path.c_str(), 1, err);
    ASSERT_GE(lfd, 0) << err;
    std::thread helper([lfd] {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c >= 0) ::close(c);
    });
    // A real client socket, so that the hand-over has a descriptor to detach.
    int pair[2];
    QueryParms p;
    p.query_flags = 0x3;
    ASSERT_NO_FATAL_FAILURE(send_request(pair, p));
    ScopedLogCapture cap(D_ALWAYS, 0);
    const Served served = serve(pair[0], 31);
    EXPECT_EQ(served.status, 0);
    EXPECT_TRUE(served.detached);   // the transaction does not close it
    helper.join();
    ::close(lfd);
    // With or without a credential service, the helper's silence ends the hand-over.
    EXPECT_TRUE(cap.text().find("QueryJobs: Cannot receive_ack from query helper daemon.") != std::string::npos ||
                cap.text().find("QueryJobs: Cannot send protocol to query helper daemon.") != std::string::npos)
        << cap.text();
    char buf[16];
    EXPECT_EQ(::read(pair[1], buf, sizeof buf), 0);   // closed, and nothing came
    ::close(pair[1]);
}

// A helper that takes the request, acknowledges, receives the client's
// descriptor and answers the client on it itself.
TEST_F(HandOverTest, HelperGetsTheRequestTheRequesterAndTheClientsDescriptor) {
    REQUIRE_MUNGE();
    DaemonSettings saved = *DaemonSettings::current();
    DaemonSettings with_munge = saved;
    with_munge.munge_socket = daemon_test::PrivateMunge::get().socket().c_str();
    DaemonSettings::install(with_munge);

    std::string err;
    int lfd = net::listen_unix(path.c_str(), 1, err);
    ASSERT_GE(lfd, 0) << err;
    struct Heard {
        int number = 0;
        std::string payload_user, request_user, machine;
        int flags = 0;
        bool eot = false;
    } heard;
    std::thread helper([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        FileDesc conn(c);
        QxStream s(&conn);
        s.decode();
        TransactionHeader h;
        QueryParms p;
        Element* e = &p;
        string machine;
        if (!h.route(s) || !Element::route_decode(s, e) || !s.route(machine) || !s.skiprecord()) return;
        MungeIdentity who;
        std::string why;
        if (MungeCredential::decode(daemon_test::PrivateMunge::get().socket().c_str(), h.credential.c_str(), who, why))
            heard.payload_user = who.payload;
        heard.number = h.number;
        heard.request_user = p.user_name.c_str();
        heard.flags = p.query_flags;
        heard.machine = machine.c_str();
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(1)) return;
        int client = -1;
        char data[2];
        if (FdPassing::receive(c, &client, data) != 0) return;
        s.decode();
        heard.eot = s.skiprecord() != 0;   // the negotiator's closing record
        const char reply[] = "from the helper";
        (void)::write(client, reply, sizeof reply);
        ::close(client);
    });
    int pair[2];
    QueryParms p;
    p.query_flags = 0x3;
    p.user_name = "root";   // claimed; the connection is bob's
    ASSERT_NO_FATAL_FAILURE(send_request(pair, p));
    EXPECT_TRUE(serve(pair[0], 147).detached);
    helper.join();
    ::close(lfd);
    DaemonSettings::install(saved);
    EXPECT_EQ(heard.number, 147);
    EXPECT_EQ(heard.payload_user, TransactionHeader::payload_for(147));
    EXPECT_EQ(heard.request_user, "bob") << "the helper acts for the authenticated requester";
    EXPECT_EQ(heard.flags, 0x3);
    EXPECT_TRUE(heard.eot);
    char buf[64] = {0};
    EXPECT_GT(::read(pair[1], buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "from the helper");
    ::close(pair[1]);
}

}  // namespace
