// qxmovejob between two clusters on loopback: the job handed to the other cluster's schedd, and a schedd that stays away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "support/Reachable.h"

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

constexpr uid_t kNobody = 65534;

// One cluster: its directory, programs and ports.
struct Cluster {
    std::string name, dir;
    int schedd_port = 0;
    std::unique_ptr<road::ClusterPrograms> programs;
    pid_t negotiator = -1, schedd = -1;
    std::string log() const { return read_file(dir + "/NegotiatorLog"); }
    bool log_has(const std::string& text, int seconds = 20) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }
};

struct Outcome {
    int status = -1;
    std::string out;
};

// Clusters A and B, each of one machine without a startd, so submitted jobs
// stay idle; A knows B as the cluster whose inbound schedd takes moved jobs.
class MoveJob : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        a_.name = "clusterA";
        b_.name = "clusterB";
        for (Cluster* c : {&a_, &b_}) {
            char tmpl[] = "/tmp/qx-move-XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            c->dir = tmpl;
            ::chmod(c->dir.c_str(), 0755);
        }
        b_.schedd_port = free_port();
        const std::string stanzas = "localhost: type = machine\n    startd_runs_here = false\n";
        ASSERT_TRUE(road::write_cluster_config(
            a_.dir, "NEGOTIATOR_INTERVAL = 1\n" + stanzas + "clusterA: type = cluster\n    local = true\n" +
                        "clusterB: type = cluster\n    inbound_hosts = localhost\n    inbound_schedd_port = " +
                        std::to_string(b_.schedd_port) + "\n"));
        ASSERT_TRUE(road::write_cluster_config(b_.dir, "NEGOTIATOR_INTERVAL = 1\n" + stanzas));
        // B's schedd listens where A's stanza says.
        std::string cfg = read_file(b_.dir + "/cluster.cfg");
        const size_t at = cfg.find("SCHEDD_STREAM_PORT = ");
        cfg.replace(at, cfg.find('\n', at) - at, "SCHEDD_STREAM_PORT = " + std::to_string(b_.schedd_port));
        std::ofstream(b_.dir + "/cluster.cfg") << cfg;
        for (Cluster* c : {&a_, &b_}) {
            std::ofstream(c->dir + "/job.cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = /bin/true\n#QX queue\n";
            c->programs = std::make_unique<road::ClusterPrograms>(c->dir, daemon_test::PrivateMunge::get().socket());
            c->negotiator = c->programs->start({QX_NEGOTIATOR_BIN, "-c", c->dir}, "negotiator.out");
            c->schedd = c->programs->start({QX_SCHEDD_BIN, "-f", "-c", c->dir}, "schedd.out");
            ASSERT_TRUE(c->log_has("Schedd on machine localhost is up")) << c->log();
        }
    }
    void TearDown() override {
        for (Cluster* c : {&a_, &b_}) {
            c->programs.reset();
            if (!c->dir.empty() && !HasFailure()) std::system(("rm -rf '" + c->dir + "'").c_str());
            if (HasFailure()) std::fprintf(stderr, "files of %s kept in %s\n", c->name.c_str(), c->dir.c_str());
        }
    }

    // The command `name` with its words, as the cluster's users reach it.
    static std::vector<std::string> command_line(const Cluster& c, const std::string& name,
                                                 const std::vector<std::string>& words) {
        const std::string submit = QX_QXSUBMIT_BIN;
        std::vector<std::string> args = {qxtest::reachable_program(submit.substr(0, submit.rfind('/')) + "/" + name, c.dir)};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    Outcome command(Cluster& c, const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        std::vector<std::string> args = command_line(c, name, words);
        if (uid != static_cast<uid_t>(-1)) {
            // The other user writes its output into the cluster's directory.
            std::ofstream(c.dir + "/command.out").close();
            ::chmod((c.dir + "/command.out").c_str(), 0666);
            c.programs->run_as(uid, ::getpwuid(uid)->pw_gid);
        }
        Outcome r;
        r.status = c.programs->run(args, "command.out");
        c.programs->run_as(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
        r.out = read_file(c.dir + "/command.out");
        return r;
    }

    std::string submit(Cluster& c) {
        Outcome r = command(c, "qxsubmit", {c.dir + "/job.cmd"});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        const std::string job = r.out.substr(a + 9, b - a - 9);
        EXPECT_TRUE(c.log_has("Step " + job + ".0 enqueued")) << c.log();
        return job;
    }

    Cluster a_, b_;
};

}  // namespace

TEST_F(MoveJob, AnAdministratorMovesAnIdleJobToTheOtherCluster) {
    const std::string job = submit(a_);
    Outcome r = command(a_, "qxmovejob", {"-j", job, "-C", "clusterB"}, kNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("only a Quorix administrator may move a job"), std::string::npos) << r.out;
    EXPECT_TRUE(a_.log_has("Quorix administrator must issue MoveJob command"));

    // Its own cluster is refused before anything is marked.
    r = command(a_, "qxmovejob", {"-j", job, "-C", "clusterA"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("qxmovejob: Job " + job + " cannot be moved to cluster clusterA: it is the job's own "
                         "cluster.\n"),
              std::string::npos)
        << r.out;

    r = command(a_, "qxmovejob", {"-j", job, "-C", "clusterB"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string moved = "qxmovejob: Job " + job + " was moved to cluster clusterB as job ";
    ASSERT_NE(r.out.find(moved), std::string::npos) << r.out << read_file(a_.dir + "/ScheddLog");
    const size_t at = r.out.find(moved) + moved.size();
    const std::string new_job = r.out.substr(at, r.out.find(".\n", at) - at);
    EXPECT_TRUE(b_.log_has("Step " + new_job + ".0 enqueued")) << b_.log();
    EXPECT_TRUE(eventually([&] {
        const std::string l = a_.log();
        return l.find("QX: Step " + job + ".0: state change") != std::string::npos &&
               l.find("->Removed(new)") != std::string::npos;
    }, 20)) << a_.log();

    r = command(a_, "qxmovejob", {"-j", "localhost.999", "-C", "clusterB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("job localhost.999 does not exist"), std::string::npos) << r.out;
    r = command(a_, "qxmovejob", {"-j", job});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage: qxmovejob"), std::string::npos) << r.out;
}

// The schedd of the job is gone: the first attempt and three retries, then
// the command hears 2512-021 and the job is free to run again.
TEST_F(MoveJob, ASchedThatStaysAwayIsGivenUp) {
    const std::string job = submit(a_);
    a_.programs->stop_started(a_.schedd, SIGKILL);
    Outcome r = command(a_, "qxmovejob", {"-j", job, "-C", "clusterB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-021 Cannot connect to Quorx_schedd on host localhost."), std::string::npos) << r.out;
    const std::string log = a_.log();
    EXPECT_NE(log.find("Job " + job + " cannot be moved, cannot connect to the schedd on localhost."), std::string::npos)
        << log;
}

// B's schedd is stopped while the move is sent, so its answer is lost to the
// time-out; it takes the job once it goes on. The job must end on B only, as
// one job, whether A's schedd sends the move again at once or is killed and
// sends it again from its spool once restarted: after the time-out, or while
// its first send waits, before anything else of the job is spooled.
TEST_F(MoveJob, AMoveWhoseAnswerIsLostLeavesTheJobOnTheTargetOnly) {
    const auto schedd_log = [](const Cluster& c) { return read_file(c.dir + "/ScheddLog"); };
    const auto arrivals = [&] {
        const std::string l = schedd_log(b_), line = "step(s) submitted\n";
        size_t n = 0;
        for (size_t at = l.find(line); at != std::string::npos; at = l.find(line, at + 1)) ++n;
        return n;
    };
    // Whether A's spool holds the move's mark, in its log or its files.
    const auto marked = [&](const std::string& job) {
        const std::string mark = "word 143 " + job + " clusterB";
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((a_.dir + "/spool").c_str()), ::closedir);
        for (dirent* e = d ? ::readdir(d.get()) : nullptr; e != nullptr; e = ::readdir(d.get()))
            if (read_file(a_.dir + "/spool/" + e->d_name).find(mark) != std::string::npos) return true;
        return false;
    };
    enum class Source { Kept, KilledAfterTheTimeOut, KilledWhileItsSendWaits };
    for (const Source source : {Source::Kept, Source::KilledAfterTheTimeOut, Source::KilledWhileItsSendWaits}) {
        SCOPED_TRACE(source == Source::Kept                    ? "A's schedd kept"
                     : source == Source::KilledAfterTheTimeOut ? "A's schedd killed after the time-out"
                                                               : "A's schedd killed while its send waits");
        const std::string job = submit(a_);
        const size_t before = arrivals();
        ASSERT_EQ(::kill(b_.schedd, SIGSTOP), 0);
        const std::vector<std::string> move = {"-j", job, "-C", "clusterB"};
        if (source == Source::KilledWhileItsSendWaits) {
            const pid_t mover = a_.programs->start(command_line(a_, "qxmovejob", move), "mover.out");
            // The mark is spooled before the job is sent, and the send follows at once.
            EXPECT_TRUE(eventually([&] { return marked(job); }, 30));
            ::sleep(1);
            a_.programs->stop_started(a_.schedd, SIGKILL);
            a_.programs->stop_started(mover, SIGKILL);
        } else {
            (void)command(a_, "qxmovejob", move);
            EXPECT_TRUE(eventually(
                [&] { return schedd_log(a_).find("MoveJob: job " + job + " ") != std::string::npos; }, 30));
            if (source == Source::KilledAfterTheTimeOut) a_.programs->stop_started(a_.schedd, SIGKILL);
        }
        ASSERT_EQ(::kill(b_.schedd, SIGCONT), 0);
        EXPECT_TRUE(eventually([&] { return arrivals() == before + 1; }, 20)) << schedd_log(b_);
        if (source != Source::Kept)
            a_.schedd = a_.programs->start({QX_SCHEDD_BIN, "-f", "-c", a_.dir}, "schedd.out");
        const std::string moved = "MoveJob: job " + job + " moved to cluster clusterB as job ";
        EXPECT_TRUE(eventually([&] { return schedd_log(a_).find(moved) != std::string::npos; }, 30)) << schedd_log(a_);
        EXPECT_NE(schedd_log(a_).find("JOB_REMOVE of step " + job + ".0 by moved to cluster clusterB"),
                  std::string::npos) << schedd_log(a_);
        EXPECT_EQ(arrivals(), before + 1) << schedd_log(b_);
    }
}
