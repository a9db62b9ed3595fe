// cmPCoreManager: processor-core affinity placement and the per-core task bookings.
#include "cm/machines/cmPCoreManager.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "util/Algorithms.h"

namespace {
// Bounds the rounds of one check_usage search, placing rounds included, because the ways to choose
// cores grow fast: 4 of 32 cores already give 35960 combinations.
constexpr int kMaxCoreRounds = 10000;

const char* const kCoreAffinity = "processor core affinity";
const char* const kReason796 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n";
const char* const kReason796Single =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following reason : \" %s \". The resource requirement can be satisfied for only %d of the %d tasks requested.\n";

// The value is an exit mark for the trace, not a task count; callers return their own result after
// it.
int leave(int value) {
    dprintfx(0, D2_NEWJOBS, "cmPCoreManager::check_usage: Exiting(%d)\n", value);
    return value;
}

// An early refusal: the exit is logged and no task fits.
int refuse(int value) {
    leave(value);
    return 0;
}

// Drops the usages from index `from` on, giving up each reference before the list shrinks. Entries
// the caller had collected earlier stay untouched.
void releaseFrom(CpuUsageList& usages, size_t from) {
    for (size_t i = from; i < usages.size(); ++i) usages[i].reset("cmPCoreManager::check_usage");
    usages.resize(from);
}
}  // namespace

// Leaves cpu_fallback at 0, as the step is not asked for it; a request that accepts plain CPUs
// needs it set separately.
PCoreRequest PCoreRequest::of(const Step& s) {
    PCoreRequest r;
    r.kind = s.pcore_req.type;
    r.count = s.pcore_req.count;
    // The step's own value wins; the threads per core of its request count only when that is 0.
    r.cpus_per_core = s.cpus_per_core != 0 ? s.cpus_per_core : s.pcore_req.threads_per_core;
    r.parallel_threads = s.parallel_threads;
    return r;
}

// Kind 1 takes whole cores, limited to cpus_per_core: count 2 on 8-CPU cores gives 16, or 8 with
// cpus_per_core 4. A count of 0 is read as one core. Kind 2 already counts CPUs.
int PCoreRequest::cpuReq(int machine_cpus_per_core) const {
    switch (kind) {
    case 1: {
        int per_core = machine_cpus_per_core;
        if (cpus_per_core != 0 && cpus_per_core < per_core) per_core = cpus_per_core;
        return std::max(count, 1) * per_core;
    }
    case 2:
        return count;
    default:
        return 0;
    }
}

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager; }

cmCpuManager* cmPCoreManager::cpuMgr() const { return machine_ ? machine_->cmCpuMgr() : nullptr; }

int cmPCoreManager::smtState() const { return machine_ ? machine_->get_smt_state() : 0; }

// With no machine set the answer is true, so this alone does not trigger the early return of
// check_usage for `when` 1.
bool cmPCoreManager::consumable() const { return machine_ ? machine_->isConsumableCpusEnabled() : true; }

// Cores that are not cmPCore objects are left out, and so take no part in placement or bookings.
std::vector<cmPCore*> cmPCoreManager::coreList() const {
    std::vector<cmPCore*> out;
    UiLink<QxPCore>* c = nullptr;
    for (QxPCore* p = cores.next(c); p; p = cores.next(c))
        if (cmPCore* cp = dynamic_cast<cmPCore*>(p)) out.push_back(cp);
    return out;
}

// One core stands for the whole machine, so the sizing in check_usage relies on cores having equal
// CPU counts.
int cmPCoreManager::cpusPerCore() const {
    UiLink<QxPCore>* c = nullptr;
    for (QxPCore* p = cores.next(c); p; p = cores.next(c))
        if (p->cpus.size() > 0) return p->cpus.size();
    return 0;
}

// A `when` of 1 ignores what is in use, so each available CPU passes as free; other values
// subtract the CPU manager's use over its range.
BitArray cmPCoreManager::planUsed(int when) const {
    cmCpuManager* cpu = cpuMgr();
    if (when == 1 || !cpu) return BitArray(0);
    return cpu->usedOverRange();
}

// Picks the first free CPUs of each core. With cpus_per_core 2, a core of CPUs 0 to 3 with 1 in
// use gives 0 and 2.
BitArray cmPCoreManager::getCpusPerPCoreMask(const int& cpus_per_core, const int& when) const {
    cmCpuManager* cpu = cpuMgr();
    BitArray all = cpu ? cpu->availCpusBArray() : BitArray(0);
    BitArray free_set = cpuset::minus(all, planUsed(when));
    // Keeps the result as long as the available set, whichever return is taken.
    free_set.resize(all.size());
    if (cpus_per_core == 0) return free_set;
    BitArray mask(all.size());
    for (cmPCore* core : coreList()) {
        std::vector<int> picked;
        for (int c : core->cpuBArray().members()) {
            if (static_cast<int>(picked.size()) == cpus_per_core) break;
            if (free_set.test(c)) picked.push_back(c);
        }
        // A core with too few free CPUs adds none at all, so a partial core never appears in the
        // mask.
        if (static_cast<int>(picked.size()) == cpus_per_core)
            for (int c : picked) mask.set(c);
    }
    return mask;
}

// Replaces whatever `cpus` held with the union of the listed cores' CPUs, whether in use or not.
void cmPCoreManager::getPCoreCpuArray(const std::vector<QxPCore*>& list, BitArray& cpus) const {
    cmCpuManager* cpu = cpuMgr();
    cpus = BitArray(cpu ? cpu->cpu_count : 0);
    for (QxPCore* p : list)
        for (int i = 0; i < p->cpus.size(); ++i) {
            // A core may list a CPU number at or above cpu_count; the set grows before the bit is
            // set.
            if (p->cpus[i] >= cpus.size()) cpus.resize(p->cpus[i] + 1);
            cpus.set(p->cpus[i]);
        }
}

// Works in three stages: refusals that need no search, a search over combinations of candidate
// cores that lets the CPU manager form the tasks, and, if too few fit, a retry on plain CPUs when
// the request allows it. Each refusal stores its reason for the step.
int cmPCoreManager::check_usage(const PCoreRequest& request, const int& needed, const int& max_tasks,
                                CpuUsageList& usages, const BitArray* within, const int& when,
                                int& tasks_found) const {
    dprintfx(0, D2_NEWJOBS, "cmPCoreManager::check_usage: Entered\n");
    // A copy, because the kind may be changed below while the caller's request must stay as it is.
    PCoreRequest req = request;
    const int smt = smtState();
    const bool smt_on = smt == 1 || smt == 3;
    if (!req.cpu_fallback && smt == 2) {
        StepScheduleResult::storeMachineResult(796, kReason796, kCoreAffinity, "SMT is not support on this machine", 0,
                                               needed);
        return refuse(169);
    }
    // A null `within` means no limit, while a set with no members rules out every CPU.
    if (within && !within->any()) {
        StepScheduleResult::storeMachineResult(
            815, "This machine cannot meet the \" %s \" request of this step. The number of tasks meeting the requirement = %d, needed = %d .\n",
            kCoreAffinity, 0, needed);
        return refuse(179);
    }
    if (req.cpus_per_core != 0 && !smt_on) {
        StepScheduleResult::storeMachineResult(796, kReason796Single, kCoreAffinity, "SMT is not enabled on this machine",
                                               0, needed);
        return refuse(189);
    }
    // From here the count means whole cores: a kind 2 request for 4 CPUs becomes one for 4 cores
    // per task.
    if (req.kind == 2 && smt == 0) req.kind = 1;
    // Answers max_tasks without looking at cores and without adding usages, so a caller cannot
    // expect one usage per task here.
    if (when == 1 && (!consumable() || req.cpu_fallback)) {
        leave(281);
        return max_tasks;
    }
    const int mcpc = cpusPerCore();
    if (mcpc < req.cpus_per_core && !req.cpu_fallback) {
        dprintfx(D_QUEUES, 0, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(796, kReason796, kCoreAffinity,
                                               "The number of cpus per core requested cannot be met", 0, needed);
        return refuse(299);
    }
    // With SMT on, a task may bind as many threads as its cores have CPUs: 2 cores of 8 allow 16.
    // With state 0 it is one thread per counted core, and in other states there is no limit here.
    const bool threads_ok = smt_on ? req.parallel_threads <= mcpc * req.count
                                   : (smt == 0 ? req.parallel_threads <= req.count : true);
    if (!threads_ok) {
        dprintfx(D_QUEUES, 0,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel Threads. \n");
        StepScheduleResult::storeMachineResult(
            791, kReason796, "Parallel Threads",
            "The number of cpus from requested Cores are not enough to bind requested Parallel Threads", 0, needed);
        return refuse(310);
    }

    int cores_per_task;
    if (req.kind == 1) {
        cores_per_task = std::max(req.count, 1);
    } else {
        int per_core = mcpc;
        if (req.cpus_per_core != 0) per_core = std::min(per_core, req.cpus_per_core);
        // Keeps the division below from dividing by zero when no core has CPUs.
        per_core = std::max(per_core, 1);
        // Rounds up to whole cores: 6 CPUs at 4 per core need (6 + 3) / 4 = 2 cores.
        cores_per_task = (std::max(req.count, 1) + per_core - 1) / per_core;
    }

    // Candidate cores: enough plan-free CPUs; in a later space the cores
    // whose free CPUs are busy now go first, to keep idle cores whole.
    cmCpuManager* cpu = cpuMgr();
    const BitArray used = planUsed(when);
    const BitArray real_used = cpu ? cpu->usedCpusBArray() : BitArray(0);
    const int need_free = std::max(req.cpus_per_core, 1);
    const bool later = virtual_spaces().currentSpace > 0;
    std::vector<cmPCore*> full_busy, some_busy, idle;
    for (cmPCore* core : coreList()) {
        int free_cpus = 0, busy_now = 0;
        for (int c : core->cpuBArray().members()) {
            // Only CPUs that are free in the plan and inside `within` count, so busy_now is always
            // a part of free_cpus.
            if (used.test(c) || (within && !within->test(c))) continue;
            ++free_cpus;
            if (real_used.test(c)) ++busy_now;
        }
        if (free_cpus < need_free) continue;
        if (!later)
            idle.push_back(core);
        else if (busy_now == need_free)
            full_busy.insert(full_busy.begin(), core);
        else if (busy_now >= 1)
            some_busy.insert(some_busy.begin(), core);
        else
            idle.push_back(core);
    }
    // The order matters: combinations are formed from the front, so the preferred cores are tried
    // first.
    std::vector<cmPCore*> cand = full_busy;
    cand.insert(cand.end(), some_busy.begin(), some_busy.end());
    cand.insert(cand.end(), idle.begin(), idle.end());

    // Marks where this call's usages begin, so a failure can take back just those.
    const size_t first_usage = usages.size();
    int total = 0;
    bool success = false;
    // Without a CPU manager or enough candidates the search is skipped and total stays 0.
    if (static_cast<int>(cand.size()) >= cores_per_task && cpu) {
        // The running tally belongs to a single search and must start from zero for each
        // candidate.
        for (cmPCore* c : cand) c->setTasksRunningAcc(0);
        const BitArray mask = getCpusPerPCoreMask(req.cpus_per_core, when);
        int k = cores_per_task;
        std::vector<cmPCore*> comb(cand.begin(), cand.begin() + k);
        for (int round = 1;; ++round) {
            if (round > kMaxCoreRounds) {
                dprintfx(D_QUEUES, 0,
                         "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations reached. Could not find enough processor cores.\n");
                break;
            }
            std::vector<QxPCore*> base(comb.begin(), comb.end());
            BitArray cpus;
            getPCoreCpuArray(base, cpus);
            if (req.cpus_per_core != 0) cpus = cpuset::intersect(cpus, mask);
            // For whole cores the task size is taken before `within` cuts the set. Two 4-CPU cores
            // need 8; if `within` leaves 6, no task forms, rather than a smaller one.
            int cpt = req.kind == 1 ? cpus.count() : req.count;
            if (within) cpus = cpuset::intersect(cpus, *within);
            int formed = 0;
            if (cpt > 0 && cpus.count() >= cpt) {
                // Asks for at least one task, not `needed`, since the total gathers over several
                // combinations and is compared with `needed` only at the end.
                const int one = 1;
                const int remaining = max_tasks - total;
                formed = cpu->check_usage(cpt, one, remaining, usages, &cpus, when);
                total += formed;
            }
            if (formed > 0)
                for (cmPCore* c : comb) c->setTasksRunningAcc(c->tasks_running_acc + 1);
            if (total >= max_tasks) {
                success = true;
                break;
            }
            // Nothing formed here, so the next choice of k cores is tried with the candidates
            // unchanged.
            if (formed == 0) {
                if (next_combination(cand.begin(), cand.end(), comb.begin(), comb.end(), k)) continue;
                // CPUs of a kind 2 task may be spread thinly. A 6-CPU task sized for two 4-CPU
                // cores needs three if each has only 2 free, so k grows once the choices of size k
                // run out.
                if (req.kind == 2 && static_cast<int>(cand.size()) > k) {
                    ++k;
                    comb.assign(cand.begin(), cand.begin() + k);
                    continue;
                }
                break;
            }
            // Cores that received a task leave the candidates, so no later combination of this
            // search reuses them. This must happen before comb is filled again, as comb names the
            // cores to remove.
            for (cmPCore* c : comb) cand.erase(std::find(cand.begin(), cand.end(), c));
            if (static_cast<int>(cand.size()) < k) break;
            comb.assign(cand.begin(), cand.begin() + k);
        }
    }
    // Fewer than max_tasks is still a success if `needed` is reached: with needed 2 and max_tasks
    // 4, a total of 3 is returned with its usages.
    if (!success && total < needed) {
        // The partial placement is given up first, so usages never mixes core placements with
        // those of the plain CPU retry.
        releaseFrom(usages, first_usage);
        total = 0;
        if (req.cpu_fallback && cpu) {
            // With SMT on, whole cores are turned into CPUs: 2 cores of 4 ask for 8. Otherwise the
            // count itself is the number of CPUs.
            const int cpt = smt_on ? req.cpuReq(mcpc) : req.count;
            total = cpu->check_usage(cpt, needed, max_tasks, usages, within, when);
            if (total < needed) releaseFrom(usages, first_usage);
        }
        if (total < needed) {
            // The only place tasks_found is written; on success and on the early refusals the
            // caller's value stays. It keeps the shortfall while the return value becomes 0.
            tasks_found = total;
            StepScheduleResult::storeMachineResult(796, kReason796, kCoreAffinity,
                                                   "not enough processor cores available on this machine", total,
                                                   needed);
            total = 0;
        }
    }
    leave(670);
    return total;
}

// ---- bookings ------------------------------------------------------------------

void cmPCoreManager::initializeRequirementsOnResources() {
    // Clears both pending counts before the requirements of a new request are added up.
    for (cmPCore* c : coreList()) {
        c->tasks.resetRequirement();
        c->bound_tasks.resetRequirement();
    }
}

// Adds one task to each core the usage touches, however many of its CPUs are used. CPUs 0, 1 and 4
// on cores 0-3 and 4-7 add one to both cores.
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreRequest& req) {
    if (!u) return;
    for (cmPCore* c : coreList())
        if (c->sharesCpuWith(u->cpus)) {
            c->tasks.increaseRequirement(1);
            if (req.bindsStrictly()) c->bound_tasks.increaseRequirement(1);
        }
}

// Undoes increaseRequirementsOnResources and needs the same usage and an equally binding request,
// or the two counts drift apart.
void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreRequest& req) {
    if (!u) return;
    for (cmPCore* c : coreList())
        if (c->sharesCpuWith(u->cpus)) {
            c->tasks.decreaseRequirement(1);
            if (req.bindsStrictly()) c->bound_tasks.decreaseRequirement(1);
        }
}

// The counters hold used amounts, so taking resources away raises them.
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreRequest& req) {
    if (!u) return;
    for (cmPCore* c : coreList())
        if (c->sharesCpuWith(u->cpus)) {
            c->tasks.increaseReal(1);
            if (req.bindsStrictly()) c->bound_tasks.increaseReal(1);
        }
}

// The reverse of decreaseRealResources: giving resources back lowers the used counts, for the same
// cores and the same binding rule.
void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreRequest& req) {
    if (!u) return;
    for (cmPCore* c : coreList())
        if (c->sharesCpuWith(u->cpus)) {
            c->tasks.decreaseReal(1);
            if (req.bindsStrictly()) c->bound_tasks.decreaseReal(1);
        }
}

// Applies the requirements gathered per core to the real amounts, without needing the usages
// again. Both counters must move together.
void cmPCoreManager::decreaseRealResourcesByRequirements() {
    for (cmPCore* c : coreList()) {
        c->tasks.decreaseRealResourcesByRequirements();
        c->bound_tasks.decreaseRealResourcesByRequirements();
    }
}

// Takes back decreaseRealResourcesByRequirements, so the requirements must not have been reset or
// changed in between.
void cmPCoreManager::increaseRealResourcesByRequirements() {
    for (cmPCore* c : coreList()) {
        c->tasks.increaseRealResourcesByRequirements();
        c->bound_tasks.increaseRealResourcesByRequirements();
    }
}

// The same step on the virtual amounts, leaving the call for the real ones to the method above.
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    for (cmPCore* c : coreList()) {
        c->tasks.decreaseVirtualResourcesByRequirements();
        c->bound_tasks.decreaseVirtualResourcesByRequirements();
    }
}

void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    for (cmPCore* c : coreList()) {
        c->tasks.increaseVirtualResourcesByRequirements();
        c->bound_tasks.increaseVirtualResourcesByRequirements();
    }
}

// Resets both counters for the given space only through their own reset, core by core.
void cmPCoreManager::initializeVirtualResources(int space) {
    for (cmPCore* c : coreList()) {
        c->tasks.resetVirtual(space);
        c->bound_tasks.resetVirtual(space);
    }
}
