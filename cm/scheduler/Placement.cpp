// Placement records: reference counts, life cycle, ordered list elements and diagnostic texts.
#include "cm/scheduler/Placement.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "job/machine/Adapter.h"
#include "job/machine/CpuManager.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

namespace {
// A reference count; fatal below 0. Atomic: a placement takes and gives a
// reference per machine it measures, and a lock for each was most of that.
int change_count(std::atomic<int>& refs, int delta, const char* what, const void* self, const char* label) {
    // fetch_add returns the old value, so delta is added once more to get the count after this
    // change. When two threads release from 2, one gets 1 and the other 0, so exactly one of them
    // sees 0 and deletes. The acquire-release order lets that thread see what the others wrote
    // before they released.
    const int n = refs.fetch_add(delta, std::memory_order_acq_rel) + delta;
    if (n < 0)
        QX_SCHEDULER_FATAL("%s %p: reference count below zero (%d) at release by %s", what, self, n,
                           label ? label : "NULL");
    return n;
}

// The text of a node entry in the placement dumps.
string node_text(const Node& node, const string& indent) {
    string out = indent + "Node \"" + node.name + "\": min = " + string::format("%d", node.min_instances) +
                 ", max = " + string::format("%d", node.max_instances) + ", tasks = " +
                 string::format("%d", node.totalTasks()) + "\n";
    // An empty requirements or preferences text adds no line to the dump.
    if (!node.requirements.empty()) out += indent + "\trequirements = " + node.requirements + "\n";
    if (!node.preferences.empty()) out += indent + "\tpreferences = " + node.preferences + "\n";
    return out;
}

// Inserts e into the list at head behind every element that does not come after it.
template <class E, class Before>
void ordered_insert(E* e, E** head, Before before) {
    // Points at the link to rewrite, either the head or some element's next, so an empty list and
    // an insertion at the front need no case of their own. With keys 1, 3, 5 and a new 3, the walk
    // passes 1 and the old 3 and stops at the link to 5.
    E** at = head;
    while (*at && !before(*e, **at)) at = &(*at)->next;
    e->next = *at;
    *at = e;
}
}  // namespace

// ---- Machine_Allocation -----------------------------------------------------------

namespace {
// The machine groups hold their sample allocations through these.
[[maybe_unused]] const bool kSampleCountsInstalled = [] {
    // The bool exists only to have these assignments run during static initialization; its value
    // is not read.
    SampleCounts::take_call = [](Machine_Allocation* a, const char* label) { return a->get_ref(label); };
    SampleCounts::give_call = [](Machine_Allocation* a, const char* label) { return a->rel_ref(label); };
    return true;
}();
}  // namespace

namespace {
// Blocks of one size given back, linked through their first bytes, at most
// kKept of them (beyond, they go back to the heap). Never destroyed: blocks
// may be given back while the process exits. The mutex is a leaf.
class FreeBlocks {
public:
    static constexpr int kKept = 1 << 16;
    // The caller must pass the same size every time, since a kept block is handed out without a
    // look at its size. The block still holds old bytes, so the constructor has to set every
    // field.
    void* take(std::size_t size) {
        if (kReuse) {
            std::lock_guard<std::mutex> g(mu_);
            if (void* p = head_) {
                // The first bytes of a kept block hold the address of the next one, null at the
                // end; this must be read before the block is handed out and overwritten.
                head_ = *static_cast<void**>(p);
                --count_;
                return p;
            }
        }
        return ::operator new(size);
    }
    void give(void* p) {
        if (p == nullptr) return;
        // The guard ends with this block, so a release to the heap when the list is full runs
        // without the mutex.
        if (kReuse) {
            std::lock_guard<std::mutex> g(mu_);
            if (count_ < kKept) {
                *static_cast<void**>(p) = head_;
                head_ = p;
                ++count_;
                return;
            }
        }
        ::operator delete(p);
    }

private:
    // The sanitizers see every block's own allocation and release.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr bool kReuse = false;
#else
    static constexpr bool kReuse = true;
#endif
    std::mutex mu_;
    void* head_ = nullptr;
    int count_ = 0;
};
FreeBlocks& free_records() {
    static auto* f = new FreeBlocks;
    return *f;
}
// A list apart from free_records(), because links and records are taken with their own sizes and
// one list would hand out blocks of the wrong one.
FreeBlocks& free_links() {
    static auto* f = new FreeBlocks;
    return *f;
}
}  // namespace

void* Machine_Allocation::operator new(std::size_t size) {
    // Only blocks of exactly the record's size come from the list. The sized delete makes the same
    // test, so a block of another size never gets into it.
    return size == sizeof(Machine_Allocation) ? free_records().take(size) : ::operator new(size);
}

void* Machine_Allocation::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Reuses the throwing form and turns its bad_alloc into the null that callers of the nothrow
    // form test for.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Only for a construction that threw: none does, and the record goes to the heap.
void Machine_Allocation::operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

void Machine_Allocation::operator delete(void* p, std::size_t size) {
    if (size == sizeof(Machine_Allocation))
        free_records().give(p);
    else
        ::operator delete(p);
}

void* UiLink<Machine_Allocation>::operator new(std::size_t size) {
    return size == sizeof(UiLink) ? free_links().take(size) : ::operator new(size);
}

void UiLink<Machine_Allocation>::operator delete(void* p, std::size_t size) {
    if (size == sizeof(UiLink))
        free_links().give(p);
    else
        ::operator delete(p);
}

Machine_Allocation::Machine_Allocation() = default;

// The usages are references and are released here; the adapter allocations are plain owned
// pointers that the vector would not delete, hence the explicit clear.
Machine_Allocation::~Machine_Allocation() {
    for (Ref<CpuUsage>& u : cpu_usages) u.reset("Machine_Allocation::~Machine_Allocation()");
    cpu_usages.clear();
    clearAdpAllocations();
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& o) {
    if (&o == this) return *this;
    machine = o.machine;
    tasks_assigned_on_machine = o.tasks_assigned_on_machine;
    rc_rset_ins = o.rc_rset_ins;
    // The new references first: o may share usages with this record.
    std::vector<Ref<CpuUsage>> taken;
    taken.reserve(o.cpu_usages.size());
    for (const Ref<CpuUsage>& u : o.cpu_usages) taken.emplace_back(u.get(), "Machine_Allocation::operator=");
    for (Ref<CpuUsage>& u : cpu_usages) u.reset("Machine_Allocation::operator=");
    cpu_usages = std::move(taken);
    pref_level = o.pref_level;
    return *this;
}

int Machine_Allocation::get_ref(const char* label) {
    return change_count(refs_, 1, "Machine_Allocation", this, label);
}

int Machine_Allocation::rel_ref(const char* label) {
    int n = change_count(refs_, -1, "Machine_Allocation", this, label);
    // The count is kept in a local because the object is gone after this. A caller that gets 0
    // must not use its pointer again, and the record must have been made with new.
    if (n == 0) delete this;
    return n;
}

int Machine_Allocation::display_ref() {
    // Another thread may change the count right after the load, so the result fits a display and
    // not a decision to delete.
    return refs_.load(std::memory_order_acquire);
}

void Machine_Allocation::scrubUsages() {
    // With 5 usages and 3 tasks the last two are dropped. The cast keeps the comparison signed, as
    // a negative task count would turn into a huge unsigned one; the empty test then ends the loop
    // for such a count.
    while (static_cast<int>(cpu_usages.size()) > tasks_assigned_on_machine && !cpu_usages.empty()) {
        Ref<CpuUsage> u = std::move(cpu_usages.back());
        cpu_usages.pop_back();
        u.reset("void Machine_Allocation::scrubUsages()");
    }
}

void Machine_Allocation::addUsages(std::vector<CpuUsage*>::const_iterator first,
                                   std::vector<CpuUsage*>::const_iterator last, const int& instances,
                                   const int& level) {
    const auto kept = static_cast<std::ptrdiff_t>(cpu_usages.size());
    for (auto it = first; it != last; ++it) cpu_usages.emplace_back(*it, "Machine_Allocation::addUsages");
    // The new usages were appended behind the kept ones; the rotation brings them to the front
    // with both orders intact. With A, B kept and C, D added, kept is 2 and A B C D becomes C D A
    // B.
    std::rotate(cpu_usages.begin(), cpu_usages.begin() + kept, cpu_usages.end());
    rc_rset_ins = instances;
    pref_level = level;
}

QxAdapter_Allocation* Machine_Allocation::getAdapterAllocation(QxAdapter& a) {
    for (auto& e : adapter_allocations)
        if (e.first == &a) return e.second;
    // The allocation is given the address of this record's list, which is why swapAdpAllocations
    // has to rewrite owner when allocations change lists.
    QxAdapter_Allocation* made = QxAdapter_Allocation::createAdapterAllocation(&a, &adapter_allocations);
    adapter_allocations.emplace_back(&a, made);
    return made;
}

void Machine_Allocation::clearAdpAllocations() {
    for (auto& e : adapter_allocations) delete e.second;
    adapter_allocations.clear();
}

void Machine_Allocation::swapAdpAllocations(AdapterAllocations& other) {
    // The swap exchanges the contents while both vectors stay at their addresses, so each
    // allocation's owner would still name the list it came from. Both loops are needed to put that
    // right.
    adapter_allocations.swap(other);
    for (auto& e : adapter_allocations)
        if (e.second) e.second->owner = &adapter_allocations;
    for (auto& e : other)
        if (e.second) e.second->owner = &other;
}

string& Machine_Allocation::format(string& out, Node&, string& indent) {
    // Replaces what out held, so callers that build a longer dump pass a separate string and
    // append it.
    out = indent + ">>> " + (machine ? machine->name() : string("")) + "\truns " +
          string::format("%d", tasks_assigned_on_machine) +
          " num_tasks(Note: for by_node step, this means num_nodeInstance.)\n";
    out += indent + "\t Adapter Allocations number = " + string::format("%d", adapterAllocationCount()) + "\n";
    for (auto& e : adapter_allocations) {
        if (!e.second) continue;
        string text;
        out += e.second->format(text, indent + "\t\t") + "\n";
    }
    return out;
}

// ---- list elements ------------------------------------------------------------------

void Slot::order_insert(Slot** head) {
    ordered_insert(this, head, [](const Slot& a, const Slot& b) { return a.slot_key < b.slot_key; });
}

// Deletes the object it is called on, so the caller must clear its own pointer afterwards and must
// not call this through null. The next pointer is read before each delete.
void Slot::delete_list() {
    Slot* s = this;
    while (s) {
        Slot* n = s->next;
        s->alloc.reset("void Slot::delete_list()");
        delete s;
        s = n;
    }
}

void Slot::find_delete(Slot** head, cmMachine* m) {
    // Walks the links rather than the slots, so the first slot is unlinked by rewriting *head like
    // the others. The list stays as it was when no slot has machine m.
    for (Slot** at = head; *at; at = &(*at)->next) {
        if ((*at)->machine != m) continue;
        Slot* s = *at;
        *at = s->next;
        s->alloc.reset("void Slot::find_delete(Slot**, cmMachine*)");
        delete s;
        return;
    }
}

int Slot::within_bound(Slot** head, int bound) {
    // Bound 2 keeps 3 slots and deletes 2 of a list of 5; a negative bound counts as 0 and keeps
    // one.
    const int keep = std::max(bound, 0) + 1;
    Slot** at = head;
    for (int i = 0; i < keep && *at; ++i) at = &(*at)->next;
    if (*at == nullptr) return 0;
    int deleted = 0;
    // Counted before the deletion, as delete_list() reports no number.
    for (Slot* s = *at; s; s = s->next) ++deleted;
    Slot* rest = *at;
    *at = nullptr;
    rest->delete_list();
    return deleted;
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
    // The greater-than test makes the order descending: 4 put into 8, 4, 2 lands between the old 4
    // and the 2.
    ordered_insert(this, head,
                   [](const Machine_Tasks& a, const Machine_Tasks& b) { return a.task_slots > b.task_slots; });
}

void Machine_Tasks::delete_list() {
    Machine_Tasks* t = this;
    while (t) {
        Machine_Tasks* n = t->next;
        t->alloc.reset("void Machine_Tasks::delete_list()");
        delete t;
        t = n;
    }
}

void Step_Task::order_insert(Step_Task** head) {
    ordered_insert(this, head, [](const Step_Task& a, const Step_Task& b) { return a.key < b.key; });
}

void Step_Task::delete_list() {
    Step_Task* t = this;
    while (t) {
        Step_Task* n = t->next;
        delete t;
        t = n;
    }
}

// ---- Accumulator ----------------------------------------------------------------------


Accumulator::Accumulator(int n)
    : max_nodes(std::max(n, 0)),
      run_list(static_cast<size_t>(max_nodes)),
      non_pref_list(static_cast<size_t>(max_nodes)),
      slots(static_cast<size_t>(max_nodes)),
      num_slot(static_cast<size_t>(max_nodes)),
      checkHistory(static_cast<size_t>(max_nodes)),
      reusable(static_cast<size_t>(max_nodes)) {
    // Logs n as it was asked for; max_nodes is already clamped, so for -1 the log shows -1 while
    // the arrays are sized for 0 records.
    dprintfx(D_QUEUES, 0, "max_nodes from totalTasks requested %d \n", n);
}

Accumulator::~Accumulator() {
    static const char* const label = "Accumulator::~Accumulator()";
    // Goes through the setter so that the reference on the held share is given back.
    setMetaResourceAllocation(nullptr);
    for (int i = 0; i < max_nodes; ++i) {
        // Emptied here, so the list's own destructor finds nothing left to release.
        run_list[i].clear(label);
        non_pref_list[i].clear(label);
        if (slots[i]) slots[i]->delete_list();
        slots[i] = nullptr;
        delete checkHistory[i];
        delete reusable[i];
    }
    delete unusable;
    if (zb_partition) Services::current().partitions->partition_ref(zb_partition, false);
    // This may be the last reference on the next placement, whose destructor then runs inside this
    // one, and so on down the coscheduled chain.
    next.reset();
}

void Accumulator::releaseMarks() {
    for (int i = 0; i < max_nodes; ++i) {
        // Assigns an empty map and keeps the BitVector object, so the pointer stays valid and the
        // destructor still deletes it; a map that was never made stays null.
        if (checkHistory[i]) *checkHistory[i] = BitVector();
        if (reusable[i]) *reusable[i] = BitVector();
    }
    if (unusable) *unusable = BitVector();
}

int Accumulator::get_ref(const char* label) { return change_count(refs_, 1, "Accumulator", this, label); }

int Accumulator::rel_ref(const char* label) {
    int n = change_count(refs_, -1, "Accumulator", this, label);
    if (n == 0) delete this;
    return n;
}

int Accumulator::display_ref() {
    return refs_.load(std::memory_order_acquire);
}

void Accumulator::setMetaResourceAllocation(MetaResourceAllocation* m) {
    services::MultiCluster& mc = *Services::current().multicluster;
    // The old share is given back while meta still names it, and the new one is referenced after
    // the change. A null m only gives up what is held.
    if (meta) mc.meta_ref(meta, false);
    meta = m;
    if (meta) mc.meta_ref(meta, true);
}

string& Accumulator::format(string& out, cmStep& step, string& indent) {
    out = indent + ">>>>>>>>>> Acc for cm_step \"" + step.id + "\" <<<<<<<<<<\n";
    out += indent + "\ttask_count     = " + string::format("%d", task_count) + "\n";
    auto section = [&](InPlaceArray<AllocationList, kInPlace>& lists, const char* head) {
        // The step's record count can differ from the one this accumulator was sized for; the
        // smaller keeps the index inside the lists.
        const int n = std::min(step.max_nodes, max_nodes);
        for (int i = 0; i < n; ++i) {
            AllocationList& l = lists[i];
            if (l.count == 0) continue;
            Node* node = step.nodes.at(i);
            out += indent + head + string::format("%d", i) + "] <<<<<\n";
            out += indent + "\t\tsize = " + string::format("%d", l.count) + "\n";
            if (node) out += node_text(*node, indent + "\t\t");
            // A null cursor starts the walk at the first element.
            UiLink<Machine_Allocation>* c = nullptr;
            for (Machine_Allocation* a = l.next(c); a; a = l.next(c)) {
                string text;
                string inner = indent + "\t\t\t";
                // Stands in when the step has no node at this index, since
                // Machine_Allocation::format takes a reference and cannot be passed null.
                Node empty;
                out += a->format(text, node ? *node : empty, inner);
            }
        }
    };
    section(run_list, "\t>>>>> runlist[");
    out += "\n";
    section(non_pref_list, "\t>>>>> non_pref_list[");
    return out;
}
