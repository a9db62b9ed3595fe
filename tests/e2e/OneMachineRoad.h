// OneMachineRoad: a one-machine test cluster (negotiator, schedd, startd) with two step scripts, and the commands run against it.
#pragma once

#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace road {

constexpr uid_t kNobody = 65534;

// The machine localhost runs two steps at once; every program is stopped by
// its own pid. The user running the test is the administrator. quick.cmd
// notes its step id in order.txt; wait.cmd notes its start and runs until
// the file "release" appears (or the test's directory goes), then notes
// its end.
class OneMachineRoad : public RoadTest {
protected:
    OneMachineRoad() { log_wait_ = 20; }

    // `settings` go before the cycle interval, in the configuration;
    // `stanza_tail` follows the fields of localhost's stanza.
    void start_cluster(int interval, const std::string& settings = "", const std::string& stanza_tail = "") {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("road"));
        ASSERT_TRUE(write_cluster_config(
            dir_, settings + "NEGOTIATOR_INTERVAL = " + std::to_string(interval) +
                      "\nNEGOTIATOR_REMOVE_COMPLETED = 1\nlocalhost: type = machine\n    class = No_Class(2)\n" +
                      stanza_tail));
        quick_script();
        // It also ends once the test's directory is gone, so that a run left
        // to a startd the test did not stop cannot outlive the test.
        script("wait.sh", "echo \"$QX_STEP_ID start\" >> " + dir_ + "/order.txt\nwhile [ ! -e " + dir_ +
                              "/release ] && [ -d " + dir_ + " ]; do sleep 0.2; done\necho \"$QX_STEP_ID end\" >> " +
                              dir_ + "/order.txt\n");
        for (const char* name : {"quick", "wait"}) script_job(name);
        start_negotiator();
        start_schedd();
        startd_ = start_local_startd();
        ASSERT_TRUE(log_has("Schedd on machine localhost is up")) << log();
        ASSERT_TRUE(startd_known("localhost")) << log();
    }

    Outcome command(const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        std::vector<std::string> args = {command_bin(name)};
        args.insert(args.end(), words.begin(), words.end());
        return command_as(uid, args);
    }

    // The step id of the job submitted from `file`, once the negotiator has it.
    std::string submit(const char* file) {
        const std::string job = queued_job(command("qxsubmit", {dir_ + "/" + file}));
        return job.empty() ? "" : job + ".0";
    }

    std::string ran() { return read_file(dir_ + "/order.txt"); }
    bool ran_has(const std::string& text, int seconds = 20) {
        return eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }
    // Nothing of `text` shows in what ran for `seconds` (a step that would
    // start gets several cycles of a one-second interval).
    bool stays_out(const std::string& text, int seconds = 4) {
        return !eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }

    pid_t startd_ = -1;
};

}  // namespace road
