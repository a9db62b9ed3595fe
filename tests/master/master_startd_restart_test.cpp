// A startd stopped while its master stays leaves its tasks to the next startd; a cluster stop ends them.
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::alive;
using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

// Pids come back in log order, one for each matching line. A restarted daemon logs another line,
// so the list can hold dead pids next to live ones, and callers have to filter it. atoi stops at
// the first character that is not a digit, so text after the pid does no harm.
std::vector<pid_t> started_pids(const std::string& log) {
    std::vector<pid_t> out;
    const std::string key = " started, pid = ";
    for (const std::string& l : master_test::lines_of(log)) {
        size_t at = l.find(key);
        if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + key.size()));
    }
    return out;
}

// The first pid in the list that is alive and whose command line begins with `name`, or -1. /proc
// gives argv[0] first, and find must return 0, so "Quorx_startd" matches but a path ending in it
// does not. Checking the name as well as the pid keeps out a process that has since taken over an
// old pid.
pid_t running_program(const std::vector<pid_t>& pids, const std::string& name) {
    for (pid_t p : pids)
        if (alive(p) && read_file("/proc/" + std::to_string(p) + "/cmdline").find(name) == 0) return p;
    return -1;
}

int submit(MasterSandbox& box, const std::string& file) {
    return box.run_client(QX_QXSUBMIT_BIN, file, daemon_test::PrivateMunge::get().socket());
}

// The pid a task wrote on its "start TAG PID" ledger line; -1 until then.
pid_t task_pid(const std::string& ledger, const std::string& tag) {
    // The space after the tag keeps "a" from matching a line for "ab". The pid begins after "start
    // " (6), the tag and one space: for "start a 123" that is 7 + 1 = 8.
    for (const std::string& l : master_test::lines_of(read_file(ledger)))
        if (l.rfind("start " + tag + " ", 0) == 0) return std::atoi(l.c_str() + 7 + tag.size());
    return -1;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The master started with `args` on the real daemons, once its schedd is up;
// the daemons it started are stopped with the sandbox.
void start_cluster(MasterSandbox& box, const std::vector<std::string>& args) {
    box.real_daemons(QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN, daemon_test::PrivateMunge::get().socket());
    box.start(args);
    // ASSERT_TRUE leaves only this function on failure, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The negotiator's line about the schedd is awaited so that a submit
    // right afterwards has a schedd to go to.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(box.dir() + "/NEGOTIATORLog").find("Schedd on machine localhost is up") !=
                     std::string::npos; },
        30000))
        << box.master_log();
    // This covers just the daemons logged so far; a test that makes the master start another has
    // to repeat the loop.
    for (pid_t p : started_pids(box.master_log())) box.forget_on_exit(p);
}

}   // namespace

TEST(MasterStartdRestart, TasksOutliveAStartdRestartButNotAClusterStop) {
    REQUIRE_MUNGE();
    MasterSandbox box;
    ASSERT_NO_FATAL_FAILURE(start_cluster(box, {"-f"}));

    const std::string ledger = box.dir() + "/ledger";
    // $$ is the pid of the script's own shell, so the ledger names the task process itself. The
    // stream is a temporary that closes at the end of the statement, so the script is complete and
    // no longer open for writing when it is run.
    std::ofstream(box.dir() + "/task.sh") << "#!/bin/sh\necho \"start $1 $$\" >> " << ledger << "\nsleep $2\necho \"end $1\" >> "
                                          << ledger << "\n";
    ::chmod((box.dir() + "/task.sh").c_str(), 0755);
    // The arguments line becomes $1 and $2 of the script: job("a", 6) gives "a 6", a task that
    // logs its start, sleeps 6 seconds and logs its end.
    auto job = [&](const std::string& tag, int seconds) {
        const std::string file = box.dir() + "/" + tag + ".cmd";
        std::ofstream(file) << "#QX class = small\n#QX executable = " << box.dir() << "/task.sh\n#QX arguments = " << tag
                            << " " << seconds << "\n#QX queue\n";
        return submit(box, file);
    };

    // A startd stopped in good order while its master runs on: its task
    // runs on, the startd the master starts again re-adopts it, and the
    // step ends once.
    ASSERT_EQ(job("a", 6), 0) << read_file(box.dir() + "/submit.out");
    ASSERT_TRUE(wait_until([&] { return task_pid(ledger, "a") > 0; }, 30000)) << read_file(box.dir() + "/STARTDLog");
    const pid_t task_a = task_pid(ledger, "a");
    const pid_t startd = running_program(started_pids(box.master_log()), "Quorx_startd");
    ASSERT_GT(startd, 0) << box.master_log();
    ::kill(startd, SIGTERM);
    // The old startd must be gone first. Otherwise the search for a running startd below could
    // find the one that is still stopping, and a living task would prove nothing.
    ASSERT_TRUE(wait_until([&] { return !alive(startd); }, 20000));
    // The task's sleep has to outlast the startd's exit for this to hold.
    EXPECT_TRUE(alive(task_a)) << read_file(box.dir() + "/STARTDLog");
    ASSERT_TRUE(wait_until([&] { return running_program(started_pids(box.master_log()), "Quorx_startd") > 0; }, 20000))
        << box.master_log();
    // The new startd has a pid that start_cluster never saw, so it is registered here.
    for (pid_t p : started_pids(box.master_log())) box.forget_on_exit(p);
    EXPECT_TRUE(wait_until([&] { return read_file(box.dir() + "/STARTDLog").find("re-adopted: 1 task(s) still run") !=
                                        std::string::npos; },
                           20000))
        << read_file(box.dir() + "/STARTDLog");
    EXPECT_TRUE(wait_until([&] { return read_file(box.dir() + "/SCHEDDLog").find("Job localhost.1 has ended") !=
                                        std::string::npos; },
                           30000))
        << read_file(box.dir() + "/SCHEDDLog");
    // One start line shows that the new startd did not run the task a second time. The end line is
    // written only after the full sleep, so it shows that the task was not cut short.
    EXPECT_EQ(count(read_file(ledger), "start a "), 1u) << read_file(ledger);
    EXPECT_EQ(count(read_file(ledger), "end a"), 1u) << read_file(ledger);

    // Stopping the cluster (the master's SIGTERM) ends the tasks that run.
    ASSERT_EQ(job("b", 120), 0) << read_file(box.dir() + "/submit.out");
    ASSERT_TRUE(wait_until([&] { return task_pid(ledger, "b") > 0; }, 30000)) << read_file(box.dir() + "/STARTDLog");
    const pid_t task_b = task_pid(ledger, "b");
    // Task b sleeps 120 seconds, while the two waits below last at most 30 + 10, so its end within
    // them cannot be the script finishing by itself.
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(30000), 0) << box.master_log();
    EXPECT_TRUE(wait_until([&] { return !alive(task_b); }, 10000)) << read_file(box.dir() + "/STARTDLog");
    // Reached because the check above is an EXPECT, which does not leave the test. The negative
    // pid signals the process group, so the script's sleep goes with it.
    if (alive(task_b)) ::kill(-task_b, SIGKILL);
}

// A master started drained (qxctl start drained) starts its startd drained:
// a step waits until the startd is resumed.
TEST(MasterStartdRestart, AMasterStartedDrainedStartsNoStepUntilResumed) {
    REQUIRE_MUNGE();
    const std::string munge = daemon_test::PrivateMunge::get().socket();
    MasterSandbox box;
    ASSERT_NO_FATAL_FAILURE(start_cluster(box, {"-f", "-d"}));

    const std::string ledger = box.dir() + "/ledger";
    std::ofstream(box.dir() + "/task.sh") << "#!/bin/sh\necho \"start $1 $$\" >> " << ledger << "\n";
    ::chmod((box.dir() + "/task.sh").c_str(), 0755);
    std::ofstream(box.dir() + "/a.cmd") << "#QX class = small\n#QX executable = " << box.dir()
                                        << "/task.sh\n#QX arguments = a\n#QX queue\n";
    ASSERT_EQ(submit(box, box.dir() + "/a.cmd"), 0) << read_file(box.dir() + "/submit.out");
    const std::string out = box.dir() + "/submit.out";
    // The step must be seen in the queue and the machine seen as drained before the pause below.
    // Without that, a missing ledger line could just mean that the submit had not arrived yet.
    ASSERT_TRUE(wait_until(
        [&] {
            box.run_client(QX_QXSTATUS_BIN, "localhost", munge);
            box.run_client(QX_QXQ_BIN, "localhost.1.0", munge);
            const std::string said = read_file(out);
            return said.find(" Drned ") != std::string::npos &&
                   said.find("localhost.1.0 ") != std::string::npos;
        },
        20000))
        << read_file(out) << read_file(box.dir() + "/STARTDLog");
    // A few dispatch cycles (one a second) pass by the drained machine.
    ::sleep(3);
    EXPECT_EQ(task_pid(ledger, "a"), -1) << read_file(box.dir() + "/STARTDLog");

    ASSERT_EQ(box.run_client(QX_QXCTL_BIN, "resume", munge), 0) << read_file(out);
    // No second submit is made: the step that waited through the drain is the one that starts now.
    EXPECT_TRUE(wait_until([&] { return task_pid(ledger, "a") > 0; }, 30000)) << read_file(box.dir() + "/STARTDLog");

    // The startd the master starts again after a crash keeps the resume,
    // and after a later drain the drain.
    const std::string drained_start = "started drained; no step starts until resumed";
    // SIGKILL cannot be caught, so the old startd gets no chance to save anything as it ends. The
    // lambda returns void because the ASSERT macros need that.
    auto crash_startd = [&] {
        const pid_t startd = running_program(started_pids(box.master_log()), "Quorx_startd");
        ASSERT_GT(startd, 0) << box.master_log();
        ::kill(startd, SIGKILL);
        ASSERT_TRUE(wait_until(
            [&] {
                const pid_t next = running_program(started_pids(box.master_log()), "Quorx_startd");
                // The killed startd can still count as alive for a moment, so only a different pid
                // proves a restart.
                return next > 0 && next != startd;
            },
            20000))
            << box.master_log();
        for (pid_t p : started_pids(box.master_log())) box.forget_on_exit(p);
    };
    ASSERT_NO_FATAL_FAILURE(crash_startd());
    std::ofstream(box.dir() + "/b.cmd") << "#QX class = small\n#QX executable = " << box.dir()
                                        << "/task.sh\n#QX arguments = b\n#QX queue\n";
    ASSERT_EQ(submit(box, box.dir() + "/b.cmd"), 0) << read_file(out);
    EXPECT_TRUE(wait_until([&] { return task_pid(ledger, "b") > 0; }, 30000)) << read_file(box.dir() + "/STARTDLog");
    // The single line comes from the start with -d. Waiting for task b first means the restarted
    // startd is already running steps when the lines are counted, so a second drained start would
    // show here.
    EXPECT_EQ(count(read_file(box.dir() + "/STARTDLog"), drained_start), 1u) << read_file(box.dir() + "/STARTDLog");

    ASSERT_EQ(box.run_client(QX_QXCTL_BIN, "drain", munge), 0) << read_file(out);
    ASSERT_NO_FATAL_FAILURE(crash_startd());
    // One line from the start with -d and one from the restart after the drain make 2.
    EXPECT_TRUE(wait_until([&] { return count(read_file(box.dir() + "/STARTDLog"), drained_start) == 2; }, 20000))
        << read_file(box.dir() + "/STARTDLog");
}
