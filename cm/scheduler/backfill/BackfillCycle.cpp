// BackfillCycle: the backfill dispatching cycle, its per-step decision, the start of placed steps and the cycle's end.
#include "cm/scheduler/backfill/BackfillCycle.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/preempt/CollectionHolds.h"
#include "cm/steps/PreemptOrders.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>

#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/HoldAndDeferNegotiation.h"
#include "cm/machines/KnownMachines.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "job/reservation/Reservation.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/MachineLockSet.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/scheduler/preempt/PreemptCycle.h"
#include "cm/scheduler/preempt/PreemptionSearch.h"
#include "cm/scheduler/TorrixSupport.h"
#include "config/ConfigSeen.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
const char* const kCycle = "void Hard::do_dispatching()";
const char* const kStep = "void Hard::do_dispatching_schedule_step(cmStep*, int&, long&, cmReservation*)";

// Process-wide, so the warning about a negative time limit is logged once however many cycles read
// that limit; the atomic exchange in deadlineFor() lets just the first caller through.
std::atomic<bool> g_limit_warned{false};

// A refused step's message is a head line and the reasons, whose long text
// is shared with the other steps refused by the same walk, not copied.
TextPieces headedReasons(const TextPieces::Piece& head) {
    TextPieces out;
    out.append(head).append(SchedulingReasons::reasons.joined());
    // The reasons gathered so far now live in the returned text. Emptying the shared list lets the
    // next search gather its own: decide() calls this once after the try to start now and again
    // after a failed top-dog search, and the two blocks must not repeat each other.
    SchedulingReasons::reasons.clear();
    return out;
}
const TextPieces::Piece kNowHead = TextPieces::piece("Not enough resources to start now.\n");
const TextPieces::Piece kTopDogHead = TextPieces::piece("Not enough resources for this step as top-dog.\n");
const TextPieces::Piece kBackfillText = TextPieces::piece("Not enough resources for this step to be backfilled.\n");
const TextPieces::Piece kFirmBoundText = TextPieces::piece(
    "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n");

// Compares step pointers in a linear scan. It reads the collection's list without locking, so the
// caller must hold the collection's lock, as decide() requires of its own caller.
bool heldByCollection(JobStartPreemptCollection* c, cmStep* s) {
    for (int i = 0; i < c->starting_steps.size(); ++i)
        if (c->starting_steps[i] == s) return true;
    return false;
}

bool scaleAcross(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & SV_SCALE_ACROSS) != 0; }

// The base is subtracted while the value is still an integer, so the double stays small and keeps
// its microseconds. With base 1000, a time of 1002 s and 250000 us gives 2.25; a difference of two
// results is right when both used the same base.
double seconds(const timeval& t, long base) {
    return static_cast<double>(t.tv_sec - base) + static_cast<double>(t.tv_usec) / 1000000.0;
}
}  // namespace

// ---- the scheduler's entry -------------------------------------------------------------

Hard::Hard() : Scheduler(BACKFILL, 32, 0, 0, 1) {}

// What a started step holds, booked once, under its machines' locks. In a
// cycle it holds it in every space it runs through, so that later spaces
// plan around it. The real decrease makes the step's requirements afresh
// itself: made here as well, they were reset and made again.
void Hard::bookRequirements(cmStep* step, bool real) {
    // A call with real false does nothing, and a step that already carries STEP_REAL_BOOKED is
    // left alone, so a repeated call does not take its resources twice.
    if (!real || (step->step_flags & cmStep::STEP_REAL_BOOKED)) return;
    const PreemptResourcesTracker::MachinesKept kept(step);
    MachineLockSet held("void Hard::bookRequirements(cmStep*, bool)");
    PreemptResourcesTracker::lockMachinesOf(held, step, false);
    // The schedd's machine is locked in the same set as the step's run machines, because the
    // booking below must find all of them held. Locals go in reverse order, so the locks end
    // before `kept` does.
    held.lock(step->schedd_machine.get());
    ScopedSpaceRange keep;
    const VirtualSpaces& vs = virtual_spaces();
    // With spaces at 100, 200 and 300 and 150 seconds of wall clock left, the step ends at 250, so
    // it is booked in the spaces at 100 and 200 and the one at 300 sees its resources free. The
    // saturating sum keeps a huge remaining time from wrapping to an early end. With a single
    // space the range is left as it is.
    if (vs.count > 1)
        keep.set(0, lastSpaceBefore(saturatingAdd(spaceTime(vs, 0), step->expectedWallClockRemaining())));
    PreemptResourcesTracker::decreaseRealResourcesBy(step, BF_TERMINATE);
}

Hard::~Hard() = default;

// Before the first cycle object exists there is no plan to ask, and the answer is 0.
int Hard::lastCycleTopDogs() { return cycle_ ? cycle_->plan().topDogs().size() : 0; }

void Hard::do_dispatching() {
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    {
        // A request may make the plan first (plan(), under "Update Queues"),
        // and a reservation's change reads the plan the cycle installs: the
        // cycle is made under the same lock.
        UpdateQueuesGuard q("void Hard::do_dispatching()");
        if (!cycle_) cycle_ = std::make_unique<BackfillCycle>(*p, *this);
    }
    // The guard above has ended by now, and must have: run() starts by requiring that no lock is
    // held, then takes "serverpath" before "Update Queues". Keeping the guard across this call
    // would break that order.
    cycle_->run();
}

// Makes the cycle when a request comes before the first dispatch. The caller holds "Update
// Queues", which keeps two threads from making it twice, and a current ProcessView must exist when
// the cycle is still to be made.
BackfillPlan& Hard::plan() {
    ProcessView* p = ProcessView::current();
    if (!cycle_) cycle_ = std::make_unique<BackfillCycle>(*p, *this);
    return cycle_->plan();
}

// ---- the cycle -----------------------------------------------------------------------------

BackfillCycle::BackfillCycle(ProcessView& process, Hard& hard)
    : process_(process), hard_(hard), placement_(hard), plan_(process, &placement_, &booking_, &hard) {
    // The plan and the placement need each other: the plan got the placement's address in the
    // initializer list, and the placement can be given the plan now that both are constructed.
    placement_.setPlan(&plan_);
    hard_.setAssignment(&plan_);
    installPreemptCycle(*this);
}

BackfillCycle::~BackfillCycle() {
    PreemptCollection::instance().hooks().starter = nullptr;
    // The scheduler's assignment is cleared when it still points at this plan; one that was set to
    // something else since is left in place.
    if (hard_.assignment() == &plan_) hard_.setAssignment(nullptr);
}

// Turns a limit in seconds into an absolute time, with 0 meaning no deadline. At 1000, a limit of
// 300 gives 1300, while 0 and -5 both give 0, the latter with the one warning. A sum that would
// overflow becomes LONG_MAX.
long BackfillCycle::deadlineFor(long now, int limit) {
    if (limit < 0 && !g_limit_warned.exchange(true))
        dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT of %d is below 0 and is taken as no limit.\n", limit);
    if (limit <= 0) return 0;
    dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    return now > LONG_MAX - limit ? LONG_MAX : now + limit;
}

// Counts 7 to 8, and starts again at 0 after INT_MAX or from a negative number, so the increment
// cannot overflow.
int BackfillCycle::nextCycleNumber(int n) { return n >= INT_MAX || n < 0 ? 0 : n + 1; }

// An arrival counts while interrupts are enabled. The arrival mark is not cleared here, so one
// that comes while they are off is still seen once they are on again; processInterrupt() clears it
// when it serves the arrival.
bool BackfillCycle::interrupted() { return process_.fastpathInterruptEnabled() && process_.fastpathArrived(); }

void BackfillCycle::run() {
    QX_REQUIRE_NO_LOCK(kCycle);
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(0, D2_TRANSACTION, "do_dispatching: Entered\n");
    hard_.steps_considered = 0;
    hard_.steps_started = 0;
    hard_.start_ns = hard_.refusal_ns = 0;
    hard_.starts_timed = hard_.refusals_timed = 0;
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    // "serverpath" comes first and "Update Queues" second, and both are held through all the
    // walks. Per-step locks are taken inside them, in decideLocked().
    WriteGuard sp(process_.machines().lock, kCycle);
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    UpdateQueuesGuard q("do_dispatching");
    PreemptCollection::instance().removePreemptSuccessCMSteps();
    const long now = static_cast<long>(::time(nullptr));
    timeval started{};
    ::gettimeofday(&started, nullptr);
    const long base = started.tv_sec;
    dprintfx(D_ALWAYS, 0, "QX: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now),
             process_.dispatchCycleNumber());
    const int limit = QxConfig::this_cluster ? QxConfig::this_cluster->cycle_time_limit() : 0;
    const long deadline = deadlineFor(now, limit);

    // With interrupts off, interrupted() answers false, so a fastpath arrival does not break in
    // while the cycle's plan is being set up. The arrival stays marked for later.
    process_.fastpathInterruptEnabled() = false;
    plan_.initializeResources(now, free_init_machines_, free_dstg_machines_, hard_.numberOfDomains(), false);
    process_.fastpathInterruptEnabled() = true;
    // The time axis collects under the collection's lock: made before any step lock.
    (void)plan_.getClusterAvailabilityVSpace();
    // The waiting reservations any step of the queues could run into.
    reservation_planning::cover_until(plan_, now + plan_.longestWallClockLimit());
    Services::current().multicluster->scale_across_cycle_start(hard_);

    dprintfx(D_NEGOTIATE, 0, "BF PR: total fastpath job steps = %d\n", process_.fastpathSteps().count());
    // The queues go in order of claim: fastpath, preempted, reservations, then the waiting steps.
    // What an earlier step is given is booked in the plan, so later ones are decided against what
    // is left. The deadline is asked again before each of these walks, since the one before may
    // have used up the time.
    if (!plan_.do_dispatching_time_is_up(deadline, "fastpath steps")) {
        // Fastpath steps are what an interrupt would serve, so their own walk runs without
        // interrupts.
        process_.fastpathInterruptEnabled() = false;
        walk(process_.fastpathSteps(), deadline);
        process_.fastpathInterruptEnabled() = true;
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", process_.systemPreemptedSteps().count());
    if (!plan_.do_dispatching_time_is_up(deadline, "preempted steps")) walk(process_.systemPreemptedSteps(), deadline);
    (void)dispatchReservations(deadline);
    if (!plan_.do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, D2_TRANSACTION, "Calling do_dispatching for globalwaitpath, count=%d.\n",
                 process_.globalWaitSteps().count());
        walk(process_.globalWaitSteps(), deadline);
    }
    Services::current().multicluster->scale_across_cycle_end(hard_, [this](cmStep* s) { decideLocked(s, s->queue_position); });
    process_.fastpathInterruptEnabled() = true;

    // The end of the cycle: top dogs handed over, the spaces back to V0.
    dprintfx(0, D2_TRANSACTION, "do_dispatching_post_process: Entered\n");
    // Between cycles V0 says of the reusable partitions what the real amounts say: taken.
    torrix::rebookReusable();
    {
        WriteGuard g(process_.steps().lock, "void Hard::do_dispatching_post_process()");
        dprintfx(D_NEGOTIATE, 0, "TD: cm::thecm->countOfTopDogs() = %d.\n", topDogCount());
        DstgSchedHelper::me()->endOfCycle(plan_);
        plan_.do_dispatching_post_process_top_dogs();
        // V0 is set to the time read here rather than to `now` from the cycle's start, since the
        // walks in between may have taken long.
        plan_.resetVirtualSpaces(static_cast<long>(::time(nullptr)));
    }
    // The walks are over, so a step held back while a preemptor behind it in the queue was decided
    // can go out now. The stuck ones are removed afterwards, so that each gets this chance first.
    PreemptCollection::instance().startStartableCMSteps();
    PreemptCollection::instance().removeStuckStartingCMSteps();
    dprintfx(0, D2_TRANSACTION, "do_dispatching_post_process: Exiting(%d)\n", 9666);

    dprintfx(0, D2_TRANSACTION, "Losing control, then releasing serverpath lock.\n");
    // "serverpath" is let go before "Update Queues", so the interactive steps' post-processing
    // runs with the queues still guarded while others can already use the machine list.
    sp.unlock();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    plan_.interactive_steps_post_process();
    q.unlock();

    timeval ended{};
    ::gettimeofday(&ended, nullptr);
    const double took = seconds(ended, base) - seconds(started, base);
    process_.cumulativeDispatchingTime() += took;
    dprintfx(D_ALWAYS, 0,
             "QX: Do_hard_dispatching_time = %f seconds, cumulative = %f, steps_considered = %d, steps_started = %d "
             "Cycle %d End.\n",
             took, process_.cumulativeDispatchingTime(), hard_.steps_considered, hard_.steps_started.load(),
             process_.dispatchCycleNumber());
    process_.setDispatchCycleNumber(nextCycleNumber(process_.dispatchCycleNumber()));
    dprintfx(0, D2_TRANSACTION, "do_dispatching: Exiting(%d)\n", 202);
}

void BackfillCycle::walk(BTreeManager<cmStep, cmStep>& queue, long deadline) {
    dprintfx(0, D2_TRANSACTION, "do_dispatching(BTreeManager): Entered\n");
    // A snapshot with references: the queue may change between steps, and
    // a step that left it is passed over.
    std::vector<Ref<cmStep>> steps = stepsOf(queue);
    // Only this thread sets the mark (a coscheduled job's other steps, as
    // its first is looked at): an unmarked step needs no lock to stay so.
    for (const Ref<cmStep>& s : steps) {
        if (!s->coschedule_mark) continue;
        StepWriteGuard g(s.get(), "do_dispatching(BTreeManager)", __LINE__);
        s->coschedule_mark = false;
    }
    dprintfx(0, D2_TRANSACTION, "RES: scheduling outside reservation.\n");
    unreserved_.in_walk = true;
    int position = 0;
    for (const Ref<cmStep>& held : steps) {
        cmStep* s = held.get();
        // The position is the place in the snapshot and advances for steps that are passed over
        // too. If the second of three steps has left the queue, the third is still decided as
        // position 2.
        const int at = position++;
        // The lookup hands back a reference, and the temporary Ref gives it up at the end of the
        // statement. What is wanted is just whether the step is still in this queue; `held` keeps
        // it alive meanwhile.
        if (!Ref<cmStep>::adopt(queue.find_r(s), "do_dispatching(BTreeManager)")) continue;
        if (!plan_.isStepPrimaryCoSchedule(s, queue)) continue;
        Services::current().multicluster->process_scale_across_synchronization(
            hard_, s, [this](cmStep* x) { decideLocked(x, x->queue_position); });
        // The time of a decision goes to the starts if the started count moved during it, else to
        // the refusals. Refusals therefore also include steps that were skipped, became top dogs
        // or were held by the collection.
        const int started_before = hard_.steps_started.load();
        const auto t0 = std::chrono::steady_clock::now();
        decideQueued(s, at);
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        if (hard_.steps_started.load() != started_before) {
            hard_.start_ns += ns;
            ++hard_.starts_timed;
        } else {
            hard_.refusal_ns += ns;
            ++hard_.refusals_timed;
        }
        // Arrivals are served between two steps, when the walk holds no step lock, and outside the
        // timing above. The deadline is looked at after a decision, so a walk that has begun
        // decides at least one eligible step before it stops.
        processInterrupt(s, at);
        if (plan_.do_dispatching_time_is_up(deadline, "")) break;
    }
    steps.clear();
    forgetUnreservedFree();
    dprintfx(0, D2_TRANSACTION, "do_dispatching(BTreeManager): Exiting(%d)\n", 564);
}

// The locked way into decide(): the collection's lock first, then the step's, both for write, as
// decide() checks. The follow-up work runs under the same locks whatever the decision was, because
// decide() returns here on each of its paths.
void BackfillCycle::decideLocked(cmStep* step, int position) {
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    // For write: a decision may add a start, which readers of the
    // collection must not see half done.
    WriteGuard cg(c->lock, kStep);
    StepWriteGuard g(step, kStep, __LINE__);
    decide(step, position);
    plan_.do_dispatching_post_schedule_step(step);
    if (scaleAcross(step)) Services::current().multicluster->post_schedule_scale_across_step(hard_, step);
}

// Serves fastpath steps that arrived during the walk, then decides `step` again if its own
// decision was broken off. The caller must hold neither the collection's lock nor a step lock,
// since decideLocked() takes them.
void BackfillCycle::processInterrupt(cmStep* step, int position, cmReservation* r) {
    dprintfx(0, D2_TRANSACTION, "do_dispatching_process_interrupt: Entered\n");
    // Two rounds at most, so a steady stream of fastpath jobs cannot hold up the walk. New jobs
    // are taken in at the start of each round, and the loop ends as soon as no arrival is marked.
    for (int served = 0; served < 2;) {
        hard_.processNewJobs(nullptr);
        if (!process_.fastpathInterruptEnabled() || !process_.fastpathArrived()) break;
        process_.fastpathArrived() = false;
        ++served;
        dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching processing fastpath interrupt\n");
        process_.fastpathInterruptEnabled() = false;
        std::vector<Ref<cmStep>> fast = stepsOf(process_.fastpathSteps());
        for (const Ref<cmStep>& f : fast) {
            if ((f->step_flags & cmStep::STEP_JUST_ARRIVED) == 0) continue;
            {
                StepWriteGuard g(f.get(), kStep, __LINE__);
                // decide() skips a step that still has this mark, so it must be gone before the
                // step is decided below.
                f->step_flags &= ~static_cast<unsigned>(cmStep::STEP_JUST_ARRIVED);
            }
            decideLocked(f.get(), 0);
        }
        fast.clear();
        process_.fastpathInterruptEnabled() = true;
        // Set when decide() gave up because of the arrival. The mark is cleared before the new
        // try, so that if it is set again it tells of that try.
        if (process_.dispatchInterrupted()) {
            process_.dispatchInterrupted() = false;
            plan_.cycle_interrupted = false;
            // In the first round the new try may itself be broken off, and the second round then
            // serves that arrival. After the second nothing would pick the step up again, so this
            // try runs with interrupts off to its end.
            if (served == 2) process_.fastpathInterruptEnabled() = false;
            if (r)
                decideBound(step, position, r);
            else
                decideLocked(step, position);
            process_.fastpathInterruptEnabled() = true;
        }
        if (!process_.fastpathArrived()) break;
    }
    dprintfx(0, D2_TRANSACTION, "do_dispatching_process_interrupt: Exiting(%d)\n", 671);
}

// A coscheduled job counts as one top dog: its entries whose step carries the mark are left out.
// Three planned steps of one job, two of them marked, count 1. Allocations that are not top dogs
// fail the cast and are skipped.
int BackfillCycle::topDogCount() {
    int n = 0;
    PlanAllocations& list = plan_.allocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* d = dynamic_cast<TopDog*>(list[i]);
        if (d && (!BackfillPlan::isCoscheduled(d->step) || !d->step->coschedule_mark)) ++n;
    }
    return n;
}

// Decides one step in a fixed order: cheap reasons to pass it over, a start now, room made by
// preemption, and last a planned later start as a top dog. The first that succeeds ends the
// decision. The caller holds the collection's lock and the step's lock for write.
void BackfillCycle::decide(cmStep* step, int position) {
    holds::collection(true, "void BackfillCycle::decide(cmStep*, int)");
    QX_REQUIRE_WRITE(step->stepLock(), "void BackfillCycle::decide(cmStep*, int)");
    const char* id = step->id.c_str();
    dprintfx(0, D2_TRANSACTION, "do_dispatching_schedule_step: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching considering %s\n", id);
    hard_.steps_considered++;
    // Logs a number that tells the exits apart in the trace and returns void, so that `return
    // leave(n)` can end this void function in one statement.
    auto leave = [](int at) { dprintfx(0, D2_TRANSACTION, "do_dispatching_schedule_step: Exiting(%d)\n", at); };
    if (interrupted()) {
        // Tells processInterrupt() that this step got no decision and has to be looked at again.
        process_.dispatchInterrupted() = true;
        dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return leave(908);
    }
    if (step->step_flags & cmStep::STEP_JUST_ARRIVED) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching skipping newly arrived step %s.\n", id);
        return leave(915);
    }
    // A scale-across top dog is withdrawn and searched again by its own pass.
    if (step->top_dog_rec && !scaleAcross(step)) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id);
        return leave(936);
    }
    StepScheduleResult::setupScheduleResult(step);
    hard_.clearQueryData(step);
    // The reasons and the space range are shared between decisions. Without this reset the step
    // would be refused with the previous step's reasons or placed in the range that step left
    // behind.
    SchedulingReasons::reasons.clear();
    VirtualSpaces& vs = virtual_spaces();
    vs.currentSpace = 0;
    vs.lastSpace = 0;
    time_t v0 = static_cast<time_t>(spaceTime(vs, 0));
    if (heldByCollection(JobStartPreemptCollection::theInstance(), step)) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
        return leave(982);
    }
    if (step->state == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", id);
        return leave(991);
    }
    if (scaleAcross(step) && step->state == Step::IDLE) {
        Services::current().multicluster->schedule_scale_across_step(hard_, step);
        return leave(1399);
    }
    if (step->state == Step::PREEMPTED) {
        dprintfx(D_NEGOTIATE, 0, "step %s is PREEMPTED.\n", id);
        StepScheduleResult::setPhase(1);
        if (preemptedStepFits(plan_, step)) {
            (void)resumeStep(step);
            return leave(1003);
        }
        // Resume by making room on its machines; else it waits as a top dog for them.
        if (settings().preemption &&
            (BackfillPlan::isCoscheduled(step) ? step->coscheduleStepStartable() : step->preemptedStepStartable()) &&
            schedule_step_using_preemption(plan_, step))
            return leave(1310);
        ClassRec* cls = step->class_rec;
        // A full limit ends it here without a new message. A step without a class record is bound
        // by the global limit alone.
        if (topDogCount() >= hard_.max_top_dogs || (cls && cls->top_dogs >= cls->max_top_dogs)) return leave(1395);
        const TextPieces now_text = headedReasons(kNowHead);
        plan_.cycle_interrupted = false;
        if (plan_.compute_top_dog_start_time(step)) {
            string text =
                string::format("This%s step is a top-dog.\n", BackfillPlan::isCoscheduled(step) ? " coschedule" : "");
            TextPieces all = now_text;
            all.append(std::move(text));
            hard_.setQueryMessageAfterStaticReasons(step, all);
            hard_.setConsideredAt(step, v0);
        }
        SchedulingReasons::reasons.clear();
        return leave(1399);
    }
    if (step->state != Step::IDLE) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
                 "this step\n",
                 Step::stateName(step->state));
        return leave(1003);
    }
    const int global_limit = hard_.max_top_dogs;
    // A machine held by an active reservation has no initiator free to a
    // step bound to none: when only such machines have one, the step meets
    // the cluster as if none had.
    const bool none_free = (free_init_machines_ == 0 && free_dstg_machines_ == 0) || onlyReservedFree(step);
    // With no free initiator and no top-dog place left, both searches would be in vain, so the
    // costly map is not built. A step whose class can preempt goes on, since preemption may still
    // make room for it.
    if (none_free && topDogCount() >= global_limit &&
        (step->class_rec == nullptr || step->class_rec->preempt_class == nullptr)) {
        TextPieces text;
        text.append(kNowHead).append(globalLimitText(global_limit));
        dprintfx(D_NEGOTIATE, 0, "There are no machines with available initiators, skipping step %s.\n", id);
        hard_.setQueryMessageAfterStaticReasons(step, text);
        hard_.setConsideredAt(step, v0);
        return leave(1032);
    }
    const int threshold = settings().sysprio_threshold;
    // With a threshold of 50, a priority of 49 is refused and 50 goes on. Without a cluster
    // configuration the threshold is INT_MIN, and no priority is below that.
    if (step->sysprio < threshold) {
        string text = string::format("Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) "
                                     "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                                     id, step->sysprio, threshold);
        dprintfx(D_NEGOTIATE, 0, "%s", text.c_str());
        hard_.setQueryMessage(step, text, true);
        hard_.setConsideredAt(step, v0);
        return leave(1048);
    }
    if (!endsWithinReservation(step)) return leave(1040);
    dprintfx(D_NEGOTIATE, 0, "Looking at step %s\n", id);
    dprintfx(D_NEGOTIATE, 0, "Scheduling step %s, index %d, NumberOfBits %d\n", id, position, hard_.bitmapLength());
    StepScheduleResult::setPhase(1);

    // The map serves both the start now and the top-dog search.
    placement_.buildMachineMap(step);
    // A step no machine can take is neither placed nor searched as a top
    // dog: its messages become what its map found, set anew each cycle, so
    // that a map kept from an earlier cycle leaves no stale text.
    if (step->machines_with_tasks == 0 && !cmstep::scale_across_main()) {
        hard_.setQueryMessage(step, step->sched_reason_text, true);
        hard_.addStaticReasons(step, false);
        hard_.setConsideredAt(step, v0);
        return leave(1116);
    }
    if (DstgSchedHelper::isStagingJob(step)) {
        DstgCycle staging{plan_, hard_, [this](cmStep* s) { return startStep(s); }};
        // A staging step that the helper leaves as NOT_HANDLED falls through and is placed like an
        // ordinary one; any other answer ends the decision.
        if (DstgSchedHelper::me()->checkScheduleDstgStep(step, staging) != DstgSchedHelper::NOT_HANDLED)
            return leave(1196);
    }
    // A coscheduled job is placed only when none of its steps waits for a preemptor.
    const bool together = BackfillPlan::isCoscheduled(step);
    Ref<Accumulator> acc;
    if (together ? step->coscheduleStepStartable() : step->preemptedStepStartable()) {
        if (together)
            step->turnOnScheduleForNowOnCoscheduleStep();
        else
            step->schedule_for_now = true;
        // The mark is up just for this search and taken down on both branches right after, so the
        // top-dog search below does not run as a start for now. The Ref takes over the returned
        // reference; null means no solution in V0.
        acc = Ref<Accumulator>::adopt(plan_.probe()->schedule_step(step, 0), "after step was started");
        if (together)
            step->turnOffScheduleForNowOnCoscheduleStep();
        else
            step->schedule_for_now = false;
    }
    // Nothing is booked for the step yet, so giving back the accumulator undoes the placement
    // completely. After virtual_assign_step() that would no longer be enough.
    if (acc && interrupted()) {
        acc.reset("fastPath interrupt");
        process_.dispatchInterrupted() = true;
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before virtual_assign)\n");
        return leave(1249);
    }
    if (acc) {
        // The placement is booked in the plan before the collection gets the step, so that steps
        // decided later in the cycle plan around it even while its start is held back.
        plan_.virtual_assign_step(step, acc.get());
        // The collection starts it now, or holds it while a preemptor behind it in the queue is decided.
        PreemptCollection::instance().addStartingCMStep(step);
        acc.reset("after step was started");
        return leave(1399);
    }

    // Taken before preemption and the top-dog search run, since both may add reasons of their own
    // and this block must explain the failure in V0 alone.
    const TextPieces now_text = headedReasons(kNowHead);
    const bool preemption = settings().preemption;
    dprintfx(D_NEGOTIATE, 0, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
             preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    if (preemption && step->preemptedStepStartable() && schedule_step_using_preemption(plan_, step)) return leave(1310);
    ClassRec* cls = step->class_rec;
    const bool global_full = topDogCount() >= global_limit;
    // A class with 2 top dogs and a maximum of 2 is full. A maximum of 0 keeps the whole class
    // from having top dogs.
    const bool class_full = cls && cls->top_dogs >= cls->max_top_dogs;
    // A bound step waits inside its reservation, and a softly bound one may
    // start there: neither holds machines for later as a top dog. (A step
    // unbound keeps its method; it is planned as any other.)
    const bool in_reservation = deciding_in_ != nullptr;
    const bool soft_bound = step->binding_method == Reservation::SOFT_BINDING && !step->reservation_id.empty();
    if (global_full || class_full || in_reservation || soft_bound) {
        // One message, set at once: the three texts in their order (no
        // third for a softly bound step outside the limits).
        TextPieces text = now_text;
        text.append(kBackfillText);
        if (global_full || class_full || in_reservation) {
            const TextPieces::Piece& limit_text = global_full  ? globalLimitText(global_limit)
                                                  : class_full ? classLimitText(cls)
                                                               : kFirmBoundText;
            dprintfx(D_NEGOTIATE, 0, "BF PR: %s", limit_text->c_str());
            text.append(limit_text);
        }
        dprintfx(D_NEGOTIATE, 0, "BF PR: Not enough resources for %s\n", id);
        hard_.setQueryMessageAfterStaticReasons(step, text);
        hard_.setConsideredAt(step, v0);
        return leave(1395);
    }
    // Cleared first, so that finding it set after the search means this search was broken off.
    plan_.cycle_interrupted = false;
    TopDog* d = plan_.compute_top_dog_start_time(step);
    if (d) {
        TextPieces text = now_text;
        text.append(string::format("This%s step is a top-dog.\n", BackfillPlan::isCoscheduled(step) ? " coschedule" : ""));
        hard_.setQueryMessageAfterStaticReasons(step, text);
        hard_.setConsideredAt(step, v0);
        return leave(1399);
    }
    // A broken-off search says nothing about whether the step could be a top dog, so no refusal is
    // written and its considered-at time stays as it was.
    if (plan_.cycle_interrupted) return leave(1350);
    TextPieces text = now_text;
    text.append(headedReasons(kTopDogHead));
    hard_.setQueryMessageAfterStaticReasons(step, text);
    hard_.setConsideredAt(step, v0);
    leave(1399);
}

// The settings are kept between decisions and read again when the configuration is seen to have
// changed, which spares the lookups for each step of a long queue.
const BackfillCycle::DecisionSettings& BackfillCycle::settings() {
    QxClusterConfig* cluster = QxConfig::this_cluster;
    DecisionSettings& s = settings_;
    if (!settings_seen_.changed(cluster)) return s;
    s.cluster = cluster;
    s.sysprio_threshold = cluster ? cluster->sysprio_threshold() : INT_MIN;
    s.preemption = preemptionEnabled();
    return s;
}

const TextPieces::Piece& BackfillCycle::globalLimitText(int limit) {
    LimitText& t = global_limit_;
    // The text is made anew when the limit differs from the one it was made for; otherwise the
    // steps refused for this limit share one piece.
    if (!t.text || t.limit != limit) {
        t.limit = limit;
        t.text = TextPieces::piece(
            string::format("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit));
    }
    return t.text;
}

const TextPieces::Piece& BackfillCycle::classLimitText(ClassRec* cls) {
    LimitText& t = class_limit_;
    // Room for one class: the text is reused while refused steps in a row share class and limit,
    // and made again when either changes. The caller passes a class that is present, as class_full
    // is true just for one.
    if (!t.text || t.limit != cls->max_top_dogs || t.name != cls->className()) {
        t.limit = cls->max_top_dogs;
        t.name = cls->className();
        t.text = TextPieces::piece(string::format(
            "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n", t.limit,
            cls->className()));
    }
    return t.text;
}

// The last checks before a start goes out, each made only if those before it passed. The partition
// comes last because defining and booting it acts on the machine, which should not happen for a
// step that then fails a check. Note the opposite signs: verify_assigned_resources() answers
// nonzero for good, the other two 0.
bool BackfillCycle::startChecked(cmStep* step) {
    const char* id = step->id.c_str();
    ScopedSpaceRange keep;
    bool ok = plan_.verify_assigned_resources(step) != 0;
    if (ok && step->start_accumulator) {
        const int rc = plan_.completeUsageDataForJobStart(step);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "BF PR: WARNING in %s - some resources of step %s are not available, rc = %d.\n",
                     "dispatchStartCMStepTransaction", id, rc);
            ok = false;
        }
    }
    // A Torrix step's partition is defined and booted before its start goes out.
    if (ok && step->mode == Step::TORRIX) ok = torrix::startPartition(step) == 0;
    return ok;
}

void BackfillCycle::sendStart(cmStep* step) {
    const char* id = step->id.c_str();
    dprintfx(D_QUEUES, 0, "BF PR: dispatching %s order for %s\n", "start", id);
    // The start books the step's real counts on the machines it names.
    const KnownMachines placed(step->run_mach, step->run_mach_count);
    // The names are kept from the pointers before those are cleared, and empty slots are skipped.
    step->machine_names.clear();
    for (int i = 0; i < step->run_mach_count; ++i)
        if (cmMachine* m = step->run_mach[i]) step->machine_names.insert(m->name());
    // The queues book a step that names no run machine yet; the booking fills them again.
    for (int i = 0; i < step->run_mach_count; ++i) step->run_mach[i] = nullptr;
    step->run_mach_count = 0;
    step->first_run_machine = nullptr;
    process_.startStep(step);
    if (Accumulator* a = step->start_accumulator.get()) a->releaseMarks();
    HoldAndDeferNegotiation(process_).adjust_loadavg(step);
    if (ClusterAvailabilityVSpace* axis = plan_.clusterAvailability()) {
        // Puts the started step's expected end, reckoned from V0, on the time axis, so that later
        // searches can count on its resources from then on. The entry is marked active before it
        // is added. Without an axis there is nothing to tell.
        const long v0 = spaceTime(virtual_spaces(), 0);
        auto* c = new ResourceUpdatingCMStepContainer(&booking_, step, step->expectedEndTime(v0), v0, BF_TERMINATE);
        c->active = true;
        axis->addResourceContainer(c);
    }
}
