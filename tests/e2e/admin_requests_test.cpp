// Administrators' requests against a running cluster: a cycle on demand, draining, resuming and flushing a machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "api/QxRequest.h"
#include "e2e/OneMachineRoad.h"
#include "job/cluster/CmdParms.h"
#include "stream/Element.h"

namespace {

using road::eventually;
using road::kNobody;
using road::Outcome;
using road::read_file;

class AdminRoad : public road::OneMachineRoad {
protected:
    // What the master forwards: transaction `number` from this machine,
    // with the class list for the class requests. 0 when sent.
    int machine_request(int number, uid_t uid = static_cast<uid_t>(-1), std::vector<std::string> classes = {}) {
        return as_user(uid, [&] {
            CmConnection c;
            if (c.open(number) != 0) return 2;
            QxStream& s = *c.stream();
            if (number == 85 || number == 86) {
                QueryParms p;
                for (const std::string& n : classes) p.classes.insert(string(n.c_str()));
                if (!Element::route_encode(s, &p)) return 3;
            }
            if (!s.endofrecord(1)) return 4;
            // The request has no answer: wait for the negotiator to hang up.
            s.decode();
            int ignored = 0;
            (void)s.route(ignored);
            return 0;
        }, "request.out");
    }
};

}  // namespace

// Without a cycle timer a submitted step waits for a cycle; only an
// administrator's request starts one.
TEST_F(AdminRoad, RunSchedulerStartsTheCycleOnlyForAnAdministrator) {
    start_cluster(0);
    const std::string step = submit("quick.cmd");
    EXPECT_TRUE(stays_out(step));

    Outcome r = command("qxrunscheduler", {}, kNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-716 You are not authorized to issue the qxrunscheduler command."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qxrunscheduler: request has not been sent to Quorix."), std::string::npos) << r.out;
    EXPECT_TRUE(log_has("has no permissions to issue RunScheduler command"));
    EXPECT_TRUE(stays_out(step));

    r = command("qxrunscheduler", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxrunscheduler: request has been sent to Quorix.\n");
    EXPECT_TRUE(ran_has(step)) << log();
    EXPECT_EQ(command("qxrunscheduler", {"-q"}).out, "");
}

TEST_F(AdminRoad, RunSchedulerIsRefusedWhileTheCycleTimerRuns) {
    start_cluster(1);
    Outcome r = command("qxrunscheduler", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("request has not been sent to Quorix."), std::string::npos) << r.out;
    EXPECT_TRUE(log_has("Negotiator interval must be zero to issue RunScheduler command"));
    r = command("qxrunscheduler", {"-x", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage: qxrunscheduler"), std::string::npos) << r.out;
}

// A drained machine finishes what it runs and starts nothing new; resume
// opens it again; a flush vacates its steps, which wait until it resumes.
// Another user's requests change nothing.
TEST_F(AdminRoad, DrainResumeAndFlushOfTheMachine) {
    start_cluster(1);
    EXPECT_EQ(machine_request(45, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Drain command"));
    const std::string first = submit("wait.cmd");
    ASSERT_TRUE(ran_has(first + " start")) << log();

    // The negotiator hangs up once it has acted.
    ASSERT_EQ(machine_request(45), 0);
    const std::string second = submit("quick.cmd");
    EXPECT_TRUE(stays_out(second));
    // The drained machine keeps offering its slots, none of them free.
    Outcome classes = command("qxclass", {});
    EXPECT_NE(classes.out.find("No_Class             undefined      undefined     0     2"), std::string::npos)
        << classes.out;
    std::ofstream(dir_ + "/release") << "";
    EXPECT_TRUE(ran_has(first + " end"));
    EXPECT_TRUE(stays_out(second));
    EXPECT_EQ(machine_request(46, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Resume command"));
    EXPECT_TRUE(stays_out(second));

    EXPECT_EQ(machine_request(46), 0);
    EXPECT_TRUE(ran_has(second)) << log();

    ::unlink((dir_ + "/release").c_str());
    const std::string third = submit("wait.cmd");
    ASSERT_TRUE(ran_has(third + " start"));
    EXPECT_EQ(machine_request(47, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Flush command"));
    EXPECT_EQ(machine_request(47), 0);
    // Vacated: the step is idle again and does not start on the flushed machine.
    const std::string startd_log = dir_ + "/StartdLog";
    EXPECT_TRUE(eventually([&] { return read_file(startd_log).find("1 running step(s) vacated") != std::string::npos; }, 20));
    EXPECT_TRUE(eventually([&] {
        const std::string l = log();
        const size_t at = l.rfind("QX: Step " + third + ": state change ");
        return at != std::string::npos && l.substr(at, l.find('\n', at) - at).find("->Idle(new)") != std::string::npos;
    }, 20)) << log();
    ::unlink((dir_ + "/order.txt").c_str());
    EXPECT_TRUE(stays_out(third));
    EXPECT_EQ(machine_request(46), 0);
    EXPECT_TRUE(ran_has(third + " start")) << log();
    // The step started again ends before the test does.
    std::ofstream(dir_ + "/release") << "";
    EXPECT_TRUE(ran_has(third + " end")) << log();
}

// A drained class takes no new step on the machine across the startd's
// reports; resuming the class opens it again. Unknown names are passed over.
TEST_F(AdminRoad, DrainAndResumeOfAClass) {
    start_cluster(1);
    EXPECT_EQ(machine_request(85, kNobody, {"allclasses"}), 0);
    EXPECT_TRUE(log_has("has no permissions to issue DrainClass command"));
    ASSERT_EQ(machine_request(85, static_cast<uid_t>(-1), {"allclasses"}), 0);
    const std::string step = submit("quick.cmd");
    EXPECT_TRUE(stays_out(step));
    ASSERT_EQ(machine_request(86, static_cast<uid_t>(-1), {"allclasses_not", "nosuchclass"}), 0);
    EXPECT_TRUE(stays_out(step));
    ASSERT_EQ(machine_request(86, static_cast<uid_t>(-1), {"nosuchclass", "No_Class"}), 0);
    EXPECT_TRUE(ran_has(step)) << log();
}
