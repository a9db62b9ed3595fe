// A local cluster's side of scale-across scheduling: it follows the main cluster's synchronization and answers its orders.
#include "cm/multicluster/ScaleAcrossLocal.h"

#include <climits>
#include <cstdlib>
#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/ScaleAcrossCycle.h"
#include "cm/multicluster/ScaleAcrossMain.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ClusterAvailabilitySpace.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"
#include "thread/Timer.h"

namespace {
const char* const kSetAccumulator = "void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator*)";
// Above the allocator's small sizes (1 KiB and its per-thread cache): an allocation
// of this size gathers the freed small pieces.
constexpr size_t kGatherBytes = 4096;

bool is_scale_across(cmStep* s) {
    return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS) != 0 && s->_scale_across_step_data;
}

// The synchronization values, read together under the process's lock.
struct SyncState {
    bool synchronized = false;
    string step_id;
};

SyncState sync_state(const char* fn) {
    ProcessView* p = ProcessView::current();
    ReadGuard g(p->scaleAcrossLock(), fn);
    return {p->synchronized(), p->synchronizeStepId()};
}

// Leaves the synchronization on `step_id` (empty: the dispatch cycle),
// and only that one: the look and the release are one step under the
// lock. With `expired`, only while that timer is not armed. The main
// cluster's order for the next step moves the id before it cancels this
// step's timer, and the dispatch-cycle timer is armed under the lock, so
// a timer seen stopped by an order that came meanwhile releases nothing.
bool release_sync(const char* fn, const string& step_id, const Timer* expired) {
    ProcessView* p = ProcessView::current();
    WriteGuard g(p->scaleAcrossLock(), fn);
    if (!p->synchronized() || p->synchronizeStepId() != step_id || (expired && expired->armed())) return false;
    p->synchronized() = false;
    p->synchronizeStepId() = string("");
    return true;
}

// Sends the answer to the main cluster's last synchronize order when it is
// still owed; with `on`, only when that order synchronized on step `on`.
void answer_due_synchronization(const cmStep* on = nullptr) {
    static const char* const fn = "void Hard::respondToMainWithSynchronization()";
    ProcessView* p = ProcessView::current();
    bool due = false;
    {
        WriteGuard g(p->scaleAcrossLock(), fn);
        if (on != nullptr && !(p->synchronizeStepId() == on->id)) return;
        if (p->synchronizeStepId().empty())
            dprintfx(D_QUEUES, 0, "SA: LOCAL is synchronized on [dispatch cycle]\n");
        else
            dprintfx(D_QUEUES, 0, "SA: LOCAL is synchronized on %s\n", p->synchronizeStepId().c_str());
        due = p->synchronizeResponseDue();
        p->synchronizeResponseDue() = false;
    }
    if (due) {
        ScaleAcrossCycle::sendToMain(nullptr, new MetaResponseSynchronize);
        dprintfx(D_QUEUES, 0, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
    }
}

// The next order of the step's pass with its reference, waiting for one
// while the main cluster is synchronized on the step; null when the pass
// ended (the main cluster moved on, or the step's timer ran out).
MetaData* next_order(cmStep* step, const char* fn) {
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    for (;;) {
        if (MetaData* m = ScaleAcrossCycle::pop(step)) {
            dprintfx(D_QUEUES, 0, "SA: processing %s for %s\n", m->type_name(), step->id.c_str());
            return m;
        }
        const SyncState s = sync_state(fn);
        if (!(s.synchronized && s.step_id == step->id)) return nullptr;
        // Checked before the wait: a synchronize order for the next step
        // cancels this step's timer too, and is no time-out.
        if (!d->timer.armed()) {
            if (!release_sync(fn, step->id, &d->timer)) continue;
            dprintfx(D_QUEUES, 0, "SA: timeout waiting for orders for step %s\n", step->id.c_str());
            return nullptr;
        }
        // A synchronization on the step that came after the dispatch
        // thread last answered (it read the step after the answer) is
        // owed now: the main cluster sends no further order before it.
        answer_due_synchronization();
        ScaleAcrossCycle::sendHeld();
        // Taken apart while the main cluster works on the answers, not
        // between an order and its answer.
        ScaleAcrossLocal::dropEndedPlacements();
        d->ordering.wait();
    }
}

// The placements of the passes that ended, dispatch thread only.
std::vector<std::unique_ptr<ScaleAcrossLocalAccumulator>>& ended_placements() {
    static std::vector<std::unique_ptr<ScaleAcrossLocalAccumulator>> ended;
    return ended;
}

TopDog* top_dog_of(Hard& hard, cmStep* step) {
    PlanAllocations& list = hard.plan().allocations();
    for (int i = 0; i < list.size(); ++i)
        if (auto* d = dynamic_cast<TopDog*>(list[i]); d && d->step == step) return d;
    return nullptr;
}
}  // namespace

void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator* a) {
    if (a == placement) return;
    if (a) a->get_ref(kSetAccumulator);
    if (placement) placement->rel_ref(kSetAccumulator);
    placement = a;
}

void ScaleAcrossLocal::initializeScaleAcrossIdleStepHash() {
    auto& idle = ScaleAcrossCycle::idleScaleAcrossSteps();
    idle.clear();
    for (Ref<cmStep>& s : stepsOf(ProcessView::current()->globalWaitSteps()))
        if (is_scale_across(s.get())) idle.emplace(s->id, std::move(s));
}

void ScaleAcrossLocal::respondToMainWithSynchronization() {
    dprintfx(0, D2_TRANSACTION, "respondToMainWithSynchronization: Entered\n");
    answer_due_synchronization();
    dprintfx(0, D2_TRANSACTION, "respondToMainWithSynchronization: Exiting(%d)\n", __LINE__);
}

void ScaleAcrossLocal::dropEndedPlacements() {
    if (ended_placements().empty()) return;
    ended_placements().clear();
    // The thousands of small pieces just freed wait in the allocator's fast
    // lists until a large allocation gathers them all, which was the next
    // answer's, on the main cluster's wait. One large allocation here, while
    // the main cluster reads the answers, gathers them now.
    void* volatile gather = std::malloc(kGatherBytes);
    std::free(gather);
}

void ScaleAcrossLocal::waitNextScaleAcrossSynchronizeStep() {
    static const char* const fn = "void Hard::waitNextScaleAcrossSynchronizeStep()";
    const SyncState s = sync_state(fn);
    if (!s.synchronized) {
        dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize [dispatch cycle]\n");
        return;
    }
    if (!s.step_id.empty()) return;
    dprintfx(D_NEGOTIATE, 0, "SA: synchronize requested on [dispatch cycle]\n");
    ProcessView* p = ProcessView::current();
    // Its timer posts once: ran out before, it would never end this wait.
    if (p->synchronizationTimer().armed()) p->cycleClusterStates().wait();
    if (p->synchronizationTimer().armed()) return;
    if (release_sync(fn, string(""), &p->synchronizationTimer()))
        dprintfx(D_QUEUES, 0, "SA: timed out waiting for synchronize order\n");
}

Ref<cmStep> ScaleAcrossLocal::getScaleAcrossSynchronizeStep() {
    static const char* const fn = "cmStep* Hard::getScaleAcrossSynchronizeStep()";
    const SyncState s = sync_state(fn);
    if (!s.synchronized || s.step_id.empty()) return {};
    auto& idle = ScaleAcrossCycle::idleScaleAcrossSteps();
    auto it = idle.find(s.step_id);
    if (it != idle.end()) return Ref<cmStep>(it->second.get(), fn);
    // A step that arrived after the cycle began is idle here all the same;
    // releasing would leave the main cluster's orders unanswered.
    Ref<cmStep> late = lookup_step(ProcessView::current()->steps(), s.step_id, fn);
    if (late && is_scale_across(late.get()) && late->state == Step::IDLE) {
        idle.emplace(s.step_id, Ref<cmStep>(late.get(), fn));
        return late;
    }
    dprintfx(D_QUEUES, 0,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing synchronization.\n",
             s.step_id.c_str());
    (void)release_sync(fn, s.step_id, nullptr);
    return {};
}

Ref<cmStep> ScaleAcrossLocal::getNextScaleAcrossSynchronizeStep(cmStep* current) {
    static const char* const fn = "cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep*)";
    dprintfx(D_QUEUES, 0, "SA: cm_step = %s queuePosition = %d\n", current->id.c_str(), current->queue_position);
    Ref<cmStep> s;
    // A due synchronization on a step returned here is answered by that
    // step's pass, in the batch of its first answers; on every other way
    // out, and before a wait, it goes now.
    for (;;) {
        if (!sync_state(fn).synchronized) {
            respondToMainWithSynchronization();
            return {};
        }
        s = getScaleAcrossSynchronizeStep();
        if (s) break;
        respondToMainWithSynchronization();
        waitNextScaleAcrossSynchronizeStep();
    }
    dprintfx(D_QUEUES, 0, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
             s->id.c_str(), s->queue_position, current->id.c_str(), current->queue_position);
    if (s->queue_position < current->queue_position) {
        dprintfx(D_QUEUES, 0,
                 "SA: synchronizing on step %s queue_position %d which is above current step %s queue_position %d\n",
                 s->id.c_str(), s->queue_position, current->id.c_str(), current->queue_position);
        return s;
    }
    if (s.get() == current) {
        dprintfx(D_QUEUES, 0, "SA: synchronizing on step %s queue_position %d which is the current step\n",
                 s->id.c_str(), s->queue_position);
        return s;
    }
    dprintfx(D_QUEUES, 0,
             "SA: synchronizing on step %s queue_position %d which is below current step %s queue_position %d\n",
             s->id.c_str(), s->queue_position, current->id.c_str(), current->queue_position);
    respondToMainWithSynchronization();
    return {};
}

void ScaleAcrossLocal::processScaleAcrossSynchronization(cmStep* step, const std::function<void(cmStep*)>& decide) {
    static const char* const fn = "void Hard::processScaleAcrossSynchronization(cmStep*, int&, time_t&, cmReservation*)";
    if (ScaleAcrossCycle::role() != 2) return;
    if (!sync_state(fn).synchronized) {
        dprintfx(D_QUEUES, 0, "SA: LOCAL is not synchronized\n");
        return;
    }
    if (!is_scale_across(step)) {
        respondToMainWithSynchronization();
        dprintfx(D_QUEUES, 0, "SA: LOCAL is synchronized, step %s is not scale-across\n", step->id.c_str());
        return;
    }
    dprintfx(D_QUEUES, 0, "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
             step->id.c_str());
    for (;;) {
        Ref<cmStep> s = getNextScaleAcrossSynchronizeStep(step);
        if (!s) return;
        {
            StepWriteGuard g(s.get(), fn, __LINE__);
            if (s->top_dog_rec) {
                dprintfx(D_NEGOTIATE, 0,
                         "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on "
                         "step.\n",
                         s->id.c_str());
                if (TopDog* d = top_dog_of(hard_, s.get()))
                    hard_.plan().removeTopDogConsumer(d);
                else
                    dprintfx(D_ALWAYS, 0,
                             "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n", fn,
                             s->id.c_str());
            } else {
                s->extra_wallclock = 120;
                s->_scale_across_step_data->previousCycleTime = 0;
            }
        }
        if (s.get() == step) return;
        decide(s.get());
    }
}

void ScaleAcrossLocal::drainSynchronization(const std::function<void(cmStep*)>& decide) {
    static const char* const fn = "void Hard::drainSynchronization()";
    cmStep* last = nullptr;
    // As in getNextScaleAcrossSynchronizeStep: the pass of the step decided
    // answers a due synchronization on it with its first answers.
    for (;;) {
        const SyncState st = sync_state(fn);
        if (!st.synchronized) {
            respondToMainWithSynchronization();
            return;
        }
        Ref<cmStep> s = getScaleAcrossSynchronizeStep();
        if (!s) {
            respondToMainWithSynchronization();
            if (!sync_state(fn).synchronized) return;
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        // A step's pass ends when the main cluster moves on; one that did
        // not move on is not decided twice in a row.
        if (s.get() == last) {
            respondToMainWithSynchronization();
            Timer& timer = s->_scale_across_step_data->timer;
            if (!timer.armed()) {
                if (release_sync(fn, s->id, &timer)) return;
                continue;
            }
            s->_scale_across_step_data->ordering.wait();
            continue;
        }
        last = s.get();
        decide(s.get());
    }
}

void ScaleAcrossLocal::schedule_scale_across_step_local(cmStep* step) {
    static const char* const fn = "void Hard::schedule_scale_across_step_local(cmStep*)";
    dprintfx(0, D2_TRANSACTION, "schedule_scale_across_step_local: Entered\n");
    ScaleAcrossStepData* d = step->getScaleAcross();
    localAccumulators_.clear();
    int top_dog_space = -1;
    bool future_required = false;
    ScaleAcrossCycle::HeldAnswers batch;
    // Owed, the synchronization's answer leads the batch: a transaction of
    // its own cost the dispatch thread an exchange before the placement.
    answer_due_synchronization();
    while (MetaData* m = next_order(step, fn)) {
        if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
            schedule_scale_across_step_local(step, o, top_dog_space);
        else if (auto* a = dynamic_cast<MetaOrderAssignResources*>(m))
            assign_scale_across_step_local(step, a, top_dog_space, future_required);
        else if (auto* st = dynamic_cast<MetaOrderStartStep*>(m))
            start_scale_across_step_local(step, st);
        else if (auto* aid = dynamic_cast<MetaOrderSchedulingAid*>(m))
            get_scale_across_scheduling_aid_local(step, aid);
        else
            dprintfx(D_ALWAYS, 0, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", fn, m->type_name(),
                     step->id.c_str());
        ScaleAcrossCycle::releaseMessage(m);
    }
    if (top_dog_space > 0) {
        if (future_required) {
            d->previousCycleTime = ScaleAcrossCycle::cycleTime();
        } else {
            dprintfx(D_NEGOTIATE, 0,
                     "SA: TD step %s attempted for TopDog but no future resources from this cluster are required.\n",
                     step->id.c_str());
            (void)hard_.plan().removeVirtualSpace(top_dog_space);
            d->previousCycleTime = 0;
        }
    }
    for (auto& a : localAccumulators_) ended_placements().push_back(std::move(a));
    localAccumulators_.clear();
    d->timer.cancel();
    dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", step->id.c_str());
    ScaleAcrossCycle::resetEvent(d->event);
    dprintfx(D_QUEUES, 0, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
    dprintfx(0, D2_TRANSACTION, "schedule_scale_across_step_local: Exiting(%d)\n", __LINE__);
}

void ScaleAcrossLocal::schedule_scale_across_step_local(cmStep* step, MetaOrderScheduleMaxSubStep* order,
                                                        int& topDogSpace) {
    static const char* const fn = "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    ScopedSpaceRange keep;
    VirtualSpaces& vs = virtual_spaces();
    auto* answer = new MetaResponseMaxSubStep;
    const Vector<int>& deltas = order->_proposed_start_time_deltas;
    std::vector<long> times;
    if (deltas.size() > 0 && deltas[0] != 0) {
        ClassRec* cls = step->class_rec;
        if (ScaleAcrossMain::topDogCount(hard_) >= hard_.max_top_dogs) {
            dprintfx(D_NEGOTIATE, 0, "SA: TD This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                     hard_.max_top_dogs);
        } else if (cls && cls->top_dogs >= cls->max_top_dogs) {
            dprintfx(D_NEGOTIATE, 0,
                     "SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                     cls->max_top_dogs, cls->className());
        } else {
            if (topDogSpace < 0) topDogSpace = hard_.plan().addVirtualSpace(spaceTime(vs, 0) + 1);
            if (topDogSpace > 0) {
                for (int i = 0; i < deltas.size(); ++i) {
                    const long t = static_cast<long>(ScaleAcrossCycle::cycleTime()) + deltas[i];
                    dprintfx(D_QUEUES, 0, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n", i, deltas[i],
                             static_cast<int>(t));
                    times.push_back(t);
                }
            } else {
                dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual space.\n",
                         step->id.c_str());
            }
        }
    } else {
        times.push_back(0);
    }
    for (long t : times) {
        if (t > 0) {
            const int moved = hard_.plan().moveVirtualSpace(topDogSpace, t);
            if (moved <= 0) {
                dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d to time %d.\n",
                         step->id.c_str(), topDogSpace, static_cast<int>(t));
                break;
            }
            topDogSpace = moved;
            keep.set(topDogSpace, topDogSpace);
        }
        hard_.create_vector_map(step);
        Ref<Accumulator> p = Ref<Accumulator>::adopt(hard_.schedule_step(step, 0), fn);
        if (!p) continue;
        MetaResourceAllocation* r = MetaResourceAllocation::createMap(step, p.get());
        // A placement without a node share (or without machines) offers nothing.
        if (r == nullptr || r->getNodeCount() == 0) continue;
        auto acc = std::make_unique<ScaleAcrossLocalAccumulator>(static_cast<int>(t));
        acc->setAccumulator(p.get());
        localAccumulators_.push_back(std::move(acc));
        step->_scale_across_step_data->startOrdered = false;
        const int delta = t <= 0 ? 0 : static_cast<int>(t - ScaleAcrossCycle::cycleTime());
        r->_start_time_delta = delta;
        r->_index_start_time_delta = delta;
        answer->_max_sub_steps.insert_last(r);
        // Formatted only when traced: it lists every machine of the share.
        if (dprintf_flag_is_set(D_NEGOTIATE | D_QUEUES, 0)) {
            string text, indent("\t>>");
            dprintfx(D_NEGOTIATE | D_QUEUES, 0, "%s:\nResource Allocation is\n%s\n", fn, r->format(text, indent).c_str());
        }
    }
    ScaleAcrossCycle::sendToMain(step, answer);
}

void ScaleAcrossLocal::assign_scale_across_step_local(cmStep* step, MetaOrderAssignResources* order, int& topDogSpace,
                                                      bool& futureRequired) {
    static const char* const fn = "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
    VirtualSpaces& vs = virtual_spaces();
    vs.currentSpace = 0;
    vs.lastSpace = 0;
    MetaResourceAllocation* r = order->_meta_resource_allocation;
    if (r == nullptr) return;
    if (dprintf_flag_is_set(D_NEGOTIATE | D_QUEUES, 0)) {
        string text, indent("\t>>");
        dprintfx(D_NEGOTIATE | D_QUEUES, 0, "%s:\nResource Allocation is\n%s\n", fn, r->format(text, indent).c_str());
    }
    const int cycle = ScaleAcrossCycle::cycleTime();
    const long start = r->_start_time_delta > 0 ? long{r->_start_time_delta} + cycle : r->_start_time_delta;
    const long index = r->_index_start_time_delta > 0 ? long{r->_index_start_time_delta} + cycle
                                                       : r->_index_start_time_delta;
    ScaleAcrossLocalAccumulator* found = nullptr;
    for (auto& a : localAccumulators_)
        if (a->time == index) {
            found = a.get();
            break;
        }
    if (found == nullptr || found->placement == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n",
                 static_cast<int>(start));
        return;
    }
    Accumulator* trimmed = r->trim(step, found->placement);
    if (trimmed == nullptr) return;
    hard_.plan().virtual_assign_step(step, trimmed);
    trimmed->rel_ref("release old acc before trimming.");
    localAccumulators_.clear();
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    d->startOrdered = false;
    if (r->_start_time_delta == 0) {
        dprintfx(D_QUEUES, 0, "SA: MetaOrderAssignResources(%s) NOW\n", step->id.c_str());
        return;
    }
    if (topDogSpace < 1) {
        dprintfx(D_ALWAYS, 0, "SA: ERROR: AssignResources received for a future start time but virtual_space = %d\n",
                 topDogSpace);
        return;
    }
    ScopedSpaceRange keep;
    const int moved = hard_.plan().moveVirtualSpace(topDogSpace, start);
    if (moved <= 0) {
        dprintfx(D_ALWAYS, 0, "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 step->id.c_str(), topDogSpace, static_cast<int>(start));
        return;
    }
    topDogSpace = moved;
    const long at = spaceTime(vs, topDogSpace);
    dprintfx(D_QUEUES, 0, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n", step->id.c_str(),
             topDogSpace, static_cast<int>(at));
    auto* dog = new TopDog(hard_.plan(), step);
    dog->virtual_space = topDogSpace;
    dog->start_time = at;
    dog->created_at = spaceTime(vs, 0);
    dog->recordUsage();
    keep.set(topDogSpace, std::max(topDogSpace, lastSpaceBefore(dog->expectedEndTime())));
    if (VirtualBooking* b = hard_.plan().booking()) b->decreaseVirtualResourcesBy(step, BF_TERMINATE);
    futureRequired = true;
}

void ScaleAcrossLocal::start_scale_across_step_local(cmStep* step, MetaOrderStartStep* order) {
    dprintfx(D_QUEUES, 0, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id.c_str(), order->_dispatch_time);
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    d->start_time = order->_dispatch_time;
    d->startOrdered = true;
    PreemptCollection::instance().addStartingCMStep(step);
}

void ScaleAcrossLocal::get_scale_across_scheduling_aid_local(cmStep* step, MetaOrderSchedulingAid* order) {
    ClusterAvailabilityVSpace* axis = hard_.plan().getClusterAvailabilityVSpace();
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    const long now = ::time(nullptr);
    const int prior = order->_time_delta_to_prior_T_NOW;
    const long t_now = d->previousCycleTime != 0 && prior >= 0 ? long{d->previousCycleTime} + prior : now;
    dprintfx(D_NEGOTIATE, 0, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", static_cast<int>(t_now),
             d->previousCycleTime, prior, static_cast<int>(now));
    ScaleAcrossCycle::cycleTime() = static_cast<int>(t_now);
    auto* answer = new MetaResponseSchedulingAid;
    ClassRec* cls = step->class_rec;
    const bool global_full = ScaleAcrossMain::topDogCount(hard_) >= hard_.max_top_dogs;
    const bool class_full = cls && cls->top_dogs >= cls->max_top_dogs;
    if (!global_full && !class_full) {
        const long top = d->start_time;
        const long horizon = t_now < top && top < t_now + 120 ? top : t_now + 120;
        for (int i = 0; axis && i < axis->count(); ++i) {
            ResourceUpdatingContainer* c = axis->at(i);
            if (c->getStartTime() > horizon) {
                const long consume = c->getStartTime() - (t_now + step->extra_wallclock);
                if (consume >= 0 && !answer->_resource_consume_time_deltas.find(static_cast<int>(consume)))
                    answer->_resource_consume_time_deltas.insert(static_cast<int>(consume));
            }
            const long end = c->getExpectedEndTime();
            const long release = end > horizon ? end - t_now : horizon - t_now;
            if (!answer->_resource_release_time_deltas.find(static_cast<int>(release)))
                answer->_resource_release_time_deltas.insert(static_cast<int>(release));
        }
    } else {
        if (global_full)
            dprintfx(D_NEGOTIATE, 0, "SA: SchedulingAid will be empty: Global MAX_TOP_DOGS limit of %d reached.\n",
                     hard_.max_top_dogs);
        else
            dprintfx(D_NEGOTIATE, 0, "SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                     cls->max_top_dogs, cls->className());
        answer->_flags |= 1;
    }
    ScaleAcrossCycle::sendToMain(step, answer);
}

void ScaleAcrossLocal::post_schedule_scale_across_step(cmStep* step) {
    static const char* const fn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    if (ScaleAcrossCycle::role() != 2 || !is_scale_across(step)) return;
    dprintfx(0, D2_TRANSACTION, "post_schedule_scale_across_step: Entered\n");
    // A decision that did not reach the step's pass answers a synchronization
    // on the step before its orders; one on the next step is that step's.
    answer_due_synchronization(step);
    while (MetaData* m = next_order(step, fn)) {
        if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
            ScaleAcrossCycle::sendToMain(step, new MetaResponseMaxSubStep);
        else if (dynamic_cast<MetaOrderSchedulingAid*>(m))
            ScaleAcrossCycle::sendToMain(step, new MetaResponseSchedulingAid);
        else
            dprintfx(D_ALWAYS, 0, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", fn, m->type_name(),
                     step->id.c_str());
        ScaleAcrossCycle::releaseMessage(m);
    }
    dprintfx(0, D2_TRANSACTION, "post_schedule_scale_across_step: Exiting(%d)\n", __LINE__);
}
