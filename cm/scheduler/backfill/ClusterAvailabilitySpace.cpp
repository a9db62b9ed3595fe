// Availability spaces: the ordered containers, the moves of the time axis and the probe at an index.
#include "cm/scheduler/backfill/ClusterAvailabilitySpace.h"

#include <algorithm>
#include <climits>

#include "cm/base/ProcessView.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Reading the iterator has side effects: it moves the space to this index and runs a trial
// placement there, so the order in which indexes are read matters.
int ClusterAvailabilitySpaceIter::operator*() const {
    space->setCurrentIndex(*this);
    return space->solutionExistsAtCurrentIndex();
}

namespace {
// A step in this state may hold resources on its machines.
bool mayHoldResources(int st) {
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::REMOVE_PENDING ||
           st == Step::VACATE_PENDING || st == Step::RESUME_PENDING;
}
}  // namespace

// Lower-bound search over [lo, hi): it relies on every index after a solvable one being solvable
// too. With lo 0, hi 8 and the first solution at 6, it probes 4 (none), 6 (found) and 5 (none),
// then returns 6. When no probe succeeds it returns hi, which itself is never probed.
ClusterAvailabilitySpaceIter firstSolution(ClusterAvailabilitySpaceIter lo, ClusterAvailabilitySpaceIter hi) {
    int first = lo.index, n = hi.index - lo.index;
    while (n > 0) {
        const int half = n / 2;
        ClusterAvailabilitySpaceIter mid{first + half, lo.space};
        if (*mid < 1) {
            first = mid.index + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    // The space may be left at another index than the one returned, since the last probe can be a
    // failed one just below it.
    return ClusterAvailabilitySpaceIter{first, lo.space};
}

ClusterAvailabilitySpace::ClusterAvailabilitySpace(BackfillPlan& plan) : plan_(plan) {}

// The qualified name fixes the call to this class's version; a derived part is already gone when
// this destructor runs.
ClusterAvailabilitySpace::~ClusterAvailabilitySpace() { ClusterAvailabilitySpace::freeAllocatedData(); }

void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    // Index -1 means that no container has given anything back yet.
    current = -1;
}

// Keeps the rule that containers 0 to current have given their resources back. Going from 2 to 5
// increases containers 3, 4 and 5; going back from 5 to 3 decreases 4 and 5 again.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    const int k = it.index;
    const int c = current;
    dprintfx(D_NEGOTIATE, 0, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", k, c);
    if (k == c || empty) return;
    if (k > c)
        for (int i = c + 1; i <= k; ++i) at(i)->increaseVirtualResources();
    else
        for (int i = k + 1; i <= c; ++i) at(i)->decreaseVirtualResources();
    current = k;
}

void ClusterAvailabilitySpace::resetSchedulingState() {
    best_solution.reset("virtual void ClusterAvailabilitySpace::resetSchedulingState()");
    // kNoSolution has to compare above every real index, or the first solution found would be
    // dropped as no better than the one already kept.
    best_index = kNoSolution;
}

// Tries to place the step with the resources as they stand at current and keeps the accumulator of
// the lowest index that worked. Callers must have moved the space first.
int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty) return 0;
    // This index has already been solved and its accumulator is held, so the placement isn't
    // repeated.
    if (current == best_index) return 1;
    last_tested = current;
    if (plan_.fastpathInterrupts()) {
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
        // An interrupted search answers 0 just like a failed placement, so a 0 alone does not
        // prove that the step doesn't fit.
        return 0;
    }
    const int hi = count() - 1;
    // The Ref takes over the reference that schedule_step() returns. Without a step or a probe it
    // stays null, which counts as no solution.
    Ref<Accumulator> acc = Ref<Accumulator>::adopt(
        (step && plan_.probe()) ? plan_.probe()->schedule_step(step, 0) : nullptr, "del solutionAccumulator");
    dprintfx(D_NEGOTIATE, 0, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, current, hi,
             acc ? "T" : "F");
    if (!acc) return 0;
    // An earlier index already has a solution: this one is real, hence the 1, but its accumulator
    // is given up.
    if (best_index <= current) {
        acc.reset();
        return 1;
    }
    best_solution.reset("virtual int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex()");
    best_index = current;
    // At index -1 nothing has to end first, so there is no container to ask and the end time is 0.
    best_end_time = current >= 0 ? at(current)->getExpectedEndTime() : 0;
    best_solution = std::move(acc);
    return 1;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    best_solution.reset("virtual void ClusterAvailabilitySpace::freeAllocatedData()");
    // The space owns its containers; pointers to them held elsewhere, such as in the start list,
    // dangle after this.
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
}

// Finds the first container at or after `it` whose end plus the duration passes the limit. With
// ends 100, 200 and 300, duration 50 and limit 240, index 0 gives 150 and index 1 gives 250, so 1
// is returned. The sum saturates so that a very late end cannot wrap round to a small one. count()
// means none interferes.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter it, long duration,
                                                                        long limit) {
    for (int i = std::max(it.index, 0); i < count(); ++i)
        if (saturatingAdd(at(i)->getExpectedEndTime(), duration) > limit) return iter(i);
    return iter(count());
}

// ---- the time axis ---------------------------------------------------------------------

void ClusterAvailabilityVSpace::freeAllocatedData() { start_list.clear(); }

// Last index sharing the end time of i: for ends 100, 200, 200, 300, index 1 gives 2. This needs
// the containers sorted by end time. Index -1 comes back unchanged.
int ClusterAvailabilityVSpace::groupEnd(int i) const {
    if (i < 0) return i;
    const long e = at(i)->getExpectedEndTime();
    while (i + 1 < count() && at(i + 1)->getExpectedEndTime() == e) ++i;
    return i;
}

// Moves the current virtual space along the time axis, reordering the spaces it passes and booking
// on it whatever ends or starts in between. A time of -1 takes the end of container `it`, or the
// time of V0 for index -1.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, long time) {
    if (plan_.fastpathInterrupts()) {
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
        return;
    }
    VirtualSpaces& vs = virtual_spaces();
    const int k = it.index;
    const int c = current;
    const int v = vs.currentSpace;
    const long tv = spaceTime(vs, v);
    long tn = time;
    if (tn == -1) tn = k >= 0 ? at(k)->getExpectedEndTime() : spaceTime(vs, 0);
    dprintfx(D_NEGOTIATE, 0, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n", c, k, v,
             static_cast<int>(tv), static_cast<int>(tn));
    // The bookings follow from the time, so an equal time changes nothing, and current keeps its
    // old index.
    if (tn == tv) return;
    // Containers that end together give back together, so both indexes are widened to the end of
    // their group. With ends 100, 200, 200, 300, a move from -1 to 1 covers containers 0 to 2, and
    // a later move to 3 starts after 2.
    const int cg = groupEnd(c);
    const int kg = groupEnd(k);
    if (cg != c) dprintfx(D_QUEUES, 0, "BF PR: _index %d adjusted to %d\n", c, cg);
    if (kg != k) dprintfx(D_QUEUES, 0, "BF PR: index %d adjusted to %d\n", k, kg);
    PlanAllocations& allocs = plan_.allocations();
    // A planning of reservations alone books nothing else on the space.
    const bool only = plan_.reservationsOnly();
    auto books = [only](ResourceUpdatingContainer* c) { return !only || c->type() == 4; };
    // Allocations name their space by position, so one whose space is passed by a swap has to be
    // renumbered with it.
    auto shift = [&](int passed, int by) {
        for (int i = 0; i < allocs.size(); ++i)
            if (allocs[i] && allocs[i]->virtual_space == passed) allocs[i]->virtual_space += by;
    };
    int l = v;
    if (tv < tn) {
        // With spaces at 0, 100, 150 and 300, moving space 1 from 100 to 200 swaps it once: it
        // becomes space 2, and the one at 150 becomes space 1. On a tie the moved space goes
        // behind the other one.
        while (l + 1 < vs.count && spaceTime(vs, l + 1) <= tn) {
            std::swap(vs.vsMap[l], vs.vsMap[l + 1]);
            shift(l + 1, -1);
            ++l;
        }
        // The range is narrowed to this one space, at its new position.
        vs.currentSpace = vs.lastSpace = l;
        vs.slotTimes[vs.vsMap[l]] = tn;
        dprintfx(D_QUEUES, 0, "BF PR: moving forward in time. TD VS old=%d new=%d\n", v, l);
        // These containers end by the new time. One that started after the old time was never
        // charged to this space, so it has nothing to give back: moving from 100 to 200, a
        // container from 120 to 180 is left out here and below.
        for (int i = cg + 1; i <= kg; ++i)
            if (at(i)->getStartTime() <= tv && books(at(i))) at(i)->increaseVirtualResources(l, l);
        // Containers that start on the way and outlast the new time must now be charged. They are
        // looked for only when a space was passed, which relies on every listed start having a
        // virtual space at its time.
        if (l != v)
            for (ResourceUpdatingContainer* s : start_list) {
                const long st = s->getStartTime();
                if (st > tv && st <= tn && s->getExpectedEndTime() > tn && books(s)) s->decreaseVirtualResources(l, l);
            }
    } else {
        // V0 is never passed, so the moved space stays at position 1 or above.
        while (l - 1 > 0 && spaceTime(vs, l - 1) > tn) {
            std::swap(vs.vsMap[l], vs.vsMap[l - 1]);
            shift(l - 1, +1);
            --l;
        }
        vs.currentSpace = vs.lastSpace = l;
        vs.slotTimes[vs.vsMap[l]] = tn;
        dprintfx(D_QUEUES, 0, "BF PR: moving back in time. TD VS old=%d new=%d\n", v, l);
        // Mirror of the forward move: what had started after the new time and was still held at
        // the old one is given back.
        if (l != v)
            for (ResourceUpdatingContainer* s : start_list) {
                const long st = s->getStartTime();
                if (st > tn && st <= tv && s->getExpectedEndTime() > tv && books(s)) s->increaseVirtualResources(l, l);
            }
        // Containers whose end is crossed backwards hold their resources again. Moving from 200 to
        // 100, one from 0 to 150 is charged once more.
        for (int i = kg + 1; i <= cg; ++i)
            if (at(i)->getStartTime() <= tn && books(at(i))) at(i)->decreaseVirtualResources(l, l);
    }
    // The index as asked for is stored, not the end of its group; groupEnd() widens it again at
    // the next move.
    current = k;
}

// Takes ownership of the container and keeps the list sorted by end time. Adding an end of 200 to
// 100, 200, 300 swaps only with 300, so it lands behind the equal one. Only a container that
// starts after V0 goes into the start list.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* c) {
    VirtualSpaces& vs = virtual_spaces();
    if (c->getStartTime() > spaceTime(vs, 0)) start_list.push_back(c);
    containers.push_back(c);
    empty = 0;
    dprintfx(D_NEGOTIATE, 0, "BF PR: CAS addResourceContainer():\n");
    c->dprintfMe();
    const long e = c->getExpectedEndTime();
    for (size_t i = containers.size() - 1; i > 0 && e < containers[i - 1]->getExpectedEndTime(); --i)
        std::swap(containers[i], containers[i - 1]);
}

// Deletes the container, so a caller must be done with it beforehand. Later containers move down
// one index; with current at 3, removing index 2 leaves current at 2, on the same container.
bool ClusterAvailabilityVSpace::removeResourceContainer(int index) {
    if (index < 0 || index >= count()) return false;
    ResourceUpdatingContainer* c = at(index);
    // The start list has no order, so the last entry can fill the gap.
    auto s = std::find(start_list.begin(), start_list.end(), c);
    if (s != start_list.end()) {
        *s = start_list.back();
        start_list.pop_back();
    }
    containers.erase(containers.begin() + index);
    // An index past the removed container would name its neighbour.
    if (current >= index) --current;
    delete c;
    return true;
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* s) {
    // The type is tested before the cast, as the list mixes several kinds of container.
    for (int i = 0; i < count(); ++i)
        if (at(i)->type() == 1 && static_cast<ResourceUpdatingCMStepContainer*>(at(i))->step() == s) return i;
    return -1;
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* d) {
    for (int i = 0; i < count(); ++i)
        if (at(i)->type() == 3 && static_cast<ResourceUpdatingTopDogContainer*>(at(i))->top_dog == d) return i;
    return -1;
}

// Scanning from the back lands on the last container of a group: with ends 100, 200, 200, 300,
// time 250 gives 2. When all end later, as at time 50, the result is -1.
ClusterAvailabilitySpaceIter ClusterAvailabilityVSpace::computeIndexAtTime(long t) {
    for (int i = count() - 1; i >= 0; --i)
        if (at(i)->getExpectedEndTime() <= t) return iter(i);
    return iter(-1);
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(0x100000, 0)) return;
    for (ResourceUpdatingContainer* c : containers) c->dprintfMe();
    dprintfx(D_NEGOTIATE, 0, "BF PR: total running steps = %d; total unique end times = %d\n", running_count,
             end_time_count);
}

// Rebuilds the axis from the starting steps, the steps that hold machines, the plan's allocations
// and the held reservations. The start list is cleared first because it only borrows the
// containers deleted next.
void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    start_list.clear();
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
    const long now = spaceTime(virtual_spaces(), 0);
    std::vector<ResourceUpdatingContainer*> found;
    {
        JobStartPreemptCollection* jspc = JobStartPreemptCollection::theInstance();
        WriteGuard g(jspc->lock, "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()");
        for (int i = 0; i < jspc->starting_steps.size(); ++i) {
            cmStep* s = jspc->starting_steps[i];
            // A step being removed is left out here; the scan of the process's steps below accepts
            // that state.
            if (!s || s->state == Step::REMOVE_PENDING) continue;
            found.push_back(
                new ResourceUpdatingCMStepContainer(plan_.booking(), s, s->expectedEndTime(now), now, BF_TERMINATE));
        }
    }
    // The waiting steps, most of them, are passed over.
    std::vector<Ref<cmStep>> steps =
        stepsOf(plan_.process().steps(), [](const cmStep* s) { return mayHoldResources(s->state); });
    for (const Ref<cmStep>& held : steps) {
        cmStep* s = held.get();
        const int st = s->state;
        if (!mayHoldResources(st)) continue;   // it may have ended since
        bool holds = false;
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes.next(nc); n && !holds; n = s->nodes.next(nc)) holds = n->machines.size() > 0;
        if (!holds) {
            dprintfx(D_QUEUES, 0, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n", s->id.c_str(),
                     cmStep::stateText(st));
            continue;
        }
        // Its machines are still listed, but it has already given the resources back.
        if (s->preempted_resources_released) continue;
        long e = BackfillPlan::runningStepEnd(s);
        if (now >= e) {
            dprintfx(D_ALWAYS, 0, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                     s->id.c_str(), static_cast<int>(e), e < now ? "earlier than" : "equal to", static_cast<int>(now));
            // An overdue step still holds its resources, so it must not count as ended at V0. With
            // now at 1000 and an end of 990, it is booked to end at 1001.
            e = now + 1;
            dprintfx(D_ALWAYS, 0, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", s->id.c_str(),
                     static_cast<int>(e));
        }
        found.push_back(new ResourceUpdatingCMStepContainer(plan_.booking(), s, e, now, BF_TERMINATE));
    }
    steps.clear();
    std::vector<ResourceUpdatingContainer*> later;
    PlanAllocations& allocs = plan_.allocations();
    // An allocation may make no container, as ReservationAllocation does, and is then passed over.
    for (int i = 0; i < allocs.size(); ++i)
        if (ResourceUpdatingContainer* c = allocs[i] ? allocs[i]->createResourceUpdatingContainer() : nullptr) {
            found.push_back(c);
            later.push_back(c);
        }
    // Not in the start list: what they hold is held in every space already.
    for (ResourceUpdatingContainer* c : reservation_planning::held_reservation_containers(plan_, now)) found.push_back(c);
    if (found.empty()) {
        // With this set, the index moves and probes of the base class return at once.
        empty = 1;
        running_count = end_time_count = 0;
        return;
    }
    empty = 0;
    // groupEnd() and computeIndexAtTime() both depend on this order.
    std::stable_sort(found.begin(), found.end(), [](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    });
    containers = std::move(found);
    // Allocations that have started by now are already charged to V0's time, so only later ones
    // need their start watched.
    for (ResourceUpdatingContainer* c : later)
        if (c->getStartTime() > now) start_list.push_back(c);
    running_count = end_time_count = count();
    printResourceContainers();
}
