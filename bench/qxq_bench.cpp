// Listing time of qxq for 10,000 jobs: snapshot records, sorting and the standard, long and raw listings.
#include <benchmark/benchmark.h>

// The listings live in the command support library; without it linked in
// (and its include root with it) there is nothing to measure.
#if __has_include("support/QxqDisplay.h")

#include <vector>

#include "api/QxPrinter.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "support/QxqDisplay.h"
#include "support/QxqFields.h"
#include "support/QxqQuery.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"

namespace {

// 10,000 jobs of one step each, in a spread of states, priorities and hosts.
class Queue {
public:
    // All values follow from i, so each run lists the same queue. Job 70, for example, gets the id
    // node6.lab.example.com.71.
    explicit Queue(int count) {
        for (int i = 0; i < count; ++i) {
            Job* j = Job::allocate();
            j->get_ref("bench");
            j->number = i + 1;
            j->id = string::format("node%d.lab.example.com.%d", i % 64, i + 1);
            j->name = j->id;
            j->queue_date = 1772721000 + i;
            j->credential = new Credential;
            j->credential->uname = string::format("user%d", i % 50);
            Step* s = Step::allocate();
            // Held while the step is filled in and given up after addStep, from when the job keeps
            // the step.
            s->get_ref("bench");
            s->id = j->id + ".0";
            // The test for 7 comes first, so multiples of 35 are running. Of 10,000 jobs, 1429 are
            // running, 1714 completed and 6857 idle.
            s->state = (i % 7 == 0) ? Step::RUNNING : (i % 5 == 0) ? Step::COMPLETED : Step::IDLE;
            // Each value is shared by 100 of the 10,000 jobs, so a sort on it meets many ties.
            s->queue_sysprio = i % 100;
            // Reads the state set above, so it must come after it. Steps in other states have no
            // machine.
            if (s->state == Step::RUNNING) s->machine_names.insert(string::format("node%d.lab", i % 128));
            s->stepVars()->job_class = (i % 3) ? "small" : "big";
            j->addStep(s);
            s->rel_ref("bench");
            jobs.push_back(j);
        }
    }
    ~Queue() {
        // Gives back the reference the constructor took on each job.
        for (Job* j : jobs) j->rel_ref("bench");
    }
    std::vector<Job*> jobs;
};

// The queue is built once, outside the time; each iteration then covers a whole command's work,
// from display records to printed lines. The codes come by value because DisplayJobInfo is handed
// a pointer to modifiable ints.
void list(benchmark::State& state, int listing, std::vector<int> codes) {
    Queue q(10000);
    QxPrinter* sink = QxPrinter::toNull();
    Printer* previous = Printer::defPrinter();
    // The listings print through the default printer, so this swap discards their output while the
    // formatting is still done.
    Printer::setDefPrinter(sink);
    for (auto _ : state) {
        qxq::init_default_disp_recs();
        // A new query per iteration over the same jobs, so each listing starts from the first job.
        QxqRecordedQuery query(q.jobs);
        int count = 0, err = 0;
        Job* first = query.getObjs(2, "cm", &count, &err);
        DisplayJobInfo(&query, first, count, codes.data(), static_cast<int>(codes.size()), listing, 1);
        qxq_clear_status_lines();
    }
    // Restored before the sink is released, so the default printer never refers to a released
    // object.
    Printer::setDefPrinter(previous);
    sink->rel_ref();
    // Must match the count given to Queue.
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_StandardListing(benchmark::State& state) { list(state, 2, {}); }
void BM_LongListing(benchmark::State& state) { list(state, 1, {}); }
void BM_RawListing(benchmark::State& state) {
    // The field names are turned into codes before list is entered, so the lookup is not timed.
    list(state, 8, {qxq_field_code("jn"), qxq_field_code("st"), qxq_field_code("p"), qxq_field_code("h")});
}

}  // namespace

BENCHMARK(BM_StandardListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListing)->Unit(benchmark::kMillisecond);

#else

namespace {
// Stands in when the header is not found. It times nothing of interest, but its label shows in the
// results why the listings are absent.
void BM_QxqListingNeedsTheCommandSupportLibrary(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.SetLabel("link qx_cmdsupport to measure the qxq listings");
}
}  // namespace
BENCHMARK(BM_QxqListingNeedsTheCommandSupportLibrary);

#endif
