// cmFairShare: the machine time one share stands for, recomputed when capacity or configuration change.
#include "cm/limits/cmFairShare.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <mutex>

#include "log/Log.h"

// Holds the machine time one share stands for, and turns a usage into a number of shares. Capacity
// counts arrive through addProcessors and setNumberOfZbCnodes, settings through configure, and
// recompute combines them into a factor. With fair share off the counts are still stored but the
// factors stay put. A factor of DBL_MAX means none has been worked out, and ordinary usages then
// come to 0 shares.
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};
std::atomic<int> cmFairShare::number_of_processors{0};
std::atomic<int> cmFairShare::number_of_ZB_cnodes{0};
std::atomic<bool> cmFairShare::fair_share_on{false};
std::atomic<int> cmFairShare::fair_share_interval{168};
std::atomic<int> cmFairShare::fair_share_total_shares{0};

int fair_share_count(double usage, double factor) {
    // Written as a negated test so that a factor that is not a number also gives 0.
    if (!(factor > 0) || std::isnan(usage)) return 0;
    // Truncation drops part shares on both sides of zero: 5000 / 1200 gives 4 and -5000 / 1200
    // gives -4.
    double v = std::trunc(usage / factor);
    // Clamped before the cast, because converting a double outside the int range is undefined.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// For 64 processors, 168 hours and 100 shares the total is 64 * 168 * 1200 = 12902400 seconds, so
// one share stands for 129024 seconds. Zero shares skip the division and leave DBL_MAX.
void cmFairShare::recompute(std::atomic<double>& to, int count, const char* label, const char* what) {
    double total = 0;
    double factor = DBL_MAX;
    const int shares = fair_share_total_shares.load();
    if (shares != 0) {
        total = static_cast<double>(count) * static_cast<double>(fair_share_interval.load()) * 1200.0;
        factor = total / static_cast<double>(shares);
    }
    // Published whole: a reader takes the old factor or the new one.
    const double old = to.exchange(factor);
    bool changed = std::isnan(old) || std::isnan(factor) || old != factor;
    // The second letter of `what` tells the two factors apart for the text.
    if (changed)
        dprintfx(0, D2_FAIRSHARE,
                 "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; total_effective_%s = %.9g seconds.\n",
                 label, what, old, factor, what[0] == 'c' && what[1] == 'p' ? "cpu" : "cnode_seconds", total);
}

void cmFairShare::calculateCpuPerShare(const char* label) {
    recompute(cpu_per_share, number_of_processors, label ? label : "static void cmFairShare::calculateCpuPerShare(const char*)",
              "cpu_per_share");
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* label) {
    recompute(cnode_seconds_per_share, number_of_ZB_cnodes,
              label ? label : "static void cmFairShare::calculateCnodeSecondsPerShare(const char*)",
              "cnode_seconds_per_share");
}

namespace {
// Startd reports of different machines arrive on threads of their own and
// add to the one count.
std::mutex processors_mu;
}  // namespace

void cmFairShare::addProcessors(int n, const string& machine, const char* label) {
    // The mutex spans the load, the clamped sum and the store, which separate atomic operations
    // would not join, and also the recompute that follows.
    std::lock_guard<std::mutex> g(processors_mu);
    int old = number_of_processors.load();
    int64_t sum = int64_t{old} + n;
    const int now = sum > INT_MAX ? INT_MAX : (sum < INT_MIN ? INT_MIN : static_cast<int>(sum));
    number_of_processors = now;
    // The count is already stored, so a recompute after fair share is turned on includes this
    // machine.
    if (!fair_share_on) return;
    dprintfx(0, D2_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             label ? label : "static void cmFairShare::addProcessors(int, const String&, const char*)", old,
             now, machine.c_str(), n);
    calculateCpuPerShare("static void cmFairShare::addProcessors(int, const String&, const char*)");
}

// Replaces the count where addProcessors adds to it; an unchanged value ends here without a
// recompute.
void cmFairShare::setNumberOfZbCnodes(int n, const char* label) {
    const int old = number_of_ZB_cnodes.exchange(n);
    if (n == old) return;
    if (!fair_share_on) return;
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: number_of_ZB_cnodes has been changed from %d to %d.\n",
             label ? label : "static void cmFairShare::setNumberOfZbCnodes(int, const char*)", old, n);
    calculateCnodeSecondsPerShare("static void cmFairShare::setNumberOfZbCnodes(int, const char*)");
}

// Only stores the settings; the factors keep their old values until the two calculate functions
// run.
void cmFairShare::configure(bool on, int interval_hours, int total_shares) {
    fair_share_on = on;
    fair_share_interval = interval_hours;
    fair_share_total_shares = total_shares;
}

// These values must match the initialisers at the top of the file.
void cmFairShare::reset() {
    cpu_per_share = DBL_MAX;
    cnode_seconds_per_share = DBL_MAX;
    number_of_processors = 0;
    number_of_ZB_cnodes = 0;
    fair_share_on = false;
    fair_share_interval = 168;
    fair_share_total_shares = 0;
}
