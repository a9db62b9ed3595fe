// A new user's first hour on the real programs under the backfill scheduler: parallel tasks, commands that change nothing, outcomes and views.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::read_file;

// Runs real daemons on one host as a cluster of four machines and checks what a user sees of it:
// exit statuses, messages, mails, job output and machine figures. SetUp builds the cluster anew
// for each test; a test then writes a command file with job_file, gets the job id from submit and
// polls logs, files or listings, since scheduling and reporting go on in other processes.
// Everything meets in dir_: configuration, logs, mails, job output and the file "release", whose
// creation ends the jobs that must keep running while they are looked at.
constexpr int kMachines = 4;

// localhost and node2..node4, each a real startd (Quorx<n>.cfg, its own
// port), every machine with eight slots of the class small (two of
// data_stage); the backfill
// scheduler, whose class gives the steps their wall-clock limit.
class FirstHour : public road::RoadTest {
protected:
    // The order matters: the directory is opened first, each machine's files are written before
    // any daemon starts, and the test body begins only when all four startds are known. Without
    // that last wait a step asking for four nodes would race with the startup.
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("firstday"));
        // The same stanzas go into each machine's cluster file, so the daemons agree on machines
        // and classes. Later tests count on the eights here: three tasks leave small(5), and a
        // step holding three CPUs leaves ConsumableCpus(5,8).
        std::string stanzas = "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_CYCLE_DELAY = 1\n"
                              "NEGOTIATOR_REMOVE_COMPLETED = 600\nRQM_ENABLED = true\n"
                              "default: type = machine\n    class = small(8) data_stage(2)\n    max_starters = 8\n"
                              "    resources = ConsumableCpus(8)\n"
                              "small: type = class\n    wall_clock_limit = 0:10:00\ndata_stage: type = class\n"
                              "localhost: type = machine\n";
        for (int n = 2; n <= kMachines; ++n)
            stanzas += "node" + std::to_string(n) + ": type = machine\n    schedd_runs_here = false\n"
                       "    startd_host = localhost\n";
        // Both live outside the loop so that the four configurations share their ports and log
        // names; only the startd's port and log are changed from one machine to the next.
        road::ClusterPorts ports;
        road::ClusterLogs logs;
        for (int n = 1; n <= kMachines; ++n) {
            // The first machine has no suffix: n = 1 gives Quorx.cfg, cluster.cfg and StartdLog, n
            // = 3 gives Quorx3.cfg, cluster3.cfg and StartdLog3. start_startd and the restart test
            // derive the same names again, so the scheme must change in all three places.
            const std::string k = n == 1 ? "" : std::to_string(n);
            // The first startd keeps the port that came with ClusterPorts; the others need their
            // own, because all four listen on the same host.
            if (n > 1) ports.startd = road::free_port();
            logs.startd_log = "StartdLog" + k;
            ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports, logs) + stanzas,
                                           "Quorx" + k + ".cfg", "cluster" + k + ".cfg"));
        }
        start_central(1);
        // All startds are started before the first is waited for, so they come up side by side.
        for (int n = 1; n <= kMachines; ++n) start_startd(n == 1 ? "localhost" : "node" + std::to_string(n));
        for (int n = 1; n <= kMachines; ++n)
            ASSERT_TRUE(startd_known(n == 1 ? "localhost" : "node" + std::to_string(n))) << log();
    }

    // The startd of `name` (localhost, node2 ...), its own and no other machine.
    void start_startd(const std::string& name) {
        // Drops the four letters of "node": "node3" gives "3" and so Quorx3.cfg. Any name other
        // than localhost must have that prefix; one shorter than four characters makes substr
        // throw.
        const std::string k = name == "localhost" ? "" : name.substr(4);
        // A second start for the same name replaces the stored pid, so the map refers to the
        // latest process.
        startds_[name] = programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", name, "-M", "", "-u", "1"},
                                          "startd." + name + ".out", "Quorx" + k + ".cfg");
    }

    // dir/<name>.cmd of the class small with `lines`, then the script `body`.
    std::string job_file(const std::string& name, const std::string& lines, const std::string& body) {
        const std::string path = dir_ + "/" + name + ".cmd";
        // The command file is also the script, so body follows the queue line. Each line in lines
        // must end with a newline, or the next directive runs into it. A "#QX queue" inside lines
        // makes an additional step, as the two_steps case does. The temporary stream closes at the
        // end of the statement, so the file is complete before its path is returned.
        std::ofstream(path) << "#QX class = small\n#QX wall_clock_limit = 0:05:00\n#QX initialdir = " << dir_ << "\n" << lines << "#QX queue\n" << body;
        return path;
    }
    // Gives the job id without a step number; callers add ".0" for the first step. They check for
    // an empty result first, as an empty id would make the later searches meaningless.
    std::string submit(const std::string& file) {
        return queued_job(command("qxsubmit", {file}));
    }
    // The negotiator has the step Completed.
    bool completed(const std::string& step, int seconds = 30) {
        // The log is read again on each poll and keeps old state changes, so a step that completed
        // before the call is found too.
        return eventually([&] { return road::state_change_at(log(), step, "->Completed(new)") != std::string::npos; },
                          seconds);
    }
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        // A directory that can't be opened gives an empty list, not a failure, so callers can poll
        // before the first mail has arrived.
        if (DIR* d = ::opendir((dir_ + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("mail.", 0) == 0) out.push_back(read_file(dir_ + "/mail/" + e->d_name));
            ::closedir(d);
        }
        return out;
    }
    // Returns as soon as one mail holds the text, but a false result takes the full number of
    // seconds. A check that no mail comes should therefore pass a short time.
    bool mail_says(const std::string& text, int seconds = 20) {
        return eventually(
            [&] {
                for (const std::string& m : mails())
                    if (m.find(text) != std::string::npos) return true;
                return false;
            },
            seconds);
    }

    std::map<std::string, pid_t> startds_;
};

// Parallel steps run the tasks they ask for, and tasks sharing an output file append to it.
TEST_F(FirstHour, ParallelStepsRunEveryTaskAndShareTheirOutput) {
    struct Case {
        const char* name;
        int nodes, per_node;
    } cases[] = {{"four_by_two", 4, 2}, {"one_by_three", 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = submit(job_file(
            c.name,
            "#QX job_type = parallel\n#QX node = " + std::to_string(c.nodes) + "\n#QX tasks_per_node = " +
                std::to_string(c.per_node) + "\n#QX output = " + dir_ + "/" + c.name + ".out\n",
            "echo \"task $QX_TASK_ID on $QX_MACHINE\"\nsleep 1\n"));
        ASSERT_FALSE(job.empty());
        EXPECT_TRUE(completed(job + ".0")) << log();
        // four_by_two expects 4 * 2 = 8 lines, one_by_three 1 * 3 = 3, one from each task.
        const int tasks = c.nodes * c.per_node;
        std::string out;
        // The wait ends at "at least" so that surplus lines don't use up the timeout; the exact
        // comparison after it then catches them. Too few lines would mean that a task did not run
        // or that one truncated the shared file.
        EXPECT_TRUE(eventually(
            [&] {
                out = read_file(dir_ + "/" + c.name + ".out");
                return count(out, "task ") >= tasks;
            },
            10))
            << out;
        EXPECT_EQ(count(out, "task "), tasks) << out;
    }
}

// Each row: a command a user runs, what it prints and its exit status.
TEST_F(FirstHour, CommandsSayWhatTheyDidNotDo) {
    // The hold keeps this step queued and not running, which gives the rows below a job that
    // exists but can't be preempted or resumed.
    const std::string held = submit(job_file("held", "#QX hold = user\n", "echo never\n"));
    ASSERT_FALSE(held.empty());
    // Cuts at the last dot only, so a host name with dots stays whole: "a.b.7" gives "a.b" and the
    // unknown job "a.b.9999".
    const std::string host = held.substr(0, held.rfind('.'));
    const std::string ghost = host + ".9999";
    struct Case {
        const char* name;
        std::vector<std::string> words;   // the command, then its words
        int status;                       // -1: any non-zero status
        std::vector<std::string> says;
    };
    const std::string not_here = "2512-932 There is no job or job step ";
    // The rows run in order against the same held job. The release must stay last: it lets the job
    // run, and the rows before it need it held.
    std::vector<Case> cases = {
        {"cancel of an unknown job", {"qxcancel", ghost}, 1, {"2512-930 Nothing was done to " + ghost}},
        {"hold of an unknown job", {"qxhold", ghost}, 1, {"2512-930 Nothing was done to " + ghost}},
        {"release of an unknown step", {"qxhold", "-r", ghost + ".0"}, 1, {"Nothing was done to " + ghost + ".0"}},
        {"hold of a held job", {"qxhold", held}, 1, {"Nothing was done to " + held}},
        {"preempt of an unknown job", {"qxpreempt", ghost}, -1, {"nothing was done to " + ghost}},
        {"preempt of a held job", {"qxpreempt", held}, -1,
         {"nothing was done to " + held + ": there is no such job or step, it is not running, or it may not be"}},
        {"resume of a held job", {"qxpreempt", "-r", held}, -1,
         {"nothing was done to " + held + ": there is no such job or step, or it is not preempted\n"}},
        {"qxq of an unknown job", {"qxq", ghost}, 1,
         {"There is currently no job status to report", not_here + ghost + " in the queue."}},
        {"qxq -s of an unknown step", {"qxq", "-s", ghost + ".0"}, 1, {not_here + ghost + ".0 in the queue."}},
        // The known one is listed, the unknown one named.
        {"qxq of a known and an unknown job", {"qxq", held, ghost}, 1,
         {held + ".0", "1 job step(s) in query", not_here + ghost + " in the queue."}},
        {"qxq -l of a known and an unknown step", {"qxq", "-l", ghost + ".0", held + ".0"}, 1,
         {"Job Step Id: " + held + ".0", not_here + ghost + ".0 in the queue."}},
        {"qxq -s of a known and an unknown step", {"qxq", "-s", held + ".0", ghost + ".0"}, 1,
         {held + ".0", not_here + ghost + ".0 in the queue."}},
        {"qxq of a known job", {"qxq", held}, 0, {held + ".0"}},
        {"qxstatus -b", {"qxstatus", "-b"}, 1, {"The -b option needs a Torrix configuration"}},
        {"modify to an empty class", {"qxmodify", "-k", "class=", held + ".0"}, 1,
         {"The class \"\" is not defined in this cluster."}},
        {"release of a held job", {"qxhold", "-r", held}, 0, {"Hold command has been sent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words(c.words.begin() + 1, c.words.end());
        const road::Outcome r = command(c.words[0], words);
        if (c.status < 0)
            EXPECT_NE(r.status, 0) << r.out;
        else
            EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string& text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        // Compares two truth values: the message number must appear for a qxq that fails and must
        // not appear for a successful qxq or for any other command.
        EXPECT_EQ(r.out.find("2512-932") != std::string::npos, c.status != 0 && c.words[0] == "qxq") << r.out;
        // A command that did nothing must not also claim that its request was sent, so the phrase
        // has to go together with status 0.
        if (c.words[0] != "qxq") {
            EXPECT_EQ(r.out.find("has been sent") != std::string::npos, c.status == 0) << r.out;
        }
    }
    EXPECT_TRUE(completed(held + ".0")) << "the release acted";
}

// Another user's job: the owner's steps stay as they were and the command says so.
TEST_F(FirstHour, AnotherUsersJobIsNotChangedInSilence) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    const std::string held = submit(job_file("mine", "#QX hold = user\n", "echo never\n"));
    ASSERT_FALSE(held.empty());
    for (const std::vector<std::string>& words : {std::vector<std::string>{"qxhold", "-r", held},
                                                   std::vector<std::string>{"qxcancel", held}}) {
        SCOPED_TRACE(words[0] + " " + words[1]);
        // command_as is given the program's path, while command takes the bare name, hence the
        // call to command_bin.
        std::vector<std::string> args = {road::command_bin(words[0])};
        args.insert(args.end(), words.begin() + 1, words.end());
        const road::Outcome r = command_as(65534, args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Nothing was done to " + held), std::string::npos) << r.out;
    }
    // The printed refusal alone would not prove that nothing happened. The step must still be
    // listed, which a cancel would have upset, and still be in User Hold, which a release would
    // have ended.
    EXPECT_NE(qxq_listing({"-l", held + ".0"}).find("User Hold"), std::string::npos);
}

// qxsubmit -s ends as the job did; notification mails tell the start and the end.
TEST_F(FirstHour, OutcomesReachTheUser) {
    struct Case {
        const char* name;
        std::string lines, body;
        int status;
    } cases[] = {
        {"fine", "", "exit 0\n", 0},
        {"three", "", "exit 3\n", 3},
        {"killed", "", "kill -9 $$\n", 128 + 9},
        // The first step's status is the job's; a later step that ran well does not hide it.
        {"two_steps", "#QX step_name = first\n#QX queue\n#QX step_name = second\n#QX dependency = first != 0\n",
         "[ \"$QX_STEP_NAME\" = first ] && exit 5\nexit 0\n", 5},
    };
    // In two_steps, lines queues the step first and job_file's own queue line queues second. The
    // first exits with 5, so the dependency first != 0 holds, second runs and exits with 0, and
    // the expected status is still 5. A job ended by signal 9 is expected as 128 + 9 = 137, as
    // shells report it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const road::Outcome r = command("qxsubmit", {"-s", job_file(c.name, c.lines, c.body)});
        EXPECT_EQ(r.status, c.status) << r.out;
    }
    const std::string job =
        submit(job_file("mailed", "#QX notification = always\n", "echo mailed\nexit 2\n"));
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(mail_says("Subject: Quorix job step " + job + ".0 has started")) << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(mail_says("Job step " + job + ".0 of job " + job + " exited with status 2."));
    const std::string quiet = submit(job_file("errors_only", "#QX notification = error\n", "exit 0\n"));
    // The step has to be over before the absence of a mail says anything; the three seconds below
    // then leave time for a late one.
    ASSERT_TRUE(completed(quiet + ".0"));
    EXPECT_FALSE(mail_says("job step " + quiet + ".0", 3)) << "error mails only for a step that failed";
}

// A data-staging script needs neither an exec bit nor "#!": the shell runs it.
TEST_F(FirstHour, StagingScriptsRunAsJobScripts) {
    std::ofstream(dir_ + "/stage_in.sh") << "echo staged in > " << dir_ << "/staged\n";
    ::chmod((dir_ + "/stage_in.sh").c_str(), 0644);
    const std::string job = submit(job_file("staged", "#QX dstg_in_script = stage_in.sh\n#QX dstg_in_wall_clock_limit = 0:01:00\n",
                                            "cat " + dir_ + "/staged\n"));
    ASSERT_FALSE(job.empty());
    // Comparing the whole content, not just testing that the file exists, keeps the poll going
    // while the shell has created the file but not yet written to it.
    EXPECT_TRUE(eventually([&] { return read_file(dir_ + "/staged") == "staged in\n"; }, 30))
        << read_file(dir_ + "/ScheddLog");
}

// A running step's figures: qxq -w counts the processes its task started,
// qxstatus -R the CPUs it holds.
TEST_F(FirstHour, ViewsShowWhatARunningStepUses) {
    // The requirement pins the step to localhost, the machine qxstatus is asked about. The script
    // itself mostly sleeps, so the CPU time has to come from its background child, and the final
    // kill keeps that endless loop from outliving the step.
    const std::string job = submit(job_file(
        "busy", "#QX resources = ConsumableCpus(3)\n#QX requirements = (Machine == \"localhost\")\n",
        "( while :; do :; done ) &\nwhile [ ! -e " + dir_ + "/release ]; do sleep 0.2; done\nkill $!\n"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reached(step, "Running", 20)) << log();
    std::string listing;
    const std::regex cpu("Resource: CPU\n\t\tsnapshot: ([0-9]+)");
    EXPECT_TRUE(eventually(
        [&] {
            programs_->run({road::command_bin("qxq"), "-w", step}, "qxq.out");
            listing = read_file(dir_ + "/qxq.out");
            std::smatch m;
            // The match is tested first, because the captured figure may be read only after a
            // successful search.
            return std::regex_search(listing, m, cpu) && std::atoi(m[1].str().c_str()) >= 1;
        },
        20))
        << "the child's busy loop counts\n" << listing;
    std::string resources;
    EXPECT_TRUE(eventually(
        [&] {
            programs_->run({road::command_bin("qxstatus"), "-R", "localhost"}, "qxstatus.out");
            resources = read_file(dir_ + "/qxstatus.out");
            // The step holds 3 of the machine's 8 CPUs, which leaves 5 of 8.
            return resources.find("ConsumableCpus(5,8)") != std::string::npos;
        },
        10))
        << resources;
    // Opening the stream creates the file, and that is all the script's -e test looks for; the
    // empty text adds nothing.
    std::ofstream(dir_ + "/release") << "";
    EXPECT_TRUE(completed(step)) << log();
}

// Each of a parallel step's machines shows every task it runs there: in its
// running tasks and in the class initiators it has left.
TEST_F(FirstHour, MachineFiguresCountEveryTaskOfAParallelStep) {
    const std::string job = submit(job_file(
        "wide", "#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 3\n",
        "while [ ! -e " + dir_ + "/release ]; do sleep 0.2; done\n"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reached(step, "Running", 20)) << log();
    // With the two fields %n and %r a line reads "node2!3". The "!" right before the digit and the
    // newline after it keep 13 or 30 from matching.
    const std::regex three("(\\S+)!3\n");
    std::string raw;
    std::vector<std::string> busy;
    EXPECT_TRUE(eventually(
        [&] {
            raw = command("qxstatus", {"-r", "%n", "%r"}).out;
            // Each poll collects the names afresh; otherwise machines from an earlier, incomplete
            // listing would be counted again.
            busy.clear();
            for (std::sregex_iterator i(raw.begin(), raw.end(), three), end; i != end; ++i) busy.push_back((*i)[1]);
            // Two machines must show 3 tasks and the other 4 - 2 = 2 must show none, so a task
            // counted on a wrong machine fails too.
            return busy.size() == 2 && count(raw, "!0\n") == kMachines - 2;
        },
        10))
        << raw;
    // Three tasks take three of the eight small initiators, which gives small(5); data_stage keeps
    // both of its own.
    auto shows_three = [&](const std::string& machine) {
        SCOPED_TRACE(machine);
        const road::Outcome r = command("qxstatus", {"-l", machine});
        EXPECT_NE(r.out.find("\nRunning Tasks       = 3\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nAvailableClasses    = small(5) data_stage(2) \n"), std::string::npos) << r.out;
    };
    for (const std::string& machine : busy) shows_three(machine);
    // A startd killed and started again takes its runs from its journal with their tasks.
    ASSERT_FALSE(busy.empty());
    const std::string again = busy[0];
    // SIGKILL gives the startd no chance to tidy up or to end its tasks, and those go on waiting
    // for the release file. The new process must therefore learn of them from what the old one
    // left on disk.
    programs_->stop_started(startds_[again], SIGKILL);
    ::unlink((dir_ + "/startd." + again).c_str());
    const std::string startd_log = dir_ + "/StartdLog" + (again == "localhost" ? "" : again.substr(4));
    start_startd(again);
    ASSERT_TRUE(eventually(
        [&] { return read_file(startd_log).find("re-adopted: 3 task(s) still run") != std::string::npos; }, 20))
        << read_file(startd_log);
    // A report or two of the machine (every second).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Asked straight after the restart, qxstatus might still show figures reported before the
    // kill; the pause makes sure they come from the new startd.
    shows_three(again);
    std::ofstream(dir_ + "/release") << "";
    // The step can complete only if the end of the re-adopted tasks is noticed as well, not just
    // their presence.
    EXPECT_TRUE(completed(step)) << log();
}

}  // namespace
