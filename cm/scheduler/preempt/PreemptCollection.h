// The waiting starts of the backfill scheduler and the preemptions they wait for: containers, links, events and sweeps.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "stream/Ref.h"
#include "stream/Vector.h"
#include "util/String.h"

class JobStartPreemptCollection;
class cmStep;
class StartingCMStepContainer;

// A step whose preemption is awaited. Holds a reference on its step.
// Links both ways: a start S depends directly on P exactly when P's
// directPreemptor is S, indirectly when S is among P's indirectPreemptors.
class PreemptPendingCMStepContainer {
public:
    explicit PreemptPendingCMStepContainer(cmStep* s);
    ~PreemptPendingCMStepContainer();
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    // SUSPEND when the rule's method is suspend (0), else TERMINATE.
    int getPreemptMethod() const;
    // Reported preempted or ended, or in a state that holds nothing.
    bool isPreempted() const;
    // Running or Pending: a preemption can be issued now.
    bool isPreemptable() const;
    void removeDirectDependency() { directPreemptor = nullptr; }
    void removeIndirectDependency(StartingCMStepContainer* s);
    // Unlinks every indirect preemptor from this container.
    void removeIndirectPreemptorDependencies();
    void print() const;

    cmStep* const step;   // held by held_
    StartingCMStepContainer* directPreemptor = nullptr;
    std::list<StartingCMStepContainer*> indirectPreemptors;
    bool preemptDone = false;
    int preemptMethod = 0;   // the rule's method code: 0 suspend, 1..4 the terminations
    bool onToBePreemptedList = false;

private:
    Ref<cmStep> held_;
};

// A start that waits for preemptions. Holds a reference on its step; does
// not own the pending containers it points to.
class StartingCMStepContainer {
public:
    StartingCMStepContainer(cmStep* s, long now);
    ~StartingCMStepContainer();
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    bool isIndependent() const;
    bool isIndependentDirectly() const;
    bool isIndependentIndirectly() const;
    void removeIndirectDependency(PreemptPendingCMStepContainer* p);
    void buildPreemptWaitList(Vector<string>* list) const;
    void print() const;

    cmStep* const step;   // held by held_
    std::list<PreemptPendingCMStepContainer*> directDependencies;
    std::list<PreemptPendingCMStepContainer*> indirectDependencies;
    int preemptMethod;   // SUSPEND for a preempted step being resumed, else TERMINATE
    long createTime;

private:
    Ref<cmStep> held_;
};

// The preemption side of the one JobStartPreemptCollection. Every member
// is guarded by that collection's lock: changes need it for write, the
// wait-list build for read; the caller holds it (the sweeps take it).
// Keeps the collection's starting_steps and pending_preemptions lists,
// which other readers use, equal to its own contents.
class PreemptCollection {
public:
    static PreemptCollection& instance();

    // How a start goes out (the backfill cycle's start; a preempted step's
    // start is its resume; the suspend and resume default to the steps'
    // own orders), how
    // a preemption order is sent, and the clock; the cycle and the
    // preemption mechanism install them, tests replace them. `starter`
    // returns false when the start was refused.
    struct Hooks {
        std::function<bool(cmStep*)> starter;
        // Sends the resume of a preempted step; false when refused.
        std::function<bool(cmStep*)> resume;
        // Sends the suspend of a Running or Pending step.
        std::function<void(cmStep*)> suspend;
        std::function<long()> now;
    };
    Hooks& hooks() { return hooks_; }

    // Longest wait of a start for its preemptions, in seconds.
    static constexpr long kMaxStartWait = 1800;

    StartingCMStepContainer* findStartingStep(cmStep* s) const;
    PreemptPendingCMStepContainer* findPreemptPendingStep(cmStep* s) const;
    PreemptPendingCMStepContainer* getPreemptPendingCMStepContainer(cmStep* s);
    bool onToBePreemptedList(cmStep* s) const;
    void addToBePreemptedStep(PreemptPendingCMStepContainer* p);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* p);
    void removeStartingCMStep(StartingCMStepContainer* s);
    int buildPreemptWaitList(cmStep* step);

    // A start decided by the scheduler. Goes out at once when it waits
    // for nothing; otherwise it is parked, its preemptions issued and its
    // extra needs booked. Caller holds "Update Queues", the collection
    // for write and the step's write lock.
    void addStartingCMStep(cmStep* step, std::vector<cmStep*>& toPreempt, std::vector<cmStep*>& alsoAwaited);
    void addStartingCMStep(cmStep* step);
    // The same with the follow steps: preempted steps that stay preempted
    // for this start, which takes over their adapter windows.
    void addStartingCMStep(cmStep* step, std::vector<cmStep*>& toPreempt, std::vector<cmStep*>& alsoAwaited,
                           std::vector<cmStep*>& followSteps);

    // Issues the preemption of the container's step, or parks it on the
    // to-be-preempted list while the step is still starting. `except` is
    // a step whose write lock the caller holds.
    void preempt(PreemptPendingCMStepContainer* p, const char* originator, cmStep* except);

    // Reports. Caller holds "Update Queues" and the collection for write;
    // `held` is the reported step when the caller holds its write lock.
    void startSuccessEventHandler(cmStep* step, cmStep* held);
    void preemptSuccessEventHandler(cmStep* step, cmStep* held);
    // The start the ended step was a direct preemptee of when it needs
    // more handling, else null; hand it to postTerminateSuccessEventHandler.
    StartingCMStepContainer* terminateSuccessEventHandler(cmStep* step, cmStep* held);
    void postTerminateSuccessEventHandler(cmStep* step, StartingCMStepContainer* s, cmStep* held);
    // The preemption search withdraws a start.
    void preemptStartingCMStep(StartingCMStepContainer* s, cmStep* held);

    // Sweeps; each takes the collection for write. Caller holds "Update Queues".
    void removePreemptSuccessCMSteps();
    void startStartableCMSteps();
    void removeStuckStartingCMSteps();

    void print() const;
    const std::list<StartingCMStepContainer*>& startingSteps() const { return startingList_; }
    int startingCount() const { return static_cast<int>(startingList_.size()); }
    int pendingCount() const { return static_cast<int>(preemptPendingSet_.size()); }
    // Drops every container (a test's end).
    void clear();

private:
    PreemptCollection();
    long now() const;
    void sync();
    StartingCMStepContainer* insertStartingCMStepContainer(cmStep* step);
    void removePreemptSuccessDirectDependencies(StartingCMStepContainer* s);
    void removeAllDependencies(StartingCMStepContainer* s);
    void destroyPending(PreemptPendingCMStepContainer* p);
    void pullOutStartableCMStep(StartingCMStepContainer* s);
    void dispatchStartableCMStep(StartingCMStepContainer* s, cmStep* held);
    void startStartableCMStep(StartingCMStepContainer* s, cmStep* held);
    // The reported step is itself a waiting start: dropped, bookings undone.
    void dropReportedStart(StartingCMStepContainer* s);
    void releaseIndirect(PreemptPendingCMStepContainer* p, cmStep* held);
    // A reported victim's end: its pending entry is done and off the lists
    // (a waiting start of the step dropped instead). Its direct preemptor;
    // null when there is none to go on with.
    StartingCMStepContainer* finishVictim(cmStep* step, cmStep* held);

    Hooks hooks_;
    std::list<StartingCMStepContainer*> startingList_;                        // owned, oldest first
    std::map<std::string, PreemptPendingCMStepContainer*> preemptPendingSet_;   // owned, by step id
    std::vector<PreemptPendingCMStepContainer*> toBePreemptedList_;
};

// The handlers the reports call under the backfill scheduler, installed
// in the protocol's and the machines' tables.
void installPreemptCollectionEvents();
