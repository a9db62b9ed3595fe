// Recurring schedule costs: one next start, a number's start and a start's number, and a year's scan of starts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "job/reservation/RecurringSchedule.h"

namespace {

constexpr time_t kStart = 1893456000;   // 2030-01-01 00:00 UTC
constexpr time_t kYear = 365 * 86400;

// Dense, weekday, rare (a leap day) and either-day schedules.
const char* const kSchedules[] = {"*/2 * * * *", "30 9 * * 1-5", "0 0 29 2 *", "0 12 13 * 5"};

RecurringSchedule make(int which) {
    RecurringSchedule s;
    if (s.set(kSchedules[which], kStart) != RecurringSchedule::kOk) std::abort();
    return s;
}

void BM_NextOccurrence(benchmark::State& state) {
    const RecurringSchedule s = make(static_cast<int>(state.range(0)));
    time_t t = kStart;
    for (auto _ : state) {
        // Probes spread over years, each landing anywhere in a day.
        t = kStart + (t * 7919 + 12345) % (8 * kYear);
        benchmark::DoNotOptimize(s.nextOccurrence(t));
    }
    state.SetLabel(kSchedules[state.range(0)]);
}
BENCHMARK(BM_NextOccurrence)->DenseRange(0, 3);

// The start of the first occurrence a year on, and back to its number.
void BM_TimeAndIndexAYearOn(benchmark::State& state) {
    const RecurringSchedule s = make(static_cast<int>(state.range(0)));
    const int n = s.indexAtTime(s.nextOccurrence(kStart + kYear));
    for (auto _ : state) benchmark::DoNotOptimize(s.indexAtTime(s.timeAtIndex(n)));
    state.SetLabel(kSchedules[state.range(0)]);
}
BENCHMARK(BM_TimeAndIndexAYearOn)->DenseRange(0, 3);

// Every start of a year, one after another, as the conflict scans walk them.
void BM_YearScan(benchmark::State& state) {
    const RecurringSchedule s = make(static_cast<int>(state.range(0)));
    int64_t starts = 0;
    for (auto _ : state) {
        for (time_t t = s.nextOccurrence(kStart); t >= 0 && t < kStart + kYear; t = s.nextOccurrence(t + 60)) ++starts;
    }
    state.counters["starts/scan"] = static_cast<double>(starts) / static_cast<double>(state.iterations());
    state.SetLabel(kSchedules[state.range(0)]);
}
BENCHMARK(BM_YearScan)->DenseRange(0, 3);

}  // namespace
