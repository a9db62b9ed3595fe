// MetaScheduler: the division of a scale-across step over the clusters that offered to run it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/multicluster/MetaData.h"
#include "stream/ContextList.h"

class cmStep;

// Stateless: every operation is static and runs on the main cluster's
// dispatch thread without a lock; the caller holds the offers and the step
// for the call. Offers are only read. A division appended to `solution` is
// made of new records that the list takes over (with a reference when it
// counts them); every other record made on the way is deleted before the
// call returns. When no division is found the reason goes into
// SchedulingReasons::reasons (once per text).
class MetaScheduler {
public:
    MetaScheduler() = delete;

    // Records made by one division, owned until they go into a solution.
    using Results = std::vector<std::unique_ptr<MetaResourceAllocation>>;

    // Picks the method by the step's blocking kind. A step with a host list
    // or a task geometry cannot be divided (a local cluster has no
    // placement for it): false with a reason, and the step stays idle.
    static bool schedule_step(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                              ContextList<MetaResourceAllocation>& solution);

    // Each method gives false, with a reason, also for a division that holds
    // no machine, which would start the step on nothing.

    // One or two node types with node counts; false for any other number of nodes.
    static bool schedule_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                  ContextList<MetaResourceAllocation>& solution);
    // The one node's maximum instances as tasks, packed densely.
    static bool schedule_by_packing(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                    ContextList<MetaResourceAllocation>& solution);
    // The one node's minimum instances as tasks, in blocks of the blocking factor.
    static bool schedule_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                     ContextList<MetaResourceAllocation>& solution);

    // Places `tasks` in blocks of `blocking_factor` on the offers at the
    // positions in `chosen` (into `offers`, sorted largest first), one result
    // per offer that receives tasks, appended to `result`. False, with
    // nothing appended, when they cannot hold them.
    static bool assign_schedule_by_blocking(int tasks, int blocking_factor,
                                            const std::vector<MetaResourceAllocation*>& offers,
                                            const std::vector<int>& chosen, Results& result);

    // Whether n1_total big nodes and n2_total small ones hold between n1_min
    // and n1_max type-1 nodes and n2 type-2 nodes (big ones may stand in for
    // small ones); on success the nodes used and left over.
    static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2, int& assigned,
                                        int& leftover);

    // Sum of tasks_per_node^2 / node_count over every node set: lower is a
    // more even division.
    static double compute_schedule_by_blocking_weight(const Results& results);

    // One trace line per node set of `m`; the low word of `flags` is the
    // first flag word, the high word the second.
    static void dprintf_MetaResourceAllocation(uint64_t flags, MetaResourceAllocation* m, const char* prefix);
};
