// PreemptCollection: the reactions to start, preemption and end reports, and the sweeps of each backfill cycle.
#include <atomic>
#include <optional>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/CollectionHolds.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptWindowRecords.h"
#include "cm/scheduler/preempt/PreemptionServices.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Moves waiting starts forward as the steps they depend on are preempted or end, and cleans up
// starts that can no longer go out. A report finds its step among the preempt-pending or starting
// containers, marks the victim done and then either sends the start that waited for it or marks
// that start's wait list as out of date. The sweeps of the backfill cycle do the same work for the
// whole starting list. The extra virtual bookings of a start must be given back before its
// dependencies change, and booked again afterwards if it keeps waiting.
constexpr int kCycleTrace = D_NEGOTIATE;
const char* const kSweep = "JobStartPreemptCollection";

// The reports apply to V0 alone.
struct V0Range {
    // Handlers and sweeps declare one of these as a local, so that the bookings they change are
    // those of V0 for the rest of their scope.
    V0Range() { keep.set(0, 0); }
    ScopedSpaceRange keep;
};
}  // namespace

// ---- sending a startable start ------------------------------------------------------------

void PreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* s) {
    // The bookings go back while the start still has the dependencies they were made with; pruning
    // first would change what is given back.
    PreemptResourcesTracker::increaseVirtualResourcesByExtra(s);
    removePreemptSuccessDirectDependencies(s);
    s->step->preempt_wait_list.clear();
    s->step->wait_list_current = true;
}

// held is the step whose write lock the caller already has, or null when it has none; it decides
// whether the lock is taken here.
void PreemptCollection::dispatchStartableCMStep(StartingCMStepContainer* s, cmStep* held) {
    // The container is deleted below while the step is still needed, so a reference of its own
    // keeps the step alive to the end.
    Ref<cmStep> keep(s->step, "dispatchStartableCMStep");
    cmStep* step = keep.get();
    // Off the list first: the start itself must not find its own container.
    startingList_.remove(s);
    // The links to the victims are cut before the delete, so that no pending container is left
    // pointing at a freed start.
    removeAllDependencies(s);
    step->starting = 0;
    delete s;
    sync();
    {
        // The step's lock is taken only if the caller does not hold it already, since a terminate
        // or preempt report may arrive with this very step locked. The optional lets the guard,
        // when there is one, last through the starter call.
        std::optional<StepWriteGuard> g;
        if (step != held) g.emplace(step, "void JobStartPreemptCollection::dispatchStartableCMStep()", __LINE__);
        step->preempt_wait_list.clear();
        step->wait_list_current = true;
        if (hooks_.starter) {
            // By now the container is gone, so a refused start is not put back on the list; the
            // refusal is only passed on to the window records.
            if (!hooks_.starter(step)) PreemptWindowRecords::startRefused(step);
        } else
            dprintfx(D_ALWAYS, 0, "BF PR: no start is available for step %s.\n", step->id.c_str());
    }
}

void PreemptCollection::startStartableCMStep(StartingCMStepContainer* s, cmStep* held) {
    pullOutStartableCMStep(s);
    dispatchStartableCMStep(s, held);
}

// ---- reports -----------------------------------------------------------------------------------

void PreemptCollection::startSuccessEventHandler(cmStep* step, cmStep* held) {
    holds::report(held, "void PreemptCollection::startSuccessEventHandler(cmStep*, cmStep*)");
    // A start report matters here only if the step was marked for preemption before it was up, so
    // an empty list ends the work at once.
    if (toBePreemptedList_.empty()) return;
    dprintfx(kCycleTrace, 0, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", step->id.c_str(),
             static_cast<int>(toBePreemptedList_.size()));
    for (auto it = toBePreemptedList_.begin(); it != toBePreemptedList_.end(); ++it) {
        if ((*it)->step != step) continue;
        // The container pointer is copied before the erase, which invalidates the iterator. The
        // loop must therefore leave through the return below and not advance again. The entry is
        // off the list before preempt runs, so preempt does not meet it there.
        PreemptPendingCMStepContainer* p = *it;
        toBePreemptedList_.erase(it);
        dprintfx(kCycleTrace, 0, "BF PR: startSuccessEventHandler() will preempt %s\n", step->id.c_str());
        preempt(p, nullptr, held);
        return;
    }
}

// Handles a step that was reported while it was itself waiting to start: its extra bookings go
// back and its container is removed, and no start is sent.
void PreemptCollection::dropReportedStart(StartingCMStepContainer* s) {
    cmStep* step = s->step;
    dprintfx(kCycleTrace, 0, "BF PR:   located step %s state %s in starting list\n", step->id.c_str(),
             Step::stateName(step->state));
    PreemptResourcesTracker::increaseVirtualResourcesByExtra(s);
    removeStartingCMStep(s);
}

void PreemptCollection::releaseIndirect(PreemptPendingCMStepContainer* p, cmStep* held) {
    std::list<StartingCMStepContainer*> starts;
    // The list is swapped out first, because cutting a dependency or sending a start can change
    // the containers' links while the loop runs. It also leaves the victim with no indirect
    // preemptors when it is destroyed.
    starts.swap(p->indirectPreemptors);
    for (StartingCMStepContainer* s : starts) {
        s->removeIndirectDependency(p);
        // A start goes out only when this victim was the last thing it waited for; otherwise its
        // wait list is marked out of date. With two victims pending, the first report only marks
        // it and the second one sends it.
        if (s->isIndependent())
            startStartableCMStep(s, held);
        else
            s->step->wait_list_current = false;
    }
    // The victim is destroyed last, since the loop still passes it to each start to have the link
    // cut.
    destroyPending(p);
}

// Common part of the preempt and terminate reports. Returns the start that waits directly for the
// step, and leaves to the caller whether it goes out. Null means nothing is left to decide: the
// step was itself a waiting start, was in neither list, or had only indirect preemptors, which
// have been served here.
StartingCMStepContainer* PreemptCollection::finishVictim(cmStep* step, cmStep* held) {
    PreemptPendingCMStepContainer* p = findPreemptPendingStep(step);
    if (!p) {
        if (StartingCMStepContainer* s = findStartingStep(step))
            dropReportedStart(s);
        else
            dprintfx(kCycleTrace, 0, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                     step->id.c_str(), Step::stateName(step->state));
        return nullptr;
    }
    dprintfx(kCycleTrace, 0, "BF PR:   located step %s state %s in preempt pending list\n", step->id.c_str(),
             Step::stateName(step->state));
    // Marked done before any start is asked whether it is independent, so that the answer already
    // takes this victim into account.
    p->preemptDone = true;
    removeToBePreemptedStep(p);
    if (!p->directPreemptor) {
        releaseIndirect(p, held);
        return nullptr;
    }
    // The finished victim stays linked to its direct preemptor here; it is unlinked later by
    // removePreemptSuccessDirectDependencies.
    return p->directPreemptor;
}

void PreemptCollection::preemptSuccessEventHandler(cmStep* step, cmStep* held) {
    holds::report(held, "void PreemptCollection::preemptSuccessEventHandler(cmStep*, cmStep*)");
    dprintfx(kCycleTrace, 0, "BF PR: preemptSuccessEventHandler(%s)\n", step->id.c_str());
    V0Range range;
    StartingCMStepContainer* d = finishVictim(step, held);
    if (!d) return;
    // If other victims are still pending, the bookings stay as they are for now;
    // removePreemptSuccessCMSteps prunes the finished victim and books again in a later sweep.
    if (d->isIndependent())
        startStartableCMStep(d, held);
    else
        d->step->wait_list_current = false;
}

// First half of the end report. It prepares the waiting start but does not send it: the container
// stays on the starting list and is returned, so that postTerminateSuccessEventHandler can
// dispatch it or book its extras again. Null means no start waited directly for the step.
StartingCMStepContainer* PreemptCollection::terminateSuccessEventHandler(cmStep* step, cmStep* held) {
    holds::report(held, "StartingCMStepContainer* PreemptCollection::terminateSuccessEventHandler(cmStep*, cmStep*)");
    dprintfx(kCycleTrace, 0, "BF PR: terminateSuccessEventHandler(%s)\n", step->id.c_str());
    V0Range range;
    StartingCMStepContainer* d = finishVictim(step, held);
    if (!d) return nullptr;
    if (d->isIndependent()) {
        pullOutStartableCMStep(d);
    } else {
        // The extra bookings made with the old dependencies go back; the
        // caller books them again with the remaining ones.
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(d);
        removePreemptSuccessDirectDependencies(d);
        d->step->wait_list_current = false;
    }
    return d;
}

void PreemptCollection::postTerminateSuccessEventHandler(cmStep*, StartingCMStepContainer* s, cmStep* held) {
    holds::report(held, "void PreemptCollection::postTerminateSuccessEventHandler(cmStep*, StartingCMStepContainer*, cmStep*)");
    // The start may have left the list since the first half, so the pointer is only compared with
    // the entries and not followed until it has been found.
    if (!s || std::find(startingList_.begin(), startingList_.end(), s) == startingList_.end()) return;
    V0Range range;
    // An independent start had its bookings returned and its dependencies pruned in the first
    // half, so it is dispatched directly; startStartableCMStep would give the bookings back a
    // second time.
    if (s->isIndependent()) {
        dispatchStartableCMStep(s, held);
        return;
    }
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(s);
}

// Withdraws a waiting start whose step is to be preempted itself. A step that is pending,
// starting, running or resuming goes through a normal preemption; an idle or preempted one holds
// nothing to preempt and passes silently. Other states are logged. In every case the start's
// bookings go back and its container is removed.
void PreemptCollection::preemptStartingCMStep(StartingCMStepContainer* s, cmStep* held) {
    cmStep* step = s->step;
    dprintfx(kCycleTrace, 0, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", step->id.c_str());
    const int st = step->state;
    if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::RESUME_PENDING) {
        PreemptPendingCMStepContainer* p = getPreemptPendingCMStepContainer(step);
        preempt(p, nullptr, held);
    } else if (st != Step::IDLE && st != Step::PREEMPTED) {
        dprintfx(kCycleTrace, 0, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", step->id.c_str(),
                 Step::stateName(st));
    }
    PreemptResourcesTracker::increaseVirtualResourcesByExtra(s);
    removeStartingCMStep(s);
}

// ---- sweeps -----------------------------------------------------------------------------------

void PreemptCollection::removePreemptSuccessCMSteps() {
    ProcessView::requireQueues(kSweep);
    dprintfx(kCycleTrace, 0, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Runs before the lock below is taken, because it takes the same collection lock itself. It
    // also sends the starts that are ready, so the loop mostly meets those that still wait.
    startStartableCMSteps();
    WriteGuard g(JobStartPreemptCollection::theInstance()->lock, kSweep);
    V0Range range;
    for (StartingCMStepContainer* s : std::list<StartingCMStepContainer*>(startingList_)) {
        bool any = false;
        // One preempted victim is enough to make the start's bookings out of date.
        for (PreemptPendingCMStepContainer* p : s->directDependencies) any = any || p->isPreempted();
        if (!any) continue;
        // The order is give back, prune, book again. For a start with two victims of which one is
        // preempted, the bookings made for two are returned and then made anew for the one that
        // remains.
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(s);
        removePreemptSuccessDirectDependencies(s);
        s->step->wait_list_current = false;
        PreemptResourcesTracker::decreaseVirtualResourcesByExtra(s);
    }
}

void PreemptCollection::startStartableCMSteps() {
    ProcessView::requireQueues(kSweep);
    dprintfx(kCycleTrace, 0, "BF PR: startStartableCMSteps()\n");
    WriteGuard g(JobStartPreemptCollection::theInstance()->lock, kSweep);
    V0Range range;
    // The loop walks a copy, because a start that goes out is removed from the list and deleted.
    for (StartingCMStepContainer* s : std::list<StartingCMStepContainer*>(startingList_)) {
        if (!s->isIndependent()) continue;
        const int vflags = s->step->stepVars() ? s->step->stepVars()->flags : 0;
        // A step that stages data waits until its staging dependency is cleared, even if no victim
        // is left. It stays on the list and is looked at again by the next sweep.
        if ((vflags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) && s->step->staging_dependency != 0) continue;
        dprintfx(kCycleTrace, 0, "BF PR:   starting startable step %s\n", s->step->id.c_str());
        // The sweep holds no step lock, so null makes the dispatch take the step's own.
        startStartableCMStep(s, nullptr);
    }
}

void PreemptCollection::removeStuckStartingCMSteps() {
    ProcessView::requireQueues(kSweep);
    // The time is read once, so all starts of one sweep are measured against the same moment.
    const long t = now();
    dprintfx(kCycleTrace, 0, "BF PR: removeStuckStartingCMSteps()\n");
    WriteGuard g(JobStartPreemptCollection::theInstance()->lock, kSweep);
    V0Range range;
    for (StartingCMStepContainer* s : std::list<StartingCMStepContainer*>(startingList_)) {
        // The limit itself is still within the wait. With a wait of 600, for illustration, a start
        // created at 1000 is kept at 1600 and removed at 1601.
        if (s->createTime + kMaxStartWait >= t) continue;
        dprintfx(D_ALWAYS, 0, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                 s->step->id.c_str(), static_cast<int>(s->createTime), static_cast<int>(t),
                 static_cast<int>(t - s->createTime), static_cast<int>(kMaxStartWait));
        // Same order as elsewhere: the bookings go back while all dependencies are still linked,
        // then the finished victims are pruned, then the container goes. The step itself is not
        // started.
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(s);
        removePreemptSuccessDirectDependencies(s);
        removeStartingCMStep(s);
    }
}

// ---- the installed handlers ----------------------------------------------------------------

namespace {
// Set once the backfill cycle has made the collection; read by report threads.
std::atomic<bool> g_events_on{false};

// The start the terminate handler hands to its post handler: the interface
// carries an int, so the start waits here. Both run back to back under the
// collection's write lock, which guards this too.
StartingCMStepContainer* g_after_terminate = nullptr;
}  // namespace

// Until this is called the start, preempt and terminate reports return without touching the
// collection.
void installPreemptCollectionEvents() { g_events_on.store(true); }

// The reports that call these hold the reported step's write lock, except
// the start and resume reports, which have let it go.
void PreemptionServices::start_success(cmStep* step) {
    // Null because the start report no longer holds the step's lock; a dispatch or preemption
    // below must take what it needs.
    if (g_events_on.load()) PreemptCollection::instance().startSuccessEventHandler(step, nullptr);
}

void PreemptionServices::preempt_success(cmStep* step) {
    if (g_events_on.load()) PreemptCollection::instance().preemptSuccessEventHandler(step, step);
}

int PreemptionServices::terminate_success(cmStep* step) {
    if (!g_events_on.load()) return 0;
    g_after_terminate = PreemptCollection::instance().terminateSuccessEventHandler(step, step);
    // The int only says whether a start was kept for the post handler; the pointer itself waits in
    // the static.
    return g_after_terminate ? 1 : 0;
}

void PreemptionServices::post_terminate_success(cmStep* step, int position) {
    if (!g_events_on.load()) return;
    StartingCMStepContainer* s = position ? g_after_terminate : nullptr;
    // Cleared before the handler runs, because the handler may delete the container and a later
    // report must not find the old pointer.
    g_after_terminate = nullptr;
    PreemptCollection::instance().postTerminateSuccessEventHandler(step, s, step);
}

void PreemptionServices::preempt_used_resources(cmStep* step) { step->preempt_used_resources(); }

void PreemptionServices::step_window_recovery(cmStep* step) { step->recoveryStepWindowResources(); }

std::unique_ptr<services::Preemption> preemption_services() { return std::make_unique<PreemptionServices>(); }
