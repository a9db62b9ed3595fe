// The real negotiator with the simulated Torrix control system: qxstatus's
// Torrix listings against golden files, and a raw client of the Torrix
// query (transaction 150) with each selection.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/ApiProcess.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "e2e/RoadTest.h"
#include "job/cluster/CmdParms.h"
#include "job/model/ModelFactory.h"
#include "job/torrix/ZbMachine.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "support/Golden.h"

#ifdef QX_TORRIXSIM
namespace {

using qxtest::read_file;
using road::Outcome;

std::string golden(const std::string& name) { return std::string(QX_SOURCE_DIR) + "/tests/e2e/golden/" + name; }

// Builds one tab-separated record of the simulator's state file. Counting from 0, the state is
// field 2, the small flag field 4, and the base partitions, node cards and users fields 9, 10 and
// 12, each a list separated by spaces. An empty argument still leaves its tabs, so the later
// fields keep their places.
std::string partLine(const std::string& id, int state, int small, const std::string& desc, const std::string& bps,
                     const std::string& cards, const std::string& users) {
    return "partition\t" + id + "\t" + std::to_string(state) + "\t0\t" + std::to_string(small) + "\t1\troot\t\t" +
           desc + "\t" + bps + "\t" + cards + "\t\t" + users + "\n";
}

class TorrixStatus : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        // A fatal assertion inside a helper returns only from that helper; the wrapper makes SetUp
        // stop as well, so nothing below runs on a directory that failed to open.
        ASSERT_NO_FATAL_FAILURE(open_dir("torrix"));
        const std::string sim = dir_ + "/sim";
        ASSERT_EQ(::mkdir(sim.c_str(), 0755), 0);
        // R011 is sub-divided: one node card in a small partition.
        std::ofstream(sim + "/machine") << "size 2 2 2\nionodes 2\nbp R011 sdb 1\nnodecard R011 N03 sdb 1\n";
        // The partitions=3 answer and the golden listings rest on these three records. The
        // temporary stream closes at the end of the statement, so the state is on disk before the
        // negotiator starts.
        std::ofstream(sim + "/state") << partLine("BIG", 2, 0, "admin's", "R000 R100", "", "alice bob")
                                      << partLine("QX261228000001", 0, 0, "Quorix Partition", "R001", "", "")
                                      << partLine("SMALL", 2, 1, "Quorix Partition", "R011", "N03", "carol");
        ::setenv("QX_TORRIX_SIM_DIR", sim.c_str(), 1);
        ASSERT_TRUE(road::write_cluster_config(dir_, std::string("TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\n") +
                                                         "TORRIX_LIBRARY = " + QX_TORRIXSIM +
                                                         "\nlocalhost: type = machine\n"));
        start_negotiator();
        // Both waits come before any test body: a query sent before the library is loaded and the
        // socket is up could fail for reasons of timing alone.
        ASSERT_TRUE(log_has("ZB: loaded the Torrix control-system library")) << log();
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    // The variable belongs to the whole test process and would carry over into later tests. This
    // also runs when SetUp stopped early, where unsetting a name that was never set does no harm.
    void TearDown() override {
        ::unsetenv("QX_TORRIX_SIM_DIR");
        RoadTest::TearDown();
    }
};

TEST_F(TorrixStatus, ListingsMatchTheirGoldenFiles) {
    struct Case {
        const char* file;
        std::vector<std::string> words;
    };
    const Case kCases[] = {
        {"torrix_b.txt", {"-b"}},
        {"torrix_bl.txt", {"-b", "-l"}},
        {"torrix_P.txt", {"-P", "all"}},
        {"torrix_B.txt", {"-B", "R000", "R011"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        Outcome r = command("qxstatus", c.words);
        EXPECT_EQ(r.status, 0) << r.out;
        qxtest::expect_golden(golden(c.file), r.out);
    }
    // A partition list names nothing that exists: nothing to report.
    Outcome none = command("qxstatus", {"-P", "NOPE"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("There is currently no partition status to report."), std::string::npos) << none.out;
    // -B needs a list; -l goes with -b only.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"-B"}, {"-P", "all", "-l"}}) {
        Outcome r = command("qxstatus", bad);
        EXPECT_NE(r.status, 0) << bad[0];
        EXPECT_NE(r.out.find("Usage: qxstatus"), std::string::npos) << r.out;
    }
}

// The dispatch cycle reads the control system itself, with no query or
// clean-up asking: the machine and its partitions come into the registry.
TEST_F(TorrixStatus, TheDispatchCycleLoadsTheMachineAndItsPartitions) {
    const std::string calls = dir_ + "/sim/calls.log";
    EXPECT_TRUE(road::eventually([&] { return read_file(calls).find("rm_get_partitions") != std::string::npos; }, 30))
        << read_file(calls) << log();
    // Checked only after the wait above: before a cycle has read the partitions, the failure line
    // would be missing simply because nothing had been tried.
    EXPECT_EQ(log().find("the Torrix load of this cycle failed"), std::string::npos) << log();
}

// The client's side of the query spoken by hand: the status word, a record
// end, the machine's fast form, a record end.
TEST_F(TorrixStatus, RawClientGetsTheMachineAndPartitionAnswers) {
    struct Case {
        const char* name;
        int flags;
        std::vector<const char*> names;
        const char* want;
    };
    // Names narrow only their own kind: R000 and R011 cut the base partitions from 8 (2×2×2) to 2,
    // while switches and wires stay at 24 and 72. NOPE matches nothing and is dropped without
    // failing the query, so SMALL alone comes back.
    const Case kCases[] = {
        {"whole machine", 0x1, {}, "status=1 bps=8 switches=24 wires=72 partitions=0"},
        {"named base partitions", 0x4000, {"R000", "R011"}, "status=1 bps=2 switches=24 wires=72 partitions=0"},
        {"all base partitions", 0x4000, {"ALL"}, "status=1 bps=8 switches=24 wires=72 partitions=0"},
        {"named partitions", 0x8000, {"SMALL", "NOPE"}, "status=1 bps=0 switches=0 wires=0 partitions=1 SMALL"},
        {"all partitions", 0x8000, {"all"}, "status=1 bps=0 switches=0 wires=0 partitions=3"},
        {"unknown flags", 0x2, {}, "status=0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The body runs in a child process, where a gtest failure would not reach this one. Its
        // findings come back as text in command.out and as a return code that tells the failed
        // stage: 2 connecting, 3 sending, 4 reading the status, 5 reading the machine.
        const int rc = as_user(static_cast<uid_t>(-1), [&] {
            register_model_allocators();
            ApiProcess::create(1);
            CmConnection conn;
            if (conn.open(150) != 0) return 2;
            QueryParms parms;
            parms.query_flags = c.flags;
            for (const char* n : c.names) parms.partitions.insert(string(n));
            QxStream& s = *conn.stream();
            if (!Element::route_encode(s, &parms) || !s.endofrecord(1)) return 3;
            // The same stream now turns from writing to reading, so the request and its record end
            // must have gone out first.
            s.decode();
            int status = -1;
            if (!s.route(status) || !s.skiprecord()) return 4;
            // Without status 1 no machine is read: the child prints the status and ends with 0, so
            // the refusal is judged by its text, "status=0".
            if (status != 1) {
                std::printf("status=%d\n", status);
                std::fflush(stdout);
                return 0;
            }
            ZbMachine m;
            if (!m.routeFastPath(s)) return 5;
            int bps = 0;
            UiList<ZbBP>::cursor_t bc = nullptr;
            // Counts the base partitions whose enableRoute() is true, not the length of the list.
            // The null cursor makes the first next() start at the head.
            for (ZbBP* b = m.bps.list.next(bc); b; b = m.bps.list.next(bc)) bps += b->enableRoute() ? 1 : 0;
            std::printf("status=1 bps=%d switches=%d wires=%d partitions=%d", bps, m.switches.count(), m.wires.count(),
                        m.partitions.count());
            // The name is added only when exactly one partition came back, which shows that the
            // right one was selected; the answer with three carries the count alone.
            if (m.partitions.count() == 1) std::printf(" %s", m.partitions.list.first_link()->elem->name.c_str());
            std::printf("\n");
            std::fflush(stdout);   // the child ends with _exit
            return 0;
        });
        EXPECT_EQ(rc, 0) << read_file(dir_ + "/command.out");
        EXPECT_EQ(read_file(dir_ + "/command.out"), std::string(c.want) + "\n");
    }
    EXPECT_TRUE(log_has("unknown query flags 0x2")) << log();
}

}  // namespace
#endif
