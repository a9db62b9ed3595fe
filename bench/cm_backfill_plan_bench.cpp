// The backfill plan over 1,000 machines and 1,000 running steps: preparing the spaces and placing the top dogs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "bench/SyntheticCluster.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "job/model/BitVector.h"
#include "log/Printer.h"

namespace {

using bench_cluster::Cluster;
using bench_cluster::machine_name;

// The first machines that run nothing in any space of the step's run.
class FreeMachines : public PlacementProbe {
public:
    // Gives the step a single machine, the first in list order that passes, or null when none
    // does. The count argument is ignored.
    Accumulator* schedule_step(cmStep* step, int) override {
        ScopedSpaceRange keep;
        // The range reaches from the current space to the last one the step would interfere with,
        // so a machine idle now but taken later in the step's run is passed over.
        keep.set(keep.savedCurrent(), plan->computeLastInterferingVirtualSpace(step));
        const VirtualSpaces& vs = virtual_spaces();
        for (cmMachine* m : machines) {
            if (m->steps_running.getVirtual(vs.currentSpace, vs.lastSpace) != 0) continue;
            auto* acc = new Accumulator(1);
            // The accumulator goes back to the caller with this reference still held.
            acc->get_ref("bench");
            Ref<Machine_Allocation> a(new Machine_Allocation, "bench");
            a->machine = m;
            acc->run_list[0].insert_last(std::move(a));
            return acc;
        }
        return nullptr;
    }
    // Both usage checks accept everything, so steps_running alone decides a placement.
    int check_rset_usage(cmStep*, Node*, Machine_Allocation*, int) override { return 1; }
    int check_adapter_usage(cmStep*, Node*, Machine_Allocation*, int) override { return 1; }

    // Set after construction, since the plan's constructor itself takes the probe; schedule_step
    // reads it unchecked.
    BackfillPlan* plan = nullptr;
    // Bare pointers without references: the cluster must outlive their use.
    std::vector<cmMachine*> machines;
};

// One running step on each machine, ending between 10 and 60 minutes from now.
void startRunning(cm& p, int count, long now) {
    std::vector<Job*> jobs;
    for (int j = 0; j < count; ++j) {
        Job* job = Job::allocate();
        job->get_ref("bench");
        // The "r" keeps these ids apart from the cluster's idle jobs: n00000.r0 beside n00000.0.
        job->id = string::format("%s.r%d", machine_name(0).c_str(), j);
        job->schedd_host = machine_name(0).c_str();
        job->queue_date = 1000;
        job->credential = new Credential();
        job->credential->uname = "runner";
        job->credential->gname = "physics";
        Step* st = Step::allocate();
        st->id = job->id + ".0";
        st->name = "0";
        st->state = Step::RUNNING;
        st->dispatch_time = static_cast<int>(now);
        st->stepVars()->job_class = "small";
        // Limits lie between 600 and 3599 seconds: j = 1 gives 637, j = 100 gives 600 + 3700 %
        // 3000 = 1300. As 37 and 3000 share no factor, the first 3,000 jobs all differ, so 1,000
        // steps have 1,000 separate end times.
        st->stepVars()->wall_clock_limit.hard = 600 + (j * 37) % 3000;
        auto* node = new Node();
        node->tasks.append(new Task());
        // g_machines is the divisor, so a Cluster must have been built first.
        const string name = machine_name(j % bench_cluster::g_machines).c_str();
        node->machines.append(new NodeMachineUsage(name, 1));
        st->machine_names.insert(name);
        st->nodes.append(node);
        job->addStep(st);
        jobs.push_back(job);
    }
    bench_cluster::receive_jobs(p, jobs);
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Top dogs per cycle, as a site's MAX_TOP_DOGS bounds them.
constexpr int kTopDogs = 100;

void BM_BackfillPlan(benchmark::State& state) {
    Printer::disablePrint();
    const int machines = 1000, running = 1000;
    const int idle = static_cast<int>(state.range(0));
    double prepare = 0, place = 0;
    int placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(machines, idle);
        cm& p = cluster->process();
        // One clock reading serves both the running steps' dispatch times and the plan, which
        // keeps their ends at fixed distances from the plan's start.
        const long now = static_cast<long>(::time(nullptr));
        startRunning(p, running, now);
        FreeMachines probe;
        StepCounterBooking booking;
        auto* plan = new BackfillPlan(p.view(), &probe, &booking);
        probe.plan = plan;
        for (int i = 0; i < machines; ++i) {
            Machine* m = Machine::find_machine(machine_name(i).c_str());
            m->rel_ref("bench");
            probe.machines.push_back(dynamic_cast<cmMachine*>(m));
        }
        std::vector<Ref<cmStep>> waiting = stepsOf(p.globalwaitpath);
        for (const Ref<cmStep>& s : waiting) {
            // A map with every bit set rules out no machine; it takes the place of the step's old
            // map, which is deleted first.
            auto* map = new BitVector(machines);
            map->set_all(true);
            delete s->node_machines[0];
            s->node_machines[0] = map;
        }
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        int free_init = 0, free_dstg = 0;
        plan->initializeResources(now, free_init, free_dstg, 1, false);
        plan->initializeStepQueuePositions();
        (void)plan->getClusterAvailabilityVSpace();
        prepare = msSince(t0);
        auto t1 = std::chrono::steady_clock::now();
        placed = 0;
        // Steps that get no start time don't count towards the 100, but the time spent on them
        // does.
        for (size_t i = 0; i < waiting.size() && placed < kTopDogs; ++i)
            if (plan->compute_top_dog_start_time(waiting[i].get())) ++placed;
        place = msSince(t1);

        state.PauseTiming();
        // Teardown runs from user to used: the step references go first, then the plan built on
        // the cluster's view, then the cluster.
        waiting.clear();
        delete plan;
        delete cluster;
        state.ResumeTiming();
    }
    const double n = idle;
    state.counters["prepare_ms"] = prepare;
    state.counters["topdogs_ms"] = place;
    state.counters["top_dogs"] = placed;
    // Roughly constant across sizes if preparing grows as n log n: at n = 1000 the divisor is
    // about 9966, so 10 ms gives about 1.0.
    state.counters["prepare_us_per_nlog2n"] = prepare * 1000.0 / (n * std::log2(n));
}

}  // namespace

// 1,000 machines, 1,000 running steps; 10^3, 5,000 and 10^4 idle steps.
BENCHMARK(BM_BackfillPlan)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
