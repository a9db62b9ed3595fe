// Backfill cycle preparation: arrival marks, the wall-clock horizon, queue positions, preemption dependencies, coschedule representatives.
#include <algorithm>
#include <atomic>
#include <ctime>

#include "cm/limits/ClassRec.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {
// Calls fn(step) for each step of the queue in its order, under the queue's
// lock: the passes that only read their steps need no reference to each (a
// count up and down per queued step per cycle). fn takes no lock but leaves.
template <class F>
void eachQueued(BTreeManager<cmStep, cmStep>& queue, F fn) {
    // The path vector is the walk's place in the tree, so each walk needs its own.
    BTreeManager<cmStep, cmStep>::PathVector pv(0, 5);
    ReadGuard g(queue.lock, "eachQueued");
    // The read lock is held until the last call of fn returns, so fn must not file or remove a
    // step in this queue.
    for (void* e = queue.path.locate_first(pv); e; e = queue.path.locate_next(pv)) fn(static_cast<cmStep*>(e));
}

// The same over the cycle's order: the system-preempted steps, then the waiting ones.
template <class F>
void eachInCycleOrder(ProcessView& p, F fn) {
    // The queues are walked one after the other, each under its own lock. A counter captured by fn
    // runs on across both: after two preempted steps the first waiting one is the third.
    eachQueued(p.systemPreemptedSteps(), fn);
    eachQueued(p.globalWaitSteps(), fn);
}
}  // namespace

void BackfillPlan::initializeStepJustArrived() {
    dprintfx(0, D2_NEWJOBS, "initializeStepJustArrived: Entered\n");
    // The mark is set at binding, and a step's flags are written, only with
    // "Update Queues" held for write, as the preparation holds it: a step
    // without the mark needs no lock of its own to be passed over (a lock
    // per queued step per cycle).
    for (BTreeManager<cmStep, cmStep>* q :
         {&process_.fastpathSteps(), &process_.systemPreemptedSteps(), &process_.globalWaitSteps()}) {
        std::vector<Ref<cmStep>> marked;
        // Marked steps are only collected here, because fn may not take a step's lock. The
        // references keep them alive once the queue's lock is released.
        eachQueued(*q, [&](cmStep* s) {
            if (s->step_flags & cmStep::STEP_JUST_ARRIVED) marked.emplace_back(s, "initializeStepJustArrived");
        });
        for (const Ref<cmStep>& s : marked) {
            StepWriteGuard g(s.get(), "void Hard::initializeStepJustArrived()", __LINE__);
            s->step_flags &= ~static_cast<unsigned>(cmStep::STEP_JUST_ARRIVED);
        }
    }
    // The bound steps of the active reservations (an occurrence's are its
    // reservation's, found by id).
    std::vector<Ref<cmStep>> bound;
    {
        // The reservation lock covers only the collecting; the step locks are taken after this
        // block has ended.
        BTreeManager<cmReservation, cmReservation>& active = process_.activeReservations();
        ReadGuard g(active.lock, "void Hard::initializeStepJustArrived()");
        BTreeManager<cmReservation, cmReservation>::PathVector pv(0, 5);
        for (void* x = active.path.locate_first(pv); x; x = active.path.locate_next(pv)) {
            auto* r = static_cast<cmReservation*>(x);
            // The step trees are read from the reservation itself, so the occurrence part is cut
            // from the id first. If no such reservation is found, the entry is skipped.
            ReservationRef own = r->recurring ? process_.findReservation(::cut_occurrence_id(r->reservation_id, nullptr),
                                                                         "void Hard::initializeStepJustArrived()")
                                              : ReservationRef(r, "void Hard::initializeStepJustArrived()");
            if (!own) continue;
            for (BTreeManager<cmStep, cmStep>* t : {&own->reswaitpath, &own->resrunningstepspath})
                for (Ref<cmStep>& s : stepsOf(*t)) bound.push_back(std::move(s));
        }
    }
    // These steps are cleared without a test of the mark. Clearing one that a queue pass already
    // handled changes nothing.
    for (const Ref<cmStep>& s : bound) {
        StepWriteGuard g(s.get(), "void Hard::initializeStepJustArrived()", __LINE__);
        s->step_flags &= ~static_cast<unsigned>(cmStep::STEP_JUST_ARRIVED);
    }
    dprintfx(0, D2_NEWJOBS, "initializeStepJustArrived: Exiting(%d)\n", __LINE__);
}

int BackfillPlan::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue) {
    dprintfx(0, D2_NEWJOBS, "computeLongestWallClockLimit(BTreeManager): Entered\n");
    // Starting from 0 makes an empty queue yield 0, and a negative remaining time never lowers the
    // result.
    int longest = 0;
    eachQueued(queue, [&](cmStep* s) { longest = std::max(longest, s->expectedWallClockRemaining()); });
    dprintfx(0, D2_NEWJOBS, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", __LINE__);
    return longest;
}

void BackfillPlan::computeLongestWallClockLimit() {
    dprintfx(0, D2_NEWJOBS, "computeLongestWallClockLimit(void): Entered\n");
    longest_wallclock_limit_ = 0;
    const int a = computeLongestWallClockLimit(process_.systemPreemptedSteps());
    const int b = computeLongestWallClockLimit(process_.globalWaitSteps());
    longest_wallclock_limit_ = std::max(a, b);
    dprintfx(0, D2_NEWJOBS, "computeLongestWallClockLimit(void): Exiting(%d)\n", __LINE__);
}

// Numbers the steps from first on and returns the next unused number, so calls can be chained:
// three steps from 0 get 0, 1 and 2, and the next queue starts at 3.
int BackfillPlan::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first) {
    for (const Ref<cmStep>& s : stepsOf(queue)) s->queue_position = first++;
    return first;
}

void BackfillPlan::initializeStepQueuePositions() {
    dprintfx(0, D2_NEWJOBS, "initializeStepQueuePositions: Entered\n");
    const int next = initializeStepQueuePositions(process_.systemPreemptedSteps(), 0);
    (void)initializeStepQueuePositions(process_.globalWaitSteps(), next);
    dprintfx(0, D2_NEWJOBS, "initializeStepQueuePositions: Exiting(%d)\n", __LINE__);
}

// Works in two walks over the same order. The first notes on each class the position of the last
// step that may preempt it; the second marks a step as dependent when such a preemptor stands
// behind it. The order must not change between the walks, or the positions would not compare.
void BackfillPlan::initializeStepPreemptDependencies() {
    dprintfx(0, D2_NEWJOBS, "initializeStepPreemptDependencies: Entered\n");
    // A position set in an earlier round is not read: it would keep a
    // class waiting for a preemptor that has left the queue since.
    // Process-wide: every plan's rounds write the same classes.
    static std::atomic<unsigned> rounds{0};
    unsigned round = ++rounds;
    // The counter may wrap; round 0 is passed over so that no class is ever marked with it.
    if (round == 0) round = ++rounds;
    int all_classes = 0;
    int position = 0;
    eachInCycleOrder(process_, [&](cmStep* s) {
        // The position is counted before any return, so steps without preemption rules count as
        // well. It starts at 1, which leaves 0 to mean no preemptor.
        ++position;
        ClassRec* c = s->class_rec;
        PreemptClassRec* rules = c ? c->preempt_class : nullptr;
        if (!rules) return;
        for (int i = 0; i < rules->count(); ++i) {
            const char* name = rules->names[i].c_str();
            // The resolved classes may be fewer than the names; a name without its class is logged
            // below and sets no position.
            ClassRec* target = i < rules->classes.size() ? rules->classes[i] : nullptr;
            if (strcasecmpx(name, "allclasses") == 0) {
                all_classes = position;
            } else if (strcasecmpx(name, "data_stage") == 0) {
                dprintfx(D_ALWAYS, 0,
                         "BF PR: computeStepPreemptDependencies() %s Data staging steps cannot be preempted for %s\n",
                         c->className(), s->id.c_str());
            } else if (!target) {
                dprintfx(D_ALWAYS, 0, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n", name,
                         s->id.c_str());
            } else {
                // Positions only grow, so the last write leaves the preemptor furthest back. If
                // steps at 2 and 7 may both preempt a class, 7 remains.
                target->preemptor_position = position;
                target->preemptor_round = round;
            }
        }
    });
    position = 0;
    eachInCycleOrder(process_, [&](cmStep* s) {
        ++position;
        const int f = s->stepVars() ? s->stepVars()->flags : 0;
        // For these steps the preemptor position of their class is ignored; only an allclasses
        // rule further back makes them dependent.
        if (f & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND | SV_SCALE_ACROSS)) {
            s->preempt_dependency = position < all_classes;
        } else {
            const ClassRec* c = s->class_rec;
            const int by = c && c->preemptor_round == round ? c->preemptor_position : 0;
            // With a preemptor at 7, a step of the class at 5 is dependent and one at 9 is not.
            // The comparison is strict, so a step never depends on itself.
            s->preempt_dependency = by > position || position < all_classes;
        }
    });
    dprintfx(0, D2_NEWJOBS, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
}

int BackfillPlan::do_dispatching_time_is_up(long deadline, const char* queue_name) {
    // A deadline of 0 means no limit. The second of the deadline still counts as in time: with
    // deadline 100 the answer is 0 at 100 and 1 at 101.
    if (deadline == 0 || deadline >= static_cast<long>(::time(nullptr))) return 0;
    const int limit = QxConfig::this_cluster ? QxConfig::this_cluster->cycle_time_limit() : 0;
    dprintfx(D_ALWAYS, 0,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in the "
             "%s queue.\n",
             limit, queue_name);
    return 1;
}

// Of a coscheduled job, the first step asked about speaks for all; the marks it sets make later
// calls for its partners return false. It returns true only if every partner is in this queue and
// schedulable.
bool BackfillPlan::isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue) {
    if (!isCoscheduled(step)) return true;
    if (step->coschedule_mark) return false;
    const StepGroup partners = coscheduleSteps(step);
    StepWriteGuard g(step, "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager<cmStep, cmStep>&)", __LINE__);
    bool not_now = false;
    auto tell = [&](const char* format, cmStep* other) {
        string text = string::format(format, step->id.c_str(), other->id.c_str(), cmStep::stateText(other->state));
        dprintfx(D_NEGOTIATE, 0, "%s", text.c_str());
        for (cmStep* p : partners) p->messages(text);
        not_now = true;
    };
    for (cmStep* other : partners) {
        // Only presence matters: adopt takes over the reference that find_r returns and drops it
        // at the end of the statement.
        const bool found = static_cast<bool>(Ref<cmStep>::adopt(queue.find_r(other), nullptr));
        if (!found) {
            tell("Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n", other);
        } else if (!other->isSchedulable()) {
            if (other->state != Step::IDLE && other->state != Step::PREEMPTED) {
                tell("Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or Preempted "
                     "state.\n",
                     other);
            } else {
                // An idle or preempted partner that is not schedulable holds back the whole set,
                // but gives a message only if it is already starting.
                not_now = true;
                if (other->starting)
                    tell("Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be started.\n",
                         other);
            }
        }
        // The loop goes on after a failure so that every partner gets its mark and the job is
        // judged only once.
        if (other != step) other->coschedule_mark = true;
    }
    if (not_now) {
        const time_t v0 = static_cast<time_t>(spaceTime(virtual_spaces(), 0));
        // A set that must wait is still noted as considered, every partner with the time of space
        // 0.
        for (cmStep* p : partners) p->consideredAt(v0);
        return false;
    }
    return true;
}
