// Whole backfill cycles over 1,000 machines of 4 initiators and 10^3 to 10^4 pending steps of 1 to 16 machines, without and with consumable memory, and with reservations; the cost per step considered from 100 to 10,000 machines, and per start and per refusal at one mix of the two; one step on up to 8,000 machines, started and ended or waiting as the top dog; the reservation queues' cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "bench/JobTurnover.h"
#include "bench/SyntheticCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/cycle/Scheduler.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"

namespace {

using bench_cluster::Cluster;

// 80 % one machine, 10 % two, 5 % four, 3 % eight, 2 % sixteen, spread
// over the queue.
int mix(int j) {
    const int r = (j * 37) % 100;
    return r < 80 ? 1 : r < 90 ? 2 : r < 95 ? 4 : r < 98 ? 8 : 16;
}

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Wall time, and in `cpu` the thread's CPU time: on a shared host the
// second moves less with the load of others.
double msOf(const std::function<void()>& f, double& cpu) {
    const double c = cpuMs();
    const auto t = std::chrono::steady_clock::now();
    f();
    cpu = cpuMs() - c;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The first cycle finds the machines empty and starts what fits; the
// second finds them full and looks at every step still pending.
// With consumables each machine offers ConsumableMemory(4096) and each
// task asks for 1024, so the plan books memory in every space. `prepare`
// (untimed) adds to the cluster before the cycles; `machines` and `steps`
// (0: the benchmark's argument) size it.
void cycles(benchmark::State& state, int memory, void (*prepare)(Cluster&), int machines = 1000, int steps = 0,
            int (*nodes)(int) = &mix) {
    Printer::disablePrint();
    const int pending = steps > 0 ? steps : static_cast<int>(state.range(0));
    double first = 0, second = 0, first_cpu = 0, second_cpu = 0;
    int started = 0, examined_first = 0, examined_second = 0, starts = 0, refusals = 0;
    double start_us = 0, refusal_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(machines, pending, "BACKFILL", nodes, memory);
        if (prepare) prepare(*cluster);
        Scheduler* s = cluster->process().scheduler;
        state.ResumeTiming();
        first = msOf([&] { s->do_dispatching(); }, first_cpu);
        started = s->steps_started;
        examined_first = s->steps_considered;
        starts = s->starts_timed;
        refusals = s->refusals_timed;
        start_us = s->start_ns / 1000.0;
        refusal_us = s->refusal_ns / 1000.0;
        second = msOf([&] { s->do_dispatching(); }, second_cpu);
        examined_second = s->steps_considered;
        state.PauseTiming();
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["first_cycle_ms"] = first;
    state.counters["first_cpu_ms"] = first_cpu;
    state.counters["first_us_per_pending"] = first * 1000.0 / pending;
    state.counters["first_examined"] = examined_first;
    state.counters["first_us_per_considered"] = examined_first > 0 ? first * 1000.0 / examined_first : 0.0;
    state.counters["started"] = started;
    // The first cycle's time in the queued steps' decisions, per start and
    // per refusal: the mix of the two differs with the machine count.
    state.counters["first_us_per_start"] = starts > 0 ? start_us / starts : 0.0;
    state.counters["first_us_per_refusal"] = refusals > 0 ? refusal_us / refusals : 0.0;
    state.counters["first_refusals"] = refusals;
    state.counters["second_cycle_ms"] = second;
    state.counters["second_cpu_ms"] = second_cpu;
    state.counters["second_us_per_pending"] = pending > started ? second * 1000.0 / (pending - started) : 0.0;
    state.counters["second_examined"] = examined_second;
    state.counters["second_us_per_considered"] = examined_second > 0 ? second * 1000.0 / examined_second : 0.0;
}

// Ten active reservations of 20 machines each, as their start queue leaves
// them: a fifth of the machines held, the placement's reservation tests on.
void activeReservations(Cluster& cluster) {
    cm& p = cluster.process();
    UpdateQueuesGuard q("bench");
    for (int k = 0; k < 10; ++k) {
        auto* r = new cmReservation();
        r->reservation_id = string::format("%s.%d.r", bench_cluster::machine_name(0).c_str(), k);
        r->owner = "user1";
        r->group = "physics";
        r->start_time = ::time(nullptr) - 10;
        r->duration = 7200;
        r->mode = Reservation::FIRM_BINDING;
        string key = r->reservation_id;
        p.global_reservation_path.enqueue(r, &key);
        for (int i = 0; i < 20; ++i) {
            Machine* m = Machine::find_machine(bench_cluster::machine_name(100 + 20 * k + i).c_str());
            if (!m) continue;
            r->addMachine(static_cast<cmMachine*>(m));
            m->rel_ref("bench");
        }
        p.active_reservation_path.enqueue(r, r);
        r->setReservationStatus(RESERVATION_ACTIVE);
    }
}

// A reservation of four machines from machine `first` on, owned by user1,
// registered through the registry as a schedd's copy would be: its queues
// take it from the state its times give. `recurring`: every six hours for
// the reservation's duration.
void registered(int k, int first, time_t setup, time_t start, int duration, bool recurring) {
    auto* r = new cmReservation();
    r->get_ref("bench");
    r->reservation_id = string::format("%s.%d.r", bench_cluster::machine_name(0).c_str(), k);
    r->owner = "user1";
    r->group = "physics";
    r->schedd_host = bench_cluster::machine_name(0).c_str();
    r->mode = Reservation::FIRM_BINDING;
    r->setup_time = setup;
    r->start_time = start;
    r->duration = duration;
    if (recurring) {
        for (int i = 0; i < 4; ++i) r->reserved_nodes.insert(bench_cluster::machine_name((first + i) % 1000).c_str());
        r->reservation_type = 1;
        r->recurring = 1;
        if (r->schedule.set("0 */6 * * *", start) != RecurringSchedule::kOk) std::abort();
    }
    UpdateQueuesGuard q("bench");
    r->initializeCM(nullptr, nullptr);
    if (!recurring)
        for (int i = 0; i < 4; ++i)
            if (Machine* m = Machine::find_machine(bench_cluster::machine_name((first + i) % 1000).c_str())) {
                r->addMachine(static_cast<cmMachine*>(m));
                m->rel_ref("bench");
            }
    (void)enqueue_reservation(r, false);
    r->rel_ref("bench");
}

// 1,000 reservations of four machines, 98 recurring: twenty active
// (as their start queue leaves them), the rest waiting, one starting
// every ten minutes over the next week.
void mixedReservations(Cluster& cluster) {
    cm& p = cluster.process();
    const time_t now = ::time(nullptr);
    for (int k = 0; k < 1000; ++k) {
        const bool recurring = k >= 20 && k % 10 == 5;
        const time_t start = k < 20 ? now + 3600 * 24 * 30 : now + 3600 + 600 * k;
        registered(k, 4 * k, start - 300, start, 1800, recurring);
    }
    // The active ones: their machines marked as the start queue marks them.
    UpdateQueuesGuard q("bench");
    for (int k = 0; k < 20; ++k) {
        string key = string::format("%s.%d.r", bench_cluster::machine_name(0).c_str(), k);
        cmReservation* r = p.global_reservation_path.find_r(&key);
        if (!r) continue;
        p.reservationsetupqueue.dequeue(r);
        r->start_time = now - 10;
        r->setup_time = now - 310;
        r->duration = 7200;
        p.active_reservation_path.enqueue(r, r);
        r->setReservationStatus(RESERVATION_ACTIVE);
        r->rel_ref(nullptr);
    }
}

// Every entry of the queue through its process, as its timer would when
// each fell due; the number processed.
int drain(TimeDelayQueue& q) {
    int n = 0;
    while (Context* c = q.first()) {
        q.hold(c);
        q.process(c);
        (void)q.dequeue(c);   // process left it queued
        q.drop(c);
        ++n;
    }
    return n;
}

// The four queues' work for 1,000 reservations (a tenth recurring) that
// start one a minute: each is set up, started, ended and removed once, so
// the work of all, over 1,000, is what the queues take per minute of wall
// time. The entries are made due by calling their process in order.
void BM_ReservationQueuesPerMinute(benchmark::State& state) {
    Printer::disablePrint();
    double setup = 0, start = 0, end = 0, remove = 0, cpu = 0;
    int processed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(1000, 0, "BACKFILL", &mix, 0);
        cm& p = cluster->process();
        const time_t base = ::time(nullptr) + 3600 * 24 * 365;
        for (int k = 0; k < 1000; ++k) registered(k, 4 * k, base + 60 * k - 300, base + 60 * k, 1800, k % 10 == 5);
        state.ResumeTiming();
        double c = 0;
        processed = 0;
        setup = msOf([&] { processed += drain(p.reservationsetupqueue); }, c);
        cpu = c;
        start = msOf([&] { processed += drain(p.reservationstartqueue); }, c);
        cpu += c;
        end = msOf([&] { processed += drain(p.reservationendqueue); }, c);
        cpu += c;
        remove = msOf([&] { processed += drain(p.reservationremovequeue); }, c);
        cpu += c;
        state.PauseTiming();
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["processed"] = processed;
    state.counters["setup_ms_per_min"] = setup / 1000;
    state.counters["start_ms_per_min"] = start / 1000;
    state.counters["end_ms_per_min"] = end / 1000;
    state.counters["remove_ms_per_min"] = remove / 1000;
    state.counters["all_ms_per_min"] = (setup + start + end + remove) / 1000;
    state.counters["all_cpu_ms_per_min"] = cpu / 1000;
}

void BM_BackfillCycle(benchmark::State& state) { cycles(state, 0, nullptr); }
void BM_BackfillCycleConsumables(benchmark::State& state) { cycles(state, 4096, nullptr); }
void BM_BackfillCycleActiveReservations(benchmark::State& state) { cycles(state, 0, &activeReservations); }
void BM_BackfillCycleMixedReservations(benchmark::State& state) { cycles(state, 0, &mixedReservations); }
// 5,000 pending steps over 100 to 10,000 machines: what a step considered
// costs as the machines grow.
void BM_BackfillCycleMachines(benchmark::State& state) { cycles(state, 0, nullptr, static_cast<int>(state.range(0)), 5000); }
// Five pending steps per machine over 100 to 10,000 machines: at every size
// about 45 % start and the rest are refused, so the cost per start and per
// refusal compare like with like (above, 100 machines refuse almost all of
// the 5,000 steps and 10,000 start them all).
void BM_BackfillCycleSameMix(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    cycles(state, 0, nullptr, machines, 5 * machines);
}
// One step on every machine, 500 to 8,000 of them: what its start and its
// end cost per machine as the step grows (flat unless something looks at
// every machine of the step for each of them). The end comes as the
// schedd's reports that the step started and completed, through the
// listener's handlers, and the cycles that apply them.
int g_wide = 0;
int wideNodes(int) { return g_wide; }
// The same step as the top dog of every cycle: a first step of one
// machine takes all of that machine's memory, so the step on every machine
// waits for it and its plan is booked, and given back, in each cycle.
int oneThenWide(int j) { return j == 0 ? 1 : g_wide; }
void fillFirst(Step* st, int j) {
    if (j == 0) st->nodes.at(0)->tasks.at(0)->resource_reqs.at(0)->amount = 4096;
}
void BM_BackfillWideTopDog(benchmark::State& state) {
    g_wide = static_cast<int>(state.range(0));
    bench_cluster::g_step_hook = &fillFirst;
    cycles(state, 4096, nullptr, g_wide, 2, &oneThenWide);
    bench_cluster::g_step_hook = nullptr;
}
void BM_BackfillWideStep(benchmark::State& state) {
    Printer::disablePrint();
    const int machines = static_cast<int>(state.range(0));
    g_wide = machines;
    double start = 0, end = 0, cpu = 0;
    size_t started = 0, still_running = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(machines, 1, "BACKFILL", &wideNodes, 0);
        cm& p = cluster->process();
        Machine* schedd = Machine::find_machine(bench_cluster::machine_name(0).c_str());
        state.ResumeTiming();
        start = msOf([&] { p.scheduler->do_dispatching(); }, cpu);
        const auto steps = bench_cluster::started_steps(p, 0, 1);
        started = steps.size();
        end = msOf([&] { bench_cluster::run_to_completion(p, schedd, steps); }, cpu);
        state.PauseTiming();
        still_running = bench_cluster::started_steps(p, 0, 1).size();
        if (schedd) schedd->rel_ref("bench");
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["started"] = static_cast<double>(started);
    state.counters["running_after_end"] = static_cast<double>(still_running);
    state.counters["start_ms"] = start;
    state.counters["start_us_per_machine"] = start * 1000.0 / machines;
    state.counters["end_ms"] = end;
    state.counters["end_us_per_machine"] = end * 1000.0 / machines;
}

}  // namespace

BENCHMARK(BM_BackfillCycle)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillCycleConsumables)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillCycleActiveReservations)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillCycleMixedReservations)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillCycleMachines)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillCycleSameMix)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillWideStep)->Arg(500)->Arg(2000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillWideTopDog)->Arg(500)->Arg(2000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReservationQueuesPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);
