// The query interface without a daemon: selections, reading an answer, the values of returned objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "job/machine/QxMachine.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

// Runs the query interface within one process: job objects are encoded into memory the way a
// daemon would send them, then read back and inspected. answer() and two_step_job() make the
// input; readAnswer() turns the bytes into objects, nextObj() hands them out one by one, and
// qx_get_data() reads single values from them. The model allocators are registered once, before
// the first test, and ApiProcess is destroyed after the last one. The tests of refused requests
// need no answer at all.
class QueryData : public ::testing::Test {
protected:
    // The last argument of setenv overwrites a value inherited from the caller's environment.
    // Without that, a real configuration on the test machine could change the QX_QUERY_NO_CONFIG
    // result expected further down.
    static void SetUpTestSuite() {
        ::setenv("QUORX_CONFIG", "/nonexistent/Quorx.cfg", 1);
        register_model_allocators();
    }
    static void TearDownTestSuite() { ApiProcess::destroy(); }
};

// An answer as the central manager writes it: the objects, then the ending integer.
std::vector<uint8_t> answer(const std::vector<Element*>& objects, int ending, bool cut = false) {
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    for (Element* e : objects) EXPECT_TRUE(Element::route_encode(s, e));
    if (!cut) {
        // The ending integer travels as an Element of its own behind the last object. It is
        // allocated here, so it is also deallocated here; the objects stay with the caller.
        Element* end = Element::allocate_int(ending);
        EXPECT_TRUE(Element::route_encode(s, end));
        end->deallocate();
    }
    EXPECT_TRUE(s.endofrecord(1));
    std::vector<uint8_t> bytes = out.output();
    // Besides the absent ending integer, the record itself now stops three bytes early. The
    // subtraction is unsigned, so a cut answer needs at least three bytes; the one case that cuts
    // passes a job.
    if (cut) bytes.resize(bytes.size() - 3);
    return bytes;
}

// Returns the job with one reference held under "test"; the caller gives it back with
// rel_ref("test"). The two steps differ in id, state and key, so a mix-up between them shows.
Job* two_step_job() {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id = "h1.4";
    j->number = 4;
    j->credential = new Credential();
    j->credential->uname = "bob";
    j->credential->gname = "staff";
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::allocate();
        s->id = ("h1.4." + std::to_string(i)).c_str();
        s->state = i == 0 ? Step::RUNNING : Step::IDLE;
        // 2^40 does not fit into 32 bits: a key shortened on its way through the stream would
        // arrive as 0 or 1 instead of 1099511627776 or 1099511627777.
        s->accounting_key = (int64_t{1} << 40) + i;
        s->machine_names.insert("n1");
        s->machine_names.insert("n2");
        s->stepVars()->job_class = "small";
        j->addStep(s);
    }
    return j;
}

TEST_F(QueryData, SelectionsAddUpAndBadOnesAreRefused) {
    QxQuery q(QX_QUERY_JOBS);
    char a[] = "h1.4", b[] = "h1.5", u[] = "bob";
    char* jobs[] = {a, b, nullptr};
    char* users[] = {u, nullptr};
    EXPECT_EQ(q.setRequest(QX_QUERY_JOBIDS, jobs, 0), 0);
    EXPECT_EQ(q.setRequest(QX_QUERY_USERS, users, 0), 0);
    // A second list for the same flag is appended, not exchanged: "h1.4" and "h1.5" plus "bob"
    // make the 3 jobs counted below, while users stays at 1.
    EXPECT_EQ(q.setRequest(QX_QUERY_JOBIDS, users, 0), 0);
    EXPECT_EQ(q.parms().query_flags, QX_QUERY_JOBIDS | QX_QUERY_USERS);
    EXPECT_EQ(q.parms().jobs.size(), 3);
    EXPECT_EQ(q.parms().users.size(), 1);
    struct Case {
        const char* name;
        int flags;
        bool with_list;
    };
    // The unknown flag comes with a list, so the flag alone can be the reason for its refusal.
    const Case kRefused[] = {
        {"a list flag without a list", QX_QUERY_HOSTS, false},
        {"an unknown flag", 0x80, true},
    };
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(q.setRequest(c.flags, c.with_list ? users : nullptr, 0), -1);
    }
    // A refused call leaves the earlier selection as it was.
    EXPECT_EQ(q.parms().query_flags, QX_QUERY_JOBIDS | QX_QUERY_USERS);
    EXPECT_EQ(q.setRequest(QX_QUERY_ALL, nullptr, 0), 0);
}

TEST_F(QueryData, AnswersAreReadUpToTheEndingInteger) {
    Job* j = two_step_job();
    struct Case {
        const char* name;
        std::vector<Element*> objects;
        int ending;
        bool cut;
        int rc;
        int count;
    };
    // Putting the same job in twice makes two separate objects in the bytes, hence the count of 2.
    // An answer of the ending integer alone is well formed, but has a return code of its own.
    const Case kCases[] = {
        {"one job, administrator", {j}, 1, false, QX_QUERY_OK, 1},
        {"two jobs", {j, j}, 0, false, QX_QUERY_OK, 2},
        {"nothing to show", {}, 2, false, QX_QUERY_NO_OBJECTS, 0},
        {"cut off", {j}, 0, true, QX_QUERY_BAD_ANSWER, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxQueryJobs q;
        MemoryFileDesc in(answer(c.objects, c.ending, c.cut));
        QxStream s(&in);
        EXPECT_EQ(q.readAnswer(s), c.rc);
        // A cut answer ends the case here, so its count of -1 is never compared.
        if (c.rc == QX_QUERY_BAD_ANSWER) continue;
        EXPECT_EQ(q.endingInteger(), c.ending);
        int n = 0;
        for (Job* got = q.nextObj(); got; got = q.nextObj()) {
            EXPECT_EQ(std::string(got->id.c_str()), "h1.4");
            ++n;
        }
        EXPECT_EQ(n, c.count);
    }
    j->rel_ref("test");
}

TEST_F(QueryData, ValuesOfReturnedObjects) {
    Job* original = two_step_job();
    QxQueryJobs q;
    MemoryFileDesc in(answer({original}, 0));
    QxStream s(&in);
    ASSERT_EQ(q.readAnswer(s), QX_QUERY_OK);
    // The original goes before any value is read, so everything below comes from the decoded copy.
    original->rel_ref("test");
    Element* job = q.nextObj();
    ASSERT_NE(job, nullptr);

    char* text = nullptr;
    // Texts come back as memory that the caller owns and releases with free(); integers are
    // written straight into the caller's variable.
    ASSERT_EQ(qx_get_data(job, Job::kId, &text), 0);
    EXPECT_STREQ(text, "h1.4");
    std::free(text);
    int number = 0;
    ASSERT_EQ(qx_get_data(job, Job::kNumber, &number), 0);
    EXPECT_EQ(number, 4);
    ASSERT_EQ(qx_get_data(job, QX_JOB_OWNER, &text), 0);
    EXPECT_STREQ(text, "bob");
    std::free(text);
    ASSERT_EQ(qx_get_data(job, QX_JOB_STEP_COUNT, &number), 0);
    EXPECT_EQ(number, 2);

    // The step walk, then each step's values.
    std::vector<std::string> seen;
    Element* step = nullptr;
    // The caller passes no position, only the job: QX_JOB_FIRST_STEP starts the walk and
    // QX_JOB_NEXT_STEP carries it on. A null step or a nonzero return code ends the loop.
    for (int rc = qx_get_data(job, QX_JOB_FIRST_STEP, &step); rc == 0 && step;
         rc = qx_get_data(job, QX_JOB_NEXT_STEP, &step)) {
        ASSERT_EQ(qx_get_data(step, Step::kId, &text), 0);
        seen.push_back(text);
        std::free(text);
        int state = -1;
        ASSERT_EQ(qx_get_data(step, Step::kState, &state), 0);
        // The current id is already in seen, so a size of 1 means the first step, and size minus 1
        // is the step's index in the key check.
        EXPECT_EQ(state, seen.size() == 1 ? Step::RUNNING : Step::IDLE);
        int64_t key = 0;
        ASSERT_EQ(qx_get_data(step, Step::kAccountingKey, &key), 0);
        EXPECT_EQ(key, (int64_t{1} << 40) + static_cast<int64_t>(seen.size() - 1));
        char** machines = nullptr;
        // A list is an array ended by a null pointer. Each text is an allocation of its own, so
        // the texts are freed first and the array last.
        ASSERT_EQ(qx_get_data(step, Step::kMachines, &machines), 0);
        ASSERT_NE(machines, nullptr);
        EXPECT_STREQ(machines[0], "n1");
        EXPECT_STREQ(machines[1], "n2");
        EXPECT_EQ(machines[2], nullptr);
        for (char** m = machines; *m; ++m) std::free(*m);
        std::free(machines);
        ASSERT_EQ(qx_get_data(step, QX_STEP_CLASS, &text), 0);
        EXPECT_STREQ(text, "small");
        std::free(text);
    }
    // Also catches a walk that stopped early, which the checks inside the loop would not notice.
    EXPECT_EQ(seen, (std::vector<std::string>{"h1.4.0", "h1.4.1"}));

    // What a class does not have, and missing arguments.
    int untouched = 77;
    EXPECT_EQ(qx_get_data(job, 99999, &untouched), -1);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(qx_get_data(nullptr, Job::kId, &text), -1);
    EXPECT_EQ(qx_get_data(job, Job::kId, nullptr), -1);
}

TEST_F(QueryData, QueriesThatCannotBeAskedSayWhy) {
    EXPECT_EQ(qx_query(QX_QUERY_FAIRSHARE), nullptr);
    QxQuery* q = qx_query(QX_QUERY_MACHINES);
    ASSERT_NE(q, nullptr);
    struct Case {
        const char* name;
        int daemon;
        int err;
    };
    const Case kCases[] = {
        {"a schedd", QX_SCHEDD, QX_QUERY_NOT_SERVED},
        {"no configuration", QX_CM, QX_QUERY_NO_CONFIG},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Count starts at 5 to show that a failed call writes 0 into it rather than leaving it
        // alone.
        int count = 5, err = 0;
        EXPECT_EQ(qx_get_objs(q, c.daemon, nullptr, &count, &err), nullptr);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(count, 0);
        // The capture has to exist before qx_error() writes its message.
        ScopedLogCapture cap(D_ALWAYS, 0);
        qx_error(nullptr, 1);   // the pending error of the failed call
        EXPECT_FALSE(cap.text().empty());
    }
    int count = 0, err = 0;
    EXPECT_EQ(qx_get_objs(nullptr, QX_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, QX_QUERY_BAD_REQUEST);
    EXPECT_EQ(qx_free_objs(q), 0);
    EXPECT_EQ(qx_deallocate(q), 0);
}

}  // namespace
