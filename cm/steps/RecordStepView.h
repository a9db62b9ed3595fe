// RecordStepView: the steps' answers to the limit records' QueuedSteps view, and the release of a held step.
#pragma once

#include "cm/limits/QueuedSteps.h"

// Stateless; one instance serves every record.
class RecordStepView final : public QueuedSteps {
public:
    static RecordStepView& instance();

    Marks marks(cmStep* s) override;
    void release(cmStep* s, bool traced) override;
    void restamp(cmStep* s, double stamp, const char* fn) override;
    void offer(cmStep* s, void* list, void* filter) override;
    Order priorityOrder() override;
    Order userPriorityOrder() override;
};

// Lets a held step through: cm::addmax_step when its dependency can be
// evaluated, else counts it as queued and dependent for its user, group and
// class-user record (with the user and group traces when `traced`), clears
// its held marks and stamps its release; it stays in the not-queued queues.
// Caller holds "Update Queues".
void release_held_step(cmStep* s, bool traced);
