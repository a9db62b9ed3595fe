// The Start request on a machine whose startd reports a switch adapter: the step's windows are taken while it runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "api/QxAdminRequests.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "e2e/OneMachineRoad.h"
#include "job/cluster/CmdParms.h"

namespace {

using road::eventually;

// localhost has the switch adapter sn0 of 8 windows on network 42.
class StartWindowsRoad : public road::OneMachineRoad {
protected:
    void start_cluster() {
        OneMachineRoad::start_cluster(1, "SCHEDULER_TYPE = API\n",
                                      "    adapter_stanzas = eth0 sn0\n"
                                      "eth0: type = adapter\n    interface_address = 127.0.0.1\n"
                                      "sn0: type = adapter\n    network_type = switch\n    network_id = 42\n"
                                      "    window_count = 8\n");
        std::ofstream(dir_ + "/net.cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                         << "/wait.sh\n#QX network = MPI, sn_single, not_shared, us, instances=2\n"
                                            "#QX queue\n";
    }

    // With `on_sn0`, the request names the step's adapter usage: sn0, MPI, US.
    int start_step(const std::string& step, bool on_sn0) {
        return as_user(static_cast<uid_t>(-1), [&] {
            StartParms p;
            p.step_id = step.c_str();
            p.node_machines.insert(string("localhost"));
            if (on_sn0) {
                p.adapters.insert(string("sn0"));
                p.protocols.insert(string("MPI"));
                p.usages.insert(string("US"));
            }
            QxError* e = nullptr;
            int rc = qx_start_step(QX_API_VERSION, p, &e);
            delete e;
            return -rc;
        });
    }

    std::string adapters() { return command("qxstatus", {"-a"}).out; }
    bool shows(const std::string& text, int seconds = 20) {
        return eventually([&] { return adapters().find(text) != std::string::npos; }, seconds);
    }
};

}  // namespace

// Whether the negotiator picks the network or the request names the
// adapter, the windows stay taken across the startd's reports while the
// step runs and are free again once it has ended.
TEST_F(StartWindowsRoad, TheStartTakesTheStepsWindowsUntilItEnds) {
    struct Case {
        const char* name;
        bool on_sn0;
    };
    const Case cases[] = {{"network picked by the negotiator", false}, {"adapter usage naming sn0", true}};
    start_cluster();
    const std::string free_sn0 = "sn0(switch,,READY,8/8 windows,network 42)";
    ASSERT_TRUE(shows(free_sn0)) << adapters();
    EXPECT_NE(adapters().find("eth0(ethernet,127.0.0.1,READY)"), std::string::npos) << adapters();
    const std::string taken = "sn0(switch,,READY,6/8 windows,network 42)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir_ + "/release").c_str());
        const std::string step = submit("net.cmd");
        EXPECT_EQ(start_step(step, c.on_sn0), 0) << log();
        ASSERT_TRUE(ran_has(step + " start")) << log();
        EXPECT_TRUE(shows(taken)) << adapters();
        // Reports come every second: none of the next few gives the windows back.
        EXPECT_FALSE(eventually([&] { return adapters().find(taken) == std::string::npos; }, 3)) << adapters();

        std::ofstream(dir_ + "/release");
        ASSERT_TRUE(ran_has(step + " end")) << log();
        EXPECT_TRUE(log_has("Step " + step + " enqueued COMPLETED")) << log();
        EXPECT_TRUE(shows(free_sn0)) << adapters();
    }
}
