// cmCpuManager: the negotiator's view of a machine's CPUs in use, now and in every virtual space.
#pragma once

#include <memory>

#include <vector>

#include "job/machine/CpuManager.h"
#include "stream/Ref.h"
#include "util/String.h"

class cmMachine;
class cmStep;

// Why and where one step was or was not placed in a decision: the
// cluster-wide results and, per machine looked at, its results.
struct StepScheduleRecord {
    struct Result {
        int number;
        string text;
    };
    struct MachineResults {
        string machine;
        std::vector<Result> results;
    };
    int phase = 0;   // 0 while the decision screens the step, 1 from placement on
    std::vector<Result> global;
    std::vector<MachineResults> machines;
};

// Where the processor and cluster-wide checks leave why a step cannot run:
// the record of the step being decided, which the dispatching decision opens
// and hands to the step at its end. A sink (tests) sees every result as it
// comes; with neither, a result is only logged (0x100000). The record is
// the deciding thread's own.
class StepScheduleResult {
public:
    using Sink = void (*)(int number, const string& text, void* arg);

    static void storeMachineResult(int number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The result of a cluster-wide check (not of one machine), to the same sink.
    static void storeGlobalScheduleResult(int number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Installs `s` (null removes it); the sink in place before.
    static Sink setSink(Sink s, void* arg);

    // Opens a new record for the step being decided (phase 0), dropping any
    // record not handed over.
    static void setupScheduleResult(const cmStep* step);
    static void setPhase(int phase);
    // The machine the machine results that follow are about: a machine's
    // own name, kept by reference.
    static void setupMachineScheduleResult(const string& machine);
    // The open record, or null.
    static const StepScheduleRecord* current();
    // Hands the open record to the step, which keeps it until its next
    // decision; nothing when none is open. Caller holds the step for write.
    // (Defined with the step, which this layer does not see.)
    static void transferScheduleResult(cmStep* step);
    // The open record when it was opened for `step`, closing it; else null.
    static std::shared_ptr<const StepScheduleRecord> takeScheduleResult(const cmStep* step);
};

// The usages a check hands out, each held; the path that lets one go names
// itself in the release line (reset(label)).
using CpuUsageList = std::vector<Ref<CpuUsage>>;

// The CPU set is bits 0 .. cpu_count-1 of the base. The used sets are kept
// here: the real one, one per storage slot of the virtual-space table, and
// the pending requirement of the two-phase booking. No lock: the machine's
// lock (held by the booking callers) or the dispatch thread guards it.
class cmCpuManager : public CpuManager {
public:
    cmCpuManager();
    ~cmCpuManager() override;

    // The registered allocator: a new default-built manager.
    static CpuManager* allocCpuMgr();

    // The machine that owns the manager (set by cmMachine); may be null, and
    // then CPUs count as consumable.
    void setMachine(cmMachine* m) { machine_ = m; }
    cmMachine* machine() const { return machine_; }
    bool consumableCpus() const;

    // Tasks of `cpus_per_task` CPUs that fit, at most `max_tasks`; appends one
    // new usage per task (each with one reference for the caller) when at
    // least `needed` fit. `within` restricts the CPUs; `when` 0 counts CPUs in
    // use, 1 asks whether the tasks fit at all.
    int check_usage(const int& cpus_per_task, const int& needed, const int& max_tasks,
                    CpuUsageList& usages, const BitArray* within, const int& when) const;
    // True when `u` can join the pending booking in every planned space.
    bool test_schedule_with_requirements(CpuUsage* u);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    // Takes `u` now (real and spaces 0 .. last) / gives it back.
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

    // Copies of the CPU set and of the real used set.
    BitArray availCpusBArray() const;
    BitArray usedCpusBArray() const { return real_used_; }
    // The used set of virtual space `space` (empty when none is stored).
    BitArray usedInSpace(int space) const;
    // The union of the used sets from the current space to the range end.
    BitArray usedOverRange() const;
    const BitArray& pendingCpus() const { return pending_; }
    int lastFreedCpu() const { return last_freed_cpu_; }

private:
    BitArray* slotSet(int space);   // the stored set of a space, grown on demand
    void lengthen(int n);

    int last_freed_cpu_ = -1;
    BitArray real_used_;
    std::vector<BitArray> space_used_;   // by storage slot
    BitArray pending_;
    cmMachine* machine_ = nullptr;
};

// Whether the cluster's SCHEDULE_BY_RESOURCES names "ConsumableCpus"
// (false before a configuration is loaded).
bool cluster_counts_consumable_cpus();
// The cluster's resource-enforcement switch (RQM_ENABLED).
bool cluster_enforces_resources();

// Set-algebra helpers on CPU sets of any lengths (the result is as long as
// the longer operand).
namespace cpuset {
BitArray unite(const BitArray& a, const BitArray& b);
BitArray intersect(const BitArray& a, const BitArray& b);
BitArray minus(const BitArray& a, const BitArray& b);
// A new usage over `cpus`, held by the caller.
Ref<CpuUsage> newUsage(const BitArray& cpus);
}  // namespace cpuset
