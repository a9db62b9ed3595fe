// ScaleAcrossLocal: a local cluster's side of scale-across scheduling: synchronization, the main cluster's orders and their answers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "stream/Ref.h"

class Accumulator;
class Hard;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;
class cmStep;

// One placement made for a maximum sub-step order; holds a reference on it.
class ScaleAcrossLocalAccumulator {
public:
    explicit ScaleAcrossLocalAccumulator(int time) : time(time) {}
    ~ScaleAcrossLocalAccumulator() { setAccumulator(nullptr); }
    ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator&) = delete;
    ScaleAcrossLocalAccumulator& operator=(const ScaleAcrossLocalAccumulator&) = delete;
    void setAccumulator(Accumulator* a);

    int time;
    Accumulator* placement = nullptr;
};

// Dispatch thread of a local cluster, inside the backfill cycle. The
// synchronization values are read and changed under the process's
// scale-across lock, the step's queue under the step's; neither is held
// across a wait, and every wait ends with the timer armed by the main
// cluster's synchronize order. The placements of a pass live in this object.
class ScaleAcrossLocal {
public:
    explicit ScaleAcrossLocal(Hard& hard) : hard_(hard) {}

    // The cycle's idle scale-across steps by id.
    void initializeScaleAcrossIdleStepHash();
    // Before a step's decision: the steps the main cluster synchronizes on
    // that stand above `step` are decided through `decide`. A synchronization
    // answer due on the step decided next goes with that step's answers,
    // any other at once. Caller holds no step lock.
    void processScaleAcrossSynchronization(cmStep* step, const std::function<void(cmStep*)>& decide);
    // After the queues: while the main cluster keeps this one synchronized,
    // each step it synchronizes on is decided.
    void drainSynchronization(const std::function<void(cmStep*)>& decide);

    // Works through the main cluster's orders for the step while it is
    // synchronized on it. Caller holds the step's lock.
    void schedule_scale_across_step_local(cmStep* step);
    // What this cluster could run of the step at each proposed start.
    void schedule_scale_across_step_local(cmStep* step, MetaOrderScheduleMaxSubStep* order, int& topDogSpace);
    void assign_scale_across_step_local(cmStep* step, MetaOrderAssignResources* order, int& topDogSpace,
                                        bool& futureRequired);
    void start_scale_across_step_local(cmStep* step, MetaOrderStartStep* order);
    // When this cluster's resources change from the main cluster's cycle
    // time on: consumptions and releases within the next two minutes.
    void get_scale_across_scheduling_aid_local(cmStep* step, MetaOrderSchedulingAid* order);
    // After a scale-across step's own decision: orders still arriving in
    // this synchronized pass get empty answers. Nothing on the main cluster.
    void post_schedule_scale_across_step(cmStep* step);

    void respondToMainWithSynchronization();
    // Gives back the placements of the passes that ended. They are kept
    // until the local waits for the main cluster, after its answers went
    // out (or the cycle ends): a placement of every machine takes long to
    // take apart.
    static void dropEndedPlacements();
    void waitNextScaleAcrossSynchronizeStep();
    // The step the main cluster synchronizes on, held; null when none.
    Ref<cmStep> getScaleAcrossSynchronizeStep();
    // A step above `current` in the queue order, `current` itself, or null.
    Ref<cmStep> getNextScaleAcrossSynchronizeStep(cmStep* current);

private:
    Hard& hard_;
    std::vector<std::unique_ptr<ScaleAcrossLocalAccumulator>> localAccumulators_;
};
