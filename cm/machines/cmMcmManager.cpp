// cmMcmManager: placing a step's tasks on MCMs under memory and adapter affinity, and the MCM bookings.
#include "cm/machines/cmMcmManager.h"

#include <algorithm>
#include <numeric>

#include "cm/machines/cmMachine.h"
#include "log/Log.h"
#include "util/Algorithms.h"
#include "util/ResourceAmount.h"

namespace {
const char* const kLabel = "cmMcmManager::check_usage";

// The value is only a marker of the exit taken (175, 438 or 431 in check_usage). The result code
// is returned separately there.
int leave(int value) {
    dprintfx(0, D2_NEWJOBS, "cmMcmManager::check_usage: Exiting(%d)\n", value);
    return value;
}

// Each reference is given up under the label first, so the clear that follows has only empty
// entries to drop. Entries already moved elsewhere keep their usage alive through the new holder.
void releaseAll(CpuUsageList& v) {
    for (Ref<CpuUsage>& u : v) u.reset(kLabel);
    v.clear();
}

const char* smtText(int smt) {
    switch (smt) {
    case 0: return "SMT_DISABLED";
    case 1: return "SMT_ENABLED";
    case 2: return "SMT_NOT_SUPPORT";
    case 3: return "SMT_ENABLED_DEFAULT";
    default: return "SMT_UNKNOWN";
    }
}

// Both "none" and "not given" mean that adapter counts must not limit the number of tasks.
// Required and preferred both count.
bool adaptersCount(const McmReq& r) { return r.adapter_mode != McmReq::ADP_NONE && r.adapter_mode != McmReq::ADP_NOT_GIVEN; }
}  // namespace

// ---- RSetUsage and summaries ----------------------------------------------------

bool QxMcmSummary::operator<(const QxMcmSummary& o) const {
    // With equal CPU counts the port maps are compared entry by entry, network id before port
    // count. Two summaries are unordered exactly when operator== holds for them.
    if (numCpus != o.numCpus) return numCpus < o.numCpus;
    return ports < o.ports;
}

// Descending on purpose: the MCM with more CPUs in use comes first.
bool used_cpu_compare(const std::pair<QxMcm*, int>& a, const std::pair<QxMcm*, int>& b) { return a.second > b.second; }

// ---- lists -------------------------------------------------------------------------

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

// The list is rebuilt on each call and sets the back pointer of each MCM on the way, which cmMcm's
// text form relies on. This is why a const method has to cast its own constness away.
std::vector<cmMcm*> cmMcmManager::mcmList() const {
    std::vector<cmMcm*> out;
    UiLink<QxMcm>* c = nullptr;
    for (QxMcm* m = mcms.next(c); m; m = mcms.next(c))
        if (cmMcm* cm = dynamic_cast<cmMcm*>(m)) {
            cm->setManager(const_cast<cmMcmManager*>(this));
            out.push_back(cm);
        }
    return out;
}

cmMcm* cmMcmManager::getMCM(int id) const {
    for (cmMcm* m : mcmList())
        if (m->mcmId() == id) return m;
    return nullptr;
}

// A usage that spans several MCMs yields several ids; a null usage yields none.
cmMcmManager::IdList cmMcmManager::getMcmIds(const CpuUsage* u) const {
    IdList ids;
    if (!u) return ids;
    for (cmMcm* m : mcmList())
        if (m->sharesCpuWith(u->cpus)) ids.push_back(m->mcmId());
    return ids;
}

// The set is sized to the machine's CPU count, or to 0 without a CPU manager. Ids that match no
// MCM add nothing.
void cmMcmManager::mcmsCpuArray(const IdList& ids, BitArray& cpus) const {
    const cmCpuManager* cpu = machine_ ? machine_->cmCpuMgr() : nullptr;
    cpus = BitArray(cpu ? cpu->cpu_count : 0);
    for (int id : ids)
        if (cmMcm* m = getMCM(id)) cpus = cpuset::unite(cpus, m->cpuBArray());
}

void cmMcmManager::mcmsAdpList(const IdList& ids, std::list<QxAggregateAdapter*>& adapters) const {
    adapters.clear();
    for (int id : ids)
        if (cmMcm* m = getMCM(id)) adapters.insert(adapters.end(), m->adapters.begin(), m->adapters.end());
}

// The result is appended to `order`, which is not cleared first. MCMs with equally many used CPUs
// keep their list order: used counts 1, 3, 3 give second, third, first.
void cmMcmManager::sortMcmCpusbyUsedCpu(std::vector<cmMcm*>& order) const {
    const cmCpuManager* cpu = machine_ ? machine_->cmCpuMgr() : nullptr;
    const BitArray used = cpu ? cpu->usedCpusBArray() : BitArray(0);
    std::vector<std::pair<QxMcm*, int>> counted;
    for (cmMcm* m : mcmList()) counted.emplace_back(m, cpuset::intersect(m->cpuBArray(), used).count());
    std::stable_sort(counted.begin(), counted.end(), used_cpu_compare);
    for (auto& p : counted) order.push_back(static_cast<cmMcm*>(p.first));
}

// ---- the processor check of one MCM or combination ---------------------------

int cmMcmManager::processorCheck(const McmReq& req, int max_tasks, UsageList& usages, const BitArray& within,
                                 int when) const {
    if (!machine_) return 0;
    const cmCpuManager* cpu = machine_->cmCpuMgr();
    const cmPCoreManager* cores = machine_->cmPCoreMgr();
    // Asking for one task at least lets an MCM report a partial share. The callers add up the
    // shares and compare the sum with what the step needs.
    const int one = 1;
    const int smt = machine_->get_smt_state();
    if (req.core.kind == 0) return cpu ? cpu->check_usage(req.cpuReq(), one, max_tasks, usages, &within, when) : 0;
    // With SMT state 0 or 2, a core request of a kind other than 1 is checked as core.count CPUs
    // per task by the CPU manager, not as whole cores.
    if (smt != 1 && smt != 3 && req.core.kind != 1)
        return cpu ? cpu->check_usage(req.core.count, one, max_tasks, usages, &within, when) : 0;
    int found = 0;
    return cores ? cores->check_usage(req.core, one, max_tasks, usages, &within, when, found) : 0;
}

// Each MCM is checked on its own against the full max_tasks, so the counts may add up to more than
// that. With max_tasks 4, two MCMs can report 4 and 3; check_usage later trims what it takes.
// Usages from an earlier run are released first.
void cmMcmManager::createSingleMcmUsages(const std::vector<cmMcm*>& order, std::map<int, int>& cpu_tasks,
                                         std::map<int, UsageList>& usages_per_mcm, std::map<int, int>& adapter_tasks,
                                         const McmReq& req, int max_tasks, int when) const {
    cpu_tasks.clear();
    deleteSingleMcmUsages(usages_per_mcm);
    adapter_tasks.clear();
    for (cmMcm* m : order) {
        BitArray cpus;
        mcmsCpuArray({m->mcmId()}, cpus);
        UsageList& list = usages_per_mcm[m->mcmId()];
        cpu_tasks[m->mcmId()] = processorCheck(req, max_tasks, list, cpus, when);
        // Without an adapter request the MCM gets no entry in adapter_tasks, so readers must cope
        // with a missing id.
        if (adaptersCount(req) && machine_) {
            std::list<QxAggregateAdapter*> adapters(m->adapters);
            adapter_tasks[m->mcmId()] =
                machine_->checkAffinityAdapterUsage(req.adpReq(), max_tasks, adapters, m->mcmId(), when);
        }
    }
}

// CPU and adapter counts are summed over the whole combination before the minimum is taken, so one
// MCM's adapters can serve another's CPUs. CPU counts 3 and 2 with adapter counts 1 and 2 give
// min(5, 3) = 3. Ids without an entry count as zero.
int cmMcmManager::checkSingleMcmUsages(const std::map<int, int>& cpu_tasks, const std::map<int, int>& adapter_tasks,
                                       const IdList& combination, const McmReq& req) const {
    int cpu = 0, adp = 0;
    for (int id : combination) {
        auto c = cpu_tasks.find(id);
        if (c != cpu_tasks.end()) cpu += c->second;
        auto a = adapter_tasks.find(id);
        if (a != adapter_tasks.end()) adp += a->second;
    }
    return adaptersCount(req) ? std::min(cpu, adp) : cpu;
}

int cmMcmManager::check_createMultiMcmsUsages(UsageList& usages, const BitArray& handed_out, const IdList& combination,
                                              const McmReq& req, int max_tasks, int when) const {
    // Tasks may straddle MCMs only after check_usage has relaxed its working request: neither mode
    // may still be required and at least one must be preferred. Otherwise the answer is 0 and
    // `usages` stays untouched.
    const bool nothing_required = req.memory_mode != McmReq::MEM_REQUIRED && req.adapter_mode != McmReq::ADP_REQUIRED;
    const bool preferred = req.memory_mode == McmReq::MEM_PREFERRED || req.adapter_mode == McmReq::ADP_PREFERRED;
    if (!nothing_required || !preferred) return 0;
    BitArray cpus;
    mcmsCpuArray(combination, cpus);
    // CPUs bound to tasks placed earlier are taken out, so that no later task gets them again.
    cpus = cpuset::minus(cpus, handed_out);
    releaseAll(usages);
    return processorCheck(req, max_tasks, usages, cpus, when);
}

// On entry `n` is the number of tasks wanted, on return the number really placed, which can be
// smaller. The per-MCM counts are reduced as tasks are taken, so later rounds see only what is
// left. Usages are handed over only when `when` is 0; for other values the method just counts.
void cmMcmManager::collectMcmUsages(std::vector<RSetUsage*>& result, std::map<int, int>& cpu_tasks,
                                    std::map<int, UsageList>& usages_per_mcm, UsageList& multi_usages,
                                    BitArray& handed_out, std::map<int, int>& adapter_tasks,
                                    const IdList& combination, const McmReq& req, int& n, int when,
                                    bool binding) const {
    const bool adapters = adaptersCount(req);
    int take = n;
    {
        int cpu = 0, adp = 0;
        for (int id : combination) {
            cpu += cpu_tasks[id];
            adp += adapter_tasks[id];
        }
        // The MCMs' own usages are limited by CPUs, and by adapters only when these are required.
        // With n = 4, CPU counts 3 and 2 and required adapter counts 1 and 2, take is min(4, 5, 3)
        // = 3.
        take = std::min(take, cpu);
        if (req.adapter_mode == McmReq::ADP_REQUIRED) take = std::min(take, adp);
    }
    int counted = 0, adp_counted = 0;
    UsageList aside;
    for (int id : combination) {
        UsageList& list = usages_per_mcm[id];
        while (counted < take && cpu_tasks[id] > 0) {
            if (when == 0) {
                // The usage list can run out before the count does; the next MCM of the
                // combination then goes on.
                if (list.empty()) break;
                aside.push_back(std::move(list.front()));
                list.erase(list.begin());
                // Recording bound CPUs here lets the loop over multi_usages below, and later
                // combinations, avoid them.
                if (binding) handed_out = cpuset::unite(handed_out, aside.back()->cpus);
            }
            ++counted;
            --cpu_tasks[id];
        }
        if (adapters)
            while (adp_counted < take && (when != 0 || adapter_tasks[id] > 0)) {
                ++adp_counted;
                --adapter_tasks[id];
            }
    }
    for (Ref<CpuUsage>& u : multi_usages) {
        // The straddling usages were computed before this call took the single-MCM ones, so the
        // two can overlap. When CPUs are bound, an overlapping usage is dropped, which is one way
        // the final count falls short of `n`.
        if (counted < n && !(binding && cpuset::intersect(u->cpus, handed_out).any())) {
            aside.push_back(std::move(u));
            if (binding) handed_out = cpuset::unite(handed_out, aside.back()->cpus);
            ++counted;
        } else {
            u.reset(kLabel);
        }
    }
    multi_usages.clear();
    if (adapters)
        for (int id : combination)
            while (adp_counted < n && adapter_tasks[id] != 0) {
                ++adp_counted;
                --adapter_tasks[id];
            }
    n = counted;
    // A task counts only if it has both CPUs and an adapter when adapters are required: 3 CPU
    // shares and 2 adapter shares give 2 tasks.
    if (req.adapter_mode == McmReq::ADP_REQUIRED) n = std::min(counted, adp_counted);
    size_t used = 0;
    if (when == 0)
        for (; used < aside.size() && static_cast<int>(used) < n; ++used) result.push_back(new RSetUsage(aside[used].get()));
    releaseAll(aside);
}

// Follows the order of `ids`, not their values: for ids 2, 0, 1 the combination goes from 2 to 0
// to 1, then the method returns false. A combination of any other size, or an unknown id, also
// returns false.
bool cmMcmManager::getNextSingleMcmCombination(const IdList& ids, IdList& combination) const {
    if (combination.size() != 1) return false;
    auto it = std::find(ids.begin(), ids.end(), combination[0]);
    if (it == ids.end() || std::next(it) == ids.end()) return false;
    combination[0] = *std::next(it);
    return true;
}

bool cmMcmManager::getNextMultiMcmCombination(IdList& ids, IdList& combination) const {
    if (combination.empty()) return false;
    // In space 0 the ids are put in ascending order. In other spaces the order by CPUs in use is
    // kept.
    if (virtual_spaces().currentSpace == 0) {
        std::sort(ids.begin(), ids.end());
        std::sort(combination.begin(), combination.end());
    }
    const int k = static_cast<int>(combination.size());
    if (next_combination(ids.begin(), ids.end(), combination.begin(), combination.end(), k)) return true;
    // Once the combinations of size k are used up, the first k + 1 ids start the next size. With
    // ids 0, 1, 2 the single 2 is followed by 0, 1. False means that the full set has been tried.
    if (combination.size() < ids.size()) {
        combination.assign(ids.begin(), ids.begin() + k + 1);
        return true;
    }
    return false;
}

// The counts passed in are those left after placement, so zero can mean used up as well as never
// there. An empty map also counts as all zero, so a machine without MCMs lacks whatever is
// required.
string cmMcmManager::determineLackingResource(const McmReq& req, const std::map<int, int>& cpu_tasks,
                                              const std::map<int, int>& adapter_tasks) const {
    auto allZero = [](const std::map<int, int>& m) {
        return std::all_of(m.begin(), m.end(), [](const auto& p) { return p.second == 0; });
    };
    const bool cpu = req.memory_mode == McmReq::MEM_REQUIRED && allZero(cpu_tasks);
    const bool adp = req.adapter_mode == McmReq::ADP_REQUIRED && allZero(adapter_tasks);
    if (cpu && adp) return "memory/adapter affinity(cpu & adapter)";
    if (adp) return "memory/adapter affinity(adp)";
    if (cpu) return "memory/adapter affinity(cpu)";
    // check_usage compares against this exact text to recognise that no single resource ran out,
    // so both places must change together.
    return "memory/adapter affinity";
}

void cmMcmManager::deleteSingleMcmUsages(std::map<int, UsageList>& usages_per_mcm) const {
    for (auto& p : usages_per_mcm) releaseAll(p.second);
    usages_per_mcm.clear();
}

// ---- check_usage ---------------------------------------------------------------------

int cmMcmManager::check_usage(const McmReq& req, const int& needed, const int& max_tasks,
                              std::vector<RSetUsage*>& result, const cmMcm*, const int& when, int& tasks_met,
                              int& pref_level) const {
    dprintfx(0, D2_NEWJOBS, "cmMcmManager::check_usage: Entered\n");
    const cmMachine* m = machine_;
    const int mcpc = m ? m->machineCpusPerCore() : 0;
    // Without a machine, consumable CPUs are taken as enabled. If `binding` ends up false,
    // handed_out stays empty and CPUs are not kept apart between tasks.
    const bool consumable = m ? m->isConsumableCpusEnabled() : true;
    const bool binding = req.rsetCpuReq(mcpc) != 0 && consumable;
    const int smt = m ? m->get_smt_state() : 0;

    // For `when` 1 a mere preference cannot rule the machine out, so the MCM search is skipped and
    // only CPUs are counted. Without binding even that is unnecessary and max_tasks is the answer.
    // No usages are put in `result`.
    if (when == 1 && req.memory_mode != McmReq::MEM_REQUIRED && req.adapter_mode != McmReq::ADP_REQUIRED) {
        int count = max_tasks;
        if (binding && m) {
            UsageList scratch;
            const cmCpuManager* cpu = m->cmCpuMgr();
            const cmPCoreManager* cores = m->cmPCoreMgr();
            const int one = 1;
            if (req.core.kind == 0)
                count = cpu ? cpu->check_usage(req.cpuReq(), one, max_tasks, scratch, nullptr, when) : 0;
            else if (smt == 2 && req.core.kind != 1)
                count = cpu ? cpu->check_usage(req.core.count, one, max_tasks, scratch, nullptr, when) : 0;
            else {
                int found = 0;
                count = cores ? cores->check_usage(req.core, one, max_tasks, scratch, nullptr, when, found) : 0;
                pref_level = found;
            }
            releaseAll(scratch);
        }
        tasks_met = count;
        leave(175);
        return count > 0 ? 0 : -1;
    }

    std::vector<cmMcm*> order;
    // Space 0 tries MCMs by id, after the sort further down. Other spaces try those with the most
    // used CPUs first.
    if (virtual_spaces().currentSpace == 0)
        order = mcmList();
    else
        sortMcmCpusbyUsedCpu(order);
    const cmCpuManager* cpu = m ? m->cmCpuMgr() : nullptr;
    BitArray handed_out(cpu ? cpu->cpu_count : 0);
    std::map<int, int> cpu_tasks, adapter_tasks;
    std::map<int, UsageList> usages_per_mcm;
    createSingleMcmUsages(order, cpu_tasks, usages_per_mcm, adapter_tasks, req, max_tasks, when);
    // Summed before placement reduces the counts. On failure this total tells a lack of CPUs from
    // a lack of affinity.
    int total = 0;
    for (auto& p : cpu_tasks) total += p.second;
    if (virtual_spaces().currentSpace == 0)
        std::stable_sort(order.begin(), order.end(), [](const cmMcm* a, const cmMcm* b) { return *a < *b; });
    IdList ids;
    for (cmMcm* x : order) ids.push_back(x->mcmId());
    // `wids` may be reordered by the search, while `ids` keeps the starting order for each
    // restart. Without MCMs `comb` stays empty and the loop never runs.
    IdList wids = ids;
    IdList comb;
    if (!ids.empty()) comb.push_back(ids[0]);

    // Preferences are first treated as requirements, so the best placements are taken before any
    // rule is relaxed. An adapter request also makes memory required here, even if no memory mode
    // was given; that is relaxed only when the step itself asked for memory as a preference.
    McmReq work = req;
    if (work.adapter_mode != McmReq::ADP_NONE && work.adapter_mode != McmReq::ADP_NOT_GIVEN)
        work.adapter_mode = McmReq::ADP_REQUIRED;
    if (!(req.memory_mode == McmReq::MEM_NONE && req.adapter_mode == McmReq::ADP_NONE) &&
        !(req.memory_mode == McmReq::MEM_NOT_GIVEN && req.adapter_mode == McmReq::ADP_NOT_GIVEN))
        work.memory_mode = McmReq::MEM_REQUIRED;

    int placed = 0, relaxed = 0, failures = 0;
    bool done = false;
    UsageList multi;
    while (!comb.empty()) {
        const bool prefers = work.memory_mode == McmReq::MEM_PREFERRED || work.adapter_mode == McmReq::ADP_PREFERRED;
        int n = checkSingleMcmUsages(cpu_tasks, adapter_tasks, comb, work);
        // Straddling tasks are considered only when the MCMs' own shares do not cover what
        // remains.
        if (prefers && n + placed < max_tasks && comb.size() > 1)
            n += check_createMultiMcmsUsages(multi, handed_out, comb, work, max_tasks, when);
        if (n < 1) {
            ++failures;
            releaseAll(multi);
        } else {
            // Round robin gives one task per visit. With two MCMs holding 3 and 1 and max_tasks 4,
            // the first pass places one on each, the second one on the first MCM only, and the
            // third places the last.
            if (work.task_mode == McmReq::TASK_ROUND_ROBIN && comb.size() == 1) n = 1;
            n = std::min(n, max_tasks - placed);
            collectMcmUsages(result, cpu_tasks, usages_per_mcm, multi, handed_out, adapter_tasks, comb, work, n, when,
                             binding);
            if (prefers || (req.adapter_mode == McmReq::ADP_PREFERRED && work.adapter_mode == McmReq::ADP_NONE))
                relaxed += n;
            // `n` is now the count that collectMcmUsages really placed, not the estimate passed
            // in.
            placed += n;
            --failures;
        }
        if (placed >= max_tasks) {
            done = true;
            break;
        }
        bool next = false;
        if (comb.size() == 1) {
            if (getNextSingleMcmCombination(wids, comb)) {
                // Another pass starts only if the last one placed something. A pass of pure
                // failures over three MCMs gives failures = 3 and ends it, while one success and
                // two failures give 1.
                next = true;
            } else if (work.task_mode == McmReq::TASK_ROUND_ROBIN && failures < static_cast<int>(ids.size())) {
                comb.assign(1, wids[0]);
                failures = 0;
                next = true;
            }
        }
        if (!next && prefers && ids.size() > 1) {
            // All singles and pairs are tried, then the first triple, then the whole set at once.
            // This keeps the number of combinations small: five MCMs go from the first three
            // straight to all five.
            if (comb.size() < 3) {
                next = getNextMultiMcmCombination(wids, comb);
            } else if (comb.size() < ids.size()) {
                comb = wids;
                next = true;
            }
        }
        if (next) continue;
        // Relax one rule at a time; what is placed stays placed.
        if (work.adapter_mode == McmReq::ADP_REQUIRED && req.adapter_mode == McmReq::ADP_PREFERRED)
            work.adapter_mode = McmReq::ADP_PREFERRED;
        else if (work.memory_mode == McmReq::MEM_REQUIRED && req.memory_mode == McmReq::MEM_PREFERRED)
            work.memory_mode = McmReq::MEM_PREFERRED;
        else if (work.adapter_mode == McmReq::ADP_PREFERRED && req.adapter_mode == McmReq::ADP_PREFERRED)
            work.adapter_mode = McmReq::ADP_NONE;
        else
            break;
        // Each relaxed pass starts again at the first MCM. With both modes preferred there are up
        // to four passes: both required, adapter preferred, memory preferred too, and finally
        // adapter ignored.
        wids = ids;
        comb.assign(1, ids[0]);
        failures = 0;
    }
    releaseAll(multi);
    deleteSingleMcmUsages(usages_per_mcm);
    // Zero means that no task needed relaxed rules. Four tasks placed, one of them after relaxing,
    // give -1, so a higher value is a better fit.
    pref_level = -relaxed;
    if (dprintf_flag_is_set(D_QUEUES, 0)) {
        dprintfx(D_QUEUES, 0, "MCM Cpu Usage:\n");
        for (RSetUsage* r : result) {
            dprintfx(D_QUEUES, 0, "CPUS Count: %d\n", r->usage() ? r->usage()->cpus.count() : 0);
            dprintfx(D_QUEUES, 0, "%s\n", r->usage() ? r->usage()->cpus.to_string().c_str() : "");
        }
    }
    const char* mname = m ? m->name().c_str() : "";
    auto succeed = [&]() {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", mname,
                 placed);
        tasks_met = placed;
        leave(438);
        return 0;
    };
    // Reaching `needed` is enough: with needed 2 and max_tasks 4, three placed tasks succeed and
    // tasks_met is 3.
    if (done || placed >= needed) return succeed();

    const string lacking = determineLackingResource(work, cpu_tasks, adapter_tasks);
    // When no single resource ran out, the level becomes the size of the last combination tried,
    // replacing the relaxed count.
    pref_level = lacking == "memory/adapter affinity" ? static_cast<int>(comb.size()) : 0;
    const bool only_preferences = (req.memory_mode == McmReq::MEM_PREFERRED && req.adapter_mode != McmReq::ADP_REQUIRED) ||
                                  (req.adapter_mode == McmReq::ADP_PREFERRED && req.memory_mode != McmReq::MEM_REQUIRED);
    // A preference alone does not reject the machine unless there is a core request. tasks_met
    // then holds what was placed, which may be below `needed`.
    if (only_preferences && req.core.kind == 0) {
        StepScheduleResult::storeMachineResult(
            814, "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource preference can be satisfied for only %d of the %d tasks requested. This job step can run on this machine because the request is a preference. The SMT status for this machine is \" %s \". \n",
            lacking.c_str(), 0, needed, smtText(smt));
        return succeed();
    }
    // Partial placements must not outlive a failure. Deleting the entries drops their CPU
    // references, and anything `result` held on entry goes too.
    for (RSetUsage* r : result) delete r;
    result.clear();
    StepScheduleResult::storeMachineResult(
        815, "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The resource requirement can be satisfied for only %d of the %d tasks requested. The SMT status for this machine is \" %s \". \n",
        lacking.c_str(), 0, needed, smtText(smt));
    int rc;
    const AdapterReq* adp = req.adpReq();
    // `total` covers CPUs only. With needed 4, a total of 3 returns -1 and 0 returns -2, while 5
    // means that affinity was the obstacle, giving 1 for "sn_single" and -1 for other adapters.
    if (total < needed && total > 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can provid) < %d (minimal required).\n",
                 mname, placed, needed);
        rc = -1;
    } else if (total == 0) {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", mname);
        rc = -2;
    } else if (adp && adp->name == "sn_single") {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
                 mname);
        rc = 1;
    } else {
        dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", mname,
                 adp ? adp->name.c_str() : "<NULL>");
        rc = -1;
    }
    tasks_met = 0;
    leave(431);
    return rc;
}

// ---- bookings ---------------------------------------------------------------------------

void cmMcmManager::initializeRequirementsOnResources() {
    for (cmMcm* m : mcmList()) m->tasks.resetRequirement();
}

// A usage across two MCMs adds one to both, so the sum over MCMs can exceed the number of tasks.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    for (cmMcm* m : mcmList())
        if (m->sharesCpuWith(u->cpus)) m->tasks.increaseRequirement(1);
}

// The MCMs are found again from the usage's CPUs, so undoing a booking needs the same CPU set that
// made it.
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    for (cmMcm* m : mcmList())
        if (m->sharesCpuWith(u->cpus)) m->tasks.decreaseRequirement(1);
}

// The names speak of free resources while `tasks` counts use: taking resources away therefore
// raises the count, and increaseRealResources lowers it.
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
    if (!u) return;
    for (cmMcm* m : mcmList())
        if (m->sharesCpuWith(u->cpus)) m->tasks.increaseReal(1);
}

void cmMcmManager::increaseRealResources(CpuUsage* u) {
    if (!u) return;
    for (cmMcm* m : mcmList())
        if (m->sharesCpuWith(u->cpus)) m->tasks.decreaseReal(1);
}

// Applies in one step what was gathered on each MCM by the requirement methods. The direction is
// left to ResourceAmount, unlike in the per-usage methods above.
void cmMcmManager::decreaseRealResourcesByRequirements() {
    for (cmMcm* m : mcmList()) m->tasks.decreaseRealResourcesByRequirements();
}

void cmMcmManager::increaseRealResourcesByRequirements() {
    for (cmMcm* m : mcmList()) m->tasks.increaseRealResourcesByRequirements();
}

void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcmList()) m->tasks.decreaseVirtualResourcesByRequirements();
}

void cmMcmManager::increaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcmList()) m->tasks.increaseVirtualResourcesByRequirements();
}

// Resets the count of the given space on each MCM, whichever space is current.
void cmMcmManager::initializeVirtualResources(int space) {
    for (cmMcm* m : mcmList()) m->tasks.resetVirtual(space);
}
