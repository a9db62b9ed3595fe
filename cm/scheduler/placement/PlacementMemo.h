// PlacementMemo: what placement works out once in a cycle and reuses for the steps of the same shape.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/base/ReasonList.h"
#include "cm/steps/TaskEntries.h"
#include "job/model/BitVector.h"
#include "util/BTree.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class Accumulator;
class ClassRec;
class cmMachine;
class Scheduler;
class ProcessView;
class cmStep;
struct Expr;

namespace placement {

// The part of a step that its machine map depends on: steps of one class,
// tasks per machine and consumable asks get the same map, whatever machine
// counts they ask (a machine's entry never reads them). Steps with host
// lists, adapters, task geometry or resource sets have no shape (built
// each time).
struct MapShape {
    ClassRec* cls = nullptr;
    bool interactive = false;
    std::vector<int> nodes;   // per node record: tasks per machine
    // Per node record, its consumables per instance: the map reads only the
    // machines' totals of them, which change with a machine's report.
    std::vector<std::vector<std::pair<string, int64_t>>> asks;
    bool operator==(const MapShape& o) const = default;
};

// A whole machine map of a step that had none, as the map build left it.
struct MapCopy {
    MapShape shape;
    std::vector<BitVector> node_machines;
    BitVector usable;
    TaskEntries max_machine_tasks;   // shared with the steps given the map
    // The text past its first line, which names the step's minimum and is
    // made for each step given the map.
    string reasons;
    int machines_with_tasks = 0;
    unsigned made = 0;   // the scheduler's change count when the machines were read
    unsigned epoch = 0;  // Scheduler::machineEpoch() then
    bool in_order = false;   // the machines were read in index order
    // The quiet keys of the steps given the map, by their minimum of
    // tasks, made at the first of each: every other input of a key is the
    // map's or the shape's.
    mutable std::vector<std::pair<int64_t, uint64_t>> quiet_keys;
    // The whole text of the steps given the map, by their tasks per machine
    // and minimum: formatted once, not per step.
    mutable std::vector<std::pair<std::pair<int, int64_t>, string>> texts;
};

// What a walk over the machines for a step by nodes reads, besides the
// machines themselves: steps equal in all of it get the same walk while no
// amount and no machine changed.
struct WalkKey {
    unsigned machine_changes = 0;
    unsigned long amount_changes = 0;
    int spaces = 0, current = 0, last = 0;
    int machines = 0;
    int reservations = 0;
    ClassRec* cls = nullptr;
    int node_usage = 0;
    int max_tasks = 0;
    long long image = 0;
    int large_page = 0;
    long long disk = 0;
    bool staging = false;
    std::vector<int> nodes;   // per node record: tasks per machine, minimum, maximum
    // The step's maps, read in place (a bit per machine of the cluster: a
    // copy per step grows with the machines); a kept record points at its
    // own copies. Null: none.
    std::vector<const BitVector*> map;
    const BitVector* usable = nullptr;
    // Equal in every field, the maps by content.
    bool same(const WalkKey& o) const;
    // The fields read of the cycle and of the step's shape, as a walk now
    // would read them; the node records, maps and reservations are the
    // caller's.
    void takeCycleAndShape(const Scheduler& s, ProcessView& p, cmStep* step);
};

// A walk that placed nothing: the reasons it gave and the marks it left on
// the accumulator.
struct WalkRecord {
    WalkKey key;   // its maps point at map and usable below
    std::vector<BitVector> map;
    BitVector usable;
    std::shared_ptr<const ReasonList::Block> reasons;
    std::vector<BitVector> reusable, history;
    BitVector unusable;
};

// Owned by the scheduler; dispatch thread under "Update Queues" only. What
// it keeps holds for one cycle and only while no machine reported a change
// (the scheduler's change count), and only while the traces the skipped work
// would write are off: with them on, everything is worked out again.
class PlacementMemo {
public:
    PlacementMemo();
    ~PlacementMemo();
    PlacementMemo(const PlacementMemo&) = delete;
    PlacementMemo& operator=(const PlacementMemo&) = delete;

    // The shape of a step that never had a map, when it has one.
    static bool shapeOf(cmStep* step, MapShape& out);
    // The map kept for the shape over `machines` machines and `bits`-long
    // vectors; null when none is valid now.
    const MapCopy* map(const Scheduler& s, const MapShape& shape, int machines, int bits);
    // Keeps the step's map, built from the machines as they were at the
    // scheduler's change count `made`, read in index order when `in_order`.
    void keepMap(const Scheduler& s, const MapShape& shape, cmStep* step, int machines, int bits, unsigned made,
                 bool in_order);

    // A machine's START expression parsed once; null when it does not parse.
    // Evaluating one that names a variable reads the step (noteStepRead).
    const Expr* startExpression(const string& text);

    // The walk of a by-nodes placement. `beginWalk` fills the key of a step
    // whose walk may be reused (false: it is walked as always); `walk` is
    // the record of an equal walk; `keepWalk` keeps a walk that placed
    // nothing and read nothing of the step beyond the key.
    bool beginWalk(const Scheduler& s, cmStep* step, Accumulator* acc, int whatfor, int records, WalkKey& key);
    // Whether a walk over the machines for the step's first `records` node
    // records reads of the step only what a walk key holds.
    static bool readsOnlyTheKey(cmStep* step, int records);
    const WalkRecord* walk(const Scheduler& s, const WalkKey& key);
    // Puts the record's reasons and marks in place of a walk.
    static void replay(const WalkRecord& w, Accumulator* acc, int records);
    void keepWalk(const Scheduler& s, const WalkKey& key, Accumulator* acc, int records);
    // Called where a walk reads the step beyond its key: the walk is not kept.
    static void noteStepRead();
    // Whether a walk read the step since the last call; the mark is cleared.
    static bool takeStepRead();

    // The machines in placement order (machine_order), made again once the
    // index changed or a machine's virtually preempted steps came or went;
    // good until the next call.
    const std::vector<cmMachine*>& machineOrder(const Scheduler& s, int whatfor);
    // The same order read one machine at a time from the front. While no
    // machine has virtually preempted steps it is the index's own order, read
    // from the index: a start that re-files a machine then costs no move of
    // the machines it passes. Good while the index is not changed.
    class MachineSequence {
    public:
        MachineSequence() = default;
        MachineSequence(const MachineSequence&) = delete;
        MachineSequence& operator=(const MachineSequence&) = delete;
        // The next machine; null past the last.
        cmMachine* next();

    private:
        friend class PlacementMemo;
        const std::vector<cmMachine*>* list_ = nullptr;
        size_t at_ = 0;
        std::unique_ptr<BT_Path> path_;
        BT_Path::PathVector pv_{0, 5};
        bool started_ = false;
    };
    void machineSequence(const Scheduler& s, int whatfor, MachineSequence& out);
    // The priority index re-filed `m`, its stamp going from `before` to
    // `after`: an order made at `before` moves the machine to its new place
    // (a start re-files its machines, and a fresh order costs a pass over all).
    void followRefiled(cmMachine* m, uint64_t before, uint64_t after);
    // The index was built again around the machines `moved`, its stamp
    // going from `before` to `after`: an order that is the index's own
    // follows it as for one machine; any other is made again when asked for.
    void followReordered(const std::vector<cmMachine*>& moved, uint64_t before, uint64_t after);

    // The machine index's first `machines` entries summed with weights
    // 2i + 1, as a quiet map look keys them: made once a cycle, not once
    // per step (a machine takes a new index only past the last).
    uint64_t indexSum(const Scheduler& s, cmMachine* const* index, int machines);

    // Whether the map's and the checks' per-machine traces are on.
    static bool tracing();

private:
    // Drops what another cycle or an older machine state left.
    void refresh(const Scheduler& s, int machines, int bits);

    int cycle_ = -1;
    int machines_ = -1;
    int bits_ = -1;
    std::vector<std::unique_ptr<MapCopy>> maps_;
    std::vector<std::unique_ptr<WalkRecord>> walks_;
    struct Order {
        bool made = false;
        uint64_t stamp = 0;   // the index's when made
        uint64_t preempted = 0;   // PreemptedCount::stamp() then
        size_t busy = 0;      // machines with virtually preempted steps, first in the order
        // `machines` no longer follows the index: with no busy part the
        // re-filed machines were left where they were (see followRefiled).
        bool stale = false;
        std::vector<cmMachine*> machines;
    };
    Order orders_[2];   // priority order, reservation order
    struct IndexSum {
        bool made = false;
        int cycle = -1;
        int machines = 0;
        unsigned changes = 0;
        unsigned epoch = 0;
        cmMachine* const* index = nullptr;
        uint64_t sum = 0;
    } index_sum_;
    std::vector<void*> elements_;   // room for an index's elements
    struct Parsed;
    std::unordered_map<std::string, std::unique_ptr<Parsed>> starts_;
};

}  // namespace placement
