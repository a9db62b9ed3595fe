// Encode and decode rates of jobs of three steps (nodes, tasks, limits, adapter requests).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "job/step/Job.h"
#include "job/model/ModelFactory.h"
#include "job/step/Step.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

// Used both to build the stream and to count the records read back, so the two loops agree.
constexpr int kJobs = 10000;

Vector<string> texts(std::initializer_list<const char*> l) {
    Vector<string> v(0, 5);
    for (const char* s : l) v.insert(string(s));
    return v;
}

// Builds one step with two nodes, each with one task of two resource requests, and one adapter
// request. A job of three steps thus carries 6 nodes, 6 tasks and 12 resource requests.
Step* make_step(const string& job_id, int number) {
    Step* s = Step::allocate();
    // The step id extends the job id: job sched.example.7 and number 2 give sched.example.7.2.
    s->id = job_id + string::format(".%d", number);
    s->name = string::format("step%d", number);
    s->number = number;
    s->state = Step::IDLE;
    // Step 0 has no dependency and the later ones wait on it, so both an empty and a filled string
    // are encoded.
    s->dependency = number ? "step0 == 0" : "";
    s->machine_names = texts({"node001.example", "node002.example"});
    s->setMessages("waiting for resources");
    StepVars* v = s->stepVars();
    v->account = "physics";
    v->job_class = "large";
    v->group = "hpc";
    v->initial_dir = "/home/alice/run42";
    v->output_file = "run.out";
    v->error_file = "run.err";
    v->wall_clock_limit.hard = v->wall_clock_limit_submitted.hard = 7200;
    v->cpu_limit.hard = 3600;
    v->core_limit.soft = 0;
    for (int n = 0; n < 2; ++n) {
        auto* node = new Node;
        node->min_instances = node->max_instances = 2;
        node->requirements = "(Arch == \"x86_64\") && (Memory >= 4096)";
        auto* t = new Task;
        t->parallel_type = Task::PARALLEL;
        t->num_tasks = 8;
        t->task_vars.executable = "/home/alice/bin/solver";
        t->task_vars.exec_args = "-n 16 input.dat";
        t->resource_reqs.append(new QxResourceReq("ConsumableCpus", 1));
        t->resource_reqs.append(new QxResourceReq("ConsumableMemory", 2048));
        node->tasks.append(t);
        s->nodes.append(node);
    }
    auto* a = new AdapterReq;
    a->name = "sn_all";
    a->comm = "MPI";
    a->subsystem = AdapterReq::US;
    s->adapter_reqs.append(a);
    return s;
}

Job* make_job(int i) {
    Job* j = Job::allocate();
    j->id = string::format("sched.example.%d", i);
    j->number = i;
    j->name = "solver run";
    j->schedd_host = "sched.example";
    j->submit_host = "login1.example";
    j->queue_date = 1700000000 + i;
    j->credential = new Credential;
    j->credential->uname = "alice";
    j->credential->gname = "hpc";
    // Set by hand, and must match the number of steps added in the loop below.
    j->stepList()->step_count = 3;
    // The step ids are derived from j->id, so the id has to be assigned before this point.
    for (int n = 0; n < 3; ++n) j->addStep(make_step(j->id, n));
    return j;
}

// The jobs once, and their records as one byte stream.
struct Data {
    std::vector<Job*> jobs;
    // The input of BM_DecodeJobs, and the source of the bytes/job figure.
    std::vector<uint8_t> bytes;
    Data() {
        // Done here so that any benchmark calling data() has the allocators registered before it
        // decodes.
        register_model_allocators();
        MemoryFileDesc fd;
        QxStream s(&fd);
        s.encode();
        for (int i = 0; i < kJobs; ++i) {
            jobs.push_back(make_job(i));
            jobs.back()->get_ref("bench");
            // endofrecord runs only if the encode succeeded. A failure aborts, as the decode
            // benchmark would have no usable input.
            if (!Element::route_encode(s, jobs.back()) || !s.endofrecord(TRUE)) std::abort();
        }
        bytes = fd.output();
    }
};

// The first caller pays for building and encoding all the jobs. Both benchmarks call this ahead of
// their loop, so that cost is not timed.
Data& data() {
    static Data d;
    return d;
}

void BM_EncodeJobs(benchmark::State& state) {
    Data& d = data();
    MemoryFileDesc fd;
    // One stream serves all iterations here, whereas decoding makes a new one each time for its
    // new input.
    QxStream s(&fd, 65536, 65536);
    s.encode();
    for (auto _ : state) {
        for (Job* j : d.jobs) {
            if (!Element::route_encode(s, j) || !s.endofrecord(TRUE)) state.SkipWithError("encode failed");
        }
        benchmark::DoNotOptimize(fd.output().data());
        // Empties the output after each pass. Otherwise it would grow by the size of all 10,000
        // jobs per iteration.
        fd.clear_output();
    }
    state.counters["jobs/s"] = benchmark::Counter(double(kJobs) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    // Taken from the stream built in Data, record ends included: 12,000,000 bytes would show as
    // 1200.
    state.counters["bytes/job"] = double(d.bytes.size()) / kJobs;
}
BENCHMARK(BM_EncodeJobs)->Unit(benchmark::kMillisecond);

void BM_DecodeJobs(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();   // the copy of the input is no part of decoding
        MemoryFileDesc fd(d.bytes);
        state.ResumeTiming();
        // Declared after fd, so it is destroyed before the descriptor it points to.
        QxStream s(&fd, 65536, 65536);
        s.decode();
        for (int i = 0; i < kJobs; ++i) {
            // Starts as null for each record, so a decode that reports success without yielding an
            // object is caught too.
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) {
                state.SkipWithError("decode failed");
                break;
            }
            // Freeing the object happens with the timer running, so the decode rate includes it.
            // skiprecord then finishes this record before the next decode, matching the
            // endofrecord after each job on the writing side.
            Element::dispose(e);
            (void)s.skiprecord();
        }
    }
    state.counters["jobs/s"] = benchmark::Counter(double(kJobs) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeJobs)->Unit(benchmark::kMillisecond);

}  // namespace
