// cmMcmManager: memory and adapter affinity placement of a step's tasks on a machine's MCMs.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcm.h"
#include "cm/machines/cmPCoreManager.h"
#include "job/step/AdapterReq.h"
#include "job/machine/McmManager.h"
#include "stream/Ref.h"

class cmMachine;
class Step;

// A step's memory and adapter affinity request.
struct McmReq {
    enum MemoryMode : int { MEM_REQUIRED = 0, MEM_PREFERRED = 1, MEM_NONE = 2, MEM_NOT_GIVEN = 8 };
    enum AdapterMode : int { ADP_REQUIRED = 3, ADP_PREFERRED = 4, ADP_NONE = 5, ADP_NOT_GIVEN = 8 };
    enum TaskMode : int { TASK_ROUND_ROBIN = 7 };

    int cpus_per_task = 1;
    const AdapterReq* adapter = nullptr;   // borrowed from the step; null: none
    int memory_mode = MEM_NOT_GIVEN;
    int adapter_mode = ADP_NOT_GIVEN;
    int task_mode = 0;
    PCoreRequest core;                     // the step's core request
    int rset_cpus = 0;                     // CPUs per task of the step's RSet without a core request

    int cpuReq() const { return cpus_per_task; }
    const AdapterReq* adpReq() const { return adapter; }
    // The step's RSet CPUs per task for that many CPUs per core.
    int rsetCpuReq(int machine_cpus_per_core) const {
        return core.kind != 0 ? core.cpuReq(machine_cpus_per_core) : rset_cpus;
    }
};

// A step's resource-set request: its type and the requests inside it.
struct RSetReq {
    enum Type : int { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };
    int type = RSET_NONE;
    McmReq mcm;
    Step* step = nullptr;   // the step whose messages get the reasons; may be null
    int cpuReq(int machine_cpus_per_core) const { return mcm.rsetCpuReq(machine_cpus_per_core); }
    const PCoreRequest& pcore() const { return mcm.core; }
};

// One task's CPUs in a machine's resource-set result; holds one reference.
class RSetUsage {
public:
    explicit RSetUsage(CpuUsage* u) : usage_(u, "RSetUsage") {}
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;
    CpuUsage* usage() const { return usage_.get(); }

private:
    Ref<CpuUsage> usage_;
};

// The summary of one MCM for machine grouping: CPUs and ports per network.
struct QxMcmSummary {
    int numCpus = 0;
    std::map<unsigned long long, int> ports;
    bool operator<(const QxMcmSummary& o) const;
    bool operator==(const QxMcmSummary& o) const { return numCpus == o.numCpus && ports == o.ports; }
};

// Adds no data to the runtime's manager but the owning machine; its MCMs are
// cmMcm objects (registered allocator). No lock: see cmCpuManager.
class cmMcmManager : public McmManager {
public:
    cmMcmManager() = default;
    ~cmMcmManager() override = default;

    static McmManager* allocMcmMgr();

    void setMachine(cmMachine* m) { machine_ = m; }
    cmMachine* machine() const { return machine_; }

    // 0 served, -1 too few tasks / affinity not met, -2 no free CPU, 1 CPUs
    // enough but the "sn_single" adapter requirement not met.
    int check_usage(const McmReq& req, const int& needed, const int& max_tasks, std::vector<RSetUsage*>& result,
                    const cmMcm* unused, const int& when, int& tasks_met, int& pref_level) const;

    using IdList = std::vector<int>;
    using UsageList = CpuUsageList;
    void createSingleMcmUsages(const std::vector<cmMcm*>& order, std::map<int, int>& cpu_tasks,
                               std::map<int, UsageList>& usages_per_mcm, std::map<int, int>& adapter_tasks,
                               const McmReq& req, int max_tasks, int when) const;
    int checkSingleMcmUsages(const std::map<int, int>& cpu_tasks, const std::map<int, int>& adapter_tasks,
                             const IdList& combination, const McmReq& req) const;
    int check_createMultiMcmsUsages(UsageList& usages, const BitArray& handed_out, const IdList& combination,
                                    const McmReq& req, int max_tasks, int when) const;
    void collectMcmUsages(std::vector<RSetUsage*>& result, std::map<int, int>& cpu_tasks,
                          std::map<int, UsageList>& usages_per_mcm, UsageList& multi_usages, BitArray& handed_out,
                          std::map<int, int>& adapter_tasks, const IdList& combination, const McmReq& req, int& n,
                          int when, bool binding) const;
    bool getNextSingleMcmCombination(const IdList& ids, IdList& combination) const;
    bool getNextMultiMcmCombination(IdList& ids, IdList& combination) const;
    string determineLackingResource(const McmReq& req, const std::map<int, int>& cpu_tasks,
                                    const std::map<int, int>& adapter_tasks) const;
    void deleteSingleMcmUsages(std::map<int, UsageList>& usages_per_mcm) const;
    void sortMcmCpusbyUsedCpu(std::vector<cmMcm*>& order) const;
    void mcmsCpuArray(const IdList& ids, BitArray& cpus) const;
    void mcmsAdpList(const IdList& ids, std::list<QxAggregateAdapter*>& adapters) const;
    // Ids of the MCMs whose CPUs `u` touches, in list order.
    IdList getMcmIds(const CpuUsage* u) const;
    cmMcm* getMCM(int id) const;
    std::vector<cmMcm*> mcmList() const;

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

private:
    // The processor check of one MCM or combination (needed 1).
    int processorCheck(const McmReq& req, int max_tasks, UsageList& usages, const BitArray& within, int when) const;

    cmMachine* machine_ = nullptr;
};

bool used_cpu_compare(const std::pair<QxMcm*, int>& a, const std::pair<QxMcm*, int>& b);
