// The backfill scheduler's dispatch checks on loopback: node preferences, the system-priority threshold, the RQM step limit, START_CLASS against a top dog, the image-size algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::read_file;

// Free swap of this host in KB, as the startd reports it.
long long swap_free_kb() {
    std::istringstream in(read_file("/proc/meminfo"));
    std::string key;
    long long kb = 0;
    while (in >> key >> kb) {
        if (key == "SwapFree:") return kb;
        in.ignore(256, '\n');
    }
    return 0;
}

class BackfillChecks;

// One row: the cluster's settings, its simulated machines (sim1..), and what
// the row submits and expects.
struct Case {
    const char* name;
    std::string settings;
    std::string machine_stanza;   // the fields of every simulated machine
    int machines;
    std::function<void(BackfillChecks&)> run;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BackfillChecks : public road::RoadTest {
public:
    BackfillChecks() { log_wait_ = change_wait_ = 30; }
    using RoadTest::changed;
    using RoadTest::last;
    using RoadTest::log;
    using RoadTest::log_has;
    using RoadTest::qxq_listing;
    using RoadTest::says;

    void start(const Case& c) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("bfchecks"));
        const std::string machines = road::simulated_machines(c.machines, c.machine_stanza);
        ASSERT_TRUE(road::write_cluster_config(dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\n" + c.settings +
                                                         "small: type = class\nbig: type = class\nlocalhost: type = "
                                                         "machine\n    class = none(1)\n" +
                                                         machines));
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (int i = 1; i <= c.machines; ++i) ASSERT_TRUE(startd_known("sim" + std::to_string(i)));
    }

    // The steps of the job `body` (one per queue line), empty when refused.
    std::vector<std::string> submit(const std::string& name, const std::string& body, int steps = 1) {
        std::string text = "#QX job_name = " + name + "\n" + body;
        for (int i = 0; i < steps; ++i) text += "#QX queue\n";
        std::ofstream(dir_ + "/" + name + ".cmd") << text;
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        std::vector<std::string> out;
        for (int i = 0; !job.empty() && i < steps; ++i) out.push_back(job + "." + std::to_string(i));
        return out;
    }
    std::string submit_one(const std::string& name, const std::string& body) {
        std::vector<std::string> s = submit(name, body);
        return s.empty() ? "" : s[0];
    }

    static std::string sleeper(const char* cls, int seconds, const char* limit) {
        return std::string("#QX class = ") + cls + "\n#QX executable = /bin/sleep\n#QX arguments = " +
               std::to_string(seconds) + "\n#QX wall_clock_limit = " + limit + "\n";
    }

    // The machines the long listing shows a step on.
    std::vector<std::string> hosts(const std::string& step) {
        const std::string text = qxq_listing({"-l", step});
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("sim");
            if (at == std::string::npos) continue;
            if (line.find("Allocated Hosts") == std::string::npos && line.find('+') == std::string::npos) continue;
            const size_t end = line.find_first_of(":. ", at);
            out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        return out;
    }

    bool started(const std::string& step) { return changed(step, "Idle(cur)->Pending(new)"); }
    size_t start_at(const std::string& step) { return road::state_change_at(log(), step, "Idle(cur)->Pending(new)"); }
};

class DispatchChecks : public BackfillChecks, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchChecks, ChangesWhatStarts) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    c.run(*this);
}

const std::vector<Case> kCases = {
    // Two of three machines miss the preferences: the node still grows to
    // its maximum from them, after the preferred one.
    {"PreferencesFillToTheMaximum", "", "    class = small(1)\n", 3,
     [](BackfillChecks& t) {
         const std::string s = t.submit_one("pref", BackfillChecks::sleeper("small", 20, "0:01:00") +
                                                        "#QX job_type = parallel\n#QX node = 1,3\n#QX tasks_per_node = 1\n"
                                                        "#QX preferences = (Machine == \"sim2\")\n");
         ASSERT_FALSE(s.empty());
         ASSERT_TRUE(t.changed(s, "Starting(cur)->Running(new)")) << t.log();
         const std::vector<std::string> on = t.hosts(s);
         EXPECT_EQ(on.size(), 3u) << t.qxq_listing({"-l", s});
         ASSERT_FALSE(on.empty());
         EXPECT_EQ(on[0], "sim2") << "the preferred machine comes first";
     }},
    // With more machines than its maximum, the node takes the preferred ones
    // and leaves the others, though they come first in the machine order.
    {"PreferredMachinesUpToTheMaximum", "", "    class = small(1)\n", 4,
     [](BackfillChecks& t) {
         const std::string s = t.submit_one(
             "prefmax", BackfillChecks::sleeper("small", 20, "0:01:00") +
                            "#QX job_type = parallel\n#QX node = 1,2\n#QX tasks_per_node = 1\n"
                            "#QX preferences = (Machine == \"sim2\") || (Machine == \"sim4\")\n");
         ASSERT_FALSE(s.empty());
         ASSERT_TRUE(t.changed(s, "Starting(cur)->Running(new)")) << t.log();
         std::vector<std::string> on = t.hosts(s);
         std::sort(on.begin(), on.end());
         EXPECT_EQ(on, (std::vector<std::string>{"sim2", "sim4"})) << t.qxq_listing({"-l", s});
     }},
    // A class below the threshold is never scheduled; one above runs.
    {"SysprioThresholdIgnoresLowSteps",
     "SYSPRIO = ClassSysprio\nSYSPRIO_THRESHOLD_TO_IGNORE_STEP = 5\nlow: type = class\n    priority = 1\nhigh: type = "
     "class\n    priority = 10\n",
     "    class = low(1) high(1)\n", 1,
     [](BackfillChecks& t) {
         const std::string low = t.submit_one("low", BackfillChecks::sleeper("low", 1, "0:00:10"));
         const std::string high = t.submit_one("high", BackfillChecks::sleeper("high", 1, "0:00:10"));
         ASSERT_FALSE(low.empty());
         ASSERT_FALSE(high.empty());
         ASSERT_TRUE(t.changed(high, "Running(cur)->Completed(new)")) << t.log();
         ASSERT_TRUE(t.says(low, "Step " + low + " can not be run because its q_sysprio (1) is below the threshold (5) "
                                               "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword."))
             << t.last;
         EXPECT_EQ(t.start_at(low), std::string::npos) << t.log();
     }},
    // Under RQM a machine runs at most 64 steps, whatever its starters allow.
    {"RqmStepLimitPerMachine", "RQM_ENABLED = true\n", "    class = small(80)\n    max_starters = 80\n", 1,
     [](BackfillChecks& t) {
         const std::vector<std::string> steps = t.submit("many", BackfillChecks::sleeper("small", 60, "0:02:00"), 65);
         ASSERT_EQ(steps.size(), 65u);
         // All but one reach Running, however slowly a busy host starts them; the last never does.
         std::vector<std::string> waiting;
         auto count_waiting = [&] {
             const std::string log = t.log();
             waiting.clear();
             for (const std::string& s : steps)
                 if (road::state_change_at(log, s, "Starting(cur)->Running(new)") == std::string::npos)
                     waiting.push_back(s);
             return waiting.size();
         };
         ASSERT_TRUE(road::eventually([&] { return count_waiting() <= 1; }, 90)) << t.log();
         std::this_thread::sleep_for(std::chrono::seconds(3));
         ASSERT_EQ(count_waiting(), 1u) << t.log();
         EXPECT_TRUE(t.says(waiting[0], "Machine sim1 has 64 steps running. Scheduling a new step would exceed the "
                                        "number of allowed steps 64."))
             << t.last;
     }},
    // "big" may not start beside "small" tasks and is the top dog at the
    // running small step's end: a long small step that would still run then
    // waits behind it.
    {"StartClassProtectsATopDog", "START_CLASS[big] = (small < 1)\n", "    class = small(2) big(1)\n    max_starters = 2\n",
     1,
     [](BackfillChecks& t) {
         const std::string first = t.submit_one("first", BackfillChecks::sleeper("small", 10, "0:00:20"));
         ASSERT_FALSE(first.empty());
         ASSERT_TRUE(t.changed(first, "Starting(cur)->Running(new)")) << t.log();
         const std::string dog = t.submit_one("dog", BackfillChecks::sleeper("big", 1, "0:00:10"));
         ASSERT_TRUE(t.says(dog, "This step is a top-dog.")) << t.last;
         // One that ends before the top dog's start still fills in.
         const std::string quick = t.submit_one("quick", BackfillChecks::sleeper("small", 1, "0:00:03"));
         ASSERT_TRUE(t.changed(quick, "Running(cur)->Completed(new)")) << t.log();
         const std::string late = t.submit_one("late", BackfillChecks::sleeper("small", 1, "0:02:00"));
         ASSERT_TRUE(t.says(late, "Machine sim1 cannot be used due to START_CLASS constraints.")) << t.last;
         ASSERT_TRUE(t.changed(first, "Running(cur)->Completed(new)", 40)) << t.log();
         ASSERT_TRUE(t.started(dog)) << t.log();
         ASSERT_TRUE(t.started(late)) << t.log();
         EXPECT_LT(t.start_at(dog), t.start_at(late)) << "the top dog started first";
         EXPECT_LT(t.start_at(quick), road::state_change_at(t.log(), first, "Running(cur)->Completed(new)"));
     }},
    // Swap alone is too small for the image; with free real memory counted it fits.
    {"VmImageAlgorithmCountsFreeMemory", "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n",
     "    class = small(1)\n    resources = ConsumableMemory(8192)\n", 1,
     [](BackfillChecks& t) {
         const long long image = swap_free_kb() + 4 * 1024 * 1024;
         const std::string s = t.submit_one("image", BackfillChecks::sleeper("small", 1, "0:00:10") +
                                                         "#QX image_size = " + std::to_string(image) + "kb\n");
         ASSERT_FALSE(s.empty());
         ASSERT_TRUE(t.changed(s, "Running(cur)->Completed(new)")) << t.log();
     }},
    // A preempted step waits for its machine as a top dog while its preemptor runs.
    {"PreemptedStepIsATopDog", "PREEMPT_CLASS[big] = ENOUGH:small:suspend\n",
     "    class = small(1) big(1)\n    max_starters = 1\n", 1,
     [](BackfillChecks& t) {
         const std::string victim = t.submit_one("victim", BackfillChecks::sleeper("small", 30, "0:05:00"));
         ASSERT_TRUE(t.changed(victim, "Starting(cur)->Running(new)")) << t.log();
         const std::string preemptor = t.submit_one("preemptor", BackfillChecks::sleeper("big", 8, "0:00:30"));
         ASSERT_TRUE(t.changed(victim, "->Preempted(new)")) << t.log();
         // A query shows a preempted step as running; the plan is in the log.
         ASSERT_TRUE(t.log_has("BF PR: TopDog = " + victim + ", now = ")) << t.log();
         ASSERT_TRUE(t.changed(preemptor, "Running(cur)->Completed(new)")) << t.log();
         ASSERT_TRUE(t.changed(victim, "Preempted(cur)->Resume Pending(new)")) << t.log();
     }},
    // A step that a preemptor behind it in the queue may preempt is started
    // by the collection once the cycle has decided the preemptor too; once
    // the preemptor has left the queue, the next such step starts at once.
    {"PreemptDependentStartGoesThroughTheCollection",
     "PREEMPT_CLASS[big] = ENOUGH:small:suspend\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES D_NEGOTIATE\n",
     "    class = small(1) big(1)\n    max_starters = 2\n", 1,
     [](BackfillChecks& t) {
         const std::vector<std::string> s =
             t.submit("pair", BackfillChecks::sleeper("small", 2, "0:00:10") + "#QX queue\n" +
                                  BackfillChecks::sleeper("big", 2, "0:00:10"));
         ASSERT_EQ(s.size(), 1u);
         const std::string small = s[0], big = s[0].substr(0, s[0].size() - 1) + "1";
         ASSERT_TRUE(t.changed(small, "Running(cur)->Completed(new)")) << t.log();
         ASSERT_TRUE(t.changed(big, "Running(cur)->Completed(new)")) << t.log();
         EXPECT_GT(t.start_at(small), t.start_at(big)) << "the first step's start waited for the cycle";
         ASSERT_NE(t.log().find("starting startable step " + small), std::string::npos) << t.log();
         const std::string alone = t.submit_one("alone", BackfillChecks::sleeper("small", 1, "0:00:10"));
         ASSERT_TRUE(t.changed(alone, "Running(cur)->Completed(new)")) << t.log();
         EXPECT_EQ(t.log().find("starting startable step " + alone), std::string::npos) << "held for a preemptor gone";
     }},
    // A job on all of 40 machines books each machine's memory and gives it
    // back at its end: a second one, for which the machines' initiators
    // leave room but their memory does not, waits as the top dog, starts
    // after it and completes.
    {"AWideJobBooksEachMachineOnce", "", "    class = small(2)\n    resources = ConsumableMemory(100)\n", 40,
     [](BackfillChecks& t) {
         const std::string body = "#QX class = small\n#QX job_type = parallel\n#QX node = 40\n#QX tasks_per_node = 1\n"
                                  "#QX resources = ConsumableMemory(60)\n#QX executable = /bin/sleep\n"
                                  "#QX arguments = 4\n#QX wall_clock_limit = 0:00:30\n";
         const std::string first = t.submit_one("first", body);
         const std::string second = t.submit_one("second", body);
         ASSERT_FALSE(first.empty());
         ASSERT_FALSE(second.empty());
         ASSERT_TRUE(t.changed(first, "Starting(cur)->Running(new)")) << t.log();
         std::vector<std::string> on = t.hosts(first);
         std::sort(on.begin(), on.end());
         EXPECT_EQ(std::unique(on.begin(), on.end()) - on.begin(), 40) << t.last;
         EXPECT_TRUE(t.says(second, "This step is a top-dog.", 4)) << t.last;
         ASSERT_TRUE(t.changed(first, "Running(cur)->Completed(new)")) << t.log();
         ASSERT_TRUE(t.changed(second, "Running(cur)->Completed(new)")) << t.log();
         EXPECT_GT(t.start_at(second), road::state_change_at(t.log(), first, "Running(cur)->Completed(new)"))
             << "the second waited for the first's machines";
     }},
};

INSTANTIATE_TEST_SUITE_P(Backfill, DispatchChecks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
