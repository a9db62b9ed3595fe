// ScaleAcrossMain: the main cluster's scheduling pass of a scale-across step across its local clusters.
#pragma once

#include <vector>

#include "cm/multicluster/ScaleAcrossResources.h"
#include "stream/ContextList.h"
#include "stream/Ref.h"

class Hard;
class MetaOrderForScheduling;
class MetaOrderSchedulingAid;
class MetaResourceAllocation;
class QxMCluster;
class cmStep;

// Dispatch thread of the main cluster, inside the backfill cycle (which
// holds "serverpath", "Update Queues" and, per step, the start collection
// and the step's lock). The step's tables are read and written under its
// scale-across lock, the "[dispatch cycle]" table and the synchronization
// values under the process's; neither is held across a wait, and every
// wait is bounded by a timer. One object per call: what the local clusters
// offered lives as long as the pass.
class ScaleAcrossMain {
public:
    explicit ScaleAcrossMain(Hard& hard) : hard_(hard) {}

    // Start of a cycle: the "[dispatch cycle]" table is emptied, and every
    // idle scale-across step whose arrival is settled readies the clusters
    // it arrived on for the synchronization.
    void initializeScaleAcrossStepsMain();
    void prepare_scale_across_step_main(cmStep* step);
    // With no step the locals are synchronized on the cycle, else on the
    // step. Waits for the answers up to half the scale-across time-out;
    // the missing clusters become TIMEOUT. The `riders` (the step's first
    // orders) go in the same batch after the step's synchronize order to
    // each cluster that gets that order; such a cluster is marked SENT in
    // the step's ordering table, and TIMEOUT when it did not answer the
    // synchronization: such a batch saves the pass round trips, and a local
    // works through it in its order.
    void synchronizeWithLocalClusters(cmStep* step, const std::vector<MetaOrderForScheduling*>& riders = {});
    // Releases every synchronized local; no answer is awaited.
    void unsynchronizeWithLocalClusters();

    // One pass: start now if the locals can hold the step, else a top dog.
    void schedule_scale_across_step_main(cmStep* step);
    // The clusters the step arrived on that answered the synchronization,
    // in the order of the "[dispatch cycle]" table; each held.
    static std::vector<Ref<QxMCluster>> getScaleAcrossActiveSynchronizedClusters(cmStep* step);
    // True when the step was divided over the offers for now and started.
    // With `sent` the order for now went with the step's synchronization.
    bool schedule_scale_across_now_main(cmStep* step, const std::vector<QxMCluster*>& clusters, bool sent = false);

    // The earliest start the main cluster and the locals can meet
    // together, booked as a top dog; false when none was found. With
    // `aid_sent` the request for the scheduling aid went with the step's
    // synchronization.
    bool schedule_scale_across_top_dog_main(cmStep* step, const std::vector<QxMCluster*>& clusters,
                                            bool aid_sent = false);
    // Asks the clusters for their scheduling aid (unless `sent`: it went
    // out already) and fills the deltas.
    void get_scale_across_scheduling_aid_main(cmStep* step, const std::vector<QxMCluster*>& clusters,
                                              bool sent = false);
    // The request for the scheduling aid of this pass; the caller holds
    // the one reference.
    static MetaOrderSchedulingAid* scheduling_aid_order(cmStep* step);

    // Sends the assign orders of a division, with the start order when
    // `start_time_delta` is 0, and then starts the step on the main cluster.
    void assign_and_start_step_main(cmStep* step, ContextList<MetaResourceAllocation>& solution,
                                    int start_time_delta);
    // Books the central manager's own machine as the step's first node:
    // the step runs on the main cluster there. Caller holds the step's lock.
    void assign_step_main_node(cmStep* step);
    // Puts the central manager's own machine back on the first node of a
    // step learnt again after a restart. Caller holds the step's write lock.
    static void reassign_step_main_node(cmStep* step);

    // The top dogs booked now, counted as against a class.
    static int topDogCount(Hard& hard);
    int topDogCount() { return topDogCount(hard_); }

    ScaleAcrossClusterResources resources;

private:
    Hard& hard_;
};
