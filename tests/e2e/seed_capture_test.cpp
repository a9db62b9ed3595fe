// What the real commands and daemons send, captured where a daemon would listen: every record reads whole through the fuzz targets' decoders.
//
// With QX_CAPTURE_SEEDS=DIR the captures are also written as fuzz seeds,
// DIR/<family>/<transaction>-<number> (the committed ones are fuzz/corpus).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "api/QxAdminRequests.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "e2e/RoadTest.h"
#include "e2e/WireCapture.h"
#include "fuzz/TransactionDecoders.h"
#include "job/cluster/CmdParms.h"

namespace {

using road::eventually;

// The family and name of a transaction number: its first entry, the
// request a receiver reads.
const wire_fuzz::Transaction* entry_of(int number) {
    for (const wire_fuzz::Transaction& t : wire_fuzz::transactions())
        if (t.number == number) return &t;
    return nullptr;
}

void write_seed(const std::string& dir, const road::Captured& c) {
    const wire_fuzz::Transaction* t = entry_of(c.number);
    if (t == nullptr) return;
    const std::string family = dir + "/" + wire_fuzz::family_name(t->family);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(family.c_str(), 0755);
    std::string name = t->name;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    const std::vector<uint8_t> bytes = wire_fuzz::make_input(c.number, 0, c.payload);
    std::ofstream(family + "/" + name + "-" + std::to_string(c.number), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SeedCapture : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("capture"));
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports_) + kCluster));
        std::ofstream(dir_ + "/job.cmd") << "#QX job_name = seed\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX executable = /bin/true\n#QX requirements = (Memory > 0)\n#QX queue\n";
    }

    // Checks each capture against the decoders and keeps it as a seed when asked.
    void check(const std::vector<road::Captured>& got) {
        const char* seeds = std::getenv("QX_CAPTURE_SEEDS");
        for (const road::Captured& c : got) {
            const wire_fuzz::Transaction* t = entry_of(c.number);
            ASSERT_NE(t, nullptr) << "transaction " << c.number << " is not in the decoders' table";
            SCOPED_TRACE(t->name);
            wire_fuzz::Input in;
            in.number = c.number;
            in.payload = c.payload;
            std::string fault;
            EXPECT_EQ(wire_fuzz::run(t->family, in, &fault), 1) << "a real record does not read whole";
            EXPECT_EQ(fault, "");
            if (seeds != nullptr && *seeds != '\0') write_seed(seeds, c);
        }
    }

    static constexpr const char* kCluster = "NEGOTIATOR_INTERVAL = 0\nCALVEX_ENABLEMENT = true\n"
                                            "default: type = machine\n    class = small(4)\nsmall: type = class\n"
                                            "localhost: type = machine\n";
    road::ClusterPorts ports_;
};

// The commands a user (or an administrator) runs, against a capture in
// place of every daemon.
TEST_F(SeedCapture, EveryCommandsRequestReadsWhole) {
    road::WireCapture cap;
    for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket", "startd.localhost"})
        ASSERT_TRUE(cap.listen_unix(dir_ + "/" + socket)) << socket;
    for (int port : {ports_.negotiator, ports_.schedd, ports_.startd}) ASSERT_TRUE(cap.listen_tcp(port)) << port;
    cap.start();
    const std::string step = "localhost.1.0", job = "localhost.1";
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"qxsubmit", {dir_ + "/job.cmd"}},
        {"qxq", {}},
        {"qxq", {"-s", step}},
        {"qxstatus", {}},
        {"qxclass", {}},
        {"qxcancel", {job}},
        {"qxhold", {job}},
        {"qxprio", {"-p", "80", job}},
        {"qxfavoruser", {road::user_name()}},
        {"qxfavorjob", {job}},
        {"qxpreempt", {step}},
        {"qxmodify", {"-W", "1", step}},
        {"qxfs", {"-s", dir_}},
        {"qxfs", {}},
        {"qxckpt", {"-r", step}},
        {"qxrunscheduler", {}},
        {"qxmovejob", {"-j", job, "-C", "clusterB"}},
    };
    for (const auto& [program, words] : runs) (void)command(program, words);
    cap.stop();
    const std::vector<road::Captured> got = cap.taken();
    std::set<int> numbers;
    for (const road::Captured& c : got) numbers.insert(c.number);
    for (int want : {303, 31, 39, 40, 38, 41, 42, 95, 35, 155, 154, 134, 143, 320})
        EXPECT_TRUE(numbers.count(want)) << "no transaction " << want << " captured";
    check(got);
}

// The schedd's and the startd's reports, with a capture in place of the
// negotiator and its collector; a submitted job gives the schedd's JobNew.
TEST_F(SeedCapture, EveryDaemonsReportReadsWhole) {
    road::WireCapture cap;
    ASSERT_TRUE(cap.listen_unix(dir_ + "/negotiator_unix_stream_socket"));
    ASSERT_TRUE(cap.listen_tcp(ports_.negotiator));
    ASSERT_TRUE(cap.listen_tcp(ports_.collector));
    cap.start();
    start_schedd();
    start_local_startd({"-M", ""});
    ASSERT_TRUE(socket_up("schedd.localhost"));
    EXPECT_FALSE(qxsubmit(dir_ + "/job.cmd").empty());
    auto has = [&](int number) {
        for (const road::Captured& c : cap.taken())
            if (c.number == number) return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return has(7) && has(23) && has(20); }, 30));
    programs_.reset();
    cap.stop();
    // One of each: the daemons resend what the capture never answered.
    std::vector<road::Captured> got;
    std::set<int> seen;
    for (const road::Captured& c : cap.taken())
        if (seen.insert(c.number).second) got.push_back(c);
    check(got);
}

// The requests a command sends only after a daemon's answer (qxq -x asks
// the central manager for the machines, then each schedd; qxstatus asks
// for the clusters, then the machines), and the Start request of the
// programming interface: captured on their way to the real daemons. The
// commands read Tap.cfg, whose ports and sockets are the capture's.
TEST_F(SeedCapture, EveryRequestThatFollowsAnAnswerReadsWhole) {
    const std::string tap = dir_ + "/tap";
    ASSERT_EQ(::mkdir(tap.c_str(), 0755), 0);
    const road::ClusterPorts taps;
    ASSERT_TRUE(road::write_config(dir_, road::cluster_head(tap, road::user_name(), taps) + kCluster, "Tap.cfg",
                                   "tap.cfg"));
    road::WireCapture cap;
    for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket", "startd.localhost"})
        ASSERT_TRUE(cap.listen_unix(tap + "/" + socket, dir_ + "/" + socket)) << socket;
    ASSERT_TRUE(cap.listen_tcp(taps.negotiator, ports_.negotiator));
    ASSERT_TRUE(cap.listen_tcp(taps.schedd, ports_.schedd));
    ASSERT_TRUE(cap.listen_tcp(taps.startd, ports_.startd));
    cap.start();
    ASSERT_NO_FATAL_FAILURE(start_central(1));
    start_local_startd({"-M", ""});
    EXPECT_EQ(command_as(static_cast<uid_t>(-1), {road::command_bin("qxq"), "-x"}, "Tap.cfg").status, 0);
    (void)command_as(static_cast<uid_t>(-1), {road::command_bin("qxstatus")}, "Tap.cfg");
    (void)as_user(static_cast<uid_t>(-1), [] {
        StartParms p;
        p.step_id = "localhost.1.0";
        p.node_machines.insert(string("localhost"));
        QxError* e = nullptr;
        (void)qx_start_step(QX_API_VERSION, p, &e);
        delete e;
        return 0;
    }, "start.out", "Tap.cfg");
    cap.stop();
    const std::vector<road::Captured> got = cap.taken();
    std::set<int> numbers;
    for (const road::Captured& c : got) numbers.insert(c.number);
    for (int want : {147, 32, 84}) EXPECT_TRUE(numbers.count(want)) << "no transaction " << want << " captured";
    check(got);
}

}  // namespace
