// BackfillPlan: the cycle's lists, the time axis, the top-dog search, persistent top dogs and the end-of-cycle hand-over.
#include "cm/scheduler/backfill/BackfillPlan.h"

#include <algorithm>
#include <climits>
#include <set>

#include "cm/limits/ClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// The list is built under the tree's read lock and each step is wrapped in a Ref, so callers can
// go through it after the lock is gone. A null `keep` takes every step; otherwise `keep` runs with
// the tree lock held.
template <class K>
std::vector<Ref<cmStep>> collect(BTreeManager<cmStep, K>& tree, bool (*keep)(const cmStep*) = nullptr) {
    std::vector<Ref<cmStep>> out;
    typename BTreeManager<cmStep, K>::PathVector pv(0, 5);
    ReadGuard g(tree.lock, "stepsOf");
    for (void* e = tree.path.locate_first(pv); e; e = tree.path.locate_next(pv)) {
        cmStep* s = static_cast<cmStep*>(e);
        if (keep == nullptr || keep(s)) out.emplace_back(s, "stepsOf");
    }
    return out;
}

// A copy in list order, so callers may change the allocation list while they go through it. Null
// entries and other kinds of allocation fail the cast and are left out.
std::vector<TopDog*> topDogsOf(PlanAllocations& list) {
    std::vector<TopDog*> out;
    for (int i = 0; i < list.size(); ++i)
        if (auto* d = dynamic_cast<TopDog*>(list[i])) out.push_back(d);
    return out;
}
}  // namespace

std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, cmStep>& tree) { return collect(tree); }
std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, string>& tree) { return collect(tree); }
std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, string>& tree, bool (*keep)(const cmStep*)) {
    return collect(tree, keep);
}

// The pointers are borrowed: the destructor deletes none of them. `booking` may be null, and then
// top dogs are planned without virtual booking.
BackfillPlan::BackfillPlan(ProcessView& process, PlacementProbe* probe, VirtualBooking* booking, Hard* hard)
    : process_(process), probe_(probe), booking_(booking), hard_(hard) {
}

// The axis was constructed with a reference to this plan, so it goes first, while the top dogs and
// allocations still exist.
BackfillPlan::~BackfillPlan() {
    deleteClusterAvailabilityVSpace();
    releaseAllTopDogs();
}

// One TopDog can be in several lists at once: a persistent one is in both top_dogs_ and
// persistent_top_dogs_ between cycles. The set makes sure it is deleted once. Allocations of other
// kinds are owned by the allocation list alone and are deleted straight away.
void BackfillPlan::releaseAllTopDogs() {
    std::set<TopDog*> all;
    PlanAllocations& list = allocations();
    for (int i = 0; i < list.size(); ++i) {
        if (auto* d = dynamic_cast<TopDog*>(list[i]))
            all.insert(d);
        else
            delete list[i];
    }
    list.clear();
    for (int i = 0; i < top_dogs_.size(); ++i) all.insert(top_dogs_[i]);
    for (int i = 0; i < persistent_top_dogs_.size(); ++i) all.insert(persistent_top_dogs_[i]);
    top_dogs_.clear();
    persistent_top_dogs_.clear();
    for (TopDog* d : all) {
        // Machines hold plain pointers to their top dogs, so these are taken out before the
        // delete. Entries of run_mach can be null.
        for (int i = 0; i < d->step->run_mach_count; ++i)
            if (cmMachine* m = d->step->run_mach[i]) m->top_dogs.remove(d);
        delete d;
    }
}

PlanAllocations& BackfillPlan::allocations() { return allocations_; }

ClusterAvailabilityVSpace* BackfillPlan::getClusterAvailabilityVSpace() {
    if (!cluster_availability_) {
        auto* axis = new ClusterAvailabilityVSpace(*this);
        // Stored before initialize() runs, so a call back into this getter finds the axis being
        // filled instead of making a second one.
        cluster_availability_ = axis;
        axis->initialize();
        cluster_availability_time_ = static_cast<int>(::time(nullptr));
    }
    return cluster_availability_;
}

// Setting the pointer to null makes the next getClusterAvailabilityVSpace() build the axis anew; a
// cycle thus never reuses the one dropped at the end of the cycle before.
void BackfillPlan::deleteClusterAvailabilityVSpace() {
    delete cluster_availability_;
    cluster_availability_ = nullptr;
}

// The latest time a running step is expected to hold its resources, with 5 seconds on top. An
// expected end of 1000 with an extra_wallclock of 30 gives 1035. The additions saturate instead of
// overflowing, and INT_MAX stands for "never ends", which the top-dog search tests for.
long BackfillPlan::runningStepEnd(cmStep* step) {
    // No hard limit: the step holds its resources to the end of time.
    if (cmStep::unlimitedWallClock(step->hardWallClockLimit())) return INT_MAX;
    return saturatingAdd(saturatingAdd(step->expected_end_time, step->extra_wallclock), 5);
}

bool BackfillPlan::fastpathInterrupts() { return process_.fastpathInterruptEnabled() && process_.fastpathArrived(); }

bool BackfillPlan::isCoscheduled(cmStep* step) {
    return step->stepVars() && (step->stepVars()->flags & SV_COSCHEDULE) != 0;
}

// The steps planned as one unit. A step that is not coscheduled, or has no job, forms a group of
// its own; otherwise the group is whatever the job lists as coscheduled, and `step` is not added
// separately.
StepGroup BackfillPlan::coscheduleSteps(cmStep* step) {
    if (!isCoscheduled(step) || !step->cm_job) return StepGroup(step);
    std::vector<cmStep*> out;
    UiLink<Step>* c = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(c); s; s = step->cm_job->getNextCoscheduleStep(c))
        out.push_back(s);
    return StepGroup(std::move(out));
}

// ---- top dogs ----------------------------------------------------------------------------

int BackfillPlan::compute_top_dog_search_interval(ClusterAvailabilityVSpace& space) {
    // With entries on the axis the result is a point in time, not a length: a last end of 5000 and
    // a longest limit of 3600 give 8600. An empty axis yields the bare limit;
    // compute_top_dog_start_time returns before asking in that case.
    if (space.count() == 0) return longest_wallclock_limit_;
    return static_cast<int>(
        saturatingAdd(space.at(space.count() - 1)->getExpectedEndTime(), longest_wallclock_limit_));
}

// Takes a top dog's resources from the virtual spaces, or returns them with `give_back`. The
// method is derived from the step's state at each call, so a booking and its return match as long
// as that state has not changed in between. Callers set the space range beforehand, as none is
// passed here.
void BackfillPlan::bookTopDog(TopDog* d, bool give_back) {
    if (!booking_) return;
    const int method = d->step->state == Step::PREEMPTED ? BF_SUSPEND : BF_TERMINATE;
    if (give_back)
        booking_->increaseVirtualResourcesBy(d->step, method);
    else
        booking_->decreaseVirtualResourcesBy(d->step, method);
}

// Finds the earliest region of the time axis in which the step can start and books a TopDog there
// for each step of its coscheduled group. Returns the last TopDog made, or null both when there is
// no solution and when a fastpath arrival interrupted the search; cycle_interrupted tells the two
// apart.
TopDog* BackfillPlan::compute_top_dog_start_time(cmStep* step) {
    const char* id = step->id.c_str();
    // The union of the machine sets of all nodes, so a machine that suits several nodes counts
    // once: sets {1,2} and {2,3} give 3 available. The width is that of the largest set, so every
    // bit fits.
    int width = 0;
    for (int i = 0; i < step->node_machines.size(); ++i)
        if (step->node_machines[i]) width = std::max(width, step->node_machines[i]->size());
    BitVector all(width);
    for (int i = 0; i < step->node_machines.size(); ++i)
        if (BitVector* b = step->node_machines[i])
            for (int bit : b->members()) all.set(bit);
    const int a = all.count();
    int needed = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) needed += n->min_instances;
    const bool no_blocking = !step->stepVars() || step->stepVars()->blocking_kind == StepVars::BLOCKING_NONE;
    const bool scale_across = step->stepVars() && (step->stepVars()->flags & SV_SCALE_ACROSS);
    // Comparing machines with instances only makes sense without blocking; with blocking, only an
    // empty union is refused here. A scale-across step has the reason recorded too but is still
    // searched.
    if (a == 0 || (no_blocking && a < needed)) {
        string text = string::format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, a,
                                     needed);
        if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
        dprintfx(D_NEGOTIATE, 0, "compute_top_dog_start_time: %s", text.c_str());
        if (!scale_across) return nullptr;
    }
    ClusterAvailabilityVSpace* axis = getClusterAvailabilityVSpace();
    axis->printResourceContainers();
    ScopedSpaceRange keep;
    if (axis->count() == 0) return nullptr;

    // The probe flag and the axis's step are shared state, undone after the search. No return may
    // be put between here and that reset.
    step->top_dog_probe = true;
    axis->setStep(step);
    axis->resetSchedulingState();
    VirtualSpaces& vs = virtual_spaces();
    const long horizon = compute_top_dog_search_interval(*axis);
    const long dur = step->expectedWallClockRemaining();
    const long now = spaceTime(vs, 0);
    // A start found right at the horizon still runs for `dur`, so reservations must be known up to
    // the sum: horizon 8600 and duration 600 need cover until 9200.
    reservation_planning::cover_until(*this, saturatingAdd(horizon, dur));
    // Windows booked in earlier cycles enter this one only when their step
    // is reached; a top dog searched before that must still see them.
    DstgSchedHelper* staging = DstgSchedHelper::me();
    if (staging->countOfSchedWindows() > 0)
        staging->insertSchedWindowVirtualSpaces(step, now, saturatingAdd(horizon, dur), *this);
    const bool preempted = step->state == Step::PREEMPTED;
    dprintfx(D_NEGOTIATE, 0, "BF PR: compute_top_dog_start_time(%s) now = %d\n", id, static_cast<int>(now));
    const int own = addVirtualSpace(now);
    keep.set(own, own);

    // Start times of what is already planned, sorted because the loop below only moves forward
    // through them.
    std::vector<long> interference;
    PlanAllocations& list = allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i]) interference.push_back(list[i]->getStartTime());
    std::sort(interference.begin(), interference.end());

    size_t k = 0;
    // Each pass searches one stretch of the axis bounded by the next planned start that a step
    // starting at t0 would not reach. With dur 100 and planned starts 150 and 400, t0 = 60 reaches
    // 160: 150 is passed over and 400 sets the end of the stretch. `hi` has to lie beyond `lo`, or
    // the loop would not advance.
    for (int lo = 0; lo < axis->count();) {
        const long t0 = axis->at(lo)->getExpectedEndTime();
        // What ends at the largest time never ends: no start lies behind it.
        if (t0 > horizon || t0 >= INT_MAX) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
                     id);
            break;
        }
        dprintfx(0, D2_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t0));
        while (k < interference.size() && interference[k] <= saturatingAdd(t0, dur)) ++k;
        int hi;
        if (k == interference.size()) {
            hi = axis->count();
            dprintfx(0, D2_RESERVATION, "RES: This is the last sub-interval.\n");
        } else {
            hi = axis->nextInterference(axis->iter(lo), dur, interference[k]).index;
            dprintfx(0, D2_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(k),
                     static_cast<int>(interference[k]));
        }
        dprintfx(D_NEGOTIATE, 0, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        (void)firstSolution(axis->iter(lo), axis->iter(hi));
        // The result is left in the axis's best_solution, which is why the return value is
        // ignored. Stretches are taken in axis order, so the first one with a solution ends the
        // search.
        if (axis->best_solution || fastpathInterrupts()) break;
        lo = hi;
    }

    TopDog* last = nullptr;
    // Asked again and tested before the solution: an arrival at any moment up to here wins, and a
    // start already found is dropped unbooked.
    if (fastpathInterrupts()) {
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, before "
                 "virtual_assign)\n");
        process_.dispatchInterrupted() = true;
        cycle_interrupted = true;
        removeVirtualSpace(vs.currentSpace);
    } else if (!axis->best_solution) {
        removeVirtualSpace(vs.currentSpace);
    } else {
        // Moves the axis to the chosen index first, because the assignment and the read of
        // currentSpace below both depend on it.
        axis->setCurrentIndex(axis->iter(axis->best_index));
        // A preempted step gets no new virtual assignment; bookTopDog books it with BF_SUSPEND
        // instead.
        if (!preempted) {
            virtual_assign_step(step, axis->best_solution.get());
            torrix::markTopDogInterference(step);
        }
        const int space = vs.currentSpace;
        const long start = spaceTime(vs, space);
        // All steps of the group share one space and one start time, since they must start
        // together.
        for (cmStep* s : coscheduleSteps(step)) {
            auto* d = new TopDog(*this, s);
            d->virtual_space = space;
            d->start_time = start;
            d->created_at = now;
            d->recordUsage();
            keep.set(space, space);
            // Booking covers the start space up to the last one the step interferes with. The
            // range is put back to the start space afterwards, so the next step of the group
            // begins from the same point.
            keep.set(space, computeLastInterferingVirtualSpace(s));
            bookTopDog(d, false);
            keep.set(space, space);
            last = d;
        }
    }
    // Runs for a solution, no solution and an interruption alike, ahead of the returns below.
    axis->setStep(nullptr);
    axis->resetSchedulingState();
    step->top_dog_probe = false;
    if (cycle_interrupted) {
        dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        return nullptr;
    }
    if (!last) {
        dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", id, static_cast<int>(now));
        return nullptr;
    }
    dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", id, static_cast<int>(now),
             static_cast<int>(last->start_time), last->virtual_space);
    return last;
}

// Takes a top dog out of the plan during a cycle. The resources go back over the spaces it
// occupied, from its own to the last before its expected end, while its step's assignment is still
// in place; only then is the step unassigned. The TopDog itself is not deleted here.
void BackfillPlan::removeTopDogConsumer(TopDog* d) {
    dprintfx(D_NEGOTIATE, 0, "TD: removeTopDogConsumer(%s) removing step from V%d\n", d->step->id.c_str(),
             d->virtual_space);
    if (ScaleAcrossStepData* sa = d->step->_scale_across_step_data) sa->start_time = d->start_time;
    ScopedSpaceRange keep;
    keep.set(d->virtual_space, lastSpaceBefore(d->expectedEndTime()));
    bookTopDog(d, true);
    cmStep* step = d->step;
    d->preempt();
    d->persistent = false;
    virtual_unassign_single_step(step);
}

// Puts the top dogs kept from the last cycle back into this cycle's virtual spaces. Each must
// start later than now; one that cannot be moved there within its extra_wallclock, or gets no
// space, is released.
void BackfillPlan::initializePersistentTopDogs() {
    SimpleVector<TopDog*>& keep_list = persistent_top_dogs_;
    if (keep_list.size() == 0) return;
    dprintfx(D_NEGOTIATE, 0, "TD: Restore %d persistent top-dog step(s).\n", keep_list.size());
    ScopedSpaceRange keep;
    // The axis collects under the collection's lock itself: it is made first.
    (void)getClusterAvailabilityVSpace();
    JobStartPreemptCollection* jspc = JobStartPreemptCollection::theInstance();
    WriteGuard g(jspc->lock, "void Hard::initializePersistentTopDogs()");
    VirtualSpaces& vs = virtual_spaces();
    for (int i = 0; i < keep_list.size(); ++i) {
        TopDog* d = keep_list[i];
        cmStep* step = d->step;
        const char* id = step->id.c_str();
        dprintfx(D_QUEUES, 0, "TD: Restore persistent top-dog %s\n", id);
        const long now = spaceTime(vs, 0);
        const long s = d->start_time;
        bool release = false;
        if (now >= s) {
            // The shift needed to start one second from now, paid for out of extra_wallclock. With
            // now 1000, start 990 and 30 extra, the shift is 11: the start becomes 1001 and the
            // extra 19, so start plus extra stays 1020. A start equal to now shifts by 1.
            const long e = now + 1 - s;
            const long f = step->extra_wallclock;
            if (f >= e) {
                step->extra_wallclock = static_cast<int>(f - e);
                dprintfx(D_NEGOTIATE, 0, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n", id,
                         static_cast<int>(f), static_cast<int>(f - e));
                dprintfx(D_NEGOTIATE, 0, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", id,
                         static_cast<int>(s), s < now ? "earlier than" : "equal to", static_cast<int>(now));
                d->start_time = now + 1;
                dprintfx(D_NEGOTIATE, 0, "TD: start_time for persistent top-dog %s is adjusted to %d.\n", id,
                         static_cast<int>(now + 1));
            } else {
                step->extra_wallclock = 0;
                dprintfx(D_NEGOTIATE, 0,
                         "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase in start "
                         "time for step %s\n",
                         static_cast<int>(f), static_cast<int>(e), id);
                // The new start is set only so that expectedEndTime() can be computed for the
                // messages. The search for an overlapping top dog decides nothing: the old start
                // is restored and the top dog released either way.
                d->start_time = now + 1;
                const long new_end = d->expectedEndTime();
                bool told = false;
                for (int j = i + 1; j < keep_list.size() && !told; ++j) {
                    TopDog* o = keep_list[j];
                    const long os = o->start_time, oe = o->expectedEndTime();
                    // No overlap: the other starts at or after the new end, or ends before the new
                    // start. For a new window of 1001 to 1100, one starting at 1100 is skipped and
                    // one ending at 1001 counts.
                    if (os >= new_end || oe < d->start_time) continue;
                    dprintfx(D_NEGOTIATE, 0,
                             "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s "
                             "start_time=%d end_time=%d\n",
                             id, static_cast<int>(d->start_time), static_cast<int>(new_end), o->step->id.c_str(),
                             static_cast<int>(os), static_cast<int>(oe));
                    told = true;
                }
                if (!told) dprintfx(D_NEGOTIATE, 0, "TD: top-dog %s can not be moved to a new time.\n", id);
                d->start_time = s;
                release = true;
            }
        }
        if (!release) {
            const int idx = addVirtualSpace(d->start_time);
            // A negative index means no space could be had for this start time.
            if (idx < 0) {
                release = true;
            } else {
                d->virtual_space = idx;
                d->recordUsage();
                keep.set(idx, idx);
                keep.set(idx, computeLastInterferingVirtualSpace(step));
                if (booking_) booking_->decreaseVirtualResourcesBy(step, BF_TERMINATE);
            }
        }
        if (release) {
            dprintfx(D_ALWAYS, 0, "TD: top-dog %s can not be restored. releasing its resources.\n", id);
            {
                // The step lock is taken inside the collection's lock, which is the order of the
                // whole cycle.
                StepWriteGuard sg(step, "void Hard::initializePersistentTopDogs()", __LINE__);
                virtual_unassign_single_step(step);
            }
            // The released TopDog is still in top_dogs_; with the flag off and no place in the new
            // cycle's list, the end-of-cycle work deletes it.
            d->persistent = false;
        }
    }
    // The list is filled again at the end of the cycle; entries left here would be in it twice.
    keep_list.clear();
}

// Hands this cycle's top dogs over to the next: frees the virtual assignments, collects the
// persistent ones, renews the data on the steps, then deletes old TopDogs that nothing refers to
// any more. top_dogs_ takes over the new ones.
void BackfillPlan::do_dispatching_post_process_top_dogs() {
    std::vector<TopDog*> cycle = topDogsOf(allocations());
    for (TopDog* d : cycle) {
        for (int i = 0; i < d->step->run_mach_count; ++i)
            if (cmMachine* m = d->step->run_mach[i]) m->top_dogs.clear();
        // A persistent top dog keeps its assignment for the next cycle, and a step that is no
        // longer idle keeps its own as well.
        if (d->step->state == Step::IDLE && !d->persistent) {
            // A query encodes the step's nodes under its read lock.
            StepWriteGuard g(d->step, "void Hard::do_dispatching_post_process_top_dogs()", __LINE__);
            virtual_unassign_single_step(d->step);
        }
    }
    for (TopDog* d : cycle) {
        d->step->printTopDogData(d);
        if (d->persistent) {
            dprintfx(D_NEGOTIATE, 0, "TD: TopDog %s will persist across dispatch cycles\n", d->step->id.c_str());
            // Space indexes belong to one cycle; initializePersistentTopDogs() assigns a new one.
            d->virtual_space = -1;
            persistent_top_dogs_.insert(d);
        }
    }
    // Old data is cleared before any new data is set. The other way round, a step that is a top
    // dog in both cycles would lose what was just written.
    SimpleVector<TopDog*>& previous = top_dogs_;
    for (int i = 0; i < previous.size(); ++i) {
        StepWriteGuard g(previous[i]->step, "void Hard::clearTopDogData(TopDog*)", __LINE__);
        previous[i]->step->clearTopDogData();
    }
    for (TopDog* d : cycle) {
        StepWriteGuard g(d->step, "void Hard::setTopDogData(TopDog*)", __LINE__);
        d->step->setTopDogData(d);
    }
    for (int i = 0; i < previous.size(); ++i) {
        TopDog* d = previous[i];
        if (!d->step->top_dog) dprintfx(D_NEGOTIATE, 0, "TD: Step %s is no longer a top dog.\n", d->step->id.c_str());
        // Compared by pointer, not by step: when a step got a new TopDog this cycle, the old
        // object is deleted though the step remains a top dog.
        if (!d->persistent && std::find(cycle.begin(), cycle.end(), d) == cycle.end()) delete d;
    }
    previous.clear();
    for (TopDog* d : cycle) previous.insert(d);
    PlanAllocations& list = allocations();
    // Backwards, so a removal does not shift entries still to be looked at. The objects are not
    // deleted, as top_dogs_ holds them now; other allocations stay in the list.
    for (int i = list.size() - 1; i >= 0; --i)
        if (dynamic_cast<TopDog*>(list[i])) list.remove(i);
    deleteClusterAvailabilityVSpace();
}
