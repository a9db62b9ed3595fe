// The per-cluster state tables of scale-across steps and of the dispatch cycle.
#include "cm/steps/ScaleAcrossClusterStates.h"

#include "cm/base/Services.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"
#include "thread/Timer.h"

using namespace ScaleAcross;

// Keeps a table of clusters with one arrival state each, and moves the entries between NOT_SENT,
// SENT, RECEIVED and TIMEOUT. state() enters a cluster or sets its state; post(), postRetry() and
// postFailure() record how a sent request ended and post the event that wait() blocks on.
// timeout() expires the entries still SENT, and isPending() tells whether one is left. The first
// group needs the caller to hold `lock` for write, while timeout() and isPending() take it
// themselves and must be called without it.
const char* ScaleAcross::stateName(int s) {
    switch (s) {
    case NOT_SENT: return "NOT_SENT";
    case SENT: return "SENT";
    case RECEIVED: return "RECEIVED";
    case TIMEOUT: return "TIMEOUT";
    default: return "NOT_FOUND";
    }
}

StepCluster::StepCluster(QxMCluster* c, ArrivalState s)
    : cluster(c, "StepCluster::StepCluster", "virtual StepCluster::~StepCluster()"), state(s) {}

StepCluster::~StepCluster() { cluster.reset(); }

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() {
    for (StepCluster* c : clusters) delete c;
    clusters.clear();
}

// Linear search by the address of the cluster record, not by its name. It takes no lock, so the
// caller must hold `lock` for as long as it uses the returned entry.
StepCluster* ScaleAcrossClusterStates::find(QxMCluster* cluster) const {
    for (StepCluster* c : clusters)
        if (c->cluster.get() == cluster) return c;
    return nullptr;
}

ArrivalState ScaleAcrossClusterStates::stateOf(QxMCluster* cluster) const {
    StepCluster* c = find(cluster);
    return c ? c->state : NOT_FOUND;
}

void ScaleAcrossClusterStates::trace(QxMCluster* cluster, int from, int to) const {
    dprintfx(D_QUEUES, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name.c_str(),
             cluster ? cluster->name.c_str() : "", stateName(from), stateName(to));
}

void ScaleAcrossClusterStates::state(QxMCluster* cluster, ArrivalState s) {
    QX_REQUIRE_WRITE(lock, "void ScaleAcrossClusterStates::state(QxMCluster*, ScaleAcross::ArrivalState)");
    // Stands for "no entry yet", so that a first insertion is traced as NOT_FOUND->SENT, for
    // example.
    int old = NOT_FOUND;
    if (StepCluster* c = find(cluster)) {
        old = c->state;
        c->state = s;
    } else {
        clusters.push_back(new StepCluster(cluster, s));
    }
    // Setting NOT_SENT again on an entry that has it is not traced. A new entry set to NOT_SENT
    // still is, because its old state is NOT_FOUND.
    if (!(old == NOT_SENT && s == NOT_SENT)) trace(cluster, old, s);
}

void ScaleAcrossClusterStates::clear() {
    QX_REQUIRE_WRITE(lock, "void ScaleAcrossClusterStates::clear()");
    for (StepCluster* c : clusters) delete c;
    clusters.clear();
}

void ScaleAcrossClusterStates::postEvent() {
    // Takes the event's own lock, while the callers already hold the table's `lock`. The order is
    // therefore table first, event second. The check under that lock keeps an event that is
    // already posted from being posted twice.
    WriteGuard g(event.lock(), "ScaleAcrossClusterStates::post");
    if (!event.is_posted()) event.do_post(0);
}

void ScaleAcrossClusterStates::post(QxMCluster* cluster) {
    QX_REQUIRE_WRITE(lock, "void ScaleAcrossClusterStates::post(QxMCluster*)");
    if (cluster == nullptr) {
        // A null cluster changes no entry and just wakes the waiter. TIMEOUT is accepted beside
        // SENT, so an answer that comes late still ends as RECEIVED.
        dprintfx(D_QUEUES, 0, "SA: post(), wake up %s\n", name.c_str());
    } else if (StepCluster* c = find(cluster); c && (c->state == SENT || c->state == TIMEOUT)) {
        // Saved before the overwrite, because both the trace and the choice of message below need
        // the former state.
        const int old = c->state;
        c->state = RECEIVED;
        trace(cluster, old, RECEIVED);
        dprintfx(D_QUEUES, 0, old == TIMEOUT ? "SA: post(), wake up %s after timeout\n" : "SA: post(), wake up %s\n",
                 name.c_str());
    } else {
        dprintfx(D_QUEUES, 0, "SA: post(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
                 name.c_str(), stateName(c ? c->state : NOT_FOUND));
    }
    // Reached from all three branches: an unexpected state is logged but the waiter is woken all
    // the same.
    postEvent();
}

void ScaleAcrossClusterStates::postRetry(QxMCluster* cluster) {
    QX_REQUIRE_WRITE(lock, "void ScaleAcrossClusterStates::postRetry(QxMCluster*)");
    StepCluster* c = cluster ? find(cluster) : nullptr;
    if (cluster == nullptr) {
        // SENT alone goes back to NOT_SENT. An entry already in TIMEOUT or RECEIVED keeps its
        // state, and the waiter is woken in either case.
        dprintfx(D_QUEUES, 0, "SA: postRetry(), wake up %s\n", name.c_str());
    } else if (c && c->state == SENT) {
        c->state = NOT_SENT;
        trace(cluster, SENT, NOT_SENT);
        dprintfx(D_QUEUES, 0, "SA: postRetry(), wake up %s\n", name.c_str());
    } else {
        dprintfx(D_QUEUES, 0, "SA: postRetry(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
                 name.c_str(), stateName(c ? c->state : NOT_FOUND));
    }
    postEvent();
}

void ScaleAcrossClusterStates::postFailure(QxMCluster* cluster) {
    QX_REQUIRE_WRITE(lock, "void ScaleAcrossClusterStates::postFailure(QxMCluster*)");
    StepCluster* c = cluster ? find(cluster) : nullptr;
    if (cluster == nullptr) {
        // Same shape as postRetry(), but a SENT entry ends as TIMEOUT, the state that timeout()
        // also gives. A later post() can still turn it into RECEIVED.
        dprintfx(D_QUEUES, 0, "SA: postFailure(), wake up %s\n", name.c_str());
    } else if (c && c->state == SENT) {
        c->state = TIMEOUT;
        trace(cluster, SENT, TIMEOUT);
        dprintfx(D_QUEUES, 0, "SA: postFailure(), wake up %s\n", name.c_str());
    } else {
        dprintfx(D_QUEUES, 0,
                 "SA: postFailure(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
                 name.c_str(), stateName(c ? c->state : NOT_FOUND));
    }
    postEvent();
}

void ScaleAcrossClusterStates::wait() {
    dprintfx(D_QUEUES, 0, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n", name.c_str(),
             timer.get_remaining_time());
    (void)event.wait();
    {
        WriteGuard g(event.lock(), "void ScaleAcrossClusterStates::wait()");
        // Posting once releases any other waiter before the mark is cleared.
        if (!event.is_posted()) event.do_post(0);
    }
    // Clears the mark so that the next wait() blocks again. As the wake-up carries no cause, a
    // caller learns the outcome from the table's states.
    event.reset();
    dprintfx(D_QUEUES, 0, "SA: wait(), woke up %s\n", name.c_str());
}

void ScaleAcrossClusterStates::timeout() {
    WriteGuard g(lock, "void ScaleAcrossClusterStates::timeout()");
    for (StepCluster* c : clusters) {
        // Entries that were never sent, were answered or have already expired are passed over, so
        // a second call does not report the same cluster down again.
        if (c->state != SENT) continue;
        c->state = TIMEOUT;
        trace(c->cluster.get(), SENT, TIMEOUT);
        // Runs with `lock` still held for write and in the middle of the loop over `clusters`, so
        // this call must neither take that lock nor change the table.
        Services::current().multicluster->cluster_down(c->cluster.get());
    }
}

bool ScaleAcrossClusterStates::isPending() {
    ReadGuard g(lock, "bool ScaleAcrossClusterStates::isPending()");
    for (StepCluster* c : clusters)
        if (c->state == SENT) return true;
    return false;
}
