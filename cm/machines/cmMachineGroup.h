// cmMachineGroup: a reference-counted set of interchangeable machines and its grouping tests.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/machines/cmMachineSummary.h"
#include "job/model/BitVector.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/String.h"

class cmMachine;
class Machine_Allocation;

// The Counts of a Ref<Machine_Allocation, SampleCounts>: the placement,
// above the machines, installs its two calls before main (plain function
// pointers; an allocation exists only after that).
struct SampleCounts {
    using Call = int (*)(Machine_Allocation*, const char*);
    static inline Call take_call = nullptr;
    static inline Call give_call = nullptr;
    static void take(Machine_Allocation* a, const char* label) { take_call(a, label); }
    static void give(Machine_Allocation* a, const char* label) { give_call(a, label); }
};
using SampleAllocationRef = Ref<Machine_Allocation, SampleCounts>;

// Owns its summaries (taken over from its first machine) and one reference
// on each member. The group lock ("MachineGroup") guards membership, the
// pending set and the iteration (the scheduler takes it); the reference
// lock guards the count.
class cmMachineGroup {
public:
    cmMachineGroup();
    virtual ~cmMachineGroup();
    cmMachineGroup(const cmMachineGroup&) = delete;
    cmMachineGroup& operator=(const cmMachineGroup&) = delete;

    // Names the group and copies the grouping attributes of its first
    // machine, whose lock the caller holds.
    void init(cmMachine& m);
    // As init for an emptied group that keeps its number and name.
    void reuseFor(cmMachine& m);
    bool canGroup(cmMachine* m);
    bool isIn(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    bool isGroupable_static(cmMachine* m);
    bool isGroupable_config(cmMachine* m);
    // Caller holds the group lock for write.
    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    // delMachine for every member.
    void delAllMachines();
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    bool isPending(cmMachine* m) const;
    bool isGrouped(cmMachine* m) const;
    cmMachine* getFirstMachine(Hashtable<int, Ref<cmMachine>>::iterator& it);
    cmMachine* getNextMachine(Hashtable<int, Ref<cmMachine>>::iterator& it);
    // The members, borrowed; caller holds the group lock.
    std::vector<cmMachine*> memberList();

    const RunclassSummary_t& getRunclassSummary() const;
    const PoolListSummary_t& getPoolListSummary() const;
    const FeatureListSummary_t& getFeatureListSummary() const;
    const McmMgrSummary_t& getMcmMgrSummary() const;
    const AdapterSummary_t& getAdapterSummary() const;
    const ResourceListSummary_t& getResourceListSummary() const;
    void cleanAllSummary();

    virtual int get_ref(const char* label);
    // Destroys the group when the count reaches 0.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    const string& name() const { return name_; }
    int number() const { return number_; }
    int countAll() const { return countAll_; }
    int exclusiveCount() const { return exclusive_count_; }
    Semaphore& lock() { return group_lock_; }
    // The group lock for one scope; it writes no trace lines. `fn` must
    // outlive the guard.
    class Guard : public ScopedLock {
    public:
        Guard(cmMachineGroup& g, const char* fn, bool write);
    };
    // Groups named so far in this process.
    static int nameCount();

    // The placement cache of the scheduler (created here, used there).
    std::vector<SampleAllocationRef> sampleMachAllocs;   // each let go under its path's label
    std::vector<int> byNode_isQualified;
    int free_machine_slots = -1;

private:
    // memberList without the precondition: the destructor, whose group no one else sees.
    std::vector<cmMachine*> memberListOf();
    void takePattern(cmMachine& m);
    bool runPolicyExclusive(cmMachine* m) const;
    char modeChar(cmMachine* m) const;

    string name_ = "UNKNOWN";
    int number_ = 0;
    Semaphore group_lock_;
    BitArray members_;
    BitArray pending_;
    Hashtable<int, Ref<cmMachine>> member_table_;
    int countAll_ = 0;
    int exclusive_count_ = 0;
    Semaphore ref_lock_;
    int ref_count_ = 0;

    int enforce_[5] = {0, 0, 0, 0, 0};
    int rset_support_type_ = 3;
    string architecture_ = "UNKNOWN";
    int cpus_ = 0;
    double machine_speed_ = 1.0;
    int master_node_exclusive_ = 0;
    string opsys_ = "UNKNOWN";
    int64_t real_memory_ = 0;
    int state_avail_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_count_ = 0;
    int64_t total_real_memory_ = 0;
    int smt_state_ = 2;
    string level_ = "UNKNOWN";
    string runpolicy_name_ = "UNKNOWN";
    int max_starters_ = 0;
    int dstg_max_starters_ = 0;
    int provision_node_ = 0;
    string start_expr_;
    int pcore_sibling_count_ = 0;

    ResourceListSummary_t* p_rlSummary = nullptr;
    AdapterSummary_t* p_adpSummary = nullptr;
    McmMgrSummary_t* p_mcmMgrSummary = nullptr;
    FeatureListSummary_t* p_flSummary = nullptr;
    PoolListSummary_t* p_plSummary = nullptr;
    RunclassSummary_t* p_runclassSummary = nullptr;
};
