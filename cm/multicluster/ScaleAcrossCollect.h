// The collection of a step's answers from the local clusters, shared by the main cluster's exchanges.
#pragma once

#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/ScaleAcrossCycle.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Feeds a step's queued answers to a callback until no cluster is pending or the step's timer ran
// out; the step must already have its scale-across data.
template <class Fn>
void ScaleAcrossCycle::collect(cmStep* step, Fn take) {
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    for (;;) {
        if (MetaData* m = pop(step)) {
            take(m);
            releaseMessage(m);
            continue;
        }
        if (d->ordering.isPending()) {
            if (!waitForAnswer(step)) return;
            continue;
        }
        {
            // The inbound side pushes and posts under this lock, so a message that came between
            // the pop and the pending check is found here, not left behind.
            WriteGuard g(step->_scale_across_lock, "ScaleAcrossCycle::collect");
            if (!d->messages.empty()) continue;
        }
        dprintfx(D_QUEUES, 0, "SA: everything arrived for %s\n", step->id.c_str());
        return;
    }
}
