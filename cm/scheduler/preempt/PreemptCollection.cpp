// PreemptCollection: the two containers, their links, adding and removing starts, issuing preemptions, the wait list.
#include "cm/scheduler/preempt/PreemptCollection.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "cm/base/CallerHolds.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/CollectionHolds.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/scheduler/preempt/PreemptWindowRecords.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Shared by the list dumps and most of the step trace here, while the results of unlinking an
// indirect pair go to D_ALWAYS.
constexpr int kCycleTrace = D_NEGOTIATE;

bool in(int s, std::initializer_list<int> states) { return std::find(states.begin(), states.end(), s) != states.end(); }

// A step's write lock unless the caller holds it already.
struct MaybeStepLock {
    MaybeStepLock(cmStep* s, cmStep* held, const char* fn, int line) {
        // g stays empty when s is null or is the step the caller has locked. The destructor then
        // releases nothing, so the caller's lock outlives this object.
        if (s && s != held) g.emplace(s, fn, line);
    }
    std::optional<StepWriteGuard> g;
};
}  // namespace

// ---- the pending container ------------------------------------------------------------

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s)
    : step(s), held_(s, "PreemptPendingCMStepContainer") {}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() = default;

// Folds the rule's codes into two answers: 0 gives BF_SUSPEND, and 1 to 4 all give BF_TERMINATE. A
// new container starts at 0, so it answers BF_SUSPEND until a rule sets another code.
int PreemptPendingCMStepContainer::getPreemptMethod() const { return preemptMethod == 0 ? BF_SUSPEND : BF_TERMINATE; }

bool PreemptPendingCMStepContainer::isPreemptable() const {
    return step->state == Step::RUNNING || step->state == Step::PENDING;
}

// Either source is enough: the preemptDone flag, or the step's present state. A victim that ended
// on its own therefore counts as preempted even while the flag is still false.
bool PreemptPendingCMStepContainer::isPreempted() const {
    return preemptDone || in(step->state, {Step::COMPLETED, Step::REMOVED, Step::VACATED, Step::CANCELED,
                                           Step::TERMINATED, Step::PREEMPTED});
}

// Removes this side of the link and leaves the start's own indirectDependencies alone, so the
// caller has to clear that side. A start that is not listed is logged and changes nothing.
void PreemptPendingCMStepContainer::removeIndirectDependency(StartingCMStepContainer* s) {
    auto it = std::find(indirectPreemptors.begin(), indirectPreemptors.end(), s);
    if (it == indirectPreemptors.end()) {
        dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", step->id.c_str(),
                 s->step->id.c_str());
        return;
    }
    indirectPreemptors.erase(it);
    dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", step->id.c_str(),
             s->step->id.c_str());
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies() {
    // The start's method edits its own list and not this one, so the loop's iterators stay valid.
    // Our side is then emptied in one go.
    for (StartingCMStepContainer* s : indirectPreemptors) s->removeIndirectDependency(this);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::print() const {
    dprintfx(kCycleTrace, 0, "BF PR:     %s in state %s\n", step->id.c_str(), Step::stateName(step->state));
    dprintfx(kCycleTrace, 0, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor ? directPreemptor->step->id.c_str() : "(none)");
    dprintfx(kCycleTrace, 0, "BF PR:        Indirect preemptor list:\n");
    for (StartingCMStepContainer* s : indirectPreemptors)
        dprintfx(kCycleTrace, 0, "BF PR:         - indirect preemptor step = %s\n", s->step->id.c_str());
}

// ---- the starting container -----------------------------------------------------------

StartingCMStepContainer::StartingCMStepContainer(cmStep* s, long now)
    : step(s),
      preemptMethod(s->state == Step::PREEMPTED ? BF_SUSPEND : BF_TERMINATE),
      createTime(now),
      held_(s, "StartingCMStepContainer") {}

// Destroying held_ gives up the reference on the step, so code that still needs s->step must use
// it before the container is deleted.
StartingCMStepContainer::~StartingCMStepContainer() = default;

// True when no direct victim is left to wait for, which includes an empty list. In TORRIX mode the
// interfering partitions must be free as well, so a start with no victims can still be held back
// by them.
bool StartingCMStepContainer::isIndependentDirectly() const {
    if (step->mode == Step::TORRIX && !step->interfering_partitions.empty() && !step->interferingPartitionsAreFree())
        return false;
    return std::all_of(directDependencies.begin(), directDependencies.end(),
                       [](PreemptPendingCMStepContainer* p) { return p->isPreempted(); });
}

bool StartingCMStepContainer::isIndependentIndirectly() const {
    return std::all_of(indirectDependencies.begin(), indirectDependencies.end(),
                       [](PreemptPendingCMStepContainer* p) { return p->isPreempted(); });
}

bool StartingCMStepContainer::isIndependent() const {
    // Idle is a fresh start and Preempted is a step to be resumed. In any other state the step
    // can't go out, even if all its victims are done.
    if (step->state != Step::IDLE && step->state != Step::PREEMPTED) return false;
    return isIndependentDirectly() && isIndependentIndirectly();
}

// The mirror of the pending container's method: it drops the start's side of the link and leaves
// p's indirectPreemptors to the caller. A missing entry is logged and otherwise harmless.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingCMStepContainer* p) {
    auto it = std::find(indirectDependencies.begin(), indirectDependencies.end(), p);
    const bool found = it != indirectDependencies.end();
    if (found) indirectDependencies.erase(it);
    dprintfx(D_ALWAYS, 0,
             found ? "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n"
                   : "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n",
             step->id.c_str(), p->step->id.c_str());
}

// Lists the ids of the direct victims, in the order they were linked. Steps that are awaited only
// indirectly are left out, so an empty list does not mean the start is free to go.
void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* list) const {
    list->clear();
    for (PreemptPendingCMStepContainer* p : directDependencies) list->insert(p->step->id);
}

void StartingCMStepContainer::print() const {
    // With both flags off this returns before walking the lists. The victims' print makes no such
    // test of its own.
    if (!dprintf_flag_is_set(kCycleTrace, 0) && !dprintf_flag_is_set(0x20000, 0)) return;
    dprintfx(kCycleTrace, 0, "BF PR: starting step %s in %s\n", step->id.c_str(), Step::stateName(step->state));
    dprintfx(kCycleTrace, 0, "BF PR:   direct dep list:\n");
    for (PreemptPendingCMStepContainer* p : directDependencies) p->print();
    dprintfx(kCycleTrace, 0, "BF PR:   indirect dep list:\n");
    for (PreemptPendingCMStepContainer* p : indirectDependencies) p->print();
}

// ---- the collection ----------------------------------------------------------------------

PreemptCollection::PreemptCollection() {
    // Default orders, so that the collection works before anything is installed. The starter and
    // now hooks stay empty, and the code that calls them tests for that.
    hooks_.suspend = [](cmStep* s) {
        // Under the no-adapter preemption the suspend carries no order option.
        if (QxConfig::this_cluster && QxConfig::this_cluster->preemption_support() == 3) s->preempt_option = 0;
        s->preempt_nohold();
    };
    hooks_.resume = [](cmStep* s) {
        // A coscheduled job takes its windows back once, for all of its steps.
        if (PreemptResourcesTracker::isCoscheduled(s)) s->preemptedStepStartOnCoscheduleStep();
        s->resume();
        // The state after the call is the answer: RESUME_PENDING means the order went out, and
        // anything else is reported as a refusal.
        return s->state == Step::RESUME_PENDING;
    };
}

PreemptCollection& PreemptCollection::instance() {
    static PreemptCollection* one = new PreemptCollection();   // lives as long as the process
    return *one;
}

long PreemptCollection::now() const {
    return hooks_.now ? hooks_.now() : static_cast<long>(::time(nullptr));
}

// Rebuilds both public lists from the containers instead of patching them, so the cost grows with
// everything held. Code that adds or deletes a container has to call this afterwards, or other
// readers see steps that are gone or miss new ones.
void PreemptCollection::sync() {
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    c->starting_steps.clear();
    for (StartingCMStepContainer* s : startingList_) c->starting_steps.insert(s->step);
    c->pending_preemptions.clear();
    for (auto& [id, p] : preemptPendingSet_) c->pending_preemptions.insert(p->step);
}

StartingCMStepContainer* PreemptCollection::findStartingStep(cmStep* s) const {
    for (StartingCMStepContainer* c : startingList_)
        if (c->step == s) return c;
    return nullptr;
}

PreemptPendingCMStepContainer* PreemptCollection::findPreemptPendingStep(cmStep* s) const {
    auto it = preemptPendingSet_.find(s->id.c_str());
    // The id finds the entry, but the step object must match too: another cmStep object with the
    // same id gets null.
    return it == preemptPendingSet_.end() || it->second->step != s ? nullptr : it->second;
}

// Finds or creates. The set owns a new container, which has no links yet and the default method 0;
// the caller adds both.
PreemptPendingCMStepContainer* PreemptCollection::getPreemptPendingCMStepContainer(cmStep* s) {
    if (PreemptPendingCMStepContainer* p = findPreemptPendingStep(s)) return p;
    auto* p = new PreemptPendingCMStepContainer(s);
    preemptPendingSet_[s->id.c_str()] = p;
    sync();
    return p;
}

bool PreemptCollection::onToBePreemptedList(cmStep* s) const {
    return std::any_of(toBePreemptedList_.begin(), toBePreemptedList_.end(),
                       [s](PreemptPendingCMStepContainer* p) { return p->step == s; });
}

void PreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* p) {
    if (onToBePreemptedList(p->step)) {
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 p->step->id.c_str());
        return;
    }
    toBePreemptedList_.push_back(p);
    p->onToBePreemptedList = true;
    dprintfx(D_QUEUES, 0, "BF PR: add step %s to the to-be-preempted list\n", p->step->id.c_str());
}

// Matches by step and not by container address. A step that is not on the list is normal here,
// since destroyPending calls this for every container, parked or not.
void PreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* p) {
    const int old_size = static_cast<int>(toBePreemptedList_.size());
    auto it = std::find_if(toBePreemptedList_.begin(), toBePreemptedList_.end(),
                           [p](PreemptPendingCMStepContainer* x) { return x->step == p->step; });
    const bool found = it != toBePreemptedList_.end();
    if (found) toBePreemptedList_.erase(it);
    dprintfx(D_QUEUES, 0, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             p->step->id.c_str(), found ? "" : "not ", old_size, static_cast<int>(toBePreemptedList_.size()));
}

StartingCMStepContainer* PreemptCollection::insertStartingCMStepContainer(cmStep* step) {
    auto* s = new StartingCMStepContainer(step, now());
    startingList_.push_back(s);
    sync();
    return s;
}

// The list and the set are cleared of p before the delete, because both look it up through
// p->step. Links from starts are not touched, so the caller must already have removed p from their
// dependency lists.
void PreemptCollection::destroyPending(PreemptPendingCMStepContainer* p) {
    removeToBePreemptedStep(p);
    auto it = preemptPendingSet_.find(p->step->id.c_str());
    if (it != preemptPendingSet_.end() && it->second == p) preemptPendingSet_.erase(it);
    delete p;
    sync();
}

void PreemptCollection::removePreemptSuccessDirectDependencies(StartingCMStepContainer* s) {
    for (auto it = s->directDependencies.begin(); it != s->directDependencies.end();) {
        PreemptPendingCMStepContainer* p = *it;
        if (!p->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(kCycleTrace, 0, "BF PR:   removing direct preempt dependency %s\n", p->step->id.c_str());
        // Other starts may be waiting on this victim indirectly. They are unlinked first, or they
        // would keep a pointer to a container that is about to be deleted.
        p->removeIndirectPreemptorDependencies();
        // The entry leaves the list before the container dies, and erase returns the next valid
        // position for the loop.
        it = s->directDependencies.erase(it);
        destroyPending(p);
    }
}

void PreemptCollection::removeAllDependencies(StartingCMStepContainer* s) {
    // Finished victims are destroyed first. Those still unfinished are only detached below: they
    // stay in the pending set with no direct preemptor, and a preemption already sent is not
    // called back.
    removePreemptSuccessDirectDependencies(s);
    for (PreemptPendingCMStepContainer* p : s->directDependencies) p->removeDirectDependency();
    for (PreemptPendingCMStepContainer* p : s->indirectDependencies) p->removeIndirectDependency(s);
    s->directDependencies.clear();
    s->indirectDependencies.clear();
}

void PreemptCollection::removeStartingCMStep(StartingCMStepContainer* s) {
    // The step's fields are reset while s still holds its reference. The empty wait list is marked
    // current because there is nothing left to build.
    s->step->starting = 0;
    s->step->preempt_wait_list.clear();
    s->step->wait_list_current = true;
    auto it = std::find(startingList_.begin(), startingList_.end(), s);
    // Links are undone only for a start that is still on the list. One taken off earlier is just
    // deleted, so its links must be gone by then.
    if (it != startingList_.end()) {
        removeAllDependencies(s);
        startingList_.erase(it);
    }
    delete s;
    sync();
}

int PreemptCollection::buildPreemptWaitList(cmStep* step) {
    // A read hold on the collection is enough, because only the step's own wait list is written.
    // The result is the number of direct victims, and 0 when the step is not a waiting start.
    holds::collection(false, "int PreemptCollection::buildPreemptWaitList(cmStep*)");
    StartingCMStepContainer* s = findStartingStep(step);
    if (s)
        s->buildPreemptWaitList(&step->preempt_wait_list);
    else
        step->preempt_wait_list.clear();
    step->wait_list_current = true;
    return step->preempt_wait_list.size();
}

void PreemptCollection::addStartingCMStep(cmStep* step) {
    std::vector<cmStep*> none, also;
    addStartingCMStep(step, none, also);
}

void PreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& toPreempt,
                                          std::vector<cmStep*>& alsoAwaited) {
    std::vector<cmStep*> follow;
    addStartingCMStep(step, toPreempt, alsoAwaited, follow);
}

void PreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& toPreempt,
                                          std::vector<cmStep*>& alsoAwaited, std::vector<cmStep*>& followSteps) {
    static const char* const kAdd =
        "void PreemptCollection::addStartingCMStep(cmStep*, std::vector<cmStep*>&, std::vector<cmStep*>&, "
        "std::vector<cmStep*>&)";
    holds::queues_and_step(step, kAdd);
    holds::collection(true, kAdd);
    dprintfx(0, D2_NEWJOBS, "addStartingCMStep: Entered\n");
    dprintfx(kCycleTrace, 0, "BF PR: addStartingCMStep(%s)\n", step->id.c_str());
    step->extra_wallclock = 0;
    // Any one reason is enough to park the start. For example, with no victims, one step in
    // alsoAwaited and no interfering partitions, it waits without issuing a preemption.
    const bool waits =
        step->preempt_dependency || !toPreempt.empty() || !alsoAwaited.empty() || !step->interfering_partitions.empty();
    if (!waits) {
        // Nothing to wait for, so no container is made. The window records are written before the
        // starter runs, and a refusal is reported to them afterwards. With no starter installed,
        // neither a start nor a refusal follows.
        PreemptWindowRecords::record(step, toPreempt, followSteps, false);
        if (hooks_.starter && !hooks_.starter(step)) PreemptWindowRecords::startRefused(step);
        dprintfx(0, D2_NEWJOBS, "addStartingCMStep: Exiting(%d)\n", 275);
        return;
    }
    step->starting = 1;
    StartingCMStepContainer* s = insertStartingCMStepContainer(step);
    for (cmStep* victim : toPreempt) {
        PreemptPendingCMStepContainer* p = getPreemptPendingCMStepContainer(victim);
        s->directDependencies.push_back(p);
        // The back link must be set before preempt is called below: with a null originator,
        // preempt takes the preemptor's name from directPreemptor.
        p->directPreemptor = s;
        int type = 1, method = 0;
        // When no rule applies to the pair, the container keeps the method it had, which for a new
        // one is 0, suspend. This too has to come before preempt, which picks its order by the
        // method.
        if (step->getPreemptRuleForStep(victim, type, method)) p->preemptMethod = method;
        // The caller holds the write lock of step, so it is passed as the exception; the victim's
        // own lock is taken inside.
        preempt(p, nullptr, step);
    }
    // These steps are waited for, but no preemption is issued for them here. Both sides are linked
    // because removal can begin from the start or from the awaited step.
    for (cmStep* other : alsoAwaited) {
        PreemptPendingCMStepContainer* p = getPreemptPendingCMStepContainer(other);
        s->indirectDependencies.push_back(p);
        p->indirectPreemptors.push_back(s);
    }
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(s);
    PreemptWindowRecords::record(step, toPreempt, followSteps, true);
    // The victims have changed, so the step's stored list is stale until buildPreemptWaitList
    // fills it and sets this back to true.
    step->wait_list_current = false;
    dprintfx(0, D2_NEWJOBS, "addStartingCMStep: Exiting(%d)\n", 372);
}

void PreemptCollection::preempt(PreemptPendingCMStepContainer* p, const char* originator, cmStep* except) {
    if (except != nullptr)
        QX_REQUIRE_WRITE(except->stepLock(), "void PreemptCollection::preempt(PreemptPendingCMStepContainer*, const char*, cmStep*)");
    cmStep* step = p->step;
    // Held to the end of the method, so the state tested below is still the state when the suspend
    // or terminate is ordered.
    MaybeStepLock lock(step, except, "void PreemptPendingCMStepContainer::preempt(const char*)", __LINE__);
    if (step->state == Step::STARTING || step->state == Step::RESUME_PENDING) {
        // A step on its way up can't be preempted yet, so it is parked. The flag keeps a second
        // call from reaching the duplicate error in addToBePreemptedStep.
        if (!p->onToBePreemptedList) addToBePreemptedStep(p);
        return;
    }
    if (!p->isPreemptable()) {
        dprintfx(kCycleTrace, 0, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", step->id.c_str(),
                 Step::stateName(step->state));
        return;
    }
    // The preemptor's name marks the preemption as the system's (its
    // queue, its order's reason) and names who to wait for.
    step->preempted_by_text = originator ? string(originator)
                                         : (p->directPreemptor ? p->directPreemptor->step->id : string(""));
    step->preemption_initiator = step->preempted_by_text;
    // Method 0 goes through the suspend hook and 1 to 4 through terminate. Any other value sends
    // no order, and only the trace line at the end follows.
    if (p->preemptMethod == 0) {
        if (hooks_.suspend)
            hooks_.suspend(step);
        else
            dprintfx(D_ALWAYS, 0, "BF PR: no suspend order is available for step %s.\n", step->id.c_str());
    } else if (p->preemptMethod >= 1 && p->preemptMethod <= 4) {
        // Vacate (1), remove (2), vacate with a system hold (3), with a user hold (4).
        static constexpr int kType[] = {0, 1, 0, 3, 2};
        // kType turns the rule's method into terminate's own code: 1 gives 1, 2 gives 0, 3 gives 3
        // and 4 gives 2. Its first entry only fills the place of method 0, handled above.
        string reason("Quorix");
        (void)step->terminate(reason, kType[p->preemptMethod]);
    }
    dprintfx(kCycleTrace, 0, "BF PR: step preempted %s with state = %s\n", step->id.c_str(),
             Step::stateName(step->state));
}

void PreemptCollection::print() const {
    dprintfx(kCycleTrace, 0, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* s : startingList_) s->print();
    dprintfx(kCycleTrace, 0, "BF PR: PreemptPendingSet: \n");
    for (auto& [id, p] : preemptPendingSet_) p->print();
}

// Both kinds of container go, so links are not undone one by one. The starts go first, each taken
// off the list before it is deleted.
void PreemptCollection::clear() {
    while (!startingList_.empty()) {
        StartingCMStepContainer* s = startingList_.front();
        startingList_.pop_front();
        s->step->starting = 0;
        delete s;
    }
    for (auto& [id, p] : preemptPendingSet_) delete p;
    preemptPendingSet_.clear();
    // This list holds plain pointers to containers the set owned and has just deleted, so it is
    // emptied without deleting anything.
    toBePreemptedList_.clear();
    sync();
}
