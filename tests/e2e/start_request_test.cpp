// The Start request against a running cluster under the API scheduler: only an administrator's order runs a step.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "api/QxRequest.h"
#include "api/QxAdminRequests.h"
#include "api/QxError.h"
#include "e2e/OneMachineRoad.h"
#include "job/cluster/CmdParms.h"

namespace {

using road::kNobody;
using road::read_file;

// The cluster run by the API scheduler.
class StartRoad : public road::OneMachineRoad {
protected:
    void start_cluster(int interval) { OneMachineRoad::start_cluster(interval, "SCHEDULER_TYPE = API\n"); }

    // Sends the Start request for `step` on `machine` as `uid`; the code it answered.
    int start_step(const std::string& step, const char* machine, uid_t uid = static_cast<uid_t>(-1)) {
        return as_user(uid, [&] {
            StartParms p;
            p.step_id = step.c_str();
            p.node_machines.insert(string(machine));
            QxError* e = nullptr;
            int rc = qx_start_step(QX_API_VERSION, p, &e);
            delete e;
            return -rc;
        });
    }
};

}  // namespace

// The API scheduler runs no cycle of its own: a step waits until an
// administrator names its machine, then runs there to its end.
TEST_F(StartRoad, AnAdministratorsStartRunsTheStepAndNobodyElsesDoes) {
    start_cluster(1);
    const std::string step = submit("quick.cmd");
    EXPECT_TRUE(stays_out(step));

    EXPECT_EQ(start_step(step, "localhost", kNobody), 7);
    EXPECT_TRUE(log_has("not an adminstrator, job start command rejected."));
    EXPECT_TRUE(stays_out(step));

    EXPECT_EQ(start_step(step, "nowhere"), 10);
    EXPECT_EQ(start_step(step, "localhost"), 0) << log();
    EXPECT_TRUE(ran_has(step)) << log();
    EXPECT_TRUE(log_has("Step " + step + " enqueued COMPLETED")) << log();
    // Done (and removed): it cannot be started again.
    EXPECT_NE(start_step(step, "localhost"), 0);
}
