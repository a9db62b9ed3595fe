// cmMachineGroup: grouping tests, membership, pending marks and reference counts of machine groups.
#include "cm/machines/cmMachineGroup.h"

#include <atomic>
#include <climits>

#include "cm/machines/cmMachine.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

namespace {
// Collects machines whose scheduling attributes are equal, so that a group holds one pattern that
// candidate machines are compared with. init or reuseFor takes that pattern, including ownership
// of the summaries, from a first machine while the group is empty; canGroup then tests candidates
// and addMachine admits them. Membership lives in a table of references, a bit set and two
// counters, which change together under the group lock. Pending marks are a second bit set over
// the same machine indexes. The group's own lifetime runs on a count behind a separate lock, and
// the release that brings it to 0 deletes the object.
std::atomic<int> g_name_count{0};
// These labels serve both the lock checks and the reference that addMachine stores for a member.
const char* const kAdd = "void cmMachineGroup::addMachine(cmMachine*)";
const char* const kDel = "void cmMachineGroup::delMachine(cmMachine*)";

// The location globals are filled before qxexcept is called. The text goes through "%s", so a
// percent sign in a condition is not read as a format. The abort keeps the noreturn promise should
// qxexcept come back.
[[noreturn]] void groupFailure(int line, const char* what) {
    _qxexcept_File = "cm/cmMachine";
    _qxexcept_Line = line;
    _qxexcept_Exit = 1;
    qxexcept("%s", what);
    abort();
}

// The do/while(0) makes the macro one statement, so it also works under an if without braces. The
// condition is tested in every build, and __LINE__ gives the line of the use.
#define GROUP_ASSERT(cond, text) \
    do {                         \
        if (!(cond)) groupFailure(__LINE__, text); \
    } while (0)

// The values' texts are made only for a trace that is on: a report
// compares some twenty attributes, nearly always equal.
template <class A, class B, class Show>
bool differ(const char* what, const A& machine_value, const B& group_value, Show show) {
    // Equality is exact and returns before any text is made. With 8 cpus against a group's 16, the
    // trace shows [8] vs. [16] and the result is true.
    if (machine_value == group_value) return false;
    if (dprintf_flag_is_set(D_QUEUES, 0))
        dprintfx(D_QUEUES, 0, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", what,
                 string(show(machine_value)).c_str(), string(show(group_value)).c_str(), 1);
    return true;
}

// Widening to long long lets int and int64_t attributes share one comparison without loss.
bool differInt(const char* what, long long a, long long b) {
    return differ(what, a, b, [](long long v) { return string::format("%lld", v); });
}

// The explicit return type makes the lambda hand back a reference; without it the string would be
// copied once more.
bool differText(const char* what, const string& a, const string& b) {
    return differ(what, a, b, [](const string& v) -> const string& { return v; });
}

// The caller has already compared the summaries, so only the outcome is traced, not the contents.
bool summaryDiffers(const char* what, bool equal) {
    if (equal) return false;
    if (dprintf_flag_is_set(D_QUEUES, 0)) dprintfx(D_QUEUES, 0, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", what, 1);
    return true;
}

void logTest(const char* fn, cmMachine* m, const string& group) {
    dprintfx(D_QUEUES, 0, "%s, %s vs. %s\n", fn, m->name().c_str(), group.c_str());
}
}  // namespace

cmMachineGroup::cmMachineGroup()
    : group_lock_(1, 0, 0, "MachineGroup"), members_(32), pending_(32), ref_lock_(1, 0, 0) {
    sampleMachAllocs.resize(2);
    byNode_isQualified.assign(2, -255);
    dprintfx(D_QUEUES, 0, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() {
    // A member's own reference on the group is gone with the group: unlink
    // it without giving that reference back, then release the machine.
    std::vector<cmMachine*> all = memberListOf();
    // The loop walks a copied list because its body erases from member_table_.
    for (cmMachine* m : all) {
        // The destructor normally runs from rel_ref with the count at 0. Giving the reference back
        // in the usual way would take it to -1 and trip the assertion there.
        if (m->machine_group.get() == this) m->machine_group.release();
        Ref<cmMachine> member = std::move(*member_table_.find(m->machine_index));
        member_table_.erase(m->machine_index);
        members_.clear(m->machine_index);
        pending_.clear(m->machine_index);
        --countAll_;
        if (runPolicyExclusive(m)) --exclusive_count_;
        // The reference goes last because runPolicyExclusive still reads the machine, and this may
        // be the reference that keeps it alive.
        member.reset();
    }
    cleanAllSummary();
    dprintfx(D_QUEUES, 0, "destroy cmMachineGroup %s\n", name_.c_str());
}

// Counts the names given out by init. Destroying a group does not lower it, and reuseFor does not
// raise it.
int cmMachineGroup::nameCount() { return g_name_count.load(); }

// A machine without a run policy counts as not exclusive.
bool cmMachineGroup::runPolicyExclusive(cmMachine* m) const {
    return m->runpolicy && m->runpolicy->machine_mode == "exclusive";
}

char cmMachineGroup::modeChar(cmMachine* m) const { return runPolicyExclusive(m) ? 'E' : 'S'; }

void cmMachineGroup::init(cmMachine& m) {
    GROUP_ASSERT(countAll_ == 0, "countAll == 0");
    // fetch_add returns the value before the increment, so the first group gets number 0 and a
    // name starting with machGroup_0, while nameCount then returns 1. The name must be set before
    // takePattern, which logs it.
    number_ = g_name_count.fetch_add(1);
    name_ = string::format("machGroup_%d[%p]", number_, static_cast<void*>(this));
    dprintfx(D_QUEUES, 0, "name cmMachineGroup %s\n", name_.c_str());
    takePattern(m);
}

void cmMachineGroup::reuseFor(cmMachine& m) {
    // Members were admitted against the old pattern, so replacing it is allowed only when none are
    // left.
    GROUP_ASSERT(countAll_ == 0, "countAll == 0");
    takePattern(m);
}

void cmMachineGroup::takePattern(cmMachine& m) {
    // The summaries of an earlier pattern must go before the pointers are overwritten further
    // down, or nothing would refer to them any more.
    cleanAllSummary();
    // The summaries are brought up on the machine first, since their pointers are taken from it
    // below.
    m.doAllSummary();
    enforce_[0] = m.enforceResources();
    enforce_[1] = m.enforceCpu();
    enforce_[2] = m.enforceMemory();
    enforce_[3] = m.enforceVMemory();
    enforce_[4] = m.enforceLargePageMemory();
    rset_support_type_ = m.get_rset_support_type();
    architecture_ = m.architecture();
    cpus_ = m.get_cpus();
    machine_speed_ = m.get_machine_speed();
    master_node_exclusive_ = m.master_node_exclusive();
    opsys_ = m.opsys();
    real_memory_ = m.get_real_memory();
    state_avail_ = m.check_state_avail();
    large_page_size_ = m.get_large_page_size();
    large_page_count_ = m.get_large_page_count();
    total_real_memory_ = m.get_total_real_memory();
    smt_state_ = m.get_smt_state();
    level_ = m.level();
    provision_node_ = m.get_provision_node();
    if (m.runpolicy) {
        runpolicy_name_ = m.runpolicy->machine_mode;
        max_starters_ = m.runpolicy->max_starters;
        dstg_max_starters_ = m.runpolicy->max_dstg_starters;
    }
    pcore_sibling_count_ = m.getPCoreMgrSiblingCnt();
    start_expr_ = m.getSTARTExpr();
    p_rlSummary = m.p_rlSummary;
    p_adpSummary = m.p_adpSummary;
    p_mcmMgrSummary = m.p_mcmMgrSummary;
    p_flSummary = m.p_flSummary;
    p_plSummary = m.p_plSummary;
    p_runclassSummary = m.p_runclassSummary;
    // Ownership has moved to the group. Clearing the machine's pointers leaves one owner, so the
    // same summary is not cleaned up twice.
    m.p_rlSummary = nullptr;
    m.p_adpSummary = nullptr;
    m.p_mcmMgrSummary = nullptr;
    m.p_flSummary = nullptr;
    m.p_plSummary = nullptr;
    m.p_runclassSummary = nullptr;
    dprintfx(D_QUEUES, 0, "initialize cmMachineGroup %s, initial machine %s\n", name_.c_str(), m.name().c_str());
}

// For a machine that is in no group yet; one that has a group aborts. The tests stop at the first
// difference, so a trace shows one mismatch at most.
bool cmMachineGroup::canGroup(cmMachine* m) {
    GROUP_ASSERT(m->getMachineGroup() == nullptr, "cm_machine->getMachineGroup()==__null");
    bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    // A group shown as name:5:2 has five members, two of them exclusive; the letter after the
    // machine is its own mode.
    dprintfx(D_QUEUES, 0, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
             modeChar(m), name_.c_str(), countAll_, exclusive_count_, rc ? "true" : "false");
    return rc;
}

// Asks whether a member still fits after its attributes may have changed. The machine must have
// some group; if it is a different one, isGrouped already gives false. Unlike canGroup, the
// enforcement settings are not compared again.
bool cmMachineGroup::isIn(cmMachine* m) {
    GROUP_ASSERT(m->getMachineGroup() != nullptr, "cm_machine->getMachineGroup()!=__null");
    bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(D_QUEUES, 0, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(), modeChar(m),
             name_.c_str(), countAll_, exclusive_count_, rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
    logTest("bool cmMachineGroup::isGroupable_dynamic(cmMachine*)", m, name_);
    // A machine without a run policy matches no group, and the two limits below are read through
    // that pointer.
    if (!m->runpolicy) return false;
    if (differInt("get_max_tasks_per_machine()", m->runpolicy->max_starters, max_starters_)) return false;
    if (differInt("get_dstg_max_tasks_per_machine()", m->runpolicy->max_dstg_starters, dstg_max_starters_))
        return false;
    // The group's summary getters abort when no pattern has been taken, so init must come before
    // any of these tests.
    if (summaryDiffers("getRunclassSummary()", m->getRunclassSummary() == getRunclassSummary())) return false;
    if (summaryDiffers("getAdapterSummary()", m->getAdapterSummary() == getAdapterSummary())) return false;
    return true;
}

bool cmMachineGroup::isGroupable_static(cmMachine* m) {
    logTest("bool cmMachineGroup::isGroupable_static(cmMachine*)", m, name_);
    if (summaryDiffers("getResourceListSummary()", m->getResourceListSummary() == getResourceListSummary()))
        return false;
    if (differInt("get_smt_state()", m->get_smt_state(), smt_state_)) return false;
    if (differInt("get_cpus()", m->get_cpus(), cpus_)) return false;
    if (summaryDiffers("getMcmMgrSummary()", equal_mcm_summaries(m->getMcmMgrSummary(), getMcmMgrSummary())))
        return false;
    if (differInt("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), pcore_sibling_count_)) return false;
    if (differInt("get_real_memory()", m->get_real_memory(), real_memory_)) return false;
    if (differInt("get_large_page_size()", m->get_large_page_size(), large_page_size_)) return false;
    if (differInt("get_large_page_count()", m->get_large_page_count(), large_page_count_)) return false;
    if (differInt("get_total_real_memory()", m->get_total_real_memory(), total_real_memory_)) return false;
    if (differInt("check_state_avail()", m->check_state_avail(), state_avail_)) return false;
    if (summaryDiffers("getFeatureListSummary()", m->getFeatureListSummary() == getFeatureListSummary())) return false;
    if (summaryDiffers("getPoolListSummary()", m->getPoolListSummary() == getPoolListSummary())) return false;
    if (differInt("get_rset_support_type()", m->get_rset_support_type(), rset_support_type_)) return false;
    // Speeds are compared exactly, without tolerance. The trace prints six decimals, so 1.0000001
    // and 1.0 differ although both show as 1.000000.
    if (differ("get_machine_speed()", m->get_machine_speed(), machine_speed_,
               [](double v) { return string::format("%f", v); }))
        return false;
    if (differInt("get_master_node_exclusive()", m->master_node_exclusive(), master_node_exclusive_)) return false;
    if (differText("get_opsys()", m->opsys(), opsys_)) return false;
    if (differText("get_architecture()", m->architecture(), architecture_)) return false;
    if (differText("level()", m->level(), level_)) return false;
    if (differInt("get_provision_node()", m->get_provision_node(), provision_node_)) return false;
    // Repeated from the dynamic test because this method is public and can be called alone; the
    // next line reads through the pointer.
    if (!m->runpolicy) return false;
    if (differText("get_machine_mode()", m->runpolicy->machine_mode, runpolicy_name_)) return false;
    if (differText("getSTARTExpr()", m->getSTARTExpr(), start_expr_)) return false;
    return true;
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
    logTest("bool cmMachineGroup::isGroupable_config(cmMachine*)", m, name_);
    // When the cluster does not enforce resources, differing settings do not keep machines apart.
    if (!cluster_enforces_resources()) return true;
    // The order must match the indexes takePattern uses for enforce_, or the trace would name the
    // wrong setting.
    static const char* const kNames[5] = {"enforceResources()", "enforceCpu()", "enforceMemory()", "enforceVMemory()",
                                         "enforceLargePageMemory()"};
    for (int i = 0; i < 5; ++i)
        if (differInt(kNames[i], m->enforce_settings[i], enforce_[i])) return false;
    return true;
}

cmMachineGroup::Guard::Guard(cmMachineGroup& g, const char* fn, bool write)
    : ScopedLock(g.group_lock_, write ? LockMode::Write : LockMode::Read, fn, lock_trace::kSilent) {}

void cmMachineGroup::addMachine(cmMachine* m) {
    QX_REQUIRE_WRITE(group_lock_, kAdd);
    // Adding a member again changes nothing, so the counters and references stay right.
    if (isGrouped(m)) return;
    GROUP_ASSERT(m->runpolicy != nullptr, "runpolicy!=__null");
    m->setMachineGroup(this);
    const int idx = m->machine_index;
    // The table grows before the insert that would reach its threshold: with 7 entries and a
    // threshold of 8, 7 + 1 >= 8 holds and it is resized first.
    if (static_cast<unsigned>(member_table_.size() + 1) >= member_table_.threshold())
        member_table_.resize(member_table_.size() + 1);
    member_table_.insert(idx, Ref<cmMachine>(m, kAdd, kDel));
    // Both bit sets grow together, so an index valid in one is valid in the other. Index 40 in
    // sets of 32 resizes them to 72, which leaves room for the indexes after it.
    if (idx >= members_.size()) {
        members_.resize(idx + 32);
        pending_.resize(idx + 32);
    }
    members_.set(idx);
    ++countAll_;
    if (runPolicyExclusive(m)) ++exclusive_count_;
    dprintfx(D_QUEUES, 0, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().c_str(), modeChar(m),
             name_.c_str(), countAll_, exclusive_count_);
}

void cmMachineGroup::delMachine(cmMachine* m) {
    QX_REQUIRE_WRITE(group_lock_, kDel);
    // A machine that is not a member is ignored, so a second removal does no harm to the counters.
    if (!isGrouped(m)) return;
    // runPolicyExclusive takes a missing policy for shared, which would leave exclusive_count_ too
    // high. For the same reason a member's mode must not change between addMachine and this call.
    GROUP_ASSERT(m->runpolicy != nullptr, "runpolicy!=__null");
    // The machine may hold the group's last reference: keep it alive to the end.
    Ref<cmMachineGroup> self(this, kDel);
    m->setMachineGroup(nullptr);
    // The member's reference goes last, after the line that logs its leaving.
    Ref<cmMachine> member = std::move(*member_table_.find(m->machine_index));
    member_table_.erase(m->machine_index);
    members_.clear(m->machine_index);
    // addMachine does not touch pending marks, so one left here would pass to the next machine
    // added under this index.
    pending_.clear(m->machine_index);
    --countAll_;
    if (runPolicyExclusive(m)) --exclusive_count_;
    dprintfx(D_QUEUES, 0, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name().c_str(), modeChar(m),
             name_.c_str(), countAll_, exclusive_count_);
    member.reset();
}

void cmMachineGroup::delAllMachines() {
    // The list is a copy, so delMachine can erase from the table during the walk. The caller needs
    // the write lock that delMachine demands.
    for (cmMachine* m : memberList()) delMachine(m);
}

void cmMachineGroup::setPending(cmMachine* m) {
    // Only members can be marked; any other machine ends the process.
    GROUP_ASSERT(isGrouped(m), "false");
    pending_.set(m->machine_index);
    dprintfx(D_QUEUES, 0, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
             modeChar(m), name_.c_str(), countAll_, exclusive_count_);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    GROUP_ASSERT(isGrouped(m), "false");
    pending_.clear(m->machine_index);
    dprintfx(D_QUEUES, 0, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().c_str(),
             modeChar(m), name_.c_str(), countAll_, exclusive_count_);
}

bool cmMachineGroup::isPending(cmMachine* m) const { return pending_.test(m->machine_index); }
// Membership is judged by machine_index alone, so an index must stay fixed and belong to one
// machine while it is a member. The bits must agree with member_table_: delMachine uses the result
// of find without testing it.
bool cmMachineGroup::isGrouped(cmMachine* m) const { return members_.test(m->machine_index); }

// The iterator belongs to the caller and is handed on to getNextMachine; an empty group gives
// nullptr at once.
cmMachine* cmMachineGroup::getFirstMachine(Hashtable<int, Ref<cmMachine>>::iterator& it) {
    it = member_table_.begin();
    return getNextMachine(it);
}

cmMachine* cmMachineGroup::getNextMachine(Hashtable<int, Ref<cmMachine>>::iterator& it) {
    if (it == member_table_.end()) return nullptr;
    cmMachine* m = it.value().get();
    // The iterator already stands on the following entry when the machine is returned.
    ++it;
    return m;
}

// The pointers carry no reference of their own, so they are good only while the machines stay
// members.
std::vector<cmMachine*> cmMachineGroup::memberList() {
    QX_REQUIRE_READ(group_lock_, "std::vector<cmMachine*> cmMachineGroup::memberList()");
    return memberListOf();
}

std::vector<cmMachine*> cmMachineGroup::memberListOf() {
    std::vector<cmMachine*> all;
    for (auto it = member_table_.begin(); it != member_table_.end(); ++it) all.push_back(it.value().get());
    return all;
}

// This getter and the five after it return a reference into the group's own summary, which holds
// only until cleanAllSummary or the next takePattern.
const RunclassSummary_t& cmMachineGroup::getRunclassSummary() const {
    GROUP_ASSERT(p_runclassSummary != nullptr, "p_runclassSummary != __null");
    return *p_runclassSummary;
}
const PoolListSummary_t& cmMachineGroup::getPoolListSummary() const {
    GROUP_ASSERT(p_plSummary != nullptr, "p_plSummary != __null");
    return *p_plSummary;
}
const FeatureListSummary_t& cmMachineGroup::getFeatureListSummary() const {
    GROUP_ASSERT(p_flSummary != nullptr, "p_flSummary != __null");
    return *p_flSummary;
}
const McmMgrSummary_t& cmMachineGroup::getMcmMgrSummary() const {
    GROUP_ASSERT(p_mcmMgrSummary != nullptr, "p_mcmMgrSummary != __null");
    return *p_mcmMgrSummary;
}
const AdapterSummary_t& cmMachineGroup::getAdapterSummary() const {
    GROUP_ASSERT(p_adpSummary != nullptr, "p_adpSummary != __null");
    return *p_adpSummary;
}
const ResourceListSummary_t& cmMachineGroup::getResourceListSummary() const {
    GROUP_ASSERT(p_rlSummary != nullptr, "p_rlSummary != __null");
    return *p_rlSummary;
}

void cmMachineGroup::cleanAllSummary() {
    const char* n = name_.c_str();
    clean_summaries("machineGroup", n, p_rlSummary, p_adpSummary, p_mcmMgrSummary, p_flSummary, p_plSummary,
                    p_runclassSummary);
}

int cmMachineGroup::get_ref(const char* label) {
    int n;
    {
        WriteGuard g(ref_lock_, "int cmMachineGroup::get_ref(const char*)");
        // The new value is copied under the lock, so the trace and the caller see the count this
        // call produced, even if another thread changes it right after.
        n = ++ref_count_;
    }
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n", name_.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int cmMachineGroup::rel_ref(const char* label) {
    int n;
    {
        // The guard's scope must end before the delete below, because ref_lock_ is a member and
        // would be destroyed while still held.
        WriteGuard g(ref_lock_, "int cmMachineGroup::rel_ref(const char*)");
        n = --ref_count_;
    }
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n", name_.c_str(), n,
                 label ? label : "NULL");
    // A result below 0 means more releases than takes, and the process stops there.
    GROUP_ASSERT(n >= 0, "cmMachineGroup reference count below 0");
    // From here on only the local n may be used, as the object may be gone.
    if (n == 0) delete this;
    return n;
}

int cmMachineGroup::display_ref() { return ref_count_; }
