// Per-cluster states of a scale-across step or of the dispatch cycle, with the post, wait and time-out protocol.
#pragma once

#include <vector>

#include "stream/Ref.h"
#include "util/String.h"

class Event;
class QxMCluster;
class Semaphore;
class Timer;

namespace ScaleAcross {
enum ArrivalState : int { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
// "NOT_SENT" ... "TIMEOUT"; any other value "NOT_FOUND".
const char* stateName(int s);
}  // namespace ScaleAcross

// One cluster's entry; holds a reference on its cluster record.
class StepCluster {
public:
    StepCluster(QxMCluster* c, ScaleAcross::ArrivalState s);
    virtual ~StepCluster();
    StepCluster(const StepCluster&) = delete;
    StepCluster& operator=(const StepCluster&) = delete;

    Ref<QxMCluster> cluster;
    ScaleAcross::ArrivalState state;
};

// A state table. The lock, event and timer are its owner's: a step's
// scale-across lock, event and timer, or the process's. `lock` guards
// `clusters`: writers hold it for write, readers for read; the entries are
// in the order the clusters were first entered, one per cluster.
class ScaleAcrossClusterStates {
public:
    ScaleAcrossClusterStates(Semaphore& lock, Event& event, Timer& timer, const char* name)
        : lock(lock), event(event), timer(timer), name(name) {}
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    // Caller holds `lock` for write. Sets the cluster's state, making an
    // entry (with a reference) when it has none.
    void state(QxMCluster* cluster, ScaleAcross::ArrivalState s);
    // Caller holds `lock` for write. An answer from `cluster` (none: a plain
    // wake-up): SENT or TIMEOUT become RECEIVED; the event is posted.
    void post(QxMCluster* cluster);
    // Caller holds `lock` for write. SENT goes back to NOT_SENT; posts.
    void postRetry(QxMCluster* cluster);
    // Caller holds `lock` for write. SENT becomes TIMEOUT; posts.
    void postFailure(QxMCluster* cluster);
    // Caller holds no lock of the table. Blocks until the event is posted,
    // then resets it; says nothing of why it woke.
    void wait();
    // Takes `lock` for write: every SENT becomes TIMEOUT and its cluster is
    // handed to the cluster-down handling.
    void timeout();
    // Takes `lock` for read: any cluster in SENT.
    bool isPending();
    // Caller holds `lock`. The cluster's state, NOT_FOUND without an entry.
    ScaleAcross::ArrivalState stateOf(QxMCluster* cluster) const;
    // Caller holds `lock` for write. Drops every entry.
    void clear();

    Semaphore& lock;
    Event& event;
    Timer& timer;
    std::vector<StepCluster*> clusters;   // owned
    string name;

private:
    StepCluster* find(QxMCluster* cluster) const;
    void trace(QxMCluster* cluster, int from, int to) const;
    void postEvent();
};
