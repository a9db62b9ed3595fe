// Three clusters on their own loopback addresses: the negotiators make contact, poll, and notice a cluster going and coming back.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e/RoadTest.h"
#include "support/Golden.h"

namespace {

using road::count;
using road::eventually;

struct Cluster {
    const char* name;
    const char* address;   // its negotiator, schedd and startd
};
// The main cluster and two local ones.
constexpr std::array<Cluster, 3> kClusters = {{{"hub", "127.0.0.2"}, {"east", "127.0.0.3"}, {"west", "127.0.0.4"}}};

// Each cluster's daemons run in dir/<name> with their own configuration,
// comm directory and logs, bound to the cluster's address; the ports are the
// same in every cluster, as on separate hosts. The main negotiator polls
// every second.
class Multicluster : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("multicluster"));
        for (const Cluster& c : kClusters) {
            const std::string d = dir_ + "/" + c.name;
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
            std::string cfg = road::cluster_head(d, road::user_name(), ports_, logs_);
            replace(cfg, "CENTRAL_MANAGER_LIST = localhost", std::string("CENTRAL_MANAGER_LIST = ") + c.address);
            cfg += std::string("BIND_ADDRESS = ") + c.address + "\nLOCAL_CM_POLLING_INTERVAL = 1\n";
            cfg += std::string(c.address) + ": type = machine\n";
            for (const Cluster& o : kClusters)
                if (o.address != c.address)
                    cfg += std::string(o.address) + ": type = machine\n    schedd_runs_here = false\n"
                                                    "    startd_runs_here = false\n";
            for (int i = 1; i <= 2; ++i)
                cfg += std::string(c.name) + "sim" + std::to_string(i) + ": type = machine\n    startd_host = " +
                       c.address + "\n    schedd_runs_here = false\n";
            for (const Cluster& o : kClusters) {
                cfg += std::string(o.name) + ": type = cluster\n    central_manager = " + o.address + "\n";
                // hub names no outbound schedd (its command asks its own),
                // west no inbound one.
                if (&o != &kClusters[2]) cfg += std::string("    inbound_hosts = ") + o.address + "\n";
                if (&o == &kClusters[1]) cfg += std::string("    outbound_hosts = ") + o.address + "\n";
                if (&o == &kClusters[0]) cfg += "    main_scale_across_cluster = true\n";
                if (o.address == c.address) cfg += "    local = true\n";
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
        programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
        programs_of_[i]->start({QX_STARTD_BIN, "-f", "-c", dir_of(i), "-n", kClusters[i].address, "-u", "1"},
                               "startd.out");
    }

    // How often the main negotiator logged the local cluster going to `state` ("UP", "DOWN").
    int marked(const char* cluster, const char* state) {
        return count(main_log(), std::string("Cluster ") + cluster + " is marked " + state + ".");
    }
    bool marked_at_least(const char* cluster, const char* state, int n, int seconds) {
        return eventually([&] { return marked(cluster, state) >= n; }, seconds);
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
};

TEST_F(Multicluster, NegotiatorsFindEachOtherAndNoticeALocalGoingAndComingBack) {
    for (int i = 0; i < 3; ++i) start_cluster(i);
    // Contact and polling: both locals are marked up on the main cluster,
    // and each local holds the main cluster as up.
    ASSERT_TRUE(marked_at_least("east", "UP", 1, 30)) << main_log();
    ASSERT_TRUE(marked_at_least("west", "UP", 1, 30)) << main_log();
    for (int i : {1, 2})
        EXPECT_TRUE(eventually([&] { return count(log_of(i), "Cluster hub is marked UP.") >= 1; }, 30)) << log_of(i);
    // Each local's first contact reached the main negotiator through the
    // main cluster's inbound schedd, vouched for as that cluster's own.
    for (const char* c : {"east from 127.0.0.3", "west from 127.0.0.4"})
        EXPECT_TRUE(eventually([&] { return main_log().find(std::string("RemoteCMContact for cluster ") + c +
                                                            " through the schedd on 127.0.0.2") != std::string::npos; },
                               30))
            << main_log();
    // And the main negotiator's reached east through east's inbound schedd
    // (west has none: the polls alone find it).
    EXPECT_TRUE(eventually([&] { return log_of(1).find("RemoteCMContact for cluster hub from 127.0.0.2 through the "
                                                       "schedd on 127.0.0.3") != std::string::npos; },
                           30))
        << log_of(1);
    EXPECT_NE(main_log().find("(VORNAK): No inbound schedd is configured for remote cluster west."), std::string::npos)
        << main_log();
    // Each local's first contact ends in its reset notice; after it, two
    // more polls answered by each, and the start-up has settled.
    for (const char* a : {"127.0.0.3", "127.0.0.4"})
        ASSERT_TRUE(eventually([&] { return main_log().find(std::string("LocalCMResetCmd from ") + a) != std::string::npos; }, 30))
            << main_log();
    const auto polled = [&](const char* c) { return count(main_log(), std::string("Received polling response from cm of local cluster, ") + c); };
    const int east_polls = polled("east"), west_polls = polled("west");
    EXPECT_TRUE(eventually([&] { return polled("east") >= east_polls + 2 && polled("west") >= west_polls + 2; }, 20))
        << main_log();
    // The main cluster's inbound schedd passes on no contact request that
    // does not come from the named cluster's own negotiator.
    struct Forged {
        const char* source;
        const char* named;
        const char* logged;
    };
    const Forged kForged[] = {
        {"127.0.0.4", "east", "RemoteCMContact for cluster east refused: 127.0.0.4 is not the central manager of "
                              "cluster east."},
        {"127.0.0.3", "hub", "RemoteCMContact for cluster hub refused: it names this cluster."},
        {"127.0.0.3", "nowhere", "RemoteCMContact for cluster nowhere refused: cluster nowhere is not configured."},
    };
    const auto schedd_log = [&] { return road::read_file(dir_of(0) + "/ScheddLog"); };
    for (const Forged& f : kForged) {
        SCOPED_TRACE(f.logged);
        EXPECT_EQ(programs_of_[0]->run({QX_FAILOVER_CLIENT, f.source, kClusters[0].address,
                                        std::to_string(ports_.schedd), "104", f.named},
                                       "forged.out"),
                  0);
        EXPECT_TRUE(eventually([&] { return schedd_log().find(f.logged) != std::string::npos; }, 10)) << schedd_log();
    }
    EXPECT_EQ(main_log().find("RemoteCMContact for cluster east from 127.0.0.4"), std::string::npos) << main_log();
    // The main cluster took nothing from a machine that speaks for no cluster.
    EXPECT_EQ(count(main_log(), "is the central manager of no other cluster"), 0) << main_log();

    // east's negotiator dies without a word: a poll (one a second) finds it.
    const int east_down = marked("east", "DOWN"), west_down_before = marked("west", "DOWN");
    programs_of_[1]->stop_started(negotiators_[1], SIGKILL);
    ::unlink((dir_of(1) + "/negotiator_unix_stream_socket").c_str());
    EXPECT_TRUE(marked_at_least("east", "DOWN", east_down + 1, 4)) << main_log();
    EXPECT_EQ(marked("west", "DOWN"), west_down_before) << main_log();

    // Restarted, it makes contact again and is reset: down once more, then up.
    const int east_up = marked("east", "UP");
    const size_t before_restart = main_log().size();
    negotiators_[1] = start_negotiator_of(1);
    EXPECT_TRUE(marked_at_least("east", "UP", east_up + 1, 30)) << main_log();
    EXPECT_TRUE(eventually([&] { return main_log().find("Starting thread to reset cluster east", before_restart) !=
                                        std::string::npos ||
                                        main_log().find("LocalCMResetCmd from 127.0.0.3", before_restart) !=
                                        std::string::npos; },
                           30))
        << main_log();

    // west shuts down with a notice: marked down at once, before any poll could tell.
    const int west_down = marked("west", "DOWN");
    programs_of_[2]->stop_started(negotiators_[2], SIGTERM);
    EXPECT_TRUE(marked_at_least("west", "DOWN", west_down + 1, 3)) << main_log();
    EXPECT_NE(main_log().find("LocalCMShutdownCmd from 127.0.0.4 for cluster west"), std::string::npos) << main_log();
}

// qxstatus -C asks the schedds for the multicluster configuration: its own
// (or its cluster's outbound ones), a -X cluster's inbound ones, or the
// named hosts in turn, going on past one that cannot be reached.
TEST_F(Multicluster, ClusterListingsComeFromTheSchedds) {
    for (int i = 0; i < 3; ++i) {
        negotiators_[i] = start_negotiator_of(i);
        programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(eventually([&] { return ::access((dir_of(i) + "/schedd." + kClusters[i].address).c_str(), F_OK) == 0; },
                               20))
            << road::read_file(dir_of(i) + "/ScheddLog");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(eventually(
            [&] { return ::access((dir_of(i) + "/negotiator_unix_stream_socket").c_str(), F_OK) == 0; }, 20))
            << log_of(i);
    struct Case {
        int cluster;   // whose configuration the command reads
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {0, {"-C"}},                             // no outbound schedd: this machine's
        {1, {"-C"}},                             // the outbound schedd
        {0, {"-C", "127.0.0.9", "127.0.0.3"}},   // the first cannot be reached
        {0, {"-X", "east", "-C"}},               // east's inbound schedd
        {0, {"-X", "west", "-C"}},               // west has none
        {0, {"-X", "east", "-C", "127.0.0.4"}},  // a schedd of another cluster
        {0, {"-a", "-C"}},                       // -a before -C is overridden
        {0, {"-C", "-a"}},                       // -C before -a is refused
        {0, {"-X", "east", "-r", "%n"}},         // a machine listing asks east's negotiator
    };
    std::string all;
    for (const Case& c : cases) {
        std::string line = std::string("$ [") + kClusters[c.cluster].name + "] qxstatus";
        for (const std::string& w : c.words) line += " " + w;
        SCOPED_TRACE(line);
        std::vector<std::string> args = {QX_QXSTATUS_BIN};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const int status = programs_of_[c.cluster]->run(args, "qxstatus.out");
        std::string out = road::read_file(dir_of(c.cluster) + "/qxstatus.out");
        // The reason a connection failed is the system's wording.
        const size_t at = out.find("cannot reach the schedd of 127.0.0.9");
        if (at != std::string::npos) out.replace(at, out.find('\n', at) - at, "cannot reach the schedd of 127.0.0.9");
        all += line + "\n" + out + "exit " + std::to_string(status) + "\n\n";
    }
    qxtest::expect_golden(std::string(QX_SOURCE_DIR) + "/tests/e2e/golden/qxstatus_clusters.txt", all);
}

}  // namespace
