// OneMachineRoad: a one-machine test cluster (negotiator, schedd, startd) with two step scripts, and the commands run against it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "support/Reachable.h"

namespace road {

constexpr uid_t kNobody = 65534;

struct Outcome {
    int status = -1;
    std::string out;
};

// The machine localhost runs two steps at once; every program is stopped by
// its own pid. The user running the test is the administrator. quick.cmd
// notes its step id in order.txt; wait.cmd notes its start and runs until
// the file "release" appears, then notes its end.
class OneMachineRoad : public ::testing::Test {
protected:
    // `settings` go before the cycle interval, in the configuration;
    // `stanza_tail` follows the fields of localhost's stanza.
    void start_cluster(int interval, const std::string& settings = "", const std::string& stanza_tail = "") {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-road-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        ASSERT_TRUE(write_cluster_config(
            dir_, settings + "NEGOTIATOR_INTERVAL = " + std::to_string(interval) +
                      "\nNEGOTIATOR_REMOVE_COMPLETED = 1\nlocalhost: type = machine\n    class = No_Class(2)\n" +
                      stanza_tail));
        std::ofstream(dir_ + "/quick.sh") << "#!/bin/sh\necho \"$QX_STEP_ID\" >> " << dir_ << "/order.txt\n";
        std::ofstream(dir_ + "/wait.sh") << "#!/bin/sh\necho \"$QX_STEP_ID start\" >> " << dir_
                                         << "/order.txt\nwhile [ ! -e " << dir_ << "/release ]; do sleep 0.2; done\necho \"$QX_STEP_ID end\" >> "
                                         << dir_ << "/order.txt\n";
        for (const char* script : {"quick", "wait"}) {
            ::chmod((dir_ + "/" + script + ".sh").c_str(), 0755);
            std::ofstream(dir_ + "/" + script + ".cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                                          << "/" << script << ".sh\n#QX queue\n";
        }
        programs_ = std::make_unique<ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
        programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
        ASSERT_TRUE(log_has("Schedd on machine localhost is up")) << log();
        ASSERT_TRUE(log_has("Marking startd available in machine object for localhost")) << log();
    }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    // Runs in a child as the test's user or as `uid`, with the cluster's
    // configuration; the child's exit status.
    int as_user(uid_t uid, const std::function<int()>& body, const std::string& out = "command.out") {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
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

    Outcome command(const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        const std::string submit = QX_QXSUBMIT_BIN;
        std::vector<std::string> args = {qxtest::reachable_program(submit.substr(0, submit.rfind('/')) + "/" + name, dir_)};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = as_user(uid, [&] {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            return 127;
        });
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // The step id of the job submitted from `file`, once the negotiator has it.
    std::string submit(const char* file) {
        Outcome r = command("qxsubmit", {dir_ + "/" + file});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        const std::string job = r.out.substr(a + 9, b - a - 9);
        EXPECT_TRUE(log_has("Step " + job + ".0 enqueued")) << log();
        return job + ".0";
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    bool log_has(const std::string& text, int seconds = 20) {
        return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }
    std::string ran() { return read_file(dir_ + "/order.txt"); }
    bool ran_has(const std::string& text, int seconds = 20) {
        return eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }
    // Nothing of `text` shows in what ran for `seconds` (a step that would
    // start gets several cycles of a one-second interval).
    bool stays_out(const std::string& text, int seconds = 4) {
        return !eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }

    std::string dir_;
    std::unique_ptr<ClusterPrograms> programs_;
};

}  // namespace road
