// RoadTest: the frame of an end-to-end test: a private directory, the programs started in it, and what their logs and commands say.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "e2e/StepLog.h"
#include "support/Reachable.h"

namespace road {

// What a command printed and how it ended.
struct Outcome {
    int status = -1;
    std::string out;
};

// The path of one of the commands of the build.
inline std::string command_bin(const std::string& name) { return command_path(QX_QXSUBMIT_BIN, name); }

// The whole minute at or after `ahead` seconds from now: qxmkres takes
// start times to the minute.
inline time_t minute_after(time_t ahead) {
    const time_t t = ::time(nullptr) + ahead;
    return t + (60 - t % 60) % 60;
}

// `t` as qxmkres takes it (local time, to the minute).
inline std::vector<std::string> at_time(time_t t) {
    tm local{};
    ::localtime_r(&t, &local);
    char day[32], clock[16];
    ::strftime(day, sizeof day, "%m/%d/%Y", &local);
    ::strftime(clock, sizeof clock, "%H:%M", &local);
    return {day, clock};
}

// A time `ahead` seconds from now as qxmkres takes it: the day and the clock.
inline std::vector<std::string> reservation_time(time_t ahead) { return at_time(minute_after(ahead)); }

// A test opens its directory in SetUp (after REQUIRE_MUNGE); the programs it
// starts there are stopped by their pids when it ends, and the directory is
// kept only when the test failed.
class RoadTest : public ::testing::Test {
protected:
    void open_dir(const std::string& name, mode_t mode = 0755) {
        dir_ = make_test_dir(name, mode);
        ASSERT_FALSE(dir_.empty()) << "no test directory";
        programs_ = std::make_unique<ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    void TearDown() override {
        programs_.reset();
        drop_test_dir(dir_, HasFailure());
    }

    // An executable shell script `name` in the directory.
    void script(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
        ::chmod((dir_ + "/" + name).c_str(), 0755);
    }

    // dir/<name>.cmd: one step that runs dir/<name>.sh.
    void script_job(const std::string& name) {
        std::ofstream(dir_ + "/" + name + ".cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_ << "/"
                                                  << name << ".sh\n#QX queue\n";
    }
    // quick.sh: notes its step id in order.txt.
    void quick_script() { script("quick.sh", "echo \"$QX_STEP_ID\" >> " + dir_ + "/order.txt\n"); }
    // The lines of order.txt: the steps that ran, in the order they ran.
    std::vector<std::string> order() { return file_lines(dir_ + "/order.txt"); }

    pid_t start_negotiator() { return programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out"); }
    pid_t start_schedd() { return programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out"); }
    // A startd for localhost, reporting every `interval` seconds; `more`
    // (say {"-M", ""}) goes before the interval.
    pid_t start_local_startd(std::vector<std::string> more = {}, const std::string& interval = "1") {
        std::vector<std::string> args = {QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost"};
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"-u", interval});
        return programs_->start(args, "startd.out");
    }

    // The startd of machine `name` of a cluster of two startds (Quorx2.cfg
    // but for localhost), standing for no other machine (an empty -M).
    pid_t start_startd_of(const std::string& name) {
        return programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", name, "-M", "", "-u", "2"},
                                "startd." + name + ".out", name == "localhost" ? "Quorx.cfg" : "Quorx2.cfg");
    }

    // The negotiator and the schedd, up once both sockets are there and the
    // negotiator has heard from the schedd `ups` times in this directory.
    void start_central(int ups) {
        negotiator_ = start_negotiator();
        schedd_ = start_schedd();
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"})
            ASSERT_TRUE(socket_up(socket)) << socket;
        ASSERT_TRUE(eventually([&] { return count(log(), "Schedd on machine localhost is up") >= ups; }, 15)) << log();
    }
    // A program this test started dies without a word; its socket goes too.
    void kill_program(pid_t& pid, const std::string& socket) {
        programs_->stop_started(pid, SIGKILL);
        pid = -1;
        ::unlink((dir_ + "/" + socket).c_str());
    }
    // The startd `pid` (started by start_local_startd) killed and started
    // again, reporting its machines anew.
    void restart_local_startd(pid_t& pid, std::vector<std::string> more = {}) {
        kill_program(pid, "startd.localhost");
        const size_t before = read_file(dir_ + "/StartdLog").size();
        pid = start_local_startd(std::move(more));
        ASSERT_TRUE(socket_up("startd.localhost"));
        ASSERT_TRUE(eventually([&] { return read_file(dir_ + "/StartdLog").size() > before; }, 10));
        // A report or two of every machine (every second).
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    // Both central daemons die at once: only the schedd's spool is left.
    void kill_central() {
        kill_program(negotiator_, "negotiator_unix_stream_socket");
        kill_program(schedd_, "schedd.localhost");
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    std::string schedd_log() { return read_file(dir_ + "/ScheddLog"); }
    // The negotiator logged `text` after the first `from` bytes of its log,
    // within `seconds` (-1: the test's log_wait_).
    bool log_has(const std::string& text, int seconds = -1, size_t from = 0) {
        return eventually(
            [&] {
                const std::string all = log();
                return all.size() > from && all.find(text, from) != std::string::npos;
            },
            seconds < 0 ? log_wait_ : seconds);
    }
    bool startd_known(const std::string& machine, int seconds = -1) {
        return log_has("Marking startd available in machine object for " + machine, seconds);
    }
    bool socket_up(const std::string& name, int seconds = 10) {
        return eventually([&] { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }, seconds);
    }
    // Whether the negotiator logged the change of `step` ("Running(cur)->Completed(new)").
    bool changed(const std::string& step, const std::string& change, int seconds = -1) {
        return eventually([&] { return state_change_at(log(), step, change) != std::string::npos; },
                          seconds < 0 ? change_wait_ : seconds);
    }
    // The negotiator logged the step's change into `state` ("Removed",
    // "Hold"), after the first `from` bytes of its log.
    bool reached(const std::string& step, const std::string& state, int seconds = 15, size_t from = 0) {
        return eventually(
            [&] { return state_change_at(log(), step, "->" + state + "(new)", from) != std::string::npos; }, seconds);
    }

    // A command of the build run to its end in the directory.
    Outcome command(const std::string& name, std::vector<std::string> words) {
        std::vector<std::string> args = {command_bin(name)};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = programs_->run(args, "command.out");
        r.out = read_file(dir_ + "/command.out");
        return r;
    }
    // Runs `body` in a child with dir/<config>, as the test's user or as
    // `uid` (possible only as root), its output in dir/<out>; the child's
    // exit status.
    int as_user(uid_t uid, const std::function<int()>& body, const std::string& out = "command.out",
                const std::string& config = "Quorx.cfg") {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/" + config).c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            int o = ::open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1), ::dup2(o, 2);
            if (::chdir(dir_.c_str()) != 0) _exit(125);
            if (uid != static_cast<uid_t>(-1)) {
                passwd* pw = ::getpwuid(uid);
                if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0)
                    _exit(125);
            }
            _exit(body());
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The command `args` run to its end by as_user(); args[0] is made a
    // program the user may run.
    Outcome command_as(uid_t uid, std::vector<std::string> args, const std::string& config = "Quorx.cfg") {
        args[0] = qxtest::reachable_program(args[0], dir_);
        Outcome r;
        r.status = as_user(uid, [&] {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            return 127;
        }, "command.out", config);
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // The job id a run of qxsubmit reported, empty (and a failure) when it failed.
    std::string job_of(const Outcome& r) {
        const std::string job = submitted_job(r.out);
        if (r.status != 0 || job.empty()) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
        }
        return r.status != 0 ? "" : job;
    }
    // The job id of `file` submitted with qxsubmit; empty when it failed.
    std::string qxsubmit(const std::string& file) {
        Outcome r;
        r.status = programs_->run({QX_QXSUBMIT_BIN, file}, "submit.out");
        r.out = read_file(dir_ + "/submit.out");
        return job_of(r);
    }
    // The job id a run of qxsubmit reported, checked to be in the
    // negotiator's queues; requests find it from then on.
    std::string queued_job(const Outcome& r) {
        const std::string job = job_of(r);
        if (!job.empty()) {
            EXPECT_TRUE(log_has("Step " + job + ".0 enqueued")) << log();
        }
        return job;
    }

    // The pid a task wrote into dir/<name>, once written (10 s); 0 when none.
    pid_t written_pid(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        return eventually([&] { return !read_file(path).empty(); }, 10) ? std::atoi(read_file(path).c_str()) : 0;
    }
    // The process `pid` has ended within 10 s.
    static bool process_gone(pid_t pid) {
        return eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10);
    }

    // What qxq with `words` lists; it must end well.
    std::string qxq_listing(std::vector<std::string> words) {
        words.insert(words.begin(), command_bin("qxq"));
        const int st = programs_->run(words, "qxq.out");
        std::string out = read_file(dir_ + "/qxq.out");
        EXPECT_EQ(st, 0) << out;
        return out;
    }

    // What qxq -s shows of a step; says() keeps the last showing in `last`.
    std::string qxq_s(const std::string& step) {
        programs_->run({QX_QXQ_BIN, "-s", step}, "qxq.out");
        return read_file(dir_ + "/qxq.out");
    }
    bool says(const std::string& step, const std::string& text, int seconds = 20) {
        return eventually(
            [&] {
                last = qxq_s(step);
                return last.find(text) != std::string::npos;
            },
            seconds);
    }

    // The longest waits for a log line and for a state change by default.
    int log_wait_ = 15;
    int change_wait_ = 10;
    std::string last;
    std::string dir_;
    std::unique_ptr<ClusterPrograms> programs_;
    pid_t negotiator_ = -1, schedd_ = -1;
};

}  // namespace road
