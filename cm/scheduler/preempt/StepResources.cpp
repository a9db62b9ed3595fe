// StepResources: the consumable resources a step holds, on its machines and the cluster's floating ones, put on the resources' amounts.
#include "cm/scheduler/preempt/StepResources.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/scheduler/preempt/ConsumableGiveBack.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "job/step/Task.h"
#include "util/ResourceAmount.h"
#include "util/SeenSet.h"

namespace {
// Works out which consumable resources a step's requests refer to and moves the amounts on them.
// eachRequest walks the step's node-machine pairs and resolves each name, first among the
// cluster's floating resources and then on the machine. Changes go in two stages: the requirements
// are reset and summed up request by request, then the sum is applied once per resource to the
// virtual or real amounts. The cycle functions set the amounts up from what is in use, and
// available() reads what is left over the current range of virtual spaces.
QxResourceList* floatingList() {
    QxCluster* c = QxCluster::thisCluster();
    return c ? &c->floating_resources : nullptr;
}

// The node's own requests or those of a single task are enough. Callers use this to skip the walk
// over the machines for steps that ask for nothing.
bool nodeAsks(Node* n) {
    if (n->resource_reqs.size() > 0) return true;
    UiLink<Task>* tc = nullptr;
    for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc))
        if (t->resource_reqs.size() > 0) return true;
    return false;
}

// The machines by name: past a few, by hash, since a look at every machine
// for each usage made a wide step cost n^2 in every booking.
class MachinesByName {
public:
    // The keys are views into the machines' names and the vector is held by reference, so both
    // must outlive this object. Null machines are left out, and of two machines with one name the
    // first is found either way.
    explicit MachinesByName(const StepResources::Machines& machines) : machines_(machines) {
        if (machines.size() > 16)
            for (cmMachine* m : machines)
                if (m) by_name_.emplace(m->name().view(), m);
    }
    cmMachine* find(const string& name) const {
        // The map is empty for 16 machines or fewer, which are then looked through one by one.
        if (by_name_.empty()) {
            for (cmMachine* m : machines_)
                if (m && m->name() == name) return m;
            return nullptr;
        }
        auto at = by_name_.find(name.view());
        return at == by_name_.end() ? nullptr : at->second;
    }

private:
    const StepResources::Machines& machines_;
    std::unordered_map<std::string_view, cmMachine*> by_name_;
};

// fn(resource, amount) for every request of the step's node-machine
// pairs, a resource as often as the pairs ask for it.
template <class F>
void eachRequest(cmStep* s, const StepResources::Machines& machines, F fn) {
    QxResourceList* floating = floatingList();
    const MachinesByName named(machines);
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        if (!nodeAsks(n)) continue;
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // A usage on a machine outside the list gives null. Its floating resources are still
            // counted, its machine resources are not.
            cmMachine* m = named.find(u->machine_name);
            for (const auto& [name, amount] : n->resourcesOnMachine(u->count())) {
                // A floating resource hides a machine resource of the same name; a name found in
                // neither place is skipped.
                QxResource* r = floating ? floating->find(name.c_str()) : nullptr;
                if (r == nullptr && m) r = m->resources.find(name.c_str());
                if (r) fn(r, amount);
            }
        }
    }
}

// Each resource the step asks for, once.
std::vector<QxResource*> requested(cmStep* s, const StepResources::Machines& machines) {
    std::vector<QxResource*> out;
    SeenSet<const QxResource*> seen;   // each machine has resources of its own
    eachRequest(s, machines, [&](QxResource* r, int64_t) {
        // The requirement already holds the sum of all requests, so applying it once per request
        // would count it too often. Two pairs asking 2 each on one machine make a requirement of
        // 4; applied twice it would move 8.
        if (seen.insert(r)) out.push_back(r);
    });
    return out;
}

void eachOf(const QxResourceList& list, void (*fn)(QxResource*, int), int d) {
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = list.getFirstResource(c); r; r = list.getNextResource(c)) fn(r, d);
}
}  // namespace

// Suspension is not among these methods, so changeRequirements leaves the consumables alone for
// it.
bool StepResources::countedBy(int method) { return method == BF_TERMINATE || method == BF_ASSIGN_STEP; }

bool StepResources::asksForAny(cmStep* step) {
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc))
        if (nodeAsks(n)) return true;
    return false;
}

void StepResources::initializeRequirements(cmStep* step, const Machines& machines) {
    if (!asksForAny(step)) return;
    eachRequest(step, machines, [](QxResource* r, int64_t) { r->amount.resetRequirement(); });
}

void StepResources::changeRequirements(cmStep* step, const Machines& machines, int method, int sign) {
    if (!countedBy(method) || !asksForAny(step)) return;
    eachRequest(step, machines, [sign](QxResource* r, int64_t amount) {
        // A negative amount counts as 0; cast to unsigned as it is, -1 would become a huge
        // requirement.
        const auto a = static_cast<uint64_t>(std::max<int64_t>(amount, 0));
        if (sign > 0)
            r->amount.increaseRequirement(a);
        else
            r->amount.decreaseRequirement(a);
    });
}

// Relies on the requirements set beforehand and leaves them in place, so the same sum can be given
// back and booked again.
void StepResources::applyVirtual(cmStep* step, const Machines& machines, bool give_back) {
    if (!asksForAny(step)) return;
    for (QxResource* r : requested(step, machines)) {
        if (give_back)
            r->amount.increaseVirtualResourcesByRequirements();
        else
            r->amount.decreaseVirtualResourcesByRequirements();
    }
}

void StepResources::applyReal(cmStep* step, const Machines& machines) {
    if (!asksForAny(step)) return;
    for (QxResource* r : requested(step, machines)) r->amount.decreaseRealResourcesByRequirements();
}

void StepResources::initializeVirtualSpace(cmMachine* m, int d) {
    eachOf(m->resources, [](QxResource* r, int i) { r->amount.resetVirtual(i); }, d);
}

void StepResources::initializeFloatingVirtualSpace(int d) {
    if (QxResourceList* f = floatingList()) eachOf(*f, [](QxResource* r, int i) { r->amount.resetVirtual(i); }, d);
}

namespace {
void startFrom(QxResource* r, int) {
    // A cycle starts from the amount in use, with a negative one taken as 0, and with no
    // requirement left from the cycle before.
    r->amount.setReal(static_cast<uint64_t>(std::max<int64_t>(r->used, 0)), 0);
    r->amount.resetRequirement();
}
}  // namespace

void StepResources::startCycle(cmMachine* m) { eachOf(m->resources, &startFrom, 0); }

void StepResources::startFloatingCycle() {
    if (QxResourceList* f = floatingList()) eachOf(*f, &startFrom, 0);
}

// The result is the smallest free amount in the range, as the resource has to be there throughout.
// With a total of 10 and 4 and 8 used in spaces 1 and 2, the free amounts are 6 and 2 and the
// answer is at most 2.
int64_t StepResources::available(const QxResource* r) {
    const VirtualSpaces& vs = virtual_spaces();
    const int from = vs.currentSpace;
    const int to = std::min(vs.lastSpace, vs.count - 1);
    // Space 0 is the present, where amounts given back by a running search count too. A range that
    // starts later begins with the whole total.
    int64_t free = from == 0 ? ConsumableGiveBack::available(r) : r->total;
    const auto total = static_cast<uint64_t>(std::max<int64_t>(r->total, 0));
    for (int i = std::max(from, 1); i <= to; ++i) {
        // Use above the total is cut down to it, so the unsigned subtraction gives 0 instead of
        // wrapping round.
        const uint64_t used = std::min(r->amount.getVirtual(i), total);
        free = std::min(free, static_cast<int64_t>(total - used));
    }
    return free;
}
