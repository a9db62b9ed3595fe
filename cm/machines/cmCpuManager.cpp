// cmCpuManager: CPU sets in use per virtual space, the CPU fit check and the two-phase CPU booking.
#include "cm/machines/cmCpuManager.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "cm/machines/cmMachine.h"
#include "config/ClusterConfig.h"
#include "config/QxClusterConfig.h"
#include "util/CString.h"
#include "util/QuickFormat.h"
#include "log/Log.h"
#include "util/ResourceAmount.h"

namespace {
// Shared by the whole process, unlike the record below, which is kept per thread.
StepScheduleResult::Sink g_sink = nullptr;
void* g_sink_arg = nullptr;

// Bound of the borrowing and sharing walks over the CPUs.
constexpr int kMaxCpuSteps = 10002;

int lastSpace() { return virtual_spaces().lastSpace; }
int currentSpace() { return virtual_spaces().currentSpace; }
}  // namespace

// ---- StepScheduleResult --------------------------------------------------------

namespace {
// The thread that decides keeps its own record: checks run for a query on
// another thread record nothing.
thread_local std::unique_ptr<StepScheduleRecord> g_record;
// Here it is compared and not dereferenced; it tells whose decision opened the record.
thread_local const cmStep* g_record_step = nullptr;
// The name of the machine looked at (a machine's own, which lives as long as
// the process): copied only when it gets a result, as most get none.
thread_local const string* g_machine = nullptr;
thread_local bool g_machine_opened = false;   // whether the record's last entry is g_machine's

// Does nothing while no record is open on this thread. A machine's entry is made at its first
// result, so machines without one leave no empty entry.
void record(bool machine, int number, const string& text) {
    if (!g_record) return;
    if (!machine) {
        g_record->global.push_back({number, text});
        return;
    }
    if (!g_machine_opened) {
        g_record->machines.push_back({g_machine ? *g_machine : string(), {}});
        g_machine_opened = true;
    }
    g_record->machines.back().results.push_back({number, text});
}
}  // namespace

void StepScheduleResult::storeMachineResult(int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    quick_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    string text(buf);
    record(true, number, text);
    // A sink takes the place of the log line; the record above gets the result either way.
    if (g_sink)
        g_sink(number, text, g_sink_arg);
    else
        dprintfx(D_NEGOTIATE, 0, "Machine result %d: %s\n", number, text.c_str());
}

void StepScheduleResult::storeGlobalScheduleResult(int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    quick_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    string text(buf);
    record(false, number, text);
    if (g_sink)
        g_sink(number, text, g_sink_arg);
    else
        dprintfx(D_NEGOTIATE, 0, "Schedule result %d: %s", number, text.c_str());
}

// Returns the former sink. Setting null sends results to the log again.
StepScheduleResult::Sink StepScheduleResult::setSink(Sink s, void* arg) {
    Sink old = g_sink;
    g_sink = s;
    g_sink_arg = arg;
    return old;
}

// Opens a new record and drops one that was not taken. Results are kept from here until
// takeScheduleResult().
void StepScheduleResult::setupScheduleResult(const cmStep* step) {
    g_record = std::make_unique<StepScheduleRecord>();
    g_record_step = step;
    g_machine = nullptr;
    g_machine_opened = false;
}

void StepScheduleResult::setPhase(int phase) {
    if (g_record) g_record->phase = phase;
}

// Machines are told apart by the address of the name, not its text, and the address is kept, so
// the string must outlive the record's use. Naming A, B and A again gives A two entries if it gets
// a result both times.
void StepScheduleResult::setupMachineScheduleResult(const string& machine) {
    if (!g_record || g_machine == &machine) return;
    g_machine = &machine;
    g_machine_opened = false;
}

// Borrowed: the pointer holds until this thread's next setupScheduleResult() or successful
// takeScheduleResult(). Null when no record is open.
const StepScheduleRecord* StepScheduleResult::current() { return g_record.get(); }

std::shared_ptr<const StepScheduleRecord> StepScheduleResult::takeScheduleResult(const cmStep* step) {
    // A record opened for another step stays with the decision that opened it.
    if (!g_record || g_record_step != step) return nullptr;
    // Ownership moves to the caller and g_record becomes null, so later results on this thread are
    // not recorded until the next setup.
    std::shared_ptr<const StepScheduleRecord> r(std::move(g_record));
    g_record_step = nullptr;
    g_machine = nullptr;
    g_machine_opened = false;
    return r;
}

// Read from the configuration's snapshot at each call, without regard to case; false when there is
// no cluster configuration.
bool cluster_counts_consumable_cpus() {
    QxClusterConfig* c = QxConfig::this_cluster;
    if (!c) return false;
    for (const string& r : c->snapshot()->get_list("SCHEDULE_BY_RESOURCES"))
        if (strcasecmpx(r.c_str(), "ConsumableCpus") == 0) return true;
    return false;
}

bool cluster_enforces_resources() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c && c->rqm_enabled();
}

// ---- CPU set helpers -----------------------------------------------------------

namespace cpuset {
// The result has the length of the longer set, so no member of either is lost.
BitArray unite(const BitArray& a, const BitArray& b) {
    BitArray r(std::max(a.size(), b.size()));
    for (int i : a.members()) r.set(i);
    for (int i : b.members()) r.set(i);
    return r;
}

BitArray intersect(const BitArray& a, const BitArray& b) {
    BitArray r(std::max(a.size(), b.size()));
    for (int i : a.members())
        if (b.test(i)) r.set(i);
    return r;
}

// This too takes the longer length: an 8-CPU set minus a 16-CPU set is 16 long. Callers that keep
// a fixed length therefore resize the result.
BitArray minus(const BitArray& a, const BitArray& b) {
    BitArray r(std::max(a.size(), b.size()));
    for (int i : a.members())
        if (!b.test(i)) r.set(i);
    return r;
}

// The bit set and the list of numbers come from the same set and must stay in agreement.
Ref<CpuUsage> newUsage(const BitArray& cpus) {
    auto* u = new CpuUsage;
    u->cpus = cpus;
    u->numbers = cpus.members();
    return Ref<CpuUsage>(u, "cpuset::newUsage");
}
}  // namespace cpuset

namespace {
void addUsage(CpuUsageList& usages, const BitArray& cpus) { usages.push_back(cpuset::newUsage(cpus)); }
}  // namespace

using cpuset::intersect;
using cpuset::minus;
using cpuset::unite;

// ---- cmCpuManager ----------------------------------------------------------------

cmCpuManager::cmCpuManager() = default;
cmCpuManager::~cmCpuManager() = default;

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

// A manager not tied to a machine counts its CPUs as consumable.
bool cmCpuManager::consumableCpus() const { return machine_ ? machine_->isConsumableCpusEnabled() : true; }

// Every CPU below cpu_count, in use or not; check_usage() takes the used ones away itself. A
// negative count gives an empty set.
BitArray cmCpuManager::availCpusBArray() const {
    BitArray b(cpu_count > 0 ? cpu_count : 0);
    b.set_all(true);
    return b;
}

// The writable set of a space, or null when the space is out of range or has no slot. A missing
// slot is added here, empty and as long as real_used_. Adding one may move the vector, so do not
// keep the pointer across another call.
BitArray* cmCpuManager::slotSet(int space) {
    VirtualSpaces& vs = virtual_spaces();
    if (space < 0 || space >= vs.vsMap.size()) return nullptr;
    const int slot = vs.vsMap[space];
    if (slot < 0) return nullptr;
    if (static_cast<int>(space_used_.size()) <= slot) space_used_.resize(slot + 1, BitArray(real_used_.size()));
    return &space_used_[slot];
}

// The reading counterpart of slotSet(): it adds nothing, and a space without a set reads as empty.
BitArray cmCpuManager::usedInSpace(int space) const {
    VirtualSpaces& vs = virtual_spaces();
    if (space < 0 || space >= vs.vsMap.size()) return BitArray(0);
    const int slot = vs.vsMap[space];
    if (slot < 0 || slot >= static_cast<int>(space_used_.size())) return BitArray(0);
    return space_used_[slot];
}

// A CPU counts as used if it is taken in one of the spaces from current to last: {0} in one and
// {3} in the next give {0,3}.
BitArray cmCpuManager::usedOverRange() const {
    BitArray u(std::max(cpu_count, 0));
    for (int k = currentSpace(); k <= lastSpace(); ++k) u = unite(u, usedInSpace(k));
    return u;
}

// Grows the real, per-space and pending sets together, so that a usage wider than those seen
// before fits them. It does not shrink them.
void cmCpuManager::lengthen(int n) {
    if (n <= real_used_.size()) return;
    real_used_.resize(n);
    for (BitArray& b : space_used_) b.resize(n);
    pending_.resize(n);
}

// Empties the pending set but keeps its length. The requirements are gathered there first and
// booked by the ...ByRequirements calls.
void cmCpuManager::initializeRequirementsOnResources() { pending_ = BitArray(pending_.size()); }

// The pending set keeps no counts: a CPU added by two usages is in it once, and a single decrease
// takes it out.
void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    if (u->cpus.size() >= pending_.size()) pending_.resize(u->cpus.size());
    pending_ = unite(pending_, u->cpus);
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    if (u->cpus.size() >= pending_.size()) pending_.resize(u->cpus.size());
    BitArray keep = minus(pending_, u->cpus);
    keep.resize(pending_.size());
    pending_ = keep;
}

// Less resource means more CPUs marked used. A real booking is entered in the real set and in the
// spaces from 0 to the last, not just from the current one.
void cmCpuManager::decreaseRealResources(CpuUsage* u) {
    if (!u) return;
    lengthen(u->cpus.size());
    real_used_ = unite(real_used_, u->cpus);
    for (int k = 0; k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) *b = unite(*b, u->cpus);
}

void cmCpuManager::increaseRealResources(CpuUsage* u) {
    if (!u) return;
    std::vector<int> m = u->cpus.members();
    // check_usage() starts borrowing just after this CPU. A usage without CPUs leaves the old
    // value.
    if (!m.empty()) last_freed_cpu_ = m.back();
    lengthen(u->cpus.size());
    BitArray r = minus(real_used_, u->cpus);
    r.resize(real_used_.size());
    real_used_ = r;
    for (int k = 0; k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) {
            BitArray x = minus(*b, u->cpus);
            x.resize(b->size());
            *b = x;
        }
}

// The same booking as decreaseRealResources(), with the pending set as the usage. The pending set
// is left as it is, so the booking can be taken back.
void cmCpuManager::decreaseRealResourcesByRequirements() {
    lengthen(pending_.size());
    real_used_ = unite(real_used_, pending_);
    for (int k = 0; k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) *b = unite(*b, pending_);
}

// Undoes the call above as long as the pending set has not changed in between. last_freed_cpu_ is
// not moved.
void cmCpuManager::increaseRealResourcesByRequirements() {
    BitArray r = minus(real_used_, pending_);
    r.resize(real_used_.size());
    real_used_ = r;
    for (int k = 0; k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) {
            BitArray x = minus(*b, pending_);
            x.resize(b->size());
            *b = x;
        }
}

// Books from the current space to the last; the real set and earlier spaces stay untouched.
void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    for (int k = currentSpace(); k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) *b = unite(*b, pending_);
}

// Takes out the pending CPUs over the same range, so to undo a virtual booking the space range and
// the pending set must be those it was made with.
void cmCpuManager::increaseVirtualResourcesByRequirements() {
    for (int k = currentSpace(); k <= lastSpace(); ++k)
        if (BitArray* b = slotSet(k)) {
            BitArray x = minus(*b, pending_);
            x.resize(b->size());
            *b = x;
        }
}

// Space 0 starts from real use, a later one from the space before it, so spaces must be
// initialized in rising order.
void cmCpuManager::initializeVirtualResources(int space) {
    BitArray from = space == 0 ? real_used_ : usedInSpace(space - 1);
    if (BitArray* b = slotSet(space)) *b = from;
}

// True when used, pending and the usage's own CPUs do not overlap. With used {0,1} and pending
// {2}, a usage of {2,3} fails on CPU 2. A null usage leaves the test of pending against used.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u) {
    BitArray used = usedOverRange();
    BitArray used_req = intersect(used, pending_);
    BitArray cu_used = u ? intersect(u->cpus, used) : BitArray(0);
    BitArray cu_req = u ? intersect(u->cpus, pending_) : BitArray(0);
    dprintfx(D_QUEUES, 0, "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", used.to_string().c_str(),
             used_req.to_string().c_str(), cu_used.to_string().c_str(), cu_req.to_string().c_str());
    return !used_req.any() && !cu_used.any() && !cu_req.any();
}

// Counts the tasks, up to max_tasks, that can have cpus_per_task CPUs, and when that reaches
// needed appends the tasks' CPU sets to usages. With when 1 the CPUs in use are ignored for the
// count, with 0 they are considered, and other values count nothing. A given within narrows the
// choice to its CPUs.
int cmCpuManager::check_usage(const int& cpus_per_task, const int& needed, const int& max_tasks,
                              CpuUsageList& usages, const BitArray* within, const int& when) const {
    dprintfx(0, D2_NEWJOBS, "cmCpuManager::check_usage: Entered\n");
    const BitArray all = availCpusBArray();
    BitArray work = all;
    const BitArray real_used = real_used_;
    if (within) {
        work = intersect(work, *within);
        work.resize(all.size());
    }
    // Leaves before a result is stored, even when needed is 0.
    if (!work.any()) {
        dprintfx(0, D2_NEWJOBS, "cmCpuManager::check_usage: Exiting(%d)\n", 92);
        return 0;
    }
    const bool consumable = consumableCpus();
    const int cpt = cpus_per_task;
    int count = 0;
    // With 16 CPUs, 4 per task and max_tasks 3 this is min(4, 3) = 3. Where CPUs are not consumed,
    // max_tasks is the sole limit.
    if (when == 1) count = (!consumable || cpt == 0) ? max_tasks : std::min(work.count() / cpt, max_tasks);

    BitArray free_set = minus(all, usedOverRange());
    free_set.resize(all.size());
    if (when == 0) {
        // Consumable CPUs belong to one task, so just the free ones stay. With 0 CPUs per task
        // neither branch runs and work keeps used CPUs too.
        if (consumable && cpt != 0) {
            work = intersect(work, free_set);
            work.resize(all.size());
        } else if (!consumable && cpt != 0) {
            // Borrow CPUs in use, starting after the CPU freed last, so that
            // shared CPUs rotate over the machine.
            BitArray cand = intersect(work, free_set);
            cand.resize(all.size());
            // Whole tasks from free CPUs come first. With 6 free and 4 per task that is 1, and
            // partial starts at 0: the 2 left over do not count towards a borrowed task.
            int tasks = cand.count() / std::max(cpt, 1);
            int partial = 0;
            // With 8 CPUs and CPU 5 freed last, the walk visits 6, 7 and 0 to 4, and stops at 5.
            // While nothing has been freed (-1) it goes once from 0 to the end. The step bound
            // ends it if the last freed number lies beyond the CPUs.
            int c = last_freed_cpu_ + 1;
            for (int steps = 0; steps < kMaxCpuSteps; ++steps) {
                if (tasks >= max_tasks) break;
                if (c >= all.size()) {
                    if (last_freed_cpu_ == -1) break;
                    c = 0;
                }
                if (c == last_freed_cpu_) break;
                if (work.test(c) && !cand.test(c)) {
                    cand.set(c);
                    if (++partial == cpt) {
                        ++tasks;
                        partial = 0;
                    }
                }
                ++c;
            }
            // The borrowed set is taken if it serves enough tasks; otherwise work stays as it was,
            // with the used CPUs still in it.
            if (tasks >= needed) work = cand;
        }
        // 10 free consumable CPUs at 4 per task give 2. Without consumption tasks may share CPUs,
        // so the count is max_tasks.
        count = (consumable && cpt != 0) ? std::min(work.count() / cpt, max_tasks) : max_tasks;
    } else if (when != 1) {
        count = 0;
    }

    if (count >= needed) {
        if (cpt == 0) {
            // Tasks that ask for no CPUs of their own each get the whole working set.
            for (int i = 0; i < count; ++i) addUsage(usages, work);
        } else {
            dprintfx(D_QUEUES, 0, "work_cpus_ba:%s,  real_used_cpus_ba:%s\n", work.to_string().c_str(),
                     real_used.to_string().c_str());
            // In a later space a CPU may be busy now and free by then. Such CPUs are used up
            // first, which spares those free now.
            const bool later = currentSpace() > 0;
            int appended = 0;
            int steps = 0;
            bool done = false;
            // Each pass deals the working CPUs out once. Without consumption passes repeat and
            // tasks share: 4 CPUs, 2 per task and max_tasks 5 give 2, 2 and 1 tasks in three
            // passes.
            while (!done) {
                BitArray ordinary(all.size()), deferred(all.size());
                std::vector<BitArray> aside;
                for (int c = 0; c < all.size() && !done; ++c) {
                    // steps runs on across passes. If work holds fewer CPUs than one task needs,
                    // no pass completes a task, and this bound is what ends the repetition.
                    if (++steps > kMaxCpuSteps) {
                        done = true;
                        break;
                    }
                    if (!work.test(c)) continue;
                    // In space 0 every working CPU is ordinary, so groups are formed simply in
                    // rising CPU order.
                    if (!later || real_used.test(c)) {
                        ordinary.set(c);
                        if (ordinary.count() == cpt) {
                            addUsage(usages, ordinary);
                            ordinary = BitArray(all.size());
                            if (++appended >= max_tasks) done = true;
                        }
                    } else {
                        deferred.set(c);
                        if (deferred.count() == cpt) {
                            // Full groups of free-now CPUs wait here until the busy-now CPUs are
                            // dealt out.
                            aside.push_back(deferred);
                            deferred = BitArray(all.size());
                        }
                    }
                }
                if (later && !done) {
                    // Busy-now CPUs first: complete the partial ordinary
                    // group with free-now CPUs, then the free-now tasks.
                    if (ordinary.any() && deferred.any() && ordinary.count() + deferred.count() >= cpt) {
                        // With 4 per task, leftovers {1,2} and {5,6,7} make {1,2,5,6}.
                        BitArray mixed = ordinary;
                        for (int c : deferred.members()) {
                            if (mixed.count() >= cpt) break;
                            mixed.set(c);
                        }
                        addUsage(usages, mixed);
                        if (++appended >= max_tasks) done = true;
                    }
                    for (const BitArray& a : aside) {
                        if (done) break;
                        addUsage(usages, a);
                        if (++appended >= max_tasks) done = true;
                    }
                }
                // A consumable CPU can be given out once, so one pass is enough.
                if (consumable || steps > kMaxCpuSteps) done = true;
            }
        }
    }
    // A shortfall is reported and turned into 0 when the whole machine was considered. With within
    // given, the caller gets the short count itself and no result is stored.
    if (count < needed && !within) {
        StepScheduleResult::storeMachineResult(
            815, "This machine cannot not meet the %s request of this step. The number of tasks meeting the requirement = %d, needed = %d.",
            "RSet/CPU", count, needed);
        count = 0;
    }
    dprintfx(0, D2_NEWJOBS, "cmCpuManager::check_usage: Exiting(%d)\n", 350);
    return count;
}
