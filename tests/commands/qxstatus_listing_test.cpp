// Golden listings of qxstatus over fixture machines: standard table and summary, -W, hosts, -R, -M, -l, -a, -f, -r.
#include "qxstatus_fixture.h"

using namespace qxstatus_test;

namespace {

TEST(QxstatusListing, GoldenListings) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int filter;   // the data filter the machine query must carry
    };
    const Case kCases[] = {
        {"standard.out", {}, 1},
        {"standard_wide.out", {"-W"}, 1},
        {"hosts.out", {"node01", "down01.lab", "nosuch.lab"}, 1},
        {"resources.out", {"-R"}, 0},
        {"mcms.out", {"-M"}, 1},
        {"long.out", {"-l", "-h", "node01.lab", "drain01.lab"}, 0},
        {"adapters.out", {"-a", "node01.lab", "sim001.lab"}, 0},
        {"fields.out", {"-f", "%n", "%inq", "%sts", "%l", "%v", "%mt"}, 1},
        {"raw.out", {"-r", "%n", "%sca", "%l", "%scs", "%d"}, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        FakeSource src(fleet);
        QxsRun r = run_qxstatus(c.words, src);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(src.last_filter, c.filter);
        expect_golden(c.name, r.out);
    }
}

TEST(QxstatusListing, HostListSelectsCompletedNamesAndDropsTheSummary) {
    Fleet fleet;
    FakeSource src(fleet);
    QxsRun r = run_qxstatus({"-h", "node01", "aix01.lab"}, src);
    EXPECT_EQ(src.last_flags, QX_QUERY_HOSTS);
    EXPECT_EQ(src.last_hosts, (std::vector<std::string>{"node01.lab", "aix01.lab"}));
    EXPECT_EQ(r.out.find("Total Machines"), std::string::npos);
    // aix01 (ppc64/AIX) sorts before node01 (x86_64/Linux).
    EXPECT_LT(r.out.find("aix01.lab"), r.out.find("node01.lab"));
}

TEST(QxstatusListing, SummaryVariants) {
    struct Case {
        const char* name;
        const char* active_cm;   // what the cluster record names
        int interval;
        const char* local_cluster;   // the local multicluster's name, "" for none
        const char* expect;
        bool present;
    };
    const Case kCases[] = {
        {"alternate central manager", "cm02.lab", 300, "",
         "\nThe Central Manager is defined on cm01.lab, but is unusable\n"
         "Alternate Central Manager is serving from cm02.lab\n\nAll machines",
         true},
        {"defined central manager", "cm01.lab", 300, "",
         "\nThe Central Manager is defined on cm01.lab\n\nThe BACKFILL scheduler is in use\n\n", true},
        {"disabled interval", "", 0, "", "in use\n\nNegotiator interval has been disabled.\n", true},
        {"cluster name", "", 300, "east", "in use\n\nCluster name is east\n\n", true},
        {"no alternate line without one", "", 300, "", "Alternate Central Manager", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        fleet.cluster.active_cm = c.active_cm;
        fleet.cluster.negotiator_interval = c.interval;
        fleet.machines.resize(2);   // sim003 and node01
        fleet.cluster.machine_list = {"sim003.lab", "node01.lab"};
        fleet.cluster.submit_only.clear();
        FakeSource src(fleet);
        FakeMulticluster mc(c.local_cluster, {});
        QxsRun r = run_qxstatus({}, src, *c.local_cluster ? &mc : nullptr);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find(c.expect) != std::string::npos, c.present) << r.out;
    }
}

TEST(QxstatusListing, ClusterPassesRouteAndRememberAFailedPass) {
    Fleet fleet;
    fleet.machines.resize(1);
    fleet.cluster.machine_list = {"sim003.lab"};
    FakeSource src(fleet);
    src.failing_route = "west";
    FakeMulticluster mc("east", {"west", "north"});
    QxsRun r = run_qxstatus({"-X", "all"}, src, &mc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(src.routes, (std::vector<std::string>{"east", "west", "north"}));
    EXPECT_TRUE(src.last_hosts.empty());
    const char* banners[] = {"Cluster east ==", "Cluster west ==", "Cluster north =="};
    size_t at = 0;
    for (const char* b : banners) {
        SCOPED_TRACE(b);
        size_t p = r.out.find(b, at);
        ASSERT_NE(p, std::string::npos) << r.out;
        at = p;
    }
    EXPECT_NE(r.out.find("Cluster west ====================================\n\n"
                         "qxstatus: 2512-304 An error occurred while receiving data from the Quorx_negotiator "
                         "daemon in cluster west.\n=================== Cluster north"),
              std::string::npos)
        << r.out;
    // Each listing pass shows the machine and the pass's cluster name.
    EXPECT_NE(r.out.find("Cluster name is north\n"), std::string::npos);
    const char* route = getenv("QX_CLUSTER_LIST");
    EXPECT_STREQ(route ? route : "", "");
}

// A cluster record that carried no machine list (an older negotiator) is
// compared with none: every answer would otherwise count as unlisted.
TEST(QxstatusListing, ARecordWithoutAMachineListGivesNoMachineListReport) {
    Fleet fleet;
    fleet.machines.resize(2);
    fleet.cluster.machine_list.clear();
    fleet.cluster.submit_only.clear();
    fleet.cluster.machine_list_known = false;
    FakeSource src(fleet);
    FakeMulticluster mc("east", {"west"});
    QxsRun r = run_qxstatus({"-X", "west"}, src, &mc);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Total Machines"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Cluster name is west\n\n")) << r.out;
}

TEST(QxstatusListing, RemoteClusterHostsStayAsTyped) {
    Fleet fleet;
    FakeSource src(fleet);
    FakeMulticluster mc("east", {"west"});
    QxsRun r = run_qxstatus({"-X", "west", "-h", "node01"}, src, &mc);
    EXPECT_EQ(src.last_hosts, (std::vector<std::string>{"node01"}));
    EXPECT_EQ(r.out.rfind("=================== Cluster west ====", 0), 0u) << r.out;
}

TEST(QxstatusListing, ClusterOptionOutsideAMulticlusterEndsWithZero) {
    Fleet fleet;
    FakeSource src(fleet);
    QxsRun r = run_qxstatus({"-X", "east"}, src);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qxstatus: No multicluster environment found.\n");
    EXPECT_TRUE(src.routes.empty());
}

TEST(QxstatusListing, QueryFailures) {
    struct Case {
        const char* name;
        int cluster_err;
        int cluster_count;
        int machine_err;
        int status;
        const char* out;
    };
    const Case kCases[] = {
        {"negotiator unreachable", QX_QUERY_CANNOT_CONNECT, 1, 0, 1,
         "qxstatus: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon on host "
         "cm01.lab.\n"},
        {"cluster query refused", QX_QUERY_NOT_AUTHORIZED, 1, 0, 1,
         "qxstatus: 2512-716 You are not authorized to issue the qxstatus command.\n"},
        {"two cluster records", 0, 2, 0, 1,
         "qxstatus: 2512-300 Program encountered an error while processing data received from the central "
         "manager.\n"},
        {"no cluster record", QX_QUERY_NO_OBJECTS, 0, 0, 1,
         "qxstatus: 2512-300 Program encountered an error while processing data received from the central "
         "manager.\n"},
        {"machine query fails", 0, 1, QX_QUERY_BAD_ANSWER, 1,
         "qxstatus: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon on host "
         "cm01.lab.\n"},
        {"machine query refused", 0, 1, QX_QUERY_NOT_AUTHORIZED, 1,
         "qxstatus: 2512-716 You are not authorized to issue the qxstatus command.\n"},
        {"nothing to show", 0, 1, QX_QUERY_NO_OBJECTS, 0, "qxstatus: There is currently no machine status to report.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        FakeSource src(fleet);
        src.cluster_err = c.cluster_err;
        src.cluster_count = c.cluster_count;
        src.machine_err = c.machine_err;
        QxsRun r = run_qxstatus({}, src);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(QxstatusListing, HostThatNoMachineAnswersReportsNothingToShow) {
    Fleet fleet;
    FakeSource src(fleet);
    QxsRun r = run_qxstatus({"nosuch.lab"}, src);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qxstatus: There is currently no machine status to report.\n");
}

TEST(QxstatusListing, ResourceAndMcmListingsWithoutData) {
    struct Case {
        const char* name;
        const char* option;
        const char* host;
        const char* out;
    };
    const Case kCases[] = {
        {"no resources", "-R", "aix01.lab",
         "qxstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n"},
        {"no MCMs", "-M", "node01.lab",
         "qxstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        FakeSource src(fleet);
        QxsRun r = run_qxstatus({c.option, c.host}, src);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
