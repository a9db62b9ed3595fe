// A command's read of a large cluster's file, on the real programs: this host's stanza found after thousands of others, a fault in another machine's stanza reported on its line, and nothing submitted then.
#include <gtest/gtest.h>

#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::read_file;

constexpr int kMachines = 3000;   // about 400 KB of stanzas: past the read's 64 KB window
constexpr int kFaulty = 1500;     // the machine whose stanza gets a bad line, at its end

class LargeConfig : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("largeconfig"));
        std::string machines;
        for (int i = 0; i < kMachines; ++i) {
            machines += "node" + std::to_string(i) + ": type = machine\n    schedd_runs_here = false\n" +
                        "    startd_host = localhost\n    class = small(1)\n    resources = ConsumableCpus(4)\n";
        }
        ASSERT_TRUE(road::write_cluster_config(dir_, "small: type = class\n" + machines +
                                                         "localhost: type = machine\n    class = small(2)\n"));
        std::ofstream(dir_ + "/held.cmd") << "#QX class = small\n#QX hold = user\n#QX executable = /bin/true\n"
                                          << "#QX queue\n";
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
    }

    road::Outcome submit() { return command("qxsubmit", {dir_ + "/held.cmd"}); }
    int submitted() { return road::count(schedd_log(), "step(s) submitted"); }
};

TEST_F(LargeConfig, AFaultInAnotherMachinesStanzaIsReportedOnItsLineAndNothingIsSubmitted) {
    ASSERT_FALSE(job_of(submit()).empty());
    ASSERT_EQ(submitted(), 1);

    const std::string path = dir_ + "/cluster.cfg";
    const std::string good = read_file(path);
    const size_t at = good.find("node" + std::to_string(kFaulty + 1) + ": type = machine\n");
    ASSERT_NE(at, std::string::npos);
    std::string bad = good;
    bad.insert(at, "    resources ConsumableCpus(4)\n");
    int line = 1;
    for (size_t i = 0; i < at; ++i) line += good[i] == '\n';
    std::ofstream(path, std::ios::trunc) << bad;

    const road::Outcome refused = submit();
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find(path + ":" + std::to_string(line) + ": resources: expected \"KEYWORD = value\""),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("2512-051 This job has not been submitted"), std::string::npos) << refused.out;

    std::ofstream(path, std::ios::trunc) << good;
    ASSERT_FALSE(job_of(submit()).empty());
    EXPECT_EQ(submitted(), 2) << schedd_log();
}

}  // namespace
