// Mixed Torrix steps through the real daemons on the simulated control
// system, which refuses a boot over a partition in use: every step runs
// once and ends, no partition overlaps another, each step's control-system
// job is on its own partition, and the machine stays busy while steps
// wait. QX_TORRIX_SOAK_STEPS sets the number of steps (200; the full soak
// is 2,000); the figures are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TorrixRoad.h"

#ifdef QX_TORRIXSIM
namespace {

using road::count;
using road::read_file;

// What the negotiator's log has said so far, read on from where it was.
class LogTally {
public:
    explicit LogTally(std::string path) : path_(std::move(path)) {}

    void read_on() {
        std::ifstream in(path_);
        in.seekg(static_cast<std::streamoff>(offset_));
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) break;   // a line still being written is read next time
            offset_ += line.size() + 1;
            take(line);
        }
    }

    std::map<std::string, int> booted, running, completed;   // by step
    std::map<std::string, int> cnodes;                       // by partition
    std::map<std::string, std::string> partition;            // by step
    int boot_failures = 0;

private:
    static std::string word_after(const std::string& line, const std::string& head) {
        const size_t at = line.find(head);
        if (at == std::string::npos) return "";
        const size_t from = at + head.size();
        return line.substr(from, line.find_first_of(" :\n", from) - from);
    }
    void take(const std::string& line) {
        if (line.find("could not be booted") != std::string::npos) ++boot_failures;
        const std::string step = word_after(line, "QX: Step ");
        if (!step.empty() && line.find("Starting(cur)->Running(new)") != std::string::npos) ++running[step];
        if (!step.empty() && line.find("Running(cur)->Completed(new)") != std::string::npos) ++completed[step];
        const size_t boot = line.find(" c-nodes) defined and booted for step ");
        if (boot == std::string::npos) return;
        const std::string id = word_after(line, "ZB: partition ");
        partition[line.substr(boot + 38)] = id;
        ++booted[line.substr(boot + 38)];
        const size_t n = line.rfind(", ", boot);
        cnodes[id] = std::atoi(line.c_str() + n + 2);
    }

    std::string path_;
    size_t offset_ = 0;
};

// One sample of the simulator's state: the c-nodes of the partitions in
// use, by the sizes the log gave them, and any two in use that share a
// base partition (or node card, both small) as the simulator counts it.
struct Sample {
    long used = 0;
    std::string overlap;
};

std::vector<std::string> words(const std::string& list) {
    std::vector<std::string> v;
    std::istringstream in(list);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

Sample sample(const std::string& state, const std::map<std::string, int>& cnodes) {
    struct Part {
        std::string id;
        bool small;
        std::vector<std::string> bps, cards;
    };
    std::vector<Part> busy;
    Sample s;
    std::istringstream in(state);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            f.push_back(line.substr(from, tab - from));
        f.push_back(line.substr(from));
        if (f.size() < 11 || f[0] != "partition" || f[2] == "0") continue;
        const auto n = cnodes.find(f[1]);
        if (n != cnodes.end()) s.used += n->second;
        Part p{f[1], f[4] == "1", words(f[9]), words(f[10])};
        for (const Part& q : busy)
            for (const std::string& bp : p.bps) {
                if (std::find(q.bps.begin(), q.bps.end(), bp) == q.bps.end()) continue;
                bool shared = !p.small || !q.small;
                for (const std::string& c : p.cards)
                    shared = shared || std::find(q.cards.begin(), q.cards.end(), c) != q.cards.end();
                if (shared && s.overlap.empty()) s.overlap = p.id + " and " + q.id + " on " + bp;
            }
        busy.push_back(std::move(p));
    }
    return s;
}

class TorrixSoak : public road::TorrixRoad {};

// Steps of 16 c-nodes to a quarter of a 2×2×4 machine (8,192 c-nodes), run
// times of 1 to 6 s, all queued at once in jobs of 20 steps.
TEST_F(TorrixSoak, MixedStepsRunOnceOnPartitionsThatNeverOverlap) {
    const char* env = std::getenv("QX_TORRIX_SOAK_STEPS");
    const int steps = env && std::atoi(env) > 0 ? std::atoi(env) : 200;
    constexpr int kStepsPerJob = 20;
    constexpr int kMachineCnodes = 8192;
    std::ofstream(sim_ + "/machine") << "size 2 2 4\nionodes 2\ncalllog off\n";
    // The placement traces of D_QUEUES would write gigabytes over 2,000 steps.
    ASSERT_NO_FATAL_FAILURE(start_cluster("NEGOTIATOR_DEBUG = D_ALWAYS\n", "localhost: type = machine\n" +
                                              road::simulated_machines(1, "    class = zb(600)\n")));
    ASSERT_TRUE(startd_known("sim1"));

    std::mt19937 rng(56);
    const int sizes[] = {16, 32, 64, 100, 128, 256, 512, 600, 1024, 1500, 2048};
    std::set<std::string> submitted;
    const auto start = std::chrono::steady_clock::now();
    for (int j = 0; j * kStepsPerJob < steps; ++j) {
        const std::string file = dir_ + "/soak" + std::to_string(j) + ".cmd";
        std::ofstream cmd(file);
        cmd << "#QX job_name = soak" << j << "\n#QX class = zb\n#QX job_type = torrix\n#QX executable = /bin/sleep\n";
        const int n = std::min(kStepsPerJob, steps - j * kStepsPerJob);
        for (int k = 0; k < n; ++k) {
            const int tenths = 10 + static_cast<int>(rng() % 51);
            cmd << "#QX zb_size = " << sizes[rng() % (sizeof sizes / sizeof sizes[0])] << "\n#QX arguments = "
                << tenths / 10 << "." << tenths % 10 << "\n#QX wall_clock_limit = " << tenths / 10 + 4
                << "\n#QX queue\n";
        }
        cmd.close();
        const std::string job = qxsubmit(file);
        ASSERT_FALSE(job.empty());
        for (int k = 0; k < n; ++k) submitted.insert(job + "." + std::to_string(k));
    }

    LogTally tally(dir_ + "/NegotiatorLog");
    long long use = 0;
    int samples = 0;
    std::string overlap;
    const auto deadline = start + std::chrono::seconds(120 + steps);
    while (static_cast<int>(tally.completed.size()) < steps && std::chrono::steady_clock::now() < deadline) {
        const std::string now = state();
        tally.read_on();
        const Sample s = sample(now, tally.cnodes);
        if (overlap.empty()) overlap = s.overlap;
        // Queued while some step has not started yet.
        if (static_cast<int>(tally.booted.size()) < steps) {
            use += s.used;
            ++samples;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tally.read_on();

    EXPECT_EQ(overlap, "") << "partitions in use overlap";
    EXPECT_EQ(tally.boot_failures, 0) << "boots failed";
    const std::string sim_said = read_file(dir_ + "/negotiator.out");
    EXPECT_EQ(count(sim_said, "refused to boot"), 0) << sim_said;
    int missing = 0, twice = 0;
    for (const std::string& step : submitted) {
        const bool once = tally.completed[step] == 1 && tally.running[step] == 1 && tally.booted[step] == 1;
        if (tally.completed[step] == 0) ++missing;
        else if (!once) ++twice;
        if (!once && missing + twice <= 5)
            ADD_FAILURE() << step << ": booted " << tally.booted[step] << ", running " << tally.running[step]
                          << ", completed " << tally.completed[step];
    }
    EXPECT_EQ(missing, 0) << "steps that did not complete";
    EXPECT_EQ(twice, 0) << "steps booted, run or completed more than once";
    EXPECT_EQ(tally.completed.size(), submitted.size()) << "completions of steps never submitted";
    const std::string startd = read_file(dir_ + "/StartdLog");
    for (const std::string& step : submitted) {
        const int ends = count(startd, "Step " + step + " ended on ");
        if (ends != 1) {
            ADD_FAILURE() << step << " ended " << ends << " times at the startd";
            break;
        }
    }

    // The startd's record of each step's job in the control system: on the
    // partition booted for that step and no other, possibly late while it boots.
    int own = 0, elsewhere = 0;
    const std::string head = "Torrix job ";
    for (size_t at = startd.find(head); at != std::string::npos; at = startd.find(head, at + 1)) {
        const size_t eol = startd.find('\n', at);
        std::istringstream line(startd.substr(at + head.size(), eol - at - head.size()));
        std::string step, word, runs, part;
        if (!(line >> step >> word >> word >> runs >> word >> word >> part) || runs != "runs") continue;
        if (part == tally.partition[step]) {
            ++own;
        } else if (++elsewhere <= 5) {
            ADD_FAILURE() << step << "'s job runs on " << part << ", its partition is " << tally.partition[step];
        }
    }
    const int late = count(startd, "not registered yet");
    EXPECT_EQ(elsewhere, 0) << "jobs on another step's partition";
    EXPECT_EQ(own, steps) << "steps whose job was on their partition";
    EXPECT_EQ(count(startd, "its start names no partition"), 0);
    const double cnode_use =
        samples ? 100.0 * static_cast<double>(use) / (static_cast<double>(samples) * kMachineCnodes) : 0;
    std::printf("Torrix soak: %d steps, %zu completed in %.0f s; c-node use while steps were queued %.1f %% "
                "(%d samples); boot failures %d; control-system jobs on their own step's partition %d, late %d, "
                "on another step's partition %d\n",
                steps, tally.completed.size(), seconds, cnode_use, samples, tally.boot_failures, own, late, elsewhere);
}

}  // namespace
#endif
