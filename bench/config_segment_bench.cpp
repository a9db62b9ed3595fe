// Command start-up with the configuration segment against the files, at 100 to 10,000 machines.
//
// BM_ThisHostsRead: a command's configuration read in the process (what
// every command does first), from the files or from the segment.
// BM_ListedRead: the read of a command that lists every machine (qxstatus):
// this host's stanzas and the list of every machine.
// BM_WholeRead: every machine stanza (a daemon's read), for comparison.
// BM_CommandStartup: the real qxsubmit, qxq and qxstatus run to their end
// against a cluster whose daemons are down (the configuration read, the
// option and file checks, a refused connection), from the files or from
// the segment the real configurator built.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchPrograms.h"
#include "config/ConfigStore.h"
#include "config/QxShmConfig.h"
#include "config/ShmSegment.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "nobody";
}

// One cluster directory per size; with_segment clusters get their segment
// from the real configurator. Everything goes at exit.
class Clusters {
public:
    static const std::string& master(int machines, bool with_segment) {
        static Clusters all;
        const int k = machines * 2 + (with_segment ? 1 : 0);
        auto it = all.masters_.find(k);
        if (it != all.masters_.end()) return it->second;
        return all.masters_[k] = all.make(machines, with_segment);
    }
    ~Clusters() {
        for (key_t key : keys_) {
            int id = shmget(key, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            ShmKeyLock::remove(key);
        }
        for (const std::string& d : dirs_) std::system(("rm -rf '" + d + "'").c_str());
    }

private:
    std::string make(int machines, bool with_segment) {
        char pattern[] = "/tmp/qx-segment-bench.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        std::string dir = pattern;
        dirs_.push_back(dir);
        const key_t key = ShmSegment::generate_key(dir.c_str(), 9);
        keys_.push_back(key);
        std::ofstream(dir + "/Quorx.cfg") << "QuorxUserid = " << me() << "\nQuorxConfigShmKey = " << key
                                          << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream f(dir + "/cluster.cfg");
        // Ports nothing listens on: the commands give up at once.
        f << "COMM = " << dir << "\nSPOOL = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\n"
          << "NEGOTIATOR_STREAM_PORT = 1\nSCHEDD_STREAM_PORT = 1\nSTARTD_STREAM_PORT = 1\nMASTER_STREAM_PORT = 1\n"
          << "mix: type = class\n wall_clock_limit = 0:10:00\nlocal: type = class\n"
          << "localhost: type = machine\n class = local(1)\n schedd_runs_here = true\n";
        for (int i = 0; i < machines; ++i)
            f << "node" << i << ": type = machine\n schedd_runs_here = false\n startd_host = localhost\n"
              << " class = mix(1)\n resources = ConsumableCpus(4)\n";
        f.close();
        std::ofstream(dir + "/job.cmd") << "#QX class = mix\n#QX wall_clock_limit = 0:05:00\n#QX executable = /bin/true\n"
                                          << "#QX queue\n";
        if (with_segment) {
            const std::string cmd = "QUORX_CONFIG=" + dir + "/Quorx.cfg " + bench::build_dir() +
                                    "/configurator/Quorx_configurator";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
        return dir + "/Quorx.cfg";
    }

    std::map<int, std::string> masters_;
    std::vector<std::string> dirs_;
    std::vector<key_t> keys_;
};

void read_config(benchmark::State& state, BuildOptions::Machines scope, bool machine_list = false) {
    const std::string& master = Clusters::master(static_cast<int>(state.range(0)), state.range(1) != 0);
    BuildOptions lean;
    lean.machines = scope;
    lean.machine_list = machine_list;
    for (auto _ : state) {
        ConfigStore store;
        ConfigStatus st = store.load_master(master.c_str(), lean);
        if (!st.ok()) state.SkipWithError(st.text().c_str());
        benchmark::DoNotOptimize(store.current());
    }
    state.SetLabel(state.range(1) ? "segment" : "file");
}

void BM_ThisHostsRead(benchmark::State& state) { read_config(state, BuildOptions::Machines::Local); }
BENCHMARK(BM_ThisHostsRead)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_ListedRead(benchmark::State& state) { read_config(state, BuildOptions::Machines::Local, true); }
BENCHMARK(BM_ListedRead)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_WholeRead(benchmark::State& state) { read_config(state, BuildOptions::Machines::All); }
BENCHMARK(BM_WholeRead)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// A credential service of the benchmark's own, so qxsubmit gets as far as
// its submission; stopped at exit.
const std::string& munge_socket() {
    static std::string dir = [] {
        char pattern[] = "/tmp/qx-segment-bench-munge.XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "");
    }();
    static bench::PrivateMunged munged(QX_SOURCE_DIR, dir);
    static const std::string socket = munged.up() ? munged.socket() : std::string();
    return socket;
}

// Runs the command once to its end; its output goes nowhere.
void run_command(const std::string& program, const std::vector<std::string>& args, const std::string& master) {
    const std::string& socket = munge_socket();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QUORX_CONFIG", master.c_str(), 1);
        if (!socket.empty()) setenv("QUORX_MUNGE_SOCKET", socket.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
}

void BM_CommandStartup(benchmark::State& state) {
    static const char* const kCommands[] = {"qxsubmit", "qxq", "qxstatus"};
    const char* name = kCommands[state.range(2)];
    const std::string& master = Clusters::master(static_cast<int>(state.range(0)), state.range(1) != 0);
    const std::string dir = master.substr(0, master.rfind('/'));
    const std::string program = bench::build_dir() + "/commands/" + name;
    std::vector<std::string> args;
    if (state.range(2) == 0) args.push_back(dir + "/job.cmd");
    for (auto _ : state) run_command(program, args, master);
    state.SetLabel(std::string(name) + (state.range(1) ? " segment" : " file"));
}
BENCHMARK(BM_CommandStartup)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
