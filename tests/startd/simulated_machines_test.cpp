// Simulated machines: how long a step asks to run, and how a simulated run ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "startd/SimulatedMachines.h"

namespace {

// Each case builds a step of one node and one task, because the run time is derived from two
// places: the task's argument string and the step's wall-clock limits. Limits and arguments are in
// seconds, the result is in milliseconds.
TEST(SimulatedMachines, RunTimeOfAStep) {
    struct Case {
        const char* name;
        const char* args;
        int64_t soft, hard;
        int64_t want_ms;
    };
    // A limit of -1 counts as not set. In "-x 5" the first argument is no number and the 5 behind
    // it is not considered, so the soft limit of 100 s gives 100000 ms. "1e300" is cut to
    // 3153600000 s before the result is expressed in milliseconds, which still fits an int64_t.
    const Case kCases[] = {
        {"seconds from the first argument", "30 more", -1, -1, 30000},
        {"fractions", " 0.25", -1, -1, 250},
        {"argument wins over the limits", "2", 100, 200, 2000},
        {"soft limit when no number", "-x 5", 100, 200, 100000},
        {"hard limit when no soft one", "", -1, 7, 7000},
        {"nothing: at once", "abc", -1, -1, 0},
        {"a negative number is no run time", "-3", -1, -1, 0},
        {"huge values saturate", "1e300", -1, -1, int64_t(3153600000) * 1000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Step* s = Step::allocate();
        Node* n = new Node;
        Task* t = new Task;
        t->task_vars.exec_args = c.args;
        n->tasks.append(t);
        s->nodes.append(n);
        s->stepVars()->wall_clock_limit.soft = c.soft;
        s->stepVars()->wall_clock_limit.hard = c.hard;
        EXPECT_EQ(SimulatedMachines::run_time_ms(*s), c.want_ms);
        Element::dispose(s);
    }
}

TEST(SimulatedMachines, RunsEndByThemselvesAtTheirLimitOrWhenStopped) {
    struct Case {
        const char* name;
        int64_t run_ms, hard_ms;
        bool stop;
        int status;
        bool limit;
    };
    // The status is a raw wait status, so a bare signal number means death by that signal and 0 a
    // normal exit. In the second case the run asks for 10000 ms but its hard limit is 20 ms, so it
    // ends with SIGKILL and the limit flag set; a stop gives SIGTERM with the flag clear.
    const Case kCases[] = {
        {"ends after its run time", 20, -1, false, 0, false},
        {"the hard limit comes first", 10000, 20, false, SIGKILL, true},
        {"stopped", 10000, -1, true, SIGTERM, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Declared before the simulator and so destroyed after it: the callback holds a reference
        // to this promise.
        std::promise<std::pair<int, bool>> done;
        SimulatedMachines sim([&](const std::string& key, int ws, bool limit) {
            EXPECT_EQ(key, "s@m");
            done.set_value({ws, limit});
        });
        ASSERT_TRUE(sim.start("s@m", c.run_ms, c.hard_ms));
        // A second run accepted under the same key would also report an end, and set_value throws
        // when it is called twice.
        EXPECT_FALSE(sim.start("s@m", c.run_ms, c.hard_ms)) << "one run per key";
        if (c.stop) {
            EXPECT_TRUE(sim.stop("s@m"));
        }
        auto [ws, limit] = done.get_future().get();
        EXPECT_EQ(ws, c.status);
        EXPECT_EQ(limit, c.limit);
        // Once the end has been reported the key is free again, so there is nothing left to stop.
        EXPECT_FALSE(sim.stop("s@m"));
    }
}

// Runs end in the order of their ends, whatever the order of their starts;
// a moved limit moves the end.
TEST(SimulatedMachines, RunsEndInTheOrderOfTheirEnds) {
    // The lock guards the vector while ends are recorded. The final comparison reads it without
    // the lock, which holds because the four runs started here have all reported by then.
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> all;
    SimulatedMachines sim([&](const std::string& key, int ws, bool limit) {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(key + (limit ? " limit" : "") + (ws == SIGTERM ? " stopped" : ""));
        if (order.size() == 4) all.set_value();
    });
    // Wide apart, so that a slow machine's delays between the calls do not reorder the ends.
    ASSERT_TRUE(sim.start("late", 2500, -1));
    ASSERT_TRUE(sim.start("soon", 600, -1));
    // With its first limit of 200 ms this run would end before "soon" at 600 ms. Moving the limit
    // to 1000 ms puts its end between "soon" and "late" at 2500 ms, so the expected order shows
    // that the move took effect.
    ASSERT_TRUE(sim.start("extended", 10000, 200));
    ASSERT_TRUE(sim.start("stopped", 10000, -1));
    EXPECT_TRUE(sim.extend("extended", 1000));
    // Started last, yet expected first: a stop ends the run at once and does not wait for its
    // 10000 ms.
    EXPECT_TRUE(sim.stop("stopped"));
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"stopped stopped", "soon", "extended limit", "late"}));
    EXPECT_EQ(sim.running(), 0);
}

}  // namespace
