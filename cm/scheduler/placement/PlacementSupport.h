// What the placement methods share: machine order, reservation tests and the group cache.
#pragma once

#include <map>
#include <vector>

#include "stream/Ref.h"
#include "util/String.h"

class Accumulator;
class ClassRec;
class RunClassRec;
class Machine_Allocation;
class Node;
class cmMachine;
class cmMachineGroup;
class cmStep;

namespace placement {

// Second debug-word flag of the map and grouping entry and exit lines.
constexpr unsigned D2_MAP = 0x200;
// Second debug-word flag of the checks' entry and exit lines.
constexpr unsigned D2_CHECKS = 0x400;
// The "No need to try next fabric." line of the methods.
void no_next_fabric();

// The machines of the process in placement order (reservation order for
// whatfor 1, else machine priority): those with virtually preempted steps
// first, then the others. Borrowed pointers: "Update Queues" keeps them.
std::vector<cmMachine*> machine_order(int whatfor);
// The same into `out`, with `all` as room for the index's elements: both keep their storage.
void machine_order(int whatfor, std::vector<cmMachine*>& out, std::vector<void*>& all);

// Node record k of the step, in the step's order (null past the end).
Node* node_at(cmStep* step, int k);
int node_count(cmStep* step);
// Tasks per machine of a node record.
int initiators(Node* node);
bool scale_across(cmStep* step);
bool master_first_node(cmStep* step);
bool master_machine(cmMachine* m);
// The machine's run class of the class, without making one; null when none.
RunClassRec* runclass_of(cmMachine* m, ClassRec* c);
// Whether a host-list name names the machine (by any of its names).
bool names_machine(const string& host, cmMachine* m);

// The step's machine map bit of node record k for the machine.
bool in_map(cmStep* step, int k, cmMachine* m);
// Number of machines in any of the node records' maps.
int map_union_count(cmStep* step);

// The reservation tests of a walk; each records its text and logs it under
// the "RES(<fn>)" prefix. True when the machine cannot be used.
bool overlaps_reservation(cmStep* step, cmMachine* m, int whatfor, const char* fn);
bool outside_reservation(cmStep* step, cmMachine* m, const char* fn);

// A node whose machine may serve nobody else, and a machine nothing uses
// over the current range: the conditions of the group cache.
bool exclusive_node(cmStep* step, cmMachine* m);
bool empty_machine(cmMachine* m);

// The requirement test of a machine for the step: 0 met or evaluated
// before, else the code -8 or -9. A requirement text too long for the
// expression buffer is not met and never parsed.
int requirements_check(cmStep* step, cmMachine* m);
// Whether the requirement mask holds the machine.
bool requirements_evaluated(cmStep* step, cmMachine* m);

// The group cache of one placement call: every group's entries are reset
// at the start, the groups used are cleared at the end.
class GroupCache {
public:
    GroupCache(cmStep* step, int nodes, const char* release_label);
    ~GroupCache();
    GroupCache(const GroupCache&) = delete;
    GroupCache& operator=(const GroupCache&) = delete;

    // The machine's usable group (not pending for it) when the machine is
    // empty and the node exclusive; null otherwise.
    cmMachineGroup* eligible(cmMachine* m) const;
    // The cached result of node k for m's group; false when none.
    bool pick(cmMachine* m, int k, Machine_Allocation* into, int& rc, int& free_slots, const char* trace);
    void save(cmMachine* m, int k, Machine_Allocation* sample, int rc, int free_slots, const char* trace,
              const char* label);

private:
    cmStep* step_;
    const char* cleanup_label_;
    std::map<cmMachineGroup*, Ref<cmMachineGroup>> used_;   // each group used, held until the end
};

// Whether a machine is in any runlist of the placement.
bool in_run_lists(Accumulator* acc, cmMachine* m);
// Whether some node record has fewer reusable machines than it needs
// (its minimum, or its maximum with `use_max`); logs the count per record.
bool short_of_reusable(cmStep* step, Accumulator* acc, bool use_max, const char* trace);

// The first node's PREFERENCES on the machine: 1 met, 0 not, -1 undecided.
int preferences_met(cmStep* step, cmMachine* m);

}  // namespace placement
