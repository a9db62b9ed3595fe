// The startd's task runner: exit status, files, environment, user switch, wall-clock limit, clean-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "startd/RunJournal.h"
#include "startd/TaskRunner.h"
#include "support/Eventually.h"
#include "support/Files.h"

namespace {

using qxtest::read_file;

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// task started next sees the whole text.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives each test a fresh directory that serves as the tasks' initial directory and also holds
// their output and the keepers' files. Tests can therefore use fixed file names and count
// leftovers without disturbing one another.
class TaskRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qx-task-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0777);   // a switched user writes here too
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Under a keeper, as the startd runs its tasks.
    TaskSpec shell(const std::string& script) {
        // The environment holds nothing but PATH, so whatever else a script sees must have been
        // added by the test. Relative file names in the spec are taken from dir_.
        TaskSpec s;
        s.executable = "/bin/sh";
        s.args = {"-c", script};
        s.initial_dir = dir_;
        s.env = {"PATH=/usr/bin:/bin"};
        s.keeper_prefix = keeper_prefix();
        return s;
    }
    // kept_files() recognises these files by the same four characters "end.", so the two have to
    // change together.
    std::string keeper_prefix() const { return dir_ + "/end."; }
    // The keepers' files left in the directory.
    int kept_files() const {
        // A directory that cannot be opened counts as 0 files, the same as one without leftovers.
        int n = 0;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, "end.", 4) == 0;
            ::closedir(d);
        }
        return n;
    }

    // Runs one task to its end; false when it did not start.
    bool run(const TaskSpec& spec, TaskResult& out, std::string* error = nullptr) {
        // The runner's callback refers to this promise, so the promise is declared first and
        // outlives the runner.
        std::promise<TaskResult> done;
        TaskRunner runner([&](int64_t, const TaskResult& r) { done.set_value(r); });
        std::string err;
        // A negative handle means that no task exists and no callback will come; waiting on the
        // future here would block for good.
        if (runner.start(spec, err) < 0) {
            if (error) *error = err;
            return false;
        }
        // Blocks until the callback has delivered the result, with the runner still in scope.
        // There is no time limit, so a task that does not end hangs the test.
        out = done.get_future().get();
        return true;
    }

    std::string dir_;
};

TEST_F(TaskRunnerTest, ExitStatusAndSignals) {
    struct Case {
        const char* name;
        const char* script;
        bool exited;
        int value;   // exit code or signal
    };
    // The SIGPIPE case rests on exec: an ignored signal stays ignored in the new program. If the
    // task inherited that setting from the runner's process, the shell would survive its own kill
    // and exit normally instead of dying by the signal.
    const Case kCases[] = {
        {"success", "exit 0", true, 0},
        {"exit code", "exit 3", true, 3},
        {"killed by a signal", "kill -KILL $$", false, SIGKILL},
        {"ignored SIGPIPE of the daemon does not reach the task", "kill -PIPE $$", false, SIGPIPE},
    };
    // The keeper ends as its task did, and its file goes with the reaping.
    for (bool keeper : {true, false})
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (keeper ? ", under a keeper" : ", without a keeper"));
            TaskSpec s = shell(c.script);
            // An empty prefix is how a spec asks to run without a keeper.
            if (!keeper) s.keeper_prefix.clear();
            TaskResult r;
            ASSERT_TRUE(run(s, r));
            if (c.exited) {
                ASSERT_TRUE(WIFEXITED(r.wait_status));
                EXPECT_EQ(WEXITSTATUS(r.wait_status), c.value);
            } else {
                ASSERT_TRUE(WIFSIGNALED(r.wait_status));
                EXPECT_EQ(WTERMSIG(r.wait_status), c.value);
            }
            EXPECT_FALSE(r.limit_exceeded);
            // Checked right after the result has arrived, so the keeper's file must be gone by the
            // time the callback reports the end.
            EXPECT_EQ(kept_files(), 0);
        }
}

// A runner that goes and leaves its tasks running (a startd killed or
// restarted): the next one learns how each ended from its keeper, whether
// it ended after the adoption or before, and a task whose keeper left
// nothing ends as unknown.
TEST_F(TaskRunnerTest, AKeptEndOutlivesTheRunner) {
    // A pid alone may be reused by another process; together with the start time it names one
    // particular process, and adopt() is given both.
    struct Left {
        pid_t pid;
        uint64_t ticks;
    };
    // Some CPU time, then exit 9.
    const std::string busy = "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; ";
    // Starts a task under a runner that is destroyed when the lambda returns. leave_running() has
    // to come before that, so that the task goes on without its runner.
    auto leave = [&](const std::string& script) {
        TaskRunner gone([](int64_t, const TaskResult&) {});
        std::string err;
        pid_t pid = -1;
        EXPECT_GT(gone.start(shell(script), err, &pid), 0) << err;
        Left l{pid, 0};
        // Read while the task still sleeps, since the start time can no longer be had once the
        // process is gone.
        EXPECT_TRUE(run_journal::start_ticks(pid, l.ticks));
        gone.leave_running();
        return l;
    };
    // Long enough to be adopted while it runs, on a loaded machine too.
    const Left later = leave("sleep 2; " + busy + "exit 9");
    // Still running when its start is read, so that the read cannot miss it.
    const Left before = leave("sleep 1; exit 4");
    // Waits until the pid has no start time or a different one, which means that the first process
    // is gone. Without this wait the refusal expected from adopt() below would depend on timing.
    ASSERT_TRUE(qxtest::eventually(
        [&] {
            uint64_t t = 0;
            return !run_journal::start_ticks(before.pid, t) || t != before.ticks;
        },
        10));

    std::promise<TaskResult> done;
    TaskRunner next([&](int64_t, const TaskResult& r) { done.set_value(r); });
    // The exit code 9 has to reach a runner that did not start the task. The two-second sleep at
    // the head of the script leaves room for the wait above and for this adoption.
    ASSERT_GT(next.adopt(later.pid, later.ticks, 0, false, 2000, keeper_prefix()), 0);
    TaskResult r = done.get_future().get();
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 9);
    // User and system time are added up in microseconds, so it does not matter under which of the
    // two the loop was accounted.
    EXPECT_GT(r.usage.ru_utime.tv_sec * 1000000 + r.usage.ru_utime.tv_usec + r.usage.ru_stime.tv_sec * 1000000 +
                  r.usage.ru_stime.tv_usec,
              0)
        << "the task's usage is kept with its status";

    // A process that has already ended cannot be adopted. A negative result is the cue to ask for
    // the kept end instead, which here yields exit code 4.
    EXPECT_LT(next.adopt(before.pid, before.ticks, 0, false, 2000, keeper_prefix()), 0);
    TaskResult kept;
    ASSERT_TRUE(TaskRunner::take_kept_end(keeper_prefix(), before.pid, kept));
    ASSERT_TRUE(WIFEXITED(kept.wait_status));
    EXPECT_EQ(WEXITSTATUS(kept.wait_status), 4);
    // Taking an end consumes the keeper's file, so a second attempt fails. The count after it also
    // covers the adopted task, whose file must have gone when its end was reported.
    EXPECT_FALSE(TaskRunner::take_kept_end(keeper_prefix(), before.pid, kept)) << "taken once";
    EXPECT_EQ(kept_files(), 0);

    // A keeper killed with its task leaves nothing: the end is unknown.
    const Left killed = leave("sleep 30");
    std::promise<TaskResult> lost;
    TaskRunner third([&](int64_t, const TaskResult& x) { lost.set_value(x); });
    // Adoption comes before the kill, because a process that is gone is refused. The negative pid
    // then addresses the whole process group, so keeper and task die together and no status gets
    // written.
    ASSERT_GT(third.adopt(killed.pid, killed.ticks, 0, false, 2000, keeper_prefix()), 0);
    ::kill(-killed.pid, SIGKILL);
    EXPECT_EQ(lost.get_future().get().wait_status, TaskRunner::kUnknownEnd);
}

TEST_F(TaskRunnerTest, FilesAreTakenFromTheInitialDirectory) {
    write_file(dir_ + "/in.txt", "hello\n");
    struct Case {
        const char* name;
        const char* output;
        const char* error;
        const char* want_out;
        const char* want_err;
    };
    // In the second case both streams name one file. Had each been opened with its own offset,
    // "oops" would overwrite the start of "hello"; the expected text holds all three lines in the
    // order they were written. The null want_err skips a second look at the same file.
    const Case kCases[] = {
        {"separate files", "out.txt", "err.txt", "hello\nsay\n", "oops\n"},
        {"one file for both keeps both", "both.txt", "both.txt", "hello\nsay\noops\n", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TaskSpec s = shell("cat; echo say; echo oops >&2");
        // The three names are relative, and the checks look for the output under dir_, so they
        // must be resolved against the initial directory and not the test's own.
        s.input = "in.txt";
        s.output = c.output;
        s.error = c.error;
        TaskResult r;
        ASSERT_TRUE(run(s, r));
        EXPECT_EQ(read_file(dir_ + "/" + c.output), c.want_out);
        if (c.want_err) {
            EXPECT_EQ(read_file(dir_ + "/" + c.error), c.want_err);
        }
    }
}

TEST_F(TaskRunnerTest, EnvironmentIsTheTasksOwn) {
    ::setenv("QX_DAEMON_ONLY", "leak", 1);
    // The shell expands an unset variable to nothing, so the empty text after the colon proves
    // that the variable set in this process did not get through. The second line, from pwd,
    // confirms the initial directory.
    TaskSpec s = shell("echo \"$FOO:$QX_DAEMON_ONLY\"; pwd");
    // The value contains a space and must arrive as one entry, not split into words.
    s.env.push_back("FOO=bar baz");
    s.output = "env.txt";
    TaskResult r;
    ASSERT_TRUE(run(s, r));
    EXPECT_EQ(read_file(dir_ + "/env.txt"), "bar baz:\n" + dir_ + "\n");
    ::unsetenv("QX_DAEMON_ONLY");
}

TEST_F(TaskRunnerTest, ProgramIsLookedUpInTheTasksPath) {
    TaskSpec s;
    s.executable = "echo";
    s.args = {"found"};
    s.initial_dir = dir_;
    // The first PATH entry does not exist, so the search has to go on to /bin. The bare name
    // "echo" is looked up in the task's own PATH, taken from this list.
    s.env = {"PATH=/nonexistent:/bin"};
    s.output = "o";
    TaskResult r;
    ASSERT_TRUE(run(s, r));
    EXPECT_EQ(read_file(dir_ + "/o"), "found\n");
}

TEST_F(TaskRunnerTest, StartFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::string executable;
        std::string dir;
        std::string input;
        std::string output;
        const char* reason;
        bool job_fault;   // every machine would refuse it
        std::vector<std::string> args = {};
    };
    // The last case passes a single argument of 4 << 20 = 4194304 characters, more than Linux
    // accepts for one string, so exec itself fails. The reasons are matched as substrings, which
    // leaves the rest of each message free to change.
    const Case kCases[] = {
        {"no program", "", dir_, "", "", "no program to run", true},
        {"missing program", "/nonexistent/prog", dir_, "", "", "cannot run the program /nonexistent/prog", true},
        {"program not found in PATH", "no-such-program-here", dir_, "", "", "cannot run the program", true},
        {"program without exec bit", dir_ + "/plain", dir_, "", "", "Permission denied", true},
        {"missing directory", "/bin/true", dir_ + "/nope", "", "", "cannot enter the initial directory", true},
        {"missing input", "/bin/true", dir_, "absent.txt", "", "cannot open the input file", true},
        {"output in a missing directory", "/bin/true", dir_, "", "nodir/out",
         "cannot open the output file nodir/out: No such file or directory", true},
        {"arguments beyond what exec takes", "/bin/echo", dir_, "", "", "Argument list too long", true,
         {std::string(4 << 20, 'x')}},
    };
    // This file exists but has no execute bit for anyone, so even root is refused with "Permission
    // denied" rather than "not found".
    std::ofstream(dir_ + "/plain") << "echo never\n";
    ::chmod((dir_ + "/plain").c_str(), 0644);
    // One runner serves all the cases, so a failed start that left something behind would show in
    // a later callback or in the final running() count.
    TaskRunner runner([](int64_t, const TaskResult&) { ADD_FAILURE() << "a failed start must not end later"; });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TaskSpec s;
        s.executable = c.executable;
        s.args = c.args;
        s.initial_dir = c.dir;
        s.input = c.input;
        s.output = c.output;
        s.env = {"PATH=/bin"};
        std::string err;
        // Starts as the opposite of the expected value, so a start() that leaves the flag
        // untouched fails the check.
        bool job_fault = !c.job_fault;
        EXPECT_EQ(runner.start(s, err, nullptr, &job_fault), -1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(job_fault, c.job_fault);
    }
    EXPECT_EQ(runner.running(), 0);
}

TEST_F(TaskRunnerTest, WallClockLimitEndsTheTask) {
    struct Case {
        const char* name;
        const char* script;
        int signal;
    };
    // An ignored signal is inherited by the shell's children, so in the second case SIGTERM ends
    // neither the shell nor its sleeps. What remains is the SIGKILL after the grace time: 100 ms
    // of limit plus 100 ms of grace, far below the 30 s of the sleep.
    const Case kCases[] = {
        {"SIGTERM at the limit", "sleep 30", SIGTERM},
        {"SIGKILL when SIGTERM is ignored", "trap '' TERM; sleep 30 & wait; sleep 30", SIGKILL},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TaskSpec s = shell(c.script);
        s.wall_clock_limit_ms = 100;
        s.kill_grace_ms = 100;
        TaskResult r;
        ASSERT_TRUE(run(s, r));
        EXPECT_TRUE(r.limit_exceeded);
        ASSERT_TRUE(WIFSIGNALED(r.wait_status));
        EXPECT_EQ(WTERMSIG(r.wait_status), c.signal);
    }
}

TEST_F(TaskRunnerTest, TerminateAndLeftoverProcessesOfTheGroup) {
    std::promise<TaskResult> done;
    TaskRunner runner([&](int64_t, const TaskResult& r) { done.set_value(r); });
    // The task leaves a background process behind that must not outlive it.
    TaskSpec s = shell("sleep 30 & echo $! > bg.pid; sleep 30");
    std::string err;
    int64_t h = runner.start(s, err);
    ASSERT_GT(h, 0) << err;
    std::string pid_text;
    // Polls up to 200 times with 5 ms between, about one second. The file may be absent, or
    // created but still empty, and both read as empty text.
    for (int i = 0; i < 200 && pid_text.empty(); ++i) {
        pid_text = read_file(dir_ + "/bg.pid");
        if (pid_text.empty()) ::usleep(5000);
    }
    ASSERT_FALSE(pid_text.empty());
    pid_t bg = std::atoi(pid_text.c_str());
    EXPECT_TRUE(runner.terminate(h));
    TaskResult r = done.get_future().get();
    // A requested end and a limit end can both show SIGTERM in the status; the two flags are what
    // tells them apart.
    EXPECT_TRUE(r.terminated);
    EXPECT_FALSE(r.limit_exceeded);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGTERM);
    // After the end has been reported the handle no longer names a task, so a second terminate
    // finds nothing.
    EXPECT_FALSE(runner.terminate(h));
    // The leftover is killed with its group (it may still be a zombie of init).
    bool gone = false;
    // In /proc/<pid>/stat the state letter follows the program name in parentheses, so ") Z" marks
    // a zombie: killed, but not yet collected by its parent. An empty read means that the entry is
    // gone altogether.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::string st = read_file("/proc/" + std::to_string(bg) + "/stat");
        gone = st.empty() || st.find(") Z") != std::string::npos;
        if (!gone) ::usleep(5000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(TaskRunnerTest, UserSwitchOnlyAsRoot) {
    TaskSpec s;
    s.executable = "/usr/bin/id";
    s.args = {"-u"};
    s.initial_dir = dir_;
    s.output = "id.txt";
    s.env = {"PATH=/usr/bin:/bin"};
    s.user = "nobody";
    TaskResult r;
    // What can be tested depends on who runs the test. Without root the switch has to be refused;
    // with root the switch itself is tested first, and then the refusal from a child that has
    // given root up.
    if (::geteuid() != 0) {
        // Not root: another user's task would run as this one; it is refused.
        std::string err;
        EXPECT_FALSE(run(s, r, &err));
        EXPECT_NE(err.find("runs only the jobs of"), std::string::npos) << err;
        return;
    }
    ASSERT_TRUE(run(s, r));
    EXPECT_EQ(read_file(dir_ + "/id.txt"), "65534\n");

    // A runner that is not root, here a child of this test as `daemon`.
    passwd* pw = ::getpwnam("daemon");
    if (pw == nullptr) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The child is a separate process, so its error text has to travel back through a pipe; its
    // exit code tells the rest: 0 for refused, 1 for started, 2 when the change of user failed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string err;
        // The order matters: groups and group id go first, because after setuid has given root up
        // the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
        bool refused = false;
        {
            // The inner block destroys the runner before _exit, which runs no destructors.
            TaskRunner runner([](int64_t, const TaskResult&) {});
            refused = runner.start(s, err) < 0;
        }
        ssize_t w = ::write(fds[1], err.data(), err.size());
        (void)w;
        _exit(refused ? 0 : 1);
    }
    ::close(fds[1]);
    std::string err;
    char buf[256];
    // The loop ends when read returns 0, which needs every write end closed. That is why the
    // parent closes its own copy first; otherwise it would wait on itself after the child has
    // gone.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "nobody's task started under daemon: " << err;
    EXPECT_NE(err.find("runs only the jobs of daemon, not those of nobody"), std::string::npos) << err;

    if (::geteuid() == 0) {
        // Still running as root, so the refusal here can come only from the unknown name and not
        // from a missing right to switch.
        s.user = "no-such-user-qx";
        std::string err;
        EXPECT_FALSE(run(s, r, &err));
        EXPECT_NE(err.find("not known"), std::string::npos) << err;
    }
}

// Output files were created 0644 whatever the job's umask.
TEST_F(TaskRunnerTest, OutputFilesTakeTheJobsUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        mode_t mode;
    };
    // The mode is 0666 with the umask's bits removed. For 0137 that takes away the owner's execute
    // bit, which 0666 does not have, the group's write bit and all bits of the others, leaving
    // 0640.
    const Case kCases[] = {{"private", 077, 0600}, {"usual", 022, 0644}, {"none", 0, 0666}, {"odd bits", 0137, 0640}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TaskSpec s = shell("echo out; echo err >&2");
        s.output = std::string("out.") + c.name;
        s.error = std::string("err.") + c.name;
        s.umask = c.umask;
        TaskResult r;
        ASSERT_TRUE(run(s, r));
        // Both files are checked, since output and error are separate names here and each has to
        // take the umask.
        for (const std::string& f : {s.output, s.error}) {
            struct stat st;
            ASSERT_EQ(::stat((dir_ + "/" + f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << f;
        }
    }
}

}  // namespace

// A gated task is set up but runs its program only once released; one
// discarded, or whose runner's process is gone (its gate closes unwritten),
// never runs. A program that cannot run is reported by the release.
TEST_F(TaskRunnerTest, GatedTaskRunsOnlyOnceReleased) {
    // The runner's process killed with a task still gated: it ends unrun.
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        TaskRunner gone([](int64_t, const TaskResult&) {});
        TaskSpec left = shell("echo ran > " + dir_ + "/left");
        left.gated = true;
        std::string e;
        // SIGKILL leaves no chance for a destructor to discard the task, so the gate closes merely
        // because the process is gone. If the start fails, the child exits with 1 instead, and the
        // WIFSIGNALED check below reports it.
        if (gone.start(left, e) > 0) ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(owner, &st, 0), owner);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the gated start failed";
    ::usleep(300 * 1000);
    // The pause before this check gives a task that wrongly slipped through its gate time to write
    // the file.
    EXPECT_EQ(read_file(dir_ + "/left"), "");

    // Can be fulfilled once, by the released task. The discarded task and the one whose program is
    // missing must not report an end through this runner, as a second set_value would throw.
    std::promise<TaskResult> done;
    TaskRunner runner([&](int64_t, const TaskResult& r) { done.set_value(r); });
    std::string err;
    TaskSpec ran = shell("echo ran > " + dir_ + "/ran");
    ran.gated = true;
    int64_t h = runner.start(ran, err);
    ASSERT_GT(h, 0) << err;
    ::usleep(300 * 1000);
    EXPECT_EQ(read_file(dir_ + "/ran"), "") << "not before the release";
    ASSERT_TRUE(runner.release(h, err)) << err;
    EXPECT_EQ(WEXITSTATUS(done.get_future().get().wait_status), 0);
    EXPECT_EQ(read_file(dir_ + "/ran"), "ran\n");

    TaskSpec dropped = shell("echo ran > " + dir_ + "/dropped");
    dropped.gated = true;
    h = runner.start(dropped, err);
    ASSERT_GT(h, 0) << err;
    // Discarding takes the handle away as well, so the release that follows has to fail instead of
    // opening the gate.
    runner.discard(h);
    EXPECT_FALSE(runner.release(h, err));
    ::usleep(200 * 1000);
    EXPECT_EQ(read_file(dir_ + "/dropped"), "");

    TaskSpec missing = shell("");
    missing.executable = dir_ + "/no-such-program";
    missing.gated = true;
    // Starting succeeds although the program does not exist, because a gated task does not attempt
    // to run it before the release. The error and the job's fault therefore come out of release().
    h = runner.start(missing, err);
    ASSERT_GT(h, 0) << err;
    bool fault = false;
    EXPECT_FALSE(runner.release(h, err, &fault));
    EXPECT_NE(err.find("cannot run the program"), std::string::npos) << err;
    EXPECT_TRUE(fault);
}
