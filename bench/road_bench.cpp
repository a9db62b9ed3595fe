// The whole road under load: one startd standing for 1,000 simulated machines runs 5,000 one-second steps.
//
// Starts a private credential service, the negotiator, a schedd and the
// startd from the build tree in a temporary directory, submits 50 jobs of
// 100 steps with qxsubmit and waits until the negotiator has logged every
// step Completed. Reported: steps per second from the first submission to
// the last completion (submit, dispatch, start, reports, completion).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/ClusterPrograms.h"
#include "BenchPrograms.h"

namespace {

// Cluster's constructor writes the configurations and the job file, then starts the programs one
// by one, each wait looking for a socket or for log lines. The benchmark body calls submit() for
// each job and polls completed(), which counts lines in the negotiator's log, so that log is the
// one source of progress. The cluster is built before the timed loop, so its start-up is not part
// of the result. The programs, the credential service and the directory are given up in that order
// at the end.
constexpr int kMachines = 1000;
// Times kStepsPerJob this gives the 5,000 steps in the benchmark's name; change one and the name
// must follow.
constexpr int kJobs = 50;
constexpr int kStepsPerJob = 100;
// Counted from the first submission, so the time spent submitting uses up part of it.
constexpr int kTimeoutSeconds = 900;

using bench::build_dir;

std::string source_dir() { return QX_SOURCE_DIR; }

// Drops the outcome, so the caller goes on whether or not the condition came true.
void wait_for(const std::function<bool()>& done, int seconds) { (void)road::eventually(done, seconds); }

// Counts matching lines, not matches: a line holding the text twice counts once. A file that does
// not exist yet gives 0, so a log can be polled before its program has made it.
size_t count_in_file(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

class Cluster {
public:
    Cluster() {
        dir_ = road::make_test_dir("road-bench");
        // Without a test directory the path stays empty; adding the suffix regardless would name
        // /munge at the root of the file system.
        munged_ = std::make_unique<bench::PrivateMunged>(source_dir(), dir_.empty() ? "" : dir_ + "/munge");
        passwd* pw = ::getpwuid(::geteuid());
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // program reads it.
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << (pw ? pw->pw_name : "root")
                                           << "\nQuorxConfig = cluster.cfg\n";
        std::ostringstream common;
        common << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "NEGOTIATOR_STREAM_PORT = " << road::free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << road::free_port()
            << "\nSCHEDD_STREAM_PORT = " << road::free_port() << "\nSTARTD_STREAM_PORT = " << road::free_port() << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSTARTD_LOG = " << dir_ << "/StartdLog\n"
            << "NEGOTIATOR_INTERVAL = 1\ndefault: type = machine\n    class = small(4)\nsmall: type = class\n"
            << "localhost: type = machine\n    startd_runs_here = false\n";
        // The schedd and qxsubmit need no stanza of the simulated machines: a
        // configuration without them spares their start the name lookups.
        std::ofstream(dir_ + "/Submit.cfg") << "QuorxUserid = " << (pw ? pw->pw_name : "root")
                                            << "\nQuorxConfig = submit.cfg\n";
        std::ofstream(dir_ + "/submit.cfg") << common.str();
        std::ofstream cfg(dir_ + "/cluster.cfg");
        cfg << common.str();
        std::string list;
        for (int i = 0; i < kMachines; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "sim%04d", i);
            cfg << name << ": type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n"
                << "    resources = ConsumableCpus(4) ConsumableMemory(4 gb)\n";
            // Builds sim0000,sim0001,... with no leading comma, for the startd's -M option. The
            // names must match the stanzas written just above.
            list += (i ? "," : "") + std::string(name);
        }
        // Closed by hand because cfg lives until the constructor ends; otherwise the last stanzas
        // could still sit in its buffer when the negotiator reads the file.
        cfg.close();
        std::ofstream job(dir_ + "/steps.cmd");
        job << "#QX class = small\n#QX wall_clock_limit = 0:05:00\n#QX executable = /bin/sleep\n#QX arguments = 1\n";
        // One queue line makes one step, so the file describes a job of 100.
        for (int i = 0; i < kStepsPerJob; ++i) job << "#QX queue\n";
        job.close();
        const std::string b = build_dir();
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, munged_->socket());
        // The negotiator resolves every machine name at start: up first, then
        // the startd's machines, then the schedd, so that no report is lost.
        programs_->start({b + "/cm/Quorx_negotiator", "-c", dir_}, "programs.out");
        wait_for([&] { return ::access((dir_ + "/negotiator_unix_stream_socket").c_str(), F_OK) == 0; }, 600);
        programs_->start({b + "/startd/Quorx_startd", "-f", "-c", dir_, "-M", list, "-u", "30"}, "programs.out");
        // Goes by the number of log lines, not by distinct machine names.
        wait_for([&] { return count_in_file(dir_ + "/NegotiatorLog", "Marking startd available") >= kMachines; }, 300);
        programs_->start({b + "/schedd/Quorx_schedd", "-f", "-c", dir_}, "programs.out", "Submit.cfg");
        wait_for([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 60);
    }
    // The order matters: the programs were given the credential service's socket and keep their
    // logs in the directory, so both must outlast them. An empty dir_ means there is nothing to
    // remove.
    ~Cluster() {
        programs_.reset();
        munged_.reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    bool submit() {
        if (programs_->run({build_dir() + "/commands/qxsubmit", "steps.cmd"}, "submit.out", "Submit.cfg") == 0)
            return true;
        std::fprintf(stderr, "qxsubmit: %s\n", road::read_file(dir_ + "/submit.out").c_str());
        return false;
    }
    // Reads the whole log again on each call and counts since the cluster began, not since the
    // last call.
    size_t completed() { return count_in_file(dir_ + "/NegotiatorLog", "->Completed(new)"); }

private:
    std::string dir_;
    std::unique_ptr<bench::PrivateMunged> munged_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

void BM_Road5000OneSecondSteps(benchmark::State& state) {
    Cluster c;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int submitted = 0;
        // Only accepted jobs raise the target: with 49 of 50 accepted the wait is for 4,900 steps,
        // not for 5,000 that could never come.
        for (int j = 0; j < kJobs; ++j) submitted += c.submit() ? kStepsPerJob : 0;
        const size_t want = static_cast<size_t>(submitted);
        while (c.completed() < want &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(kTimeoutSeconds))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Taken before the final count, so that last reading of the log is not timed. The end is
        // known only to within one poll, 200 ms plus a reading of the log.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const size_t done = c.completed();
        state.counters["steps_submitted"] = static_cast<double>(submitted);
        state.counters["steps_completed"] = static_cast<double>(done);
        state.counters["steps_per_second"] = secs > 0 ? static_cast<double>(done) / secs : 0;
        if (done < want) state.SkipWithError("not every step completed in time");
    }
}
// One iteration only: completed() counts from the start of the log, so a second would find the
// first one's 5,000 completions and stop waiting at once. Real time, because the work is done in
// other processes, whose CPU time this one does not see.
BENCHMARK(BM_Road5000OneSecondSteps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
