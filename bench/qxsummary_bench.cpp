// qxsummary over a history of 1,000,000 steps (250,000 jobs of 4 steps, 200 users, 8 classes): reading, checking and the report.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/CommandGlobals.h"
#include "api/HistoryRecord.h"
#include "api/QxSummary.h"

namespace {

// Times the history reader alone and together with SummaryCollector, over one generated file.
// history() writes the file on its first call and hands the same path to each benchmark, before
// its timed loop. An iteration sends the whole file through read_history_file; the callback adds
// the records to a new collector, and render turns them into report text. BM_HistoryRead drops the
// records in its callback, so its time set against the others shows what collecting and rendering
// cost.
constexpr int kSteps = 1000000;

// The history, written once per run into /tmp and removed at exit.
const std::string& history() {
    // Never destroyed: the removal at exit still reads it.
    static const std::string* const path = new std::string([] {
        // A writable array, because mkstemp puts the real name in place of the X's; the same array
        // then gives the path returned below.
        char tmpl[] = "/tmp/qx-summary-bench-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        FILE* f = ::fdopen(fd, "w");
        HistoryRecord r;
        r.submit_host = "sched.lab.example";
        r.group = "No_Group";
        r.state = "Completed";
        for (int i = 0; i < kSteps; ++i) {
            // Four steps in a row share a job: i = 7 gives job 1 and step 3.
            const int job = i / 4;
            r.job_id = "sched.lab.example." + std::to_string(job);
            r.step_id = r.job_id + "." + std::to_string(i % 4);
            r.job_name = "job" + std::to_string(job % 1000);
            r.step_name = "step" + std::to_string(i % 4);
            r.owner = "user" + std::to_string(job % 200);
            r.unix_group = "grp" + std::to_string(job % 20);
            r.job_class = "class" + std::to_string(job % 8);
            r.account = "acct" + std::to_string(job % 50);
            r.queue_date = 1700000000 + job * 3;
            // The wait runs from 60 to 359 seconds and the run from 30 to 3,629, so the times of a
            // step are in order.
            r.dispatch_time = r.start_time = r.queue_date + 60 + i % 300;
            r.end_time = r.start_time + 30 + i % 3600;
            r.user_cpu_us = 1000000LL * (i % 500) + 12345;
            r.system_cpu_us = 250000LL * (i % 7);
            // The exit code sits in the second byte of a wait status: i = 0, 11, 22 and so on get
            // 256, which is exit code 1, and the rest get 0.
            r.wait_status = (i % 11 == 0 ? 1 : 0) << 8;
            r.machines = "node" + std::to_string(i % 400) + ".lab.example";
            const std::string line = r.encode();
            std::fwrite(line.data(), 1, line.size(), f);
        }
        std::fclose(f);
        return std::string(tmpl);
    }());
    // The static makes the registration happen once however often history() is called. The comma
    // expression only gives it a value to hold.
    static const bool removed_at_exit = (std::atexit([] { ::unlink(history().c_str()); }), true);
    (void)removed_at_exit;
    return *path;
}

// The command's default: the resource report over user, group, class and account.
void BM_QxsummaryDefault(benchmark::State& state) {
    MyName = "qxsummary";
    const std::string& file = history();
    for (auto _ : state) {
        // A new collector each time, or the second iteration would add to the sums of the first.
        SummaryCollector c;
        c.set_sections(15);
        HistoryReadStats stats;
        std::string error;
        (void)read_history_file(file, [&](const HistoryRecord& r) { return c.add(r), true; }, nullptr, stats, error);
        std::string out = c.render(summary::kResource, 15);
        benchmark::DoNotOptimize(out);
        state.counters["steps"] = double(stats.records);
    }
}
BENCHMARK(BM_QxsummaryDefault)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every report over every section.
void BM_QxsummaryAll(benchmark::State& state) {
    const std::string& file = history();
    for (auto _ : state) {
        SummaryCollector c;
        HistoryReadStats stats;
        std::string error;
        (void)read_history_file(file, [&](const HistoryRecord& r) { return c.add(r), true; }, nullptr, stats, error);
        std::string out = c.render(31, 2047);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_QxsummaryAll)->Unit(benchmark::kMillisecond)->Iterations(2);

// Reading and checking alone.
void BM_HistoryRead(benchmark::State& state) {
    const std::string& file = history();
    for (auto _ : state) {
        HistoryReadStats stats;
        std::string error;
        (void)read_history_file(file, [](const HistoryRecord&) { return true; }, nullptr, stats, error);
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
