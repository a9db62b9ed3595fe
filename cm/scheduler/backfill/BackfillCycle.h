// BackfillCycle: one backfill dispatching cycle: the queues in order, the decision per step, starts and the end-of-cycle work.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/scheduler/backfill/SchedulerPlacement.h"
#include "config/ConfigSeen.h"
#include "util/BTreeManager.h"
#include "util/TextPieces.h"

class Accumulator;
class ClassRec;
class Hard;
class QxClusterConfig;
class cmMachine;
class cmReservation;
class ProcessView;
class cmStep;

// Owned by the backfill scheduler; runs on the dispatch thread only. Lock
// order of a cycle: "serverpath" (write), "Update Queues", then per step the
// start collection (write: a decision may add a start) and the step's lock.
class BackfillCycle {
public:
    BackfillCycle(ProcessView& process, Hard& hard);
    ~BackfillCycle();
    BackfillCycle(const BackfillCycle&) = delete;
    BackfillCycle& operator=(const BackfillCycle&) = delete;

    // One whole cycle. Caller holds no negotiator lock.
    void run();

    BackfillPlan& plan() { return plan_; }

    // The deadline of a cycle that starts at `now` under `limit` seconds; 0
    // for none. A limit of 0 or less means none (below 0 warned about once).
    static long deadlineFor(long now, int limit);
    // The cycle number after `n`: wraps to 0 instead of going negative.
    static int nextCycleNumber(int n);

private:
    // Walks one queue in its order; ends early when the deadline passes.
    void walk(BTreeManager<cmStep, cmStep>& queue, long deadline);
    // Locks and decides one step, then serves arrivals.
    void decideLocked(cmStep* step, int position);
    // The decision; caller holds the collection and the step for write.
    void decide(cmStep* step, int position);
    // New jobs, then fastpath steps that arrived meanwhile, then the step
    // whose decision such an arrival stopped, inside its reservation `r`
    // when it is one of r's bound steps. No step lock held.
    void processInterrupt(cmStep* step, int position, cmReservation* r = nullptr);
    // Checks the step's placement again and starts it, or every step of its
    // coscheduled job: all of them or none. False when refused (the virtual
    // assignments are undone then). Caller holds the step for write.
    bool startStep(cmStep* step);
    // The check of one step's placement before its start; true when it holds.
    bool startChecked(cmStep* step);
    // Books and starts one checked step.
    void sendStart(cmStep* step);
    // Resumes the preempted step, or every preempted step of its coscheduled
    // job when each of them can resume. Caller holds the step for write.
    bool resumeStep(cmStep* step);
    int topDogCount();
    // ---- reservations (ReservationDispatch.cpp) -----------------------------------
    // The waiting bound steps of every active reservation, each placed with
    // the reservation's machines freed for it; a shared reservation without
    // waiting steps becomes ACTIVE_SHARED, an idle REMOVE_ON_IDLE one is
    // cancelled. True when either happened.
    bool dispatchReservations(long deadline);
    // decideLocked for a step of the queues; a softly bound one may use its
    // reservation's machines too.
    void decideQueued(cmStep* step, int position);
    // decideLocked for a bound step of reservation r, with r's machines
    // freed for it; such a step does not become a top dog.
    void decideBound(cmStep* step, int position, cmReservation* r);
    // A firmly bound step must end before its reservation does; false with
    // the step's message set when it would not.
    bool endsWithinReservation(cmStep* step);
    // Whether every machine with a free initiator is held now by an active
    // reservation, for a step bound to none: to it the cluster has no free
    // initiator. False while no reservation holds a free machine, and
    // outside a queue walk.
    bool onlyReservedFree(cmStep* step);
    // Finds the machines a step bound to no reservation might still start on
    // now, at the first need of a queue walk; forgotten at the walk's end.
    void findUnreservedFree();
    void forgetUnreservedFree();
    // Installs the collection's handlers and this cycle's start (cm/scheduler/preempt/).
    friend void installPreemptCycle(BackfillCycle& cycle);
    bool interrupted();
    // The configuration's values a decision reads, read again only when the
    // cluster's configuration is another one: a keyword lookup per step
    // showed in the cost of every refusal.
    struct DecisionSettings {
        const QxClusterConfig* cluster = nullptr;
        int sysprio_threshold = INT_MIN;
        bool preemption = false;
    };
    const DecisionSettings& settings();
    // The texts of a refused step that name a top-dog limit, made once per
    // limit and shared by the messages of the steps refused for it.
    const TextPieces::Piece& globalLimitText(int limit);
    const TextPieces::Piece& classLimitText(ClassRec* cls);

    ProcessView& process_;
    Hard& hard_;
    StepCounterBooking booking_;
    SchedulerPlacement placement_;
    BackfillPlan plan_;
    DecisionSettings settings_;
    ConfigSeen settings_seen_;
    struct LimitText {
        int limit = -1;
        string name;
        TextPieces::Piece text;
    };
    LimitText global_limit_, class_limit_;
    int free_init_machines_ = 0;
    int free_dstg_machines_ = 0;
    // The reservation whose bound step is being decided; null outside.
    cmReservation* deciding_in_ = nullptr;
    // The machines of findUnreservedFree: a free initiator or starter, real
    // or in V0, or a virtually preempted step, and no reservation holding
    // them in V0. Steps started on the way fill them; those are dropped as
    // steps are decided, so that each is looked at again only while it is
    // the last one. Made again when a machine gets or loses virtually
    // preempted steps. Borrowed: the cycle holds "serverpath" for write.
    struct UnreservedFree {
        bool in_walk = false;
        bool made = false;
        bool held_free = false;   // a machine with a free initiator is held by a reservation
        uint64_t preempted = 0;   // PreemptedCount::stamp() when made
        std::vector<cmMachine*> machines;
    } unreserved_;
};
