// How a step's own road ends, on the real programs: final state, completion code, the reason of a held step, which dependents ran.
#include <gtest/gtest.h>
#include <pwd.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// One machine runs the negotiator, the schedd and a real startd.
class Outcome : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("outcome"));
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 600\nNEGOTIATOR_REJECT_DEFER = 60\n"
                  "default: type = machine\n    class = small(32)\nsmall: type = class\nunrun: type = class\n"
                  "localhost: type = machine\n    max_starters = 32\n"));
    }

    void start_cluster() {
        start_negotiator();
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-M", "", "-u", "2"}, "startd.out");
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost"));
    }

    // A job of three steps: `main` runs `script` (the file itself, written
    // without exec bit), `ok` and `bad` touch a marker when main ended 0 or not 0.
    std::string job_file(const std::string& name, const std::string& main_lines, const std::string& script) {
        std::string path = dir_ + "/" + name + ".cmd";
        const bool own_output = main_lines.find("#QX output") != std::string::npos;
        std::ofstream(path) << "#QX job_name = " << name << "\n#QX class = small\n"
                            << (own_output ? "" : "#QX output = " + dir_ + "/" + name + ".out\n")
                            << "#QX step_name = main\n" << main_lines << "#QX queue\n"
                            << "#QX step_name = ok\n#QX dependency = main == 0\n#QX initialdir = " << dir_ << "\n"
                            << "#QX output =\n#QX wall_clock_limit =\n#QX hold =\n#QX executable = /bin/sh\n"
                            << "#QX arguments = -c \"echo \\\"ok ran\\\" > '" << dir_ << "/" << name << ".ok'\"\n"
                            << "#QX queue\n"
                            << "#QX step_name = bad\n#QX dependency = main != 0\n"
                            << "#QX arguments = -c 'echo bad > " << dir_ << "/" << name << ".bad'\n#QX queue\n"
                            << script;
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // qxq's output for the arguments.
    std::string qxq(std::vector<std::string> args) {
        args.insert(args.begin(), QX_QXQ_BIN);
        programs_->run(args, "qxq.out");
        return read_file(dir_ + "/qxq.out");
    }

    // The value of a "Label: value" line of qxq -l, trimmed.
    static std::string field(const std::string& listing, const std::string& label) {
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(label + ":");
            if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
            std::string v = line.substr(at + label.size() + 1);
            size_t b = v.find_first_not_of(' ');
            return b == std::string::npos ? "" : v.substr(b);
        }
        return "<no " + label + ">";
    }

    bool exists(const std::string& name) { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }

    // The name of the first mail in the cluster's mail spool, empty when none.
    std::string first_mail() {
        std::string found;
        if (DIR* d = ::opendir((dir_ + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("mail.", 0) == 0) found = e->d_name;
            ::closedir(d);
        }
        return found;
    }

};

TEST_F(Outcome, EveryEndIsKeptShownAndActedOn) {
    start_cluster();
    const auto began = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::string main_lines;   // the main step's own statements
        std::string script;
        const char* state;        // qxq -l "Status" of main at the end
        const char* code;         // qxq -l "Completion Code"
        std::string reason;       // in qxq -s for a step that waits; empty: none asked
        bool ok_runs, bad_runs;
        std::string output;       // what main wrote, when it ran
    };
    const std::string d = dir_;
    std::vector<Case> cases = {
        {"exit0", "", "echo \"$QX_STEP_NAME of $QX_JOB_NAME as $USER in $(pwd) home=$HOME shell=$SHELL\"\nexit 0\n",
         "Completed", "0", "", true, false, ""},
        {"exit3", "", "exit 3\n", "Completed", "768", "", false, true, ""},
        {"sigkill", "", "kill -9 $$\n", "Completed", "9", "", false, true, ""},
        {"wallclock", "#QX wall_clock_limit = 3\n", "trap '' XCPU\nsleep 60\n", "Completed", "15", "", false, true, ""},
        // Dead of the soft limit's signal: ended at its limit all the same.
        {"softlimit", "#QX wall_clock_limit = 60, 2\n", "sleep 60\n", "Completed", "24", "", false, true, ""},
        {"noshebang", "#QX arguments = one 'two words' \"three\\\"q\"\n",
         "for a in \"$@\"; do echo \"[$a]\"; done\n", "Completed", "0", "", true, false,
         "[one]\n[two words]\n[three\"q]\n"},
        {"shell", "#QX shell = /bin/sh\n", "echo \"$SHELL\"\n", "Completed", "0", "", true, false, "/bin/sh\n"},
        {"edited", "#QX hold = user\n", "echo as submitted\n", "Completed", "0", "", true, false, "as submitted\n"},
        {"stdin", "", "echo from a pipe\n", "Completed", "0", "", true, false, "from a pipe\n"},
        {"nodir", "#QX initialdir = " + d + "/missing\n", "echo never\n", "User Hold", "",
         "cannot enter the initial directory " + std::string(d) + "/missing: No such file or directory", false, false,
         ""},
        {"nooutdir", "#QX output = " + d + "/missing/out\n", "echo never\n", "User Hold", "",
         "cannot open the output file " + std::string(d) + "/missing/out", false, false, ""},
    };
    std::map<std::string, std::string> ids;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = job_file(c.name, c.main_lines, c.script);
        if (std::string(c.name) == "stdin") {
            int st = programs_->run({"/bin/sh", "-c", std::string("cat '") + file + "' | " + QX_QXSUBMIT_BIN + " -"},
                                    "submit.out");
            EXPECT_EQ(st, 0) << read_file(dir_ + "/submit.out");
            ids[c.name] = road::submitted_job(read_file(dir_ + "/submit.out"));
        } else {
            ids[c.name] = qxsubmit(file);
        }
        ASSERT_FALSE(ids[c.name].empty());
    }
    // What runs is the copy taken at submission, not the file as it is now.
    job_file("edited", "", "echo edited afterwards\n");
    EXPECT_EQ(programs_->run({QX_QXHOLD_BIN, "-r", ids["edited"]}, "hold.out"), 0) << read_file(dir_ + "/hold.out");

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string main = ids[c.name] + ".0";
        std::string listing;
        bool settled = eventually(
            [&] {
                listing = qxq({"-l", main});
                return field(listing, "Status") == c.state;
            },
            30);
        EXPECT_TRUE(settled) << listing;
        EXPECT_EQ(field(listing, "Completion Code"), c.code);
        if (!c.reason.empty()) {
            EXPECT_NE(qxq({"-s", main}).find(c.reason), std::string::npos) << qxq({"-s", main});
            EXPECT_NE(field(listing, "Negotiator Messages").find(c.reason), std::string::npos) << listing;
        }
        const std::string name = c.name;
        if (c.ok_runs || c.bad_runs) {
            EXPECT_TRUE(eventually([&] { return exists(name + ".ok") || exists(name + ".bad"); }, 20));
        }
        EXPECT_EQ(exists(name + ".ok"), c.ok_runs);
        EXPECT_EQ(exists(name + ".bad"), c.bad_runs);
        if (!c.output.empty()) {
            EXPECT_EQ(read_file(dir_ + "/" + name + ".out"), c.output);
        }
    }
    for (const char* limited : {"wallclock", "softlimit"})
        EXPECT_NE(read_file(dir_ + "/ScheddLog").find("Step " + ids[limited] + ".0 reached its wall-clock limit"),
                  std::string::npos)
            << limited;
    EXPECT_EQ(read_file(dir_ + "/exit0.out"),
              "main of exit0 as " + std::string(::getpwuid(::geteuid())->pw_name) + " in " + dir_ + " home=" +
                  ::getpwuid(::geteuid())->pw_dir + " shell=" + ::getpwuid(::geteuid())->pw_shell + "\n");

    // What went as it should leaves no warning: the schedd's acknowledgement
    // of a start made the step Starting before its own report said so, and
    // a negotiator without fair share is not sent the table at every end.
    const std::string log = read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(log.find("not found in pending or resume pending state by JobStarting"), std::string::npos);
    size_t refused = 0;
    for (size_t at = log.find("rejected as Fair Share Scheduling is not on"); at != std::string::npos;
         at = log.find("rejected as Fair Share Scheduling is not on", at + 1))
        ++refused;
    // The start may see the two asks for every job and the send made before
    // the first refusal came back; after that, one a minute.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    EXPECT_LE(refused, 4 + static_cast<size_t>(minutes.count())) << "of some 20 step ends";
}

// A step held because it could not start runs once its owner mends the job and releases it.
TEST_F(Outcome, HeldStartRunsOnceMendedAndReleased) {
    start_cluster();
    const std::string job = qxsubmit(job_file("later", "#QX initialdir = " + dir_ + "/later\n", "pwd\n"));
    const std::string main = job + ".0";
    std::string listing;
    ASSERT_TRUE(eventually(
        [&] {
            listing = qxq({"-l", main});
            return field(listing, "Status") == "User Hold";
        },
        20))
        << listing;
    ASSERT_EQ(::mkdir((dir_ + "/later").c_str(), 0755), 0);
    EXPECT_EQ(programs_->run({QX_QXHOLD_BIN, "-r", main}, "hold.out"), 0) << read_file(dir_ + "/hold.out");
    EXPECT_TRUE(eventually(
        [&] {
            listing = qxq({"-l", main});
            return field(listing, "Status") == "Completed";
        },
        20))
        << listing;
    EXPECT_EQ(field(listing, "Completion Code"), "0");
    EXPECT_EQ(field(listing, "Negotiator Messages"), "") << "the reason of the hold is gone";
    EXPECT_EQ(read_file(dir_ + "/later.out"), dir_ + "/later\n");
    EXPECT_TRUE(eventually([&] { return exists("later.ok"); }, 20));
}

// Steps that no machine can take say why in qxq -s, instead of "waiting to be scheduled".
TEST_F(Outcome, StepsThatCanNeverRunSayWhy) {
    start_cluster();
    struct Case {
        const char* name;
        const char* lines;
        const char* reason;
    } cases[] = {
        // A class defined nowhere is refused at submission; this one no machine runs.
        {"class_no_machine_runs", "#QX class = unrun\n", "1 machine does not support job class unrun.\n"},
        {"unknown_variable", "#QX class = small\n#QX requirements = (Colour == \"red\")\n",
         "1 machine cannot be used: REQUIREMENTS cannot be evaluated.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir_ + "/" + c.name + ".cmd";
        std::ofstream(file) << c.lines << "#QX queue\necho never\n";
        const std::string step = qxsubmit(file) + ".0";
        std::string analysis;
        EXPECT_TRUE(eventually(
            [&] {
                analysis = qxq({"-s", step});
                return analysis.find(c.reason) != std::string::npos;
            },
            15))
            << analysis;
        EXPECT_NE(analysis.find("No machine can be used to run this job step."), std::string::npos) << analysis;
        EXPECT_EQ(analysis.find("waiting to be scheduled"), std::string::npos) << analysis;
    }
}

// A step the negotiator removes on arrival tells its owner why: qxq while it
// is known, and a mail when its notification asks for one. A second step on
// hold keeps the job, and with it the removed step, in the queue: alone, the
// job could end before the first qxq asks.
TEST_F(Outcome, StepRemovedOnArrivalReachesItsOwner) {
    start_cluster();
    std::ofstream(dir_ + "/two_per_node.cmd") << "#QX class = small\n#QX job_type = parallel\n#QX node = 1\n"
                                              << "#QX tasks_per_node = 2\n#QX notification = error\n"
                                              << "#QX executable = /bin/true\n#QX queue\n"
                                              << "#QX tasks_per_node = 1\n#QX hold = user\n"
                                              << "#QX queue\n";
    const std::string step = qxsubmit(dir_ + "/two_per_node.cmd") + ".0";
    const char* reason = "The default scheduler does not support multiple tasks per node.";
    std::string listing;
    EXPECT_TRUE(eventually(
        [&] {
            listing = qxq({"-l", step});
            return field(listing, "Status") == "Not Run";
        },
        15))
        << listing;
    EXPECT_NE(field(listing, "Negotiator Messages").find(reason), std::string::npos) << listing;
    EXPECT_NE(qxq({"-s", step}).find(reason), std::string::npos);
    std::string mail;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string name = first_mail();
            mail = name.empty() ? "" : read_file(dir_ + "/mail/" + name);
            return mail.find(reason) != std::string::npos;
        },
        10))
        << mail;
    EXPECT_NE(mail.find("To: " + std::string(::getpwuid(::geteuid())->pw_name)), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Quorix job step " + step + " will not run"), std::string::npos) << mail;
}

// Quoting that a shell could not split is refused at submission.
TEST_F(Outcome, BadArgumentQuotingIsRefusedAtSubmission) {
    std::ofstream(dir_ + "/bad.cmd") << "#QX executable = /bin/echo\n#QX arguments = \"a b\" 'c\n#QX queue\n";
    EXPECT_NE(programs_->run({QX_QXSUBMIT_BIN, dir_ + "/bad.cmd"}, "submit.out"), 0);
    EXPECT_NE(read_file(dir_ + "/submit.out").find("bad.cmd:2: arguments: a single quote is not closed"),
              std::string::npos)
        << read_file(dir_ + "/submit.out");
}

}  // namespace
