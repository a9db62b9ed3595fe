// Scale-across jobs travel between three clusters on their own loopback addresses: distribution, failures, duplicates, kills.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "api/HistoryRecord.h"
#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;

struct Cluster {
    const char* name;
    const char* address;   // its negotiator, schedd and startd
};
// The main cluster and two local ones.
constexpr std::array<Cluster, 3> kClusters = {{{"hub", "127.0.0.2"}, {"east", "127.0.0.3"}, {"west", "127.0.0.4"}}};

// Whether a TCP connection from `from` to `to`:`port` is established (IPv4
// addresses, as /proc/net/tcp lists them), whether or not it was accepted.
bool connected(const char* from, const char* to, int port) {
    const auto hex = [](const char* address) {
        in_addr a{};
        ::inet_pton(AF_INET, address, &a);
        char b[9];
        std::snprintf(b, sizeof b, "%08X", a.s_addr);
        return std::string(b);
    };
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream ls(line);
        std::string slot, local, rem, state;
        if (ls >> slot >> local >> rem >> state && local.compare(0, 8, hex(from)) == 0 &&
            rem == hex(to) + remote && state == "01")
            return true;
    }
    return false;
}

// Each cluster's daemons run in dir/<name> with their own configuration,
// comm directory and logs, bound to the cluster's address; the ports are the
// same in every cluster, as on separate hosts. The main negotiator polls
// every second; the locals take scale-across jobs, the schedds reach each
// other's inbound schedd on the common port.
class MulticlusterTravel : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("travel"));
        for (const Cluster& c : kClusters) {
            const std::string d = dir_ + "/" + c.name;
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
            std::string cfg = road::cluster_head(d, road::user_name(), ports_, logs_);
            replace(cfg, "CENTRAL_MANAGER_LIST = localhost", std::string("CENTRAL_MANAGER_LIST = ") + c.address);
            cfg += std::string("BIND_ADDRESS = ") + c.address + "\nLOCAL_CM_POLLING_INTERVAL = 1\n";
            cfg += "SCALE_ACROSS_SCHEDULING_TIMEOUT = 120\nNEGOTIATOR_INTERVAL = 1\n" + cluster_extra_;
            cfg += std::string(c.address) + ": type = machine\n" + machine_extra_[&c - kClusters.data()];
            for (const Cluster& o : kClusters)
                if (o.address != c.address)
                    cfg += std::string(o.address) + ": type = machine\n    schedd_runs_here = false\n"
                                                    "    startd_runs_here = false\n";
            for (int i = 1; i <= 2; ++i)
                cfg += std::string(c.name) + "sim" + std::to_string(i) + ": type = machine\n    startd_host = " +
                       c.address + "\n    schedd_runs_here = false\n" + machine_extra_[&c - kClusters.data()];
            for (const Cluster& o : kClusters) {
                cfg += std::string(o.name) + ": type = cluster\n    central_manager = " + o.address + "\n";
                // hub names no outbound schedd (its command asks its own),
                // west no inbound one.
                if (&o != &kClusters[2] || west_takes_jobs_)
                    cfg += std::string("    inbound_hosts = ") + o.address + "\n";
                if (&o == &kClusters[1]) cfg += std::string("    outbound_hosts = ") + o.address + "\n";
                if (&o == &kClusters[0]) cfg += "    main_scale_across_cluster = true\n";
                if (o.address == c.address) cfg += "    local = true\n";
                cfg += "    inbound_schedd_port = " + std::to_string(ports_.schedd) +
                           "\n    allow_scale_across_jobs = " + (&o == &kClusters[0] ? "false" : "true") + "\n";
            }
            ASSERT_TRUE(road::write_config(d, cfg));
            programs_of_.push_back(std::make_unique<road::ClusterPrograms>(d, daemon_test::PrivateMunge::get().socket()));
        }
    }
    void TearDown() override {
        programs_of_.clear();
        RoadTest::TearDown();
    }

    static void replace(std::string& s, const std::string& what, const std::string& with) {
        const size_t p = s.find(what);
        if (p != std::string::npos) s.replace(p, what.size(), with);
    }

    std::string dir_of(int i) const { return dir_ + "/" + kClusters[i].name; }
    std::string log_of(int i) { return road::read_file(dir_of(i) + "/NegotiatorLog"); }
    std::string main_log() { return log_of(0); }

    pid_t start_negotiator_of(int i) {
        return programs_of_[i]->start({QX_NEGOTIATOR_BIN, "-c", dir_of(i)}, "negotiator.out");
    }
    void start_cluster(int i) {
        negotiators_[i] = start_negotiator_of(i);
        start_schedd(i);
        programs_of_[i]->start({QX_STARTD_BIN, "-f", "-c", dir_of(i), "-n", kClusters[i].address, "-u", "1"},
                               "startd.out");
    }
    void start_schedd(int i) {
        schedds_[i] = programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    // kill -9, as a crash; the socket it leaves is removed, as its master does.
    void kill_schedd(int i) {
        programs_of_[i]->stop_started(schedds_[i], SIGKILL);
        ::unlink((dir_of(i) + "/schedd." + kClusters[i].address).c_str());
        schedds_[i] = -1;
    }

    // How often the main negotiator logged the local cluster going to `state` ("UP", "DOWN").
    int marked(const char* cluster, const char* state) {
        return count(main_log(), std::string("Cluster ") + cluster + " is marked " + state + ".");
    }
    bool marked_at_least(const char* cluster, const char* state, int n, int seconds) {
        return eventually([&] { return marked(cluster, state) >= n; }, seconds);
    }

    std::string schedd_log(int i) { return road::read_file(dir_of(i) + "/ScheddLog"); }
    // A scale-across job of `body` submitted on the main cluster, qxsubmit given `options`: its id, empty when refused.
    std::string submit(const std::string& body = "#QX executable = /bin/true\n",
                       std::vector<std::string> options = {}) {
        const std::string job_file = dir_of(0) + "/sa.cmd";
        std::ofstream(job_file) << "#QX cluster_option = scale_across\n" << body << "#QX queue\n";
        options.insert(options.begin(), QX_QXSUBMIT_BIN);
        options.push_back(job_file);
        EXPECT_EQ(programs_of_[0]->run(options, "submit.out"), 0)
            << road::read_file(dir_of(0) + "/submit.out");
        return road::submitted_job(road::read_file(dir_of(0) + "/submit.out"));
    }
    int polled(const char* cluster) {
        return count(main_log(), std::string("Received polling response from cm of local cluster, ") + cluster);
    }
    // Both locals reached after their first contact and its reset: two more
    // polls answered by each, so no reset is still under way.
    void settled() {
        for (const char* a : {"127.0.0.3", "127.0.0.4"})
            ASSERT_TRUE(eventually([&] { return main_log().find(std::string("LocalCMResetCmd from ") + a) != std::string::npos; }, 30))
                << main_log();
        const int east = polled("east"), west = polled("west");
        ASSERT_TRUE(eventually([&] { return polled("east") >= east + 2 && polled("west") >= west + 2; }, 20)) << main_log();
    }
    // east's simulated machines offer a class, so that jobs that keep off
    // its startd's own machine (Machine != "127.0.0.3") run there.
    void east_machines_take_jobs() {
        std::string east = road::read_file(dir_of(1) + "/cluster.cfg");
        const std::string sim = "    startd_host = 127.0.0.3\n    schedd_runs_here = false\n";
        for (size_t at = east.find(sim); at != std::string::npos; at = east.find(sim, at + 1))
            east.insert(at + sim.size(), "    class = No_Class(2)\n");
        std::ofstream(dir_of(1) + "/cluster.cfg") << east;
    }
    // 183 from `source` to the main negotiator.
    int distribute_fail(const char* source, const std::string& step, int reason, const char* cluster) {
        return programs_of_[0]->run({QX_FAILOVER_CLIENT, source, kClusters[0].address, std::to_string(ports_.negotiator),
                                     "183", step, std::to_string(reason), cluster},
                                    "fail.out");
    }

    road::ClusterPorts ports_;
    road::ClusterLogs logs_ = [] {
        road::ClusterLogs l;
        l.negotiator = "D_ALWAYS D_QUEUES D_TRANSACTION";
        l.schedd = l.startd = "D_ALWAYS";
        return l;
    }();
    std::vector<std::unique_ptr<road::ClusterPrograms>> programs_of_;
    pid_t negotiators_[3] = {-1, -1, -1};
    pid_t schedds_[3] = {-1, -1, -1};   // those start_schedd started
    // Set by a derived fixture's constructor: west gets an inbound schedd,
    // every cluster these settings and every simulated machine these fields.
    bool west_takes_jobs_ = false;
    std::string cluster_extra_;
    std::array<std::string, 3> machine_extra_;
};

// A scale-across job submitted on the main cluster travels: the main
// negotiator orders its schedd to send it to every local cluster, each
// local's schedd keeps the copy and its negotiator reports its arrival
// back, and the main cluster's arrival table has every cluster RECEIVED.
// A failed distribution is believed only from the step's own schedd.
TEST_F(MulticlusterTravel, AScaleAcrossJobTravelsToTheLocalsAndReportsItsArrival) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    // The main negotiator orders its schedd to send it to both locals.
    ASSERT_TRUE(eventually([&] { return main_log().find("SA: Distribute: job " + job + " to clusters east west") != std::string::npos; }, 20))
        << main_log();
    const auto state = [&](const char* cluster, const char* change) {
        return std::string("SA: ScaleAcrossStepCluster::state(") + step + ", " + cluster + ") " + change;
    };
    // east's inbound schedd took the copy under the job's own id, kept the
    // maps its negotiator made of it, and that negotiator reported the
    // step's arrival: east is RECEIVED on the main cluster.
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("Distributed copy of job " + job + " from 127.0.0.2 (cluster hub) taken") != std::string::npos; }, 20))
        << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return log_of(1).find("SA: Step " + step + " arrived") != std::string::npos; }, 20)) << log_of(1);
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("SendJobMap for job " + job) != std::string::npos; }, 20))
        << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return main_log().find(state("east", "SENT->RECEIVED")) != std::string::npos; }, 20))
        << main_log();
    // west names no inbound schedd: the schedd reports the failure (183,
    // reason 2) and west goes to TIMEOUT without its negotiator hearing of the job.
    EXPECT_TRUE(eventually([&] { return schedd_log(0).find("job " + job + " cannot be sent to cluster west: the cluster names no inbound schedd") != std::string::npos; }, 20))
        << schedd_log(0);
    EXPECT_TRUE(eventually([&] { return main_log().find(state("west", "SENT->TIMEOUT")) != std::string::npos; }, 20))
        << main_log();
    EXPECT_EQ(log_of(2).find(step), std::string::npos) << log_of(2);
    // The credential map is never logged.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log_of(i).find("cred map buffer"), std::string::npos);

    // A failed distribution from a machine that is not the step's schedd changes nothing.
    const int failures = count(main_log(), "SA: postFailure(), wake up " + step);
    EXPECT_EQ(distribute_fail("127.0.0.3", step, 2, "east"), 0);
    EXPECT_TRUE(eventually([&] { return main_log().find("DistributeFailInboundTransaction for step " + step + " from 127.0.0.3 refused: it is not the step's schedd.") != std::string::npos; }, 10))
        << main_log();
    EXPECT_EQ(count(main_log(), "SA: postFailure(), wake up " + step), failures);
    // From the step's schedd: an unknown cluster is reported, and a failure
    // for a cluster already RECEIVED moves nothing but still wakes the step.
    EXPECT_EQ(distribute_fail("127.0.0.2", step, 2, "nowhere"), 0);
    EXPECT_TRUE(eventually([&] { return main_log().find("can not locate cluster with cluster name nowhere") != std::string::npos; }, 10))
        << main_log();
    EXPECT_EQ(distribute_fail("127.0.0.2", step, 2, "east"), 0);
    EXPECT_TRUE(eventually([&] { return main_log().find("SA: postFailure(), wake up " + step + ", cluster state RECEIVED") != std::string::npos; }, 10))
        << main_log();
    EXPECT_EQ(count(main_log(), state("east", "RECEIVED->TIMEOUT")), 0);
}

// The main cluster loses its schedd's spool and its negotiator: its next
// job takes the same id with another queue date and travels to east, whose
// schedd replaces its old copy; east's negotiator still holds the old job
// of that id and tells the schedd to drop the duplicate (148), which ends
// there as removed.
TEST_F(MulticlusterTravel, ARemoteJobThatDuplicatesAnotherIsDropped) {
    pid_t schedds[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        schedds[i] = programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    const std::string taken = "Distributed copy of job " + job + " from 127.0.0.2 (cluster hub) taken";
    ASSERT_TRUE(eventually([&] { return count(schedd_log(1), taken) == 1; }, 20)) << schedd_log(0) << schedd_log(1);
    ASSERT_TRUE(eventually([&] { return log_of(1).find("SA: Step " + job + ".0 arrived") != std::string::npos; }, 20))
        << log_of(1);
    // The main cluster starts over: no spool, no negotiator memory.
    const int east_up = marked("east", "UP");
    programs_of_[0]->stop_started(schedds[0], SIGKILL);
    programs_of_[0]->stop_started(negotiators_[0], SIGKILL);
    ASSERT_EQ(std::system(("rm -rf " + dir_of(0) + "/spool").c_str()), 0);
    ::sleep(1);   // the next job's queue date differs
    for (const char* f : {"/negotiator_unix_stream_socket", "/schedd.127.0.0.2"}) ::unlink((dir_of(0) + f).c_str());
    negotiators_[0] = start_negotiator_of(0);
    schedds[0] = programs_of_[0]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(0)}, "schedd.out");
    ASSERT_TRUE(eventually([&] { return ::access((dir_of(0) + "/schedd.127.0.0.2").c_str(), F_OK) == 0; }, 20));
    ASSERT_TRUE(marked_at_least("east", "UP", east_up + 1, 30)) << main_log();
    const int east_polls = polled("east");
    ASSERT_TRUE(eventually([&] { return polled("east") >= east_polls + 2; }, 20)) << main_log();
    ASSERT_EQ(submit(), job) << "the numbering started over";
    ASSERT_TRUE(eventually([&] { return count(schedd_log(1), taken) == 2; }, 20)) << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return log_of(1).find("Duplicate job " + job + " is a remote job that is not the same as the job currently on the queue") != std::string::npos; }, 20))
        << log_of(1);
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("RemoveDuplicateRemoteJob for job " + job + ": 1 step(s) end here") != std::string::npos; }, 20))
        << schedd_log(1);
}

// Regression: a cancel on the main cluster left the copies of its idle
// scale-across step queued on the locals. The main's schedd tells east,
// which ran nothing of it, and east's copy ends as removed too.
TEST_F(MulticlusterTravel, ACancelOnTheMainRemovesTheCopiesOnTheLocals) {
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(eventually([&] { return main_log().find("SA: ScaleAcrossStepCluster::state(" + step + ", east) SENT->RECEIVED") != std::string::npos; }, 20))
        << main_log();
    ASSERT_EQ(programs_of_[0]->run({road::command_bin("qxcancel"), step}, "cancel.out"), 0)
        << road::read_file(dir_of(0) + "/cancel.out");
    EXPECT_TRUE(eventually([&] { return road::state_change_at(main_log(), step, "->Removed(new)") != std::string::npos; }, 20))
        << main_log();
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("CopyEnded: step " + step + " ended on its main cluster hub; the copy here ran nothing") != std::string::npos; }, 20))
        << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return road::state_change_at(log_of(1), step, "->Removed(new)") != std::string::npos; }, 20))
        << log_of(1);
}

// Regression: qxsubmit -X east on the main cluster left the job idle there.
// It goes to east's inbound schedd and runs on east; west names no inbound
// schedd, and a job for it is refused.
TEST_F(MulticlusterTravel, AJobSubmittedToAnotherClusterRunsThere) {
    east_machines_take_jobs();
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_TRUE(eventually([&] { return ::access((dir_of(1) + "/schedd.127.0.0.3").c_str(), F_OK) == 0; }, 20))
        << schedd_log(1);
    const std::string job_file = dir_of(0) + "/one.cmd";
    std::ofstream(job_file) << "#QX requirements = (Machine != \"127.0.0.3\")\n#QX executable = /bin/true\n#QX queue\n";
    ASSERT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, "-X", "east", job_file}, "submit.out"), 0)
        << road::read_file(dir_of(0) + "/submit.out");
    const std::string job = road::submitted_job(road::read_file(dir_of(0) + "/submit.out"));
    // Numbered by east's schedd.
    ASSERT_EQ(job.rfind("127.0.0.3.", 0), 0u) << road::read_file(dir_of(0) + "/submit.out");
    EXPECT_TRUE(eventually([&] { return road::state_change_at(log_of(1), job + ".0", "->Completed(new)") != std::string::npos; }, 30))
        << log_of(1) << schedd_log(1);

    const int status = programs_of_[0]->run({QX_QXSUBMIT_BIN, "-X", "west", job_file}, "submit.out");
    const std::string out = road::read_file(dir_of(0) + "/submit.out");
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("qxsubmit: cluster west names no inbound schedd to take the job\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2512-051"), std::string::npos) << out;
    // Neither the main's schedd nor west's took a job.
    for (int i : {0, 2}) EXPECT_EQ(schedd_log(i).find("step(s) submitted"), std::string::npos) << schedd_log(i);
}

// kill -9 of the main negotiator after a job travelled: the schedd gives
// it the job again, it sends the job again, east's schedd holds the copy
// already and has its negotiator take every job again, which reports the
// arrival once more: east is RECEIVED again and never timed out.
TEST_F(MulticlusterTravel, AKilledMainNegotiatorHearsTheArrivalAgain) {
    pid_t schedds[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        schedds[i] = programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    const std::string received = "SA: ScaleAcrossStepCluster::state(" + job + ".0, east) SENT->RECEIVED";
    ASSERT_TRUE(eventually([&] { return count(main_log(), received) == 1; }, 20)) << main_log();
    const int east_up = marked("east", "UP");
    programs_of_[0]->stop_started(negotiators_[0], SIGKILL);
    ::unlink((dir_of(0) + "/negotiator_unix_stream_socket").c_str());
    negotiators_[0] = start_negotiator_of(0);
    ASSERT_TRUE(marked_at_least("east", "UP", east_up + 1, 30)) << main_log();
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("Distributed copy of job " + job + " from 127.0.0.2 is here already") != std::string::npos; }, 30))
        << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return count(main_log(), received) == 2; }, 30)) << main_log() << log_of(1);
    EXPECT_EQ(count(main_log(), "SA: ScaleAcrossStepCluster::state(" + job + ".0, east) SENT->TIMEOUT"), 0);
    EXPECT_EQ(count(schedd_log(1), "Distributed copy of job " + job + " from 127.0.0.2 (cluster hub) taken"), 1)
        << "one copy on east";

    // kill -9 of east's schedd: the copy and the maps its negotiator made of
    // it come back from its spool; east's negotiator, given every job again,
    // reports the arrival again and is asked to take the maps (180), which
    // come with every job in its send-all answer (181).
    ASSERT_TRUE(eventually([&] { return schedd_log(1).find("SendJobMap for job " + job + ": ") != std::string::npos; }, 20))
        << schedd_log(1);
    const std::string arrived = "SA: Step " + job + ".0 arrived";
    const int arrivals = count(log_of(1), arrived);
    programs_of_[1]->stop_started(schedds[1], SIGKILL);
    ::unlink((dir_of(1) + "/schedd.127.0.0.3").c_str());
    schedds[1] = programs_of_[1]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(1)}, "schedd.out");
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("127.0.0.3 with 1 spooled job(s)") != std::string::npos; }, 20))
        << schedd_log(1);
    EXPECT_NE(schedd_log(1).find("1 distributed job(s) with their maps"), std::string::npos) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return count(log_of(1), arrived) > arrivals; }, 30)) << log_of(1);
    EXPECT_TRUE(eventually([&] { return log_of(1).find("Got RemoteSendAllJobsCmd command from 127.0.0.3") != std::string::npos; }, 30))
        << log_of(1) << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("RemoteSendAllJobs: 1 job(s) sent, 1 with their maps") != std::string::npos; }, 30))
        << schedd_log(1);
    EXPECT_TRUE(eventually([&] { return log_of(1).find("Sent SEND_ALL_JOBS (181) to 127.0.0.3") != std::string::npos; }, 30))
        << log_of(1);
    EXPECT_EQ(log_of(1).find("Cannot apply"), std::string::npos) << log_of(1);
    EXPECT_EQ(count(main_log(), "SA: ScaleAcrossStepCluster::state(" + job + ".0, east) SENT->TIMEOUT"), 0);
}

// The main cluster runs jobs of its own beside the scale-across ones: each
// gives its machine back when it ends, so jobs that want the central
// manager's one initiator run there one after the other.
TEST_F(MulticlusterTravel, TheMainClustersOwnJobsGiveTheirMachineBackAsTheyEnd) {
    std::string hub = road::read_file(dir_of(0) + "/cluster.cfg");
    const std::string own = "127.0.0.2: type = machine\n";
    const size_t at = hub.find(own);
    ASSERT_NE(at, std::string::npos);
    hub.insert(at + own.size(), "    class = No_Class(1)\n");
    std::ofstream(dir_of(0) + "/cluster.cfg") << hub;
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string job_file = dir_of(0) + "/own.cmd";
    std::ofstream(job_file) << "#QX requirements = (Machine == \"127.0.0.2\")\n#QX executable = /bin/true\n#QX queue\n";
    std::vector<std::string> jobs;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, job_file}, "submit.out"), 0)
            << road::read_file(dir_of(0) + "/submit.out");
        jobs.push_back(road::submitted_job(road::read_file(dir_of(0) + "/submit.out")));
        ASSERT_FALSE(jobs.back().empty());
    }
    const auto ended = [&](const std::string& job) { return count(schedd_log(0), "Job " + job + " has ended\n"); };
    EXPECT_TRUE(eventually([&] {
        for (const std::string& j : jobs)
            if (ended(j) == 0) return false;
        return true;
    }, 60, 500)) << main_log() << schedd_log(0);
    for (const std::string& j : jobs) EXPECT_EQ(ended(j), 1) << j;
    EXPECT_EQ(count(main_log(), "Machine 127.0.0.2 assigned to step"), 3) << main_log();
}

// A parallel job of the main cluster's own holds the machines it is given
// while it waits for more, and gives them back when the hold runs out: the
// machines' counts come back as they were, so a machine of one initiator
// still runs one job at a time.
TEST_F(MulticlusterTravel, TheMainClusterGivesBackAnAssignmentItHeldAsItWasBooked) {
    std::string hub = "NEGOTIATOR_PARALLEL_HOLD = 2\n" + road::read_file(dir_of(0) + "/cluster.cfg");
    for (const std::string machine : {"127.0.0.2: type = machine\n", "hubsim1: type = machine\n"}) {
        const size_t at = hub.find(machine);
        ASSERT_NE(at, std::string::npos);
        hub.insert(at + machine.size(), "    class = No_Class(1)\n");
    }
    std::ofstream(dir_of(0) + "/cluster.cfg") << hub;
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string d = dir_of(0);
    script("hold.sh", "while [ ! -f " + d + "/go ]; do sleep 0.2; done\n");
    const auto submit = [&](const std::string& body) {
        std::ofstream(d + "/job.cmd") << body << "#QX queue\n";
        EXPECT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, d + "/job.cmd"}, "submit.out"), 0)
            << road::read_file(d + "/submit.out");
        return road::submitted_job(road::read_file(d + "/submit.out"));
    };
    const auto ended = [&](const std::string& job) { return count(schedd_log(0), "Job " + job + " has ended\n") == 1; };
    // The central manager's machine runs the holder until the file go is there.
    const std::string holder = submit("#QX requirements = (Machine == \"127.0.0.2\")\n#QX executable = " + dir_ + "/hold.sh\n");
    ASSERT_TRUE(eventually([&] { return main_log().find("Machine 127.0.0.2 assigned to step " + holder + ".0") != std::string::npos; }, 20))
        << main_log();
    // The pair is given hubsim1 and gives it back when the hold runs out, twice.
    const std::string pair = submit("#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 1\n"
                                    "#QX requirements = (Machine != \"hubsim2\")\n#QX executable = /bin/true\n");
    ASSERT_FALSE(holder.empty() || pair.empty());
    EXPECT_TRUE(eventually([&] { return count(main_log(), "Released processors held by step " + pair + ".0\n") >= 2; }, 30))
        << main_log();
    std::ofstream(d + "/go") << "";
    EXPECT_TRUE(eventually([&] { return ended(holder) && ended(pair); }, 30)) << main_log() << schedd_log(0);
    // hubsim1 runs one job at a time again: the second is given the machine
    // only once the first has completed.
    const std::string turn = "#QX requirements = (Machine == \"hubsim1\")\n#QX executable = /bin/sleep\n#QX arguments = 2\n";
    const std::string a = submit(turn), b = submit(turn);
    EXPECT_TRUE(eventually([&] { return ended(a) && ended(b); }, 30)) << main_log() << schedd_log(0);
    const std::string log = main_log();
    const size_t a_given = log.find("Machine hubsim1 assigned to step " + a + ".0"),
                 b_given = log.find("Machine hubsim1 assigned to step " + b + ".0");
    ASSERT_NE(a_given, std::string::npos);
    ASSERT_NE(b_given, std::string::npos);
    const auto completed = [&](const std::string& job) {
        const std::string head = "QX: Step " + job + ".0: state change ";
        for (size_t p = log.find(head); p != std::string::npos; p = log.find(head, p + 1))
            if (log.substr(p, log.find('\n', p) - p).ends_with("->Completed(new)")) return p;
        return std::string::npos;
    };
    if (a_given < b_given)
        EXPECT_LT(completed(a), b_given) << log;
    else
        EXPECT_LT(completed(b), a_given) << log;
}

// Jobs travel while east's schedd and the main negotiator are killed in
// turn (kill -9, started again at once): afterwards every scale-across job
// is on the main cluster, east holds one copy of it and is RECEIVED in the
// main's arrival table, and every job of east's own has ended once. (A copy
// does not start before the main cluster orders it.)
TEST_F(MulticlusterTravel, JobsTravelWhileTheLocalScheddAndTheMainNegotiatorAreKilled) {
    // east's simulated machines run two of its own jobs each.
    std::string east = road::read_file(dir_of(1) + "/cluster.cfg");
    const std::string sim = "    startd_host = 127.0.0.3\n    schedd_runs_here = false\n";
    for (size_t at = east.find(sim); at != std::string::npos; at = east.find(sim, at + 1))
        east.insert(at + sim.size(), "    class = No_Class(2)\n");
    std::ofstream(dir_of(1) + "/cluster.cfg") << east;
    pid_t schedds[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        schedds[i] = programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    programs_of_[1]->start({QX_STARTD_BIN, "-f", "-c", dir_of(1), "-n", "127.0.0.3", "-u", "1"}, "startd.out");
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string travel_file = dir_of(0) + "/sa.cmd", own_file = dir_of(1) + "/own.cmd";
    // No machine matches a scale-across job: its copies wait for the main
    // cluster's order, which this test does not give.
    std::ofstream(travel_file) << "#QX cluster_option = scale_across\n#QX requirements = (Machine == \"none\")\n"
                                  "#QX executable = /bin/true\n#QX queue\n";
    std::ofstream(own_file) << "#QX requirements = (Machine != \"127.0.0.3\")\n#QX executable = /bin/true\n"
                               "#QX arguments = 1\n#QX queue\n";
    // A submission the kill of its schedd refuses is made again.
    const auto submit = [&](int i, const std::string& file) {
        std::string job;
        eventually([&] {
            if (programs_of_[i]->run({QX_QXSUBMIT_BIN, file}, "submit.out") != 0) return false;
            job = road::submitted_job(road::read_file(dir_of(i) + "/submit.out"));
            return !job.empty();
        }, 60, 500);
        return job;
    };
    std::vector<std::string> travelling, own;
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < 4; ++n) {
            travelling.push_back(submit(0, travel_file));
            own.push_back(submit(1, own_file));
            ASSERT_FALSE(travelling.back().empty() || own.back().empty());
        }
        if (round % 2 == 0) {
            programs_of_[1]->stop_started(schedds[1], SIGKILL);
            ::unlink((dir_of(1) + "/schedd.127.0.0.3").c_str());
            schedds[1] = programs_of_[1]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(1)}, "schedd.out");
        } else {
            programs_of_[0]->stop_started(negotiators_[0], SIGKILL);
            ::unlink((dir_of(0) + "/negotiator_unix_stream_socket").c_str());
            negotiators_[0] = start_negotiator_of(0);
        }
    }
    // The last change of east's state in the main's arrival table.
    const auto east_state = [&](const std::string& job) {
        const std::string log = main_log(), what = "SA: ScaleAcrossStepCluster::state(" + job + ".0, east) ";
        const size_t at = log.rfind(what);
        if (at == std::string::npos) return std::string();
        const size_t arrow = log.find("->", at), end = log.find('\n', at);
        return arrow < end ? log.substr(arrow + 2, end - arrow - 2) : std::string();
    };
    const auto ended = [&](const std::string& job) { return count(schedd_log(1), "Job " + job + " has ended\n"); };
    EXPECT_TRUE(eventually([&] {
        for (const std::string& j : travelling)
            if (east_state(j) != "RECEIVED") return false;
        for (const std::string& j : own)
            if (ended(j) == 0) return false;
        return true;
    }, 120, 500)) << main_log();
    for (const std::string& j : travelling) {
        SCOPED_TRACE(j);
        EXPECT_EQ(east_state(j), "RECEIVED");
        EXPECT_EQ(count(schedd_log(1), "Distributed copy of job " + j + " from 127.0.0.2 (cluster hub) taken"), 1)
            << "one copy on east";
        EXPECT_EQ(count(schedd_log(1), "Job " + j + " has ended"), 0) << "a copy waits for the main's order";
    }
    for (const std::string& j : own) EXPECT_EQ(ended(j), 1) << j;
    // east's queue holds the copies, each once, and none of its own. The
    // schedd logs an end before its negotiator hears of it: the listing may
    // show a job of east's own a moment longer.
    std::string listed;
    eventually([&] {
        if (programs_of_[1]->run({QX_QXQ_BIN, "-l"}, "qxq.out") != 0) return false;
        listed = road::read_file(dir_of(1) + "/qxq.out");
        return count(listed, "===== Job Step ") == static_cast<int>(travelling.size());
    }, 20, 500);
    EXPECT_EQ(programs_of_[1]->run({QX_QXQ_BIN, "-l"}, "qxq.out"), 0);
    listed = road::read_file(dir_of(1) + "/qxq.out");
    EXPECT_EQ(count(listed, "Submitting Cluster: hub\n"), static_cast<int>(travelling.size())) << listed;
    EXPECT_EQ(count(listed, "===== Job Step "), static_cast<int>(travelling.size())) << listed;
}

// east has free machines under its default scheduler and a copy of a
// scale-across step that fits there; the main negotiator is stopped once
// the copy arrived, so no start order comes: east runs a job of its own on
// those machines and never starts the copy.
TEST_F(MulticlusterTravel, ALocalNeverStartsACopyWithoutTheMainsOrder) {
    east_machines_take_jobs();
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string travel_file = dir_of(0) + "/sa.cmd", own_file = dir_of(1) + "/own.cmd";
    std::ofstream(travel_file) << "#QX cluster_option = scale_across\n#QX requirements = (Machine != \"127.0.0.3\")\n"
                                  "#QX executable = /bin/true\n#QX queue\n";
    std::ofstream(own_file) << "#QX requirements = (Machine != \"127.0.0.3\")\n#QX executable = /bin/true\n#QX queue\n";
    ASSERT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, travel_file}, "submit.out"), 0);
    const std::string job = road::submitted_job(road::read_file(dir_of(0) + "/submit.out"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(eventually([&] { return log_of(1).find("SA: Step " + step + " arrived") != std::string::npos; }, 30))
        << log_of(1);
    ASSERT_EQ(::kill(negotiators_[0], SIGSTOP), 0);
    ASSERT_EQ(programs_of_[1]->run({QX_QXSUBMIT_BIN, own_file}, "submit.out"), 0);
    const std::string own = road::submitted_job(road::read_file(dir_of(1) + "/submit.out"));
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("Job " + own + " has ended") != std::string::npos; }, 30))
        << log_of(1) << schedd_log(1);
    // A few more of east's cycles with the machines free again.
    ::sleep(3);
    EXPECT_EQ(log_of(1).find("SA: MetaOrderStartStep(" + step + ")"), std::string::npos);
    EXPECT_EQ(road::state_change_at(log_of(1), step, "Starting("), std::string::npos) << log_of(1);
    EXPECT_EQ(schedd_log(1).find("Job " + job + " has ended"), std::string::npos) << schedd_log(1);
    EXPECT_EQ(schedd_log(1).find("Step " + step + " is "), std::string::npos) << schedd_log(1);
    ASSERT_EQ(::kill(negotiators_[0], SIGCONT), 0);
}

// Both locals take scale-across jobs, the backfill scheduler decides.
class ScaleAcrossScheduling : public MulticlusterTravel {
protected:
    ScaleAcrossScheduling() {
        west_takes_jobs_ = true;
        cluster_extra_ = "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 8\nACCT = A_ON\n";
        logs_.negotiator += " D_NEGOTIATE";
        // The main cluster's initiators stand for the whole step; each
        // local runs nine of its ten tasks at most.
        machine_extra_ = {"    class = No_Class(5)\n", "    class = No_Class(3)\n", "    class = No_Class(3)\n"};
    }
    // The simulated machines run a step for as many seconds as its first argument says.
    static std::string packing(int tasks, const char* program = "/bin/true", int seconds = 1) {
        return std::string("#QX job_type = parallel\n#QX wall_clock_limit = 00:10:00\n#QX executable = ") + program +
               "\n#QX arguments = " + std::to_string(seconds) + "\n#QX total_tasks = " + std::to_string(tasks) +
               "\n#QX blocking = unlimited\n";
    }
    // The records of cluster i's history for `step`.
    std::vector<HistoryRecord> history_of(int i, const std::string& step) {
        std::vector<HistoryRecord> out;
        HistoryReadStats stats;
        std::string error;
        (void)read_history_file(dir_of(i) + "/spool/history", [&](const HistoryRecord& r) {
            if (r.step_id == step) out.push_back(r);
            return true;
        }, nullptr, stats, error);
        return out;
    }
    bool logged(int i, const std::string& text, int seconds = 20) {
        return eventually([&] { return log_of(i).find(text) != std::string::npos; }, seconds);
    }
    bool schedd_logged(int i, const std::string& text, int seconds = 20) {
        return eventually([&] { return schedd_log(i).find(text) != std::string::npos; }, seconds);
    }
    // Cluster i's negotiator logged `change` of the step's state.
    bool changed(int i, const std::string& step, const std::string& change, int seconds = 20) {
        return eventually([&] { return road::state_change_at(log_of(i), step, change) != std::string::npos; }, seconds);
    }
    // The main negotiator had the job distributed once, and each local was sent one copy of it.
    void distributed_once(const std::string& job) {
        EXPECT_EQ(count(main_log(), "SA: Distribute: job " + job + " to clusters "), 1) << main_log();
        EXPECT_EQ(count(schedd_log(0), "DistributeJob: job " + job + " to "), 1) << schedd_log(0);
        for (int i = 1; i <= 2; ++i)
            EXPECT_EQ(count(schedd_log(i), "Distributed copy of job " + job + " from "), 1)
                << kClusters[i].name << "\n" << schedd_log(i);
    }
    // The three clusters up and a packing step of `seconds` on hub started
    // across both locals: its job id, empty when that fails.
    std::string across_both(int seconds) {
        for (int i = 0; i < 3; ++i) start_cluster(i);
        settled();
        if (HasFatalFailure()) return std::string();
        const std::string job = submit(packing(10, "/bin/sleep", seconds));
        if (job.empty()) return job;
        if (!schedd_logged(0, "Step " + job + ".0 runs across 2 cluster(s)", 40)) {
            ADD_FAILURE() << schedd_log(0) << main_log();
            return std::string();
        }
        return job;
    }
    // The same, once both locals run their shares.
    std::string running_across_both(int seconds) {
        const std::string job = across_both(seconds);
        if (job.empty()) return job;
        const std::string step = job + ".0";
        for (int i = 1; i <= 2; ++i)
            if (!logged(i, "QX: Step " + step + ": state change Pending(old)->Starting(cur)->Running(new)")) {
                ADD_FAILURE() << log_of(i);
                return std::string();
            }
        return job;
    }
};

// A 10-task packing step fits on neither local alone: the main cluster
// synchronizes both, divides the step over their offers and sends each an
// assign and a start order; both start and run their shares, the main
// cluster starts the step on its own machine, and the end of the cycle
// releases both locals; the main cluster holds the step running.
TEST_F(ScaleAcrossScheduling, APackingStepStartsAcrossBothLocals) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    // A step of one cluster (east: the main runs none of its own), to compare the outcome with.
    const std::string alone_file = dir_of(1) + "/alone.cmd";
    std::ofstream(alone_file) << "#QX wall_clock_limit = 00:10:00\n#QX executable = /bin/false\n#QX arguments = 1\n#QX queue\n";
    ASSERT_EQ(programs_of_[1]->run({QX_QXSUBMIT_BIN, alone_file}, "submit.out"), 0);
    const std::string alone = road::submitted_job(road::read_file(dir_of(1) + "/submit.out")) + ".0";
    ASSERT_TRUE(eventually([&] { return road::state_change_at(log_of(1), alone, "->Completed(new)") != std::string::npos; }, 30))
        << log_of(1);
    // One local runs nine tasks, so its share holds its real machine, where /bin/false ends with 1.
    const std::string job = submit(packing(10, "/bin/false"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(logged(0, "SA: Solution found for step " + step)) << main_log() << log_of(1) << log_of(2);
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(logged(0, std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster ") + c))
            << main_log();
    EXPECT_TRUE(logged(0, "Sent ScaleAcrossJobStart (110) to schedd on 127.0.0.2 for step " + step)) << main_log();
    for (int i = 1; i <= 2; ++i) {
        EXPECT_TRUE(logged(i, "SA: MetaOrderAssignResources(" + step + ") NOW")) << log_of(i);
        EXPECT_TRUE(logged(i, "SA: MetaOrderStartStep(" + step + ")")) << log_of(i);
        EXPECT_TRUE(logged(i, "QX: Step " + step + ": state change Pending(old)->Starting(cur)->Running(new)")) << log_of(i);
        EXPECT_TRUE(logged(i, "SA: unsynchronize the")) << log_of(i);
    }
    // Each share is part of the step, and the shares are the whole step.
    const auto share = [&](const char* c) {
        const std::string head = std::string("to cluster ") + c + ", tasks/nodes [";
        const std::string log = main_log();
        const size_t p = log.find(head);
        return p == std::string::npos ? 0 : std::atoi(log.c_str() + p + head.size());
    };
    EXPECT_GT(share("east"), 0);
    EXPECT_GT(share("west"), 0);
    EXPECT_EQ(share("east") + share("west"), 10) << main_log();

    const auto main_change = [&](const std::string& change) { return road::state_change_at(main_log(), step, change); };
    EXPECT_TRUE(eventually([&] { return main_change("->Running(new)") != std::string::npos; }, 30)) << main_log();

    // Each local's share ends Completed there, and the main's step goes on
    // to Completed with the exit status once both have reported.
    for (int i = 1; i <= 2; ++i) {
        EXPECT_TRUE(logged(i, "QX: Step " + step + ": state change Running(old)->", 60)) << log_of(i) << schedd_log(i);
        EXPECT_TRUE(eventually([&] { return schedd_log(i).find("Step " + step + " is Completed (status 0x") != std::string::npos; }, 30))
            << schedd_log(i);
        EXPECT_TRUE(eventually([&] { return schedd_log(i).find("ShareEnded: step " + step + " reported to cluster hub") != std::string::npos; }, 30))
            << schedd_log(i);
    }
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(eventually([&] { return schedd_log(0).find("Step " + step + ": the share on cluster " + c + " is Completed") != std::string::npos; }, 30))
            << schedd_log(0);
    EXPECT_TRUE(eventually([&] { return main_change("Running(old)") != std::string::npos; }, 30)) << main_log();
    const size_t done = main_change("->Completed(new)");
    EXPECT_NE(done, std::string::npos) << main_log();
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed (status 0x100)"), 1) << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Removed"), 0) << schedd_log(0);
    // The main's history has the step once, ended as the step of one cluster
    // ends; each local's has its share.
    ASSERT_TRUE(eventually([&] { return history_of(0, step).size() == 1; }, 20));
    const std::vector<HistoryRecord> main_rec = history_of(0, step), alone_rec = history_of(1, alone);
    ASSERT_EQ(alone_rec.size(), 1u);
    EXPECT_EQ(main_rec[0].state, "Completed");
    EXPECT_EQ(main_rec[0].state, alone_rec[0].state);
    EXPECT_EQ(main_rec[0].wait_status, 0x100);
    EXPECT_GT(main_rec[0].start_time, 0);
    EXPECT_GE(main_rec[0].end_time, main_rec[0].start_time);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(kClusters[i].name);
        EXPECT_TRUE(eventually([&] { return history_of(i, step).size() == 1; }, 20));
        const std::vector<HistoryRecord> share = history_of(i, step);
        if (!share.empty()) {
            EXPECT_EQ(share[0].state, "Completed");
        }
    }
    // qxq on the main tells of the step as east's qxq of its own.
    const auto status_of = [&](int i, const std::string& id) {
        programs_of_[i]->run({QX_QXQ_BIN, "-l", id}, "qxq.out");
        const std::string out = road::read_file(dir_of(i) + "/qxq.out");
        std::string text = out;
        for (size_t p = text.find(id); p != std::string::npos; p = text.find(id, p)) text.replace(p, id.size(), "STEP");
        return text;
    };
    EXPECT_EQ(status_of(0, step), status_of(1, alone));
}

// A 4-task step arrives on both locals and fits on one: the division runs
// it there alone, the main's start names only that cluster to its schedd,
// which so waits for that one share, and the step completes on the main.
TEST_F(ScaleAcrossScheduling, AStepRunOnOneLocalWaitsOnlyForThatShare) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string step = submit(packing(4)) + ".0";
    for (const char* c : {"east", "west"})
        ASSERT_TRUE(logged(0, "SA: ScaleAcrossStepCluster::state(" + step + ", " + c + ") SENT->RECEIVED")) << main_log();
    ASSERT_TRUE(logged(0, "SA: Solution found for step " + step)) << main_log();
    ASSERT_TRUE(logged(0, "Sent ScaleAcrossJobStart (110) to schedd on 127.0.0.2 for step " + step)) << main_log();
    const std::string queued = "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster ";
    const std::string log = main_log();
    const bool east = log.find(queued + "east") != std::string::npos, west = log.find(queued + "west") != std::string::npos;
    ASSERT_NE(east, west) << log;
    const char* ran = east ? "east" : "west";
    EXPECT_EQ(count(log, "SA: start_step() add cluster "), 1) << log;
    EXPECT_EQ(count(log, std::string("SA: start_step() add cluster ") + ran + " to run clusters"), 1) << log;
    EXPECT_TRUE(eventually([&] { return schedd_log(0).find("Step " + step + " runs across 1 cluster(s)") != std::string::npos; }, 20))
        << schedd_log(0);
    EXPECT_TRUE(eventually([&] { return road::state_change_at(main_log(), step, "->Completed(new)") != std::string::npos; }, 30))
        << main_log() << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed (status 0x0)"), 1) << schedd_log(0);
    // The copy on the other local, which ran nothing, leaves its queue too.
    const int other = east ? 2 : 1;
    const std::string job = step.substr(0, step.rfind('.'));
    EXPECT_TRUE(eventually([&] { return schedd_log(other).find("Job " + job + " has ended") != std::string::npos; }, 30))
        << schedd_log(other);
    EXPECT_NE(schedd_log(other).find("CopyEnded: step " + step + " ended on its main cluster hub; the copy here ran nothing"),
              std::string::npos) << schedd_log(other);
    EXPECT_TRUE(eventually([&] { return road::state_change_at(log_of(other), step, "->Removed(new)") != std::string::npos; }, 20))
        << log_of(other);
}

// Regression: a cancel on the main of a step running across both locals left
// the shares running and the step Remove Pending until they ended, then
// Completed. Each local's schedd is told, stops its share, and reports it
// removed; the step ends Removed once both have.
TEST_F(ScaleAcrossScheduling, ACancelOfAStepRunningAcrossTheLocalsStopsTheShares) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string step = submit(packing(10, "/bin/sleep", 600)) + ".0";
    for (int i = 1; i <= 2; ++i)
        ASSERT_TRUE(logged(i, "QX: Step " + step + ": state change Pending(old)->Starting(cur)->Running(new)", 30))
            << log_of(i);
    ASSERT_TRUE(schedd_logged(0, "Step " + step + " runs across 2 cluster(s)")) << schedd_log(0);
    ASSERT_EQ(programs_of_[0]->run({road::command_bin("qxcancel"), step}, "cancel.out"), 0)
        << road::read_file(dir_of(0) + "/cancel.out");
    for (int i = 1; i <= 2; ++i) {
        const std::string c = kClusters[i].name;
        SCOPED_TRACE(c);
        EXPECT_TRUE(schedd_logged(i, "Step " + step + " is Removed", 30)) << schedd_log(i);
        EXPECT_NE(schedd_log(i).find("CopyEnded: step " + step + " is removed on its main cluster hub; its share here "
                                     "is stopped"),
                  std::string::npos) << schedd_log(i);
        EXPECT_TRUE(changed(i, step, "->Removed(new)")) << log_of(i);
        EXPECT_TRUE(schedd_logged(0, "Step " + step + ": the share on cluster " + c + " is Removed")) << schedd_log(0);
    }
    EXPECT_TRUE(changed(0, step, "->Removed(new)")) << main_log() << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed"), 0) << schedd_log(0);
    ASSERT_TRUE(eventually([&] { return history_of(0, step).size() == 1; }, 20));
    EXPECT_EQ(history_of(0, step)[0].state, "Removed");
}

// Regression: the end of a step cancelled while its copies were on their way
// reached east before east's copy, which then stayed there Idle. west's
// schedd, first in the job's list, holds the distribution up; the main's
// schedd tells nobody of the end until the distribution is over, sends no
// copy of the ended job, and neither local keeps one.
TEST_F(ScaleAcrossScheduling, ACancelThatOvertakesTheCopiesOnTheirWayLeavesNoCopy) {
    pid_t west_schedd = -1;
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        const pid_t schedd = programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
        if (i == 2) west_schedd = schedd;
    }
    ASSERT_NO_FATAL_FAILURE(settled());
    ASSERT_EQ(::kill(west_schedd, SIGSTOP), 0);
    const std::string job = submit(packing(4), {"-X", "west", "east"});
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(schedd_logged(0, "DistributeJob: job " + job + " to 2 cluster(s)")) << schedd_log(0);
    // Taken once the main's cycle stops waiting for the arrivals.
    EXPECT_EQ(programs_of_[0]->run({road::command_bin("qxcancel"), step}, "cancel.out"), 0)
        << road::read_file(dir_of(0) + "/cancel.out");
    EXPECT_TRUE(schedd_logged(0, "JOB_REMOVE of step " + step + " by", 30)) << schedd_log(0) << main_log();
    EXPECT_FALSE(schedd_logged(0, "CopyEnded: cluster east told of the end of step " + step, 3)) << schedd_log(0);
    ASSERT_EQ(::kill(west_schedd, SIGCONT), 0);
    for (int i = 1; i <= 2; ++i) {
        const std::string c = kClusters[i].name;
        SCOPED_TRACE(c);
        EXPECT_TRUE(schedd_logged(0, "CopyEnded: cluster " + c + " told of the end of step " + step, 30))
            << schedd_log(0);
        const std::string sent = "DistributeJob: job " + job + " sent to cluster " + c + "\n";
        const std::string not_sent = "DistributeJob: job " + job + " is not sent to cluster " + c + ": it has ended";
        EXPECT_TRUE(eventually([&] {
            const std::string log = schedd_log(0);
            return log.find(sent) != std::string::npos || log.find(not_sent) != std::string::npos;
        }, 30)) << schedd_log(0);
        EXPECT_TRUE(eventually([&] {
            programs_of_[i]->run({QX_QXQ_BIN}, "qxq.out");
            return road::read_file(dir_of(i) + "/qxq.out").find(step) == std::string::npos;
        }, 20)) << road::read_file(dir_of(i) + "/qxq.out") << schedd_log(i);
    }
    EXPECT_NE(road::state_change_at(main_log(), step, "->Removed(new)"), std::string::npos) << main_log();
}

// Regression: a main schedd killed and started again while a step's shares
// ran rebuilt the step's course without them, refused the locals' reports
// of their ends and held the step Running for good. Here both shares run
// when hub's schedd is killed; it comes back, takes both ends, and the step
// ends Completed once, with one history record.
TEST_F(ScaleAcrossScheduling, AStepEndsOnceWhenTheMainScheddIsKilledWhileItsSharesRun) {
    const std::string job = running_across_both(8);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    kill_schedd(0);
    ASSERT_EQ(schedd_log(1).find("ShareEnded: step " + step + " reported"), std::string::npos) << "killed too late";
    start_schedd(0);
    EXPECT_TRUE(schedd_logged(0, "Step " + step + " was Running across the local clusters when the schedd stopped; "
                                 "2 share(s) to end")) << schedd_log(0);
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(schedd_logged(0, "Step " + step + ": the share on cluster " + c + " is Completed", 60))
            << schedd_log(0);
    EXPECT_TRUE(changed(0, step, "->Completed(new)", 30)) << main_log() << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed (status 0x0)"), 1) << schedd_log(0);
    EXPECT_EQ(schedd_log(0).find("ShareEnded from"), std::string::npos) << "no report is refused";
    ASSERT_TRUE(eventually([&] { return history_of(0, step).size() == 1; }, 20));
    EXPECT_EQ(history_of(0, step)[0].state, "Completed");
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(schedd_logged(0, "CopyEnded: cluster " + std::string(c) + " told of the end of step " + step, 30))
            << schedd_log(0);
    distributed_once(job);
}

// Regression: the main negotiator rebuilt a step that ran across the locals
// from its restarted schedd's report as an idle one and had the job
// distributed again; and it told the schedd every 20 s that the step's main
// node did not run it. The step and its shares run on until it is cancelled.
TEST_F(ScaleAcrossScheduling, ARunningStepKeepsItsSharesWhenTheMainScheddRestarts) {
    const std::string job = running_across_both(600);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    kill_schedd(0);
    start_schedd(0);
    ASSERT_TRUE(schedd_logged(0, "Step " + step + " was Running across the local clusters when the schedd stopped; "
                                 "2 share(s) to end")) << schedd_log(0);
    ASSERT_TRUE(logged(0, " Deleting duplicate job " + job + " and its job steps", 30)) << main_log();
    // Longer than the negotiator gives a startd to report a step it placed there.
    EXPECT_FALSE(logged(0, "Step " + step + " runs on ", 45)) << main_log();
    EXPECT_EQ(main_log().find("Sent MachineDown transaction for " + step), std::string::npos) << main_log();
    distributed_once(job);
    EXPECT_EQ(road::state_change_at(main_log(), step, "Running(old)"), std::string::npos) << main_log();
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(kClusters[i].name);
        EXPECT_EQ(road::state_change_at(log_of(i), step, "Running(old)"), std::string::npos) << log_of(i);
        EXPECT_EQ(count(log_of(i), "SA: Step " + step + " arrived"), 1) << log_of(i);
    }
    ASSERT_EQ(programs_of_[0]->run({road::command_bin("qxcancel"), step}, "cancel.out"), 0)
        << road::read_file(dir_of(0) + "/cancel.out");
    EXPECT_TRUE(changed(0, step, "->Removed(new)", 40)) << main_log() << schedd_log(0);
}

// The word of a share's end outlives its sender: hub's schedd is down as
// both shares end, east's schedd is killed while it still owes its word,
// and both come back; east tells its end again, hub takes both and the step
// ends Completed once.
TEST_F(ScaleAcrossScheduling, AShareEndOwedByAKilledLocalScheddIsToldAfterItsRestart) {
    const std::string job = across_both(6);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    kill_schedd(0);
    for (int i = 1; i <= 2; ++i)
        ASSERT_TRUE(schedd_logged(i, "Step " + step + " is Completed (status", 60)) << schedd_log(i);
    // east has tried to tell hub at least once: the word is owed.
    (void)schedd_logged(1, "ShareEnded: step " + step + " cannot be reported to cluster hub: ", 10);
    kill_schedd(1);
    start_schedd(1);
    start_schedd(0);
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(schedd_logged(0, "Step " + step + ": the share on cluster " + c + " is Completed", 90))
            << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(schedd_logged(1, "ShareEnded: step " + step + " reported to cluster hub", 30)) << schedd_log(1);
    EXPECT_TRUE(changed(0, step, "->Completed(new)", 30)) << main_log() << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed (status 0x0)"), 1) << schedd_log(0);
    ASSERT_TRUE(eventually([&] { return history_of(0, step).size() == 1; }, 20));
    EXPECT_EQ(history_of(0, step)[0].state, "Completed");
    // The locals' copies, ended with their shares, are not sent again.
    distributed_once(job);
}

// Regression: a schedd asked to stop while it told a schedd that took the
// connection and did not answer waited out the 60 s read time-out. hub's
// schedd is stopped (SIGSTOP) as the shares end; east's schedd, waiting for
// hub's answer to its word, is stopped and ends within 15 s; hub's schedd
// goes on, east's starts again and tells the end, and the step ends Completed once.
TEST_F(ScaleAcrossScheduling, AScheddStopsPromptlyWhileAPeerHoldsTheWordItOwes) {
    const std::string job = across_both(6);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_EQ(::kill(schedds_[0], SIGSTOP), 0);
    ASSERT_TRUE(schedd_logged(1, "Step " + step + " is Completed (status", 60)) << schedd_log(1);
    ASSERT_TRUE(eventually([&] { return connected(kClusters[1].address, kClusters[0].address, ports_.schedd); }, 20))
        << schedd_log(1);
    const bool ended = programs_of_[1]->signal_and_reap(schedds_[1], SIGTERM, 15);
    ASSERT_EQ(::kill(schedds_[0], SIGCONT), 0);
    ASSERT_TRUE(ended) << "east's schedd did not stop while hub's held its word\n" << schedd_log(1);
    // The stop can also come between the connect and the send, on a busy machine.
    const std::string told = schedd_log(1), head = "ShareEnded: step " + step + " cannot be reported to cluster hub: ",
                      stopping = "this schedd is stopping; told again later";
    EXPECT_TRUE(told.find(head + stopping) != std::string::npos ||
                told.find(head + "cannot reach the schedd on " + kClusters[0].address + ": " + stopping) !=
                    std::string::npos)
        << told;
    start_schedd(1);
    EXPECT_TRUE(schedd_logged(1, "ShareEnded: step " + step + " reported to cluster hub", 30)) << schedd_log(1);
    for (const char* c : {"east", "west"})
        EXPECT_TRUE(schedd_logged(0, "Step " + step + ": the share on cluster " + c + " is Completed", 60))
            << schedd_log(0) << schedd_log(1);
    EXPECT_TRUE(changed(0, step, "->Completed(new)", 30)) << main_log() << schedd_log(0);
    EXPECT_EQ(count(schedd_log(0), "Step " + step + " is Completed (status 0x0)"), 1) << schedd_log(0);
    ASSERT_TRUE(eventually([&] { return history_of(0, step).size() == 1; }, 20));
    EXPECT_EQ(history_of(0, step)[0].state, "Completed");
}

// The main's query answer carries the clusters a scale-across step arrived
// at, and qxq reads it once both locals have the step; a local lists its
// copy under the job's own id, not under its own job number.
TEST_F(ScaleAcrossScheduling, TheQueriesListAScaleAcrossStepAndItsCopies) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    // A job of the main's own first: its numbers run ahead of the locals'.
    const std::string own = dir_of(0) + "/own.cmd";
    std::ofstream(own) << "#QX wall_clock_limit = 00:10:00\n#QX executable = /bin/true\n#QX queue\n";
    ASSERT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, own}, "submit.out"), 0);
    // More tasks than the main cluster's initiators: it stays idle.
    const std::string job = submit(packing(20));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    for (const char* c : {"east", "west"})
        ASSERT_TRUE(logged(0, "SA: ScaleAcrossStepCluster::state(" + step + ", " + c + ") SENT->RECEIVED")) << main_log();
    const auto qxq = [&](int i, std::vector<std::string> args) {
        args.insert(args.begin(), QX_QXQ_BIN);
        const int rc = programs_of_[i]->run(args, "qxq.out");
        return std::make_pair(rc, road::read_file(dir_of(i) + "/qxq.out"));
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case kCases[] = {{"list", {}}, {"long", {"-l"}}, {"one step", {"-s", step}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto [rc, out] = qxq(0, c.args);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("2512-301"), std::string::npos) << out;
        EXPECT_NE(out.find(c.args.empty() ? job.substr(job.rfind('.') + 1) : step), std::string::npos) << out;
    }
    // The end of the step told by a schedd of another cluster than the
    // step's main one (west's address, to east) removes nothing.
    ASSERT_TRUE(eventually([&] { return schedd_log(1).find("Distributed copy of job " + job) != std::string::npos; }, 20));
    EXPECT_EQ(programs_of_[0]->run({QX_FAILOVER_CLIENT, "127.0.0.4", "127.0.0.3", std::to_string(ports_.schedd), "309", step, "hub"},
                                   "forged.out"), 0);
    EXPECT_TRUE(eventually([&] { return schedd_log(1).find("CopyEnded from 127.0.0.4 refused: the sender 127.0.0.4 is not a schedd of cluster hub") != std::string::npos; }, 10))
        << schedd_log(1);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(kClusters[i].name);
        ASSERT_TRUE(eventually([&] { return schedd_log(i).find("Distributed copy of job " + job) != std::string::npos; }, 20));
        const auto [rc, out] = qxq(i, {"-l"});
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("===== Job Step " + step + " =====\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Job Step Id: " + step + "\n"), std::string::npos) << out;
    }
}

// west's negotiator stops answering after the step arrived there: the next
// cycle's synchronization marks it TIMEOUT within half the scale-across
// time-out and the pass goes on with east alone.
TEST_F(ScaleAcrossScheduling, ALocalThatDoesNotAnswerIsTimedOutAndThePassGoesOn) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    // More tasks than the main cluster's initiators: never starts, every cycle synchronizes.
    const std::string job = submit(packing(20));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(logged(2, "SA: Step " + step + " arrived")) << log_of(2);
    ASSERT_TRUE(logged(0, "SA:     synchronizing with cluster west on " + step)) << main_log();
    ASSERT_EQ(::kill(negotiators_[2], SIGSTOP), 0);
    const int timeouts = count(main_log(), "SA: Synchronize: timeout waiting for synchronize responses");
    EXPECT_TRUE(eventually([&] { return count(main_log(), "SA: Synchronize: timeout waiting for synchronize responses") > timeouts; }, 30))
        << main_log();
    EXPECT_TRUE(logged(0, "SA: ScaleAcrossStepCluster::state([dispatch cycle], west) SENT->TIMEOUT")) << main_log();
    // The working clusters the pass lists after the time-out: east alone. The
    // list runs up to the pass's request for the scheduling aid; lines of
    // other threads may come in between.
    const std::string listed = "SA: Scheduling " + step + " on following local clusters:\n";
    const std::string aid = "SA: Request ScaleAcrossSchedulingAid for " + step;
    std::set<std::string> clusters;
    EXPECT_TRUE(eventually([&] {
        const std::string log = main_log();
        const size_t t = log.rfind("state([dispatch cycle], west) SENT->TIMEOUT");
        const size_t p = t == std::string::npos ? t : log.find(listed, t);
        const size_t end = p == std::string::npos ? p : log.find(aid, p);
        if (end == std::string::npos) return false;
        clusters.clear();
        std::istringstream lines(log.substr(p + listed.size(), end - p - listed.size()));
        const std::string item = " SA:     ";
        for (std::string line; std::getline(lines, line);)
            if (const size_t i = line.find(item); i != std::string::npos && line.find(' ', i + item.size()) == std::string::npos)
                clusters.insert(line.substr(i + item.size()));
        return true;
    }, 30)) << main_log();
    EXPECT_EQ(clusters, std::set<std::string>{"east"}) << main_log();
    ASSERT_EQ(::kill(negotiators_[2], SIGCONT), 0);
}

// Both locals are full with work of their own: the step cannot start now
// and becomes a top dog at the earliest time both locals can give it; when
// their work ends it starts across both.
TEST_F(ScaleAcrossScheduling, AStepWaitsAsTopDogWhileTheLocalsAreFullAndStartsWhenBothFree) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    for (int i = 1; i <= 2; ++i) {
        const std::string file = dir_of(i) + "/busy.cmd";
        std::ofstream(file) << "#QX job_type = parallel\n#QX wall_clock_limit = 00:00:40\n#QX executable = /bin/sleep\n"
                               "#QX arguments = 8\n#QX node = 3\n#QX total_tasks = 9\n#QX queue\n";
        ASSERT_EQ(programs_of_[i]->run({QX_QXSUBMIT_BIN, file}, "submit.out"), 0) << road::read_file(dir_of(i) + "/submit.out");
        const std::string busy = road::submitted_job(road::read_file(dir_of(i) + "/submit.out")) + ".0";
        ASSERT_TRUE(logged(i, "QX: Step " + busy + ": state change Pending(old)->Starting(cur)->Running(new)")) << log_of(i);
    }
    const std::string job = submit(packing(10));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    EXPECT_TRUE(logged(0, "SA: schedule_scale_across_top_dog_main(" + step + "): Solution found for top-dog.")) << main_log();
    EXPECT_TRUE(logged(0, "SA: schedule_scale_across_top_dog_main(" + step + "): This step is top-dog.")) << main_log();
    EXPECT_TRUE(logged(0, "SA: Solution found for step " + step, 40)) << main_log();
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(logged(i, "SA: MetaOrderStartStep(" + step + ")")) << log_of(i);
    // Between the passes that found no start now, the locals were released to their own work.
    const std::string log = main_log();
    const size_t top_dog = log.find("SA: schedule_scale_across_top_dog_main(" + step + "): This step is top-dog.");
    EXPECT_NE(log.find("SA: unsynchronize_cluster[", top_dog), std::string::npos) << log;
    EXPECT_TRUE(eventually([&] { return road::state_change_at(main_log(), step, "->Completed(new)") != std::string::npos; }, 30))
        << main_log() << schedd_log(0);
}

// The soak's short form (bench/scale_across_soak.py runs 300): scale-across
// steps of 6 to 10 tasks on the main among the locals' own serial and
// parallel steps; every step completes exactly once on its own cluster, and
// a scale-across step's shares at most once on each local.
TEST_F(ScaleAcrossScheduling, MixedStepsEachCompleteOnceOverTheThreeClusters) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    struct Submitted {
        int cluster;
        std::string step;
        bool across;
    };
    std::vector<Submitted> steps;
    for (int n = 0; n < 48; ++n) {
        const std::string secs = std::to_string(1 + n % 2);
        if (n % 3 == 0) {
            const std::string job_file = dir_of(0) + "/sa" + std::to_string(n) + ".cmd";
            std::ofstream(job_file) << "#QX cluster_option = scale_across\n#QX job_type = parallel\n"
                                       "#QX wall_clock_limit = 00:10:00\n#QX executable = /bin/true\n#QX arguments = "
                                    << secs << "\n#QX total_tasks = " << 6 + n % 5 << "\n#QX blocking = unlimited\n#QX queue\n";
            ASSERT_EQ(programs_of_[0]->run({QX_QXSUBMIT_BIN, job_file}, "submit.out"), 0);
            steps.push_back({0, road::submitted_job(road::read_file(dir_of(0) + "/submit.out")) + ".0", true});
            continue;
        }
        const int i = 1 + n % 2;
        const std::string job_file = dir_of(i) + "/own" + std::to_string(n) + ".cmd";
        std::ofstream(job_file) << "#QX wall_clock_limit = 00:10:00\n#QX executable = /bin/true\n#QX arguments = " << secs
                                << "\n" << (n % 4 == 1 ? "#QX job_type = parallel\n#QX total_tasks = 3\n#QX blocking = unlimited\n" : "")
                                << "#QX queue\n";
        ASSERT_EQ(programs_of_[i]->run({QX_QXSUBMIT_BIN, job_file}, "submit.out"), 0);
        steps.push_back({i, road::submitted_job(road::read_file(dir_of(i) + "/submit.out")) + ".0", false});
    }
    const auto completed = [&](int i, const std::string& step) {
        int n = 0;
        for (const HistoryRecord& r : history_of(i, step)) n += r.state == "Completed";
        return n;
    };
    EXPECT_TRUE(eventually([&] {
        for (const Submitted& s : steps)
            if (completed(s.cluster, s.step) == 0) return false;
        return true;
    }, 150, 1000)) << main_log();
    for (const Submitted& s : steps) {
        SCOPED_TRACE(s.step);
        EXPECT_EQ(history_of(s.cluster, s.step).size(), 1u);
        EXPECT_EQ(completed(s.cluster, s.step), 1);
        if (!s.across) continue;
        const int east = completed(1, s.step), west = completed(2, s.step);
        EXPECT_LE(east, 1);
        EXPECT_LE(west, 1);
        EXPECT_GE(east + west, 1);
    }
    // No copy is left waiting on a local, whether it ran a share or not.
    for (const Submitted& s : steps) {
        if (!s.across) continue;
        SCOPED_TRACE(s.step);
        const std::string job = s.step.substr(0, s.step.rfind('.'));
        for (int i = 1; i <= 2; ++i)
            EXPECT_TRUE(eventually([&] { return count(schedd_log(i), "Job " + job + " has ended\n") == 1; }, 20))
                << schedd_log(i);
    }
}

// A step with a task geometry cannot be divided over clusters: it is
// refused at the entry with a reason and stays idle, and the main
// negotiator goes on; a packing step submitted after it still starts.
TEST_F(ScaleAcrossScheduling, AStepWithATaskGeometryIsRefusedAndStaysIdle) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    ASSERT_NO_FATAL_FAILURE(settled());
    const std::string shaped = submit("#QX job_type = parallel\n#QX wall_clock_limit = 00:10:00\n#QX executable = /bin/true\n"
                                      "#QX task_geometry = {(0,1) (2,3)}\n") + ".0";
    EXPECT_TRUE(logged(0, "SA: Scale-across step " + shaped + " cannot be scheduled: a host list or a task geometry")) << main_log();
    const std::string packed = submit(packing(4)) + ".0";
    EXPECT_TRUE(logged(0, "SA: Solution found for step " + packed)) << main_log();
    EXPECT_EQ(main_log().find("MetaOrderAssignResources(" + shaped), std::string::npos);
    EXPECT_EQ(main_log().find("Solution found for step " + shaped), std::string::npos);
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(log_of(i).find("SA: MetaOrderStartStep(" + shaped), std::string::npos) << log_of(i);
}

}  // namespace
