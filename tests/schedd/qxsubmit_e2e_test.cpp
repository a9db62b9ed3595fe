// End to end: the real qxsubmit hands job command files to the real Quorx_schedd on loopback.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Ports.h"
#include "daemon/DaemonTestUtil.h"
#include "daemon/NetSockets.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "schedd/SpoolStore.h"
#include "support/BuildTree.h"

namespace {

// The build tree: this program lives in <build>/tests/schedd.
std::string build_dir() { return qxtest::build_dir(3); }
// Both programs are run from the build tree, so the tests exercise the binaries just built and not
// an installed copy.
std::string schedd_bin() { return build_dir() + "/schedd/Quorx_schedd"; }
std::string qxsubmit_bin() { return build_dir() + "/commands/qxsubmit"; }

using qxtest::read_file;

// Names in `dir` that begin with `prefix`.
std::vector<std::string> files_with(const std::string& dir, const std::string& prefix) {
    // A directory that cannot be opened gives an empty list, the same answer as one without a
    // match.
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        // rfind with position 0 can match only at index 0, which makes it a starts-with test:
        // "qxsubmit.x" passes for the prefix "qxsubmit.", "a.qxsubmit.x" does not.
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// What one run of qxsubmit left behind. The status also stays -1 when the fork failed or a signal
// ended the program, so a crash cannot pass for exit status 0.
struct Outcome {
    int status = -1;   // the exit status, -1 when it did not exit
    std::string out, err;
};

const char* const kOneStep = "#QX job_name = one\n#QX executable = /bin/true\n#QX queue\n";
// Each queue statement makes one job step, so this file gives the "3 job steps" of the messages
// below.
const char* const kThreeSteps =
    "#QX executable = /bin/true\n#QX queue\n#QX queue\n#QX queue\n";
const char* const kBad = "#QX executable = /bin/true\n#QX queue\n#QX job_name = late\n";
// The output name holds $(jobid) twice, so that replacing only the first one would show: job 2
// must give out.2.2.
const char* const kNamedFiles =
    "#QX executable = /bin/true\n#QX input = in.$(jobid)\n#QX output = out.$(jobid).$(jobid)\n"
    "#QX error = err.$(jobid)\n#QX queue\n";

// Gives each test its own directory, configuration, spool and running schedd. Job numbers
// therefore start at 1 in every test, and the expected messages rely on that.
class QxsubmitEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qx-submit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Set only once the directory exists; TearDown takes an empty dir_ to mean there is
        // nothing to remove.
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        // The schedd's reports to the collector land in this backlog, so
        // that its goodbye leaves at once and it stops without waiting.
        std::string err;
        int collector_port = 0;
        // Port 0 lets the system choose a free port, which comes back in collector_port. The
        // listener must exist before cluster.cfg is written, because the file names that port. No
        // accept is needed: the system completes connections into the backlog.
        collector_ = net::listen_tcp(0, 16, collector_port, err);
        ASSERT_GE(collector_, 0) << err;
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << pw->pw_name << "\nQuorxConfig = cluster.cfg\n";
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the schedd starts and reads it. COMM is the test directory, and that
        // is where the schedd's socket is awaited below.
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "NEGOTIATOR_STREAM_PORT = " << qxtest::reserve_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector_port
            << "\nSCHEDD_STREAM_PORT = " << qxtest::reserve_port() << "\nSTARTD_STREAM_PORT = " << qxtest::reserve_port() << "\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS D_QUEUES\n"
            << "localhost: type = machine\n";
        // Only the first entry is spelled std::pair; it fixes the list's element type, and the
        // other braces convert to it.
        for (auto& [name, text] : {std::pair{"one.cmd", kOneStep}, {"three.cmd", kThreeSteps}, {"bad.cmd", kBad}, {"files.cmd", kNamedFiles}})
            std::ofstream(dir_ + "/" + name) << text;
        // Without a separate error file both output streams go to schedd.out, which the next
        // assertion prints if the schedd does not come up.
        schedd_ = spawn({schedd_bin(), "-f", "-c", dir_}, "", dir_ + "/schedd.out");
        // A qxsubmit started before this socket exists could find no schedd to talk to, so no test
        // body runs until it is there.
        ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost")) << read_file(dir_ + "/schedd.out");
    }

    // GoogleTest calls this even when SetUp failed half way, hence a check on each resource. The
    // schedd is stopped and reaped before the collector's listener closes, since its goodbye goes
    // there.
    void TearDown() override {
        if (schedd_ > 0) {
            ::kill(schedd_, SIGTERM);
            ::waitpid(schedd_, nullptr, 0);
        }
        if (collector_ >= 0) ::close(collector_);
        // The directory goes only after a passing test; a failed one keeps its logs and spool to
        // be looked at.
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    // Starts `args` in the test directory with the cluster's environment;
    // `stdin_file` (or /dev/null) is its standard input.
    pid_t spawn(const std::vector<std::string>& args, const std::string& stdin_file, const std::string& out,
                const std::string& err = "") {
        // The parent returns at once with the child's pid, or -1 when the fork failed. Reaping is
        // the caller's task: qxsubmit() waits directly, TearDown waits for the schedd.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            ::setenv("TMPDIR", dir_.c_str(), 1);
            // The job command files are named without a directory, so they are found only from
            // here. The child leaves with _exit, which skips the exit handlers and stream buffers
            // copied from the test program.
            if (::chdir(dir_.c_str()) != 0) _exit(126);
            int in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Sharing one descriptor gives both streams the same file offset, so they append to
            // each other. Opening the same file twice would let them overwrite each other.
            int e = err.empty() ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
            // The pointers lead into the strings of `args`, which must stay unchanged until execv;
            // the closing null ends the list.
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // Reached only when execv failed; the caller then sees exit status 127.
            _exit(127);
        }
        return pid;
    }

    // Runs qxsubmit to its end and collects the result. The words are taken by value because the
    // program's path is put in front. Each run truncates the same two files, so they are read
    // after the wait and before any further run.
    Outcome qxsubmit(std::vector<std::string> words, const std::string& stdin_file = "") {
        words.insert(words.begin(), qxsubmit_bin());
        pid_t pid = spawn(words, stdin_file, dir_ + "/sub.out", dir_ + "/sub.err");
        int st = 0;
        Outcome r;
        if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = read_file(dir_ + "/sub.out");
        r.err = read_file(dir_ + "/sub.err");
        return r;
    }

    // Polls up to 500 times with 10 ms between tries, about 5 seconds, and gives false when the
    // path never appears.
    bool wait_for_socket(const std::string& path) {
        for (int i = 0; i < 500; ++i) {
            if (::access(path.c_str(), F_OK) == 0) return true;
            ::usleep(10000);
        }
        return false;
    }

    // Reads the job numbers from the spool directory itself, so the tests check what was stored
    // and not just what qxsubmit said.
    std::set<int> spooled() { return SpoolStore::spooled_numbers(dir_ + "/spool"); }

    std::string dir_;
    // -1 means not started; TearDown signals only a pid above 0, as kill would take 0 or a
    // negative one for a group of processes.
    pid_t schedd_ = -1;
    int collector_ = -1;
};

// Accepted files: the message names the schedd's job id and counts steps
// only when there are several; -q keeps standard output empty; standard
// input goes through a temporary copy that is removed afterwards.
TEST_F(QxsubmitEndToEnd, AcceptedFilesAreSpooledWithTheirMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        // "" gives the run /dev/null as input and asks for an exact match of `out`; otherwise it
        // names a file in the test directory and `out` need only occur in the output.
        const char* stdin_file;
        std::string out;
    };
    // The rows share one schedd, so their order matters: the second is job 2 because the first
    // took number 1. In the last row bad.cmd would be refused if it were read, so status 0 shows
    // that standard input was used.
    const Case kCases[] = {
        {"one step", {"one.cmd"}, "", "qxsubmit: The job \"localhost.1\" has been submitted.\n"},
        {"three steps", {"three.cmd"}, "", "qxsubmit: The job \"localhost.2\" with 3 job steps has been submitted.\n"},
        {"quiet", {"-q", "one.cmd"}, "", ""},
        {"standard input wins over a named file", {"bad.cmd", "-"}, "three.cmd",
         "with 3 job steps has been submitted.\n"},
    };
    size_t jobs = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = qxsubmit(c.words, *c.stdin_file ? dir_ + "/" + c.stdin_file : "");
        EXPECT_EQ(r.status, 0) << r.err;
        if (*c.stdin_file) {
            EXPECT_NE(r.err.find("qxsubmit: Stdin job command file written to \"" + dir_ + "/qxsubmit."),
                      std::string::npos) << r.err;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            // spawn sets TMPDIR to the test directory, so a copy left behind would be found here.
            EXPECT_TRUE(files_with(dir_, "qxsubmit.").empty()) << "the temporary copy is removed";
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        // Each row must add exactly one job, the quiet one included, whose output could not show
        // it.
        EXPECT_EQ(spooled().size(), ++jobs);
    }
}

// Refused: the parser's reason, 2512-051, a status other than 0 and
// nothing at the schedd.
TEST_F(QxsubmitEndToEnd, RefusedSubmissionsReachNoSpool) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* reason;
    };
    const Case kCases[] = {
        {"statement after the last queue", {"bad.cmd"}, "bad.cmd:3"},
        {"missing file", {"nothere.cmd"}, "nothere.cmd"},
        // This cluster is part of no multicluster: there is nowhere to send it.
        {"cluster list", {"-X", "c1", "c2", "one.cmd"},
         "a cluster list was given, but this cluster is not part of a multicluster"},
    };
    // The rows share one schedd, and the spool must still be empty after each, so a job that
    // slipped through would also fail the rows after it.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = qxsubmit(c.words);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("qxsubmit: 2512-051 This job has not been submitted to Quorix.\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(spooled().empty());
    }
}

// -P prints the dump of the submitted job (its number and schedd filled
// in) before the submission message, and nothing on a refusal.
TEST_F(QxsubmitEndToEnd, DumpComesBeforeTheMessage) {
    Outcome r = qxsubmit({"-P", "three.cmd"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both texts share standard output, so their positions in it give the order in which they were
    // printed.
    size_t dump = r.out.find("---------- print_job        ----------");
    size_t msg = r.out.find("qxsubmit: The job \"localhost.1\" with 3 job steps has been submitted.\n");
    ASSERT_NE(dump, std::string::npos) << r.out;
    ASSERT_NE(msg, std::string::npos) << r.out;
    EXPECT_LT(dump, msg);
    EXPECT_NE(r.out.find("Job::number               :1\n"), std::string::npos);
    EXPECT_NE(r.out.find("Job::scheddHost           :localhost\n"), std::string::npos);

    // The same schedd already holds job 1; this run must leave standard output empty, with no part
    // of a dump.
    Outcome bad = qxsubmit({"-P", "bad.cmd"});
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.out, "");
}

// The schedd puts the job's number where the file names say $(jobid).
TEST_F(QxsubmitEndToEnd, SpooledFileNamesCarryTheJobNumber) {
    // The spool is loaded in this process, which must know how to build the model's objects before
    // load() meets them.
    register_model_allocators();
    // Takes number 1, so that the job under test is number 2 and the names show the schedd's real
    // number, not a constant 1.
    ASSERT_EQ(qxsubmit({"one.cmd"}).status, 0);
    Outcome r = qxsubmit({"files.cmd"});
    ASSERT_EQ(r.status, 0) << r.err;
    SpoolStore spool(dir_ + "/spool");
    std::vector<std::string> problems;
    std::vector<Job*> jobs = spool.load(problems);
    EXPECT_TRUE(problems.empty());
    const Job* job = nullptr;
    // Picked by number, so the order in which load() returns the jobs does not matter.
    for (const Job* j : jobs)
        if (j->number == 2) job = j;
    ASSERT_NE(job, nullptr);
    UiLink<Step>* c = nullptr;
    Step* step = const_cast<Job*>(job)->getFirstStep(c);
    ASSERT_NE(step, nullptr);
    // The relative name also comes back under the directory qxsubmit ran in: in.$(jobid) becomes
    // in.2 below dir_.
    EXPECT_STREQ(step->stepVars()->input_file.c_str(), (dir_ + "/in.2").c_str());
    EXPECT_STREQ(step->stepVars()->output_file.c_str(), (dir_ + "/out.2.2").c_str());
    EXPECT_STREQ(step->stepVars()->error_file.c_str(), (dir_ + "/err.2").c_str());
    for (Job* j : jobs) j->rel_ref("test");
}

// The word scan, without a schedd being reached: usage and version answers
// and their exit statuses.
TEST(QxsubmitWords, UsageAndVersionAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* err_has;   // in standard error ("" : nothing there)
        const char* out_has;
    };
    const char* usage = "qxsubmit: Usage: qxsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n";
    // The word limit counts options and file together: nine -q and a.cmd make ten and give the
    // usage, but with -v among ten words the version still answers. A lone -X ends with status 0,
    // while -X followed only by a file ends with 1.
    const Case kCases[] = {
        {"version after the file", {"job.cmd", "-v"}, 0, "", "qxsubmit         4.1.1.14  "},
        {"ten words", {"-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "a.cmd"}, 1, usage, ""},
        {"ten words with -v", {"-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-v", "a.cmd"}, 0, "", "qxsubmit   "},
        {"no word", {}, 1, usage, ""},
        {"-X last", {"-X"}, 0, usage, ""},
        {"-X with only a file", {"-X", "job.cmd"}, 1, usage, ""},
        {"-X after the file", {"job.cmd", "-X", "c1"}, 1, usage, ""},
        {"unknown option", {"-z", "job.cmd"}, 1, usage, ""},
        {"two files", {"a.cmd", "b.cmd"}, 1, usage, ""},
        {"only options", {"-q", "-S"}, 1, usage, ""},
        {"unknown option ends a cluster list", {"-X", "c1", "-z"}, 1, usage, ""},
        {"-p hides -v", {"-p", "-v", "-?"}, 0, usage, ""},
        {"help", {"-H"}, 0, "\n\t        Options:\n\n\t        -H  Provides extended help information.\n", ""},
    };
    char tmpl[] = "/tmp/qx-words-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1), ::dup2(e, 2);
            ::setenv("QUORX_CONFIG", (dir + "/none.cfg").c_str(), 1);
            // Copied because execv wants writable character pointers and the table's words are
            // const.
            std::vector<std::string> words = c.words;
            words.insert(words.begin(), qxsubmit_bin());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        std::string out = read_file(dir + "/out"), err = read_file(dir + "/err");
        // An empty expectation is strict: the stream must then hold nothing at all, so an answer
        // on the wrong stream fails.
        if (*c.err_has) EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
        else EXPECT_EQ(err, "");
        if (*c.out_has) EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
        else EXPECT_EQ(out, "");
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
