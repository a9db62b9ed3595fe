// Listing time of qxstatus for 10,000 simulated machines: records, sort, standard table with summary, -f and -l.
#include <benchmark/benchmark.h>

// The listings live in the command support library; without it linked in
// (and its include root with it) there is nothing to measure.
#if __has_include("support/MachineStatusDriver.h")

#include <memory>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/QxPrinter.h"
#include "api/QxQuery.h"
#include "job/machine/QxMachine.h"
#include "support/MachineStatusDriver.h"

namespace {

// 10,000 machines over a few architectures and states, all on the machine list.
class Fleet : public MachineStatusSource {
public:
    // Each attribute cycles with its own period, so the combinations vary. Machine 7 is a ppc64 in
    // state Busy with 3 running, 7 jobs in total and a load of 0.7.
    explicit Fleet(int count) {
        const char* arch[] = {"x86_64", "ppc64", "aarch64"};
        const char* state[] = {"Idle", "Running", "Busy", "Drain", "Down"};
        for (int i = 0; i < count; ++i) {
            auto m = std::make_unique<QxMachine>(string::format("sim%05d.lab.example.com", i).c_str());
            m->set_architecture(arch[i % 3]);
            m->set_opsys("Linux");
            m->set_startd_state(state[i % 5]);
            m->set_startd_running(i % 4);
            m->total_jobs = i % 17;
            // Dividing by 10.0 keeps the fraction: 37 becomes 3.7, where an integer division would
            // give 3.
            m->set_load_average((i % 100) / 10.0);
            m->startd_runs_here = 1;
            m->rset_support_type = 2;
            m->resources.append(new QxResource(string("ConsumableMemory"), 65536));
            // The name has to be read before the move on the next line, which leaves m null.
            cluster_.machine_list.push_back(m->name());
            machines_.push_back(std::move(m));
        }
        cluster_.negotiator_interval = 300;
        cluster_.scheduler = "BACKFILL";
    }
    int cluster(MachineStatusCluster& out, int* err) override {
        *err = 0;
        // Hands out a copy, so changes made by the caller do not carry over into the next
        // iteration.
        out = cluster_;
        return 1;
    }
    // Accepts any request and ignores it: every run gets the whole fleet.
    int set_request(int, char**, int) override { return 0; }
    QxMachine* first(int* count, int* err) override {
        *err = 0;
        *count = static_cast<int>(machines_.size());
        // Rewinds to the first machine, which lets one Fleet serve all iterations.
        cursor_ = 0;
        return next();
    }
    // The fleet keeps ownership of the returned machine. Past the end this returns null, and keeps
    // doing so until first() is called again.
    QxMachine* next() override { return cursor_ < machines_.size() ? machines_[cursor_++].get() : nullptr; }
    string cm_host_name() const override { return string("cm1"); }

private:
    std::vector<std::unique_ptr<QxMachine>> machines_;
    MachineStatusCluster cluster_;
    size_t cursor_ = 0;
};

// Builds a command line as main would receive it and runs the command's own option parser and
// listing on it. The fleet and the arguments are prepared once, outside the time.
void list(benchmark::State& state, std::vector<std::string> words) {
    MyName = "qxstatus";
    Fleet fleet(10000);
    QxPrinter* null = QxPrinter::toNull();
    Printer* saved = Printer::defPrinter();
    Printer::setDefPrinter(null);
    std::vector<std::string> args = {"qxstatus"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null is not counted in argc, which is why args.size() is passed below: for -l,
    // args has 2 entries and argv 3.
    argv.push_back(nullptr);
    for (auto _ : state) {
        // The command keeps its state in globals, which the previous iteration has used. The reset
        // comes before the central manager is set, so that it cannot undo that setting.
        reset_qxstatus_state();
        qxs.CentralManager = qxs.activeCM = "cm1";
        // A new object per iteration, so no option is carried over from the last parse.
        QxstatusOptions o;
        qxstatus_parse_options(static_cast<int>(args.size()), argv.data(), nullptr, o);
        benchmark::DoNotOptimize(qxstatus_run(o, fleet));
    }
    // The saved printer goes back in before the null printer is released, as it would otherwise
    // still be the default.
    Printer::setDefPrinter(saved);
    null->rel_ref();
    // Must match the size of the fleet, so that the rate is in machines per second.
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_StandardListing(benchmark::State& state) { list(state, {}); }
// Each field is a word of its own after -f, so with the program name the parser sees 7 arguments.
void BM_FieldListing(benchmark::State& state) { list(state, {"-f", "%n", "%sts", "%l", "%inq", "%X"}); }
void BM_LongListing(benchmark::State& state) { list(state, {"-l"}); }

}  // namespace

BENCHMARK(BM_StandardListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongListing)->Unit(benchmark::kMillisecond);

#else

namespace {
// Registered in place of the listings when their header is not found, so that a run shows the
// reason in its label instead of leaving them out silently.
void BM_QxstatusListingNeedsTheCommandSupportLibrary(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.SetLabel("link qx_cmdsupport to measure the qxstatus listings");
}
}  // namespace
BENCHMARK(BM_QxstatusListingNeedsTheCommandSupportLibrary);

#endif
