// DstgSchedHelper in the backfill cycle: the decision for a staging job's step, windows in the future, staging host lists, query texts.
#include <ctime>

#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/scheduler/staging/SchedWindow.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Decides in the backfill cycle whether a staging job's step starts now, gets a window in the
// future or is left to the caller's ordinary scheduling. For an inbound step the application step
// is planned first, and the inbound step is then placed with that plan in view. A SchedWindow
// stays in the helper's list across cycles, while its SchedWindowAllocation books it in one
// cycle's plan and is deleted by endOfCycle at the latest. Allocation lookups go through plan_, so
// the methods that are handed a plan for a decision note it there first.
const char* const kFn = "DstgSchedHelper::checkScheduleDstgStep(cmStep*)";

// The time of space 0 serves as "now" in the decisions, in place of the clock.
long v0Time() { return spaceTime(virtual_spaces(), 0); }

// ctime_r's form without its line end.
string timeText(long t) {
    const time_t when = static_cast<time_t>(t);
    char buf[32] = "";
    ctime_r(&when, buf);
    string s(buf);
    while (s.length() > 0 && (s[s.length() - 1] == '\n' || s[s.length() - 1] == ' ')) s = s.substr(0, s.length() - 1);
    return s;
}

}  // namespace


// ---- the job's staging steps ----------------------------------------------------------

DstgSchedHelper* DstgSchedHelper::me() {
    // Built on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static DstgSchedHelper* helper = new DstgSchedHelper();
    return helper;
}

// Without a cluster configuration, staging counts as just in time.
bool DstgSchedHelper::atSubmit() { return QxConfig::this_cluster && QxConfig::this_cluster->dstg_time() != 0; }

int DstgSchedHelper::stepFlags(cmStep* s) { return s && s->stepVars() ? s->stepVars()->flags : 0; }

// stepFlags gives 0 for a null step, so the flag test fails before s is read. A flagged step whose
// staging_dependency is neither 0 nor 1 does not count as an application step.
bool DstgSchedHelper::isApplicationStep(cmStep* s) {
    const int f = stepFlags(s);
    return (f & SV_DEPENDS_ON_DSTG) && !(f & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND)) &&
           (s->staging_dependency == 0 || s->staging_dependency == 1);
}

namespace {
// Copies the list under its read lock, so callers can lock steps or return early without holding
// it. The pointers carry no reference: the job must outlive their use.
std::vector<cmStep*> jobSteps(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = step ? step->cm_job.get() : nullptr;
    if (!job) return out;
    ReadGuard g(job->stepListLock(), "DstgSchedHelper jobSteps");
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) out.push_back(static_cast<cmStep*>(s));
    return out;
}
}  // namespace

// Asked of every step a cycle decides: read in place, not copied out, and
// without the step-list lock, as a job's step list is complete when the job
// is received and the negotiator never changes it after (every other take
// of that lock is a reader's too).
bool DstgSchedHelper::isStagingJob(cmStep* step) {
    cmJob* job = step ? step->cm_job.get() : nullptr;
    if (!job) return false;
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
        if (stepFlags(static_cast<cmStep*>(s)) & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND | SV_DEPENDS_ON_DSTG)) return true;
    return false;
}

// Looks at the first step alone: an inbound flag on a later step makes isStagingJob true but is
// not found here.
cmStep* DstgSchedHelper::getDstgInStep(cmStep* step) {
    std::vector<cmStep*> steps = jobSteps(step);
    return !steps.empty() && (stepFlags(steps[0]) & SV_DSTG_INBOUND) ? steps[0] : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* step) {
    for (cmStep* s : jobSteps(step))
        if (stepFlags(s) & SV_DSTG_OUTBOUND) return s;
    return nullptr;
}

// Stricter than isApplicationStep: the dependency text must still hold something and
// staging_dependency must be exactly 1. Once the inbound step's id is removed and the text is
// empty, that step no longer qualifies.
cmStep* DstgSchedHelper::getDstgAppStep(cmStep* step) {
    for (cmStep* s : jobSteps(step))
        if ((stepFlags(s) & SV_DEPENDS_ON_DSTG) && s->stepVars()->dstg_dependency.length() > 0 &&
            s->staging_dependency == 1)
            return s;
    return nullptr;
}

// ---- the decision ----------------------------------------------------------------------

DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep* step, DstgCycle& cycle) {
    // The cases are taken in this order: staging at submit, inbound step, outbound or plain step,
    // application step. NOT_HANDLED is the one result that leaves the decision to the caller.
    QX_REQUIRE_WRITE(step->stepLock(), kFn);
    // Noted before anything else, because findSchedWindowAllocationInResourceList searches the
    // plan kept here.
    plan_ = &cycle.plan;
    const char* id = step->id.c_str();
    if (atSubmit()) {
        dprintfx(D_QUEUES, 0, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id);
        // Admitted while staging was just in time: it still waits for its inbound step.
        if (isApplicationStep(step) && !blank(step->stepVars()->dstg_dependency)) {
            verifyDstgDependencies(step);
            // verifyDstgDependencies may just have emptied the text; only one that still names a
            // step holds the application back.
            if (!blank(step->stepVars()->dstg_dependency)) return HANDLED;
        }
        return NOT_HANDLED;
    }
    dprintfx(D_QUEUES, 0, "DSTG: checkScheduleDstgStep() is looking at %s\n", id);
    const int f = stepFlags(step);

    if (f & SV_DSTG_INBOUND) {
        dprintfx(D_QUEUES, 0, "DSTG: %s is a inbound dstg step\n", id);
        // Without an application step whose text still names a dependency there is nothing to plan
        // for, so the inbound step is reported on and not started.
        cmStep* app = getDstgAppStep(step);
        if (!app) {
            dprintfx(D_ALWAYS, 0, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
            setQueryReport(step);
            return HANDLED;
        }
        SchedWindowAllocation* planned = nullptr;
        {
            // Two step locks: the cycle holds "Update Queues" for write.
            StepWriteGuard g(app, kFn, __LINE__);
            // The application step is planned before its inbound step is placed: its window
            // supplies the hosts when dstgNode is 1 or 2, and without a plan for it the inbound
            // step is not started. The application's lock ends with this block.
            planned = scheduleDstgStep(app, cycle);
        }
        if (!planned) return HANDLED;
        const int node = dstgNode(step);
        dprintfx(D_NEGOTIATE, 0, "DSTG: %s dstgNode is %d\n", id, node);
        // Where the application's window is now: it may have moved since the last cycle.
        if (node == 1 || node == 2) setHostListForStagingSteps(step, app->sched_window);
        cycle.hard.create_vector_map(step);
        Ref<Accumulator> acc = Ref<Accumulator>::adopt(cycle.plan.probe()->schedule_step(step, 0), "dstg started");
        // Tested after the search and before startDstgStep, when the placement found is not yet
        // booked: dropping it is enough, and the two flags tell the plan and the process that the
        // cycle stopped early.
        if (acc && cycle.plan.fastpathInterrupts()) {
            acc.reset("fastPath interrupt");
            cycle.plan.cycle_interrupted = true;
            cycle.plan.process().dispatchInterrupted() = true;
            dprintfx(D_NEGOTIATE, 0,
                     "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, before "
                     "scheduleDstgStep/startDstgStep, for Dstg job.)\n");
            return HANDLED;
        }
        if (acc) {
            startDstgStep(step, acc.get(), cycle);
            acc.reset();
            return STARTED;
        }
        // There is no room now, so the inbound step gets a window of its own. getEarliestStartTime
        // then counts the application's start from that window.
        if (SchedWindowAllocation* own = scheduleDstgStep(step, cycle)) {
            dprintfx(D_NEGOTIATE, 0, "DSTG: Data staging step %s was scheduled in the future at %d\n", id,
                     static_cast<int>(own->window->start_time));
        } else {
            dprintfx(D_NEGOTIATE, 0, "DSTG: Data staging step %s could not be scheduled in the future\n", id);
            // With no start for the inbound step, now or later, the application's booking made
            // above has lost its basis and leaves the plan. The lock is taken again because the
            // block above released it.
            StepWriteGuard g(app, kFn, __LINE__);
            delete findSchedWindowAllocationInResourceList(app);
        }
        return HANDLED;
    }

    // An outbound step starts now or is left for another turn; unlike inbound and application
    // steps it gets no future window here.
    if (!isApplicationStep(step)) {
        if (f & SV_DSTG_OUTBOUND) {
            dprintfx(D_NEGOTIATE, 0, "DSTG: %s is an outbound data staging step\n", id);
            cycle.hard.create_vector_map(step);
            Ref<Accumulator> acc =
                Ref<Accumulator>::adopt(cycle.plan.probe()->schedule_step(step, 0), "start dstg step");
            if (acc && cycle.plan.fastpathInterrupts()) {
                acc.reset("fastPath interrupt");
                cycle.plan.cycle_interrupted = true;
                cycle.plan.process().dispatchInterrupted() = true;
                dprintfx(D_NEGOTIATE, 0,
                         "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, before "
                         "startDstgStep, for Dstg job.)\n");
                return HANDLED;
            }
            if (!acc) return HANDLED;
            startDstgStep(step, acc.get(), cycle);
            acc.reset();
            return STARTED;
        }
        dprintfx(D_QUEUES, 0, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id,
                 step->stepVars() ? step->stepVars()->job_class.c_str() : "");
        return NOT_HANDLED;
    }

    dprintfx(D_NEGOTIATE, 0, "DSTG: %s is an application step\n", id);
    cmStep* in = getDstgInStep(step);
    if (!in) {
        dprintfx(D_QUEUES, 0, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n", id);
        return NOT_HANDLED;
    }
    // An inbound step without a window may have completed, may have started, or may be in some
    // other state such as idle and not yet planned. Each of the three cases treats the
    // application's window differently.
    if (in->sched_window == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id.c_str(),
                 Step::stateName(in->state));
        if (in->state == Step::COMPLETED) {
            // The window stood for a start after staging; with staging complete the step can be
            // decided like an ordinary one.
            removeSchedWindowForStep(step);
            return NOT_HANDLED;
        }
        // Started in this cycle or before: the application waits for its end.
        const bool started = in->state == Step::RUNNING || in->state == Step::PENDING || in->state == Step::STARTING;
        if (!started) {
            dprintfx(D_NEGOTIATE, 0, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                     in->id.c_str(), Step::stateName(in->state));
            // The inbound branch above plans the application step too, so the application's window
            // is dropped here until the inbound step has its turn.
            removeSchedWindowForStep(step);
            return HANDLED;
        }
        // While the inbound step runs, one booking per cycle is enough: if it is there the turn
        // ends, otherwise the window is booked anew. An application step with no window goes on to
        // the end of the method, where scheduleDstgStep creates one.
        if (step->sched_window) {
            if (findSchedWindowAllocationInResourceList(step)) return HANDLED;
            (void)scheduleDstgStep(step, cycle);
            return WINDOW_IN_FUTURE;
        }
    }
    // A window stands only if it has a placement, is booked in this cycle's plan and starts no
    // earlier than the inbound step is expected to end. With a window at 5000, an earliest start
    // of 4600 keeps it, while one of 5400 has it planned again.
    SchedWindow* w = step->sched_window;
    if (w && w->accumulator() && w->start_time >= getEarliestStartTime(step) &&
        findSchedWindowAllocationInResourceList(step)) {
        dprintfx(D_QUEUES, 0, "DSTG: (%s) appstep has already been scheduled at %d.\n", id,
                 static_cast<int>(w->start_time));
        return WINDOW_IN_FUTURE;
    }
    dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) appstep will be scheduled in the future.\n", id);
    (void)scheduleDstgStep(step, cycle);
    return WINDOW_IN_FUTURE;
}

// The answer is now when the job has no inbound step or the step is itself the inbound one.
// Otherwise it follows the inbound step's expected end, counted from that step's window if the
// window lies ahead.
long DstgSchedHelper::getEarliestStartTime(cmStep* step) {
    const long now = v0Time();
    cmStep* in = getDstgInStep(step);
    if (!in) return now;
    // A started inbound step ends at its own expected end, not a whole run
    // from now: the window does not slip by a cycle's worth every cycle.
    auto endOf = [now](cmStep* s) {
        const bool started = s->state == Step::RUNNING || s->state == Step::PENDING || s->state == Step::STARTING;
        // With now at 1000, a running step expected to end at 1300 gives 1300. If its expected end
        // was 900, that stale value is passed over and expectedEndTime(1000) is used.
        if (started && s->expected_end_time > now) return static_cast<long>(s->expected_end_time);
        return static_cast<long>(s->expectedEndTime(now));
    };
    if (!in->sched_window && in != step) return endOf(in);
    long r;
    // The list is asked before in->sched_window is read for its start. With now at 1000 and the
    // inbound window at 2000, the run is counted from 2000; a window that is already due falls to
    // the last case.
    if (in == step)
        r = now;
    else if (findSchedWindowInList(in) >= 0 && in->sched_window->start_time > now)
        r = in->expectedEndTime(in->sched_window->start_time);
    else
        r = in->state == Step::COMPLETED ? now : endOf(in);
    dprintfx(D_QUEUES, 0, "DSTG: (%s)Earliest Start Time=%d\n", step->id.c_str(), static_cast<int>(r));
    return r;
}

// Both branches lead to a window with a fresh allocation, and computeNewStartTime then settles the
// start. Null means that no start was found or the window could not be listed. A returned
// allocation belongs to the cycle and must not be kept by the caller past endOfCycle.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* step, DstgCycle& cycle) {
    QX_REQUIRE_WRITE(step->stepLock(), __PRETTY_FUNCTION__);
    plan_ = &cycle.plan;
    const char* id = step->id.c_str();
    dprintfx(D_NEGOTIATE, 0, "DSTG: Attempting to schedule %s\n", id);
    const long earliest = getEarliestStartTime(step);
    SchedWindowAllocation* a = nullptr;
    if (step->sched_window == nullptr) {
        dprintfx(D_QUEUES, 0, "DSTG: Creating SchedWindow for %s with start time=%d.\n", id, static_cast<int>(earliest));
        auto* w = new SchedWindow(step, earliest);
        // The list holds one window per step; a second one is not taken over, so it is deleted on
        // the spot.
        if (!insertSchedWindowInList(w, step)) {
            dprintfx(D_QUEUES, 0, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void*>(w));
            delete w;
            return nullptr;
        }
        a = new SchedWindowAllocation(w, cycle.plan, cycle.hard);
    } else {
        SchedWindow* w = step->sched_window;
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(step)) {
            dprintfx(D_QUEUES, 0, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n", id,
                     static_cast<int>(w->start_time), static_cast<int>(earliest));
            // The old allocation goes before the new one is made, so that the plan does not hold
            // two for one step; the lookup returns just the first match.
            delete old;
        } else {
            dprintfx(D_QUEUES, 0,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %d; New "
                     "Start time %d\n",
                     id, static_cast<int>(w->start_time), static_cast<int>(earliest));
        }
        a = new SchedWindowAllocation(w, cycle.plan, cycle.hard);
        const int interval = QxConfig::this_cluster ? QxConfig::this_cluster->dstg_min_scheduling_interval() : 0;
        dprintfx(D_QUEUES, 0, "DSTG: dstg_min_scheduling_interval = %d\n", interval);
        // Collects the starts of the window allocations in this cycle's plan, for
        // minimumIntervalStart to weigh against the earliest start. An allocation without a window
        // counts as now.
        std::vector<long> existing;
        PlanAllocations& list = cycle.plan.allocations();
        for (int i = 0; i < list.size(); ++i)
            if (auto* o = dynamic_cast<SchedWindowAllocation*>(list[i])) {
                existing.push_back(o->window ? o->window->start_time : v0Time());
                dprintfx(D_QUEUES, 0, "DSTG: Found existing SchedWindowAllocation at = %d\n",
                         static_cast<int>(existing.back()));
            }
        int rule = 0;
        // The rule value says what became of the request: 1 for a start changed by the minimum
        // interval, 2 for one moved to an existing window. A window created in this call skips the
        // adjustment and asks for the earliest start itself.
        w->start_time = minimumIntervalStart(earliest, interval, existing, &rule);
        if (rule == 1)
            dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                     w->name.c_str(), static_cast<int>(earliest), static_cast<int>(w->start_time));
        else if (rule == 2)
            dprintfx(D_QUEUES, 0, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                     w->name.c_str(), static_cast<int>(earliest), static_cast<int>(w->start_time));
        else
            dprintfx(D_NEGOTIATE, 0, "DSTG: Start time for new SchedWindowAllocation: %d\n",
                     static_cast<int>(w->start_time));
    }
    // On failure only the allocation is deleted here; this method does not take the window off the
    // list.
    if (!a->computeNewStartTime()) {
        delete a;
        return nullptr;
    }
    // Usage is recorded once the start is known, the same order that
    // insertSchedWindowVirtualSpaces keeps.
    a->recordUsage();
    setQueryReport(step);
    return a;
}

void DstgSchedHelper::startDstgStep(cmStep* step, Accumulator* acc, DstgCycle& cycle) {
    QX_REQUIRE_WRITE(step->stepLock(), __PRETTY_FUNCTION__);
    dprintfx(D_NEGOTIATE, 0, "DSTG: Attempting to start %s\n", step->id.c_str());
    // The placement is booked in the plan first, because the start function checks the booked
    // placement again. The window, which stood for a start still to come, goes last.
    cycle.plan.virtual_assign_step(step, acc);
    if (cycle.start) (void)cycle.start(step);
    removeSchedWindowForStep(step);
}

// Builds two texts, one for the dependency and one for the planned start, and replaces the step's
// messages with them. Without a window the second text stays empty.
void DstgSchedHelper::setQueryReport(cmStep* step) {
    string a, b;
    cmStep* app = getDstgAppStep(step);
    SchedWindow* w = step->sched_window;
    if (app) {
        if (w) step->consideredAt(static_cast<time_t>(w->considered));
        if (stepFlags(step) & SV_DSTG_INBOUND)
            a = string::format("This step is an inbound data staging step. It can only be scheduled after (%s) can be "
                               "scheduled.\n",
                               app->id.c_str());
        else if (isApplicationStep(step))
            if (cmStep* in = getDstgInStep(step))
                a = string::format("This application step is dependent on completion of the inbound data staging step "
                                   "%s.\n",
                                   in->id.c_str());
        if (w) b = string::format("This step has been scheduled to start at %s.\n", timeText(w->start_time).c_str());
    } else {
        a = "No data-staging dependent application step was found in this job.\n";
        b = "This step cannot be scheduled. Cancel and check for error in job command file before re-submission.\n";
    }
    // Cleared first, or the texts of each cycle would pile up on those of the last.
    step->clearMessages();
    step->messages(a);
    step->messages(b);
}

// Deletes the bookings, not the windows: the list is left as it is, so a later cycle can book the
// same window again through the second branch of scheduleDstgStep.
void DstgSchedHelper::endOfCycle(BackfillPlan& plan) {
    dprintfx(D_NEGOTIATE, 0, "DSTG: Total SchedWindows = %d.\n", countOfSchedWindows());
    PlanAllocations& list = plan.allocations();
    // The walk goes downwards and reads the size again at each turn, so the index stays valid when
    // a deletion shortens the list.
    for (int i = list.size() - 1; i >= 0; --i)
        if (i < list.size())
            if (auto* a = dynamic_cast<SchedWindowAllocation*>(list[i])) {
                // Dropping the plan writes the step, which a query may be sending.
                cmStep* step = a->window ? a->window->step.get() : nullptr;
                if (step == nullptr) {
                    delete a;
                    continue;
                }
                StepWriteGuard g(step, "void DstgSchedHelper::endOfCycle(BackfillPlan&)", __LINE__);
                delete a;
            }
}

// ---- the window list -------------------------------------------------------------------

int DstgSchedHelper::countOfSchedWindows() {
    ReadGuard g(list_lock_, "int DstgSchedHelper::countOfSchedWindows()");
    return static_cast<int>(windows_.size());
}

// Callers use only whether the result is negative: once the lock is released, a removal may put
// another window at that index.
int DstgSchedHelper::findSchedWindowInList(cmStep* step) {
    ReadGuard g(list_lock_, "int DstgSchedHelper::findSchedWindowInList(cmStep*)");
    for (size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i]->step.get() == step) return static_cast<int>(i);
    return -1;
}

// False leaves the window with the caller, which has to delete it; on true the list holds a
// reference of its own.
bool DstgSchedHelper::insertSchedWindowInList(SchedWindow* window, cmStep* step) {
    if (findSchedWindowInList(step) >= 0) return false;
    WriteGuard g(list_lock_, "bool DstgSchedHelper::insertSchedWindowInList(SchedWindow*, cmStep*)");
    windows_.emplace_back(window, "DstgSchedHelper window list");
    return true;
}

bool DstgSchedHelper::removeSchedWindowInList(cmStep* step) {
    Ref<SchedWindow> gone;
    {
        WriteGuard g(list_lock_, "bool DstgSchedHelper::removeSchedWindowInList(cmStep*)");
        for (size_t i = 0; i < windows_.size(); ++i)
            if (windows_[i]->step.get() == step) {
                dprintfx(D_QUEUES, 0, "DSTG: Removing schedwindow for %s\n", step->id.c_str());
                gone = std::move(windows_[i]);
                // The last entry fills the gap, so the order can change: [A, B, C] without A
                // becomes [C, B].
                windows_[i] = std::move(windows_.back());
                windows_.pop_back();
                break;
            }
    }
    // Released outside the lock: the last reference ends the window and its step reference.
    const bool found = static_cast<bool>(gone);
    gone.reset();
    return found;
}

// The allocation goes first, while the window it points to still exists. Deleting a null pointer
// does nothing, so a step with no booking needs no test.
void DstgSchedHelper::removeSchedWindowForStep(cmStep* step) {
    delete findSchedWindowAllocationInResourceList(step);
    if (step->sched_window && !removeSchedWindowInList(step))
        dprintfx(D_QUEUES, 0, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
                 static_cast<void*>(step->sched_window));
}

// Only an allocation with a space above 0 counts, so one that has no space yet is passed over.
// Until a plan has been noted nothing is found; after that, the plan noted last must still exist
// when this is called.
SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
    if (!plan_) return nullptr;
    PlanAllocations& list = plan_->allocations();
    for (int i = 0; i < list.size(); ++i)
        if (auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]))
            if (a->virtual_space > 0 && a->window && a->window->step.get() == step) return a;
    return nullptr;
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep* step, long from, long to, BackfillPlan& plan) {
    plan_ = &plan;
    if (!plan.hard()) return;
    std::vector<Ref<SchedWindow>> within;
    {
        // Both ends are excluded: between 1000 and 2000 a window at 1500 is taken, those at
        // exactly 1000 or 2000 are not.
        ReadGuard g(list_lock_, "void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, long, long)");
        for (const Ref<SchedWindow>& r : windows_)
            if (SchedWindow* w = r.get(); w->step && from < w->start_time && w->start_time < to)
                within.emplace_back(w, "insertSchedWindowVirtualSpaces");
    }
    // Booked outside the list lock, each window held by a reference of its own.
    for (Ref<SchedWindow>& held : within) {
        SchedWindow* w = held.get();
        // A window whose placement was never found has nothing to book.
        if (w->step && w->accumulator() && !findSchedWindowAllocationInResourceList(w->step.get())) {
            auto* a = new SchedWindowAllocation(w, plan, *plan.hard());
            // The space and the start time must be set before recordUsage books the window; a
            // result of 0 or less is treated as no space.
            a->virtual_space = plan.addVirtualSpace(w->start_time);
            if (a->virtual_space > 0) {
                a->start_time = w->start_time;
                a->recordUsage();
                dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) window of %s booked in V%d at %d\n", step->id.c_str(),
                         w->name.c_str(), a->virtual_space, static_cast<int>(w->start_time));
            } else {
                // Set to a value that the lookup does not take for a booked space, before the
                // allocation is deleted.
                a->virtual_space = -1;
                delete a;
            }
        }
        held.reset();
    }
}

int DstgSchedHelper::removeAllSchedWindows() {
    std::vector<Ref<SchedWindow>> gone;
    {
        WriteGuard g(list_lock_, "int DstgSchedHelper::removeAllSchedWindows()");
        for (size_t i = 0; i < windows_.size(); ++i)
            if (SchedWindow* w = windows_[i].get())
                dprintfx(D_QUEUES, 0, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", static_cast<int>(i),
                         static_cast<void*>(w), w->name.c_str(), static_cast<int>(w->start_time),
                         static_cast<int>(w->end_time));
        // The swap empties the list in one step under the lock, while the references wait in gone.
        // Allocations in a plan are not deleted here, and the result is 0 however many windows
        // were removed.
        gone.swap(windows_);
    }
    // In list order, outside the lock.
    for (Ref<SchedWindow>& w : gone) w.reset();
    return 0;
}
