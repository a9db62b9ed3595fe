// The preemption services the negotiator runs with: what a preempted step gives back, its windows after a restart, and the backfill collection's report events.
#pragma once

#include <memory>

#include "cm/base/Services.h"

class PreemptionServices : public services::Preemption {
public:
    void preempt_used_resources(cmStep* step) override;
    void step_window_recovery(cmStep* step) override;
    // Until the backfill cycle has installed its collection these do what
    // the defaults do.
    int terminate_success(cmStep* step) override;
    void post_terminate_success(cmStep* step, int position) override;
    void start_success(cmStep* step) override;
    void preempt_success(cmStep* step) override;
};

std::unique_ptr<services::Preemption> preemption_services();
