// Tests of the command frame through a small command built on it: the early
// -?, -H and -v, the ASCII refusal, usage and outcome messages, exit statuses
// and the catalogue fallback.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/Log.h"
#include "support/CommandFrame.h"

// Runs the probe command as a separate process and compares its exit status and complete standard
// output with the expected text. run_probe builds the argument and environment arrays, collects
// the output through a pipe and returns both results in a ProbeRun. Frame calls that may end the
// process are also made directly, in exit-test children that send standard output to standard
// error first. Exit status 3 there means that the frame returned when a case expects it to, or
// failed to stop when it does not.
extern char** environ;

namespace {

struct ProbeRun {
    // Stays -1 when the pipe or the spawn fails, and is -1 too when a signal ended the child, so
    // it matches no expected status.
    int status = -1;
    std::string out;
};

// Runs the probe command with `words` and the environment without the
// variables the frame reads, plus `env`; returns its standard output.
ProbeRun run_probe(const std::vector<std::string>& words, const std::vector<std::string>& env) {
    std::vector<std::string> args = {"qxprobe"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not be changed from here until the
    // spawn. The null entry after the loop marks the end of the array.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QUORX_", 6) != 0 && strncmp(*e, "QX_", 3) != 0) envs.push_back(*e);
    // Added after the filter, so the QUORX_ values a test passes on purpose survive it.
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    ProbeRun r;
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 1 goes into the pipe; what the probe writes to standard error is not part of
    // the result.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, QX_FRAME_PROBE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its own write end before reading. While that stays open the pipe
    // never reports its end, and the loop below would wait for ever.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    // Waiting comes after the pipe is drained, since a child with more output than the pipe holds
    // would block and never exit.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const std::string kUsage = "Usage: qxprobe { -? | -H | -v | [ -q ] jobsteplist }\n";
const std::string kNoConfig = "qxprobe: 2512-023 Could not obtain configuration data.\n";
const std::string kSent = "qxprobe: request has been sent to Quorix.\n";
// Points at a file that does not exist, so a run that reaches the configuration prints kNoConfig
// whatever the machine has installed.
const std::string kNoConfigEnv = "QUORX_CONFIG=/nonexistent/Quorx.cfg";

TEST(CommandFrame, OptionsStatusesAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string out;
    };
    // Expected without kNoConfig in front, which shows that this refusal comes before the
    // configuration is read.
    const std::string ascii =
        "qxprobe: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
        "Exiting.\n";
    // In "-Xa?" the question mark belongs to the cluster name, so the route is a?. The step
    // n1.12.3@c2 prints as n1 12 3, and n2.4, which names no step, gets -1. In the bad job step
    // case n1.12 is valid but is not printed, because one bad word refuses the whole list.
    const Case kCases[] = {
        {"early -? before the configuration is read", {"-u", "bob", "-?"}, 0, kUsage},
        {"early -? hidden in a value is no option", {"-Xa?", "-q"}, 0, kNoConfig + "route a?\n"},
        {"non-ASCII argument wins over -?", {"-q", "caf\xc3\xa9", "-?"}, 1, ascii},
        {"non-ASCII argument alone", {"n1.1", "x\x80"}, 1, ascii},
        {"unknown option", {"-z"}, 1, kNoConfig + kUsage},
        {"-X without its cluster", {"-X"}, 1,
         kNoConfig + "qxprobe: 2512-284 The cluster must be provided for -X for this command.\n" + kUsage},
        {"-X all", {"-X", "all"}, 1,
         kNoConfig + "qxprobe: The reserved word \"all\" is not a valid value for -X for this command.\n" + kUsage},
        {"-X any", {"-X", "any"}, 1,
         kNoConfig + "qxprobe: The reserved word \"any\" is not a valid value for -X for this command.\n" + kUsage},
        {"bad job step", {"n1.12", "n1.x"}, 1,
         kNoConfig +
             "qxprobe: 2512-232 The format of character string specified \"n1.x\" is not valid for a Quorix job "
             "or job step.\n" +
             kUsage},
        {"request", {"n1.12.3@c2", "n2.4", "-X", "c2"}, 0,
         kNoConfig + "step n1 12 3\nstep n2 4 -1\nroute c2\n" + kSent},
        {"-q leaves out only the success message", {"-q"}, 0, kNoConfig},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProbeRun r = run_probe(c.words, {kNoConfigEnv});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CommandFrame, VersionLineWinsWhenMetFirst) {
    // Whichever of -v and -? stands first is the one answered; the reversed words at the end of
    // the test give the usage line instead.
    ProbeRun r = run_probe({"-v", "-?"}, {kNoConfigEnv});
    EXPECT_EQ(r.status, 0);
    // Name in 16 columns, release, ten-character build, date, system, protocol.
    std::string want = std::string("qxprobe          4.1.1.14  ") + CommandFrame::build_id() +
                       "  2013/02/04  RHEL  5.0  212\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(strlen(CommandFrame::build_id()), 10u);
    EXPECT_EQ(run_probe({"-?", "-v"}, {kNoConfigEnv}).out, kUsage);
}

TEST(CommandFrame, ExtendedHelp) {
    // -q does not silence the help, and no configuration message precedes it.
    ProbeRun r = run_probe({"-q", "-H"}, {kNoConfigEnv});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage +
                         "\nOptions:\n\n"
                         " -?  Provides a short usage message.\n\n"
                         " -H  Provides extended help information.\n\n"
                         " -v  Outputs the name of the command, release number, service level,\n"
                         "     service level date, and operating system used to build the command.\n\n"
                         " -q  Specifies quiet mode: print no messages other than error messages.\n\n");
}

TEST(CommandFrame, ReadsTheConfiguration) {
    char dir[] = "/tmp/qxframeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cfg = std::string(dir) + "/a.cfg", master = std::string(dir) + "/Quorx.cfg";
    std::ofstream(cfg) << "MAX_TOP_DOGS = 2\n";
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before the probe starts. The master file names a.cfg without a directory.
    std::ofstream(master) << "QuorxConfig = a.cfg\n";
    ProbeRun r = run_probe({"n1.5"}, {"QUORX_CONFIG=" + master});
    EXPECT_EQ(r.status, 0);
    // The absence of kNoConfig is the proof that the configuration was found.
    EXPECT_EQ(r.out, "step n1 5 -1\n" + kSent);
    remove(cfg.c_str());
    remove(master.c_str());
    rmdir(dir);
}

TEST(CommandFrame, CatalogueTextsReplaceTheDefaults) {
    // The built catalogue gives what the defaults give.
    const std::vector<std::string> words = {"-X", "c1"};
    // A run without a catalogue gives the default texts to compare with.
    ProbeRun plain = run_probe(words, {kNoConfigEnv});
    ProbeRun built = run_probe(words, {kNoConfigEnv, std::string("QUORX_NLSPATH=") + QX_CATALOGUE_DIR});
    EXPECT_EQ(built.out, plain.out);
    EXPECT_EQ(built.status, plain.status);

    char dir[] = "/tmp/qxcatXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cat = std::string(dir) + "/quorx.cat";
    // The file holds this one message, so the configuration message keeps its default text in the
    // same run. The doubled backslash puts the two characters \n into the file, where the reader
    // turns them into a line end; the last \n just closes the catalogue line. %1$s takes the
    // command name.
    std::ofstream(cat) << "1 73 %1$s: sent (from the catalogue).\\n\n";
    ProbeRun r = run_probe(words, {kNoConfigEnv, std::string("QUORX_NLSPATH=") + dir});
    EXPECT_EQ(r.out, kNoConfig + "route c1\nqxprobe: sent (from the catalogue).\n");
    remove(cat.c_str());
    rmdir(dir);
}

}  // namespace

namespace {

// The frame's printers write to standard output; the exit tests read
// standard error, so the child sends the one to the other first.
void stdout_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

void usage() { dprintfx(D_ALWAYS, 0, "Usage: qxt\n"); }

TEST(CommandFrameDeathTest, ArgvScanFindsMinusQuestionMarkWords) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* out;
    };
    // A word counts when it begins with -?, so "-?x" prints the usage and exits with 0. "x-?" does
    // not, and -H is not looked for here, so the scan returns silently and the child reaches
    // exit(3).
    const Case kCases[] = {
        {"-? word", {"qxt", "-q", "-?"}, 0, "^Usage: qxt\n$"},
        {"word beginning -?", {"qxt", "-?x"}, 0, "^Usage: qxt\n$"},
        {"-? inside a word", {"qxt", "x-?", "-H"}, 3, "^$"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A copy, because the case is const and the argument array needs writable characters.
        std::vector<std::string> words = c.words;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                CommandFrame frame("qxt");
                frame.scan_for_query(static_cast<int>(words.size()), argv.data(), usage);
                exit(3);
            },
            testing::ExitedWithCode(c.status), c.out);
    }
}

TEST(CommandFrameDeathTest, QxErrorWhileMakingACommandObject) {
    // Static, so the lambda that throws it can use it without a capture.
    static const CatalogMessage kRefused{1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"};
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CommandFrame frame("qxt");
            frame.guarded([]() -> int {
                // Output is dropped while the guarded function runs; the pattern would fail if
                // this line appeared.
                dprintfx(D_ALWAYS, 0, "hidden while quiet\n");
                // guarded catches the error, prints its message with the command name filled in
                // and exits with 1.
                throw QxError(kRefused);
            });
        },
        testing::ExitedWithCode(1), "^qxt: 2512-023 Could not obtain configuration data.\n$");
    // Without an error the standard output printer is the default again.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CommandFrame frame("qxt");
            int made = frame.guarded([] {
                dprintfx(D_ALWAYS, 0, "hidden\n");
                // The value passes through guarded to the caller, as "made 7" shows.
                return 7;
            });
            dprintfx(D_ALWAYS, 0, "made %d\n", made);
            frame.finish(0);
        },
        testing::ExitedWithCode(0), "^made 7\n$");
}

TEST(CommandFrameDeathTest, NegativeStartupCheckEndsSilently) {
    struct Refuse : ApiProcess::StartupCheck {
        // A negative result must end the command with status 1 and no output at all; the empty
        // pattern checks the silence.
        int check() override { return -1; }
    };
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CommandFrame frame("qxt");
            ApiProcess::create(0)->setStartupCheck(std::make_unique<Refuse>());
            frame.startup_check();
            exit(3);
        },
        testing::ExitedWithCode(1), "^$");
}

}  // namespace
