// Three clusters on their own loopback addresses: the negotiators make contact, poll, and notice a cluster going and coming back.
#include <gtest/gtest.h>
#include <signal.h>

#include <pwd.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "api/JobFile.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "e2e/RoadTest.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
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
            cfg += extra_config(d);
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
                // west no inbound one, unless every cluster is to name both.
                if (both_host_lists_ || &o != &kClusters[2])
                    cfg += std::string("    inbound_hosts = ") + o.address + "\n";
                if (both_host_lists_ || &o == &kClusters[1])
                    cfg += std::string("    outbound_hosts = ") + o.address + "\n";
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

    // Global settings a fixture adds to every cluster's configuration (its directory `d`).
    virtual std::string extra_config(const std::string&) { return ""; }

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
    bool both_host_lists_ = false;   // every cluster stanza names inbound and outbound schedds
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

// Regression: a local whose first contact was given up before the main
// cluster's schedd listened never sent its reset notice. The notice is owed
// until the main negotiator is heard from, then sent once. The main cluster
// starts only when both locals have given up their first contact.
TEST_F(Multicluster, ALocalStartedBeforeTheMainStillSendsItsResetOnce) {
    for (int i : {1, 2}) start_cluster(i);
    for (int i : {1, 2})
        ASSERT_TRUE(eventually([&] { return log_of(i).find("Transaction 104 to 127.0.0.2 is given up") != std::string::npos; },
                               30))
            << log_of(i);
    start_cluster(0);
    const auto resets = [&](const char* a) { return count(main_log(), std::string("LocalCMResetCmd from ") + a); };
    for (const char* a : {"127.0.0.3", "127.0.0.4"})
        ASSERT_TRUE(eventually([&] { return resets(a) >= 1; }, 30)) << main_log();
    // Two more polls answered by each: nothing more was owed.
    const auto polled = [&](const char* c) { return count(main_log(), std::string("Received polling response from cm of local cluster, ") + c); };
    const int east_polls = polled("east"), west_polls = polled("west");
    EXPECT_TRUE(eventually([&] { return polled("east") >= east_polls + 2 && polled("west") >= west_polls + 2; }, 20))
        << main_log();
    for (const char* a : {"127.0.0.3", "127.0.0.4"}) EXPECT_EQ(resets(a), 1) << a << "\n" << main_log();
    EXPECT_TRUE(marked_at_least("east", "UP", 1, 30)) << main_log();
    EXPECT_TRUE(marked_at_least("west", "UP", 1, 30)) << main_log();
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

    // A machine listing's summary names the central manager of the cluster
    // asked and compares its machines with that cluster's own list (whose
    // submit-only machines are the other clusters'), not with none.
    for (const Cluster& c : kClusters) {
        SCOPED_TRACE(c.name);
        const int status = programs_of_[0]->run({QX_QXSTATUS_BIN, "-X", c.name}, "qxstatus.out");
        const std::string out = road::read_file(dir_of(0) + "/qxstatus.out");
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(std::string("The Central Manager is defined on ") + c.address + "\n"), std::string::npos)
            << out;
        std::string submit_only = "The following machines are marked SUBMIT_ONLY\n";
        for (const Cluster& o : kClusters)
            if (&o != &c) submit_only += std::string(o.address) + "\n";
        EXPECT_NE(out.find(submit_only + "\nAll machines on the machine_list are present.\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("not on the machine_list"), std::string::npos) << out;
    }
}

// The multicluster that scripts/run-clusters starts, with the programs of
// this build: every stanza names the cluster's schedd as its inbound and
// outbound host, so "-X all" on the main cluster lists all three clusters.
class RunClusters : public road::RoadTest {
protected:
    static constexpr const char* kScript = QX_SOURCE_DIR "/scripts/run-clusters";

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("run-clusters"));
    }
    void TearDown() override {
        if (!clusters_.empty()) programs_->run({kScript, "--stop", clusters_}, "stop.out");
        RoadTest::TearDown();
    }

    std::string clusters_;   // the script's directory, once it said so
};

TEST_F(RunClusters, StatusOfAllListsEveryCluster) {
    std::string build = QX_NEGOTIATOR_BIN;
    build.resize(build.rfind("/cm/"));
    const int started =
        programs_->run({"/usr/bin/env", "QX_BUILD_DIR=" + build, kScript, "--no-build", "--keep"}, "run.out");
    const std::string out = road::read_file(dir_ + "/run.out");
    const std::string running = "The multicluster is running in ";
    const size_t at = out.find(running);
    if (at != std::string::npos) {
        const size_t from = at + running.size();
        clusters_ = out.substr(from, out.find(":\n", from) - from);
    }
    ASSERT_EQ(started, 0) << out;
    ASSERT_FALSE(clusters_.empty()) << out;

    road::ClusterPrograms hub(clusters_ + "/hub", clusters_ + "/munge/munge.socket");
    const int status = hub.run({QX_QXSTATUS_BIN, "-X", "all"}, "qxstatus.out");
    const std::string listing = road::read_file(clusters_ + "/hub/qxstatus.out");
    EXPECT_EQ(status, 0) << listing;
    size_t from = 0;
    for (const Cluster& c : kClusters) {
        SCOPED_TRACE(c.name);
        from = listing.find(std::string("=================== Cluster ") + c.name + " ===", from);
        ASSERT_NE(from, std::string::npos) << listing;
        EXPECT_NE(listing.find(std::string("Cluster name is ") + c.name + "\n", from), std::string::npos) << listing;
    }
    EXPECT_EQ(listing.find("not on the machine_list"), std::string::npos) << listing;
}

// The commands' cluster options on the three clusters: each cluster's
// negotiator and schedd, no startd, so that every job stays idle where it
// was submitted. Every cluster stanza names inbound and outbound schedds,
// so "all" is the three of them. A local's negotiator forwards a cancel or
// hold of a distributed copy with the commands of its RELEASEDIR: there
// they are scripts that note their words in forwarded.txt and then exit
// with the status forward.mode holds, or run the real command for "real".
class MulticlusterCommands : public Multicluster {
protected:
    MulticlusterCommands() { both_host_lists_ = true; }

    std::string extra_config(const std::string& d) override {
        ::mkdir((d + "/release").c_str(), 0755);
        ::mkdir((d + "/release/bin").c_str(), 0755);
        for (const char* c : {"qxcancel", "qxhold"}) {
            const std::string path = d + "/release/bin/" + c;
            std::ofstream(path) << "#!/bin/sh\necho \"" << c << " $*\" >> " << d << "/forwarded.txt\n"
                                << "mode=$(cat " << d << "/forward.mode)\n"
                                << "[ \"$mode\" = real ] && exec " << road::command_bin(c) << " \"$@\"\n"
                                << "exit $mode\n";
            ::chmod(path.c_str(), 0755);
        }
        std::ofstream(d + "/forward.mode") << "0\n";
        std::ofstream(d + "/idle.cmd") << "#QX job_name = idle\n#QX executable = /bin/true\n#QX queue\n";
        // west has no release directory: nothing it could forward with.
        const bool west = d.size() >= 5 && d.compare(d.size() - 5, 5, "/west") == 0;
        return (west ? std::string() : "RELEASEDIR = " + d + "/release\n") + "NEGOTIATOR_INTERVAL = 1\n";
    }

    void start_central_daemons() {
        for (int i = 0; i < 3; ++i) {
            negotiators_[i] = start_negotiator_of(i);
            programs_of_[i]->start({QX_SCHEDD_BIN, "-f", "-c", dir_of(i)}, "schedd.out");
        }
        for (int i = 0; i < 3; ++i) {
            for (const std::string& socket : {std::string("schedd.") + kClusters[i].address,
                                             std::string("negotiator_unix_stream_socket")})
                ASSERT_TRUE(eventually([&] { return ::access((dir_of(i) + "/" + socket).c_str(), F_OK) == 0; }, 20))
                    << socket << "\n" << log_of(i);
            ASSERT_TRUE(eventually([&] { return count(log_of(i), std::string("Schedd on machine ") +
                                                                     kClusters[i].address + " is up") >= 1; },
                                   20))
                << log_of(i);
        }
    }

    // A command of the build run with cluster i's configuration, as the
    // test's user or, with `as`, as that user (the binary copied where it may run it).
    road::Outcome command(int i, const std::string& name, std::vector<std::string> words, const passwd* as = nullptr) {
        std::string bin = road::command_bin(name);
        if (as != nullptr) {
            ::mkdir((dir_ + "/bin").c_str(), 0755);
            const std::string copy = dir_ + "/bin/" + name;
            if (::access(copy.c_str(), X_OK) != 0) {
                EXPECT_EQ(std::system(("cp '" + bin + "' '" + copy + "'").c_str()), 0);
            }
            bin = copy;
            // The output file is written by that user.
            const std::string out = dir_of(i) + "/" + name + ".out";
            std::ofstream{out};
            ::chmod(out.c_str(), 0666);
            programs_of_[i]->run_as(as->pw_uid, as->pw_gid);
        }
        words.insert(words.begin(), bin);
        road::Outcome o;
        o.status = programs_of_[i]->run(words, name + ".out");
        if (as != nullptr) programs_of_[i]->run_as(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
        o.out = road::read_file(dir_of(i) + "/" + name + ".out");
        return o;
    }

    // Submits idle.cmd on cluster i; the job's step id, once its negotiator lists it.
    std::string submit_on(int i) {
        const road::Outcome o = command(i, "qxsubmit", {dir_of(i) + "/idle.cmd"});
        const std::string job = road::submitted_job(o.out);
        EXPECT_FALSE(job.empty()) << o.out;
        if (job.empty()) return "";
        EXPECT_TRUE(listed_on(i, job + ".0")) << log_of(i);
        return job + ".0";
    }

    // The steps and their short states that cluster i's own negotiator lists.
    std::string states_on(int i) { return command(i, "qxq", {"-r", "%id", "%st"}).out; }
    bool listed_on(int i, const std::string& step, const std::string& state = "I") {
        return eventually([&] { return states_on(i).find(step + "!" + state + "\n") != std::string::npos; }, 15);
    }

    // A stand-in for the copy of a scale-across step that distribution brings
    // to a local cluster: idle.cmd with the distributed-copy mark, sent
    // straight to cluster i's schedd. The step id, once listed.
    std::string submit_copy_on(int i) {
        JobFileOptions opts = JobFileOptions::from_process();
        opts.cwd = dir_of(i).c_str();
        JobFileResult r = parse_job_file((dir_of(i) + "/idle.cmd").c_str(), opts);
        EXPECT_TRUE(r.ok()) << r.error_text().c_str();
        if (!r.ok()) return "";
        UiLink<Step>* cur = nullptr;
        for (Step* st = r.job->getFirstStep(cur); st; st = r.job->getNextStep(cur))
            st->stepVars()->flags |= SV_DISTRIBUTED;
        std::string err;
        const int fd = net::connect_tcp(kClusters[i].address, ports_.schedd, 2000, err);
        EXPECT_GE(fd, 0) << err;
        if (fd < 0) return "";
        net::set_io_timeout(fd, 10000);
        FileDesc conn(fd);
        QxStream s(&conn);
        s.encode();
        TransactionHeader h;
        h.number = kSubmitJob;
        h.credential = daemon_test::own_credential(kSubmitJob);
        int rc = -99, number = 0;
        string id, host, message;
        EXPECT_TRUE(h.route(s) && Element::route_encode(s, r.job.get()) && s.endofrecord(TRUE));
        s.decode();
        EXPECT_TRUE(s.route(rc) && s.route(id) && s.route(number) && s.route(host) && s.route(message));
        EXPECT_EQ(rc, 0) << message.c_str();
        const std::string step = std::string(id.c_str()) + ".0";
        EXPECT_TRUE(listed_on(i, step)) << log_of(i);
        return step;
    }

    std::string forwarded(int i) { return road::read_file(dir_of(i) + "/forwarded.txt"); }
    void forward_mode(int i, const char* mode) { std::ofstream(dir_of(i) + "/forward.mode") << mode << "\n"; }
};

// qxq -X all lists every cluster under its own header, in list order; a
// cluster whose negotiator is gone is named with 2512-304 and the exit is 1,
// while the others are still listed.
TEST_F(MulticlusterCommands, QxqListsEveryClusterAndNamesAFailingOne) {
    ASSERT_NO_FATAL_FAILURE(start_central_daemons());
    std::string steps[3];
    for (int i = 0; i < 3; ++i) ASSERT_FALSE((steps[i] = submit_on(i)).empty());

    const auto sections = [&](const std::string& out) {
        std::vector<std::string> parts;
        for (const Cluster& c : kClusters) {
            const size_t at = out.find(std::string("===== Cluster ") + c.name + " =====\n");
            parts.push_back(at == std::string::npos ? "" : out.substr(at));
        }
        // Each section ends where the next begins.
        for (int i = 0; i + 1 < 3; ++i)
            if (!parts[i].empty() && !parts[i + 1].empty()) parts[i].resize(parts[i].size() - parts[i + 1].size());
        return parts;
    };
    const road::Outcome all = command(0, "qxq", {"-X", "all", "-r", "%id", "%st"});
    EXPECT_EQ(all.status, 0) << all.out;
    std::vector<std::string> parts = sections(all.out);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kClusters[i].name);
        ASSERT_FALSE(parts[i].empty()) << all.out;
        // A cluster's section holds its own job and no other cluster's.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(parts[i].find(steps[j] + "!I\n") != std::string::npos, i == j) << all.out;
    }
    // qxsubmit's cluster list is the job's requested clusters.
    const road::Outcome listed = command(0, "qxsubmit", {"-X", "east", "west", dir_of(0) + "/idle.cmd"});
    const std::string wanting = road::submitted_job(listed.out);
    ASSERT_FALSE(wanting.empty()) << listed.out;
    EXPECT_TRUE(eventually([&] { return command(0, "qxq", {"-r", "%id", "%Xk"}).out.find(wanting + ".0!east west\n") !=
                                        std::string::npos; },
                           15))
        << command(0, "qxq", {"-r", "%id", "%Xk"}).out;
    // The standard listing too, with its totals line per cluster; the ids of
    // schedds named by address keep the whole address.
    const road::Outcome standard = command(0, "qxq", {"-X", "hub", "west"});
    EXPECT_EQ(standard.status, 0) << standard.out;
    EXPECT_EQ(count(standard.out, "===== Cluster "), 2) << standard.out;
    EXPECT_EQ(count(standard.out, " job step(s) in queue, "), 2) << standard.out;
    for (int i : {0, 2}) EXPECT_NE(standard.out.find("\n" + steps[i] + " "), std::string::npos) << standard.out;

    // west's negotiator dies: its pass fails, the others are listed.
    programs_of_[2]->stop_started(negotiators_[2], SIGKILL);
    ::unlink((dir_of(2) + "/negotiator_unix_stream_socket").c_str());
    const road::Outcome failing = command(0, "qxq", {"-X", "all", "-r", "%id", "%st"});
    EXPECT_EQ(failing.status, 1) << failing.out;
    EXPECT_NE(failing.out.find("qxq: 2512-304 An error occurred while receiving data from the Quorx_negotiator daemon "
                               "in cluster west.\n"),
              std::string::npos)
        << failing.out;
    parts = sections(failing.out);
    EXPECT_NE(parts[0].find(steps[0] + "!I\n"), std::string::npos) << failing.out;
    EXPECT_NE(parts[1].find(steps[1] + "!I\n"), std::string::npos) << failing.out;
    EXPECT_EQ(parts[2].find(steps[2]), std::string::npos) << failing.out;
}

// qxhold -X, its release and qxcancel -X, run on the main cluster, act on
// the named local cluster and nowhere else, for the step's owner only.
TEST_F(MulticlusterCommands, CancelAndHoldActOnTheNamedClusterForTheOwnerOnly) {
    ASSERT_NO_FATAL_FAILURE(start_central_daemons());
    const std::string east = submit_on(1), west = submit_on(2);
    ASSERT_FALSE(east.empty());
    ASSERT_FALSE(west.empty());

    road::Outcome o = command(0, "qxhold", {"-X", "east", east});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "qxhold: Hold command has been sent to the central manager.\n");
    EXPECT_TRUE(listed_on(1, east, "H")) << states_on(1);
    EXPECT_TRUE(listed_on(2, west, "I")) << states_on(2);
    o = command(0, "qxhold", {"-r", "-X", "east", east});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(listed_on(1, east, "I")) << states_on(1);
    // qxprio -X likewise changes east's step and no other.
    o = command(0, "qxprio", {"-X", "east", "-p", "70", east});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(eventually([&] { return command(1, "qxq", {"-r", "%id", "%p"}).out.find(east + "!70\n") !=
                                        std::string::npos; },
                           15))
        << command(1, "qxq", {"-r", "%id", "%p"}).out;
    EXPECT_NE(command(2, "qxq", {"-r", "%id", "%p"}).out.find(west + "!50\n"), std::string::npos);
    // The step is east's: west acts on nothing and says so.
    o = command(0, "qxhold", {"-X", "west", east});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("2512-930 Nothing was done to " + east), std::string::npos) << o.out;

    if (::geteuid() == 0) {
        if (passwd* nobody = ::getpwnam("nobody")) {
            const passwd who = *nobody;
            o = command(0, "qxcancel", {"-X", "east", east}, &who);
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_NE(o.out.find("You are not authorized to issue this command."), std::string::npos) << o.out;
            o = command(0, "qxhold", {"-X", "east", east}, &who);
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_NE(o.out.find("2512-930 Nothing was done to " + east), std::string::npos) << o.out;
            EXPECT_TRUE(listed_on(1, east, "I")) << states_on(1);
        }
    }

    o = command(0, "qxcancel", {"-X", "east", east});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(eventually([&] { return states_on(1).find(east + "!I\n") == std::string::npos; }, 15)) << states_on(1);
    EXPECT_TRUE(listed_on(2, west, "I")) << states_on(2);
}

// A cancel or hold that a local cluster's negotiator gets for a distributed
// copy goes to the main cluster as the same command with -X, the hold type
// or release passed on; the copy itself is not changed; a forward that fails
// comes back as a failure; another user's request is not forwarded at all.
TEST_F(MulticlusterCommands, ALocalForwardsCancelAndHoldOfACopyToTheMain) {
    ASSERT_NO_FATAL_FAILURE(start_central_daemons());
    const std::string copy = submit_copy_on(1);
    ASSERT_FALSE(copy.empty());
    struct Case {
        std::string command;
        std::vector<std::string> words;
        const char* mode;
        int status;
        std::string line;   // forwarded.txt's new line; empty: nothing forwarded
    };
    const Case cases[] = {
        {"qxcancel", {copy}, "0", 0, "qxcancel -X hub " + copy},
        {"qxhold", {copy}, "0", 0, "qxhold -X hub " + copy},
        {"qxhold", {"-s", copy}, "0", 0, "qxhold -s -X hub " + copy},
        {"qxhold", {"-r", copy}, "0", 0, "qxhold -r -X hub " + copy},
        // The main does not know the step: the real command fails, and so does the user's.
        {"qxcancel", {copy}, "real", 1, "qxcancel -X hub " + copy},
        {"qxhold", {copy}, "3", 1, "qxhold -X hub " + copy},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& w : c.words) words += " " + w;
        SCOPED_TRACE(c.command + words + " (" + c.mode + ")");
        forward_mode(1, c.mode);
        const size_t before = forwarded(1).size();
        const road::Outcome o = command(1, c.command, c.words);
        EXPECT_EQ(o.status, c.status) << o.out << log_of(1);
        EXPECT_EQ(forwarded(1).substr(before), c.line + "\n");
        if (c.status != 0) {
            EXPECT_NE(o.out.find("2512-930 Nothing was done to " + copy), std::string::npos) << o.out;
        }
        // The local copy is the main cluster's to change: it stays as it was.
        EXPECT_TRUE(listed_on(1, copy, "I")) << states_on(1);
    }
    const std::string log = log_of(1);
    EXPECT_NE(log.find("SA: qxhold of scale across step " + copy + " is forwarded to the main cluster hub for user " +
                       road::user_name() + "."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SA: qxcancel command has not been sent to the main central manager."), std::string::npos)
        << log;

    // Without a release directory nothing is run, and the request fails.
    const std::string west_copy = submit_copy_on(2);
    ASSERT_FALSE(west_copy.empty());
    const road::Outcome o = command(2, "qxcancel", {west_copy});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(eventually([&] { return log_of(2).find("RELEASEDIR is empty.\n") != std::string::npos; }, 5))
        << log_of(2);
    EXPECT_EQ(log_of(2).find("SA: Generated cmd is"), std::string::npos) << log_of(2);
    EXPECT_TRUE(listed_on(2, west_copy, "I")) << states_on(2);

    if (::geteuid() == 0) {
        if (passwd* nobody = ::getpwnam("nobody")) {
            const passwd who = *nobody;
            forward_mode(1, "0");
            const size_t before = forwarded(1).size();
            for (const char* c : {"qxcancel", "qxhold"}) {
                SCOPED_TRACE(c);
                const road::Outcome o = command(1, c, {copy}, &who);
                EXPECT_EQ(o.status, 1) << o.out;
            }
            EXPECT_EQ(forwarded(1).size(), before) << forwarded(1);
            EXPECT_TRUE(listed_on(1, copy, "I")) << states_on(1);
        }
    }
}

// Bad cluster lists are refused with a clear message and a non-zero status
// before any cluster is asked: nothing changes and nothing is submitted.
// qxclass outside a multicluster only says so, with status 0.
TEST_F(MulticlusterCommands, BadClusterListsAreRefusedAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start_central_daemons());
    const std::string east = submit_on(1);
    ASSERT_FALSE(east.empty());
    // A cluster of no multicluster: the same programs under a configuration
    // that names no cluster stanza.
    const std::string single = dir_ + "/single";
    ASSERT_EQ(::mkdir(single.c_str(), 0755), 0);
    ASSERT_TRUE(road::write_config(single, road::cluster_head(single, road::user_name())));
    std::ofstream(single + "/idle.cmd") << "#QX executable = /bin/true\n#QX queue\n";
    road::ClusterPrograms alone(single, daemon_test::PrivateMunge::get().socket());

    const std::string unknown = "The cluster nowhere is not configured in this multicluster.\n";
    const std::string none = "No multicluster environment found.\n";
    struct Case {
        bool single;   // run under the configuration of no multicluster
        std::string command;
        std::vector<std::string> words;
        int status;        // qxsubmit's is its failed submission's code, -1
        std::string out;   // the message the output ends with
    };
    const Case cases[] = {
        {false, "qxq", {"-X", "east", "nowhere"}, 1, "qxq: " + unknown},
        {false, "qxcancel", {"-X", "nowhere", east}, 1, "qxcancel: " + unknown},
        {false, "qxhold", {"-X", "nowhere", east}, 1, "qxhold: " + unknown},
        {false, "qxhold", {"-r", "-X", "nowhere", east}, 1, "qxhold: " + unknown},
        {false, "qxprio", {"-X", "nowhere", "-p", "5", east}, 1, "qxprio: " + unknown},
        {false, "qxclass", {"-X", "east", "nowhere"}, 1, "qxclass: " + unknown},
        {false, "qxsubmit", {"-X", "nowhere", dir_of(0) + "/idle.cmd"}, 255,
         "qxsubmit: cluster nowhere is not configured in this multicluster\n"},
        {true, "qxq", {"-X", "east"}, 1, "qxq: " + none},
        {true, "qxcancel", {"-X", "east", east}, 1, "qxcancel: " + none},
        {true, "qxhold", {"-X", "east", east}, 1, "qxhold: " + none},
        {true, "qxclass", {"-X", "east"}, 0, "qxclass: " + none},
        {true, "qxsubmit", {"-X", "east", single + "/idle.cmd"}, 255,
         "qxsubmit: a cluster list was given, but this cluster is not part of a multicluster\n"},
    };
    for (const Case& c : cases) {
        std::string line = c.command;
        for (const std::string& w : c.words) line += " " + w;
        SCOPED_TRACE(line + (c.single ? " (no multicluster)" : ""));
        std::vector<std::string> args = {road::command_bin(c.command)};
        args.insert(args.end(), c.words.begin(), c.words.end());
        road::ClusterPrograms& where = c.single ? alone : *programs_of_[0];
        const int status = where.run(args, "bad.out");
        const std::string out = road::read_file(where.dir() + "/bad.out");
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_EQ(out.find("has been sent"), std::string::npos) << out;
        EXPECT_EQ(out.find("===== Cluster "), std::string::npos) << out;
    }
    // Nothing changed on east, and no job came to the main cluster.
    EXPECT_TRUE(listed_on(1, east, "I")) << states_on(1);
    EXPECT_EQ(states_on(0).find("!"), std::string::npos) << states_on(0);
}

}  // namespace
