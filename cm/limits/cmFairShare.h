// cmFairShare: the fair-share constants: machine time per share and the capacity counts behind them.
#pragma once

#include <atomic>

#include "util/String.h"

// Static members only. Each value is atomic: written by the configuration
// passes, the startd reports and the Torrix refresh, read without a lock
// while fair-share entries are refreshed; a reader sees the value before or
// after a change, never a torn one.
class cmFairShare {
public:
    // Recomputes cpu_per_share / cnode_seconds_per_share; `label` names the
    // caller in the change line (null: the function's own name).
    static void calculateCpuPerShare(const char* label);
    static void calculateCnodeSecondsPerShare(const char* label);
    // Counts a machine's processors (always); recomputes the factor when
    // fair share is on.
    static void addProcessors(int n, const string& machine, const char* label);
    static void setNumberOfZbCnodes(int n, const char* label);

    // The fair-share settings of the configuration: on, interval (hours) and
    // total shares. The process object's configuration pass sets them.
    static void configure(bool on, int interval_hours, int total_shares);
    // Back to the state of a fresh process (tests).
    static void reset();

    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;
    static std::atomic<int> number_of_processors;
    static std::atomic<int> number_of_ZB_cnodes;
    static std::atomic<bool> fair_share_on;
    static std::atomic<int> fair_share_interval;       // hours
    static std::atomic<int> fair_share_total_shares;

private:
    // Recomputes one factor; the change line names `label`.
    static void recompute(std::atomic<double>& factor, int count, const char* label, const char* what);
};

// Used shares of a usage: usage / factor truncated toward zero, clamped to
// the int range; 0 when the factor is not above 0 or the usage is not a number.
int fair_share_count(double usage, double factor);
