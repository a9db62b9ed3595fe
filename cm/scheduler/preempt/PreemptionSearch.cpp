// PreemptionSearch: candidates, their order, the shortest prefix that makes room, the minimisation pass and the hand-over.
#include "cm/scheduler/preempt/PreemptionSearch.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/preempt/CollectionHolds.h"
#include "cm/scheduler/preempt/ConsumableGiveBack.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/scheduler/preempt/WindowGiveBack.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"

namespace {
// Finds room for a step that does not fit by giving the resources of other steps back in the
// plan's virtual spaces, candidate by candidate. The candidates are gathered as containers and
// first tried all together; if that helps they are sorted, and a binary search over the order
// finds the shortest prefix that makes room. A second pass over that prefix withdraws waiting
// starts and top dogs, spares running steps that still fit, and collects the rest as victims. A
// container's `active` flag tells whether its booking still has to be undone. At the end the
// victims are booked again and handed with the step to PreemptCollection.
constexpr int kTrace = 0x100000;
constexpr int kPmpt = 0x20000;

// The rule-independent reasons a step cannot be a victim. A step bound to
// a reservation runs on what its reservation gives it: no step of the
// queues preempts it.
bool victimShape(cmStep* s) {
    // A step without step variables counts as having no flags set, so it goes on to the other
    // tests.
    const int vflags = s->stepVars() ? s->stepVars()->flags : 0;
    if (vflags & (cmStep::VARS_SCALE_ACROSS | cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) return false;
    if (s->state == Step::REMOVE_PENDING || !s->isStepPreemptable()) return false;
    return s->reservation_id.empty();
}

// The number tells the return paths apart in the log: 1 no preempt rules, 2 wrong state, 3 no
// candidates, 4 no room even with all candidates given back, 5 inconsistent search, 6 success.
void leave(int at) { dprintfx(0, D2_TRANSACTION, "schedule_step_using_preemption: Exiting(%d)\n", at); }

// The history line of a preemption by `by`: running, starting or a top
// dog, the search's preemptions all have the source TD (3).
void recordPreemption(cmStep* victim, cmStep* by, long now) {
    victim->preempted_by_text = by->id;
    victim->hist_preempt_time = static_cast<int>(now);
    // The resume time is only an estimate: the time the preempting step is expected to end.
    victim->hist_resume_time = by->expectedEndTime(now);
    victim->preempt_source = 3;
    victim->last_preempt_event = 0;
    (void)victim->generatePreemptionLog();
}
// The history line of a preempted step that resumes now.
void recordResume(cmStep* step, long now) {
    // A resume has no preempting step to name, and both times are the present one. Source 1 and
    // event 1 set the line apart from a preemption, which has 3 and 0.
    step->preempted_by_text = "N/A";
    step->hist_preempt_time = static_cast<int>(now);
    step->hist_resume_time = static_cast<int>(now);
    step->preempt_source = 1;
    step->last_preempt_event = 1;
    (void)step->generatePreemptionLog();
}

// Top dogs withdrawn by one search; the ones no cycle list holds any more
// are deleted once the search's containers, which point at them, are gone.
struct WithdrawnTopDogs {
    explicit WithdrawnTopDogs(BackfillPlan& p) : plan(p) {}
    // A withdrawn top dog that is still in one of the plan's two lists is left to that list;
    // deleting it here would leave a dangling pointer there. Both lists are looked at because a
    // top dog may be in either of them.
    ~WithdrawnTopDogs() {
        SimpleVector<TopDog*>& last = plan.topDogs();
        SimpleVector<TopDog*>& kept_on = plan.persistentTopDogs();
        for (TopDog* d : dogs) {
            bool kept = false;
            for (int i = 0; i < last.size(); ++i) kept = kept || last[i] == d;
            for (int i = 0; i < kept_on.size(); ++i) kept = kept || kept_on[i] == d;
            if (!kept) delete d;
        }
    }
    BackfillPlan& plan;
    // Each top dog may be in here only once, or it would be deleted twice. The search ensures this
    // by withdrawing active containers only and making them inactive as it does so.
    std::vector<TopDog*> dogs;
};
// A running candidate that, applied with a method that ends it, also
// gives back its consumable resources for the search in progress, and its
// adapter windows when its method frees them.
class CandidateStepContainer : public ResourceUpdatingCMStepContainer {
public:
    // A candidate that is suspended keeps its consumables, so `ends_` is set for BF_TERMINATE
    // alone. The window pointer stays null when the method frees no windows, which makes book()
    // skip them.
    CandidateStepContainer(VirtualBooking* booking, cmStep* s, long end, long start, int method,
                           ConsumableGiveBack* consumables, WindowGiveBack* windows)
        : ResourceUpdatingCMStepContainer(booking, s, end, start, method), ends_(method == BF_TERMINATE),
          consumables_(consumables), windows_(WindowGiveBack::frees(method) ? windows : nullptr) {}

protected:
    // Giving back and booking again pass +1 and -1 for the same step, so a pair of calls leaves
    // consumables and windows as they were. An unpaired call would leave the later tests of this
    // search with wrong amounts.
    void book(bool give_back) override {
        ResourceUpdatingCMStepContainer::book(give_back);
        if (ends_ && consumables_) consumables_->give(step(), give_back ? 1 : -1);
        if (windows_) windows_->give(step(), give_back ? 1 : -1);
    }

private:
    bool ends_;
    ConsumableGiveBack* consumables_;
    WindowGiveBack* windows_;
};
}  // namespace

// ---- the waiting-start container ------------------------------------------------------

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* s, long end,
                                                                                 long start)
    : ResourceUpdatingContainer(nullptr),
      start_(s),
      step_(s->step, "ResourceUpdatingStartingCMStepContainer"),
      end_(end),
      start_time_(start) {}

ResourceUpdatingStartingCMStepContainer::~ResourceUpdatingStartingCMStepContainer() = default;

const char* ResourceUpdatingStartingCMStepContainer::name() { return step_->id.c_str(); }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (s) is at %d\n", name(), static_cast<int>(end_));
}

void ResourceUpdatingStartingCMStepContainer::book(bool give_back) {
    // Once the start is withdrawn `start_` points at nothing, so the flag has to be looked at
    // before the tracker gets the pointer.
    if (!active) return;
    if (give_back)
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(start_);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByExtra(start_);
}

// ---- the candidates ------------------------------------------------------------------------

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    // The containers are owned by the space; a repeated call drops the old ones and starts from an
    // empty list.
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
    const long now = spaceTime(virtual_spaces(), 0);
    dprintfx(kTrace, 0, "BF PR: computing P_s for %s:\n", step->id.c_str());
    // Top dogs whose planned start falls inside the step's run.
    const int last = virtual_spaces().lastSpace;
    // This loop depends on the range of virtual spaces the search has set: a top dog planned after
    // `lastSpace` does not overlap the step's run and is no candidate. With lastSpace = 3, one
    // planned in space 3 is taken and one in space 4 is not.
    PlanAllocations& plans = plan_.allocations();
    for (int i = 0; i < plans.size(); ++i) {
        auto* d = dynamic_cast<TopDog*>(plans[i]);
        if (!d || d->step == step || d->virtual_space < 0 || d->virtual_space > last) continue;
        // The top dogs of the step's own coscheduled job are to start with it, so they are no
        // candidates for it.
        if (d->step->cm_job.get() == step->cm_job.get() && PreemptResourcesTracker::isCoscheduled(step)) continue;
        int type = 1, method = 0;
        // The shape test comes first since it holds whatever the rules say. The rule call then
        // fills `type` and `method`, and a false result means the step may not preempt this one.
        if (!victimShape(d->step) || !step->getPreemptRuleForStep(d->step, type, method)) continue;
        dprintfx(kTrace, 0, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", d->step->id.c_str(),
                 type == 0 ? "A" : "E");
        // Booked as the top dog booked itself, so that giving it back undoes it exactly.
        containers.push_back(new ResourceUpdatingTopDogContainer(plan_.booking(), d,
                                                                 d->step->state == Step::PREEMPTED ? BF_SUSPEND
                                                                                                   : BF_TERMINATE));
    }
    PreemptCollection& pc = PreemptCollection::instance();
    for (StartingCMStepContainer* s : pc.startingSteps()) {
        int type = 1, method = 0;
        // The step itself may already have a start in the collection and must not become its own
        // victim.
        if (s->step == step || !victimShape(s->step) || !step->getPreemptRuleForStep(s->step, type, method)) continue;
        containers.push_back(new ResourceUpdatingStartingCMStepContainer(s, s->step->expectedEndTime(now), now));
    }
    std::vector<Ref<cmStep>> steps = stepsOf(plan_.process().steps());
    // The running steps of one coscheduled job give way together.
    std::map<cmJob*, ResourceUpdatingContainerList*> lists;
    for (const Ref<cmStep>& held : steps) {
        cmStep* s = held.get();
        const int st = s->state;
        // A step still starting or resuming is preempted once its start is reported.
        if (s == step || (st != Step::RUNNING && st != Step::PENDING && st != Step::STARTING && st != Step::RESUME_PENDING))
            continue;
        // A step whose resources are released, or whose preemption is already pending, has nothing
        // more to offer; counting it would give the same resources back twice.
        if (s->preempted_resources_released || pc.findPreemptPendingStep(s) || !victimShape(s)) continue;
        if (PreemptResourcesTracker::machinesOf(s).empty()) continue;
        int type = 1, method = 0;
        if (!step->getPreemptRuleForStep(s, type, method)) continue;
        // Method 0 means suspension. A step that cannot be suspended is passed over, not ended
        // instead.
        if (method == 0 && !s->suspendable) continue;
        long e = BackfillPlan::runningStepEnd(s);
        // A step past its expected end is still running, so its end is moved just after now. With
        // now = 1000 and an end of 990 it becomes 1001, which keeps the end later than the start.
        if (e <= now) e = now + 1;
        auto* c = new CandidateStepContainer(plan_.booking(), s, e, now, method == 0 ? BF_SUSPEND : BF_TERMINATE,
                                             consumables_, windows_);
        if (!PreemptResourcesTracker::isCoscheduled(s)) {
            containers.push_back(c);
            continue;
        }
        // The reference points into the map, so the first running step of a job creates the list
        // and enters it among the containers, and later steps of the job find it there. The job
        // thus counts as one candidate however many steps it has.
        ResourceUpdatingContainerList*& list = lists[s->cm_job.get()];
        if (!list) {
            list = new ResourceUpdatingContainerList();
            list->start_time = now;
            containers.push_back(list);
        }
        list->members.push_back(c);
        // The group is free only when its last member is, so it takes the latest end: members
        // ending at 500 and 800 give 800.
        list->expected_end = std::max(list->expected_end, e);
    }
    steps.clear();
    empty = containers.empty() ? 1 : 0;
    dprintfx(kTrace, 0, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", count());
}

int ClusterAvailabilityPreemptSpace::solutionExistsAtCurrentIndex() {
    // Only a preempted step gets the resume test below; an idle one is placed by the base class,
    // which looks for machines.
    if (!step || step->state != Step::PREEMPTED) return ClusterAvailabilitySpace::solutionExistsAtCurrentIndex();
    if (empty) return 0;
    // This index was already found to fit, so it is not tested again.
    if (current == best_index) return 1;
    last_tested = current;
    // Requirements left by an earlier test would add to this one, so they are reset for the step
    // and its coscheduled partners first.
    for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, true))
        PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_SUSPEND);
    const bool fits = PreemptFeasibility::do_test_schedule_with_requirements(step, BF_SUSPEND, true);
    dprintfx(D_NEGOTIATE, 0, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, current,
             count() - 1, fits ? "T" : "F");
    if (!fits) return 0;
    // A fit that is no shorter than the best one known is reported but not recorded, so
    // `best_index` only moves down.
    if (best_index <= current) return 1;
    // The accumulator is a mere marker. The search takes a null `best_solution` for "no solution",
    // so a resume needs one although it places nothing.
    if (!best_solution) {
        best_solution = Ref<Accumulator>(new Accumulator(1), "superficial acc to tell that the step could be scheduled.");
    }
    best_index = current;
    // Index -1 stands for no container applied, and there is then no end time to take.
    best_end_time = current >= 0 ? at(current)->getExpectedEndTime() : 0;
    return 1;
}

// ---- the search ------------------------------------------------------------------------------

namespace {
// Withdraws the top dog of container `at` (with every active top dog of
// the same coscheduled job): its resources stay given back, its plan goes,
// it gets its history line, and its future start is to be recomputed unless
// it is a secondary coscheduled step. Returns how many containers it withdrew.
int withdrawTopDogs(BackfillPlan& plan, ClusterAvailabilityPreemptSpace& space, int at, cmStep* step, long now,
                    std::vector<TopDog*>& withdrawn, std::vector<Ref<cmStep>>& recompute) {
    // The cast holds only for containers of type 3, so a caller has to check the type first, as
    // the loop below does before it calls this.
    auto dogOf = [&](int i) { return static_cast<ResourceUpdatingTopDogContainer*>(space.at(i))->top_dog; };
    cmStep* first = dogOf(at)->step;
    std::vector<int> chosen{at};
    if (PreemptResourcesTracker::isCoscheduled(first)) {
        // The loop finds container `at` again, as it is still active, so the list is emptied
        // first; otherwise that top dog would be withdrawn twice.
        chosen.clear();
        for (int i = 0; i < space.count(); ++i)
            if (space.at(i)->type() == 3 && space.at(i)->active && dogOf(i)->step->cm_job.get() == first->cm_job.get())
                chosen.push_back(i);
    }
    for (int i : chosen) {
        TopDog* d = dogOf(i);
        cmStep* ds = d->step;
        // The container goes inactive without being booked again. That is what keeps its resources
        // given back when the search books the remaining active containers at the end.
        space.at(i)->active = false;
        StepWriteGuard g(ds, "schedule_step_using_preemption", __LINE__);
        recordPreemption(ds, step, now);
        dprintfx(kTrace, 0, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", ds->id.c_str(), step->id.c_str());
        d->preempt();
        d->persistent = false;
        // Only an idle step has a placement made by the plan to take away; a preempted one keeps
        // the machines it will resume on.
        if (ds->state == Step::IDLE) plan.virtual_unassign_single_step(ds);
        withdrawn.push_back(d);
        if (!(PreemptResourcesTracker::isCoscheduled(ds) && ds->coschedule_mark))
            recompute.emplace_back(ds, "schedule_step_using_preemption");
    }
    // The caller takes this from `remaining`. Containers past the prefix are inactive by then, so
    // the count covers only ones that `remaining` includes.
    return static_cast<int>(chosen.size());
}
}  // namespace

bool schedule_step_using_preemption(BackfillPlan& plan, cmStep* step, JobSortHeuristic::Pick pick) {
    static const char* const kSearch = "bool schedule_step_using_preemption(BackfillPlan&, cmStep*, Pick)";
    if (ProcessView* v = ProcessView::current()) QX_REQUIRE_READ(v->machines().lock, kSearch);
    holds::queues_and_step(step, kSearch);
    holds::collection(true, kSearch);
    const char* id = step->id.c_str();
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(0, D2_TRANSACTION, "schedule_step_using_preemption: Entered\n");
    dprintfx(kTrace, 0, "BF PR: schedule_step_using_preemption(%s)\n", id);
    // Every step of a coscheduled job needs rules of its own: if one of them cannot preempt, the
    // whole job is refused.
    bool rules = true;
    for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, true)) rules = rules && s->canPreempt();
    if (!rules) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        leave(1);
        return false;
    }
    if (step->state != Step::IDLE && step->state != Step::PREEMPTED) {
        leave(2);
        return false;
    }
    // A preempted step resumes on its own machines by making room there.
    const bool resuming = step->state == Step::PREEMPTED;
    // A coscheduled job is tried as one. Its windows are taken back by each
    // step's resume, not here: taking them here as well would count them twice.
    const bool together = PreemptResourcesTracker::isCoscheduled(step);
    if (resuming && together)
        step->turnOnTryPreemptionOnCoscheduleStep();
    else if (resuming)
        step->try_preemption = true;
    // From here on each return has to run this, or the step keeps its try-preemption mark after
    // the search. The two refusals above come before the mark is set and do not need it.
    auto cleanUp = [&] {
        if (together)
            step->turnOffTryPreemptionOnCoscheduleStep();
        else if (resuming)
            step->try_preemption = false;
    };
    dprintfx(kTrace, 0, "BF PR: PREEMPT. Will preemption help?\n");
    ScopedSpaceRange keep;
    // The range has to be set before the candidates are gathered, because
    // retrieveResourceContainers reads its last space to decide which top dogs interfere.
    keep.set(0, plan.computeLastInterferingVirtualSpace(step));

    // Locals are destroyed in reverse order, so this one, declared before `space`, outlives the
    // containers that point at the withdrawn top dogs. The two give-backs also come first, since
    // the candidates use them through pointers.
    WithdrawnTopDogs withdrawn(plan);
    ConsumableGiveBack consumables;
    WindowGiveBack windows;
    ClusterAvailabilityPreemptSpace space(plan, &consumables, &windows);
    space.setStep(step);
    space.retrieveResourceContainers();
    const int n = space.count();
    if (n == 0) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        cleanUp();
        leave(3);
        return false;
    }
    JobSortHeuristic heuristic(step, &space.containers, pick);
    // With all n candidates given back this is the most room preemption can make. If the step does
    // not fit now no choice among them helps, and the sort and the search are saved.
    space.setCurrentIndex(space.iter(n - 1));
    if (!space.solutionExistsAtCurrentIndex()) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        // Going back to index -1 books again whatever was given back, so a refused search leaves
        // the virtual spaces as it found them.
        space.setCurrentIndex(space.iter(-1));
        cleanUp();
        leave(4);
        return false;
    }
    dprintfx(kTrace, 0, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();
    // The order changed under the applied set: every container is given back, so index n-1 still holds.
    space.resetSchedulingState();
    space.setCurrentIndexNoUpdate(space.iter(n - 1));
    int k = n - 1;
    // A single candidate is already known to be needed and enough, so k stays 0. With n = 8, if
    // the first three in order make room, k becomes 2 and candidates 0 to 2 go on.
    if (n >= 2) {
        ClusterAvailabilitySpaceIter first = firstSolution(space.iter(0), space.iter(n - 1));
        k = first.index;
    }
    // The binary search may stop with another prefix applied than the one it returns, so the given
    // back set is brought in line with k here.
    space.setCurrentIndex(space.iter(k));
    // The solution kept may belong to another index. It is used below to place the step, so it
    // must be the one found with exactly this prefix given back.
    if (!space.best_solution || space.best_index != k) {
        if (!space.solutionExistsAtCurrentIndex() || !space.best_solution) {
            dprintfx(D_ALWAYS, 0, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
            space.setCurrentIndex(space.iter(-1));
            cleanUp();
            leave(5);
            return false;
        }
    }
    const long now = spaceTime(virtual_spaces(), 0);
    // A resumed step returns to its own machines and only needs its history line. An idle one is
    // booked now, while the prefix is given back, so the tests below see the room it takes.
    if (resuming)
        recordResume(step, now);
    else
        plan.virtual_assign_step(step, space.best_solution.get());
    // The containers after k were never left given back. Making them inactive keeps the final loop
    // from booking them a second time.
    for (int i = k + 1; i < n; ++i) space.at(i)->active = false;

    PreemptCollection& pc = PreemptCollection::instance();
    std::vector<cmStep*> toPreempt, alsoAwaited;
    std::vector<Ref<cmStep>> recompute;
    // Counts the prefix's containers that are neither withdrawn nor spared. Containers chosen for
    // preemption stay in the count.
    int remaining = k + 1;
    for (int i = 0; i <= k; ++i) {
        ResourceUpdatingContainer* c = space.at(i);
        if (c->type() == 2) {
            auto* sc = static_cast<ResourceUpdatingStartingCMStepContainer*>(c);
            cmStep* s = sc->step();
            // Booked again first: the withdrawal gives the start's bookings back once.
            c->decreaseVirtualResources();
            c->active = false;
            --remaining;
            {
                StepWriteGuard g(s, "schedule_step_using_preemption", __LINE__);
                pc.preemptStartingCMStep(sc->start(), s);
                recordPreemption(s, step, now);
                dprintfx(0, kPmpt, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", s->id.c_str(), id);
                if (s->state == Step::IDLE) plan.virtual_unassign_step(s);
            }
            continue;
        }
        if (c->type() == 3) {
            // An inactive top dog here was already withdrawn together with an earlier one of its
            // coscheduled job, and was counted then.
            if (c->active) remaining -= withdrawTopDogs(plan, space, i, step, now, withdrawn.dogs, recompute);
            continue;
        }
        // A running step, or the running steps of one coscheduled job.
        std::vector<cmStep*> members;
        if (c->type() == 1) {
            members.push_back(static_cast<ResourceUpdatingCMStepContainer*>(c)->step());
        } else if (c->type() == 0) {
            for (ResourceUpdatingContainer* e : static_cast<ResourceUpdatingContainerList*>(c)->members)
                members.push_back(static_cast<ResourceUpdatingCMStepContainer*>(e)->step());
        }
        if (members.empty()) continue;
        // The rule for the first member gives the scope for the whole group, as the group is
        // preempted or spared as one.
        cmStep* cand = members.front();
        int scope = 1;
        (void)step->getPreemptRuleForStep(cand, scope);
        bool shares = false;
        for (cmStep* m : members) shares = shares || PreemptResourcesTracker::sharesMachines(step, m);
        // Scope 0 with a shared machine calls for preemption whether or not there is room.
        // Otherwise the test is skipped only for the last one counted: with k = 2 and two
        // candidates spared, `remaining` is 1 and the third is preempted untested.
        const bool preemptIt = (scope == 0 && shares) || remaining == 1;
        if (!preemptIt) {
            bool ok;
            {
                for (cmStep* m : PreemptResourcesTracker::coscheduledOrSelf(step, true))
                    PreemptResourcesTracker::initializeRequirementsOnResources(m, BF_SUSPEND);
                // The candidate keeps running in this test: what its method
                // would free of the consumables and windows is not free.
                std::vector<cmStep*> ended, lending;
                for (cmStep* m : members) {
                    // The method is asked for each member, since the rule may suspend one step of
                    // the group and end another.
                    int type = 1, method = 0;
                    (void)step->getPreemptRuleForStep(m, type, method);
                    const int how = method == 0 ? BF_SUSPEND : BF_TERMINATE;
                    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m, how);
                    if (method != 0) ended.push_back(m);
                    if (WindowGiveBack::frees(how)) lending.push_back(m);
                    dprintfx(kTrace, 0, "BF PR: req=%s, cur=%s\n", m->id.c_str(), id);
                }
                // These amounts are taken away only for the test and put back right after it,
                // whatever its result. The two pairs of loops must go through the same members, or
                // the give-backs drift for the candidates that follow.
                for (cmStep* m : ended) consumables.give(m, -1);
                for (cmStep* m : lending) windows.give(m, -1);
                ok = PreemptFeasibility::test_schedule_with_requirements(step, resuming ? BF_SUSPEND : BF_TERMINATE);
                for (cmStep* m : ended) consumables.give(m, 1);
                for (cmStep* m : lending) windows.give(m, 1);
            }
            if (ok) {
                // The spared candidate is booked again at once, so the next candidates are tested
                // against the room that is really left. It then goes inactive to keep the final
                // loop from booking it twice.
                c->decreaseVirtualResources();
                c->active = false;
                --remaining;
                dprintfx(0, kPmpt, "PMPT LOG: step %s will not be preempted\n", members.back()->id.c_str());
                continue;
            }
        }
        for (cmStep* m : members) {
            toPreempt.push_back(m);
            dprintfx(0, kPmpt, "PMPT LOG: step %s will be preempted\n", m->id.c_str());
        }
    }
    // With n = 10, k = 4 and two candidates spared, this prints preempt=3, binary search=5,
    // minimization=2 and savings=7.
    dprintfx(kTrace, 0, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             remaining, k + 1, k + 1 - remaining, n - remaining);
    // Only the victims are still active. They are booked again because they hold their resources
    // until their preemption is carried out; withdrawn top dogs stay given back.
    for (ResourceUpdatingContainer* c : space.containers)
        if (c->active) c->decreaseVirtualResources();
    // The loop above has done the booking, so only the index is moved; moving it with an update
    // would book the containers again.
    space.setCurrentIndexNoUpdate(space.iter(-1));
    // The victims stay referenced while the collection takes them in.
    std::vector<Ref<cmStep>> victims;
    for (cmStep* p : toPreempt) victims.emplace_back(p, "schedule_step_using_preemption");
    pc.addStartingCMStep(step, toPreempt, alsoAwaited);
    for (Ref<cmStep>& p : victims) {
        {
            StepWriteGuard g(p.get(), "schedule_step_using_preemption", __LINE__);
            recordPreemption(p.get(), step, now);
            p->log_preempted_resources();
        }
        // The reference is dropped after the guard's block has ended, because letting go of the
        // last one while the step is locked would destroy a locked step.
        p.reset();
    }
    for (Ref<cmStep>& d : recompute) {
        StepWriteGuard g(d.get(), "schedule_step_using_preemption", __LINE__);
        // The new start times are computed after the hand-over, and only for steps that still wait
        // to start or resume. A failure is logged but does not undo the preemption.
        if (d->state != Step::IDLE && d->state != Step::PREEMPTED) continue;
        if (plan.compute_top_dog_start_time(d.get()))
            dprintfx(kTrace, 0, "BF PR: Future start time successfully recomputed for top-dog %s\n", d->id.c_str());
        else
            dprintfx(D_ALWAYS, 0, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     d->id.c_str());
    }
    cleanUp();
    leave(6);
    return true;
}
