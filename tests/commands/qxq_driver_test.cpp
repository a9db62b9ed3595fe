// qxq's driver: the query each selection makes, cluster passes on fresh queries, and the program's option
// grammar, refusals, early options and an unreachable negotiator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "qxq_fixture.h"
#include "qxq_program.h"
#include "support/QxqDriver.h"

namespace {

using qxqtest::spec;

// Host names complete to themselves: no resolver is asked.
bool same_name(const char* name, string& full) {
    // The name is passed on as typed and reported as resolved, so an expected request such as "64:
    // nodeA;" holds whatever the resolver of the test machine knows.
    full = name;
    return true;
}

// An argument vector in the form main() receives, for calling the option parser directly. ptrs
// points into the strings of words, so words must not change once the object is built, and a copy
// would still point into the original's strings.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The program name goes in before any address is taken. Inserting moves the strings, and a
        // short string keeps its characters inside the object, so pointers taken earlier would no
        // longer be valid.
        words.insert(words.begin(), "qxq");
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // The closing null pointer is not counted: with no words ptrs holds "qxq" and null, and argc
    // is 2 - 1 = 1.
    int argc() const { return static_cast<int>(ptrs.size()) - 1; }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// The driver works with globals besides its options object, so this fixture sets them before a
// test and puts back the ones that would reach the next. The base class is set up first and torn
// down last.
class QxqDriver : public qxqtest::QxqFixture {
protected:
    void SetUp() override {
        QxqFixture::SetUp();
        // set_host_resolver returns the resolver it replaces, which is kept so that TearDown can
        // put it back.
        previous_ = set_host_resolver(same_name);
        // The expected messages begin with this name.
        MyName = "qxq";
        set_rc(0);
    }
    void TearDown() override {
        set_host_resolver(previous_);
        // Pointer and length are cleared together, so that a length never stands beside a list
        // that is gone.
        Host_List = nullptr;
        Host_List_len = 0;
        QxqFixture::TearDown();
    }
    HostResolver previous_ = nullptr;
};

// Writes a recorded request as one line, flags first and then the words: two selections give "64:
// nodeA;8: alice;", and a selection without words gives "1:;". The tests compare this text, so it
// also fixes the order of the selections.
std::string describe(const QxqRecordedQuery& q) {
    std::string out;
    for (const auto& s : q.selections) {
        out += std::to_string(s.flags) + ":";
        for (const string& w : s.words) out += std::string(" ") + w.c_str();
        out += ";";
    }
    return out;
}

// Takes words through the parser and the request builder into a query that only records, so
// nothing is sent. Selections, wanted fields and the global query_all_jobs are then compared.
TEST_F(QxqDriver, EachSelectionMakesItsRequest) {
    // The sixteen fields that open a standard request, in order. Field 42073 follows them, which
    // gives the 17 in the table.
    const std::vector<int> kStandard = {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006,
                                        40012, 23004, 42003, 40051, 40052, 40010, 40002, 40048};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* selections;
        // 0 stands for a request that names no fields, as the long and -f listings make it.
        int fields;   // number of wanted fields
        int all_jobs;
    };
    // Hosts, users and classes come out in that order however they were typed. One -j list may
    // split in two: nodeA.12 goes under flag 2 as a job and nodeA.13.0 under flag 4 as a step. The
    // reservation nodeA.3 is completed to nodeA.3.r.
    const Case kCases[] = {
        {"nothing: all jobs", {}, "1:;", 17, 1},
        {"users", {"-u", "alice", "bob"}, "8: alice bob;", 17, 0},
        {"hosts", {"-h", "nodeA"}, "64: nodeA;", 17, 0},
        {"classes", {"-c", "small"}, "32: small;", 17, 0},
        {"reservations", {"-R", "nodeA.3"}, "2048: nodeA.3.r;", 17, 0},
        {"hosts, users and classes in that order", {"-c", "small", "-u", "alice", "-h", "nodeA"},
         "64: nodeA;8: alice;32: small;", 17, 0},
        {"job and step ids", {"-j", "nodeA.12", "nodeA.13.0"}, "2: nodeA.12;4: nodeA.13.0;", 17, 0},
        {"ids as operands", {"nodeA.12.1"}, "4: nodeA.12.1;", 17, 0},
        {"long listing asks for every field", {"-l", "nodeA.12"}, "2: nodeA.12;", 0, 0},
        {"Torrix fields", {"-b"}, "1:;", 32, 1},
        {"preemption history last", {"-p", "nodeA.12"}, "2: nodeA.12;", 18, 0},
        {"fields listing asks for every field", {"-f", "%jn", "%st"}, "1:;", 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Put back to 1 for each case, since a case with a selection leaves it 0 and the next case
        // would inherit that.
        query_all_jobs = 1;
        Argv a(c.words);
        QxqOptions o;
        qxq_parse_options(a.argc(), a.argv(), nullptr, o);
        QxqRecordedQuery q;
        qxq_build_cm_request(o, q);
        EXPECT_EQ(describe(q), c.selections);
        // Fatal, because the checks below index into the list and compare its first sixteen
        // entries without testing the length again.
        ASSERT_EQ(static_cast<int>(q.fields.size()), c.fields);
        if (c.fields >= 17) {
            EXPECT_TRUE(std::equal(kStandard.begin(), kStandard.end(), q.fields.begin()));
            // Field 42073 is last in lists of 17 and 32, at index 16 and 31. With 18 fields it
            // stays at index 16, because the preemption history field is put behind it.
            EXPECT_EQ(q.fields[c.fields == 18 ? 16 : c.fields - 1], 42073);
        }
        if (c.fields == 18) {
            EXPECT_EQ(q.fields.back(), 40128);
        }
        EXPECT_EQ(query_all_jobs, c.all_jobs);
    }
}

// Only the parser runs here. Listing and report are separate choices: -s changes both, to 1 and 4,
// while -l changes the listing alone and -p the report alone.
TEST_F(QxqDriver, ListingKindsAndReportKinds) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int listing, report;
    };
    // Giving -b twice leaves the report at 128, so the repetition is neither refused nor added up.
    const Case kCases[] = {
        {"standard", {}, 2, 1},
        {"long", {"-l"}, 1, 1},
        {"analysis lists long", {"-s", "nodeA.1"}, 1, 4},
        {"raw", {"-r", "%jn"}, 8, 1},
        {"Torrix twice", {"-b", "-b"}, 2, 128},
        {"preemption", {"-p", "nodeA.1.0"}, 2, 256},
        {"wide and debug flags", {"-W", "-D"}, 2, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Argv a(c.words);
        QxqOptions o;
        qxq_parse_options(a.argc(), a.argv(), nullptr, o);
        EXPECT_EQ(o.listing, c.listing);
        EXPECT_EQ(o.report, c.report);
    }
    // These two are globals, not members of the options, so they are checked after the loop; the
    // last case is the one that sets them.
    EXPECT_EQ(W_option, 1);
    EXPECT_EQ(Cmd_Debug, 1);
}

// A query that fails for the clusters it is told to fail.
class PassQuery : public QxqRecordedQuery {
public:
    // The base class is initialised before fail_, so its error code is chosen from the parameter
    // and not from the member.
    PassQuery(std::vector<Job*> jobs, bool fail) : QxqRecordedQuery(std::move(jobs), fail ? -3 : 0), fail_(fail) {}
    Job* getObjs(int daemon, const char* host, int* count, int* err) override {
        // The recorded query is called even when a failure follows, so its own handling of the
        // call still takes place. The result is then replaced by no objects and error -3.
        Job* j = QxqRecordedQuery::getObjs(daemon, host, count, err);
        if (fail_) {
            *count = 0;
            *err = -3;
            return nullptr;
        }
        return j;
    }
    // Static because the query objects are gone by the time the test looks: made counts the
    // factory calls, and requests keeps the text of each query. They outlive a test, so a test
    // using them has to reset them first.
    static int made;
    static std::vector<std::string> requests;
    // The request is written down as the query dies, when its selections are complete. The base
    // part still exists while this body runs, so describe() can read it.
    ~PassQuery() override { requests.push_back(describe(*this)); }

private:
    bool fail_;
};
int PassQuery::made = 0;
std::vector<std::string> PassQuery::requests;

// Two clusters are asked, and the first query fails. The second pass must still run and print its
// rows, while the overall status remembers the failure.
TEST_F(QxqDriver, EveryClusterPassHasAFreshQueryAndAFailureIsRemembered) {
    Job* j = job("nodeA", 5, "alice", {spec(Step::RUNNING)});
    QxqOptions o;
    // The options are filled in by hand, without the parser, so what a pass needs has to be set
    // here, including both the user list and its count.
    o.X = true;
    o.listing = 2;
    o.report = 1;
    o.clusters.insert(string("east"));
    o.clusters.insert(string("west"));
    o.u = true;
    char alice[] = "alice";
    char* users[] = {alice, nullptr};
    o.users = users;
    o.user_count = 1;
    PassQuery::made = 0;
    PassQuery::requests.clear();
    QxqQueryFactory make = [j]() -> std::unique_ptr<QxqJobQuery> {
        // True for the first call only, so the query for east fails and the one for west returns
        // the job. The count is 2 afterwards, one query for each pass.
        bool first = PassQuery::made++ == 0;
        return std::make_unique<PassQuery>(std::vector<Job*>{j}, first);
    };
    ScopedLogCapture cap(1, 0);
    int rc = qxq_run_passes(o, make, "cm1", "here");
    // The list is a local array of this test, so the options drop their pointer to it once the
    // passes are done.
    o.users = nullptr;
    std::string out = cap.text();
    // 1 although the last pass succeeded: a later success does not wipe out an earlier failure.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(PassQuery::made, 2);
    // Each query carries the pass's one selection: nothing piles up.
    EXPECT_EQ(PassQuery::requests, (std::vector<std::string>{"8: alice;", "8: alice;"}));
    size_t east = out.find("===== Cluster east =====\n\n");
    size_t error = out.find(
        "qxq: 2512-304 An error occurred while receiving data from the Quorx_negotiator daemon in cluster east.\n");
    size_t west = out.find("===== Cluster west =====\n\n");
    size_t row = out.find("nodeA.5.0");
    // These are fatal because a missing text gives npos, the largest value, and a comparison such
    // as east < error would then pass without the error being there.
    ASSERT_NE(east, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    ASSERT_NE(west, std::string::npos);
    ASSERT_NE(row, std::string::npos);
    // The order shows that the failure is reported under its own cluster's heading and that the
    // job row belongs to the second one.
    EXPECT_LT(east, error);
    EXPECT_LT(error, west);
    EXPECT_LT(west, row);
    EXPECT_EQ(getenv("QX_CLUSTER_LIST"), std::string(""));
}

// Each pass knows whether it asks the main cluster of a scale-across
// multicluster (the long listing tells its scale-across steps apart), and
// the receive error names the cluster only when it is not this one.
TEST_F(QxqDriver, EachPassKnowsTheMainClusterAndNamesOnlyAnotherClusterInItsError) {
    QxqOptions o;
    o.X = true;
    o.listing = 2;
    o.report = 1;
    // With east as the local cluster and hub as the main one, the two passes differ both in the
    // value of query_main and in the wording of the error.
    o.local_cluster = "east";
    o.main_cluster = "hub";
    for (const char* c : {"hub", "east"}) o.clusters.insert(string(c));
    std::vector<int> mains;
    QxqQueryFactory make = [&mains]() -> std::unique_ptr<QxqJobQuery> {
        // The factory is called within a pass, so the value noted here is the one that pass works
        // with. The expected {1, 0} means hub first and then east.
        mains.push_back(query_main);
        // No jobs and error -3, so both passes fail and both forms of the receive error are
        // printed.
        return std::make_unique<QxqRecordedQuery>(std::vector<Job*>{}, -3);
    };
    ScopedLogCapture cap(1, 0);
    EXPECT_EQ(qxq_run_passes(o, make, "cm1", "here"), 1);
    EXPECT_EQ(mains, (std::vector<int>{1, 0}));
    const std::string out = cap.text();
    EXPECT_NE(out.find("daemon in cluster hub.\n"), std::string::npos) << out;
    // The host named here is the last argument given to qxq_run_passes.
    EXPECT_NE(out.find("qxq: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon on "
                       "host here.\n"),
              std::string::npos)
        << out;
    // The heading spells Cluster with a capital, so this search can hit only an error message that
    // names the local cluster.
    EXPECT_EQ(out.find("in cluster east"), std::string::npos) << out;
    // A global that a later test would otherwise inherit.
    query_main = 0;
}

// Error -6 with no jobs is an empty answer and gives status 0, whereas -3 in the tests above gives
// 1. The whole text is compared, so no heading may come with the message.
TEST_F(QxqDriver, EmptyAnswerSaysSoAndKeepsStatusZero) {
    QxqOptions o;
    o.listing = 2;
    o.report = 1;
    QxqQueryFactory make = []() -> std::unique_ptr<QxqJobQuery> {
        return std::make_unique<QxqRecordedQuery>(std::vector<Job*>{}, -6);
    };
    ScopedLogCapture cap(1, 0);
    EXPECT_EQ(qxq_run_passes(o, make, "cm1", "here"), 0);
    EXPECT_EQ(cap.text(), "qxq: There is currently no job status to report.\n");
}

// The program itself, run with a configuration in a temporary directory.
class QxqProgram : public ::testing::Test {
protected:
    // QXQ_PROGRAM names another qxq to run; else the one built next to the test.
    static std::string program() { return qxqtest::built_program("commands/qxq", "QXQ_PROGRAM"); }

    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs, with dir_ empty.
        if (access(program().c_str(), X_OK) != 0) GTEST_SKIP() << "qxq is not built";
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal. dir_ is set only once the directory exists.
        char tmpl[] = "/tmp/qxq_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before a program reads them. The cluster file is named without a directory and
        // lies beside this one.
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxConfig = cluster.cfg\n";
        // The negotiator's port is a closed one, so a command that gets past its option checks
        // meets a connection that fails and not a daemon that happens to run on the machine.
        std::ofstream(dir_ + "/cluster.cfg") << "COMM = " << dir_ << "\nLOG = " << dir_
                                             << "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = "
                                             << qxqtest::closed_port() << "\nlocalhost: type = machine\n";
    }

    void TearDown() override {
        // An empty name means that SetUp was skipped or failed before there was a directory, so
        // there is nothing to remove.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    using Run = qxqtest::Outcome;
    // Each run reads the same configuration through QUORX_CONFIG and has the time zone fixed to
    // UTC, so that printed times do not depend on the machine.
    Run run(const std::vector<std::string>& words) {
        return qxqtest::run_program(program(), words, {"QUORX_CONFIG=" + dir_ + "/Quorx.cfg", "TZ=UTC"},
                                    dir_ + "/qxq.out");
    }

    std::string dir_;
};

// The complete usage text, compared character by character, so a change to the options of qxq has
// to be made here too. The refusals end with it and the -H text starts with it.
const std::string kUsage =
    "Usage: qxq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] [ -X {cluster_list | all} ] "
    "[ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R reservationlist ] "
    "[ -f category_list ] [ -r category_list ] [ -b ]\n";

// Runs the real program, since a refusal is made up of both its message and the exit status. The
// output is compared as a whole, which also shows that no attempt to reach the negotiator was
// reported.
TEST_F(QxqProgram, RefusedOptionCombinations) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string out;   // the usage line follows when `usage` is set
        // Some refusals print their message alone, so each case says whether the usage line
        // belongs to it.
        bool usage;
    };
    // Order matters in several pairs. The option met last is named first: -l then -f complains
    // about -f and the reverse about -l. With -u and a job list even the message number changes,
    // 2512-274 when the list comes second and 2512-261 when -u does. A bad field key or job id
    // gives two messages, one for the item and one for the list it was in.
    const Case kCases[] = {
        {"-l then -f",
         {"-l", "-f", "%jn"},
         "qxq: 2512-038 The -f option and the -l option are not compatible.\n",
         true},
        {"-f then -l",
         {"-f", "%jn", "-l"},
         "qxq: 2512-038 The -l option and the -f option are not compatible.\n",
         true},
        {"-l then -b", {"-l", "-b"}, "qxq: 2512-038 The -b option and the -l option are not compatible.\n", true},
        {"-b then -l", {"-b", "-l"}, "qxq: 2512-038 The -l option and the -b option are not compatible.\n", true},
        {"-d without -x", {"-d"}, "qxq: 2512-416 The -d option must be specified with the -x option.\n", false},
        {"-u then a job list",
         {"-u", "bob", "-j", "n.1"},
         "qxq: 2512-274 A job list can not be specified when a user list has also been specified.\n",
         false},
        {"a job list then -u",
         {"n.1", "-u", "bob"},
         "qxq: 2512-261 The -u option can not be used when a job list has already been specified.\n",
         true},
        {"job list twice", {"-j", "n.1", "-j", "n.2"}, "qxq: 2512-273 A job list can be specified only once.\n", true},
        {"-x with -b", {"-x", "-b"}, "qxq: 2512-176 Internal errors detected. Exiting.\n", false},
        {"-x with -f",
         {"-f", "%jn", "-x"},
         "qxq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n",
         true},
        {"-w with two hosts",
         {"-w", "-h", "a", "b", "-j", "n.1.0"},
         "qxq: 2512-279 The -w option only supports a single hostname.\n",
         true},
        {"-w with a whole job",
         {"-w", "-h", "a", "-j", "n.1"},
         "qxq: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
         true},
        {"job list with -h",
         {"n.1", "-h", "a"},
         "qxq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
         true},
        {"-s without a job list",
         {"-s"},
         "qxq: 2512-255 A job list must be specified if the -s option is used.\n",
         true},
        {"-p without a job list",
         {"-p"},
         "qxq: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n",
         true},
        {"-u and -s", {"-s", "-u", "bob"}, "qxq: 2512-253 The -u option and the -s option are incompatible.\n", true},
        {"-c and -s", {"-s", "-c", "small"}, "qxq: 2512-264 The -c option and the -s option are incompatible.\n", true},
        {"-c after a job list",
         {"n.1", "-c", "small"},
         "qxq: 2512-254 The -c option can not be used when a job list is also specified.\n",
         true},
        {"-h without hosts",
         {"-h"},
         "qxq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
         true},
        {"-u without users",
         {"-u"},
         "qxq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
         true},
        {"-R without ids",
         {"-R"},
         "qxq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
         true},
        {"a bad reservation id",
         {"-R", "host.x"},
         "qxq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
         false},
        {"unknown field key",
         {"-f", "%x"},
         "qxq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "qxq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {"bad job id",
         {"-j", "a..b"},
         "qxq: 2512-232 The format of character string specified \"a..b\" is not valid for a Quorix job or job "
         "step.\nqxq: 2512-275 An error was detected while processing the list of job names.\n",
         false},
        {"-d with -l",
         {"-l", "-x", "-d"},
         "qxq: 2512-039 The -d option is not compatible with the -l, -s, -f, -c, -u, -w, -r, -p, -R or -b options.\n",
         true},
        {"-X with -x", {"-x", "-X", "east"}, "qxq: No multicluster environment found.\n", false},
        {"unknown letter", {"-z"}, "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out + (c.usage ? kUsage : ""));
    }
}

TEST_F(QxqProgram, EarlyOptionsAnswerBeforeAnythingElse) {
    // -? stands between other options, and -f lacks its list, which would otherwise be refused.
    // Only the usage comes out, with status 0.
    Run q = run({"-l", "-?", "-f"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, kUsage);
    Run h = run({"-H"});
    EXPECT_EQ(h.status, 0);
    // rfind with position 0 tests whether the text starts with the given one, without searching
    // the rest.
    EXPECT_EQ(h.out.rfind(kUsage + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0), 0u);
    EXPECT_NE(h.out.find("     %jn    Job Name\n"), std::string::npos);
    EXPECT_NE(h.out.find("\n     %R     Reservation ID\n     %X     Scheduling Cluster\n"), std::string::npos);
    EXPECT_EQ(h.out.find("%nw"), std::string::npos);
    // The last five characters are "-b." and two line ends, so this fixes how the help closes and
    // that nothing is printed after it.
    EXPECT_EQ(h.out.substr(h.out.size() - 5), "-b.\n\n");
    Run v = run({"-v"});
    EXPECT_EQ(v.status, 0);
    // Only the beginning is compared, so the rest of the version line may vary.
    EXPECT_EQ(v.out.rfind("qxq              4.1.1.14  ", 0), 0u);
}

// The options are valid here, so the run gets as far as asking the negotiator on the closed port.
TEST_F(QxqProgram, UnreachableNegotiatorEndsWithStatusOne) {
    // The empty list asks for all jobs and the other one for a single user's; both must end in the
    // same error.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"-u", "bob"}}) {
        SCOPED_TRACE(words.empty() ? "all jobs" : "users");
        Run r = run(words);
        EXPECT_EQ(r.status, 1);
        // The text stops before the host name, which is therefore left open here.
        EXPECT_NE(r.out.find("qxq: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon "
                             "on host "),
                  std::string::npos)
            << r.out;
    }
    // The analysis must fail in the same way, and here the host name is part of the check.
    Run s = run({"-s", "localhost.3.0"});
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.out.find("qxq: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon on "
                         "host localhost.\n"),
              std::string::npos)
        << s.out;
}

}  // namespace
