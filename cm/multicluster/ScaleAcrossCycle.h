// ScaleAcrossCycle: the scale-across work of a backfill dispatch cycle on either side, and what both sides share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "stream/Ref.h"
#include "util/String.h"

class Event;
class Hard;
class MetaData;
class MetaOrder;
class MetaOrderForScheduling;
class MetaResponse;
class QxMCluster;
class cmStep;

// Dispatch thread only: the cycle time and the idle scale-across steps
// belong to it and are not locked. The synchronization values and the
// "[dispatch cycle]" table are the process's, under its scale-across lock.
class ScaleAcrossCycle {
public:
    ScaleAcrossCycle() = delete;

    // Start of a cycle: on the main cluster the steps are prepared and the
    // locals synchronized on the cycle; on a local the idle steps are
    // indexed and a due synchronization answer goes out.
    static void cycleStart(Hard& hard);
    // After the last queue: the main releases the locals; a local still
    // synchronized handles the steps the main goes on to synchronize on.
    static void cycleEnd(Hard& hard, const std::function<void(cmStep*)>& decide);
    // The decision for a scale-across step. Caller holds the step's lock.
    static void schedule_scale_across_step(Hard& hard, cmStep* step);

    // 1 main, 2 local, 0 not configured.
    static int role();
    // The cluster's scale-across time-out in seconds.
    static int timeoutSeconds();
    // T_NOW, seconds since the epoch.
    static int& cycleTime();
    // The idle scale-across steps of this cycle by id, each held.
    static std::map<string, Ref<cmStep>>& idleScaleAcrossSteps();

    // Posts the event with code 0 when it is not posted, then clears it.
    static void resetEvent(Event& event);
    // Wraps `order` for the step, marks each cluster SENT in the step's
    // ordering table and queues one transaction per cluster.
    static void sendToClusters(cmStep* step, MetaOrder* order, const std::vector<QxMCluster*>& clusters);
    // `order` wrapped for the step; the caller holds the one reference.
    static MetaOrderForScheduling* forStep(cmStep* step, MetaOrder* order);
    // Gives back every answer still queued on the step.
    static void dropMessages(cmStep* step);
    // Wraps `response` for the step (`step` null: sent as it is) and queues
    // it to the main cluster, or adds it to the held batch while one is held.
    static void sendToMain(cmStep* step, MetaResponse* response);
    // A local's answers to the orders it has at hand go out in one batch:
    // the main cluster then acknowledges one transaction, not one per
    // answer, before the last answer of a step reaches it. Held from the
    // guard's start; sent (and held again) by sendHeld, which the local
    // calls before it waits, and at the guard's end.
    class HeldAnswers {
    public:
        HeldAnswers();
        ~HeldAnswers();
        HeldAnswers(const HeldAnswers&) = delete;
        HeldAnswers& operator=(const HeldAnswers&) = delete;
    };
    static void sendHeld();
    // Collects the step's queued answers until none is pending or its timer
    // ran out (the missing clusters become TIMEOUT); each message is handed
    // to `take` and given back afterwards.
    template <class Fn>
    static void collect(cmStep* step, Fn take);
    // The next queued message of the step with its reference, or null.
    static MetaData* pop(cmStep* step);
    // Waits for a post to the step's tables; false (the clusters still
    // SENT become TIMEOUT) when the step's timer ran out.
    static bool waitForAnswer(cmStep* step);
    static void releaseMessage(MetaData* m);
    // Seconds the main cluster's cycle spent waiting on the locals so far.
    static double& waitedSeconds();
    // Waits on `wait` and adds the time to the cycle's waiting.
    template <class Fn>
    static void timedWait(Fn wait);
};

template <class Fn>
void ScaleAcrossCycle::timedWait(Fn wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    waitedSeconds() += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
