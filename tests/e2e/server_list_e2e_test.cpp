// The default scheduler's server list through the real daemons: a cycle that starts steps on most machines leaves the list whole and in priority order.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

constexpr int kMachines = 70;

class ServerList : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("serverlist"));
        road::ClusterLogs logs;
        logs.negotiator += " D_FULLDEBUG";   // the server-list dumps have no name of their own
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), {}, logs) +
                      "SCHEDULER_TYPE = HOLD_AND_DEFER\nNEGOTIATOR_INTERVAL = 1\nwork: type = class\n"
                      "localhost: type = machine\n" +
                      road::simulated_machines(kMachines, "    class = work(1)\n")));
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (int i = 1; i <= kMachines; ++i) ASSERT_TRUE(startd_known("sim" + std::to_string(i))) << log();
    }
};

struct Listed {
    std::string name;
    double priority;
};

// The list as the dump after the first load rise of at least `raised`
// machines shows it; empty when there was none.
std::vector<Listed> listAfterRise(const std::string& log, int raised) {
    static const std::regex machine(R"(machine (\S+)   priority=(-?[0-9.]+)   loadavg=)");
    for (size_t before = log.find("Server list order before update"); before != std::string::npos;
         before = log.find("Server list order before update", before + 1)) {
        const size_t after = log.find("Server list order after update", before);
        if (after == std::string::npos) break;
        int rises = 0;
        for (size_t at = log.find("MACHPRIO for machine", before); at != std::string::npos && at < after;
             at = log.find("MACHPRIO for machine", at + 1))
            ++rises;
        if (rises < raised) continue;
        const size_t end = log.find("\n\n", after);
        const std::string block = log.substr(after, end == std::string::npos ? std::string::npos : end - after);
        std::vector<Listed> out;
        for (std::sregex_iterator m(block.begin(), block.end(), machine), stop; m != stop; ++m)
            out.push_back({(*m)[1].str(), std::stod((*m)[2].str())});
        return out;
    }
    return {};
}

// One job of as many steps as machines: the cycle that meets them starts one
// on each machine and raises their load estimates together, which builds the
// list again in one pass. The list keeps every machine, in falling priority
// and by name among equals, and the steps all run.
TEST_F(ServerList, ACycleThatStartsStepsOnMostMachinesLeavesTheListWholeAndInOrder) {
    std::ofstream job(dir_ + "/wide.cmd");
    job << "#QX job_name = many\n#QX class = work\n#QX executable = /bin/true\n";
    for (int i = 0; i < kMachines; ++i) job << "#QX queue\n";
    job.close();
    const std::string id = queued_job(command("qxsubmit", {dir_ + "/wide.cmd"}));
    ASSERT_FALSE(id.empty());
    for (int i = 0; i < kMachines; ++i) {
        const std::string step = id + "." + std::to_string(i);
        ASSERT_TRUE(reached(step, "Completed", 60)) << step;
    }
    const std::vector<Listed> list = listAfterRise(log(), 64);
    // localhost runs no class: the simulated machines make the list.
    ASSERT_EQ(list.size(), static_cast<size_t>(kMachines)) << "no cycle raised 64 machines at once, or one was lost";
    for (size_t i = 1; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].name);
        EXPECT_GE(list[i - 1].priority, list[i].priority);
        if (list[i - 1].priority == list[i].priority) {
            EXPECT_LT(std::strcmp(list[i - 1].name.c_str(), list[i].name.c_str()), 0);
        }
    }
}

}  // namespace
