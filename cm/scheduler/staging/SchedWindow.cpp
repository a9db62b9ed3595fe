// SchedWindow and SchedWindowAllocation: windows, their per-cycle bookings in a virtual space, and the interval rule.
#include "cm/scheduler/staging/SchedWindow.h"

#include <algorithm>
#include <ctime>

#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/ProcessView.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "log/QxExcept.h"

namespace {
long nowTime() { return static_cast<long>(::time(nullptr)); }

// The first step's placement or null; its run machines in placement order.
std::vector<cmMachine*> machinesOfPlacement(Accumulator* acc) {
    std::vector<cmMachine*> out;
    if (!acc) return out;
    for (int n = 0; n < acc->max_nodes; ++n) {
        UiLink<Machine_Allocation>* c = nullptr;
        // A machine is listed once per allocation, so one that serves two node records appears
        // twice in the result.
        for (Machine_Allocation* a = acc->run_list[n].next(c); a; a = acc->run_list[n].next(c))
            if (a->machine) out.push_back(a->machine);
    }
    return out;
}
}  // namespace

// ---- SchedWindow ------------------------------------------------------------------------

SchedWindow::SchedWindow() {
    // One clock reading serves all four fields, so a fresh window has zero length and its times
    // agree exactly.
    const long now = nowTime();
    start_time = end_time = created = considered = now;
}

SchedWindow::SchedWindow(cmStep* s) : SchedWindow() { assignStep(s); }

// The step must not be null, since its id and expected run are read here. With a start of 1000 and
// 600 seconds left to run, the window ends at 1600.
SchedWindow::SchedWindow(cmStep* s, long start) : SchedWindow() {
    assignStep(s);
    start_time = start;
    end_time = saturatingAdd(start, s->expectedWallClockRemaining());
}

SchedWindow::~SchedWindow() {
    // The step's back pointer has to go before the window does, or the step would keep pointing at
    // freed memory.
    unassignStep();
    accumulator(nullptr);
}

int SchedWindow::assignStep(cmStep* s) {
    if (step) {
        dprintfx(D_NEGOTIATE, 0,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this window.\n",
                 s->id.c_str(), name.c_str(), step->id.c_str());
        return 0;
    }
    // The window's reference on the step and the step's plain pointer back are set together;
    // unassignStep undoes both.
    step = Ref<cmStep>(s, "SchedWindow");
    name = s->id;
    s->sched_window = this;
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step) return 0;
    name = "No Name";
    // The step may have been given to another window since, and that newer link must survive. This
    // has to come before the reset, which may drop the last reference on the step.
    if (step->sched_window == this) step->sched_window = nullptr;
    step.reset();
    return 1;
}

void SchedWindow::accumulator(Accumulator* acc) {
    if (acc == placement_.get()) return;
    static const char* const kLabel = "void SchedWindow::accumulator(Accumulator*)";
    // The new reference is taken before the old one goes.
    Ref<Accumulator> next(acc, kLabel);
    placement_ = std::move(next);
}

// The count starts at 0, so a new window belongs to nobody until the first call here.
int SchedWindow::get_ref(const char*) {
    std::lock_guard<std::mutex> g(lock_);
    return ++refs_;
}

int SchedWindow::rel_ref(const char*) {
    int left;
    {
        // The guard's scope ends before the delete below: lock_ is a member, and a guard still
        // alive then would unlock a destroyed mutex.
        std::lock_guard<std::mutex> g(lock_);
        left = --refs_;
    }
    if (left < 0) QX_SCHEDULER_FATAL("SchedWindow reference count below 0");
    if (left == 0) delete this;
    return left;
}

int SchedWindow::display_ref() {
    std::lock_guard<std::mutex> g(lock_);
    return refs_;
}

// ---- SchedWindowAllocation ------------------------------------------------------------------

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* w, BackfillPlan& plan, Hard& hard)
    : window(w), plan_(plan), hard_(hard) {
    // -1 stands for no space held. computeNewStartTime asks for a space while the value is
    // negative, and removeUsage gives one back only when it is above 0.
    virtual_space = -1;
    start_time = 0;
}

SchedWindowAllocation::~SchedWindowAllocation() {
    removeUsage();
    start_time = 0;
}

// The end comes from the window and not from this booking's start_time, so moving the virtual
// space to a later time leaves it unchanged.
long SchedWindowAllocation::expectedEndTime() { return window ? window->end_time : 0; }

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(plan_.booking(), this);
}

// Gets a virtual space at the window's start, moves it if that time has passed, and runs the
// placement probe in that space alone. Success leaves the placement on the window, where
// recordUsage picks it up; nothing is booked here. On failure a space already made stays held
// until removeUsage or the destructor.
bool SchedWindowAllocation::computeNewStartTime() {
    cmStep* step = window ? window->step.get() : nullptr;
    if (!step) return false;
    const char* id = step->id.c_str();
    VirtualSpaces& vs = virtual_spaces();
    if (step->state == Step::IDLE) hard_.create_vector_map(step);
    const long v0 = spaceTime(vs, 0);
    const long start = window->start_time;
    dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) searchStartTime=%d\n", id, static_cast<int>(start));
    ScopedSpaceRange keep;
    if (virtual_space < 0) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", static_cast<int>(start), id,
                 static_cast<int>(v0));
        virtual_space = plan_.addVirtualSpace(start);
    }
    // Space 0 is the present, so it counts as a failure too. Resetting to -1 lets a later call ask
    // again.
    if (virtual_space <= 0) {
        dprintfx(D_ALWAYS, 0, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
                 static_cast<int>(start), id, static_cast<int>(v0));
        virtual_space = -1;
        return false;
    }
    // The space must lie strictly after the present. With a window start of 1000 and a present of
    // 1005, it moves to max(1000, 1006) = 1006. If the move fails, the old index is kept.
    if (v0 >= spaceTime(vs, virtual_space)) {
        dprintfx(D_QUEUES, 0, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n", id,
                 static_cast<int>(spaceTime(vs, virtual_space)), static_cast<int>(v0));
        const int moved = plan_.moveVirtualSpace(virtual_space, std::max(start, v0 + 1));
        if (moved > 0) virtual_space = moved;
    }
    // Read back from the space, since it may now differ from the window's start.
    start_time = spaceTime(vs, virtual_space);
    dprintfx(D_NEGOTIATE, 0, "DSTG: %s will be scheduled in V%d at %d\n", id, virtual_space,
             static_cast<int>(start_time));
    keep.set(virtual_space, virtual_space);
    static const char* const kPlaced = "computeNewStartTime";
    Ref<Accumulator> acc = Ref<Accumulator>::adopt(plan_.probe()->schedule_step(step, 0), kPlaced);
    // Dropping the placement sends control to the failure return below, while the two flags tell
    // the rest of the cycle why.
    if (acc && plan_.fastpathInterrupts()) {
        acc.reset("fastPath interrupt");
        plan_.cycle_interrupted = true;
        plan_.process().dispatchInterrupted() = true;
        dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for Dstg job.)\n");
    }
    const int node = DstgSchedHelper::dstgNode(step);
    // The pinning call comes last because it changes the step. It refuses a step that already has
    // a host list, so a step bound in an earlier call is not placed a second time here.
    if (acc && (node == 1 || node == 2) && DstgSchedHelper::getDstgAppStep(step) == step &&
        DstgSchedHelper::pinApplicationStep(step, acc.get())) {
        // Placed again by its new host list: the booking follows its node records.
        acc.reset();
        // Pinning replaced or rebound the node records and reset the map time, so the map is
        // rebuilt before the second placement.
        hard_.create_vector_map(step);
        acc = Ref<Accumulator>::adopt(plan_.probe()->schedule_step(step, 0), kPlaced);
    }
    if (!acc) {
        dprintfx(D_ALWAYS, 0, "DSTG: Unable to schedule step %s at %d; Now=%d\n", id, static_cast<int>(start),
                 static_cast<int>(v0));
        return false;
    }
    // The window takes its own reference before the local one is released, which keeps the
    // placement alive throughout.
    window->accumulator(acc.get());
    acc.reset();
    dprintfx(D_NEGOTIATE, 0, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", id,
             static_cast<int>(start_time), virtual_space, static_cast<int>(v0));
    return true;
}

void SchedWindowAllocation::recordUsage() {
    // A second call does nothing, so the resources are taken once. Call this after
    // computeNewStartTime has returned true.
    if (recorded_ || !window || !window->step || virtual_space <= 0) return;
    cmStep* step = window->step.get();
    machines_ = machinesOfPlacement(window->accumulator());
    for (cmMachine* m : machines_) m->sched_window_allocations.push_back(this);
    plan_.allocations().insert(this);
    {
        // Booked as a top dog is: from its space to the end of its run.
        ScopedSpaceRange keep;
        // The step is assigned in its own space only; the range is then widened to the last
        // interfering space before the resources are taken.
        keep.set(virtual_space, virtual_space);
        plan_.virtual_assign_single_step(step, window->accumulator());
        keep.set(virtual_space, plan_.computeLastInterferingVirtualSpace(step));
        if (plan_.booking()) plan_.booking()->decreaseVirtualResourcesBy(step, BF_TERMINATE);
    }
    plan_.getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
    recorded_ = true;
}

void SchedWindowAllocation::removeUsage() {
    if (recorded_) {
        // Cleared first, so a repeated call, such as the destructor's after an explicit one, skips
        // the give-back.
        recorded_ = false;
        cmStep* step = window ? window->step.get() : nullptr;
        for (cmMachine* m : machines_) m->sched_window_allocations.remove(this);
        machines_.clear();
        PlanAllocations& list = plan_.allocations();
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == this) {
                // The last entry fills the gap, so list order is not kept: removing A from A, B, C
                // leaves C, B.
                list[i] = list[list.size() - 1];
                list.remove(list.size() - 1);
                break;
            }
        // Not made again here: the end of a cycle may have collected it already.
        ClusterAvailabilityVSpace* axis = plan_.clusterAvailability();
        for (int i = 0; axis && i < axis->count(); ++i) {
            auto* c = dynamic_cast<ResourceUpdatingSchedWindowAllocationContainer*>(axis->at(i));
            if (c && c->allocation == this) {
                axis->removeResourceContainer(i);
                break;
            }
        }
        // The space may no longer exist by now, and an index at or past the count must not be
        // used.
        if (step && virtual_space > 0 && virtual_space < virtual_spaces().count) {
            ScopedSpaceRange keep;
            keep.set(virtual_space, virtual_space);
            // The same range as in recordUsage, so the amounts return to the spaces they were
            // taken from.
            keep.set(virtual_space, plan_.computeLastInterferingVirtualSpace(step));
            if (plan_.booking()) plan_.booking()->increaseVirtualResourcesBy(step, BF_TERMINATE);
            if (step->state == Step::IDLE) plan_.virtual_unassign_single_step(step);
        }
    }
    // Done last, because the give-back above still needs the index. It also runs for a booking
    // never recorded, such as after a failed placement.
    if (virtual_space > 0) {
        plan_.removeVirtualSpace(virtual_space);
        virtual_space = -1;
    }
}

// ---- the container -------------------------------------------------------------------------

const char* ResourceUpdatingSchedWindowAllocationContainer::name() {
    // The text belongs to the window, so the pointer must not be kept beyond a change of its name.
    return allocation->window ? allocation->window->name.c_str() : "No Name";
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (sw) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// Uses the same BF_TERMINATE amounts as recordUsage and removeUsage, so taking and giving back
// cancel out. Without a booking or a step it does nothing.
void ResourceUpdatingSchedWindowAllocationContainer::book(bool give_back) {
    cmStep* step = allocation->window ? allocation->window->step.get() : nullptr;
    if (!booking_ || !step) return;
    if (give_back)
        booking_->increaseVirtualResourcesBy(step, BF_TERMINATE);
    else
        booking_->decreaseVirtualResourcesBy(step, BF_TERMINATE);
}

// ---- the minimum interval ------------------------------------------------------------------

long minimumIntervalStart(long earliest, long interval, const std::vector<long>& existing, int* rule) {
    if (rule) *rule = 0;
    // List order decides, not distance. With earliest 1000 and interval 300, a start of 800 gives
    // 1100 and a start of 1200 gives 1200; the list 1200, 800 gives 1200. Both bounds are strict,
    // so 700, 1000 and 1300 leave 1000 as it is.
    for (long s : existing) {
        if (earliest - interval < s && s < earliest) {
            if (rule) *rule = 1;
            return saturatingAdd(s, interval);
        }
        if (earliest < s && s < earliest + interval) {
            if (rule) *rule = 2;
            return s;
        }
    }
    return earliest;
}
