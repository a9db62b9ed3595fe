// The schedd's check of a submission: the cluster's resource names at 100 to 10,000 machines, and one job's check.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>

#include "api/JobFile.h"
#include "api/SubmissionCheck.h"
#include "config/ConfigBuilder.h"
#include "job/step/Job.h"

namespace {

// Builds a configuration from text in memory and times two parts of the check against it. The text
// holds one stanza for each simulated machine, so the argument sets the size, and a null result is
// left to the callers to handle. BM_DefinedResources times the gathering of resource names;
// BM_JobRefusal gathers them once, parses one job once, and times only job_refusal on the two.
std::unique_ptr<ClusterConfig> cluster(int machines) {
    // Licence and the machines' ConsumableCpus are the two resources the job in BM_JobRefusal asks
    // for, so a name changed here must change there too.
    std::string text = "CENTRAL_MANAGER_LIST = localhost\nFLOATING_RESOURCES = Licence(4)\n"
                       "mix: type = class\nlocalhost: type = machine\n";
    for (int i = 0; i < machines; ++i)
        text += "node" + std::to_string(i) +
                ": type = machine\n    startd_host = localhost\n    class = mix(1)\n    resources = ConsumableCpus(4)\n";
    ConfigStatus status;
    return ConfigBuilder::build({ConfigSource::memory("cluster.cfg", text.c_str())}, BuildOptions(), status);
}

// What the schedd reads once per configuration.
void BM_DefinedResources(benchmark::State& state) {
    std::unique_ptr<ClusterConfig> cfg = cluster(static_cast<int>(state.range(0)));
    // Once skipped, the loop below runs no iteration, so the null pointer is not followed.
    if (!cfg) state.SkipWithError("no configuration");
    for (auto _ : state) benchmark::DoNotOptimize(submission::defined_resources(*cfg));
}
BENCHMARK(BM_DefinedResources)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What it does for each job: a step of two resources with requirements and preferences.
void BM_JobRefusal(benchmark::State& state) {
    std::unique_ptr<ClusterConfig> cfg = cluster(100);
    const std::set<std::string> defined = cfg ? submission::defined_resources(*cfg) : std::set<std::string>();
    JobFileOptions o;
    o.user = "alice";
    o.cwd = "/tmp";
    o.shell = "/bin/sh";
    JobFileResult r = parse_job_text("t.cmd",
                                     "#QX executable = /bin/true\n#QX requirements = (Memory >= 1024) && (Arch == \"x\")\n"
                                     "#QX preferences = Memory > 2048\n#QX resources = ConsumableCpus(1) Licence(1)\n"
                                     "#QX queue\n",
                                     o);
    // Also keeps the loop from reading r.job when the text did not parse.
    if (!r.ok()) state.SkipWithError("no job");
    for (auto _ : state) benchmark::DoNotOptimize(submission::job_refusal(*r.job, &defined));
}
BENCHMARK(BM_JobRefusal)->Unit(benchmark::kMicrosecond);

}  // namespace
