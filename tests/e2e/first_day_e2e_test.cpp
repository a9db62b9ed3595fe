// A new user's first jobs on loopback, under both schedulers: limits that hold, requests refused with their reason, changes that stick.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::Outcome;

class FirstDay;

// One row: what a user does and what the user must see, on a cluster of the
// given scheduler.
struct Case {
    const char* name;
    std::function<void(FirstDay&)> run;
};

struct Row {
    Case c;
    const char* scheduler;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.c.name << "/" << r.scheduler; }

// localhost holds the queue and runs the steps of "one" (one running step at
// most) itself; sim1..sim4 (4 CPUs, 1 GB each), simulated by its startd, run
// "small" (a wall-clock limit of its own) and "bare" (none); both run
// "capped" (three tasks at most), "pair" and "many". A row adds the user's
// limits. The negotiator logs its counters; "far" is a cluster whose inbound
// schedd never answers.
class FirstDay : public road::RoadTest, public ::testing::WithParamInterface<Row> {
public:
    FirstDay() { log_wait_ = change_wait_ = 30; }
    using RoadTest::changed;
    using RoadTest::command;
    using RoadTest::last;
    using RoadTest::log;
    using RoadTest::restart_local_startd;
    using RoadTest::says;

    bool backfill() const { return std::string(GetParam().scheduler) == "BACKFILL"; }

    // `stanzas` follow the cluster's own.
    void start(const std::string& stanzas = "") {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("firstday"));
        const std::string machines = road::simulated_machines(
            4, "    class = small(4) bare(4) pair(4) many(4) capped(4)\n"
               "    resources = ConsumableCpus(4) ConsumableMemory(1 gb)\n");
        road::ClusterLogs logs;
        logs.negotiator += " D_NEGOTIATE";
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), {}, logs) + "SCHEDULER_TYPE = " + std::string(GetParam().scheduler) +
                      "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 30\n"
                      "small: type = class\n    wall_clock_limit = 0:00:30\nbare: type = class\n"
                      "one: type = class\n    maxjobs = 1\npair: type = class\nmany: type = class\n"
                      "capped: type = class\n    max_total_tasks = 3\n"
                      "far: type = cluster\n    inbound_hosts = localhost\n    inbound_schedd_port = " +
                      std::to_string(road::free_port()) +
                      "\nlocalhost: type = machine\n    class = one(4) pair(4) many(4) capped(4)\n    max_starters = 4\n" +
                      machines + stanzas));
        start_negotiator();
        startd_ = start_local_startd();
        schedd_ = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (int i = 1; i <= 4; ++i) ASSERT_TRUE(startd_known("sim" + std::to_string(i))) << log();
    }

    // qxsubmit of a job of `body` and a queue line.
    Outcome submit(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name + ".cmd") << "#QX job_name = " << name << "\n" << body << "#QX queue\n";
        return command("qxsubmit", {dir_ + "/" + name + ".cmd"});
    }
    // The step of a job that must be taken, once the negotiator has it.
    std::string submitted(const std::string& name, const std::string& body) {
        const std::string job = queued_job(submit(name, body));
        return job.empty() ? "" : job + ".0";
    }

    static std::string sleeper(const std::string& cls, int seconds, const std::string& limit = "0:01:00") {
        return "#QX class = " + cls + "\n#QX executable = /bin/sleep\n#QX arguments = " + std::to_string(seconds) +
               "\n" + (limit.empty() ? "" : "#QX wall_clock_limit = " + limit + "\n");
    }

    bool started(const std::string& step, int seconds = -1) { return changed(step, "Idle(cur)->Pending(new)", seconds); }

    // A step of two tasks: on one machine where the scheduler places several
    // tasks on a machine, else on two.
    std::string two_tasks() const {
        return backfill() ? "#QX job_type = parallel\n#QX node = 1\n#QX tasks_per_node = 2\n"
                          : "#QX job_type = parallel\n#QX node = 2\n";
    }

    // Two steps of `cls` in one job, so that one cycle meets them both, and a
    // third in a job of its own: while one runs the others wait, and they
    // still all run. `lines` shape each step.
    void one_at_a_time(const std::string& cls, const std::string& lines = "") {
        std::ofstream(dir_ + "/two.cmd") << "#QX job_name = two\n"
                                         << sleeper(cls, 3) << lines << "#QX queue\n#QX queue\n";
        std::ofstream(dir_ + "/third.cmd") << "#QX job_name = third\n" << sleeper(cls, 3) << lines << "#QX queue\n";
        const std::string job = queued_job(command("qxsubmit", {dir_ + "/two.cmd"}));
        ASSERT_FALSE(job.empty());
        const std::string third = queued_job(command("qxsubmit", {dir_ + "/third.cmd"}));
        ASSERT_FALSE(third.empty());
        std::vector<std::string> steps = {job + ".0", job + ".1", third + ".0"};
        for (const std::string& s : steps) ASSERT_TRUE(changed(s, "Running(cur)->Completed(new)", 40)) << log();
        // In the log, each step's start and end: no two overlap.
        const std::string all = log();
        std::vector<std::pair<size_t, size_t>> runs;
        for (const std::string& s : steps)
            runs.emplace_back(road::state_change_at(all, s, "Idle(cur)->Pending(new)"),
                              road::state_change_at(all, s, "Running(cur)->Completed(new)"));
        for (size_t i = 0; i < runs.size(); ++i)
            for (size_t j = 0; j < runs.size(); ++j)
                if (i != j) {
                    EXPECT_FALSE(runs[i].first < runs[j].first && runs[j].first < runs[i].second)
                        << steps[j] << " started while " << steps[i] << " ran";
                }
        // The task counters went back to nothing, never below.
        EXPECT_EQ(all.find("class-user=-"), std::string::npos);
        const size_t last = all.rfind("after decrement, cur_total_tasks for");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(all.substr(last, all.find('\n', last) - last),
                  "after decrement, cur_total_tasks for class=0 user=0 class-user=0 group=0");
    }

    // A submission refused with `reason`, nothing of it queued.
    void refused(const std::string& name, const std::string& body, const std::string& reason) {
        const Outcome r = submit(name, body);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
        EXPECT_TRUE(road::submitted_job(r.out).empty()) << r.out;
    }

    // What qxq -l shows of a step.
    std::string long_listing(const std::string& step) { return qxq_listing({"-l", step}); }

    pid_t startd_ = -1;
};

TEST_P(FirstDay, WhatTheUserSees) { GetParam().c.run(*this); }

const Case kCases[] = {
    // A step without a limit of its own runs under its class's.
    {"ClassWallClockLimitApplies",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         const std::string s = t.submitted("nolimit", FirstDay::sleeper("small", 1, ""));
         ASSERT_FALSE(s.empty());
         ASSERT_TRUE(t.changed(s, "Running(cur)->Completed(new)")) << t.log();
     }},
    // Neither the step nor its class has a limit: the backfill scheduler
    // cannot plan it, and the user hears so from qxsubmit.
    {"NoWallClockLimitAnywhere",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         if (t.backfill()) {
             t.refused("bare", FirstDay::sleeper("bare", 1, ""), "2544-851 Wall_clock_limit not specified");
         } else {
             const std::string s = t.submitted("bare", FirstDay::sleeper("bare", 1, ""));
             ASSERT_FALSE(s.empty());
             ASSERT_TRUE(t.changed(s, "Running(cur)->Completed(new)")) << t.log();
         }
     }},
    {"ClassMaxjobsHolds", [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.one_at_a_time("one");
     }},
    {"UserMaxjobsHolds",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start(road::user_name() + ": type = user\n    maxjobs = 1\n"));
         t.one_at_a_time("many");
     }},
    {"UserInClassMaxjobsHolds",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start(road::user_name() + ": type = user, class = pair\n    maxjobs = 1\n"));
         t.one_at_a_time("pair");
     }},
    // Steps of two tasks under a maximum of three: one at a time, where the
    // machines' initiators would take them all.
    {"ClassMaxTotalTasksHolds", [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.one_at_a_time("capped", t.two_tasks());
     }},
    {"UserMaxTotalTasksHolds",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start(road::user_name() + ": type = user\n    max_total_tasks = 3\n"));
         t.one_at_a_time("many", t.two_tasks());
     }},
    {"UserInClassMaxTotalTasksHolds",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start(road::user_name() + ": type = user, class = pair\n    max_total_tasks = 3\n"));
         t.one_at_a_time("pair", t.two_tasks());
     }},
    // Memory a running step holds on its machine stays held across a restart
    // of the startd: a second step the machine has no room for waits for it.
    {"MemoryStaysHeldAcrossAStartdRestart",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         const std::string on_sim1 = "#QX requirements = (Machine == \"sim1\")\n"
                                     "#QX resources = ConsumableMemory(800 mb)\n";
         const std::string holder = t.submitted("holder", FirstDay::sleeper("small", 30, "0:00:30") + on_sim1);
         ASSERT_FALSE(holder.empty());
         ASSERT_TRUE(t.changed(holder, "->Running(new)")) << t.log();
         ASSERT_NO_FATAL_FAILURE(t.restart_local_startd(t.startd_));
         const std::string waiter = t.submitted("waiter", FirstDay::sleeper("small", 1) + on_sim1);
         ASSERT_FALSE(waiter.empty());
         std::this_thread::sleep_for(std::chrono::seconds(4));
         EXPECT_FALSE(t.started(waiter, 0)) << "1600 mb on a machine of 1 gb";
         EXPECT_EQ(t.command("qxcancel", {holder.substr(0, holder.rfind('.'))}).status, 0);
         EXPECT_TRUE(t.changed(waiter, "Running(cur)->Completed(new)")) << t.log();
     }},
    {"UnknownClassIsRefused",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.refused("nosuch", FirstDay::sleeper("nosuch", 1), "the class \"nosuch\" is not defined in this cluster");
     }},
    {"MemoryNoMachineHasIsRefused",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.refused("memory", FirstDay::sleeper("small", 1) + "#QX resources = ConsumableMemory(64 gb)\n",
                   "ConsumableMemory(65536 mb) is more than any machine of this cluster has: the largest has 1024 mb");
     }},
    {"CpusNoMachineHasAreRefused",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.refused("cpus", FirstDay::sleeper("small", 1) + "#QX resources = ConsumableCpus(16)\n",
                   "ConsumableCpus(16) is more than any machine of this cluster has: the largest has 4");
     }},
    {"MoreNodesThanTheClusterIsRefused",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         t.refused("nodes", FirstDay::sleeper("small", 1) + "#QX job_type = parallel\n#QX node = 10\n",
                   "the step asks for 10 machines, and this cluster has 5");
     }},
    // A start date moved into the past starts the step now.
    {"StartdateInThePastReleasesAtOnce",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         const std::string s = t.submitted("later", FirstDay::sleeper("small", 1) + "#QX startdate = 12/31/2037 23:00\n");
         ASSERT_FALSE(s.empty());
         ASSERT_TRUE(t.says(s, "Deferred")) << t.last;
         const Outcome r = t.command("qxmodify", {"-k", "startdate=01/01/2020 00:00", s});
         EXPECT_EQ(r.status, 0) << r.out;
         ASSERT_TRUE(t.started(s, 5)) << t.log();
     }},
    // A move refused, by the negotiator (a cluster without a stanza) or by
    // the job's schedd (the target's schedd cannot be reached), changes
    // nothing: the user hears why, and the job is neither held nor taken for
    // being moved.
    {"RefusedMoveLeavesTheJob",
     [](FirstDay& t) {
         ASSERT_NO_FATAL_FAILURE(t.start());
         const std::string s =
             t.submitted("stay", FirstDay::sleeper("small", 1) + "#QX requirements = (Machine == \"nowhere\")\n");
         ASSERT_FALSE(s.empty());
         const std::string job = s.substr(0, s.rfind('.'));
         struct Target {
             const char* cluster;
             std::string says;
         } targets[] = {{"nowhere", "cluster nowhere is not known"},
                        {"far", "Job " + job + " cannot be moved to cluster far: cannot reach the schedd on localhost"}};
         for (const Target& target : targets)
             for (int attempt = 0; attempt < 2; ++attempt) {
                 SCOPED_TRACE(std::string(target.cluster) + " " + std::to_string(attempt));
                 const Outcome r = t.command("qxmovejob", {"-j", job, "-C", target.cluster});
                 EXPECT_NE(r.status, 0) << r.out;
                 EXPECT_NE(r.out.find(target.says), std::string::npos) << r.out;
                 EXPECT_EQ(r.out.find("already"), std::string::npos) << r.out;
                 std::string listing;
                 EXPECT_TRUE(road::eventually(
                     [&] {
                         listing = t.long_listing(s);
                         return listing.find("Status: Idle") != std::string::npos;
                     },
                     5))
                     << listing;
                 EXPECT_EQ(listing.find("System Hold"), std::string::npos) << listing;
             }
     }},
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Case& c : kCases)
        for (const char* scheduler : {"BACKFILL", "HOLD_AND_DEFER"}) out.push_back({c, scheduler});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, FirstDay, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(i.param.c.name) + "_" +
                                    (std::string(i.param.scheduler) == "BACKFILL" ? "Backfill" : "HoldAndDefer");
                         });

}  // namespace
