// Coscheduled jobs under the backfill scheduler on loopback: the steps of a job start in one cycle or not at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

// sim1..sim4 are simulated by the startd of localhost and run one "small"
// task each.
class CoscheduledRoad : public road::RoadTest {
protected:
    CoscheduledRoad() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("cosched"));
        const std::string machines = road::simulated_machines(4);
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REJECT_DEFER = 60\n"
                  "default: type = machine\n    class = small(1)\nsmall: type = class\n"
                  "localhost: type = machine\n    class = none(1)\n" +
                      machines));
        std::ofstream co(dir_ + "/co.cmd");
        co << "#QX job_name = co\n";
        for (int i = 0; i < 3; ++i)
            co << "#QX step_name = part" << i
               << "\n#QX coschedule = yes\n#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = 2\n"
                  "#QX wall_clock_limit = 0:00:20\n#QX queue\n";
        job("hold2", "#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 1\n#QX arguments = 8\n"
                     "#QX wall_clock_limit = 0:00:30\n");
        job("small", "#QX arguments = 1\n#QX wall_clock_limit = 0:00:05\n");
    }

    void job(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name + ".cmd") << "#QX job_name = " << name
                                                  << "\n#QX class = small\n#QX executable = /bin/sleep\n"
                                                  << body << "#QX queue\n";
    }

    void start_cluster() {
        negotiator_ = start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (const char* m : {"sim1", "sim2", "sim3", "sim4"}) ASSERT_TRUE(startd_known(m)) << m;
    }

    // The three steps of the coscheduled job, empty when qxsubmit failed.
    std::vector<std::string> submit_co() {
        const std::string job = qxsubmit(dir_ + "/co.cmd");
        if (job.empty()) return {};
        return {job + ".0", job + ".1", job + ".2"};
    }
    std::string submit(const std::string& name) {
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        return job.empty() ? "" : job + ".0";
    }

    // The cycle (from its "Enter" line) in which the step went to Pending; npos when it did not.
    size_t start_cycle(const std::string& text, const std::string& step) {
        const size_t at = road::state_change_at(text, step, "Idle(cur)->Pending(new)");
        return at == std::string::npos ? at : text.rfind("QX: Enter Hard::do_dispatching()", at);
    }

    bool negotiator_alive() { return negotiator_ > 0 && ::kill(negotiator_, 0) == 0; }
};

// Each row, on one cluster in turn: the machines taken before a
// coscheduled job comes (none, or two of four by an 8 s job). The job's
// three steps start in one cycle once three machines are free, never one by
// one, and all complete; meanwhile a small job still runs, and the
// negotiator keeps going.
TEST_F(CoscheduledRoad, ThreeStepsStartTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        bool crowded;
    };
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    for (const Case& k : {Case{"every machine free", false}, Case{"two of four machines taken", true}}) {
        SCOPED_TRACE(k.name);
        std::string holder;
        if (k.crowded) {
            holder = submit("hold2");
            ASSERT_FALSE(holder.empty());
            ASSERT_TRUE(changed(holder, "Starting(cur)->Running(new)")) << log();
        }
        const std::vector<std::string> co = submit_co();
        ASSERT_EQ(co.size(), 3u);
        if (k.crowded) {
            ASSERT_TRUE(says(co[0], "This coschedule step is a top-dog.")) << last;
            const std::string small = submit("small");
            ASSERT_FALSE(small.empty());
            ASSERT_TRUE(changed(small, "Running(cur)->Completed(new)")) << log();
            ASSERT_TRUE(changed(holder, "Running(cur)->Completed(new)")) << log();
            const std::string text = log();
            const size_t held_end = road::state_change_at(text, holder, "Running(cur)->Completed(new)");
            for (const std::string& s : co)
                EXPECT_GT(road::state_change_at(text, s, "Idle(cur)->Pending(new)"), held_end) << s;
        }
        for (const std::string& s : co) ASSERT_TRUE(changed(s, "Running(cur)->Completed(new)")) << s << "\n" << log();
        const std::string text = log();
        const size_t first = start_cycle(text, co[0]);
        ASSERT_NE(first, std::string::npos);
        for (const std::string& s : co) EXPECT_EQ(start_cycle(text, s), first) << s << " started in another cycle";
        EXPECT_TRUE(negotiator_alive());
    }
    EXPECT_EQ(road::read_file(dir_ + "/negotiator.out").find("Lock precondition violated"), std::string::npos);
}

}  // namespace
