// The scale-across work of a dispatch cycle: its start and end on either side, the entry of a step, the exchanges both sides share.
#include "cm/multicluster/ScaleAcrossCycle.h"

#include <climits>
#include <ctime>
#include <utility>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/ContactTransactions.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaTransactions.h"
#include "cm/multicluster/ScaleAcrossLocal.h"
#include "cm/multicluster/ScaleAcrossMain.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/steps/cmStep.h"
#include "daemon/QueueTurns.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"
#include "thread/Timer.h"

// Runs the scale-across part of a dispatch cycle and picks the main or the local side by the
// cluster's role. cycleStart sets the cycle's time and synchronizes the clusters,
// schedule_scale_across_step decides single steps, and cycleEnd ends the synchronization and
// empties the map of idle steps. Orders go out wrapped for a step, in one transaction per cluster;
// answers go to the main cluster singly or in a batch held per thread. Waits are bounded by the
// step's timer.
int ScaleAcrossCycle::role() { return multicluster::role(); }

int ScaleAcrossCycle::timeoutSeconds() {
    QxCluster* c = QxCluster::thisCluster();
    return c && c->scale_across_timeout > 0 ? c->scale_across_timeout : 300;
}

int& ScaleAcrossCycle::cycleTime() {
    static int t = 0;
    return t;
}

std::map<string, Ref<cmStep>>& ScaleAcrossCycle::idleScaleAcrossSteps() {
    static std::map<string, Ref<cmStep>> steps;
    return steps;
}

double& ScaleAcrossCycle::waitedSeconds() {
    static double seconds = 0;
    return seconds;
}

void ScaleAcrossCycle::cycleStart(Hard& hard) {
    const int r = role();
    if (r == 0) return;
    // Reset before either side is set up, because the first synchronization may already add
    // waiting time.
    waitedSeconds() = 0;
    cycleTime() = static_cast<int>(spaceTime(virtual_spaces(), 0));
    if (r == 1) {
        ScaleAcrossMain main(hard);
        main.initializeScaleAcrossStepsMain();
        main.synchronizeWithLocalClusters(nullptr);
    } else {
        ScaleAcrossLocal local(hard);
        local.initializeScaleAcrossIdleStepHash();
        local.respondToMainWithSynchronization();
    }
}

// `decide` is used on a local cluster alone, for the steps that come up while it drains the
// synchronization.
void ScaleAcrossCycle::cycleEnd(Hard& hard, const std::function<void(cmStep*)>& decide) {
    const int r = role();
    if (r == 1) {
        ScaleAcrossMain(hard).unsynchronizeWithLocalClusters();
        dprintfx(D_NEGOTIATE, 0, "SA: the dispatch cycle waited %.6f seconds on the local clusters\n", waitedSeconds());
    }
    if (r == 2) {
        ScaleAcrossLocal(hard).drainSynchronization(decide);
        ScaleAcrossLocal::dropEndedPlacements();
    }
    // Gives back the references that kept the cycle's steps alive, once both sides' closing work
    // is done.
    if (r != 0) idleScaleAcrossSteps().clear();
}

void ScaleAcrossCycle::schedule_scale_across_step(Hard& hard, cmStep* step) {
    const int r = role();
    // The local clusters place only node shares; such a step could only
    // end in an empty placement.
    if (step->host_list.size() > 0 || step->task_geometry_indicator > 0) {
        string text = string::format(
            "Scale-across step %s cannot be scheduled: a host list or a task geometry cannot be divided over "
            "clusters.\n",
            step->id.c_str());
        dprintfx(D_NEGOTIATE, 0, "SA: %s", text.c_str());
        // The main cluster alone stores the text for queries; elsewhere the log line is the only
        // trace.
        if (r == 1) hard.setQueryMessage(step, text, true);
        return;
    }
    if (r == 1) {
        dprintfx(D_NEGOTIATE, 0, "SA: This cluster is the MAIN cluster.\n");
        ScaleAcrossMain(hard).schedule_scale_across_step_main(step);
    } else if (r == 2) {
        dprintfx(D_NEGOTIATE, 0, "SA: This cluster is a LOCAL cluster.\n");
        ScaleAcrossLocal(hard).schedule_scale_across_step_local(step);
    } else {
        dprintfx(D_ALWAYS, 0, "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 step->id.c_str());
    }
}

// Posting first lets go any thread still waiting on the event. The test and the post share one
// hold of the event's lock, so no other post can come between them.
void ScaleAcrossCycle::resetEvent(Event& event) {
    {
        WriteGuard g(event.lock(), "ScaleAcrossCycle::resetEvent");
        if (!event.is_posted()) event.do_post(0);
    }
    event.reset();
}

// The reference taken here belongs to the caller, who has to give it back after handing the
// wrapper on.
MetaOrderForScheduling* ScaleAcrossCycle::forStep(cmStep* step, MetaOrder* order) {
    auto* wrap = new MetaOrderForScheduling;
    wrap->_step_id = step->id;
    wrap->_meta_data.set(order);
    wrap->get_ref("ScaleAcrossCycle::forStep");
    return wrap;
}

void ScaleAcrossCycle::dropMessages(cmStep* step) {
    while (MetaData* m = pop(step)) releaseMessage(m);
}

void ScaleAcrossCycle::sendToClusters(cmStep* step, MetaOrder* order, const std::vector<QxMCluster*>& clusters) {
    static const char* const fn = "ScaleAcrossCycle::sendToClusters";
    MetaOrderForScheduling* wrap = forStep(step, order);
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    // Every cluster gets the order before any answer is read.
    QueueTurns::AskAfter together;
    for (QxMCluster* c : clusters) {
        {
            // Marked before the transaction is queued: an answer could otherwise arrive first and
            // be overwritten by SENT, leaving the step to wait for its time-out.
            WriteGuard g(step->_scale_across_lock, fn);
            d->ordering.state(c, ScaleAcross::SENT);
        }
        auto* t = new MetaOutboundTransaction;
        t->messages.insert_last(wrap);
        t->setTarget(c);
        (void)multicluster::queueToNegotiator(c, t);
    }
    // Each transaction holds its own reference by now. With three clusters the count goes from 4
    // to 3 here, and the last transaction to end frees the order.
    wrap->rel_ref(fn);
}

namespace {
// A thread's batch of answers: whether one is held, and what it holds so
// far. Per thread, so an answer another thread sends never joins the
// dispatch thread's batch.
struct Held {
    // A count, not a flag, so that guards can nest.
    int depth = 0;
    MetaOutboundTransaction* batch = nullptr;
};
Held& held() {
    thread_local Held h;
    return h;
}
}  // namespace

// The new wrapper gets no reference of its own here, unlike in forStep: the one its transaction
// takes is the only one, so it goes away with the transaction.
void ScaleAcrossCycle::sendToMain(cmStep* step, MetaResponse* response) {
    MetaData* out = response;
    if (step != nullptr) {
        auto* wrap = new MetaResponseForScheduling;
        wrap->_step_id = step->id;
        wrap->_meta_data.set(response);
        out = wrap;
    }
    Held& h = held();
    MetaOutboundTransaction* t = h.depth > 0 ? h.batch : nullptr;
    if (t == nullptr) {
        t = new MetaOutboundTransaction;
        t->retryCount = 0;
        t->maxRetries = 3;
        // A refusal by the main cluster ends the exchange as sent; only a failed send or read is
        // repeated.
        t->failOnRefusal = 0;
    }
    t->messages.insert_last(out);
    if (h.depth > 0)
        h.batch = t;
    else
        (void)t->queueMainCM();
}

void ScaleAcrossCycle::sendHeld() {
    Held& h = held();
    // The slot is emptied before queueing, because queueMainCM may delete the transaction. The
    // next answer starts a new batch.
    if (MetaOutboundTransaction* t = std::exchange(h.batch, nullptr)) (void)t->queueMainCM();
}

ScaleAcrossCycle::HeldAnswers::HeldAnswers() { ++held().depth; }

// Sends while still counted as held. An inner guard's end also sends what the outer one gathered;
// the depth then falls from 2 to 1 and holding goes on.
ScaleAcrossCycle::HeldAnswers::~HeldAnswers() {
    sendHeld();
    --held().depth;
}

// Null means an empty queue or a step without scale-across data. A message returned must go to
// releaseMessage.
MetaData* ScaleAcrossCycle::pop(cmStep* step) {
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    return d ? d->popMetaData(d->ordering) : nullptr;
}

// True means that time is left, not that an answer came: a null post wakes the wait too. Callers
// have to look at the queue and the table again.
bool ScaleAcrossCycle::waitForAnswer(cmStep* step) {
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    // The pass's one timer posts once: ran out in an earlier wait of the
    // pass, it would never end this one.
    if (d->timer.armed()) timedWait([d] { d->ordering.wait(); });
    if (d->timer.armed()) return true;
    dprintfx(D_QUEUES, 0, "SA: timeout waiting on %s\n", step->id.c_str());
    d->ordering.timeout();
    return false;
}

void ScaleAcrossCycle::releaseMessage(MetaData* m) {
    if (m) m->rel_ref("ScaleAcrossCycle::releaseMessage");
}
