// The user request framework: the collectors, the step walk, widening to whole jobs, routing and rights.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cm/RequestFixture.h"
#include "cm/TestCluster.h"
#include "cm/requests/UserCommand.h"
#include "log/Printer.h"

namespace {

using request_test::Answer;
using request_test::identity_of;

void enter(TestCluster& tc, const std::string& id, int steps, const char* user) {
    std::vector<StepSpec> specs(static_cast<size_t>(steps));
    cmJob* job = TestCluster::makeJob(id, specs, user);
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
}

// A request that records the framework's calls and refuses the steps named
// in `refuse`.
class Recorder : public UserCommand {
public:
    Recorder(QxStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override {}
    // Returns 1 to accept and 0 to refuse. The call is recorded and job_found set before the
    // refusal is looked up, so a refused step leaves its "check" entry too.
    int check_step(cmStep* s) override {
        job_found = 1;
        calls.push_back(std::string("check ") + s->id.c_str());
        return refuse.count(s->id.c_str()) ? 0 : 1;
    }
    void process_step(cmStep* s) override { calls.push_back(std::string("process ") + s->id.c_str()); }

    // Holds full step ids such as "m1.1.0". Tests change it between collecting and walking to make
    // the two checks disagree.
    std::set<std::string> refuse;
    std::vector<std::string> calls;
};

// Keeps list order and duplicates, so a comparison with the result tests both.
std::vector<std::string> ids(StepRefList& list) {
    std::vector<std::string> v;
    for (int i = 0; i < list.size(); ++i) v.push_back(list[i]->id.c_str());
    return v;
}

// Six steps stand ready: bob's m1.1.0, m1.1.1 and m1.3.0 to m1.3.2, and carol's m1.2.0. The
// administrators are set outside the fixture object, which is why TearDown has to empty them.
class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        request_test::set_admins({"root"});
        enter(tc, "m1.1", 2, "bob");
        enter(tc, "m1.2", 1, "carol");
        enter(tc, "m1.3", 3, "bob");
    }
    void TearDown() override { request_test::set_admins({}); }

    TestCluster tc;
    MemoryFileDesc conn;
    // Declared after conn and before r, because members are built in this order and each of the
    // three takes the one before it.
    QxStream stream{&conn};
    Recorder r{stream, nullptr};
};

TEST_F(FrameworkTest, CollectorsConsultTheRequestAndKeepDuplicates) {
    struct Case {
        const char* name;
        // A member pointer lets one table drive all four collectors; the loop compares it again to
        // find the list that collector reads.
        void (UserCommand::*collect)(StepRefList*);
        std::vector<const char*> names;
        std::vector<const char*> refuse;
        std::vector<std::string> collected;
        const char* line;   // logged, or null
    };
    const Case kCases[] = {
        {"jobs, one named twice", &UserCommand::scan_cmdjoblist, {"m1.2", "m1.1", "m1.2"}, {},
         {"m1.2.0", "m1.1.0", "m1.1.1", "m1.2.0"}, nullptr},
        {"a job that does not exist", &UserCommand::scan_cmdjoblist, {"m1.9", "m1.2"}, {}, {"m1.2.0"},
         "Job m1.9 does not exist\n"},
        {"no jobs", &UserCommand::scan_cmdjoblist, {}, {}, {}, "No jobs in the joblist\n"},
        {"steps, one refused", &UserCommand::scan_cmdsteplist, {"m1.3.2", "m1.1.0", "m1.3.0"}, {"m1.1.0"},
         {"m1.3.2", "m1.3.0"}, nullptr},
        {"a step that does not exist", &UserCommand::scan_cmdsteplist, {"m1.3.7"}, {}, {}, "Step m1.3.7 does not exist\n"},
        {"users, once per name", &UserCommand::scan_userlist, {"carol", "carol"}, {}, {"m1.2.0", "m1.2.0"}, nullptr},
        {"no users", &UserCommand::scan_userlist, {}, {}, {}, "No users in the userlist\n"},
        {"hosts: the schedd machine's steps", &UserCommand::scan_hostlist, {"nosuch", "m1"}, {"m1.3.1"},
         {"m1.1.0", "m1.1.1", "m1.2.0", "m1.3.0", "m1.3.2"}, nullptr},
        {"hosts after an empty name are not read", &UserCommand::scan_hostlist, {"m2", "", "m1"}, {}, {}, nullptr},
        {"first host empty", &UserCommand::scan_hostlist, {"", "m1"}, {}, {}, "No hosts in the hostlist\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // One recorder serves all rows, so refusals and names of the row before must go first.
        // Otherwise the second row would still ask for m1.1.
        r.refuse.clear();
        for (const char* x : c.refuse) r.refuse.insert(x);
        Vector<string>* target = c.collect == &UserCommand::scan_cmdjoblist    ? &r.job_list
                                 : c.collect == &UserCommand::scan_cmdsteplist ? &r.step_list
                                 : c.collect == &UserCommand::scan_userlist    ? &r.user_list
                                                                               : &r.host_list;
        target->clear();
        for (const char* n : c.names) target->insert(string(n));
        StepRefList list;
        ScopedLogCapture cap(D_ALWAYS, 0);
        (r.*c.collect)(&list);
        std::vector<std::string> got = ids(list);
        // Only the host rows are sorted, as their expected ids are written in sorted order. The
        // other collectors must follow the request: m1.2, m1.1, m1.2 gives m1.2.0, m1.1.0, m1.1.1,
        // m1.2.0.
        if (c.collect == &UserCommand::scan_hostlist) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.collected);
        if (c.line) {
            EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
        }
        // Each list entry holds a reference of its own, duplicates included: the first row gives
        // back 4 for 3 different steps.
        EXPECT_EQ(r.release_refs(&list), static_cast<int>(c.collected.size()));
    }
}

TEST_F(FrameworkTest, StepWalkChecksAgainAndProcessesWhatItAccepts) {
    r.job_list.insert("m1.1");
    r.job_list.insert("m1.1");
    StepRefList list;
    r.scan_cmdjoblist(&list);
    // Drops the checks recorded while collecting, leaving only those of the walk to compare.
    r.calls.clear();
    // Set after the collection, so both entries of m1.1.1 are already in the list and only the
    // walk's own check can keep them from process_step.
    r.refuse = {"m1.1.1"};
    {
        UpdateQueuesGuard q("FrameworkTest");
        r.process_step_list(&list);
    }
    // The job was named twice, so its steps are visited twice. A refusal shows as a check without
    // a process, and the walk goes on after it.
    const std::vector<std::string> want = {"check m1.1.0", "process m1.1.0", "check m1.1.1",
                                           "check m1.1.0", "process m1.1.0", "check m1.1.1"};
    EXPECT_EQ(r.calls, want);
}

TEST_F(FrameworkTest, CoscheduledStepsGoAllOrNone) {
    for (const char* id : {"m1.3.0", "m1.3.1", "m1.3.2"}) tc.step(id)->stepVars()->flags |= SV_COSCHEDULE;
    struct Case {
        const char* name;
        std::vector<const char*> named;
        std::vector<const char*> refuse;
        std::vector<std::string> widened;
    };
    // A widened job takes the place of its first listed step, with its steps in number order:
    // m1.3.2, m1.1.0, m1.3.0 becomes m1.3.0, m1.3.1, m1.3.2, m1.1.0. In the third row m1.3.0 is
    // itself accepted but still goes, because its sibling m1.3.2 is refused.
    const Case kCases[] = {
        {"one coscheduled step brings its job", {"m1.3.1"}, {}, {"m1.3.0", "m1.3.1", "m1.3.2"}},
        {"the job is taken once", {"m1.3.2", "m1.1.0", "m1.3.0"}, {}, {"m1.3.0", "m1.3.1", "m1.3.2", "m1.1.0"}},
        {"a refused sibling drops the whole job", {"m1.1.1", "m1.3.0"}, {"m1.3.2"}, {"m1.1.1"}},
        {"no coscheduled step: unchanged", {"m1.2.0", "m1.1.0"}, {}, {"m1.2.0", "m1.1.0"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The collection refuses nothing; the widening then refuses c.refuse.
        r.refuse.clear();
        r.step_list.clear();
        for (const char* n : c.named) r.step_list.insert(string(n));
        StepRefList list;
        r.scan_cmdsteplist(&list);
        for (const char* x : c.refuse) r.refuse.insert(x);
        {
            UpdateQueuesGuard q("FrameworkTest");
            r.check_for_coschedule_steps(&list);
        }
        EXPECT_EQ(ids(list), c.widened);
        r.release_refs(&list);
    }
}

TEST_F(FrameworkTest, JobsGoOutOnceWithTheirListedStepsAndTheListIsEmptiedAfter) {
    r.step_list.insert("m1.3.2");
    r.step_list.insert("m1.1.0");
    r.step_list.insert("m1.3.0");
    StepRefList list;
    r.scan_cmdsteplist(&list);
    stream.encode();
    EXPECT_TRUE(r.route_joblist(&list));
    EXPECT_EQ(r.selected_steps.size(), 0);
    r.send_ending_integer();
    Answer a;
    request_test::read_answer(conn.output(), a);
    // Steps are grouped under their job, jobs in the order first listed and steps by number: the
    // list m1.3.2, m1.1.0, m1.3.0 goes out as m1.3 with 0 and 2, then m1.1 with 0.
    EXPECT_EQ(a.shape(), "m1.3:0,2 m1.1:0");
    EXPECT_EQ(a.ending, 2);   // the recorder names nobody
    r.release_refs(&list);
}

// A descriptor whose writes always fail.
class BrokenDesc : public MemoryFileDesc {
public:
    int write(const void*, unsigned) override { return -1; }
};

TEST_F(FrameworkTest, FailedSendsAreReportedAndLeaveNothingSelected) {
    BrokenDesc broken;
    QxStream s(&broken, 64, 64);
    // A recorder of its own, since the fixture's is tied to a stream whose writes succeed.
    Recorder w(s, nullptr);
    w.job_list.insert("m1.3");
    StepRefList list;
    w.scan_cmdjoblist(&list);
    s.encode();
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_FALSE(w.route_joblist(&list));
    EXPECT_EQ(w.selected_steps.size(), 0);
    EXPECT_NE(cap.text().find("Cannot send job m1.3\n"), std::string::npos);
    // Ending the answer after a failed send must report the failure as well, in the return value
    // and in status.
    EXPECT_EQ(w.answer(0), 0);
    EXPECT_EQ(w.status, 0);
    w.release_refs(&list);
}

TEST_F(FrameworkTest, RequesterIsTheConnectionsUserAndRightsFollowIt) {
    struct Case {
        const char* name;
        const char* connection_user;   // null: no identity
        const char* claimed;
        const char* requester;
        bool admin;
        int rights_on_bobs_step;
    };
    // Rights are 0 for a stranger, 1 for the owner and 2 for an administrator. The claimed name
    // changes nothing: carol claiming bob stays carol with 0, and "root" claimed without an
    // identity leaves the requester empty.
    const Case kCases[] = {
        {"the owner", "bob", "", "bob", false, 1},
        {"another user", "carol", "", "carol", false, 0},
        {"another user claiming the owner", "carol", "bob", "carol", false, 0},
        {"an administrator", "root", "carol", "root", true, 2},
        {"nobody", nullptr, "root", "", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerIdentity id = identity_of(c.connection_user);
        r.argument = c.connection_user ? &id : nullptr;
        // Comes before the permission check, which reads the user_name this call is expected to
        // settle.
        EXPECT_EQ(r.identify_requester(c.claimed), c.requester);
        EXPECT_EQ(r.requester_is_administrator(), c.admin);
        EXPECT_EQ(UserCommand::check_permission(r.user_name.c_str(), tc.step("m1.1.0")), c.rights_on_bobs_step);
        // `id` ends with this iteration while the recorder lives on, so the pointer to it is taken
        // back.
        r.argument = nullptr;
    }
}

}  // namespace
