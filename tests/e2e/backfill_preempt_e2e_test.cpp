// Preemption by the backfill scheduler on loopback: a step of a preempting class takes the machine of a running step, which resumes after it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// The parent of a process; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// The state letter of the process running `/bin/sleep <seconds>` under this
// test's startd (another test may run the same command); 0 when none runs.
char sleeperState(int seconds, pid_t startd) {
    const std::string want = std::string("/bin/sleep") + '\0' + std::to_string(seconds) + '\0';
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    char state = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        if (read_file(base + "/cmdline") != want) continue;
        bool ours = false;
        pid_t p = std::atoi(e->d_name);
        for (int hops = 0; p > 1 && hops < 8 && !ours; ++hops) {
            p = parent_of(p);
            ours = p == startd;
        }
        if (!ours) continue;
        const std::string stat = read_file(base + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
        break;
    }
    ::closedir(d);
    return state;
}

// One machine that runs one task at a time; "big" may preempt "small" by
// suspending as many as needed.
class Preemption : public road::RoadTest {
protected:
    Preemption() { log_wait_ = change_wait_ = 30; }

    void SetUp() override { REQUIRE_MUNGE(); }

    // `stanza_tail` follows localhost's fields; `network` is the victim's and
    // the preemptor's network line, empty for none.
    void configure(const std::string& stanza_tail = "", const std::string& network = "") {
        ASSERT_NO_FATAL_FAILURE(open_dir("preempt"));
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REJECT_DEFER = 60\n"
                  "PREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[big] = ENOUGH:small:suspend\n"
                  "default: type = machine\nsmall: type = class\nbig: type = class\n"
                  "localhost: type = machine\n    class = small(1) big(1)\n    max_starters = 1\n" +
                      stanza_tail));
        job("victim", "small", kVictimSeconds, "0:05:00", network);
        job("preemptor", "big", kPreemptorSeconds, "0:02:00", network);
    }

    void job(const std::string& name, const std::string& cls, int seconds, const std::string& limit,
             const std::string& network) {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX job_name = " << name << "\n#QX class = " << cls << "\n#QX executable = /bin/sleep\n#QX arguments = "
            << seconds << "\n#QX wall_clock_limit = " << limit << "\n"
            << (network.empty() ? "" : "#QX network = " + network + "\n") << "#QX queue\n";
    }

    void start_cluster() {
        start_negotiator();
        startd_ = start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost"));
    }

    std::string submit(const std::string& name) {
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        return job.empty() ? "" : job + ".0";
    }

    std::string adapters() { return command("qxstatus", {"-a"}).out; }
    bool shows(const std::string& text) {
        return eventually([&] { return adapters().find(text) != std::string::npos; }, 10);
    }

    static constexpr int kVictimSeconds = 17;
    static constexpr int kPreemptorSeconds = 3;
    pid_t startd_ = -1;

    // The victim runs on the only machine; the preemptor arrives, the
    // victim's task is stopped (state T), the preemptor goes out once the
    // schedd reports the preemption and runs to its end; then the victim
    // resumes and completes. The victim is suspended once, and its history
    // names the preemptor as a backfill (TD) preemption.
    // With `windows`, what qxstatus -a shows of sn0 while a step runs and
    // once both have ended.
    void preemptsRunsAndResumes(const std::string& taken = "", const std::string& free = "") {
        start_cluster();
        if (!free.empty()) {
            ASSERT_TRUE(shows(free)) << adapters();
        }
        const std::string victim = submit("victim");
        ASSERT_FALSE(victim.empty());
        ASSERT_TRUE(changed(victim, "Starting(cur)->Running(new)")) << log();
        ASSERT_TRUE(eventually([&] { return sleeperState(kVictimSeconds, startd_) != 0; }, 10));
        if (!taken.empty()) {
            EXPECT_TRUE(shows(taken)) << adapters();
        }
        const std::string preemptor = submit("preemptor");
        ASSERT_FALSE(preemptor.empty());
        ASSERT_TRUE(changed(victim, "->Preempted(new)")) << log();
        EXPECT_TRUE(eventually([&] { return sleeperState(kVictimSeconds, startd_) == 'T'; }, 10))
            << sleeperState(kVictimSeconds, startd_);
        ASSERT_TRUE(changed(preemptor, "Idle(cur)->Pending(new)")) << log();
        if (!taken.empty()) {
            EXPECT_TRUE(shows(taken)) << adapters();
        }
        const std::string history = qxq_listing({"-p", victim});
        EXPECT_NE(history.find(preemptor), std::string::npos) << history;
        EXPECT_NE(history.find(" TD"), std::string::npos) << history;
        EXPECT_EQ(history.find(" RN"), std::string::npos) << history;
        ASSERT_TRUE(changed(preemptor, "Running(cur)->Completed(new)")) << log();
        ASSERT_TRUE(changed(victim, "Preempted(cur)->Resume Pending(new)")) << log();
        EXPECT_TRUE(eventually([&] { char s = sleeperState(kVictimSeconds, startd_); return s == 'S' || s == 'R'; }, 10));
        if (!taken.empty()) {
            EXPECT_TRUE(shows(taken)) << adapters();
        }
        ASSERT_TRUE(changed(victim, "Running(cur)->Completed(new)", 60)) << log();
        if (!free.empty()) {
            EXPECT_TRUE(shows(free)) << adapters();
        }
        const std::string text = log();
        EXPECT_LT(road::state_change_at(text, victim, "->Preempted(new)"),
                  road::state_change_at(text, preemptor, "Idle(cur)->Pending(new)"))
            << "the start waited for the preemption";
        EXPECT_GT(road::state_change_at(text, victim, "Preempted(cur)->Resume Pending(new)"),
                  road::state_change_at(text, preemptor, "Running(cur)->Completed(new)"))
            << "the victim resumed after the preemptor ended";
        EXPECT_EQ(changes(text, victim, "->Preempt Pending(new)"), 1) << text;
        EXPECT_EQ(changes(text, victim, "->Resume Pending(new)"), 1) << text;
        const size_t unplaced = text.find("which the negotiator has not placed there");
        EXPECT_EQ(unplaced, std::string::npos)
            << "a suspended step is known on its machine: "
            << text.substr(text.rfind('\n', unplaced) + 1, text.find('\n', unplaced) - text.rfind('\n', unplaced));
    }

    // How many of the step's state changes in `log` contain `change`.
    static int changes(const std::string& log, const std::string& step, const std::string& change) {
        int n = 0;
        for (size_t p = road::state_change_at(log, step, change); p != std::string::npos;
             p = road::state_change_at(log, step, change, p + 1))
            ++n;
        return n;
    }
};

TEST_F(Preemption, APreemptingStepSuspendsTheVictimRunsAndTheVictimResumes) {
    configure();
    preemptsRunsAndResumes();
}

// The machine's one switch adapter has two windows, and each step takes
// both: the preemptor runs on the windows the suspended victim lends it,
// and the victim takes them again when it resumes.
TEST_F(Preemption, APreemptorRunsOnTheSuspendedVictimsWindows) {
    configure("    adapter_stanzas = eth0 sn0\n"
              "eth0: type = adapter\n    interface_address = 127.0.0.1\n"
              "sn0: type = adapter\n    network_type = switch\n    network_id = 42\n    window_count = 2\n",
              "MPI, sn_single, not_shared, us, instances=2");
    preemptsRunsAndResumes("sn0(switch,,READY,0/2 windows,network 42)", "sn0(switch,,READY,2/2 windows,network 42)");
}

}  // namespace
