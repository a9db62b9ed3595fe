// Tests of ConvertToProcId: which words are job and step identifiers.
#include "api/ProcId.h"

#include <gtest/gtest.h>

#include <string>

#include "api/CommandGlobals.h"

namespace {

TEST(ConvertToProcId, Forms) {
    OfficialHostname = "here.example.org";
    struct Case {
        const char* word;
        bool ok;
        int job;
        int step;
        const char* host;
    };
    const Case kCases[] = {
        {"node1.12.3", true, 12, 3, "node1"},
        {"node1.12", true, 12, -1, "node1"},
        {"node1.lab.example.12.0", true, 12, 0, "node1.lab.example"},
        {"12.3", true, 12, 3, "here.example.org"},
        {"12", true, 12, -1, "here.example.org"},
        {"127.0.0.1.104", true, 104, -1, "127.0.0.1"},   // a machine named by its address
        {"127.0.0.1.104.0", true, 104, 0, "127.0.0.1"},
        {"10.1.2.300.7", true, 300, 7, "10.1.2"},         // not an address: a step
        {"n-1_a.2147483647.2147483647", true, 2147483647, 2147483647, "n-1_a"},
        {"node1.2147483648", false, 0, 0, nullptr},   // beyond a 32-bit job number
        {"node1.0", false, 0, 0, nullptr},            // 0 ends identifier arrays
        {"node1.0.4", false, 0, 0, nullptr},
        {"node1", false, 0, 0, nullptr},
        {"node1.x", false, 0, 0, nullptr},
        {"node1.12.", false, 0, 0, nullptr},
        {".12", false, 0, 0, nullptr},
        {"node1..12", false, 0, 0, nullptr},
        {"node 1.12", false, 0, 0, nullptr},
        {"node1.-12", false, 0, 0, nullptr},
        {"node1.+12", false, 0, 0, nullptr},
        {"node1.12.3@c2", false, 0, 0, nullptr},   // the caller cuts the cluster part
        {"-h", false, 0, 0, nullptr},
        {"", false, 0, 0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.word);
        PROC_ID* id = ConvertToProcId(c.word);
        ASSERT_EQ(id != nullptr, c.ok);
        if (!id) continue;
        EXPECT_EQ(id->jobid, c.job);
        EXPECT_EQ(id->stepid, c.step);
        EXPECT_STREQ(id->host, c.host);
    }
    EXPECT_EQ(ConvertToProcId(nullptr), nullptr);
    OfficialHostname = "";
}

TEST(ConvertToProcId, HostsOutliveLaterCalls) {
    // Identifier arrays keep the host pointers of earlier calls.
    char* first = ConvertToProcId("alpha.1")->host;
    char* second = ConvertToProcId("beta.2")->host;
    EXPECT_STREQ(first, "alpha");
    EXPECT_STREQ(second, "beta");
    EXPECT_EQ(ConvertToProcId("alpha.9.9")->host, first);
}

}  // namespace
