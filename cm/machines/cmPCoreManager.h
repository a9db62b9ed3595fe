// cmPCoreManager: which tasks of a processor-core request fit on a machine, and their bookings.
#pragma once

#include <vector>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmPCore.h"
#include "job/machine/PCoreManager.h"

class cmMachine;
class Step;

// A step's processor-core request as the core check reads it: the runtime's
// PCoreReq (kind, count) completed by the step's CPUs per core and parallel
// threads and by the CPU fallback mark.
struct PCoreRequest {
    int kind = 0;               // 0 none, 1 whole cores per task, 2 CPUs taken core by core
    int count = 0;              // cores per task (kind 1), CPUs per task (kind 2)
    int cpus_per_core = 0;      // CPUs of each core a task may use; 0 all
    int cpu_fallback = 0;       // non-zero: plain CPUs will do when no cores fit
    int parallel_threads = 0;   // threads per task the CPUs must bind

    static PCoreRequest of(const Step& s);
    // CPUs per task on a machine with that many CPUs per core.
    int cpuReq(int machine_cpus_per_core) const;
    // Counted in the bound-tasks count of the cores.
    bool bindsStrictly() const { return kind != 0 && cpu_fallback == 0; }
};

// Adds no data to the runtime's manager but the owning machine; its cores
// are cmPCore objects (registered allocator). No lock: see cmCpuManager.
class cmPCoreManager : public PCoreManager {
public:
    cmPCoreManager() = default;
    ~cmPCoreManager() override = default;

    static PCoreManager* allocPCoreMgr();

    void setMachine(cmMachine* m) { machine_ = m; }
    cmMachine* machine() const { return machine_; }
    // The machine's CPU manager as the negotiator's, or null.
    cmCpuManager* cpuMgr() const;

    // Tasks of the request that fit (0 on failure), appending their usages
    // (one reference each); `tasks_found` gets the final shortfall count.
    int check_usage(const PCoreRequest& req, const int& needed, const int& max_tasks,
                    CpuUsageList& usages, const BitArray* within, const int& when,
                    int& tasks_found) const;
    // The CPUs of each core a task may use (`cpus_per_core` per core, 0 all).
    BitArray getCpusPerPCoreMask(const int& cpus_per_core, const int& when) const;
    void getPCoreCpuArray(const std::vector<QxPCore*>& cores, BitArray& cpus) const;
    // CPU count of the first core that has CPUs; 0 when none has.
    int cpusPerCore() const;

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u, const PCoreRequest& req);
    void decreaseRequirementsOnResources(CpuUsage* u, const PCoreRequest& req);
    void decreaseRealResources(CpuUsage* u, const PCoreRequest& req);
    void increaseRealResources(CpuUsage* u, const PCoreRequest& req);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

    // The cores in list order (cmPCore when built by the allocator).
    std::vector<cmPCore*> coreList() const;

private:
    int smtState() const;
    bool consumable() const;
    BitArray planUsed(int when) const;

    cmMachine* machine_ = nullptr;
};
