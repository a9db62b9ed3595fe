// The start a waiting top dog is promised, as qxq -s shows it: the running steps whose end frees what it waits for.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;

// sim1, simulated by localhost's startd, offers classes a and b; a step
// runs nothing and ends after the seconds it asks for.
class TopDogStart : public road::RoadTest {
protected:
    TopDogStart() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("topdog"));
    }

    // `classes` is sim1's class list, `more` further stanzas.
    void start_cluster(const std::string& classes, const std::string& more = "") {
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\n"
                  "a: type = class\nb: type = class\nlocalhost: type = machine\n" +
                      road::simulated_machines(1, "    class = " + classes + "\n") + more));
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("sim1"));
    }

    // A step of class `cls` that asks for `seconds` under a limit of
    // `limit`, once it runs when `runs`; its id.
    std::string submit(const std::string& cls, int seconds, const std::string& limit, bool runs) {
        const std::string cmd = dir_ + "/" + cls + std::to_string(++jobs_) + ".cmd";
        std::ofstream(cmd) << "#QX class = " << cls << "\n#QX wall_clock_limit = " << limit
                           << "\n#QX executable = /bin/sleep\n#QX arguments = " << seconds << "\n#QX queue\n";
        const std::string job = qxsubmit(cmd);
        if (job.empty()) return "";
        if (runs) {
            EXPECT_TRUE(changed(job + ".0", "Starting(cur)->Running(new)")) << log();
        }
        return job + ".0";
    }

    // The line of qxq -s's last showing that starts with `label`.
    std::string line_of(const std::string& label) {
        const size_t at = last.find(label);
        return at == std::string::npos ? "" : last.substr(at, last.find('\n', at) - at);
    }

    // The seconds from now to the start qxq -s promises the top dog `step`
    // once a later cycle has planned it again; -1 when it shows none.
    long promised_in(const std::string& step) {
        const std::string considered = "Considered for scheduling at     : ";
        if (!says(step, "This step is a top-dog.")) return -1;
        const std::string first = line_of(considered);
        if (!eventually(
                [&] {
                    last = qxq_s(step);
                    return line_of(considered) != first && last.find("This step is a top-dog.") != std::string::npos;
                },
                20))
            return -1;
        const std::string label = "Top dog estimated start time     : ";
        const size_t at = last.find(label);
        if (at == std::string::npos) return -1;
        tm t{};
        if (!::strptime(last.c_str() + at + label.size(), "%a %b %d %H:%M:%S %Y", &t)) return -1;
        t.tm_isdst = -1;
        return static_cast<long>(::mktime(&t) - ::time(nullptr));
    }

    // A step of class a runs for ten minutes and one of class b for one; the
    // next step of class a is promised its start at the end of a's, not b's.
    void expect_wait_for_the_long_a_step() {
        ASSERT_FALSE(submit("a", 600, "0:10:00", true).empty());
        ASSERT_FALSE(submit("b", 60, "0:01:00", true).empty());
        const std::string waits = submit("a", 1, "0:01:00", false);
        ASSERT_FALSE(waits.empty());
        EXPECT_GT(promised_in(waits), 300) << last;
    }

    int jobs_ = 0;
};

}  // namespace

// A step of class a holds a's only initiator for ten minutes, one of class
// b holds b's for one; the next step of class a is promised the start at
// the end of the first, not at the end of the step of the other class.
TEST_F(TopDogStart, AnotherClassEndingFirstFreesNothingOfItsClass) {
    ASSERT_NO_FATAL_FAILURE(start_cluster("a(1) b(1)"));
    ASSERT_NO_FATAL_FAILURE(expect_wait_for_the_long_a_step());
}

// The user may run one step of class a at a time. While the user's step
// of class a runs for ten minutes, the next one is promised the start at
// its end, though a has an initiator free when a step of class b ends.
TEST_F(TopDogStart, AStepAtItsUsersLimitWaitsForThatUsersStep) {
    const std::string one_at_a_time = road::user_name() + ": type = user, class = a\n    maxjobs = 1\n";
    ASSERT_NO_FATAL_FAILURE(start_cluster("a(2) b(1)", one_at_a_time));
    ASSERT_NO_FATAL_FAILURE(expect_wait_for_the_long_a_step());
}
