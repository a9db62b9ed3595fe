// PreemptionSearch: candidates, their order, the shortest prefix that makes room, the minimisation pass and the hand-over.
#include "cm/scheduler/preempt/PreemptionSearch.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cm/process/cm.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
constexpr int kTrace = 0x100000;
constexpr int kPmpt = 0x20000;

// The rule-independent reasons a step cannot be a victim.
bool victimShape(cmStep* s) {
    const int vflags = s->stepVars() ? s->stepVars()->flags : 0;
    if (vflags & (cmStep::VARS_SCALE_ACROSS | cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) return false;
    if (s->state == Step::REMOVE_PENDING || !s->isStepPreemptable()) return false;
    return true;
}

void leave(int at) { dprintfx(0, D2_TRANSACTION, "schedule_step_using_preemption: Exiting(%d)\n", at); }

// The history line of a preemption by `by`, from `source` (0 running, 2 starting).
void recordPreemption(cmStep* victim, cmStep* by, int source, long now) {
    victim->preempted_by_text = by->id;
    victim->hist_preempt_time = static_cast<int>(now);
    victim->hist_resume_time = by->expectedEndTime(now);
    victim->preempt_source = source;
    victim->last_preempt_event = 0;
    (void)victim->generatePreemptionLog();
}
}  // namespace

// ---- the waiting-start container ------------------------------------------------------

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* s, long end,
                                                                                 long start)
    : ResourceUpdatingContainer(nullptr), start_(s), step_(s->step), end_(end), start_time_(start) {
    step_->get_ref("ResourceUpdatingStartingCMStepContainer");
}

ResourceUpdatingStartingCMStepContainer::~ResourceUpdatingStartingCMStepContainer() {
    step_->rel_ref("ResourceUpdatingStartingCMStepContainer");
}

const char* ResourceUpdatingStartingCMStepContainer::name() { return step_->id.c_str(); }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (s) is at %d\n", name(), static_cast<int>(end_));
}

void ResourceUpdatingStartingCMStepContainer::book(bool give_back) {
    if (!active) return;
    if (give_back)
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(start_);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByExtra(start_);
}

// ---- the candidates ------------------------------------------------------------------------

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
    const long now = spaceTime(virtual_spaces(), 0);
    PreemptCollection& pc = PreemptCollection::instance();
    for (StartingCMStepContainer* s : pc.startingSteps()) {
        int type = 1, method = 0;
        if (s->step == step || !victimShape(s->step) || !step->getPreemptRuleForStep(s->step, type, method)) continue;
        containers.push_back(new ResourceUpdatingStartingCMStepContainer(s, s->step->expectedEndTime(now), now));
    }
    std::vector<cmStep*> steps = stepsOf(plan_.process().global_steppath);
    // The running steps of one coscheduled job give way together.
    std::map<cmJob*, ResourceUpdatingContainerList*> lists;
    for (cmStep* s : steps) {
        const int st = s->state;
        // A step still starting or resuming is preempted once its start is reported.
        if (s == step || (st != Step::RUNNING && st != Step::PENDING && st != Step::STARTING && st != Step::RESUME_PENDING))
            continue;
        if (s->preempted_resources_released || pc.findPreemptPendingStep(s) || !victimShape(s)) continue;
        if (PreemptResourcesTracker::machinesOf(s).empty()) continue;
        int type = 1, method = 0;
        if (!step->getPreemptRuleForStep(s, type, method)) continue;
        if (method == 0 && !s->suspendable) continue;
        long e = BackfillPlan::runningStepEnd(s);
        if (e <= now) e = now + 1;
        auto* c = new ResourceUpdatingCMStepContainer(plan_.booking(), s, e, now, method == 0 ? BF_SUSPEND : BF_TERMINATE);
        if (!PreemptResourcesTracker::isCoscheduled(s)) {
            containers.push_back(c);
            continue;
        }
        ResourceUpdatingContainerList*& list = lists[s->cm_job];
        if (!list) {
            list = new ResourceUpdatingContainerList();
            list->start_time = now;
            containers.push_back(list);
        }
        list->members.push_back(c);
        list->expected_end = std::max(list->expected_end, e);
    }
    releaseSteps(steps);
    empty = containers.empty() ? 1 : 0;
}

// ---- the search ------------------------------------------------------------------------------

bool schedule_step_using_preemption(BackfillPlan& plan, cmStep* step, JobSortHeuristic::Pick pick) {
    const char* id = step->id.c_str();
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(0, D2_TRANSACTION, "schedule_step_using_preemption: Entered\n");
    dprintfx(kTrace, 0, "BF PR: schedule_step_using_preemption(%s)\n", id);
    bool rules = true;
    for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, true)) rules = rules && s->canPreempt();
    if (!rules) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        leave(1);
        return false;
    }
    if (step->state != Step::IDLE) {
        // A preempted step resumes on its own machines (the cycle's resume), not by preempting others.
        leave(2);
        return false;
    }
    dprintfx(kTrace, 0, "BF PR: PREEMPT. Will preemption help?\n");
    ScopedSpaceRange keep;
    keep.set(0, plan.computeLastInterferingVirtualSpace(step));

    ClusterAvailabilityPreemptSpace space(plan);
    space.setStep(step);
    space.retrieveResourceContainers();
    const int n = space.count();
    if (n == 0) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        leave(3);
        return false;
    }
    JobSortHeuristic heuristic(step, &space.containers, pick);
    space.setCurrentIndex(space.iter(n - 1));
    if (!space.solutionExistsAtCurrentIndex()) {
        dprintfx(kTrace, 0, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.setCurrentIndex(space.iter(-1));
        leave(4);
        return false;
    }
    dprintfx(kTrace, 0, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();
    // The order changed under the applied set: every container is given back, so index n-1 still holds.
    space.resetSchedulingState();
    space.setCurrentIndexNoUpdate(space.iter(n - 1));
    int k = n - 1;
    if (n >= 2) {
        ClusterAvailabilitySpaceIter first = firstSolution(space.iter(0), space.iter(n - 1));
        k = first.index;
    }
    space.setCurrentIndex(space.iter(k));
    if (!space.best_solution || space.best_index != k) {
        if (!space.solutionExistsAtCurrentIndex() || !space.best_solution) {
            dprintfx(D_ALWAYS, 0, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
            space.setCurrentIndex(space.iter(-1));
            leave(5);
            return false;
        }
    }
    plan.virtual_assign_step(step, space.best_solution);
    for (int i = k + 1; i < n; ++i) space.at(i)->active = false;

    const long now = spaceTime(virtual_spaces(), 0);
    PreemptCollection& pc = PreemptCollection::instance();
    std::vector<cmStep*> toPreempt, alsoAwaited;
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
                recordPreemption(s, step, 2, now);
                dprintfx(0, kPmpt, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", s->id.c_str(), id);
                if (s->state == Step::IDLE) plan.virtual_unassign_step(s);
            }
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
        cmStep* cand = members.front();
        int scope = 1;
        (void)step->getPreemptRuleForStep(cand, scope);
        bool shares = false;
        for (cmStep* m : members) shares = shares || PreemptResourcesTracker::sharesMachines(step, m);
        const bool preemptIt = (scope == 0 && shares) || remaining == 1;
        if (!preemptIt) {
            bool ok;
            {
                for (cmStep* m : PreemptResourcesTracker::coscheduledOrSelf(step, true))
                    PreemptResourcesTracker::initializeRequirementsOnResources(m, BF_SUSPEND);
                for (cmStep* m : members) {
                    int type = 1, method = 0;
                    (void)step->getPreemptRuleForStep(m, type, method);
                    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m, method == 0 ? BF_SUSPEND : BF_TERMINATE);
                    dprintfx(kTrace, 0, "BF PR: req=%s, cur=%s\n", m->id.c_str(), id);
                }
                ok = PreemptFeasibility::test_schedule_with_requirements(step, BF_TERMINATE);
            }
            if (ok) {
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
    dprintfx(kTrace, 0, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             remaining, k + 1, k + 1 - remaining, n - remaining);
    for (ResourceUpdatingContainer* c : space.containers)
        if (c->active) c->decreaseVirtualResources();
    space.setCurrentIndexNoUpdate(space.iter(-1));
    // The victims stay referenced while the collection takes them in.
    std::vector<Ref<cmStep>> victims;
    for (cmStep* p : toPreempt) victims.emplace_back(p, "schedule_step_using_preemption");
    pc.addStartingCMStep(step, toPreempt, alsoAwaited);
    for (Ref<cmStep>& p : victims) {
        {
            StepWriteGuard g(p.get(), "schedule_step_using_preemption", __LINE__);
            recordPreemption(p.get(), step, 0, now);
        }
        p.reset();
    }
    leave(6);
    return true;
}
