// Placement records: a step's placement (Accumulator), one machine's share (Machine_Allocation), sorted lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "stream/Ref.h"
#include "util/InPlaceArray.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/UiList.h"

class BitVector;
class CpuUsage;
class MetaResourceAllocation;
class Node;
class QxAdapter;
class QxAdapter_Allocation;
class cmMachine;
class cmStep;
class cmZbPartition;
class Machine_Allocation;

// A placement's list link, as UiLink<T>, taken from those given back before
// as the records are (a placement lists hundreds of machines and drops them
// together). Seen wherever a placement's list is.
template <>
struct UiLink<Machine_Allocation> {
    UiLink* next = nullptr;       // null at the tail
    UiLink* previous = nullptr;   // null at the head
    Machine_Allocation* elem = nullptr;

    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);
};

// The adapter allocations of one Machine_Allocation, in the order they were
// made (the machine's adapter order). The holder owns the allocations.
using AdapterAllocations = std::vector<std::pair<QxAdapter*, QxAdapter_Allocation*>>;

// One machine's share of a placement. Reference counted: created with count
// 0, every list or slot that holds it takes a reference; the last release
// deletes it. Only the count is shared between threads (atomic); the contents
// belong to the dispatch thread and the start handlers under the
// scheduler's locks.
class Machine_Allocation {
public:
    Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Copies machine, tasks assigned, resource-set instances, CPU usages
    // (with references) and the preference level; the task maximum and the
    // adapter allocations stay as they were.
    Machine_Allocation& operator=(const Machine_Allocation& o);
    // Records come from those given back before: a local cluster's placement
    // makes and drops hundreds a step, and the allocator's slow path for each
    // was most of a replayed walk.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, std::size_t size);
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

    int get_ref(const char* label);
    // Releasing below 0 is fatal.
    int rel_ref(const char* label);
    int display_ref();

    // Drops CPU usages beyond the assigned tasks, last first.
    void scrubUsages();
    // Puts [first, last) in front of the CPU usages (one reference each).
    void addUsages(std::vector<CpuUsage*>::const_iterator first, std::vector<CpuUsage*>::const_iterator last,
                   const int& instances, const int& level);
    // The allocation of adapter `a`, made on first use.
    QxAdapter_Allocation* getAdapterAllocation(QxAdapter& a);
    void clearAdpAllocations();
    void swapAdpAllocations(AdapterAllocations& other);
    int adapterAllocationCount() const { return static_cast<int>(adapter_allocations.size()); }
    string& format(string& out, Node& node, string& indent);

    cmMachine* machine = nullptr;   // not referenced
    int max_tasks_on_machine = 0;
    int tasks_assigned_on_machine = 1;
    int pref_level = 0;
    AdapterAllocations adapter_allocations;
    std::vector<Ref<CpuUsage>> cpu_usages;
    int rc_rset_ins = 0;

private:
    ~Machine_Allocation();
    std::atomic<int> refs_{0};
};

// A machine kept back for a later task-geometry row; holds a reference on its allocation.
struct Slot {
    int machine_index = 0;
    cmMachine* machine = nullptr;
    int slot_key = 0;
    unsigned prefer = 0;
    Ref<Machine_Allocation> alloc;
    Slot* next = nullptr;

    // Ascending key, behind equal keys.
    void order_insert(Slot** head);
    // Deletes this slot and every one behind it, releasing their allocations.
    void delete_list();
    // Unlinks and deletes the first slot of machine m.
    static void find_delete(Slot** head, cmMachine* m);
    // Keeps the first max(bound, 0) + 1 slots; the number deleted.
    static int within_bound(Slot** head, int bound);
};

// A machine with its free task slots; holds a reference on its allocation.
struct Machine_Tasks {
    int task_slots = 0;
    int extra = 0;
    Ref<Machine_Allocation> alloc;
    Machine_Tasks* next = nullptr;

    // Descending task slots, behind equal keys.
    void order_insert(Machine_Tasks** head);
    void delete_list();
};

struct Step_Task {
    int value = 0;
    int key = 0;
    int word1 = 0;
    int word2 = 0;
    Step_Task* next = nullptr;

    void order_insert(Step_Task** head);
    void delete_list();
};

// An accumulator's list of allocations; it holds one reference on each
// element. Elements go in as a Ref and come out as one, so the list is the
// only place that gives a listed reference back.
class AllocationList : private UiList<Machine_Allocation> {
    using Base = UiList<Machine_Allocation>;

public:
    using Base::count;
    using Base::cursor_t;
    using Base::next;

    AllocationList() = default;
    ~AllocationList() override { clear("Accumulator::~Accumulator()"); }

    void insert_first(Ref<Machine_Allocation> a) { Base::insert_first(a.release()); }
    void insert_last(Ref<Machine_Allocation> a) { Base::insert_last(a.release()); }
    // The taking calls hand the list's reference over, given back under `label` unless passed on.
    Ref<Machine_Allocation> take_first(const char* label) {
        return Ref<Machine_Allocation>::adopt(Base::delete_first(), label);
    }
    // The element at the cursor; the cursor steps back as with delete_next.
    Ref<Machine_Allocation> take_at(cursor_t& c, const char* label) {
        Machine_Allocation* a = c ? c->elem : nullptr;
        Base::delete_next(c);
        return Ref<Machine_Allocation>::adopt(a, label);
    }
    // The first link holding a; empty when no link does.
    Ref<Machine_Allocation> take(Machine_Allocation* a, const char* label) {
        return Ref<Machine_Allocation>::adopt(Base::delete_elem(a), label);
    }
    Ref<Machine_Allocation> take(Machine_Allocation* a, cursor_t& c, const char* label) {
        return Ref<Machine_Allocation>::adopt(Base::delete_elem(a, c), label);
    }
    // Gives back every element, first to last.
    void clear(const char* label) {
        while (count > 0) take_first(label).reset();
    }
};

// The result of placing one step: per node entry the chosen machines, the
// qualified machines that miss PREFERENCES, and the task-geometry slots.
// Reference counted like Machine_Allocation; owns its slot lists and bit maps
// and holds one reference on every list element, on next, the partition and
// the scale-across share.
class Accumulator {
public:
    explicit Accumulator(int n);
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    void incrementTaskCount(int k) { task_count += k; }
    int taskCount() const { return task_count; }
    void setTaskCount(int k) { task_count = k; }
    void setMetaResourceAllocation(MetaResourceAllocation* m);
    string& format(string& out, cmStep& step, string& indent);
    // Empties the walk's marks (checkHistory, reusable, unusable), which only
    // a placement reads: a started step keeps its accumulator, and the marks
    // are a bit per machine of the cluster.
    void releaseMarks();


    // Per node record. A placement is made for every step considered and
    // nearly every step has one or two records: their lists live in place.
    static constexpr size_t kInPlace = 2;
    int max_nodes;
    InPlaceArray<AllocationList, kInPlace> run_list;
    InPlaceArray<AllocationList, kInPlace> non_pref_list;
    InPlaceArray<Slot*, kInPlace> slots;
    InPlaceArray<int, kInPlace> num_slot;
    SimpleVector<int> non_pref_seq{0, 5};
    int master = 0;
    int worker = 0;
    int top_row = 0;
    unsigned long long fabric = 0;
    InPlaceArray<BitVector*, kInPlace> checkHistory;
    InPlaceArray<BitVector*, kInPlace> reusable;
    BitVector* unusable = nullptr;
    int task_count = 0;
    Ref<Accumulator> next;   // the next placement of a coscheduled set
    cmZbPartition* zb_partition = nullptr;
    MetaResourceAllocation* meta = nullptr;

private:
    ~Accumulator();
    std::atomic<int> refs_{0};
};
