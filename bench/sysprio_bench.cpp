// SYSPRIO evaluation speed over 10^5 step contexts, in evaluations per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <strings.h>
#include <vector>

#include "config/Expression.h"

namespace {

// A step as the SYSPRIO expression sees it: a few integers found by name
// without regard to case, the way the negotiator's step answers them.
class StepVariables : public ExprContext {
public:
    // Each of these must stay an int, since the table below reaches them through an int member
    // pointer. A new variable needs a field here and a row there.
    int qdate = 0, user_sysprio = 0, class_sysprio = 0, group_sysprio = 0;
    int user_running = 0, group_running = 0, user_queued = 0, user_total_shares = 0, user_used_shares = 0;

    // Tries the table from the top and stops at the first match, so a name's place sets its cost:
    // ClassSysprio takes eight comparisons, GroupRunningJobs one. An unknown name returns false
    // and leaves out untouched.
    bool lookup_variable(const char* name, ExprValue& out) const override {
        struct Var {
            const char* name;
            // A member pointer rather than an address, so one static table serves all the steps;
            // the object is chosen only when the value is read.
            int StepVariables::*field;
        };
        static const Var kVars[] = {
            {"GroupRunningJobs", &StepVariables::group_running},
            {"UserQueuedJobs", &StepVariables::user_queued},
            {"UserRunningJobs", &StepVariables::user_running},
            {"UserTotalShares", &StepVariables::user_total_shares},
            {"UserUsedShares", &StepVariables::user_used_shares},
            {"QDate", &StepVariables::qdate},
            {"UserSysprio", &StepVariables::user_sysprio},
            {"ClassSysprio", &StepVariables::class_sysprio},
            {"GroupSysprio", &StepVariables::group_sysprio},
        };
        for (const Var& v : kVars)
            if (strcasecmp(name, v.name) == 0) {
                out.set_integer(this->*v.field);
                return true;
            }
        return false;
    }
};

constexpr int kSteps = 100000;

std::vector<StepVariables> make_steps() {
    std::vector<StepVariables> steps(kSteps);
    // A fixed seed gives the same steps in each run, so results can be compared.
    uint32_t x = 12345;
    auto next = [&x](int mod) {
        // Unsigned, so that the product may wrap; in a signed int the overflow would be undefined.
        x = x * 1103515245u + 12345u;
        // Drops the low eight bits, which repeat after at most 256 draws in a generator of this
        // kind. The first draw makes x 3554416254, shifted 13884438, and modulo 604800 gives a
        // qdate of 578838.
        return static_cast<int>((x >> 8) % static_cast<uint32_t>(mod));
    };
    // The draws share one sequence, so adding or moving one changes the values after it.
    for (StepVariables& s : steps) {
        s.qdate = next(86400 * 7);
        s.user_sysprio = next(100);
        s.class_sysprio = next(50);
        s.group_sysprio = next(20);
        s.user_running = next(64);
        s.group_running = next(256);
        s.user_queued = next(500);
        s.user_total_shares = next(1000);
        s.user_used_shares = next(1000);
    }
    return steps;
}

void BM_SysprioWeightedSum(benchmark::State& state) {
    // Parsed once, outside the loop, so that only evaluation is timed. The tree belongs to this
    // function and is freed at its end.
    Expr* sysprio = scan(
        "SYSPRIO = (ClassSysprio * 100) + (UserSysprio * 10) + (GroupSysprio * 5) - (QDate / 60) "
        "- (UserRunningJobs * 20) - (GroupRunningJobs * 2) - (UserQueuedJobs / 10) "
        "+ (UserTotalShares - UserUsedShares)");
    if (!sysprio) {
        state.SkipWithError("SYSPRIO does not parse");
        return;
    }
    const std::vector<StepVariables> steps = make_steps();
    // 64 bits are needed: a step can come to about -12,900, so 100,000 steps can reach -1.29
    // billion, and two passes could overflow an int.
    int64_t sum = 0;
    for (auto _ : state) {
        for (const StepVariables& s : steps) {
            int prio = 0;
            if (evaluate_int(sysprio, &prio, &s) != EXPR_OK) {
                state.SkipWithError("SYSPRIO does not evaluate");
                break;
            }
            sum += prio;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Iterations times steps, divided by the elapsed time: 20 iterations in half a second would
    // show 4 million.
    state.counters["evaluations_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSteps, benchmark::Counter::kIsRate);
    free_expr(sysprio);
}
BENCHMARK(BM_SysprioWeightedSum)->Unit(benchmark::kMillisecond);

}  // namespace
