// qxckpt on the real cluster under its master: the schedd, the startd and the master run the checkpoint helper as the step's owner.
#include <grp.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

struct Outcome {
    int status;
    std::string out;
};

class MasterCkpt : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        const std::string bin = box_.dir() + "/bin";
        ::mkdir(bin.c_str(), 0755);
        ASSERT_EQ(::symlink(QX_STARTD_BIN, (bin + "/Quorx_starter").c_str()), 0);
        // The helper notes who runs it with which words; a directory named
        // "full" makes it fail the way a helper reports a failure, one named
        // "slow" makes the checkpoint last a while.
        std::ofstream(bin + "/qx_cvxr-checkpoint")
            << "#!/bin/sh\necho \"$(id -u) $*\" >> " << helper_log() << "\n"
            << "case \"$2\" in */full/*) echo \"no room left for $1\" >&2; exit 3;; */slow/*) sleep 2;; esac\n"
            << "exit 0\n";
        ::chmod((bin + "/qx_cvxr-checkpoint").c_str(), 0755);
        std::ofstream(box_.dir() + "/task.sh") << "#!/bin/sh\necho started >> " << box_.dir() << "/$1.ran\nsleep 120\n";
        ::chmod((box_.dir() + "/task.sh").c_str(), 0755);
        box_.set("LOG", box_.dir());
        box_.set("NEGOTIATOR", QX_NEGOTIATOR_BIN);
        box_.set("NEGOTIATOR_INTERVAL", "1");
        box_.set("SCHEDD", QX_SCHEDD_BIN);
        box_.set("STARTD", QX_STARTD_BIN);
        box_.set("STARTER", bin + "/Quorx_starter");
        box_.set("CALVEX_ENABLEMENT", "true");
        box_.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_CHECKPOINT");
        box_.machine_field("class = small(4)");
        box_.stanzas("small: type = class\n");
        box_.env("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket());
        box_.start({"-f"});
        ASSERT_TRUE(wait_until(
            [&] { return log("NEGOTIATORLog").find("Schedd on machine localhost is up") != std::string::npos; },
            30000))
            << box_.master_log();
    }
    void TearDown() override {
        box_.signal(SIGTERM);
        box_.wait_exit(30000);
    }

    std::string helper_log() const { return box_.dir() + "/helper.log"; }
    std::string log(const std::string& name) const { return read_file(box_.dir() + "/" + name); }

    // Runs a command to its end, as `as` when given (the test is root then).
    Outcome run(const std::string& program, std::vector<std::string> args, const std::string& config = "Quorx.cfg",
                const passwd* as = nullptr) {
        const std::string out = box_.dir() + "/command.out";
        ::unlink(out.c_str());
        pid_t pid = ::fork();
        if (pid == 0) {
            if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 || ::setuid(as->pw_uid) != 0))
                ::_exit(126);
            ::setenv("QUORX_CONFIG", (box_.dir() + "/" + config).c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(o, 1), ::dup2(o, 2);
            args.insert(args.begin(), program);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return {-1, read_file(out)};
        return {WEXITSTATUS(st), read_file(out)};
    }

    // Submits a job of one step with the checkpoint directory; its step id.
    std::string submit(const std::string& tag, const std::string& ckpt_dir, bool held = false,
                       const std::string& extra = "") {
        ::mkdir(ckpt_dir.c_str(), 0755);
        const std::string file = box_.dir() + "/" + tag + ".cmd";
        std::ofstream(file) << "#QX class = small\n#QX executable = " << box_.dir() << "/task.sh\n#QX arguments = "
                            << tag << "\n#QX ckpt_dir = " << ckpt_dir << "\n"
                            << (held ? "#QX hold = user\n" : "") << extra << "#QX queue\n";
        Outcome r = run(QX_QXSUBMIT_BIN, {file});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        return r.out.substr(a + 9, b - a - 9) + ".0";
    }

    // The task of `tag` has started and the schedd has the step Running
    // (which the negotiator logs once the schedd told it).
    bool runs(const std::string& tag, const std::string& step) {
        return wait_until([&] { return ::access((box_.dir() + "/" + tag + ".ran").c_str(), F_OK) == 0; }, 30000) &&
               wait_until([&] { return log("NEGOTIATORLog").find("QX: Step " + step + ": Running from Schedd") !=
                                       std::string::npos; },
                          30000);
    }

    // The qxq -l listing of the step shows it in `status`.
    bool shows(const std::string& step, const std::string& status) {
        return wait_until([&] { return run(QX_QXQ_BIN, {"-l", step}).out.find("Status: " + status + "\n") !=
                                       std::string::npos; },
                          30000);
    }

    std::vector<std::string> helper_calls() const { return master_test::lines_of(read_file(helper_log())); }

    MasterSandbox box_;
};

}  // namespace

// A running step is checkpointed by the helper, run as the step's owner with
// the job id and the next checkpoint file as its words, and the command
// reports the helper's outcome.
TEST_F(MasterCkpt, ARunningStepIsCheckpointedByTheHelperAsItsOwner) {
    const std::string ok_dir = box_.dir() + "/ckpt", full_dir = box_.dir() + "/full";
    const std::string step = submit("a", ok_dir);
    ASSERT_TRUE(runs("a", step)) << log("STARTDLog") << log("SCHEDDLog");
    const std::string uid = std::to_string(::geteuid());

    Outcome r = run(QX_QXCKPT_BIN, {step});
    EXPECT_EQ(r.status, 0) << r.out << log("STARTDLog") << box_.master_log();
    EXPECT_NE(r.out.find("qxckpt: The qxckpt command will wait for the results of the checkpoint operation on job step " +
                         step + " before returning."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("qxckpt: Checkpoint of job step " + step + " completed successfully."), std::string::npos)
        << r.out;
    ASSERT_EQ(helper_calls().size(), 1u) << read_file(helper_log());
    EXPECT_EQ(helper_calls()[0], uid + " " + step + " " + ok_dir + "/ckpt_1");

    // After a ckpt_1 the next file is ckpt_0.
    std::ofstream(ok_dir + "/ckpt_1") << "image\n";
    r = run(QX_QXCKPT_BIN, {"-q", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(helper_calls().size(), 2u) << read_file(helper_log());
    EXPECT_EQ(helper_calls()[1], uid + " " + step + " " + ok_dir + "/ckpt_0");

    // Without waiting the command only hears that the schedd took it.
    r = run(QX_QXCKPT_BIN, {"-r", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxckpt: Sending request for checkpoint of job step " + step + " to the schedd machine."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(wait_until([&] { return helper_calls().size() == 3u; }, 20000)) << read_file(helper_log());

    // -k: the step ends after a good checkpoint.
    r = run(QX_QXCKPT_BIN, {"-k", step});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(helper_calls().size(), 4u) << read_file(helper_log());
    EXPECT_EQ(helper_calls()[3], uid + " " + step + " " + ok_dir + "/ckpt_0");
    EXPECT_TRUE(wait_until([&] { return log("SCHEDDLog").find("Job localhost.1 has ended") != std::string::npos; },
                           30000))
        << log("SCHEDDLog");

    // A failing helper: what it wrote to its standard error is the error, even with -q.
    const std::string failing = submit("b", full_dir);
    ASSERT_TRUE(runs("b", failing)) << log("STARTDLog");
    r = run(QX_QXCKPT_BIN, {"-q", failing});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("qxckpt: 2512-754 Checkpoint FAILED for job step " + failing +
                         ", with the following error:\nno room left for " + failing),
              std::string::npos)
        << r.out;
}

// Requests that never reach a helper: a step that does not run, an unknown
// step, a malformed name, and a cluster without the checkpoint service.
TEST_F(MasterCkpt, AStepThatDoesNotRunIsRefused) {
    const std::string held = submit("h", box_.dir() + "/ckpt", true);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;
        std::string expected;
        const passwd* as = nullptr;
    };
    // Another user may not checkpoint the step; the test can only be another user as root.
    const passwd* other = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    ::chmod(box_.dir().c_str(), 0777);
    // A checkout of mode 0700 keeps the other user out of the build tree:
    // that user runs a copy of the command from a directory it can reach.
    std::string reachable = QX_QXCKPT_BIN;
    if (other != nullptr) {
        const std::string bin = box_.dir() + "/reachable";
        ::mkdir(bin.c_str(), 0755);
        ::chmod(bin.c_str(), 0755);
        reachable = bin + "/qxckpt";
        std::error_code ec;
        std::filesystem::copy_file(QX_QXCKPT_BIN, reachable, std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        ::chmod(reachable.c_str(), 0755);
    }
    std::ofstream(box_.dir() + "/nockpt.cfg") << "QuorxUserid = " << box_.user() << "\nQuorxConfig = nockpt-cluster.cfg\n";
    {
        std::string c = read_file(box_.dir() + "/cluster.cfg");
        c.replace(c.find("CALVEX_ENABLEMENT = true"), 24, "CALVEX_ENABLEMENT = false");
        std::ofstream(box_.dir() + "/nockpt-cluster.cfg") << c;
    }
    const Case cases[] = {
        {"held step, waiting", {held}, "Quorx.cfg",
         "qxckpt: 2512-754 Checkpoint FAILED for job step " + held + ", with the following error:\nThe job step " +
             held + " is not running."},
        {"held step, not waiting", {"-r", held}, "Quorx.cfg",
         "qxckpt: 2512-844 Initialization of checkpoint for job step " + held + " has been unsuccessful. \n The job step " +
             held + " is not running. \n"},
        {"another user", {held}, "Quorx.cfg", "Only the owner of job step " + held + " or a Quorix administrator", other},
        {"unknown step", {"localhost.99.0"}, "Quorx.cfg", "The job step localhost.99.0 is not known to the schedd"},
        {"no step number", {"localhost.1"}, "Quorx.cfg", "is not of the form host.jobid.stepid."},
        {"service disabled", {held}, "nockpt.cfg",
         "This command is not available since the value of the CALVEX_ENABLEMENT configuration keyword is FALSE.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user" && other == nullptr) continue;
        Outcome r = run(c.as ? reachable : QX_QXCKPT_BIN, c.args, c.config, c.as);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_file(helper_log()), "");
    EXPECT_NE(log("SCHEDDLog").find("CkptRequest for step " + held + " refused: The job step " + held +
                                    " is not running."),
              std::string::npos)
        << log("SCHEDDLog");
}

// With -u a good checkpoint vacates the step onto user hold, and the
// negotiator moves its end times by the checkpoint's length; a failed one
// leaves it running. Released, it runs again.
TEST_F(MasterCkpt, AHoldAfterAGoodCheckpointHoldsTheStepUntilReleased) {
    const std::string limit = "#QX wall_clock_limit = 1:00:00,50:00\n";
    const std::string failing = submit("f", box_.dir() + "/full", false, limit);
    const std::string step = submit("s", box_.dir() + "/slow", false, limit);
    ASSERT_TRUE(runs("f", failing)) << log("STARTDLog");
    ASSERT_TRUE(runs("s", step)) << log("STARTDLog");

    Outcome r = run(QX_QXCKPT_BIN, {"-u", "-q", failing});
    EXPECT_EQ(r.status, 255) << r.out;
    ASSERT_TRUE(wait_until([&] { return log("SCHEDDLog").find("CKPT: step " + failing + ": checkpoint ended, return code 3") !=
                                        std::string::npos; },
                           20000))
        << log("SCHEDDLog");

    r = run(QX_QXCKPT_BIN, {"-u", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxckpt: Checkpoint of job step " + step + " completed successfully."), std::string::npos)
        << r.out;
    ASSERT_EQ(helper_calls().size(), 2u) << read_file(helper_log());
    EXPECT_EQ(helper_calls()[1], std::to_string(::geteuid()) + " " + step + " " + box_.dir() + "/slow/ckpt_1 -k");
    EXPECT_TRUE(shows(step, "User Hold")) << log("SCHEDDLog") << log("NEGOTIATORLog");
    EXPECT_TRUE(shows(failing, "Running"));
    EXPECT_EQ(log("SCHEDDLog").find("Step " + failing + " is vacated onto user hold"), std::string::npos);

    // The negotiator heard the start and the end: the end times moved by
    // the checkpoint's length, which the helper made at least 2 seconds.
    const std::string negotiator = log("NEGOTIATORLog");
    EXPECT_NE(negotiator.find("CKPT: step " + step + " is checkpointing: out of the wall-clock queues."),
              std::string::npos)
        << negotiator;
    const std::string mark = "CKPT: step " + step + " checkpointed for ";
    const size_t at = negotiator.find(mark);
    ASSERT_NE(at, std::string::npos) << negotiator;
    int secs = 0, end = 0, later = 0, soft = 0, soft_later = 0;
    ASSERT_EQ(std::sscanf(negotiator.c_str() + at + mark.size(),
                          "%d seconds: expected end time %d -> %d, soft-limit end time %d -> %d.", &secs, &end, &later,
                          &soft, &soft_later),
              5)
        << negotiator.substr(at, 200);
    EXPECT_GE(secs, 2);
    EXPECT_EQ(later - end, secs);
    EXPECT_EQ(soft_later - soft, secs);

    r = run(QX_QXHOLD_BIN, {"-r", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return master_test::lines_of(log("s.ran")).size() == 2u; }, 30000))
        << log("SCHEDDLog");
    EXPECT_TRUE(shows(step, "Running"));
}
