// The negotiator's scheduling services: machine changes and idle counts through the scheduler in use, the backfill plan's top dogs and placements.
#include "cm/scheduler/SchedulingServices.h"

#include <memory>

#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/TopDog.h"

void SchedulerServices::inform_changes(cmMachine* m) {
    if (Scheduler* s = Scheduler::current())
        s->inform_changes(m);
    else
        services::Scheduling::inform_changes(m);
}

ResourceAmount<int>* SchedulerServices::idle_machines() {
    Scheduler* s = Scheduler::current();
    return s ? &s->idle_machines : nullptr;
}

// Steps that run before the first cycle (recovered at start-up) book too.
void SchedulerServices::book_requirements(cmStep* step, bool real) {
    Scheduler* s = Scheduler::current();
    if (s && s->type() == Scheduler::BACKFILL) Hard::bookRequirements(step, real);
}

bool SchedulerServices::flag(TopDog* d) { return d->persistent; }

time_t SchedulerServices::start_time(TopDog* d) { return static_cast<time_t>(d->getStartTime()); }


std::unique_ptr<services::Scheduling> scheduler_services() { return std::make_unique<SchedulerServices>(); }
