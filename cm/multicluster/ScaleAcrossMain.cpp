// The main cluster's pass of a scale-across step: cycle preparation, synchronization, start now, assign and start.
#include "cm/multicluster/ScaleAcrossMain.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/ContactTransactions.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/MetaTransactions.h"
#include "cm/multicluster/ScaleAcrossCollect.h"
#include "cm/multicluster/ScaleAcrossCycle.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "daemon/QueueTurns.h"
#include "job/NodeMachineUsage.h"
#include "job/cluster/QxMCluster.h"
#include "job/step/Node.h"
#include "job/step/MachineStatus.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"
#include "thread/Timer.h"

using namespace ScaleAcross;

namespace {
// Stands in the traces for a synchronization on no step; the orders and the process's step id
// carry an empty string in that case.
const char* const kCycleName = "[dispatch cycle]";

// Both tests matter: callers go on to use the step's scale-across data without a null check, so a
// step with the flag but no data must not pass.
bool is_scale_across(cmStep* s) {
    return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS) != 0 && s->_scale_across_step_data;
}

// The reasons are one shared collection. A text already in it is not inserted again, so a reason
// met on several paths shows once in the joined message.
void add_reason(const string& text) {
    if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
}

// Gives plain pointers in the same order for calls that take no references. They are good only
// while `held` lives, so the caller keeps that vector until the call returns.
std::vector<QxMCluster*> borrowed(const std::vector<Ref<QxMCluster>>& held) {
    std::vector<QxMCluster*> out;
    out.reserve(held.size());
    for (const Ref<QxMCluster>& c : held) out.push_back(c.get());
    return out;
}
}  // namespace

// Rebuilds the cycle's cluster table from nothing: it is cleared, the distribution of each waiting
// scale-across step is waited for, and then the clusters each step reached are entered. The table
// is thus the union over the steps, and a cluster that no step's job reached is not synchronized
// with in this cycle.
void ScaleAcrossMain::initializeScaleAcrossStepsMain() {
    static const char* const fn = "void Hard::initializeScaleAcrossStepsMain()";
    dprintfx(0, D2_TRANSACTION, "initializeScaleAcrossStepsMain: Entered\n");
    ProcessView* p = ProcessView::current();
    {
        WriteGuard g(p->scaleAcrossLock(), fn);
        p->cycleClusterStates().clear();
    }
    // The jobs still to be sent went out at the start of the loop
    // (distribute_pending); here only their arrival is settled.
    std::vector<Ref<cmStep>> steps = stepsOf(p->globalWaitSteps());
    // Plain pointers, kept alive by the references in `steps` until the method ends.
    std::vector<cmStep*> sa;
    for (const Ref<cmStep>& s : steps)
        if (is_scale_across(s.get())) sa.push_back(s.get());
    for (cmStep* s : sa) ScaleAcrossCycle::timedWait([s] { s->waitForDistribute(); });
    for (cmStep* s : sa) prepare_scale_across_step_main(s);
    dprintfx(0, D2_TRANSACTION, "initializeScaleAcrossStepsMain: Exiting(%d)\n", __LINE__);
}

// Enters the clusters holding the step's job into the cycle's table as NOT_SENT. The step's lock
// is given back before the process's lock is taken, so the two are not nested; the references in
// `arrived` keep the clusters valid in between. A cluster reached by two steps is simply set to
// NOT_SENT twice.
void ScaleAcrossMain::prepare_scale_across_step_main(cmStep* step) {
    static const char* const fn = "void Hard::prepare_scale_across_step_main(cmStep*)";
    dprintfx(0, D2_TRANSACTION, "prepare_scale_across_step_main: Entered\n");
    std::vector<Ref<QxMCluster>> arrived;
    {
        ReadGuard g(step->_scale_across_lock, fn);
        for (StepCluster* c : step->_scale_across_step_data->arrival.clusters)
            if (c->state == RECEIVED) arrived.emplace_back(c->cluster.get(), fn);
    }
    ProcessView* p = ProcessView::current();
    WriteGuard g(p->scaleAcrossLock(), fn);
    for (const Ref<QxMCluster>& c : arrived) p->cycleClusterStates().state(c.get(), NOT_SENT);
    dprintfx(0, D2_TRANSACTION, "prepare_scale_across_step_main: Exiting(%d)\n", __LINE__);
}

// Brings the locals to a common point and waits for their answers. Without a step, the table's
// clusters that are UP are asked; with one, only those whose last synchronization was answered.
// Say A and B are RECEIVED in the table, C is not, and the step's job reached A and C: A gets the
// step's order with the riders, B gets an order on the dispatch cycle, and C gets nothing.
void ScaleAcrossMain::synchronizeWithLocalClusters(cmStep* step, const std::vector<MetaOrderForScheduling*>& riders) {
    static const char* const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    ProcessView* p = ProcessView::current();
    ScaleAcrossClusterStates& table = p->cycleClusterStates();
    std::vector<Ref<QxMCluster>> arrived, targets;
    if (step) {
        ReadGuard g(step->_scale_across_lock, fn);
        for (StepCluster* c : step->_scale_across_step_data->arrival.clusters)
            if (c->state == RECEIVED) arrived.emplace_back(c->cluster.get(), fn);
    }
    {
        ReadGuard g(p->scaleAcrossLock(), fn);
        for (StepCluster* c : table.clusters) {
            const bool take = step ? c->state == RECEIVED : c->cluster->flagIsSet(QxMCluster::UP);
            if (take) targets.emplace_back(c->cluster.get(), fn);
        }
    }
    // Leaves before anything is changed: the step id, the synchronized flag and the cycle time
    // stay as they were. The riders are not sent and remain the caller's to release.
    if (targets.empty()) {
        dprintfx(D_NEGOTIATE, 0, "SA: No synchronization required in this dispatch cycle\n");
        return;
    }
    // One object of each kind is shared by all the transactions. The references taken here keep
    // both valid through the loop, and giving them back afterwards also disposes of the one that
    // no cluster needed.
    auto* cycle_order = new MetaOrderSynchronize;
    auto* step_order = new MetaOrderSynchronize;
    if (step) step_order->_step_id = step->id;
    cycle_order->get_ref(fn);
    step_order->get_ref(fn);
    {
        WriteGuard g(p->scaleAcrossLock(), fn);
        p->synchronizeStepId() = step ? step->id : string("");
    }
    const char* on = step ? step->id.c_str() : kCycleName;
    auto in_arrived = [&](QxMCluster* c) {
        for (const Ref<QxMCluster>& a : arrived)
            if (a.get() == c) return true;
        return false;
    };
    dprintfx(D_NEGOTIATE, 0, "SA: Synchronize with locals on %s\n", on);
    for (const Ref<QxMCluster>& c : targets)
        dprintfx(D_NEGOTIATE, 0, "SA:     synchronizing with cluster %s on %s\n", c->name.c_str(),
                 in_arrived(c.get()) ? on : kCycleName);
    {
        // Every local gets its order before any answer is read: the second
        // order does not wait for the first one's hand-off to its reader.
        QueueTurns::AskAfter together;
        // SENT is written before the transaction is queued, for the table here and for the step's
        // `ordering` below. An answer may come as soon as the order is out; marking afterwards
        // could overwrite its RECEIVED and leave the wait to run into the timeout.
        for (const Ref<QxMCluster>& c : targets) {
            {
                WriteGuard g(p->scaleAcrossLock(), fn);
                table.state(c.get(), SENT);
            }
            const bool on_step = in_arrived(c.get());
            auto* t = new MetaOutboundTransaction;
            t->messages.insert_last(on_step ? step_order : cycle_order);
            // Riders go only to clusters that have the step, after the synchronize order in the
            // same transaction. Marking `ordering` here is what makes the later collection wait
            // for these clusters, since no separate send follows for them.
            if (on_step && !riders.empty()) {
                for (MetaOrderForScheduling* r : riders) t->messages.insert_last(r);
                WriteGuard g(step->_scale_across_lock, fn);
                step->_scale_across_step_data->ordering.state(c.get(), SENT);
            }
            t->setTarget(c.get());
            (void)multicluster::queueToNegotiator(c.get(), t);
        }
    }
    cycle_order->rel_ref(fn);
    step_order->rel_ref(fn);

    // Half of the step's own timeout, whose timer is already running when a step's pass calls
    // this. With a timeout of 60 seconds the synchronization may take 30, which leaves the rest
    // for the answers to the riders.
    const int seconds = ScaleAcrossCycle::timeoutSeconds() / 2;
    p->synchronizationTimer().cancel();
    (void)p->synchronizationTimer().enable(int64_t{seconds} * 1000, &p->synchronizationEvent());
    dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", kCycleName, seconds);
    // The table is looked at before the timer, and again after each wake-up. If the last answer
    // and the time-out come together, the pending check may still end the loop normally; only a
    // table still pending with the timer stopped is marked as timed out.
    for (;;) {
        if (!table.isPending()) {
            dprintfx(D_QUEUES, 0, "SA: Synchronize: all synchronize responses arrived\n");
            break;
        }
        dprintfx(D_QUEUES, 0, "SA: Synchronize: not all synchronize responses arrived\n");
        ScaleAcrossCycle::timedWait([&table] { table.wait(); });
        if (!p->synchronizationTimer().armed()) {
            dprintfx(D_QUEUES, 0, "SA: Synchronize: timeout waiting for synchronize responses\n");
            table.timeout();
            break;
        }
    }
    // Taken once the cycle's synchronization is over and left alone by a step's synchronization.
    // Start times travel as deltas to this value, so moving it between steps would shift what
    // earlier deltas mean.
    if (!step) ScaleAcrossCycle::cycleTime() = static_cast<int>(::time(nullptr));
    if (step && !riders.empty()) {
        // A cluster that did not answer the synchronization is not asked:
        // its order is not waited for (its down handling has started).
        auto asked = [&](QxMCluster* c) {
            return in_arrived(c) &&
                   std::any_of(targets.begin(), targets.end(), [c](const Ref<QxMCluster>& t) { return t.get() == c; });
        };
        // The silent clusters are gathered under the process's lock and marked under the step's,
        // one lock after the other. Without the TIMEOUT mark their riders would still count as
        // outstanding, and the pass would wait for them until its timer ran out.
        std::vector<Ref<QxMCluster>> silent;
        {
            ReadGuard g(p->scaleAcrossLock(), fn);
            for (StepCluster* c : table.clusters)
                if (c->state != RECEIVED && asked(c->cluster.get())) silent.emplace_back(c->cluster.get(), fn);
        }
        WriteGuard g(step->_scale_across_lock, fn);
        for (const Ref<QxMCluster>& c : silent) step->_scale_across_step_data->ordering.state(c.get(), TIMEOUT);
    }
    // Set after a time-out as well: the cycle goes on with the clusters that answered. The timer
    // is cancelled before its event is reset, because in the other order it could still post in
    // between and end the next wait at once.
    WriteGuard g(p->scaleAcrossLock(), fn);
    p->synchronized() = true;
    p->synchronizationTimer().cancel();
    dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", kCycleName);
    ScaleAcrossCycle::resetEvent(p->synchronizationEvent());
}

// Releases the locals that answered the last synchronization, all with the same order object, and
// waits for no reply. The flag and the step id are then cleared under one lock, so a reader that
// takes both under that lock cannot see a half-changed pair.
void ScaleAcrossMain::unsynchronizeWithLocalClusters() {
    static const char* const fn = "void Hard::unsynchronizeWithLocalClusters()";
    ProcessView* p = ProcessView::current();
    auto* order = new MetaOrderUnSynchronize;
    order->get_ref(fn);
    std::vector<Ref<QxMCluster>> answered;
    {
        ReadGuard g(p->scaleAcrossLock(), fn);
        for (StepCluster* c : p->cycleClusterStates().clusters)
            if (c->state == RECEIVED) answered.emplace_back(c->cluster.get(), fn);
    }
    for (size_t i = 0; i < answered.size(); ++i) {
        dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
                 answered[i]->name.c_str());
        auto* t = new MetaOutboundTransaction;
        t->messages.insert_last(order);
        t->setTarget(answered[i].get());
        (void)multicluster::queueToNegotiator(answered[i].get(), t);
    }
    order->rel_ref(fn);
    WriteGuard g(p->scaleAcrossLock(), fn);
    p->synchronized() = false;
    p->synchronizeStepId() = string("");
}

// A cluster counts as working for the step only if it is RECEIVED in both lists: the step's job
// arrived there and it answered the last synchronization. With arrivals A and B and answers from B
// and C, the result is B. The returned references keep the clusters valid after both locks are
// given back.
std::vector<Ref<QxMCluster>> ScaleAcrossMain::getScaleAcrossActiveSynchronizedClusters(cmStep* step) {
    static const char* const fn = "void cmStep::getScaleAcrossActiveSynchronizedClusters(std::vector<QxMCluster*>&)";
    std::vector<Ref<QxMCluster>> arrived, out;
    {
        ReadGuard g(step->_scale_across_lock, fn);
        for (StepCluster* c : step->_scale_across_step_data->arrival.clusters)
            if (c->state == RECEIVED) arrived.emplace_back(c->cluster.get(), fn);
    }
    ProcessView* p = ProcessView::current();
    ReadGuard pg(p->scaleAcrossLock(), fn);
    for (StepCluster* c : p->cycleClusterStates().clusters) {
        if (c->state != RECEIVED) continue;
        for (const Ref<QxMCluster>& a : arrived)
            if (a.get() == c->cluster.get()) out.emplace_back(a.get(), fn);
    }
    return out;
}

// Counted afresh from the plan on each call, so it follows top dogs added or removed during a
// pass. A coscheduled step is left out only when its coschedule_mark is set: of three top dogs,
// two of them coscheduled and one of those marked, two count. The local side holds its limit
// against the same count.
int ScaleAcrossMain::topDogCount(Hard& hard) {
    int n = 0;
    PlanAllocations& list = hard.plan().allocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* d = dynamic_cast<TopDog*>(list[i]);
        if (d && (!BackfillPlan::isCoscheduled(d->step) || !d->step->coschedule_mark)) ++n;
    }
    return n;
}

// Tries the step in two stages: a start now on the clusters that answer, then a reservation as a
// top dog if the limits allow one. The requests for both stages go out with the synchronization.
// Every path ends in the same clean-up of timer, event, `ordering` and collected offers, so a new
// exit must not go round it.
void ScaleAcrossMain::schedule_scale_across_step_main(cmStep* step) {
    static const char* const fn = "void Hard::schedule_scale_across_step_main(cmStep*)";
    dprintfx(0, D2_TRANSACTION, "schedule_scale_across_step_main: Entered\n");
    ScaleAcrossStepData* d = step->getScaleAcross();
    const char* id = step->id.c_str();
    if (step->top_dog_rec) {
        dprintfx(D_NEGOTIATE, 0,
                 "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing "
                 "resources.\n",
                 id);
        // Done before the resource check and the limit tests, as the step's old reservation would
        // otherwise stand against itself. With a limit of one and this step as the one top dog, it
        // could not become a top dog again.
        TopDog* found = nullptr;
        PlanAllocations& list = hard_.plan().allocations();
        for (int i = 0; i < list.size() && !found; ++i)
            if (auto* t = dynamic_cast<TopDog*>(list[i]); t && t->step == step) found = t;
        if (found)
            hard_.plan().removeTopDogConsumer(found);
        else
            dprintfx(D_ALWAYS, 0, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                     fn, id);
    } else {
        step->extra_wallclock = 0;
    }
    // INT_MAX means no bound found yet; the check gets both by reference and the trace below
    // reports what it left in them. A result of 0 means the step may be tried now.
    int max_nodes = INT_MAX, max_tasks = INT_MAX;
    const bool now_possible = hard_.globalResource_check(step, max_nodes, max_tasks) == 0;
    ClassRec* cls = step->class_rec;
    // A lambda, not a stored value, so each use sees the plan as it is then. A step without a
    // class is held only to the global limit.
    auto limits_reached = [&] {
        return topDogCount() >= hard_.max_top_dogs || (cls && cls->top_dogs >= cls->max_top_dogs);
    };
    std::vector<Ref<QxMCluster>> held;
    bool started = false;
    bool aid_sent = false;
    if (!now_possible) {
        dprintfx(D_QUEUES | D_NEGOTIATE, 0,
                 "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max possible "
                 "tasks = %d\n",
                 id, max_nodes, max_tasks);
    }
    // A step that cannot start now is still synchronized on when it may become a top dog. If
    // neither is possible, no order is sent, `held` stays empty and only the reasons are recorded.
    if (now_possible || !limits_reached()) {
        const int seconds = ScaleAcrossCycle::timeoutSeconds();
        d->timer.cancel();
        (void)d->timer.enable(int64_t{seconds} * 1000, &d->event);
        dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", id, seconds);
        // Answers of an earlier pass that came late offer nothing to this one.
        ScaleAcrossCycle::dropMessages(step);
        // The pass's first orders go in the batch of the step's
        // synchronization: the order for now, and the request for the
        // scheduling aid that a top-dog search begins with whenever the step
        // may become one (a local answers it after the order for now).
        {
            WriteGuard g(step->_scale_across_lock, fn);
            // Must come before the synchronization, which marks `ordering` for the clusters that
            // get riders. Cleared later, those marks would be lost and nobody would wait for the
            // answers.
            d->ordering.clear();
        }
        resources.releaseEntries();
        // Holds the order for now, the aid request, or both. With the limits reached only the
        // first goes; with the global check failed only the second. Each element carries a
        // reference of this method, given back once the synchronization has queued them.
        std::vector<MetaOrderForScheduling*> first;
        if (now_possible) {
            auto* order = new MetaOrderScheduleMaxSubStep;
            order->_proposed_start_time_deltas.insert(0);
            first.push_back(ScaleAcrossCycle::forStep(step, order));
        }
        aid_sent = !limits_reached();
        if (aid_sent) first.push_back(ScaleAcrossCycle::forStep(step, scheduling_aid_order(step)));
        synchronizeWithLocalClusters(step, first);
        for (MetaOrderForScheduling* o : first) o->rel_ref(fn);
        held = getScaleAcrossActiveSynchronizedClusters(step);
        dprintfx(D_NEGOTIATE, 0, "SA: Scheduling %s on following local clusters:\n", id);
        for (const Ref<QxMCluster>& c : held) dprintfx(D_NEGOTIATE, 0, "SA:     %s\n", c->name.c_str());
        if (held.empty()) {
            string text = string::format("No active clusters available for scale-across step %s\n", id);
            dprintfx(D_ALWAYS, 0, "SA: WARNING - %s", text.c_str());
            add_reason(text);
        } else if (now_possible) {
            // The last argument says the order for now is already out, so the call goes straight
            // to collecting.
            started = schedule_scale_across_now_main(step, borrowed(held), true);
        }
    }
    // The reasons against a start now are joined into the step's message and the collection is
    // emptied before the top-dog limits are looked at, so reasons added below do not mix with
    // these.
    if (!started) {
        add_reason("Not enough resources to start now.\n");
        const TextPieces text = SchedulingReasons::reasons.joined();
        SchedulingReasons::reasons.clear();
        hard_.setQueryMessage(step, text, false);
        bool top_dog = false;
        const int global = topDogCount();
        if (hard_.max_top_dogs <= global) {
            string why = string::format(
                "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", hard_.max_top_dogs);
            dprintfx(D_NEGOTIATE, 0, "SA: TD %s", why.c_str());
            add_reason(why);
        } else if (cls && cls->top_dogs >= cls->max_top_dogs) {
            string why = string::format(
                "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                cls->max_top_dogs, cls->className());
            dprintfx(D_NEGOTIATE, 0, "SA: TD %s", why.c_str());
            add_reason(why);
        } else if (!held.empty()) {
            // `aid_sent` tells the search that the request for the scheduling aid already went
            // with the synchronization. The aids that came in with the answers for now are waiting
            // in `resources`.
            top_dog = schedule_scale_across_top_dog_main(step, borrowed(held), aid_sent);
        }
        if (!top_dog) {
            dprintfx(D_NEGOTIATE, 0, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", id);
            // Zero means there is no earlier top-dog pass to measure from; the scheduling aid on a
            // local then falls back to the current time.
            d->previousCycleTime = 0;
        }
    }
    d->timer.cancel();
    dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", id);
    ScaleAcrossCycle::resetEvent(d->event);
    {
        WriteGuard g(step->_scale_across_lock, fn);
        d->ordering.clear();
    }
    resources.releaseEntries();
    dprintfx(D_QUEUES, 0, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    dprintfx(0, D2_TRANSACTION, "schedule_scale_across_step_main: Exiting(%d)\n", __LINE__);
}

// Collects what each cluster could run at once and looks for a combination that fits the whole
// step; true means the step was assigned and started. With `sent`, the marks in `ordering` and the
// entries belong to orders already under way and must be left alone. Without it, both are reset
// and the order is sent here.
bool ScaleAcrossMain::schedule_scale_across_now_main(cmStep* step, const std::vector<QxMCluster*>& clusters,
                                                     bool sent) {
    static const char* const fn = "bool Hard::schedule_scale_across_now_main(cmStep*, std::vector<QxMCluster*>&)";
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    if (!sent) {
        {
            WriteGuard g(step->_scale_across_lock, fn);
            d->ordering.clear();
        }
        resources.releaseEntries();
        auto* order = new MetaOrderScheduleMaxSubStep;
        order->_proposed_start_time_deltas.insert(0);
        ScaleAcrossCycle::sendToClusters(step, order, clusters);
    }
    ScaleAcrossCycle::collect(step, [&](MetaData* m) {
        dprintfx(D_QUEUES, 0, "SA: save %s for later processing\n", m->type_name());
        // Only the working clusters offer: one that missed the
        // synchronization may still answer the order that went with it.
        if (m->source() == nullptr || std::find(clusters.begin(), clusters.end(), m->source()) == clusters.end())
            return;
        // The scheduling aid that went with the order for now, kept for
        // the top-dog search.
        if (auto* aid = dynamic_cast<MetaResponseSchedulingAid*>(m)) {
            resources.entry(m->source()).setAid(aid);
            return;
        }
        auto* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
        if (r == nullptr) return;
        ClusterMetaResourceAllocations& e = resources.entry(m->source());
        for (auto* l = r->_max_sub_steps.list.first_link(); l; l = l->next) {
            if (!l->elem) continue;
            // The name comes from the sender of the message. The assignment later finds the
            // cluster by it, so it must be set before the offer is saved. An answer with an empty
            // list offers nothing and adds no allocation.
            l->elem->cluster_name = m->source()->name;
            e.saveReceived(l->elem);
        }
    });
    ContextList<MetaResourceAllocation> offers, solution;
    make_counting(offers);
    make_counting(solution);
    // Only offers with delta 0 take part, as this stage is about a start at once. With no such
    // offer the scheduler is not called at all.
    for (auto& e : resources.clusterAllocations)
        for (MetaResourceAllocation* a : e->receivedAllocations)
            if (a->_start_time_delta == 0) offers.insert_last(a);
    const bool found = offers.count() > 0 && MetaScheduler::schedule_step(step, offers, solution);
    offers.clearList();
    if (!found) {
        solution.clearList();
        dprintfx(D_NEGOTIATE, 0, "SA: NO SOLUTION IN V0 :-(\n");
        return false;
    }
    dprintfx(D_NEGOTIATE, 0, "SA: Solution found for step %s\n", step->id.c_str());
    assign_and_start_step_main(step, solution, 0);
    solution.clearList();
    return true;
}

// Turns a solution into one transaction per cluster. With delta 0 the step is dispatched and each
// chosen cluster gets its assignment and the start order; with a later delta only the assignments
// go out, as a reservation.
void ScaleAcrossMain::assign_and_start_step_main(cmStep* step, ContextList<MetaResourceAllocation>& solution,
                                                 int delta) {
    static const char* const fn =
        "static void MetaScheduler::assign_and_start_step_main(cmStep*, ContextList<MetaResourceAllocation>&, int)";
    ScaleAcrossStepData* d = step->getScaleAcross();
    // Comes first because the start order built next copies the step's dispatch_time.
    if (delta == 0) step->dispatched(spaceTime(virtual_spaces(), 0));
    auto* start = new MetaOrderStartStep;
    start->_dispatch_time = step->dispatch_time;
    auto* start_wrap = new MetaOrderForScheduling;
    start_wrap->_step_id = step->id;
    start_wrap->_meta_data.set(start);
    start_wrap->get_ref(fn);
    int total_nodes = 0, total_tasks = 0;
    // Queued after the lock is given back: queueing looks the machine up
    // under "MachineSync", which ranks before the scale-across lock.
    std::vector<std::pair<Ref<QxMCluster>, MetaOutboundTransaction*>> out;
    {
        WriteGuard g(step->_scale_across_lock, "_scale_across_lock");
        // A start again (after a rejection) runs on this division alone.
        if (delta == 0) d->runClusters.clear();
        // Resets every cluster so that, after the loop below, RECEIVED marks just those the step
        // runs on. If A, B and C had the job and the solution uses A and C, then B stays NOT_SENT
        // and runClusters holds A and C.
        if (delta == 0)
            for (StepCluster* c : d->arrival.clusters) {
                dprintfx(D_QUEUES, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", step->id.c_str(),
                         c->cluster->name.c_str(), stateName(c->state), "NOT_SENT");
                c->state = NOT_SENT;
            }
        for (auto* l = solution.list.first_link(); l; l = l->next) {
            MetaResourceAllocation* r = l->elem;
            if (r == nullptr) continue;
            StepCluster* entry = nullptr;
            for (StepCluster* c : d->arrival.clusters)
                if (c->cluster && c->cluster->name == r->cluster_name) entry = c;
            // An allocation whose cluster is not among the step's clusters is skipped: it gets no
            // order and does not enter the totals.
            if (entry == nullptr) {
                dprintfx(D_ALWAYS, 0,
                         "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
                         r->cluster_name.c_str());
                continue;
            }
            const int nodes = r->getNodeCount();
            const int tasks = r->computeTotalTasks();
            total_nodes += nodes;
            total_tasks += tasks;
            // Only the start is overwritten; the index delta keeps the start the local proposed.
            // The local finds its stored placement by the index and books it at the start: an
            // offer made for 600 and assigned at 300 is looked up under 600 and reserved for 300.
            r->_start_time_delta = delta;
            auto* assign = new MetaOrderAssignResources;
            assign->_step_id = string("");
            assign->setAllocation(r);
            auto* wrap = new MetaOrderForScheduling;
            wrap->_step_id = step->id;
            wrap->_meta_data.set(assign);
            auto* t = new MetaOutboundTransaction;
            t->retryCount = 0;
            t->maxRetries = 3;
            t->messages.insert_last(wrap);
            // The start order follows the assignment in the same transaction, so the local has
            // booked its share before it registers the step as starting.
            if (delta == 0) {
                d->runClusters.push_back(r->cluster_name);
                dprintfx(D_QUEUES, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", step->id.c_str(),
                         entry->cluster->name.c_str(), stateName(entry->state), "RECEIVED");
                entry->state = RECEIVED;
                t->messages.insert_last(start_wrap);
            }
            t->setTarget(entry->cluster.get());
            out.emplace_back(Ref<QxMCluster>(entry->cluster.get(), fn), t);
            dprintfx(D_QUEUES, 0,
                     "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, tasks/nodes "
                     "[%d/%d], start_time_delta %d\n",
                     r->cluster_name.c_str(), tasks, nodes, delta);
            string text, indent("\t>>");
            dprintfx(D_NEGOTIATE | D_QUEUES, 0, "%s:\nResource Allocation is\n%s\n", fn,
                     r->format(text, indent).c_str());
        }
    }
    for (auto& [cluster, t] : out) (void)multicluster::queueToNegotiator(cluster.get(), t);
    out.clear();
    // For a reservation the start order went into no transaction, and this reference is the last
    // one on it.
    start_wrap->rel_ref(fn);
    d->sync_nodes = total_nodes;
    d->sync_tasks = total_tasks;
    // A reservation ends here: the step is not starting, so it gets no main node and is not handed
    // on as a starting step.
    if (delta > 0) return;
    assign_step_main_node(step);
    PreemptCollection::instance().addStartingCMStep(step);
}

// On the main cluster the step is booked on a single machine, the central manager's host, whatever
// its division among the locals. If that machine cannot be found, this is logged and the step
// stays without a main node; the caller is not told.
void ScaleAcrossMain::assign_step_main_node(cmStep* step) {
    static const char* const fn = "void MetaScheduler::assign_step_main_node(cmStep*)";
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    Ref<cmMachine> m = own ? cmMachine::hold(own->cm_host, fn) : Ref<cmMachine>();
    if (!m) {
        dprintfx(D_ALWAYS, 0, "SA: %s: the central manager's machine %s is not known; step %s has no main node\n", fn,
                 own ? own->cm_host.c_str() : "", step->id.c_str());
        return;
    }
    auto* a = new Machine_Allocation;
    a->machine = m.get();
    // At least one slot, because run_list[0] is filled next even for a step that reports no nodes.
    Ref<Accumulator> acc(new Accumulator(std::max(placement::node_count(step), 1)), fn);
    acc->run_list[0].insert_first(Ref<Machine_Allocation>(a, fn));
    hard_.plan().virtual_assign_single_step(step, acc.get());
    step->refreshMachineList(Status::forStepState(step->state));
}

// Puts the main node back on a step that already has its nodes, by adding a machine usage without
// a new booking in the plan. The caller must hold the step's lock for writing. Without a first
// node or a known machine nothing is added, but the machine list is still refreshed.
void ScaleAcrossMain::reassign_step_main_node(cmStep* step) {
    static const char* const fn = "void MetaScheduler::reassign_step_main_node(cmStep*)";
    QX_REQUIRE_WRITE(step->stepLock(), fn);
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    Ref<cmMachine> m = own ? cmMachine::hold(own->cm_host, fn) : Ref<cmMachine>();
    if (Node* first = step->nodes.at(0); first != nullptr && m) {
        // The schedd may give the step back with its main node still listed:
        // the machine is not counted twice.
        bool listed = false;
        // The null cursor makes next() begin at the first usage; the loop stops at the first match
        // by name.
        UiLink<NodeMachineUsage>* c = nullptr;
        for (NodeMachineUsage* u = first->machines.next(c); u != nullptr && !listed; u = first->machines.next(c))
            listed = u->machine_name == m->name();
        if (!listed) first->machines.append(new NodeMachineUsage(m->name(), 1));
    }
    step->refreshMachineList(Status::forStepState(step->state));
}
