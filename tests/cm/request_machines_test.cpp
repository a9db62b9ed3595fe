// The machine and cluster queries in process: which machines go out, the refusals and the ending integer.
#include <gtest/gtest.h>

#include <string>

#include "cm/RequestFixture.h"
#include "cm/TestCluster.h"
#include "cm/requests/MachineQueries.h"
#include "job/cluster/QxCluster.h"
#include "log/Printer.h"

namespace {

using request_test::Answer;
using request_test::encode_parms;
using request_test::identity_of;
using request_test::run;

class MachineQueryTest : public ::testing::Test {
protected:
    void machines(int flags, std::vector<const char*> hosts, Answer& a) {
        QueryParms p;
        p.query_flags = flags;
        for (const char* h : hosts) p.hosts.insert(string(h));
        PeerIdentity id = identity_of("bob");
        run<QueryMachines>(encode_parms(p), 32, &id, a);
    }
    TestCluster tc;
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

TEST_F(MachineQueryTest, FlagsChooseTheMachines) {
    struct Case {
        const char* name;
        int flags;
        std::vector<const char*> hosts;
        const char* machines;
        bool unknown_line;
    };
    const Case kCases[] = {
        {"whole cluster", 0x1, {}, "m1 m2 m3 m4", false},
        {"whole cluster with hosts too", 0x41, {"m2"}, "m1 m2 m3 m4", false},
        {"named hosts in request order", 0x40, {"m3", "m1"}, "m3 m1", false},
        {"a host named twice goes once", 0x40, {"m2", "m2"}, "m2", false},
        {"unknown hosts only", 0x40, {"nosuch", "other"}, "", false},
        {"neither flag", 0, {"m1"}, "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        machines(c.flags, c.hosts, a);
        std::vector<std::string> got = a.machines();
        if (c.flags & 0x1) std::sort(got.begin(), got.end());
        EXPECT_EQ(joined(got), c.machines);
        EXPECT_EQ(a.ending, 0);
        EXPECT_EQ(cap.text().find("Unknown query machines command type\n") != std::string::npos, c.unknown_line);
    }
}

TEST_F(MachineQueryTest, ADroppedMachineIsNotListedButAProvisionedNodeIs) {
    tc.machine("m2")->set_configured(false);
    tc.machine("m4")->set_configured(false);   // m4 is a provisioned node in the fixture
    for (int flags : {0x1, 0x40}) {
        SCOPED_TRACE(flags);
        Answer a;
        machines(flags, {"m2", "m4", "m1"}, a);
        std::vector<std::string> got = a.machines();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(joined(got), flags == 0x1 ? "m1 m3 m4" : "m1 m4");
    }
}

TEST_F(MachineQueryTest, UndecodableParametersGetNoReplyAtAll) {
    std::vector<uint8_t> junk = {0, 0, 0, 4, 0, 0, 0, 99};
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    run<QueryMachines>(junk, 32, nullptr, a);
    EXPECT_TRUE(a.empty);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(cap.text().find("QueryMachines cannot receive QueryParms.\n"), std::string::npos);
}

TEST_F(MachineQueryTest, ClusterQuerySendsTheClusterObjectOnlyForFlagOne) {
    for (int flags : {0x1, 0}) {
        SCOPED_TRACE(flags);
        QueryParms p;
        p.query_flags = flags;
        PeerIdentity id = identity_of("bob");
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        run<QueryClusters>(encode_parms(p), 18, &id, a);
        EXPECT_EQ(a.ending, 0);
        ASSERT_EQ(a.objects.size(), flags ? 1u : 0u);
        if (flags) {
            EXPECT_NE(dynamic_cast<QxCluster*>(a.objects[0]), nullptr);
        }
        EXPECT_EQ(cap.text().find("Unknown query machines command type\n") != std::string::npos, flags == 0);
    }
}

}  // namespace
