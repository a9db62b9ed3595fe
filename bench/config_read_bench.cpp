// A command's configuration read (this host's machine only) against the whole read, at 100 to 10,000 machines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "config/ConfigBuilder.h"

namespace {

// The file of a one-host cluster whose startd stands for `machines` machines,
// written once per size and removed at exit.
class ClusterFile {
public:
    // The static object is built on the first call and destroyed at exit, which is when its files
    // go. A size already written is found in the map and not written again. The returned reference
    // stays valid as more sizes are added, because std::map does not move its elements.
    static const std::string& path(int machines) {
        static ClusterFile files;
        auto it = files.paths_.find(machines);
        if (it != files.paths_.end()) return it->second;
        return files.paths_[machines] = files.write(machines);
    }

    ~ClusterFile() {
        // The files go first, since rmdir removes nothing but an empty directory.
        for (const auto& e : paths_) std::remove(e.second.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }

private:
    std::string write(int machines) {
        // The first size written creates the directory and later sizes share it, told apart by the
        // machine count in the file name: 1000 gives cluster1000.cfg.
        if (dir_.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            // An unset and an empty TMPDIR both fall back to /tmp.
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-config-bench.XXXXXX";
            // mkdtemp overwrites the six X characters in place, so it needs this writable buffer,
            // which afterwards holds the real name.
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            dir_ = pattern;
        }
        std::string p = dir_ + "/cluster" + std::to_string(machines) + ".cfg";
        FILE* f = std::fopen(p.c_str(), "w");
        if (f == nullptr) std::abort();
        std::fprintf(f, "COMM = %s\nSPOOL = %s/spool\nCENTRAL_MANAGER_LIST = localhost\nSCHEDD_STREAM_PORT = 9605\n",
                     dir_.c_str(), dir_.c_str());
        std::fprintf(f, "mix: type = class\n    wall_clock_limit = 0:10:00\nlocal: type = class\n");
        std::fprintf(f, "localhost: type = machine\n    class = local(1)\n");
        for (int i = 0; i < machines; ++i)
            std::fprintf(f,
                         "node%05d: type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n"
                         "    class = mix(1)\n    resources = ConsumableCpus(4)\n",
                         i);
        // The fprintf results are not checked. Output still buffered is flushed here, so a full
        // disk can show up as a failing fclose.
        if (std::fclose(f) != 0) std::abort();
        return p;
    }

    std::string dir_;
    std::map<int, std::string> paths_;
};

void read_config(benchmark::State& state, BuildOptions::Machines scope) {
    // Called ahead of the loop, so writing the file is not part of the measured time.
    const std::string& path = ClusterFile::path(static_cast<int>(state.range(0)));
    std::vector<ConfigSource> sources{ConfigSource::file(string(path.c_str()))};
    BuildOptions options;
    options.machines = scope;
    for (auto _ : state) {
        ConfigStatus status;
        std::unique_ptr<ClusterConfig> cfg = ConfigBuilder::build(sources, options, status);
        if (!cfg) state.SkipWithError(status.text().c_str());
        benchmark::DoNotOptimize(cfg);
    }
}

// What every command reads before it does anything.
void BM_ThisHostsConfig(benchmark::State& state) { read_config(state, BuildOptions::Machines::Local); }
BENCHMARK(BM_ThisHostsConfig)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The read of a command that lists every configured machine, for comparison.
void BM_WholeConfig(benchmark::State& state) { read_config(state, BuildOptions::Machines::All); }
BENCHMARK(BM_WholeConfig)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
