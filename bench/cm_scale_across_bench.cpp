// The main cluster's dispatch cycle with 100 pending scale-across steps and two local clusters of 500 machines each.
//
// Starts a private credential service and three clusters from the build
// tree, each on its own loopback address in a temporary directory: the main
// cluster (one machine), two locals whose startd stands for 500 simulated
// machines each. Submits 100 scale-across steps that ask for more tasks
// than all locals together hold, so that every cycle synchronizes the
// locals, asks for their offers and searches a top dog for each step.
// Reported per cycle: the seconds the cycle waited on the locals (the
// negotiator's "SA: the dispatch cycle waited" line) and the whole cycle;
// then their medians over the cycles.
// Only the main cluster traces its negotiation.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/e2e/ClusterPrograms.h"
#include "BenchPrograms.h"

namespace {

constexpr int kLocalMachines = 500;
constexpr int kSteps = 100;
constexpr int kCycles = 9;

struct Member {
    const char* name;
    const char* address;
};
constexpr std::array<Member, 3> kMembers = {{{"hub", "127.0.0.2"}, {"east", "127.0.0.3"}, {"west", "127.0.0.4"}}};

using bench::build_dir;

class Clusters {
public:
    Clusters() {
        dir_ = road::make_test_dir("sa-bench");
        munged_ = std::make_unique<bench::PrivateMunged>(QX_SOURCE_DIR, dir_.empty() ? "" : dir_ + "/munge");
        passwd* pw = ::getpwuid(::geteuid());
        const std::string user = pw ? pw->pw_name : "root";
        road::ClusterPorts ports;
        road::ClusterLogs logs;
        for (size_t i = 0; i < kMembers.size(); ++i) {
            const Member& c = kMembers[i];
            const std::string d = dir_ + "/" + c.name;
            ::mkdir(d.c_str(), 0755);
            // The main's trace carries the figures; a local's would add thousands
            // of lines per step (one per machine placed), and the figure would be
            // the locals' log writing, not their answers.
            logs.negotiator = i == 0 ? "D_ALWAYS D_NEGOTIATE" : "D_ALWAYS";
            std::string cfg = road::cluster_head(d, user, ports, logs);
            cfg.replace(cfg.find("CENTRAL_MANAGER_LIST = localhost"), 32, std::string("CENTRAL_MANAGER_LIST = ") + c.address);
            cfg += std::string("BIND_ADDRESS = ") + c.address +
                   "\nLOCAL_CM_POLLING_INTERVAL = 1\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 60\nNEGOTIATOR_INTERVAL = 1\n"
                   "SCHEDULER_TYPE = BACKFILL\n";
            // The main cluster's initiators stand for the whole step; a local's
            // own machine runs nothing.
            cfg += std::string(c.address) + ": type = machine\n" + (i == 0 ? "    class = No_Class(2000)\n" : "");
            for (const Member& o : kMembers)
                if (o.address != c.address)
                    cfg += std::string(o.address) + ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
            std::string list;
            if (i > 0)
                for (int m = 0; m < kLocalMachines; ++m) {
                    char name[32];
                    std::snprintf(name, sizeof name, "%ssim%03d", c.name, m);
                    cfg += std::string(name) + ": type = machine\n    startd_host = " + c.address +
                           "\n    schedd_runs_here = false\n    class = No_Class(1)\n";
                    list += (m ? "," : "") + std::string(name);
                }
            for (const Member& o : kMembers) {
                cfg += std::string(o.name) + ": type = cluster\n    central_manager = " + o.address + "\n";
                cfg += std::string("    inbound_hosts = ") + o.address + "\n";
                if (&o == &kMembers[0]) cfg += "    main_scale_across_cluster = true\n";
                if (o.address == c.address) cfg += "    local = true\n";
                cfg += "    inbound_schedd_port = " + std::to_string(ports.schedd) +
                       "\n    allow_scale_across_jobs = " + (&o == &kMembers[0] ? "false" : "true") + "\n";
            }
            road::write_config(d, cfg);
            auto p = std::make_unique<road::ClusterPrograms>(d, munged_->socket());
            const std::string b = build_dir();
            p->start({b + "/cm/Quorx_negotiator", "-c", d}, "negotiator.out");
            std::vector<std::string> startd = {b + "/startd/Quorx_startd", "-f", "-c", d, "-n", c.address, "-u", "30"};
            if (!list.empty()) {
                startd.push_back("-M");
                startd.push_back(list);
            }
            p->start(startd, "startd.out");
            p->start({b + "/schedd/Quorx_schedd", "-f", "-c", d}, "schedd.out");
            programs_.push_back(std::move(p));
        }
        const std::string job = dir_ + "/hub/sa.cmd";
        std::ofstream(job) << "#QX cluster_option = scale_across\n#QX job_type = parallel\n#QX wall_clock_limit = 00:10:00\n"
                              "#QX executable = /bin/true\n#QX total_tasks = 1500\n#QX blocking = unlimited\n#QX queue\n";
    }
    ~Clusters() {
        programs_.clear();
        munged_.reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string log(int i) { return road::read_file(dir_ + "/" + kMembers[i].name + "/NegotiatorLog"); }
    // Both locals marked up, then a few seconds for their first reset.
    bool settled() {
        const bool up = road::eventually([&] {
            const std::string l = log(0);
            return l.find("Cluster east is marked UP.") != std::string::npos &&
                   l.find("Cluster west is marked UP.") != std::string::npos;
        }, 300);
        if (up) ::sleep(5);
        return up;
    }
    int submit(int n) {
        int ok = 0;
        for (int i = 0; i < n; ++i)
            ok += programs_[0]->run({build_dir() + "/commands/qxsubmit", dir_ + "/hub/sa.cmd"}, "submit.out") == 0;
        return ok;
    }

private:
    std::string dir_;
    std::unique_ptr<bench::PrivateMunged> munged_;
    std::vector<std::unique_ptr<road::ClusterPrograms>> programs_;
};

void BM_MainCycleWith100ScaleAcrossSteps(benchmark::State& state) {
    Clusters c;
    if (!c.settled()) {
        state.SkipWithError("the locals did not come up");
        return;
    }
    const std::string waited = "SA: the dispatch cycle waited ";
    const std::string took = "QX: Do_hard_dispatching_time = ";
    for (auto _ : state) {
        const int submitted = c.submit(kSteps);
        // The cycles that considered every step: the figures of the first kCycles of them.
        const std::string full = "steps_considered = " + std::to_string(submitted) + ",";
        std::vector<double> w, t;
        const auto measure = [&] {
            w.clear();
            t.clear();
            const std::string log = c.log(0);
            size_t p = 0;
            for (;;) {
                const size_t a = log.find(waited, p);
                if (a == std::string::npos) break;
                const size_t b = log.find(took, a);
                if (b == std::string::npos) break;
                const size_t e = log.find('\n', b);
                if (log.compare(log.find("steps_considered", b), full.size(), full) == 0 &&
                    log.find("steps_considered", b) < e) {
                    w.push_back(std::atof(log.c_str() + a + waited.size()));
                    t.push_back(std::atof(log.c_str() + b + took.size()));
                }
                p = b;
            }
            return static_cast<int>(w.size()) >= kCycles;
        };
        (void)road::eventually(measure, 1200);
        for (size_t i = 0; i < w.size() && i < static_cast<size_t>(kCycles); ++i)
            std::printf("cycle %zu: %d steps, waited on the locals %.3f s, whole cycle %.3f s, per step %.2f ms\n", i + 1,
                        submitted, w[i], t[i], 1000.0 * w[i] / std::max(submitted, 1));
        std::fflush(stdout);
        if (w.empty()) {
            state.SkipWithError("no whole cycle measured");
            return;
        }
        // The median: one cycle that met a busy moment of the host says
        // little about the exchange.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        };
        const double wait = median(w);
        std::printf("median of %zu cycles: waited on the locals %.3f s (%.2f ms a step), whole cycle %.3f s\n", w.size(),
                    wait, 1000.0 * wait / std::max(submitted, 1), median(t));
        std::fflush(stdout);
        state.counters["steps"] = submitted;
        state.counters["wait_per_cycle_s"] = wait;
        state.counters["wait_per_step_ms"] = 1000.0 * wait / std::max(submitted, 1);
    }
}
BENCHMARK(BM_MainCycleWith100ScaleAcrossSteps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
